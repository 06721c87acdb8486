/*
 * Keeps a folder of sound files and a JSON list of them: fills both from a server, then lists,
 * looks up, adds and deletes sounds. A download fetches and checks the list, streams the sounds
 * that are absent, and writes the list last, because its presence marks a finished download.
 * Listing merges that list with the sound files found on disk, so an added sound needs no entry in
 * it. Nothing is cached between calls: the operations share state through the folder itself.
 */
#include "sfx/sfx_library.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "lib/endpoints.h"
#include "lib/file_io.h"
#include "lib/http_client.h"
#include "lib/json_value.h"
#include "settings/app_paths.h"
#include "lib/task_pool.h"
#include "lib/utf8.h"

namespace velmora::sfx {

namespace fs = std::filesystem;

namespace {

// 4,194,304 bytes. The limit covers only the manifest, which is held in memory; sounds are
// streamed to disk by download_sound.
constexpr size_t kMaxManifestBytes = 4 * 1024 * 1024;
// Keep this list and kAddExtensions in step: a type present in only one could be added but not
// listed, or listed but not added. The dotted form is for suffix matching, and scan_sfx_folder
// relies on each entry being four bytes long.
constexpr const char* kScanExtensions[] = {".mp3", ".wav", ".m4a", ".ogg", ".aac"};
constexpr const char* kAddExtensions[] = {"mp3", "wav", "m4a", "ogg", "aac"};

// Start-up download and setup_sfx run one after the other.
std::mutex& download_lock() {
  static std::mutex m;
  return m;
}

// The reason in the operator's words (files::os_reason_text).
std::string errno_text(int err) { return files::os_reason_text(err); }

// Changes only the bytes A to Z, whatever the locale. The length stays the same and the bytes of
// multi-byte UTF-8 characters are untouched.
std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// symlink_status does not follow links, so a dangling link counts as present and its name as
// taken.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// The flags come in three pairs: done=false, ok=true while sounds load, true/true at the end, and
// true/false from sfx_setup_task on failure.
void emit_progress(host::Host& host, const std::string& stage, const std::string& msg, bool done, bool ok) {
  using json::Value;
  Value v = Value::object({{"done", Value::boolean(done)},
                           {"msg", Value::string(msg)},
                           {"ok", Value::boolean(ok)},
                           {"stage", Value::string(stage)}});
  host.emit_all(std::string(kProgressEvent), json::dump_compact(v));
}

// "boom.mp3" becomes ".boom.mp3.part". The ending is no sound extension, so a leftover is never
// listed, and staying in the same folder keeps the later rename on one filesystem.
fs::path part_path(const fs::path& dir, const std::string& name) { return dir / ("." + name + ".part"); }

// A file written under a temporary name in its folder and renamed into place
// once complete. Destroying it without commit() removes the temporary file.
class PartFile {
 public:
  PartFile(fs::path tmp, fs::path dest) : tmp_(std::move(tmp)), dest_(std::move(dest)) {}
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(tmp_.c_str());
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  Status open() {
    fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) return fail(errno_text(errno));
    return ok();
  }
  Status write(std::string_view bytes) {
    if (fd_ < 0) return fail(errno_text(EBADF));
    if (!files::write_all(fd_, bytes)) return fail(errno_text(errno));
    return ok();
  }
  Status commit() {
    // Committing without an earlier open() creates an empty file instead of failing.
    if (fd_ < 0) {
      if (Status s = open(); !s) return s;
    }
    if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
      int err = errno;
      fd_ = -1;
      return fail(errno_text(err));
    }
    fd_ = -1;
    if (::rename(tmp_.c_str(), dest_.c_str()) != 0) return fail(errno_text(errno));
    committed_ = true;
    // Flushing the folder makes the new name itself durable. It comes after committed_ is set, and
    // its outcome does not change the answer.
    files::fsync_dir(dest_.parent_path());
    return ok();
  }

