// Room archives, the room-sharing service, sample materials and the
// confirmation of arrived "#!run" quick-open files. Bodies live in
// src/room_share, src/example and src/room/run_confirm; these rows read the
// service address (VELMORA_SERVICE_URL) and hand it in.
#include <algorithm>

#include "commands/all_commands.h"
#include "workspace/room_ops.h"
#include "lib/hex.h"
#include "commands/arrival_env.h"
#include "web_server/web_server.h"
#include "controller/quick_open.h"
#include "lib/endpoints.h"
#include "lib/task_pool.h"
#include "lib/utf8.h"
#include "platform/desktop.h"
#include "room/file_io.h"
#include "room/room_paths.h"
#include "room/run_confirm.h"
#include "room_share/share_client.h"
#include "room_share/zip_pack.h"
#include "state/app_state.h"
#include "state/main_thread.h"
#include "tray/app_actions.h"

namespace velmora::commands {

namespace fs = std::filesystem;

room_share::ArrivalHooks arrival_hooks_for(host::Host& host) {
  room_share::ArrivalHooks hooks;
  host::Host* h = &host;
  hooks.list_changed = [h] {
    h->emit_all("velmora://refresh", "null");
    tray::post_tray_menu_rebuild(*h);
    // The remote pages' room lists.
    web_server::broadcast_state(*h);
  };
  return hooks;
}

namespace {

// The sharing service's options; without an address, the text the sharing
// commands answer (nothing is sent anywhere).
Result<room_share::ServiceOptions> service_options() {
  room_share::ServiceOptions o;
  o.base_url = endpoints::service_url();
  if (o.base_url.empty()) return fail(std::string(endpoints::kServiceUnset) + "：无法使用直播间分享");
  return o;
}

Status pack_room_to_file(AppState& state, const std::string& dest, bool include_disabled) {
  auto open = room_share::open_room(state);
  if (!open) return fail(open.error());
  if (dest.empty() || room::has_nul(dest)) return fail("写文件失败: " + room::os_error_text(EINVAL));
  // The folder is read without the lock: a save, switch or workspace move in
  // the meantime refuses the archive rather than give one of two rooms.
  return room_share::pack_room_to_path(open->folder, include_disabled ? nullptr : &open->room, dest,
                                       [&] { return room_share::room_still_open(state, *open); });
}

Result<std::string> import_room_from_file(host::Host& host, AppState& state, const std::string& path) {
  return room_share::import_room_from_file(state, path, arrival_hooks_for(host));
}

Result<int64_t> upload_room(AppState& state, std::string title, std::string author, std::string wechat,
                            std::string intro, std::string highlights, std::string cover_path, bool include_disabled) {
  auto options = service_options();
  if (!options) return fail(options.error());
  room_share::UploadForm form{std::move(title), std::move(author), std::move(wechat), std::move(intro),
                              std::move(highlights), std::move(cover_path), include_disabled};
  return room_share::upload_room(state, form, *options, room_share::share_fingerprint(platform::machine_id()));
}

Result<json::Value> get_room_list() {
  auto options = service_options();
  if (!options) return fail(options.error());
  return room_share::get_room_list(*options);
}
Result<json::Value> get_room_detail(int64_t id) {
  auto options = service_options();
  if (!options) return fail(options.error());
  return room_share::get_room_detail(id, *options);
}
Result<std::string> download_room(host::Host& host, AppState& state, int64_t id) {
  auto options = service_options();
  if (!options) return fail(options.error());
  return room_share::download_room(state, id, *options, arrival_hooks_for(host));
}

Result<uint64_t> download_sample_materials(AppState& state, const std::string& room) {
  example::SampleOptions o;
  o.base_url = endpoints::service_url();
  return example::download_sample_materials(state, room, o);
}

fs::path current_room_folder(AppState& state) {
  auto lock = state.lock_main();
  return room::room_dir(state.config.workspace, state.config.current_room);
}

// The current room's "#!run" files that wait for confirmation and still hold
// the bytes that arrived: [{"section","file","command"}].
Result<json::Value> list_unconfirmed_run_files(AppState& state) {
  const fs::path folder = current_room_folder(state);
  auto list = room::read_run_list(folder);
  if (!list) return fail("待确认列表无法读取：" + list.error());
  std::vector<json::Value> out;
  for (const room::RunEntry& e : *list) {
    if ((!e.section.empty() && !room::is_safe_component(e.section)) || !room::is_safe_component(e.file)) continue;
    auto bytes = room::read_file(e.section.empty() ? folder / e.file : folder / e.section / e.file);
    if (!bytes || sha256_hex(*bytes) != e.sha256) continue;
    auto q = controller::parse_quick_open(*bytes);
    out.push_back(json::Value::object({{"section", json::Value::string(e.section)},
                                       {"file", json::Value::string(e.file)},
                                       {"command", json::Value::string(q ? q->command : std::string())}}));
  }
  return json::Value::array(std::move(out));
}

// `room` (optional) names the room whose list the editor shows: a file of
// another room is never confirmed by it (a switch came in between).
Status confirm_run_file(AppState& state, const std::string& section, const std::string& file,
                        const std::optional<std::string>& room) {
  {
    auto lock = state.lock_main();
    if (room && *room != state.room.name) return fail(room::room_not_current_text(*room, state.room.name));
  }
  return room::confirm_run_file(current_room_folder(state), section, file);
}

}  // namespace

void add_room_share_commands(CommandTable& t) {
  t.add(command("pack_room_to_file", Runs::kBlocking, pack_room_to_file, State{}, Text{"destPath"},
                Flag{"includeDisabled"}));
  t.add(command("import_room_from_file", Runs::kBlocking, import_room_from_file, App{}, State{}, Text{"path"}));
  t.add(command("upload_room", Runs::kBlocking, upload_room, State{}, Text{"title"}, Text{"author"}, Text{"wechat"},
                Text{"intro"}, Text{"highlights"}, Text{"coverPath"}, Flag{"includeDisabled"}));
  t.add(command("get_room_list", Runs::kBlocking, get_room_list));
  t.add(command("get_room_detail", Runs::kBlocking, get_room_detail, I64{"id"}));
  t.add(command("download_room", Runs::kBlocking, download_room, App{}, State{}, I64{"id"}));
  t.add(command("download_sample_materials", Runs::kBlocking, download_sample_materials, State{}, Text{"room"}));
  t.add(command("list_unconfirmed_run_files", Runs::kMainThread, list_unconfirmed_run_files, State{}));
  t.add(command("confirm_run_file", Runs::kMainThread, confirm_run_file, State{}, Text{"section"}, Text{"file"},
                Arg<std::optional<std::string>>{"room"}));
}

}  // namespace velmora::commands
