/*
 * Resolves links in both the file and each root, then compares the two paths component by
 * component.
 */
#include "shell/asset_access.h"

#include <system_error>

namespace velmora::shell {

namespace fs = std::filesystem;

namespace {

bool is_below(const fs::path& file, const fs::path& root) {
  auto f = file.begin();
  // Whole components are compared, so "/media/ab/x" is not below "/media/a".
  for (auto r = root.begin(); r != root.end(); ++r, ++f) {
    if (r->empty()) continue;  // trailing separator of the root
    if (f == file.end() || *f != *r) return false;
  }
  // The root itself does not count as below.
  return f != file.end();
}

}  // namespace

std::optional<fs::path> allowed_asset_path(const fs::path& requested, const std::vector<fs::path>& roots) {
  if (!requested.is_absolute()) return std::nullopt;
  std::error_code ec;
  const fs::path file = fs::canonical(requested, ec);
  if (ec || !fs::is_regular_file(file, ec)) return std::nullopt;
  for (const fs::path& root : roots) {
    if (root.empty() || !root.is_absolute()) continue;
    const fs::path canonical_root = fs::canonical(root, ec);
    // A root that cannot be resolved is skipped; the others still count.
    if (ec) continue;
    if (is_below(file, canonical_root)) return file;
  }
  return std::nullopt;
}

}  // namespace velmora::shell