 private:
  fs::path tmp_, dest_;
  int fd_ = -1;
  bool committed_ = false;
};

Status write_whole(const fs::path& dir, const std::string& name, std::string_view bytes) {
  PartFile f(part_path(dir, name), dir / name);
  if (Status s = f.open(); !s) return s;
  if (Status s = f.write(bytes); !s) return s;
  return f.commit();
}

// One sound: GET base/file (percent-encoded) streamed into its part file.
Status download_sound(const std::string& base, const fs::path& dir, const SfxItem& item) {
  PartFile part(part_path(dir, item.file), dir / item.file);
  http::Request rq;
  rq.url = base + "/" + http::percent_encode(item.file);
  http::Handlers h;
  // The part file is created when the response head arrives, so a request that gets no answer
  // leaves nothing on disk.
  h.on_head = [&](const http::Response&) { return part.open(); };
  h.on_chunk = [&](std::string_view chunk) { return part.write(chunk); };
  http::Outcome o = http::send(rq, h);
  const std::string prefix = "下载 " + item.file + " 失败：";
  switch (o.failure) {
    case http::Failure::kNone: break;
    case http::Failure::kRefused:
    case http::Failure::kSend:
    case http::Failure::kCancelled:
    case http::Failure::kBody: return fail(prefix + http::failure_reason_text(o));
    case http::Failure::kHandler: return fail(http::failure_reason_text(o));
  }
  // The status is judged after the transfer, so the part file may hold an error page. Returning
  // without commit() lets the destructor remove it.
  if (!o.response.ok()) return fail(prefix + http::status_text(o.response.status));
  return part.commit();
}

Result<uint64_t> download_locked(host::Host& host, bool force) {
  const fs::path dir = sfx_dir();
  // Tested under the lock: a caller that waited for another download finds the manifest that one
  // wrote and stops here.
  if (!force && entry_exists(dir / kManifestName)) return uint64_t{0};

  const std::string base = endpoints::sfx_base_url();
  if (base.empty()) return fail("下载音效清单失败：未设置下载服务器（VELMORA_DOWNLOAD_SERVER）");
  http::Request rq;
  rq.url = base + "/" + std::string(kManifestName);
  http::Outcome o = http::fetch(rq, kMaxManifestBytes);
  switch (o.failure) {
    case http::Failure::kNone: break;
    case http::Failure::kRefused:
    case http::Failure::kSend:
    case http::Failure::kCancelled:
    case http::Failure::kBody:
    case http::Failure::kHandler: return fail("下载音效清单失败：" + http::failure_reason_text(o));
  }
  if (!o.response.ok()) return fail("下载音效清单失败：" + http::status_text(o.response.status));
  // The same converted text is parsed here and stored at the end, so what lands on disk is exactly
  // what passed the checks.
  const std::string text = to_valid_utf8(o.response.body);
  auto manifest = parse_sfx_manifest(text);
  if (!manifest) return fail("清单解析失败：" + manifest.error());

  uint64_t present = 0;
  const size_t n = manifest->sounds.size();
  for (size_t i = 0; i < n; ++i) {
    const SfxItem& item = manifest->sounds[i];
    // `force` only skips the manifest test above; a sound already on disk is not fetched again.
    // With three sounds and the second present, the events read 1/3 and 3/3, and the answer is 3.
    if (!entry_exists(dir / item.file)) {
      emit_progress(host, "下载音效", std::to_string(i + 1) + "/" + std::to_string(n) + " " + item.name, false,
                    true);
      // The first failure ends the run with no manifest stored. Finished sounds stay, so the next
      // run resumes with the missing ones.
      if (Status s = download_sound(base, dir, item); !s) return fail(s.error());
    }
    ++present;
  }
  // Must stay after the loop: a manifest written earlier would make an interrupted download look
  // complete to the next call without `force`.
  if (Status s = write_whole(dir, std::string(kManifestName), text); !s) return fail(s.error());
  emit_progress(host, "完成", "音效库就绪（" + std::to_string(present) + " 个）", true, true);
  return present;
}

