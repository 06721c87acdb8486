#include "room/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "lib/file_io.h"
#include "room/text_util.h"

namespace velmora::room {

namespace fs = std::filesystem;

std::string os_error_text(int err) { return std::strerror(err); }
std::string os_error_text(const std::error_code& ec) { return ec.message(); }

std::optional<std::string> read_file(const fs::path& path) { return files::read_regular_file(path); }

Result<std::string> read_file_or_error(const fs::path& path) { return files::read_regular_file_or_error(path); }

std::optional<std::string> read_text_file(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes || !valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}


Status write_file_atomic(const fs::path& path, std::string_view bytes) {
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  // The replaced file keeps its mode; a new file gets 0644 less the umask,
  // which open() applies itself.
  struct stat old {};
  const bool replacing = ::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  static std::atomic<unsigned> counter{0};
  int fd = -1;
  std::string tmp;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = (folder / ("." + path.filename().string() + "." + std::to_string(::getpid()) + "-" +
                     std::to_string(counter.fetch_add(1)) + ".tmp"))
              .string();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) return fail(os_error_text(errno));
  }
  if (fd < 0) return fail(os_error_text(EEXIST));
  auto give_up = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(os_error_text(err));
  };
  if (replacing && ::fchmod(fd, old.st_mode & 07777) != 0) return give_up(errno);
  if (!files::write_all(fd, bytes)) return give_up(errno);
  if (::fsync(fd) != 0) return give_up(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(os_error_text(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(os_error_text(err));
  }
  files::fsync_dir(folder);
  return ok();
}

}  // namespace velmora::room
