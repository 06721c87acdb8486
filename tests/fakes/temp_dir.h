#pragma once
// Shared test fixtures: a fresh temporary folder removed with everything in it
// when the object goes, and small file helpers. Header-only.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

#include "fakes/test_paths.h"

namespace velmora::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  // A new folder "velmora-test-XXXXXX" under `base` (the system's temporary folder).
  explicit TempDir(const fs::path& base = fs::temp_directory_path()) {
    std::string tmpl = (base / "velmora-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed under " + base.string());
    path_ = fs::path(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  fs::path operator/(const fs::path& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

// Writes `text` to `p` (creating its folders), replacing what was there.
inline void write(const fs::path& p, const std::string& text) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The bytes of `p`; "" when it cannot be read.
inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every entry under `root`: relative name -> file content, "<dir>" or "<link>".
inline std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root))
    out[fs::relative(e.path(), root).string()] =
        e.is_symlink() ? "<link>" : e.is_directory() ? "<dir>" : slurp(e.path());
  return out;
}

#ifdef VELMORA_TEST_MODULE
// A fixture file of this test binary (tests/<module>/data/<name>).
inline std::string data_file(const std::string& name) { return slurp(fs::path(data_dir()) / name); }
#endif

}  // namespace velmora::testing
