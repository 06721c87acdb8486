#include "room_share/zip_pack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>
#include <random>
#include <system_error>

#include "lib/file_io.h"
#include "lib/utf8.h"
#include "room/file_io.h"
#include "room/material_state_file.h"
#include "room/outline.h"
#include "room/state_file_writer.h"
#include "room_share/deflate_source.h"
#include "room_share/zip_error_text.h"

namespace velmora::room_share {

namespace fs = std::filesystem;

namespace {

constexpr zip_uint16_t kDosDate1980 = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
constexpr zip_uint16_t kDosTimeMidnight = 0;
// zlib's default level, the one DeflatePipeline uses. libzip's own default
// (flags 0) is level 9, which is slower and not the default.
constexpr zip_uint32_t kDeflateLevel = 6;

// The step libzip is at while it writes the archive (on close): the entry
// whose bytes it copies, by the text that a failure there begins with; none
// between entries and once the last entry's bytes are in.
struct EntryWatch {
  const char* write_prefix = nullptr;
};

// A source that passes another one through and tells `watch` when libzip
// starts and ends copying its entry's bytes. Owned by libzip; owns `inner`.
struct WatchedSource {
  zip_t* archive;
  zip_source_t* inner;
  EntryWatch* watch;
  const char* write_prefix;
  zip_error_t error{};

  zip_int64_t fail_from_inner() {
    zip_error_set(&error, zip_error_code_zip(zip_source_error(inner)), zip_error_code_system(zip_source_error(inner)));
    return -1;
  }
};

zip_int64_t watched_source_cb(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<WatchedSource*>(ud);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      s->watch->write_prefix = s->write_prefix;
      return zip_source_open(s->inner) < 0 ? s->fail_from_inner() : 0;
    case ZIP_SOURCE_READ: {
      const zip_int64_t n = zip_source_read(s->inner, data, len);
      return n < 0 ? s->fail_from_inner() : n;
    }
    case ZIP_SOURCE_CLOSE:
      // libzip closes an entry's source once its bytes are copied, also after
      // a failed copy, having recorded that failure first.
      zip_source_close(s->inner);
      if (zip_error_code_zip(zip_get_error(s->archive)) == ZIP_ER_OK) s->watch->write_prefix = nullptr;
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &s->error);
      if (!st) return -1;
      return zip_source_stat(s->inner, st) < 0 ? s->fail_from_inner() : static_cast<zip_int64_t>(sizeof(zip_stat_t));
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
      zip_source_free(s->inner);
      zip_error_fini(&s->error);
      delete s;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// One archive being written; owns the libzip handle, the in-memory texts
// (outline, state file) and the compressing workers until the archive is
// closed or discarded (the handle goes first, then the workers).
// Entries are written by libzip only when the archive is closed: a failure
// then is told by the step it happened at, as the walk tells its own.
class Writer {
 public:
  Writer(zip_t* z, DeflatePipeline::ReadAt read_at) : deflate_(0, std::move(read_at)), z_(z) {}
  ~Writer() {
    if (z_) zip_discard(z_);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Status add_dir(const std::string& name) {
    zip_source_t* src = zip_source_buffer(z_, nullptr, 0, 0);
    return add_entry(name, src, "加目录失败: ", "加目录失败: ", true);
  }
  Status add_file(const std::string& name, const fs::path& file) {
    // Checked here for the walk's failure texts; the pipeline opens the file
    // again, also without following a link, when its bytes are compressed.
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail("开文件失败: " + room::os_error_text(errno));
    struct stat st {};
    bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular) return fail("开文件失败: 不是普通文件");
    return add_entry(name, deflate_.add_file(z_, file), "加文件失败: ", "写 zip 失败: ", false);
  }
  // `add_prefix` for a failure to add the entry, `write_prefix` for one while
  // its bytes are written.
  Status add_text(const std::string& name, std::string text, const char* add_prefix, const char* write_prefix) {
    texts_.push_back(std::move(text));
    const std::string& t = texts_.back();
    return add_entry(name, zip_source_buffer(z_, t.data(), t.size(), 0), add_prefix, write_prefix, false);
  }
  Status close() {
    if (zip_close(z_) != 0) return fail(close_failure());
    z_ = nullptr;
    return {};
  }

