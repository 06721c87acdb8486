// The cue engine's commands and the window and system commands: cue triggers
// from overlays, media reports, link and loop flags, layouts, fly-in/out,
// room switch, the item overlay record, section display flags, opening
// folders, files and web addresses, a material's dub text.
#include <filesystem>
#include <system_error>

#include "commands/all_commands.h"
#include "commands/claim_arg.h"
#include "controller/engine.h"
#include "settings/app_paths.h"
#include "overlay/overlays.h"
#include "room/outline.h"
#include "workspace/room_ops.h"
#include "room/text_util.h"
#include "state/app_state.h"
#include "tray/app_actions.h"

namespace velmora::commands {

namespace {

namespace fs = std::filesystem;
using controller::Engine;

// The flag and layout commands answer "设置无法保存：…" when their file
// cannot be written; the flag or layout in memory then stays as it was.
//
// Each names its section or item by index and may carry the claim of the view
// that read the index (claim_arg.h): the room it showed, the section's path,
// the item's key. The claim is checked under the main lock in the same turn
// that writes, so a save that reordered or deleted sections, or a room switch,
// between the view's reading and the command's landing refuses the command
// (claim_refusal_locked) and nothing is written.
//
// The overlay windows' reports (trigger_cue with fromS/fromI, media_ended,
// overlay_hidden, overlay_fly_in/out) carry the same claim for (s, i); one
// that no longer holds is dropped with a log line and answered ok, as the
// window has nothing to show the operator.
void trigger_cue(Engine& e, std::string hotkey, bool hide, std::optional<uint64_t> from_s,
                 std::optional<uint64_t> from_i, std::optional<uint64_t> cue_index, web_server::OutlineClaim claim) {
  // A cue without its sender (a hotkey, a script) claims at most the room.
  std::optional<std::pair<uint64_t, uint64_t>> sender;
  if (from_s && from_i) sender = std::pair{*from_s, *from_i};
  ClaimCheck check{e.state(), claim, std::nullopt, sender};
  e.cue_show_or_hide(hotkey, hide, from_s, from_i, cue_index, std::ref(check));
  note_dropped_report("trigger_cue", from_s.value_or(0), from_i.value_or(0), check);
}
void media_ended(Engine& e, uint64_t s, uint64_t i, web_server::OutlineClaim claim) {
  ClaimCheck check{e.state(), claim, std::nullopt, std::pair{s, i}};
  e.media_ended(s, i, std::ref(check));
  note_dropped_report("media_ended", s, i, check);
}
void overlay_hidden(Engine& e, uint64_t s, uint64_t i, web_server::OutlineClaim claim) {
  ClaimCheck check{e.state(), claim, std::nullopt, std::pair{s, i}};
  e.overlay_hidden(s, i, std::ref(check));
  note_dropped_report("overlay_hidden", s, i, check);
}
Status answer(const ClaimCheck& check, Status written) { return check.refusal ? written : check.refusal; }

Status set_item_loop(Engine& e, uint64_t s, uint64_t i, bool on, web_server::OutlineClaim claim) {
  ClaimCheck check{e.state(), claim, std::nullopt, std::pair{s, i}};
  Status written = e.set_item_loop(s, i, on, std::ref(check));
  return answer(check, written);
}
Status set_item_linked(Engine& e, uint64_t si, uint64_t ii, bool linked, web_server::OutlineClaim claim) {
  ClaimCheck check{e.state(), claim, std::nullopt, std::pair{si, ii}};
  Status written = e.set_item_linked(si, ii, linked, std::ref(check));
  return answer(check, written);
}
Status set_section_linked(Engine& e, uint64_t sec, bool linked, web_server::OutlineClaim claim) {
  ClaimCheck check{e.state(), claim, sec, std::nullopt};
  Status written = e.apply_section_linked(sec, linked, std::ref(check));
  return answer(check, written);
}
Status set_item_geometry(Engine& e, uint64_t s, uint64_t i, int32_t x, int32_t y, int32_t w, int32_t h,
                         web_server::OutlineClaim claim) {
  ClaimCheck check{e.state(), claim, std::nullopt, std::pair{s, i}};
  Status written = e.overlays().save_item_geometry(s, i, x, y, w, h, std::ref(check));
  return answer(check, written);
}

// Posted, so the command answers before the window moves; the claim is
// checked in the posted turn, the one that moves the window.
void post_fly(Engine& e, std::string_view name, uint64_t s, uint64_t i, std::string anchor, uint64_t dur_ms,
              web_server::OutlineClaim claim, bool in) {
  Engine* engine = &e;
  (void)e.host().queue_on_main([engine, name, s, i, anchor, dur_ms, in, claim = std::move(claim)] {
    ClaimCheck check{engine->state(), claim, std::nullopt, std::pair{s, i}};
    {
      auto lock = engine->state().lock_main();
      check();
    }
    if (!check.refusal) return note_dropped_report(name, s, i, check);
    const std::string label = overlay::overlay_label(s, i);
    if (in) engine->overlays().overlay_fly_in_on_main(label, anchor, dur_ms);
    else engine->overlays().overlay_fly_out_on_main(label, anchor, dur_ms);
  });
}
void overlay_fly_in(Engine& e, uint64_t s, uint64_t i, std::string anchor, uint64_t dur_ms,
                    web_server::OutlineClaim claim) {
  post_fly(e, "overlay_fly_in", s, i, std::move(anchor), dur_ms, std::move(claim), true);
}
void overlay_fly_out(Engine& e, uint64_t s, uint64_t i, std::string anchor, uint64_t dur_ms,
                     web_server::OutlineClaim claim) {
  post_fly(e, "overlay_fly_out", s, i, std::move(anchor), dur_ms, std::move(claim), false);
}

// Refused with "设置无法保存：…" when the settings cannot name the room; the
// room on air is then left as it is.
Status switch_room_cmd(Engine& e, std::string name) {
  Status switched = e.switch_room(name);
  tray::post_tray_menu_rebuild(e.host());
  if (switched) report_load_problem(e.state());
  return switched;
}

JsonText get_item_overlay(Engine& e, uint64_t s, uint64_t i) {
  auto record = e.get_item_overlay(s, i);
  return {record ? std::move(*record) : std::string("null")};
}

Status set_section_ui(AppState& state, uint64_t si, bool locked, bool collapsed, web_server::OutlineClaim claim) {
  ClaimCheck check{state, claim, si, std::nullopt};
  Status written = room::change_room_outline(state, [&](std::vector<Section>& secs) {
    if (!check()) return false;
    if (si < secs.size()) {
      secs[si].locked = locked;
      secs[si].collapsed = collapsed;
    }
    return true;
  });
  return answer(check, written);
}

void reveal_path(std::string path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec)) || ec) fs::create_directories(path, ec);
  paths::open_path(path);
}

