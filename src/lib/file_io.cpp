/*
 * Wraps POSIX file calls so that failures come back as values: a bool, an errno number or a Result
 * with Chinese text. Reading goes through one loop that opens a descriptor, checks what it stands
 * for and drains it. Moves go through a replaceable table of calls, with a fallback for file
 * systems that cannot refuse to replace. Errno values end in one switch that turns them into
 * words. An errno still needed after a close is saved first, because close may overwrite it.
 */
#include "lib/file_io.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora::files {

// The view shrinks from the front by what write accepted: of 10 bytes with 4 taken, 6 are offered
// next. Empty input succeeds without a call. On failure a first part may already be in the file.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // An interrupted write that gives -1 transferred nothing, so the same bytes are offered
      // again.
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void fsync_dir(const std::filesystem::path& dir) {
  // An empty path, which parent_path() gives for a bare file name, stands for the current folder.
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
  // The check is on the open descriptor, not the path, so the file judged is the file read even if
  // the name is changed meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const bool dir = S_ISDIR(st.st_mode);
    ::close(fd);
    return fail(dir ? os_reason_text(EISDIR) : "不是普通文件");
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may set errno itself.
      const int err = errno;
      ::close(fd);
      return fail(os_reason_text(err));
    }
    // Zero bytes mark the end of the file. The size from fstat is not used, so a file that grows
    // meanwhile is read up to the end found here.
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
  auto r = read_regular_file_or_error(path);
  if (!r) return std::nullopt;
  // Moves the text out of the local result instead of copying the whole file.
  return std::move(*r);
}

const FileCalls& system_file_calls() {
  // Built on the first call and kept until the program ends. The initialisers follow the field
  // order link, rename, rename_noreplace; the three share one type, so a swapped pair would still
  // compile.
  static const FileCalls calls{
      [](const std::filesystem::path& from, const std::filesystem::path& to) {
        return ::link(from.c_str(), to.c_str()) == 0 ? 0 : errno;
      },
      [](const std::filesystem::path& from, const std::filesystem::path& to) {
        return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
      },
      [](const std::filesystem::path& from, const std::filesystem::path& to) {
        // AT_FDCWD resolves relative paths against the current folder, as rename does.
        return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
      },
  };
  return calls;
}

int move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to, const FileCalls& calls) {
  const int err = calls.rename_noreplace(from, to);
  // Every other answer is final, success (0) and EEXIST included. These three lead to the
  // fallback.
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
  struct stat st {};
  // lstat does not follow links, so a link to a folder takes the file branch and is moved itself.
  if (::lstat(from.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) {
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    // With any error but ENOENT it is unknown whether the name is free, so the move stops.
    if (errno != ENOENT) return errno;
    return calls.rename(from, to);
  }
  // The claim makes the name ours; the rename replaces only that empty file.
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // O_EXCL gives EEXIST here for any taken name, even a link that leads nowhere.
  if (fd < 0) return errno;
  struct stat claim {};
  // Device and inode identify the claim later. If they cannot be read, a failed rename leaves the
  // claim in place.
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
    case ENOENT:
      return "文件或文件夹不存在（可能被移走、改名或删除了）：请确认它还在原处后再试";
    case ENOTDIR:
      return "路径中有一段不是文件夹（一个同名的文件挡在那里）：请检查路径后再试";
    case EISDIR:
      return "这里是一个文件夹，不是文件：请检查路径后再试";
    case ENAMETOOLONG:
      return "名称或路径太长：请把名称改短，或把工作目录换到层级浅一些的位置后再试";
    case EEXIST:
      return "那里已有同名的文件或文件夹：请把它移走或改名后再试";
    case ENOTEMPTY:
      return "文件夹里还有东西，不是空的：请把里面的文件移走后再试";
    case EXDEV:
      return "不能直接移到另一个磁盘上：请先复制过去，或换到同一个磁盘上的位置后再试";
    case ELOOP:
      return "路径里的链接太多或绕成了圈：请检查路径里的快捷方式（符号链接）后再试";
    case EBUSY:
      return "文件或文件夹正被占用（正在使用中，或是一个挂载点）：请关掉正在用它的程序后再试";
    case ETXTBSY:
      return "文件正被一个程序运行或占用：请关掉那个程序后再试";
    case EMLINK:
      return "这个文件夹里的条目或链接太多了：请清理一些后再试";
    case ESTALE:
      return "网络共享上的文件已经失效（在服务器上被改动或移走了）：请重新连接网络共享后再试";
    case ETIMEDOUT:
      return "等待磁盘或网络共享超时：请检查网络连接和磁盘后再试";
    case ENOTCONN:
    case ECONNRESET:
    case ECONNABORTED:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case EHOSTDOWN:
      return "网络共享断开了或连不上：请检查网络连接，重新连接网络共享后再试";
    case EINVAL:
      return "这个磁盘不接受这个名称或这项操作（名称里可能有它不支持的字符）：请换一个名称，或换一个磁盘后再试";
    // Where both names have one value, a second case label would not compile; the guard drops it.
    // The same holds for EAGAIN below.
    case ENOTSUP:
#if EOPNOTSUPP != ENOTSUP
    case EOPNOTSUPP:
#endif
      return "这个磁盘的格式不支持这项操作：请把工作目录换到本机的硬盘上后再试";
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return "系统暂时忙，没能完成：请稍等片刻再试";
    case EINTR:
      return "操作被打断了：请再试一次";
    default: {
      // Anything else: the platform's words kept after it for the diagnosis.
      const char* platform = std::strerror(err);
      return std::string("系统错误，操作没有完成：请再试一次；若一再出现，请把诊断信息发给技术支持（") +
             (platform ? platform : "") + "，错误码 " + std::to_string(err) + "）";
    }
  }
}

std::string os_reason_text(const std::error_code& ec) {
  // Only in these two categories is the value read as an errno. Another category may use the same
  // number for something else, so there its own message is shown.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return os_reason_text(ec.value());
  return "系统错误，操作没有完成：请再试一次；若一再出现，请把诊断信息发给技术支持（" + ec.message() + "）";
}

}  // namespace velmora::files