 private:
  // Takes `inner` (null when it could not be made).
  Status add_entry(const std::string& name, zip_source_t* inner, const char* add_prefix, const char* write_prefix,
                   bool dir) {
    if (!inner) return fail(add_prefix + zip_reason_text(zip_get_error(z_)));
    auto* w = new WatchedSource{z_, inner, &watch_, write_prefix};
    zip_error_init(&w->error);
    zip_source_t* src = zip_source_function(z_, watched_source_cb, w);
    if (!src) {
      zip_source_free(inner);
      zip_error_fini(&w->error);
      delete w;
      return fail(add_prefix + zip_reason_text(zip_get_error(z_)));
    }
    zip_int64_t idx = zip_file_add(z_, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(src);
      return fail(add_prefix + zip_reason_text(zip_get_error(z_)));
    }
    const zip_uint32_t mode = dir ? (040755u << 16) | 0x10u : (0100644u << 16);
    if (zip_set_file_compression(z_, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, kDeflateLevel) != 0 ||
        zip_file_set_dostime(z_, static_cast<zip_uint64_t>(idx), kDosTimeMidnight, kDosDate1980, 0) != 0 ||
        zip_file_set_external_attributes(z_, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX, mode) != 0)
      return fail(add_prefix + zip_reason_text(zip_get_error(z_)));
    return {};
  }

  // The text of a failed close: a file's bytes that could not be read
  // ("开文件失败: ", "读文件失败: "), an entry's bytes that could not be
  // compressed or written (its write prefix), or the rest ("打包完成失败: ").
  // The archive on disk that could not be written (a full or read-only disk,
  // a destination folder gone) is the file the operator asked for:
  // "写文件失败: " and the reason, at whichever step it came.
  std::string close_failure() const {
    zip_error_t* e = zip_get_error(z_);
    const int code = zip_error_code_zip(e);
    const int sys = zip_error_code_system(e);
    const bool system = zip_error_system_type(e) == ZIP_ET_SYS && sys != 0;
    const std::string why = zip_reason_text(e);
    // A room file that could not be opened or read, inside an entry.
    if (watch_.write_prefix && code == ZIP_ER_OPEN) return "开文件失败: " + why;
    if (watch_.write_prefix && (code == ZIP_ER_READ || code == ZIP_ER_CHANGED)) return "读文件失败: " + why;
    // Anything else the system refused is the archive's own file.
    if (system || code == ZIP_ER_WRITE || code == ZIP_ER_TMPOPEN || code == ZIP_ER_RENAME || code == ZIP_ER_CLOSE)
      return "写文件失败: " + why;
    if (!watch_.write_prefix) return "打包完成失败: " + why;
    return watch_.write_prefix + why;
  }

  DeflatePipeline deflate_;
  zip_t* z_;
  EntryWatch watch_;
  std::deque<std::string> texts_;
};

Result<std::unique_ptr<Writer>> open_writer(const fs::path& out, DeflatePipeline::ReadAt read_at) {
  int err = 0;
  zip_t* z = zip_open(out.c_str(), ZIP_CREATE | ZIP_EXCL, &err);
  if (!z) {
    return fail("打包完成失败: " + zip_code_text(err));
  }
  return std::make_unique<Writer>(z, std::move(read_at));
}

struct DirEntry {
  std::string name;
  fs::path path;
  fs::file_type type;
};

// The folder's entries in byte order of their names; links and other kinds
// are reported with their own type (never followed).
Result<std::vector<DirEntry>> list_dir(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return fail("读目录失败: " + room::os_error_text(ec));
  std::vector<DirEntry> out;
  for (; it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!valid_utf8(name)) return fail("文件名非 UTF-8");
    auto st = it->symlink_status(ec);
    if (ec) return fail("读目录失败: " + room::os_error_text(ec));
    out.push_back({std::move(name), it->path(), st.type()});
  }
  if (ec) return fail("读目录失败: " + room::os_error_text(ec));
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// Stems to leave out of a section folder.
// A disabled item's files go, and with them every file of their stems,
// except a file an enabled item names and the stems an enabled item shares.
struct SectionRule {
  std::set<std::string> drop_stems;
  std::set<std::string> drop_names;  // files of disabled items
  std::set<std::string> keep_names;  // files an enabled item names
};

bool dropped(const std::string& name, const SectionRule& rule) {
  if (rule.keep_names.count(name)) return false;
  if (rule.drop_names.count(name)) return true;
  for (const std::string& stem : rule.drop_stems)
    if (name == stem || (name.size() > stem.size() && name.compare(0, stem.size(), stem) == 0 && name[stem.size()] == '.'))
      return true;
  return false;
}

Status add_tree(Writer& w, const fs::path& dir, const std::string& prefix, const SectionRule* rule) {
  auto entries = list_dir(dir);
  if (!entries) return fail(entries.error());
  for (const DirEntry& e : *entries) {
    if (e.name.front() == '.') continue;
    if (e.type == fs::file_type::directory) {
      if (Status s = w.add_dir(prefix + e.name + "/"); !s) return s;
      if (Status s = add_tree(w, e.path, prefix + e.name + "/", rule); !s) return s;
    } else if (e.type == fs::file_type::regular) {
      if (rule && dropped(e.name, *rule)) continue;
      if (Status s = w.add_file(prefix + e.name, e.path); !s) return s;
    }
  }
  return {};
}

Result<std::string> top_name(const fs::path& room_folder) {
  std::string top = room_folder.filename().string();
  if (top.empty()) top = room_folder.parent_path().filename().string();
  if (top.empty() || top == "." || top == ".." || !valid_utf8(top)) return fail("目录名非法");
  return top;
}

void collect_file_name(const std::string& file, std::set<std::string>& out) {
  std::string name = fs::path(file).filename().string();
  const size_t dot = name.rfind('.');
  std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  if (!stem.empty()) out.insert(stem);
}

Status finish(std::unique_ptr<Writer> w, const fs::path& out) {
  Status s = w->close();
  if (!s) {
    std::error_code ec;
    fs::remove(out, ec);
    return s;
  }
  // libzip writes no file for an archive without entries: an empty room
  // gives the bare end record.
  std::error_code ec;
  if (!fs::exists(out, ec)) {
    static constexpr char kEmpty[22] = {'P', 'K', 5, 6};
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return fail("打包完成失败: " + room::os_error_text(errno));
    bool ok = files::write_all(fd, std::string_view(kEmpty, sizeof kEmpty));
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
      fs::remove(out, ec);
      return fail("打包完成失败: 写入失败");
    }
  }
  return {};
}

}  // namespace

