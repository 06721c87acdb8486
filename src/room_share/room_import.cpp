#include "room_share/room_import.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "lib/file_io.h"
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

}  // namespace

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
  {
    std::lock_guard arrival(arrival_mutex());
    target = pick_target(workspace, name);
    std::error_code ec;
    fs::create_directories(workspace, ec);
    const fs::path tmp = fs::path(workspace) / (".vl_room_import_" + target);
    remove_tree(tmp);
    auto fail_clean = [&](std::string text) -> Result<std::string> {
      remove_tree(tmp);
      return fail(std::move(text));
    };
    auto extracted = extract_archive(archive, tmp, hooks.limits);
    if (!extracted) return fail_clean(extracted.error());
    const fs::path unpacked = tmp / extracted->top_folder;
    if (!fs::is_directory(fs::symlink_status(unpacked, ec))) return fail_clean("压缩包结构异常（无顶层直播间目录）");
    if (target != name) {
      const fs::path old_outline = unpacked / ("直播间_" + name + "_大纲.md");
      const fs::path new_outline = unpacked / ("直播间_" + target + "_大纲.md");
      if (exists_no_follow(old_outline) && !exists_no_follow(new_outline)) fs::rename(old_outline, new_outline, ec);
    }
    if (Status s = room::record_arrived_run_files(unpacked); !s) return fail_clean("解压失败: " + s.error());
    const fs::path dest = room::room_dir(workspace, target);
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return fail_clean("建目录失败: " + room::os_error_text(ec));
    if (Status s = hooks.rename_dir(unpacked, dest); !s) return fail_clean("移动目录失败: " + s.error());
    remove_tree(tmp);
    files::fsync_dir(dest.parent_path());
  }

  bool appended = false;
  {
    auto lock = state.lock_main();
    auto& rooms = state.config.rooms;
    if (std::find(rooms.begin(), rooms.end(), target) == rooms.end()) {
      rooms.push_back(target);
      state::save_app_config(state.config);
      appended = true;
    }
  }
  (void)appended;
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
