/*
 * Reads and lists files, replaces them atomically, moves them across filesystems, and turns
 * refused names into text for the user. New content is first written to a temporary beside its
 * target, synced, and only then given the final name, so a reader finds the old file or the
 * finished one. Temporaries carry the pid of their process, which lets a later process tell
 * leftovers from writes still under way. The counter behind those names and the set of folders
 * already swept are shared by the whole process.
 */
#include "room/file_io.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <unordered_set>
#include <vector>

#include "lib/file_io.h"
#include "lib/utf8.h"
#include "room/text_util.h"

namespace velmora::room {

namespace fs = std::filesystem;

std::string os_error_text(int err) { return files::os_reason_text(err); }
std::string os_error_text(const std::error_code& ec) { return files::os_reason_text(ec); }

std::optional<std::string> read_file(const fs::path& path) { return files::read_regular_file(path); }

Result<std::string> read_file_or_error(const fs::path& path) { return files::read_regular_file_or_error(path); }

// None stands both for a file that could not be read and for bytes that are not valid UTF-8; the
// caller cannot tell them apart.
std::optional<std::string> read_text_file(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes || !valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}


// A folder that cannot be opened gives the same empty list as an empty one, and an error midway
// ends the list early. Types come from symlink_status, so a link is listed as a link, not as what
// it points to.
std::vector<FolderEntry> list_entries(const fs::path& dir) {
  std::vector<FolderEntry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (auto e = fs::begin(it); e != fs::end(it); e.increment(ec)) {
    if (ec) break;
    std::error_code ec2;
    const fs::file_status st = e->symlink_status(ec2);
    if (ec2) continue;
    out.push_back({e->path(), st.type()});
  }
  return out;
}

bool process_gone(long pid) {
  // kill() takes 0 and negative numbers as process groups, and a larger value would change in the
  // cast to pid_t, so neither is asked about.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  // Signal 0 only checks that the process exists. EPERM means it runs under another user, so ESRCH
  // alone counts as gone.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

std::optional<long> temp_owner_pid(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  const size_t dash = name.find('-');
  // At most nine digits, so the sum below cannot overflow even a 32-bit long. With an empty
  // prefix, "1234-7" has its dash at 4 and gives 1234.
  if (dash == 0 || dash == std::string_view::npos || dash > 9) return std::nullopt;
  long pid = 0;
  for (char c : name.substr(0, dash)) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

namespace {

// The pid in a temporary name of ours: ".velmora-tmp.{pid}-{n}.{ending}".
std::optional<long> write_temp_owner(std::string_view entry) {
  auto pid = temp_owner_pid(entry, kWriteTempPrefix);
  if (!pid) return std::nullopt;
  // The search starts after the prefix because the prefix has a dash of its own.
  // ".velmora-tmp.1234-7.tmp" leaves "7.tmp".
  std::string_view rest = entry.substr(entry.find('-', kWriteTempPrefix.size()) + 1);  // "{n}.{ending}"
  const size_t dot = rest.find('.');
  if (dot == 0 || dot == std::string_view::npos || dot + 1 == rest.size()) return std::nullopt;
  for (char c : rest.substr(0, dot))
    if (c < '0' || c > '9') return std::nullopt;
  return pid;
}

// ".{name}.{pid}-{n}.tmp", the shape older builds gave their temporaries: the
// pid. Nothing marks such a name as ours, so it is only looked for where every
// file is ours.
std::optional<long> legacy_write_temp_owner(std::string_view entry) {
  if (entry.size() < 8 || entry.front() != '.' || !entry.ends_with(".tmp")) return std::nullopt;
  // The five characters dropped are the leading dot and ".tmp". ".a.b.1234-7.tmp" becomes
  // "a.b.1234-7"; the last dot is the one that counts, since the name may hold dots itself.
  std::string_view inner = entry.substr(1, entry.size() - 5);  // "{name}.{pid}-{n}"
  const size_t dot = inner.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view tail = inner.substr(dot + 1);
  auto pid = temp_owner_pid(tail, "");
  if (!pid) return std::nullopt;
  std::string_view n = tail.substr(tail.find('-') + 1);
  if (n.empty()) return std::nullopt;
  for (char c : n)
    if (c < '0' || c > '9') return std::nullopt;
  return pid;
}

// `owner` decides which name shape counts as ours; a name it gives no pid for is left alone. With
// `own_process_too`, temporaries under this process's pid go as well, so no write of its own may
// be under way in the folder: its rename would find the temporary gone.
void remove_stale(const fs::path& folder, bool own_process_too, std::optional<long> (*owner)(std::string_view)) {
  const long self = static_cast<long>(::getpid());
  for (const FolderEntry& e : list_entries(folder)) {
    if (e.type != fs::file_type::regular) continue;
    auto pid = owner(e.path.filename().string());
    if (pid && (process_gone(*pid) || (own_process_too && *pid == self))) ::unlink(e.path.c_str());
  }
}

// Folders whose stale temporaries this process has removed already. Never
// destroyed: the state-file writer's thread may still write while the
// process runs its static destructors.
bool first_write_into(const fs::path& folder) {
  static std::mutex m;
  static auto* seen = new std::unordered_set<std::string>();
  std::lock_guard lock(m);
  // Folders are told apart by their text, so two spellings of one folder are each swept once.
  return seen->insert(folder.string()).second;
}

}  // namespace

std::string temp_file_name(std::string_view ending) {
  static std::atomic<unsigned> counter{0};
  // The pid keeps processes apart, the counter the threads within one: in process 1234 the third
  // call with "tmp" gives ".velmora-tmp.1234-2.tmp".
  return std::string(kWriteTempPrefix) + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) +
         "." + std::string(ending);
}

void remove_stale_write_temps(const fs::path& folder, bool own_process_too) {
  remove_stale(folder, own_process_too, write_temp_owner);
}

void remove_stale_legacy_write_temps(const fs::path& folder, bool own_process_too) {
  remove_stale(folder, own_process_too, legacy_write_temp_owner);
}

namespace {

// Copies the regular file `from` to the new file `to` and fsyncs it. 0 or the errno.
int copy_file_synced(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return errno;
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = errno ? errno : EINVAL;
    ::close(in);
    return err;
  }
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return err;
  }
  int err = 0;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    // write() may take fewer bytes than asked, so the rest is offered again from `done`.
    for (ssize_t done = 0; done < n && err == 0;) {
      const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) err = errno;
      else done += w;
    }
    if (err) break;
  }
  if (err == 0 && ::fsync(out) != 0) err = errno;
  // close() can still report a failed write, but an earlier error is the one kept.
  if (::close(out) != 0 && err == 0) err = errno;
  ::close(in);
  return err;
}

}  // namespace

