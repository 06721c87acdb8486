#include "example/example_room.h"

#include "lib/endpoints.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <system_error>

#include "lib/endpoints.h"
#include "lib/file_io.h"
#include "lib/http_client.h"
#include "lib/utf8.h"
#include "room/file_io.h"
#include "room/material_state_file.h"
#include "room/outline.h"
#include "room/room_folders.h"
#include "room/room_paths.h"
#include "room/text_util.h"
#include "room/run_confirm.h"
#include "room/section_place.h"
#include "room/state_file_writer.h"
#include "room_share/zip_extract.h"
#include "settings/settings_file.h"
#include "state/app_state.h"
#include "workspace/section_folders.h"

namespace velmora::example {

namespace fs = std::filesystem;

namespace {

const std::string& example_name() {
  static const std::string name(kExampleRoomName);
  return name;
}
const std::string& default_name() {
  static const std::string name(kDefaultRoomName);
  return name;
}

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

std::string random_tag() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::mt19937 gen(rd());
  std::uniform_int_distribution<int> pick(0, 35);
  std::string s;
  for (int i = 0; i < 10; ++i) s += kChars[pick(gen)];
  return s;
}

void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// The folder holds only the outline and the files the outline names.
bool holds_only_named_files(const std::string& workspace) {
  const fs::path folder = room::room_dir(workspace, default_name());
  const std::string outline_name = room::outline_path(workspace, default_name()).filename().string();
  Room r = room::parse_room_outline(workspace, default_name());
  std::set<std::string> dirs, files;
  for (const Section& s : r.sections) {
    dirs.insert(s.path);
    for (const Item& it : s.items)
      for (const std::string& f : it.files) files.insert(s.path.empty() ? f : s.path + "/" + f);
  }
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end;
  if (ec) return true;  // nothing there
  for (; it != end; it.increment(ec)) {
    if (ec) return false;
    const std::string rel = room::relative_path(folder, it->path());
    auto st = it->symlink_status(ec);
    if (ec) return false;
    if (fs::is_directory(st)) {
      if (!dirs.count(rel)) return false;
    } else if (rel != outline_name && !files.count(rel)) {
      return false;
    }
  }
  return !ec;
}

Status fail_logged(const std::string& why) {
  std::cerr << "[example] 示例直播间获取失败（忽略，下次再试）: " << why << std::endl;
  return fail(why);
}

// The example room is the room on air and was loaded without its folder:
// the folder in its name is the operator's room that went away, not a place
// to put the stock example in.
bool on_air_without_its_folder(const ExampleEnv& env, const std::string& workspace) {
  if (!env.state) return false;
  auto lock = env.state->lock_main();
  return env.state->config.workspace == workspace && env.state->room.name == example_name() &&
         env.state->room.folder_missing;
}

const char* const kOnAirWithoutFolder = "示例直播间正在使用、它的目录不见了：不往它的位置放示例，等操作员找回或处理";

// The download and its landing, without asking the state first.
Status fetch_example_room(const ExampleEnv& env, const std::string& workspace);

}  // namespace

bool example_room_exists(const std::string& workspace) {
  return exists_no_follow(room::outline_path(workspace, example_name()));
}

bool find_example_room(const std::vector<std::string>& rooms) {
  return std::find(rooms.begin(), rooms.end(), example_name()) != rooms.end();
}

bool is_default_room_untouched(const std::string& workspace, const std::string& room) {
  if (room.empty()) return true;
  if (room != default_name()) return false;
  auto text = room::read_text_file(room::outline_path(workspace, default_name()));
  if (!text) return true;
  if (*text != room::new_room_outline(default_name())) return false;
  return holds_only_named_files(workspace);
}

void adopt_example_room(AppState& state, const std::string& workspace, const std::function<void()>& list_changed) {
  auto text = room::read_text_file(room::outline_path(workspace, default_name()));
  if (!text || *text != room::new_room_outline(default_name()) || !holds_only_named_files(workspace)) return;
  bool shorter = false;
  {
    auto lock = state.lock_main();
    if (state.config.workspace != workspace || state.config.current_room == default_name()) return;
    auto& rooms = state.config.rooms;
    const std::vector<std::string> before = rooms;
    std::erase(rooms, default_name());
    shorter = rooms.size() != before.size();
    // The folder goes only once the settings no longer list the room.
    if (shorter && !state::save_app_config(state.config)) {
      rooms = before;
      return;
    }
  }
  room::remove_room_dir(workspace, default_name());
  if (shorter && list_changed) list_changed();
}