std::optional<std::string> filter_state_json_for_pack(const fs::path& file,
                                                      const std::optional<std::set<std::string>>& keys) {
  auto text = room::read_file(file);
  if (!text) return std::nullopt;
  auto states = room::read_material_state(*text);
  if (!states) return std::nullopt;
  MaterialStates kept;
  for (auto& [key, st] : *states) {
    if (!st.pos && !st.size) continue;
    if (keys && !keys->count(key)) continue;
    MaterialState c = st;
    c.orig.reset();
    c.visible = false;
    kept.emplace(key, std::move(c));
  }
  if (kept.empty()) return std::nullopt;
  return room::render_material_states(kept);
}

std::vector<Section> collect_enabled_items(const std::vector<Section>& sections) {
  std::vector<Section> out;
  for (const Section& s : sections) {
    if (!s.enabled) continue;
    Section c = s;
    std::erase_if(c.items, [](const Item& i) { return !i.enabled; });
    out.push_back(std::move(c));
  }
  return out;
}

Status pack_room_zip_all(const fs::path& room_folder, const fs::path& out, const DeflatePipeline::ReadAt& read_at) {
  room::flush_state_files();  // pack the state the last cue saved
  auto top = top_name(room_folder);
  if (!top) return fail(top.error());
  auto w = open_writer(out, read_at);
  if (!w) return fail(w.error());
  const std::string prefix = *top + "/";
  auto entries = list_dir(room_folder);
  if (!entries) return fail(entries.error());
  for (const DirEntry& e : *entries) {
    if (e.name == ".state.json" && e.type == fs::file_type::regular) {
      if (auto t = filter_state_json_for_pack(e.path, std::nullopt))
        if (Status s = (*w)->add_text(prefix + e.name, *t, "加文件失败: ", "写 zip 失败: "); !s) return s;
      continue;
    }
    if (e.name.front() == '.') continue;
    if (e.type == fs::file_type::directory) {
      if (Status s = (*w)->add_dir(prefix + e.name + "/"); !s) return s;
      if (Status s = add_tree(**w, e.path, prefix + e.name + "/", nullptr); !s) return s;
    } else if (e.type == fs::file_type::regular) {
      if (Status s = (*w)->add_file(prefix + e.name, e.path); !s) return s;
    }
  }
  return finish(std::move(*w), out);
}