namespace {

// `from` copied whole to a temporary beside `to`, fsynced and renamed to `to`
// (replacing, or never replacing). 0 or the errno; no temporary left.
int copy_in(const fs::path& from, const fs::path& to, bool replace, const files::FileCalls& calls) {
  fs::path folder = to.parent_path();
  if (folder.empty()) folder = ".";
  // In the target's own folder, so the last step is a rename within one filesystem.
  const fs::path tmp = folder / temp_file_name("tmp");
  int step = copy_file_synced(from, tmp);
  if (step == 0) step = replace ? calls.rename(tmp, to) : files::move_no_replace(tmp, to, calls);
  if (step != 0) ::unlink(tmp.c_str());
  return step;
}

}  // namespace

int move_file_across(const fs::path& from, const fs::path& to, bool replace, const files::FileCalls& calls) {
  const int err = replace ? calls.rename(from, to) : files::move_no_replace(from, to, calls);
  // Only EXDEV, a target on another filesystem, leads to a copy. The source is removed after the
  // copy stands under its final name, so a failed copy leaves it in place.
  if (err != EXDEV) return err;
  if (int step = copy_in(from, to, replace, calls); step != 0) return step;
  ::unlink(from.c_str());
  return 0;
}

int second_name(const fs::path& from, const fs::path& to, const files::FileCalls& calls) {
  const int err = calls.link(from, to);
  // A copy would not replace an existing target either, so EEXIST is final. Other errors, such as
  // a filesystem without hard links, fall back to a copy, which then shares no data with `from`.
  if (err == 0 || err == EEXIST) return err;
  return copy_in(from, to, false, calls);
}

