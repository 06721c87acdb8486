#include "room_share/room_import.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include "lib/file_io.h"
#include "lib/log.h"
#include "lib/utf8.h"
#include "room/file_io.h"
#include "room/room_paths.h"
#include "room/run_confirm.h"
#include "room/state_file_writer.h"
#include "settings/settings_file.h"
#include "state/app_state.h"

namespace velmora::room_share {

namespace fs = std::filesystem;

std::mutex& arrival_mutex() {
  static std::mutex m;
  return m;
}

std::string archive_room_name(const std::string& top_folder) {
  static const std::string kPrefix = "直播间_";
  if (top_folder.rfind(kPrefix, 0) == 0) return top_folder.substr(kPrefix.size());
  return top_folder;
}

namespace {

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

std::string pick_target(const std::string& workspace, const std::string& name) {
  if (!exists_no_follow(room::room_dir(workspace, name))) return name;
  const std::string first = name + "-副本";
  if (!exists_no_follow(room::room_dir(workspace, first))) return first;
  for (int n = 3; n <= 9999; ++n) {
    std::string candidate = name + "-副本" + std::to_string(n);
    if (!exists_no_follow(room::room_dir(workspace, candidate))) return candidate;
  }
  return first;
}

void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

constexpr std::string_view kImportTempPrefix = ".vl_room_import_";
constexpr std::string_view kRoomFolderPrefix = "直播间_";

// An exclusive flock held while the object lives: an import's temporary
// folder and the marker of an arriving room are held by the import that made
// them, so a sweep (of this or another process) never takes a living one; the
// kernel lets go of it when the process ends.
class Claim {
 public:
  // None when it cannot be opened or another open file holds it.
  static std::unique_ptr<Claim> take(const fs::path& p, int flags = O_RDONLY) {
    int fd = ::open(p.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return nullptr;
    }
    return std::unique_ptr<Claim>(new Claim(fd));
  }
  ~Claim() { ::close(fd_); }
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;