Status pack_room_zip_enabled(const fs::path& room_folder, const Room& room, const fs::path& out,
                             const DeflatePipeline::ReadAt& read_at) {
  room::flush_state_files();
  auto top = top_name(room_folder);
  if (!top) return fail(top.error());
  const std::vector<Section> enabled = collect_enabled_items(room.sections);
  std::map<std::string, bool> section_enabled;
  std::map<std::string, SectionRule> rules;
  std::set<std::string> keys;
  for (const Section& s : room.sections) section_enabled[s.path] = s.enabled;
  for (const Section& s : room.sections) {
    if (!s.enabled) continue;
    SectionRule& rule = rules[s.path];
    std::set<std::string> keep_stems;
    for (const Item& it : s.items) {
      if (it.enabled) {
        for (const std::string& f : it.files) {
          rule.keep_names.insert(f);
          collect_file_name(f, keep_stems);
        }
        keys.insert(s.path + "/" + (it.files.empty() ? std::string() : it.files.front()));
      } else {
        for (const std::string& f : it.files) {
          rule.drop_names.insert(f);
          collect_file_name(f, rule.drop_stems);
        }
      }
    }
    for (const std::string& k : keep_stems) rule.drop_stems.erase(k);
  }
  const std::string outline_name = "直播间_" + room.name + "_大纲.md";
  auto w = open_writer(out, read_at);
  if (!w) return fail(w.error());
  const std::string prefix = *top + "/";
  auto entries = list_dir(room_folder);
  if (!entries) return fail(entries.error());
  for (const DirEntry& e : *entries) {
    if (e.name == ".state.json" && e.type == fs::file_type::regular) {
      if (auto t = filter_state_json_for_pack(e.path, keys))
        if (Status s = (*w)->add_text(prefix + e.name, *t, "加文件失败: ", "写 zip 失败: "); !s) return s;
      continue;
    }
    if (e.name.front() == '.') continue;
    if (e.type == fs::file_type::directory) {
      auto enabled_it = section_enabled.find(e.name);
      if (enabled_it != section_enabled.end() && !enabled_it->second) continue;
      const SectionRule* rule = nullptr;
      if (auto r = rules.find(e.name); r != rules.end()) rule = &r->second;
      if (Status s = (*w)->add_dir(prefix + e.name + "/"); !s) return s;
      if (Status s = add_tree(**w, e.path, prefix + e.name + "/", rule); !s) return s;
    } else if (e.type == fs::file_type::regular) {
      if (e.name == outline_name) {
        if (Status s = (*w)->add_text(prefix + e.name, room::render_room_outline(room.name, enabled), "加大纲失败: ",
                                       "写大纲失败: "); !s)
          return s;
        continue;
      }
      if (Status s = (*w)->add_file(prefix + e.name, e.path); !s) return s;
    }
  }
  return finish(std::move(*w), out);
}

namespace {
constexpr std::string_view kPackTempPrefix = ".velmora-pack-";
}  // namespace

void remove_stale_pack_temps(const fs::path& dir) {
  for (const room::FolderEntry& e : room::list_entries(dir)) {
    // Ours: ".velmora-pack-{pid}-…", also libzip's ".velmora-pack-{pid}-….zip.XXXXXX".
    auto pid = room::temp_owner_pid(e.path.filename().string(), kPackTempPrefix);
    if (pid && room::process_gone(*pid) && e.type == fs::file_type::regular) ::unlink(e.path.c_str());
  }
}

fs::path fresh_temp_zip_path(const fs::path& dir) {
  remove_stale_pack_temps(dir);
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::mt19937 gen(rd());
  std::uniform_int_distribution<int> pick(0, 35);
  for (;;) {
    std::string name = std::string(kPackTempPrefix) + std::to_string(::getpid()) + "-";
    for (int i = 0; i < 10; ++i) name += kChars[pick(gen)];
    fs::path p = dir / (name + ".zip");
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(p, ec))) return p;
  }
}

Status pack_room_to_path(const fs::path& room_folder, const Room* enabled_only_room, const fs::path& dest,
                         const std::function<Status()>& still_whole) {
  fs::path dir = dest.parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return fail("写文件失败: 保存位置的文件夹不存在：" + room::path_text(dir));
  const fs::path tmp = fresh_temp_zip_path(dir);
  Status s = enabled_only_room ? pack_room_zip_enabled(room_folder, *enabled_only_room, tmp)
                               : pack_room_zip_all(room_folder, tmp);
  if (!s) return s;
  auto drop = [&] {
    std::error_code ec;
    fs::remove(tmp, ec);
  };
  int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    drop();
    return fail("写文件失败: " + room::os_error_text(err));
  }
  ::close(fd);
  if (still_whole) {
    if (Status whole = still_whole(); !whole) {
      drop();
      return whole;
    }
  }
  if (::rename(tmp.c_str(), dest.c_str()) != 0) {
    const int err = errno;
    drop();
    return fail("写文件失败: " + room::os_error_text(err));
  }
  files::fsync_dir(dir);
  return {};
}

}  // namespace velmora::room_share