Status write_file_atomic(const fs::path& path, std::string_view bytes) {
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  if (first_write_into(folder)) remove_stale_write_temps(folder);
  // The replaced file keeps its mode; a new file gets 0644 less the umask,
  // which open() applies itself.
  struct stat old {};
  const bool replacing = ::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  int fd = -1;
  std::string tmp;
  // A name can be taken by a leftover of an earlier process with the same pid; each attempt draws
  // the next counter value.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = (folder / temp_file_name("tmp")).string();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) return fail(os_error_text(errno));
  }
  if (fd < 0) return fail(os_error_text(EEXIST));
  auto give_up = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(os_error_text(err));
  };
  // fchmod() is not subject to the umask, so the old mode carries over exactly. `errno` is passed
  // by value, before the cleanup in give_up can change it.
  if (replacing && ::fchmod(fd, old.st_mode & 07777) != 0) return give_up(errno);
  if (!files::write_all(fd, bytes)) return give_up(errno);
  if (::fsync(fd) != 0) return give_up(errno);
  // give_up is not used from here on: it would close the descriptor a second time.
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
  // The rename itself reaches the disk with the folder, not with the file's own fsync.
  files::fsync_dir(folder);
  return ok();
}

bool entry_present(const fs::path& p) {
  std::error_code ec;
  // The link itself is looked at, so a dangling link counts as present.
  return fs::exists(fs::symlink_status(p, ec));
}

std::optional<std::string> entry_spelling(const fs::path& folder, const std::string& name) {
  if (!entry_present(folder / name)) return std::nullopt;
  std::optional<std::string> other;
  const std::string folded = ascii_lower(name);
  for (const FolderEntry& e : list_entries(folder)) {
    const std::string listed = e.path.filename().string();
    // An exact match wins even after another spelling was met. On a volume that ignores case,
    // asking for "Notes.txt" can find only "notes.txt" listed, and that is the answer. If the
    // listing has neither, the name asked for is returned, since the lookup did find it.
    if (listed == name) return name;
    if (!other && ascii_lower(listed) == folded) other = listed;
  }
  return other ? other : std::optional<std::string>(name);
}

bool same_entry_spelled_otherwise(const fs::path& from, const fs::path& to) {
  const std::string a = from.filename().string(), b = to.filename().string();
  if (a == b || from.parent_path() != to.parent_path() || ascii_lower(a) != ascii_lower(b)) return false;
  // Renaming "a.txt" to "A.txt" gives true when the folder lists only "a.txt" yet finds "A.txt".
  // Where case matters, "A.txt" is either absent or listed as itself, and the answer is false.
  return entry_spelling(to.parent_path(), b) == a;
}

namespace {

bool volume_may_refuse(std::string_view name) {
  // Unsigned, so that the bytes of non-ASCII UTF-8 characters are not negative and taken for
  // control characters.
  for (unsigned char c : name)
    if (c < 0x20 || std::string_view("\"*:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos) return true;
  return false;
}

std::string refused_name_text(const fs::path& target) {
  return "「" + to_valid_utf8(target.filename().string()) +
         "」在这个磁盘上不能用：这种磁盘（exFAT、FAT）的文件名里不能有 \" * : < > ? \\ | 这些字符，请换个名字";
}

bool name_refusal(const fs::path& target, int err) {
  std::error_code ec;
  // ENOENT also means a missing folder, so the name is blamed only when the folder exists:
  // "a:b.txt" with ENOENT in an existing folder is a refusal, with EACCES it is not.
  return (err == ENOENT || err == EINVAL || err == EILSEQ) && volume_may_refuse(target.filename().string()) &&
         fs::is_directory(target.parent_path(), ec);
}

}  // namespace

std::string name_error_text(const fs::path& target, int err) {
  return name_refusal(target, err) ? refused_name_text(target) : os_error_text(err);
}

Status name_error(Status failed, const fs::path& target) {
  if (failed) return failed;
  // A Status carries only text, so the error number is recovered by comparing texts. This works
  // only while the failure holds exactly what os_error_text gives.
  for (int err : {ENOENT, EINVAL, EILSEQ})
    if (failed.error() == os_error_text(err) && name_refusal(target, err)) return fail(refused_name_text(target));
  return failed;
}

Status respell_entry(const fs::path& from, const fs::path& to) {
  // A plain rename replaces a different file at `to`, so the two names must be known to be one
  // entry, as same_entry_spelled_otherwise tells.
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(os_error_text(errno));
  files::fsync_dir(to.parent_path());
  return ok();
}

}  // namespace velmora::room