void ensure_example_room(const ExampleEnv& env, const std::string& workspace) {
  if (env.base_url.empty()) return;  // no service address: nothing is fetched (start-up says so once)
  if (trim_unicode_space(workspace).empty()) return;
  if (example_room_exists(workspace)) return;
  if (!env.spawn) return;
  // Asked here, on the caller's turn, where the state is alive: a task queued
  // behind others may start after it is gone, and asks it nothing before a
  // download answered.
  if (on_air_without_its_folder(env, workspace)) {
    (void)fail_logged(kOnAirWithoutFolder);
    return;
  }
  (void)env.spawn([env, workspace] { (void)fetch_example_room(env, workspace); });
}

void remove_example_leftovers(const std::string& workspace) {
  if (workspace.empty()) return;
  for (const room::FolderEntry& e : room::list_entries(workspace)) {
    const std::string name = e.path.filename().string();
    if (e.type == fs::file_type::regular && name.starts_with(kExampleDownloadPrefix) && name.ends_with(".zip"))
      ::unlink(e.path.c_str());
    else if (e.type == fs::file_type::directory && name == kExampleImportFolder)
      remove_tree(e.path);
  }
}

Status download_example_room(const ExampleEnv& env, const std::string& workspace) {
  if (example_room_exists(workspace)) return {};
  if (on_air_without_its_folder(env, workspace)) return fail_logged(kOnAirWithoutFolder);
  return fetch_example_room(env, workspace);
}