 private:
  explicit Claim(int fd) : fd_(fd) {}
  int fd_;
};

// Makes the arrived room disappear again: renamed away at once, then removed.
void withdraw_room(const fs::path& dest, const fs::path& tmp) {
  std::error_code ec;
  fs::rename(dest, tmp, ec);
  remove_tree(ec ? dest : tmp);
  files::fsync_dir(dest.parent_path());
}

}  // namespace

void remove_stale_import_folders(const std::string& workspace) {
  for (const room::FolderEntry& e : room::list_entries(workspace)) {
    if (e.type != fs::file_type::directory || !e.path.filename().string().starts_with(kImportTempPrefix)) continue;
    if (auto claim = Claim::take(e.path, O_RDONLY | O_DIRECTORY)) remove_tree(e.path);
  }
}

std::vector<std::string> cut_off_imports(const std::string& workspace) {
  std::vector<std::string> names;
  for (const room::FolderEntry& e : room::list_entries(workspace)) {
    const std::string folder = e.path.filename().string();
    if (e.type != fs::file_type::directory || !folder.starts_with(kRoomFolderPrefix)) continue;
    const fs::path marker = e.path / kImportPendingName;
    std::error_code ec2;
    if (!fs::is_regular_file(fs::symlink_status(marker, ec2))) continue;
    const std::string name = folder.substr(std::string_view(kRoomFolderPrefix).size());
    auto checked = room::check_room_name(name);
    if (!checked || *checked != name) continue;
    if (Claim::take(marker)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

void finish_cut_off_imports(AppConfig& config) { list_cut_off_imports(config, cut_off_imports(config.workspace)); }

void list_cut_off_imports(AppConfig& config, const std::vector<std::string>& names) {
  if (names.empty()) return;
  const std::vector<std::string> before = config.rooms;
  for (const auto& name : names)
    if (std::find(config.rooms.begin(), config.rooms.end(), name) == config.rooms.end()) config.rooms.push_back(name);
  if (config.rooms != before) {
    if (!state::write_app_config_file(config)) {
      config.rooms = before;  // the markers stay: the next start tries again
      return;
    }
    log_line("[velmora] 上次被中断的导入已完成，加入直播间列表：" + std::to_string(config.rooms.size() - before.size()) + " 个");
  }
  for (const auto& name : names) {
    const fs::path folder = room::room_dir(config.workspace, name);
    ::unlink((folder / kImportPendingName).c_str());
    files::fsync_dir(folder);
  }
}

Result<std::string> import_room_zip(AppState& state, const std::string& workspace, const fs::path& archive,
                                    const ArrivalHooks& hooks) {
  room::flush_state_files();  // no posted snapshot lands in a folder the import replaces
  auto top = read_top_folder(archive, hooks.limits);
  if (!top) return fail(top.error());
  const std::string name = archive_room_name(top->top_folder);
  auto checked = room::check_room_name(name);
  if (!checked) return fail(checked.error());
  if (*checked != name) return fail("直播间名不合法：" + name);

  std::string target;
  fs::path dest, tmp;
  // The arrived room's marker: held until the room list names the room, so
  // an import cut off in between is finished by the next start or import.
  std::unique_ptr<Claim> pending;
  // A room that an earlier import brought while the room list did not name
  // it yet (its marker is held by nobody: no arrival lock needed).
  {
    auto cut_off = cut_off_imports(workspace);
    auto lock = state.lock_main();
    // Changed while the archive came: nothing is unpacked.
    if (state.config.workspace != workspace || state.workspace_moving) return fail(kWorkspaceChangedText);
    if (!cut_off.empty()) list_cut_off_imports(state.config, cut_off);
  }
  {
    std::lock_guard arrival(arrival_mutex());
    std::error_code ec;
    fs::create_directories(workspace, ec);
    remove_stale_import_folders(workspace);  // folders of imports that ended unfinished
    target = pick_target(workspace, name);
    tmp = fs::path(workspace) / (std::string(kImportTempPrefix) + target);
    auto fail_clean = [&](std::string text) -> Result<std::string> {
      remove_tree(tmp);
      return fail(std::move(text));
    };
    // Still there after the sweep: another living import holds it.
    if (::mkdir(tmp.c_str(), 0700) != 0) return fail("解压失败: " + room::os_error_text(errno));
    auto held = Claim::take(tmp, O_RDONLY | O_DIRECTORY);
    if (!held) return fail_clean("解压失败: " + room::os_error_text(errno));
    auto extracted = extract_archive(archive, tmp / "unpacked", hooks.limits);
    if (!extracted) return fail_clean(extracted.error());
    const fs::path unpacked = tmp / "unpacked" / extracted->top_folder;
    if (!fs::is_directory(fs::symlink_status(unpacked, ec))) return fail_clean("压缩包结构异常（无顶层直播间目录）");
    if (target != name) {
      const fs::path old_outline = unpacked / ("直播间_" + name + "_大纲.md");
      const fs::path new_outline = unpacked / ("直播间_" + target + "_大纲.md");
      if (exists_no_follow(old_outline) && !exists_no_follow(new_outline)) fs::rename(old_outline, new_outline, ec);
    }
    if (Status s = room::record_arrived_run_files(unpacked); !s) return fail_clean("解压失败: " + s.error());
    pending = Claim::take(unpacked / kImportPendingName, O_WRONLY | O_CREAT | O_EXCL);
    if (!pending) return fail_clean("解压失败: " + room::os_error_text(errno));
    files::fsync_dir(unpacked);
    dest = room::room_dir(workspace, target);
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return fail_clean("建目录失败: " + room::os_error_text(ec));
    if (Status s = hooks.rename_dir(unpacked, dest); !s) return fail_clean("移动目录失败: " + s.error());
    remove_tree(tmp);
    files::fsync_dir(dest.parent_path());
  }

  Status saved;
  bool moved_on = false;  // the settings name another workspace by now
  {
    auto lock = state.lock_main();
    auto& rooms = state.config.rooms;
    if (state.config.workspace != workspace || state.workspace_moving) {
      moved_on = true;
    } else if (std::find(rooms.begin(), rooms.end(), target) == rooms.end()) {
      rooms.push_back(target);
      saved = state::write_app_config_file(state.config);
      if (!saved) rooms.pop_back();
    }
  }
  if (moved_on) {
    withdraw_room(dest, tmp);
    return fail(kWorkspaceChangedText);
  }
  if (!saved) {
    withdraw_room(dest, tmp);  // the marker goes with it
    return fail("导入失败，" + saved.error());
  }
  ::unlink((dest / kImportPendingName).c_str());
  pending.reset();
  files::fsync_dir(dest);
  if (hooks.list_changed) hooks.list_changed();
  return target;
}

Result<std::string> import_room_from_file(AppState& state, const std::string& path, const ArrivalHooks& hooks) {
  std::string workspace;
  {
    auto lock = state.lock_main();
    workspace = state.config.workspace;
  }
  if (trim_unicode_space(workspace).empty()) return fail("请先设定工作目录");
  if (room::has_nul(path)) return fail("读取文件失败: " + room::os_error_text(EINVAL));
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail("读取文件失败: " + room::os_error_text(errno));
  ::close(fd);
  return import_room_zip(state, workspace, path, hooks);
}

}  // namespace velmora::room_share