// A missing, unreadable and invalid manifest all give none; sfx_list_helper then starts from an
// empty list, and del_sfx has no list to edit.
std::optional<SfxManifest> read_local_manifest(const fs::path& dir) {
  auto text = files::read_regular_file(dir / kManifestName);
  if (!text) return std::nullopt;
  auto m = parse_sfx_manifest(*text);
  if (!m) return std::nullopt;
  return std::move(*m);
}

}  // namespace

fs::path sfx_dir() {
  fs::path dir = paths::app_data_dir() / "sfx";
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

bool sfx_name_allowed(std::string_view file) {
  if (file.empty() || file == ".") return false;
  if (file.find('\0') != std::string_view::npos) return false;
  if (file.find('/') != std::string_view::npos || file.find('\\') != std::string_view::npos) return false;
  // Refuses ".." anywhere, so "a..b.mp3" fails too. This also covers the name ".." itself, which
  // the first test does not.
  return file.find("..") == std::string_view::npos;
}

Result<SfxManifest> parse_sfx_manifest(std::string_view text) {
  auto v = json::parse_strict(text);
  if (!v) return fail(v.error());
  SfxManifest m;
  if (Status s = json::read_record(*v, m, "struct SfxManifest"); !s) return fail(s.error());
  // One bad name rejects the whole manifest, so download_locked can join every `file` onto the
  // folder without checking again. Repeated names are accepted.
  for (const SfxItem& item : m.sounds)
    if (!sfx_name_allowed(item.file)) return fail("音效文件名不合法: \"" + to_valid_utf8(item.file) + "\"");
  return m;
}

Result<uint64_t> download_sfx_library(host::Host& host, bool force) {
  std::lock_guard lock(download_lock());
  return download_locked(host, force);
}

void sfx_setup_task(host::Host& host) {
  auto r = download_sfx_library(host, false);
  // Success needs no event here: download_locked has already sent "完成", or sent nothing because
  // the manifest was there.
  if (!r) emit_progress(host, "失败", r.error(), true, false);
}

void spawn_sfx_setup(host::Host& host) {
  host::Host* h = &host;
  (void)core_tasks().spawn_blocking([h] { sfx_setup_task(*h); });
}

std::optional<SfxItem> scan_sfx_folder(const fs::directory_entry& entry, const std::set<std::string>& manifest_files) {
  const std::string name = to_valid_utf8(entry.path().filename().string());
  const std::string lower = ascii_lower(name);
  bool sound = false;
  for (const char* ext : kScanExtensions) {
    std::string_view e(ext);
    // The length test comes first because the unsigned subtraction would wrap for a name shorter
    // than the extension.
    if (lower.size() >= e.size() && lower.compare(lower.size() - e.size(), e.size(), e) == 0) {
      sound = true;
      break;
    }
  }
  // Compared with the original spelling, not the lowered one: "Boom.MP3" is still returned when
  // the manifest names "boom.mp3".
  if (!sound || manifest_files.count(name)) return std::nullopt;
  SfxItem item;
  item.file = name;
  // Drops the four-byte extension: "boom.wav" is shown as "boom".
  item.name = name.substr(0, name.size() - 4);
  item.category = "any";
  item.ms = 0;
  item.user = true;
  return item;
}

SfxManifest sfx_list_helper() {
  const fs::path dir = sfx_dir();
  SfxManifest out = read_local_manifest(dir).value_or(SfxManifest{});
  std::set<std::string> listed;
  for (const SfxItem& s : out.sounds) listed.insert(s.file);
  std::vector<SfxItem> found;
  std::error_code ec;
  // An error while opening or advancing ends the loop, and the entries found so far are kept.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (auto item = scan_sfx_folder(*it, listed)) found.push_back(std::move(*item));
  // Directory order is unspecified; sorting keeps the list the same from call to call.
  std::stable_sort(found.begin(), found.end(), [](const SfxItem& a, const SfxItem& b) { return a.file < b.file; });
  for (auto& f : found) out.sounds.push_back(std::move(f));
  return out;
}

std::optional<fs::path> sfx_file_helper(std::string_view file) {
  if (!sfx_name_allowed(file)) return std::nullopt;
  fs::path p = sfx_dir() / std::string(file);
  if (!entry_exists(p)) return std::nullopt;
  return p;
}

Result<std::string> add_sfx(const std::string& src, const files::FileCalls& calls) {
  const std::string fname = fs::path(src).filename().string();
  const size_t dot = fname.rfind('.');
  std::string ext;
  std::string stem;
  // "Boom.v2.MP3" gives stem "Boom.v2" and extension "mp3". A name with no dot, or only a leading
  // one such as ".mp3", leaves ext empty and is refused below.
  if (dot != std::string::npos && dot != 0 && fname != "..") {
    ext = ascii_lower(fname.substr(dot + 1));
    stem = fname.substr(0, dot);
  }
  if (std::find(std::begin(kAddExtensions), std::end(kAddExtensions), ext) == std::end(kAddExtensions))
    return fail("请选音频文件（mp3/wav/m4a/ogg/aac）");
  if (stem.empty() || !valid_utf8(stem)) stem = "音效";

  const fs::path dir = sfx_dir();
  const std::string first = stem + "." + ext;
  const fs::path tmp = part_path(dir, first);
  std::error_code ec;
  // Copying to the temporary name first keeps a half-copied sound out of the listing.
  if (!fs::copy_file(src, tmp, fs::copy_options::overwrite_existing, ec)) {
    ::unlink(tmp.c_str());
    return fail("复制失败：" + (ec ? files::os_reason_text(ec) : std::string("选的不是一个普通的音频文件：请选一个音频文件后再试")));
  }
  // The first free name; the move never replaces, so a name taken meanwhile
  // moves on to the next number.
  for (uint64_t n = 0;; ++n) {
    // Tries "boom.mp3", then "boom-1.mp3", "boom-2.mp3" and so on.
    std::string name = n == 0 ? first : stem + "-" + std::to_string(n) + "." + ext;
    const fs::path dest = dir / name;
    // Only a shortcut past names known to be taken; the move below decides.
    if (entry_exists(dest)) continue;
    const int err = files::move_no_replace(tmp, dest, calls);
    if (err == 0) {
      files::fsync_dir(dir);
      return name;
    }
    // Only a taken name is worth another number; any other error ends the search and removes the
    // temporary copy.
    if (err != EEXIST) {
      ::unlink(tmp.c_str());
      return fail("复制失败：" + errno_text(err));
    }
  }
}

Status del_sfx(const std::string& file) {
  // A refused or absent name is no error: the manifest is still cleaned, so deleting again can
  // clear a stale entry.
  if (auto p = sfx_file_helper(file)) {
    std::error_code ec;
    fs::remove(*p, ec);
    if (ec) return fail("删除失败：" + files::os_reason_text(ec));
  }
  const fs::path dir = sfx_dir();
  auto manifest = read_local_manifest(dir);
  // Nothing to edit. Writing a fresh manifest here would make a later download without `force`
  // believe the library is complete.
  if (!manifest) return ok();
  // Removes every entry with this name, repeated ones included.
  std::erase_if(manifest->sounds, [&](const SfxItem& s) { return s.file == file; });
  // A list that still names the deleted sound would offer a sound that is
  // gone: its failed write is answered, not dropped.
  if (Status s = write_whole(dir, std::string(kManifestName), json::dump_pretty(json::write_value(*manifest))); !s)
    return fail("删除失败：" + s.error());
  return ok();
}

}  // namespace velmora::sfx