namespace {

Status fetch_example_room(const ExampleEnv& env, const std::string& workspace) {
  if (example_room_exists(workspace)) return {};
  // The workspace is not created here: a workspace that is gone (changed,
  // removed) gets nothing; its next check starts again.
  std::error_code ec;
  if (!fs::is_directory(workspace, ec)) return fail_logged("下载失败: 工作目录不存在：" + workspace);
  const fs::path zip = fs::path(workspace) / (std::string(kExampleDownloadPrefix) + random_tag() + ".zip");
  struct Drop {
    fs::path p;
    ~Drop() { remove_tree(p); }
  } drop_zip{zip};

  http::Request rq;
  rq.url = env.base_url + "/download/example-room.zip";
  rq.connect_timeout = env.connect_timeout;
  rq.stall_bytes_per_second = env.stall_bytes_per_second;
  rq.stall_seconds = env.stall_seconds;
  rq.total_timeout = env.total_timeout;
  rq.max_redirects = 10;
  rq.extra_ca_file = env.extra_ca_file;
  http::Outcome o = http::fetch_to_file(rq, zip, env.arrival.limits.max_archive_bytes);
  switch (o.failure) {
    case http::Failure::kNone: break;
    case http::Failure::kRefused:
    case http::Failure::kSend:
    case http::Failure::kCancelled: return fail_logged("下载失败: " + http::failure_reason_text(o));
    case http::Failure::kBody:
    case http::Failure::kHandler: return fail_logged("读取内容失败: " + http::failure_reason_text(o));
  }
  if (!o.response.ok()) return fail_logged("下载响应异常: " + http::status_text(o.response.status));

  // Again once the archive is here: the room on air may have been loaded meanwhile.
  if (on_air_without_its_folder(env, workspace)) return fail_logged(kOnAirWithoutFolder);
  const fs::path dest = room::room_dir(workspace, example_name());
  fs::path aside;  // where a sample folder without its outline went
  {
    std::lock_guard arrival(room_share::arrival_mutex());
    if (example_room_exists(workspace)) return {};
    const fs::path tmp = fs::path(workspace) / kExampleImportFolder;
    remove_tree(tmp);
    auto extracted = room_share::extract_archive(zip, tmp, env.arrival.limits);
    if (!extracted) {
      remove_tree(tmp);
      return fail_logged(extracted.error());
    }
    const fs::path unpacked = tmp / ("直播间_" + example_name());
    if (!fs::is_directory(fs::symlink_status(unpacked, ec))) {
      remove_tree(tmp);
      return fail_logged("压缩包结构异常（无顶层直播间目录）");
    }
    if (Status s = room::record_arrived_run_files(unpacked); !s) {
      remove_tree(tmp);
      return fail_logged("解压失败: " + s.error());
    }
    // A sample folder without its outline is kept aside, never deleted.
    room::flush_state_files();  // nothing posted lands in the folder moved aside
    if (exists_no_follow(dest)) {
      for (int n = 1; n <= 9999 && aside.empty(); ++n) {
        const fs::path candidate = room::room_dir(workspace, example_name() + "-备份" + std::to_string(n));
        if (exists_no_follow(candidate)) continue;
        if (env.arrival.rename_dir(dest, candidate)) aside = candidate;
      }
      if (aside.empty()) {
        remove_tree(tmp);
        return fail_logged("落地失败: 无法移开旧的示例直播间目录");
      }
    }
    if (Status s = env.arrival.rename_dir(unpacked, dest); !s) {
      remove_tree(tmp);
      return fail_logged("落地失败: " + s.error());
    }
    remove_tree(tmp);
    files::fsync_dir(workspace);
  }

  bool untouched = false;
  bool same_workspace = false;
  {
    auto lock = env.state->lock_main();
    if (env.state->config.workspace == workspace && !env.state->workspace_moving) {
      same_workspace = true;
      if (!find_example_room(env.state->config.rooms)) env.state->config.rooms.push_back(example_name());
      untouched = is_default_room_untouched(workspace, env.state->config.current_room);
      // A background arrival answers nobody: a failed save is logged, and
      // the next settings save writes the list.
      (void)state::save_app_config(env.state->config);
    }
  }
  if (!same_workspace) {
    // The workspace changed while the archive came: the room goes again (and
    // a sample folder it moved aside comes back), so the workspace is seeded
    // whole the next time it comes into use.
    const fs::path leaving = fs::path(workspace) / kExampleImportFolder;
    std::lock_guard arrival(room_share::arrival_mutex());
    remove_tree(env.arrival.rename_dir(dest, leaving) ? leaving : dest);
    if (!aside.empty()) (void)env.arrival.rename_dir(aside, dest);
    files::fsync_dir(workspace);
    return fail_logged("工作目录在下载期间已更改，示例直播间没有放进去");
  }
  if (same_workspace && untouched && env.post_main) {
    AppState* state = env.state;
    auto switch_room = env.switch_room;
    auto list_changed = env.arrival.list_changed;
    env.post_main([state, workspace, switch_room, list_changed] {
      bool still = false;
      {
        auto lock = state->lock_main();
        still = state->config.workspace == workspace &&
                is_default_room_untouched(workspace, state->config.current_room) &&
                find_example_room(state->config.rooms);
      }
      if (!still) return;
      if (switch_room) switch_room(example_name());
      adopt_example_room(*state, workspace, list_changed);
    });
  }
  if (env.arrival.list_changed) env.arrival.list_changed();
  std::cout << "[example] 示例直播间已下载到: " << workspace << std::endl;
  return {};
}

}  // namespace

