/*
 * Resolves symbolic links on both sides and compares the resulting absolute paths as text; a file
 * is judged through its already open descriptor, a folder by its path alone.
 */
#include "web_server/contained_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <system_error>

namespace velmora::web_server {

namespace fs = std::filesystem;

namespace {

bool within(std::string_view real, std::string_view base) {
  if (base.empty()) return false;
  if (real == base) return true;
  if (base.back() == '/') return real.starts_with(base);  // the root folder
  // The byte after the prefix must be a slash: with base /srv/room, the path /srv/room2/a shares
  // the prefix but has '2' there and is refused.
  return real.size() > base.size() && real.starts_with(base) && real[base.size()] == '/';
}

}  // namespace

int open_inside(const fs::path& folder, const fs::path& path) {
  std::error_code ec;
  fs::path base = fs::canonical(folder, ec);
  if (ec) return -1;
  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging before the S_ISREG test
  // below rejects it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || n <= 0 || static_cast<size_t>(n) >= sizeof buf ||
      !within(std::string_view(buf, static_cast<size_t>(n)), base.native())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool folder_inside(const fs::path& folder, const fs::path& dir) {
  std::error_code ec;
  fs::path base = fs::canonical(folder, ec);
  if (ec) return false;
  fs::path real = fs::canonical(dir, ec);
  if (ec) return false;
  return within(real.native(), base.native());
}

}  // namespace velmora::web_server