void show_in_files(std::string path, bool reveal) {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return;
  if (reveal) paths::select_in_explorer(path);
  else paths::open_path(path);
}

Status open_url(std::string url) {
  std::string u(trim_unicode_space(url));
  if (!u.starts_with("http://") && !u.starts_with("https://")) return fail("只允许 http/https 链接");
  paths::open_path(u);
  return ok();
}

std::string get_material_text(AppState& state, std::string section_path, std::string primary_file) {
  return room::get_material_file(state, section_path, primary_file, "txt");
}

// The desktop gives no position of a tray icon here.
json::Value tray_icon_pos() { return json::Value::null(); }

}  // namespace

void add_engine_commands(CommandTable& t) {
  constexpr Runs kMain = Runs::kMainThread;
  t.add(command("trigger_cue", kMain, trigger_cue, EngineRef{}, Text{"hotkey"}, Flag{"hide"}, OptIndex{"fromS"},
                OptIndex{"fromI"}, OptIndex{"cueIndex"}, ClaimArg{}));
  t.add(command("media_ended", kMain, media_ended, EngineRef{}, Index{"s"}, Index{"i"}, ClaimArg{}));
  t.add(command("overlay_hidden", kMain, overlay_hidden, EngineRef{}, Index{"s"}, Index{"i"}, ClaimArg{}));
  t.add(command("set_item_loop", kMain, set_item_loop, EngineRef{}, Index{"s"}, Index{"i"}, Flag{"on"},
                ClaimArg{}));
  t.add(command("set_item_linked", kMain, set_item_linked, EngineRef{}, Index{"si"}, Index{"ii"}, Flag{"linked"},
                ClaimArg{}));
  t.add(command("set_section_linked", kMain, set_section_linked, EngineRef{}, Index{"sec"}, Flag{"linked"},
                ClaimArg{}));
  t.add(command("set_item_geometry", kMain, set_item_geometry, EngineRef{}, Index{"s"}, Index{"i"}, I32{"x"},
                I32{"y"}, I32{"w"}, I32{"h"}, ClaimArg{}));
  t.add(command("overlay_fly_in", kMain, overlay_fly_in, EngineRef{}, Index{"s"}, Index{"i"}, Text{"anchor"},
                U64{"durMs"}, ClaimArg{}));
  t.add(command("overlay_fly_out", kMain, overlay_fly_out, EngineRef{}, Index{"s"}, Index{"i"}, Text{"anchor"},
                U64{"durMs"}, ClaimArg{}));
  t.add(command("switch_room_cmd", kMain, switch_room_cmd, EngineRef{}, Text{"name"}));
  t.add(command("get_item_overlay", kMain, get_item_overlay, EngineRef{}, Index{"s"}, Index{"i"}));
  t.add(command("set_section_ui", kMain, set_section_ui, State{}, Index{"si"}, Flag{"locked"}, Flag{"collapsed"},
                ClaimArg{}));
  t.add(command("reveal_path", kMain, reveal_path, Text{"path"}));
  t.add(command("show_in_files", kMain, show_in_files, Text{"path"}, Flag{"reveal"}));
  t.add(command("open_url", kMain, open_url, Text{"url"}));
  t.add(command("get_material_text", kMain, get_material_text, State{}, Text{"sectionPath"}, Text{"primaryFile"}));
  t.add(command("tray_icon_pos", kMain, tray_icon_pos));
}

}  // namespace velmora::commands