Result<uint64_t> download_sample_materials(AppState& state, const std::string& room_name, const SampleOptions& options) {
  auto checked = room::check_room_name(room_name);
  if (!checked) return fail(checked.error());
  struct Missing {
    std::string section, file;
  };
  std::string workspace;
  std::vector<Missing> missing;
  {
    auto lock = state.lock_main();
    workspace = state.config.workspace;
    Room r = room::parse_room_outline(workspace, *checked);
    for (const Section& s : r.sections) {
      if (!s.path.empty() && (!room::is_safe_component(s.path) || s.path.front() == '.')) continue;
      for (const Item& it : s.items)
        for (const std::string& f : it.files) {
          if (!room::is_safe_component(f) || f.front() == '.') continue;
          if (!exists_no_follow(room::room_file_path(workspace, *checked, s.path.empty() ? f : s.path + "/" + f)))
            missing.push_back({s.path, f});
        }
    }
  }
  if (missing.empty()) return uint64_t{0};
  // Nothing could ever arrive: say so rather than answer a count of 0.
  if (options.base_url.empty()) return fail(kNoSampleService);
  // Each file lands where the room names it when it arrives (room/section_place.h):
  // in the folder its section has then; a file of a section deleted meanwhile
  // is dropped, and a room or workspace that changed ends the download.
  const room::SectionFolders folders = room::section_folders(state, *checked);
  auto room_gone = [&] {
    auto lock = state.lock_main();
    const auto& rooms = state.config.rooms;
    return state.config.workspace != workspace || state.workspace_moving ||
           std::find(rooms.begin(), rooms.end(), *checked) == rooms.end();
  };
  auto cut_short = [](uint64_t count) -> Result<uint64_t> {
    return fail("示例素材下载中断（下载期间直播间或工作目录已改变）：已下载 " + std::to_string(count) + " 个");
  };
  // The room folder itself, for files of a section without a folder.
  const fs::path room_folder = room::room_dir(workspace, *checked);
  struct stat room_id {};
  const bool room_known = ::lstat(room_folder.c_str(), &room_id) == 0;
  std::map<std::string, room::SectionFolderAt> found;
  uint64_t count = 0;
  for (const Missing& m : missing) {
    std::optional<room::SectionFolderAt> at;
    if (!m.section.empty()) {
      auto it = found.find(m.section);
      if (it == found.end()) {
        auto f = folders.find(m.section);  // made when its section names it and it is missing
        if (!f) {
          if (room_gone()) return cut_short(count);
          continue;
        }
        it = found.emplace(m.section, *f).first;
      }
      at = it->second;
    } else if (!room_known) {
      continue;
    }
    std::string url = options.base_url + "/download/sample";
    if (!m.section.empty()) url += "/" + http::percent_encode(m.section);
    url += "/" + http::percent_encode(m.file);
    std::error_code ec;
    const fs::path part = fs::path(workspace) / (".vl_sample_" + random_tag() + ".part");
    http::Request rq;
    rq.url = url;
    rq.total_timeout = options.per_file_timeout;
    rq.max_redirects = 10;
    rq.extra_ca_file = options.extra_ca_file;
    http::Outcome o = http::fetch_to_file(rq, part, options.max_file_bytes);
    if (!o.ok() || !o.response.ok()) continue;  // fetch_to_file removed the part
    struct Drop {
      fs::path p;
      ~Drop() { remove_tree(p); }
    } drop{part};
    if (fs::file_size(part, ec) == 0 || ec) continue;
    if (m.file.size() > 5 && ascii_lower(std::string_view(m.file).substr(m.file.size() - 5)) == ".open") {
      auto bytes = room::read_file(part);
      if (!bytes || !room::record_arrived_run_file(room_folder, m.section, m.file, *bytes)) continue;
    }
    // Never over a file that arrived meanwhile.
    auto land = [&](const fs::path& folder) -> Status {
      if (int err = files::move_no_replace(part, folder / m.file); err != 0) return fail(room::os_error_text(err));
      return ok();
    };
    Status landed;
    if (at) {
      // The seam follows a room a workspace move carried; a download still
      // ends there (its files are fetched again by the next 下载示例).
      if (room_gone()) return cut_short(count);
      landed = folders.place(*at, land);
    } else {
      auto lock = state.lock_main();
      struct stat now {};
      const auto& rooms = state.config.rooms;
      if (state.config.workspace != workspace || state.workspace_moving ||
          std::find(rooms.begin(), rooms.end(), *checked) == rooms.end() || ::lstat(room_folder.c_str(), &now) != 0 ||
          now.st_dev != room_id.st_dev || now.st_ino != room_id.st_ino)
        landed = fail(room::kSectionGoneText);
      else
        landed = land(room_folder);
    }
    if (landed) {
      ++count;
      continue;
    }
    if (room_gone()) return cut_short(count);
  }
  return count;
}

}  // namespace velmora::example
