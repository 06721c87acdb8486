#include "lib/file_io.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora::files {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void fsync_dir(const std::filesystem::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

Result<std::string> read_regular_file_or_error(const std::filesystem::path& path) {
  // O_NONBLOCK so that opening a FIFO never waits for a writer; it is refused below.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(os_reason_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const bool dir = S_ISDIR(st.st_mode);
    ::close(fd);
    return fail(dir ? std::strerror(EISDIR) : "不是普通文件");
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail(os_reason_text(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
  auto r = read_regular_file_or_error(path);
  if (!r) return std::nullopt;
  return std::move(*r);
}

const FileCalls& system_file_calls() {
  static const FileCalls calls{
      [](const std::filesystem::path& from, const std::filesystem::path& to) {
        return ::link(from.c_str(), to.c_str()) == 0 ? 0 : errno;
      },
      [](const std::filesystem::path& from, const std::filesystem::path& to) {
        return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
      },
      [](const std::filesystem::path& from, const std::filesystem::path& to) {
        return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
      },
  };
  return calls;
}

int move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to, const FileCalls& calls) {
  const int err = calls.rename_noreplace(from, to);
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) {
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    return calls.rename(from, to);
  }
  // The claim makes the name ours; the rename replaces only that empty file.
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  struct stat claim {};
  const bool known = ::fstat(fd, &claim) == 0;
  ::close(fd);
  const int moved = calls.rename(from, to);
  if (moved != 0) {
    struct stat now {};
    // Removed only while it is still the empty claim made above.
    if (known && ::lstat(to.c_str(), &now) == 0 && now.st_dev == claim.st_dev && now.st_ino == claim.st_ino &&
        now.st_size == 0)
      ::unlink(to.c_str());
  }
  return moved;
}

std::string os_reason_text(int err) {
  switch (err) {
    case ENOSPC:
      return "磁盘已满（没有剩余空间）：请清理这个磁盘，或把工作目录换到空间足够的磁盘后再试";
    case EDQUOT:
      return "磁盘配额已用完：请清理文件，或把工作目录换到别的磁盘后再试";
    case EFBIG:
      return "文件太大，这个磁盘放不下（磁盘已满，或它的格式不支持这么大的文件）：请换一个磁盘后再试";
    case EROFS:
      return "磁盘是只读的，不能写入：请把磁盘以可写方式重新接上，或把工作目录换到可写的磁盘后再试";
    case EACCES:
    case EPERM:
      return "没有写入或读取的权限：请检查这个目录的权限，或把工作目录换到自己的目录后再试";
    case EIO:
      return "磁盘读写出错（磁盘已满、被拔出或出了故障）：请检查磁盘和剩余空间后再试";
    case ENODEV:
    case ENXIO:
      return "磁盘已经不在了（被拔出或断开）：请把磁盘重新接上后再试";
    case EMFILE:
    case ENFILE:
      return "同时打开的文件太多：请关掉一些程序后再试";
    case ENOMEM:
      return "内存不足：请关掉一些程序后再试";
    default:
      return std::strerror(err);
  }
}

std::string os_reason_text(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return os_reason_text(ec.value());
  return ec.message();
}

}  // namespace velmora::files
