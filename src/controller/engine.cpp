#include "controller/engine.h"

#include <algorithm>
#include <set>

#include "controller/quick_open.h"
#include "ffmpeg/provision.h"
#include "ffprobe/media_kinds.h"
#include "lib/endpoints.h"
#include "lib/json_value.h"
#include "lib/task_pool.h"
#include "overlay/cue_geometry.h"
#include "platform/microphone.h"
#include "overlay/layouts.h"
#include "overlay/pointer_layer.h"
#include "room/file_io.h"
#include "room/outline.h"
#include "room/room_paths.h"
#include "workspace/room_ops.h"
#include "room/text_util.h"
#include "state/app_state.h"
#include "state/main_thread.h"

namespace velmora::controller {

namespace fs = std::filesystem;
using overlay::overlay_label;

namespace {

std::string json_bool(bool b) { return b ? "true" : "false"; }
std::string json_text(const std::string& s) { return json::dump_compact(json::Value::string(s)); }

// The link references of an item, resolved; blank references resolve to nothing.
struct Target {
  ItemAddress at;
  std::string key;
};
std::vector<Target> resolve_refs(const std::vector<Section>& sections, const std::vector<std::string>& refs) {
  std::vector<Target> out;
  for (const auto& ref : refs) {
    std::string_view r = trim_unicode_space(ref);
    if (r.empty()) continue;
    if (auto a = room::find_item_by_key(sections, r)) out.push_back({*a, room::item_key_at(sections, a->first, a->second)});
  }
  return out;
}

bool valid(const std::vector<Section>& sections, size_t s, size_t i) {
  return s < sections.size() && i < sections[s].items.size();
}

}  // namespace

std::string format_cue_key(std::string_view section_path, std::string_view main_file, std::string_view cue,
                           uint64_t index) {
  std::string k(section_path);
  k += '\x01';
  k += main_file;
  k += '\x01';
  k += cue;
  k += '\x01';
  k += std::to_string(index);
  return k;
}

bool item_media_flags(const std::vector<std::string>& files) {
  bool still = false, audio = false;
  for (const auto& f : files) {
    if (f.empty()) continue;
    if (ffprobe::is_audio_file(f)) audio = true;
    else if (!ffprobe::is_video_file(f)) still = true;
  }
  return still && audio;
}

namespace {
class SystemMic final : public MicControl {
 public:
  Result<bool> muted() override {
    auto m = platform::default_source_muted();
    if (!m.muted) return fail(m.timed_out ? "sound server did not answer in time" : "no sound server");
    return *m.muted;
  }
  Status set_muted(bool muted) override {
    auto r = platform::set_default_source_muted(muted);
    if (!r.done) return fail(r.timed_out ? "sound server did not answer in time" : "no sound server");
    return ok();
  }
};
}  // namespace

std::shared_ptr<MicControl> system_mic() { return std::make_shared<SystemMic>(); }

Engine* find_engine(const state::StateRegistry& registry) { return registry.find<Engine>(); }

Engine& register_engine(std::unique_ptr<Engine> engine, state::StateRegistry& registry) {
  registry.manage(std::move(engine));
  return *find_engine(registry);
}

Engine::Engine(host::Host& host, AppState& state, Scheduler& scheduler, EngineSeams seams)
    : host_(host), state_(state), scheduler_(scheduler), seams_(std::move(seams)), overlays_(host, state, scheduler) {}

void Engine::set_broadcaster(std::function<void()> broadcast) {
  std::lock_guard lock(broadcast_mu_);
  broadcast_ = std::move(broadcast);
}

void Engine::broadcast_state() {
  std::function<void()> fn;
  {
    std::lock_guard lock(broadcast_mu_);
    fn = broadcast_;
  }
  if (fn) fn();
}

void Engine::diag(std::string line) {
  if (seams_.diag_log) seams_.diag_log(std::move(line));
}

void Engine::start() {
  overlays_.start_idle_sweep();
  host_.set_page_gone_handler(life_.guard([this](const std::string& label) { overlay_went(label); }));
}

// --- records ---------------------------------------------------------------------------

void Engine::set_pending_cue_key(std::optional<std::string> key) {
  std::lock_guard lock(pending_mu_);
  pending_cue_key_ = std::move(key);
}

std::optional<std::string> Engine::pending_cue_key() {
  std::lock_guard lock(pending_mu_);
  return pending_cue_key_;
}

std::optional<bool> Engine::item_sound_override(size_t s, size_t i) {
  std::lock_guard lock(sound_mu_);
  for (const auto& o : sound_overrides_)
    if (o.s == s && o.i == i) return o.on;
  return std::nullopt;
}

void Engine::set_item_sound_override(size_t s, size_t i, bool on) {
  std::lock_guard lock(sound_mu_);
  std::erase_if(sound_overrides_, [&](const SoundOverride& o) { return o.s == s && o.i == i; });
  sound_overrides_.push_back({s, i, on});
}

void Engine::clear_item_sound_override(size_t s, size_t i) {
  std::lock_guard lock(sound_mu_);
  std::erase_if(sound_overrides_, [&](const SoundOverride& o) { return o.s == s && o.i == i; });
}

void Engine::set_cue_adjust_state(CueAdjustState s) {
  std::lock_guard lock(adjust_mu_);
  cue_adjust_ = std::move(s);
}
CueAdjustState Engine::cue_adjust_state() {
  std::lock_guard lock(adjust_mu_);
  return cue_adjust_;
}
void Engine::set_peek_state(PeekState s) {
  std::lock_guard lock(peek_mu_);
  peek_ = std::move(s);
}
PeekState Engine::peek_state() {
  std::lock_guard lock(peek_mu_);
  return peek_;
}

AutoplayCursor Engine::autoplay_cursor() {
  std::lock_guard lock(cursor_mu_);
  return cursor_;
}

std::optional<AutoplayView> Engine::autoplay_cursor_view() {
  std::lock_guard lock(cursor_mu_);
  if (cursor_.state == 2) return std::nullopt;
  return AutoplayView{cursor_.section, cursor_.item, cursor_.paused, cursor_.state};
}

double Engine::section_elapsed_secs() {
  std::lock_guard lock(section_start_mu_);
  if (!section_started_at_) return 0;
  return std::chrono::duration<double>(scheduler_.now() - *section_started_at_).count();
}

// --- show and hide -----------------------------------------------------------------------

// Every change of the visible items ends here: the overlays note the
// combination each visible window is shown in (a late geometry save of a
// window hidden since belongs to it).
void Engine::save_material_states() {
  overlays_.note_shown_combos();
  overlay::save_material_states(state_);
}

void Engine::set_item_visible(size_t s, size_t i, bool visible) {
  auto lock = state_.lock_main();
  const auto& sections = state_.room.sections;
  if (!valid(sections, s, i)) return;
  state_.material_states[overlay::item_state_key(sections[s], sections[s].items[i])].visible = visible;
}

bool Engine::show_item(size_t s, size_t i) {
  ScreenChange change(*this);
  return show_item_window(show_item_records(s, i));
}

Engine::ShowPrep Engine::show_item_records(size_t s, size_t i) {
  ShowPrep p;
  p.s = s;
  p.i = i;
  {
    std::lock_guard lock(pending_mu_);
    p.pending = std::move(pending_cue_key_);
    pending_cue_key_.reset();
  }
  bool has_video = false, has_audio = false, has_still = false, linked = false;
  std::string item_key;
  std::vector<std::pair<std::string, fs::path>> files;  // name, path in the room folder
  {
    auto lock = state_.lock_main();
    if (p.pending) {
      auto entries = overlay::read_cue_geometry(state_.config.workspace, state_.config.current_room);
      if (const auto* e = overlay::find_cue_geometry(entries, *p.pending)) {
        p.pos = e->pos;
        p.size = e->size;
      }
    }
    const auto& sections = state_.room.sections;
    if (valid(sections, s, i)) {
      const Item& item = sections[s].items[i];
      item_key = room::item_key_at(sections, s, i);
      const fs::path folder = room::room_dir(state_.config.workspace, state_.config.current_room) / sections[s].path;
      for (const auto& f : item.files) {
        if (f.empty()) continue;
        files.emplace_back(f, folder / f);
        if (ffprobe::is_shown_video_file(f)) has_video = true;
        else if (ffprobe::is_audio_file(f)) has_audio = true;
        else has_still = true;
      }
      linked = item.linked;
    }
  }
  p.sound = item_sound_override(s, i).value_or(linked);
  current_section_ = s;
  report_missing_files(item_key, files);

  // Which item the cue-adjust and peek modes show is settled before a new
  // window is made, so that the record it carries already says so.
  if (p.pending) {
    std::lock_guard lock(adjust_mu_);
    if (cue_adjust_.on && cue_adjust_.cue_key == *p.pending) {
      cue_adjust_.shown = ItemAddress{s, i};
      p.adjust_on = cue_adjust_.adjust;
      p.adjust_key = cue_adjust_.cue_key;
    }
  }
  {
    std::lock_guard lock(peek_mu_);
    if (peek_.armed && !peek_.shown) {
      peek_.shown = ItemAddress{s, i};
      p.peek_on = true;
    }
  }

  // The item's clock starts with the cue.
  if (has_video || (has_audio && (p.sound || !has_still))) {
    item_timer_set(s, i, item_media_duration(s, i));
    probe_item_duration(s, i);
  } else {
    remove_item_timer(s, i);
  }
  return p;
}

bool Engine::show_item_window(const ShowPrep& p) {
  const std::string label = overlay_label(p.s, p.i);
  note_shown(label);
  if (!host_.window_exists(label)) {
    // A new window's page starts by itself when it loads: no entry event. It
    // is made where the cue's saved rectangle puts it (else its material
    // state), never placed after: its page fits it once, by what it was made
    // with. Its record goes with it: a window made ahead hands it to its page
    // at once, which then draws while the main thread maps the window instead
    // of asking that thread for it afterwards.
    if (!overlays_.ensure_overlay_window(p.s, p.i, overlay::Placement{p.pos, p.size},
                                         [&] { return get_item_overlay(p.s, p.i).value_or(std::string()); })) {
      // No window, nothing on screen (its file gone: the "[缺文件]" line of
      // its records names it): the item is not shown, and what it replaces
      // waits for nothing.
      set_item_visible(p.s, p.i, false);
      return false;
    }
  } else if (!item_file_present(p.s, p.i)) {
    // Its file went after its window was made: the window is not shown again
    // (it would show nothing of the item, or what it still holds of a file
    // the room no longer has). As for a window that cannot be made: the
    // "[缺文件]" line names the file, the item is not shown, and what it
    // replaces waits for nothing.
    leave(label, false, true);
    set_item_visible(p.s, p.i, false);
    return false;
  } else {
    // The page was set up at an earlier show, perhaps before the operator
    // saved the item's text, subtitles, template or room settings: it takes
    // the record as saved now before this show's entry, so that even the
    // first frame plays what was saved. Sent ahead of the show on the same
    // channel as the entry event; a page that starts the show first asks for
    // the record itself.
    overlays_.place_overlay(label, p.s, p.i, p.pos, p.size);
    if (auto record = get_item_overlay(p.s, p.i)) (void)host_.emit_to(label, kOverlayRecordEvent, *record);
    overlays_.show_overlay_window(label);
    (void)host_.emit_to(label, "velmora://overlay-enter", json_bool(p.sound));
  }

  if (p.adjust_on) (void)host_.emit_to(label, "velmora://cue-adjust-on", json_text(p.adjust_key));
  if (p.peek_on) (void)host_.emit_to(label, "velmora://peek-on", kNull);
  return true;
}

bool Engine::item_file_present(size_t s, size_t i) {
  std::optional<fs::path> file;
  {
    auto lock = state_.lock_main();
    const auto& sections = state_.room.sections;
    if (!valid(sections, s, i) || sections[s].items[i].files.empty()) return false;
    file = overlay::item_file_path(state_.config.workspace, state_.config.current_room, sections[s],
                                   sections[s].items[i].files.front());
  }
  std::error_code ec;
  return file && fs::is_regular_file(*file, ec);
}

void Engine::report_missing_files(const std::string& item_key,
                                  const std::vector<std::pair<std::string, fs::path>>& files) {
  std::string missing;
  for (const auto& [name, path] : files) {
    std::error_code ec;
    if (fs::exists(path, ec)) continue;
    missing += (missing.empty() ? "" : "、") + name;
  }
  if (missing.empty()) return;
  std::string line = "[缺文件] " + item_key + " 显示不出来：直播间目录里没有 " + missing;
  // The new-room outline names sample files that only the service fetches.
  if (endpoints::service_url().empty()) line += "（" + std::string(endpoints::kServiceUnset) + "，示例素材没有下载）";
  diag(std::move(line));
}

void Engine::hide_item(size_t s, size_t i) {
  const std::string label = overlay_label(s, i);
  if (host_.window_exists(label)) leave(label, false, true);
  set_item_visible(s, i, false);
}

void Engine::exit_item(size_t s, size_t i) {
  ScreenChange change(*this);
  exit_item_records(s, i);
  exit_item_window(s, i);
}

void Engine::exit_item_records(size_t s, size_t i) {
  clear_item_sound_override(s, i);
  remove_item_timer(s, i);
}

void Engine::exit_item_window(size_t s, size_t i) {
  bool animated = false;
  {
    auto lock = state_.lock_main();
    const auto& sections = state_.room.sections;
    if (valid(sections, s, i)) {
      const Item& item = sections[s].items[i];
      animated = item.anim_id.has_value() || item.sfx_out.has_value();
    }
  }
  leave(overlay_label(s, i), animated);
}

bool Engine::cascade(size_t s, size_t i, std::vector<ItemAddress>& visited) {
  if (std::find(visited.begin(), visited.end(), ItemAddress{s, i}) != visited.end()) return false;
  visited.emplace_back(s, i);
  std::string source;
  std::vector<Target> pulls, excludes;
  {
    auto lock = state_.lock_main();
    const auto& sections = state_.room.sections;
    if (!valid(sections, s, i)) return false;
    const Item& item = sections[s].items[i];
    source = room::item_key_at(sections, s, i);
    pulls = resolve_refs(sections, item.pull);
    excludes = resolve_refs(sections, item.exclude);
  }
  for (const auto& t : excludes) hide_item(t.at.first, t.at.second);
  for (const auto& t : pulls) {
    set_pending_cue_key(overlay::pull_cue_key(source, t.key));
    if (show_item(t.at.first, t.at.second)) set_item_visible(t.at.first, t.at.second, true);
    cascade(t.at.first, t.at.second, visited);
  }
  return !excludes.empty() || !pulls.empty();
}

void Engine::trigger_item(size_t s, size_t i) {
  ScreenChange change(*this);
  std::vector<ItemAddress> visited;
  if (!cascade(s, i, visited)) return;
  save_material_states();
  broadcast_state();
}

void Engine::release_item(size_t s, size_t i) {
  ScreenChange change(*this);
  std::string source;
  std::vector<Target> pulls, excludes;
  {
    auto lock = state_.lock_main();
    const auto& sections = state_.room.sections;
    if (!valid(sections, s, i)) return;
    const Item& item = sections[s].items[i];
    source = room::item_key_at(sections, s, i);
    pulls = resolve_refs(sections, item.pull_on_hide);
    excludes = resolve_refs(sections, item.exclude_on_hide);
  }
  const ItemAddress self{s, i};
  bool any = false;
  for (const auto& t : excludes) {
    if (t.at == self) continue;
    any = true;
    hide_item(t.at.first, t.at.second);
  }
  for (const auto& t : pulls) {
    if (t.at == self) continue;
    any = true;
    set_pending_cue_key(overlay::pull_cue_key(source, t.key));
    if (show_item(t.at.first, t.at.second)) set_item_visible(t.at.first, t.at.second, true);
    trigger_item(t.at.first, t.at.second);
  }
  if (!any) return;
  save_material_states();
  broadcast_state();
}

Status Engine::set_item_linked(uint64_t si, uint64_t ii, bool linked, const std::function<bool()>& still_meant) {
  bool meant = true;
  Status saved = room::change_room_outline(state_, [&](std::vector<Section>& secs) {
    if (still_meant && !still_meant()) return meant = false;
    if (valid(secs, si, ii)) secs[si].items[ii].linked = linked;
    return true;
  });
  if (!saved || !meant) return saved;
  if (seams_.sse_push_all) seams_.sse_push_all("data: {\"type\":\"outline_updated\"}\n\n");
  host_.emit_all("velmora://links-updated", kNull);
  return ok();
}

Status Engine::apply_section_linked(uint64_t sec, bool linked, const std::function<bool()>& still_meant) {
  bool meant = true;
  Status saved = room::change_room_outline(state_, [&](std::vector<Section>& secs) {
    if (still_meant && !still_meant()) return meant = false;
    if (sec < secs.size())
      for (Item& item : secs[sec].items)
        if (item_media_flags(item.files)) item.linked = linked;
    return true;
  });
  if (!saved || !meant) return saved;
  if (seams_.sse_push_all) seams_.sse_push_all("data: {\"type\":\"outline_updated\"}\n\n");
  host_.emit_all("velmora://links-updated", kNull);
  return ok();
}

// --- cue trigger -------------------------------------------------------------------------

void Engine::trigger_cue_on_main(const std::string& key) {
  (void)state::run_on_main_thread(host_, life_.guard([this, key] { cue_show_on_main(key); }), state::kPostFailedLog);
}

void Engine::main_thread_hide(const std::string& key) {
  (void)state::run_on_main_thread(host_, life_.guard([this, key] { cue_hide_on_main(key); }), state::kPostHideFailedLog);
}

bool Engine::run_quick_open(const std::string& key) {
  std::optional<fs::path> path;
  fs::path room_folder;
  {
    auto lock = state_.lock_main();
    const auto& sections = state_.room.sections;
    auto a = room::find_item_by_key(sections, key);
    if (!a) return false;
    const Section& sec = sections[a->first];
    const Item& item = sec.items[a->second];
    if (item.files.empty() || !ffprobe::is_open_file(item.files.front())) return false;
    path = overlay::item_file_path(state_.config.workspace, state_.config.current_room, sec, item.files.front());
    room_folder = room::room_dir(state_.config.workspace, state_.config.current_room);
  }
  if (!path) return true;
  auto text = room::read_text_file(*path);
  if (!text) return true;
  (void)run_quick_open_file(room_folder, path->filename().string(), *text, [this](std::string l) { diag(std::move(l)); });
  return true;
}

bool Engine::toggle_state_item(const std::string& key) {
  std::string item_key, desc;
  bool was_visible = false;
  ItemAddress at;
  {
    auto lock = state_.lock_main();
    const auto& sections = state_.room.sections;
    auto a = room::find_item_by_key(sections, key);
    if (!a || !room::item_key_uses_desc(sections[a->first].items[a->second])) return false;
    at = *a;
    const Item& item = sections[a->first].items[a->second];
    item_key = room::format_item_key(sections[a->first].path, item);
    auto it = state_.material_states.find(item_key);
    was_visible = it != state_.material_states.end() && it->second.visible;
    desc = std::string(trim_unicode_space(item.desc));
  }
  diag("[状态'" + desc + "'] 点击 toggle → " + (was_visible ? "释放(消失联动)" : "生效(出现联动)") +
       "（生效态并入组合key、重排布局）");
  {
    auto lock = state_.lock_main();
    set_state_visible(state_.material_states, item_key, !was_visible);
  }
  if (was_visible) release_item(at.first, at.second);
  else trigger_item(at.first, at.second);
  overlays_.rearrange_section(at.first, {});
  save_material_states();
  broadcast_state();
  return true;
}

namespace {

// True when none of the plan's items has a link that resolves: applying the
// plan then changes nothing the state document shows beyond what planning
// and the items' records already changed.
bool plan_without_links(const std::vector<Section>& sections, const CuePlan& plan) {
  for (auto [s, i] : plan.show) {
    if (!valid(sections, s, i)) continue;
    const Item& item = sections[s].items[i];
    if (!resolve_refs(sections, item.pull).empty() || !resolve_refs(sections, item.exclude).empty()) return false;
  }
  for (auto [s, i] : plan.hide) {
    if (!valid(sections, s, i)) continue;
    const Item& item = sections[s].items[i];
    if (!resolve_refs(sections, item.pull_on_hide).empty() || !resolve_refs(sections, item.exclude_on_hide).empty())
      return false;
  }
  return true;
}

// True when some item of the room links to another (shown or hidden with it).
bool room_has_links(const std::vector<Section>& sections) {
  for (const Section& sec : sections)
    for (const Item& item : sec.items)
      if (!item.pull.empty() || !item.exclude.empty() || !item.pull_on_hide.empty() || !item.exclude_on_hide.empty())
        return true;
  return false;
}

// The first enabled section that `key` enters ("sec::" + its path, or its
// entry key; ASCII case ignored).
std::optional<size_t> section_entered_by(const std::vector<Section>& sections, const std::string& key) {
  const std::string wanted = ascii_lower(key);
  for (size_t s = 0; s < sections.size(); ++s) {
    const Section& sec = sections[s];
    if (!sec.enabled) continue;
    if ((sec.come_in_key && ascii_lower(*sec.come_in_key) == wanted) || ascii_lower("sec::" + sec.path) == wanted)
      return s;
  }
  return std::nullopt;
}

// True when `key` names an item that cue_show_on_main hands to the quick-open
// or state-item paths, or enters a section that auto-plays.
bool cue_needs_main_thread(const std::vector<Section>& sections, const std::string& key) {
  if (auto a = room::find_item_by_key(sections, key)) {
    const Item& item = sections[a->first].items[a->second];
    if (!item.files.empty() && ffprobe::is_open_file(item.files.front())) return true;
    if (room::item_key_uses_desc(item)) return true;
  }
  auto entered = section_entered_by(sections, key);
  return entered && sections[*entered].self_control == 1;
}

std::set<size_t> touched_sections(const CuePlan& plan) {
  std::set<size_t> touched;
  for (auto [s, i] : plan.show) touched.insert(s);
  for (auto [s, i] : plan.hide) touched.insert(s);
  return touched;
}

}  // namespace

bool Engine::cue_show_now(const std::string& key, const std::optional<std::string>& pending,
                          const std::function<void()>& on_decided) {
  host::OnAirGate& gate = host_.on_air_gate();
  bool decided = false;
  const bool idle = gate.run_if_idle([&] {
    CuePlan plan;
    {
      auto lock = state_.lock_main();
      const auto& sections = state_.room.sections;
      if (cue_needs_main_thread(sections, key)) return;
      auto plan_on = [&](MaterialStates& states, std::optional<size_t>& entered,
                         std::optional<std::vector<std::string>>& toggled_off) {
        return plan_cue(sections, states, entered, toggled_off, state_.config.toggle_all_hotkey,
                        state_.config.toggle_shown_hotkey, key);
      };
      if (!room_has_links(sections)) {
        plan = plan_on(state_.material_states, state_.entered_section, state_.toggled_off);
      } else {
        // Planned on copies: a plan that would run a link is left to the
        // main thread, with nothing changed.
        MaterialStates states = state_.material_states;
        std::optional<size_t> entered = state_.entered_section;
        std::optional<std::vector<std::string>> toggled_off = state_.toggled_off;
        plan = plan_on(states, entered, toggled_off);
        if (!plan_without_links(sections, plan)) return;
        state_.material_states = std::move(states);
        state_.entered_section = entered;
        state_.toggled_off = std::move(toggled_off);
      }
    }
    decided = true;
    if (pending) set_pending_cue_key(*pending);
    gate.queue_window_work(
        life_.guard([this, cue = plain_cue_records(std::move(plan))] { plain_cue_windows(cue); }));
  });
  if (!idle || !decided) return false;
  if (on_decided) on_decided();
  broadcast_state();
  // The main thread runs the window work at the start of this (empty)
  // closure's span, woken only once the answer and the frame are written:
  // the window work and what it sets going (the X server, the compositor)
  // would otherwise compete with them.
  (void)host_.queue_on_main([] {});
  return true;
}

void Engine::cue_show_on_main(const std::string& key) {
  ScreenChange change(*this);
  if (run_quick_open(key)) return;
  if (toggle_state_item(key)) return;

  CuePlan plan;
  std::optional<size_t> autoplay_section;
  bool autoplay_showing = false;
  bool without_links = false;
  {
    auto lock = state_.lock_main();
    const auto& sections = state_.room.sections;
    plan = plan_cue(sections, state_.material_states, state_.entered_section, state_.toggled_off,
                    state_.config.toggle_all_hotkey, state_.config.toggle_shown_hotkey, key);
    if (auto s = section_entered_by(sections, key); s && sections[*s].self_control == 1) {
      autoplay_section = s;
      const Section& sec = sections[*s];
      for (const Item& item : sec.items) {
        auto it = state_.material_states.find(overlay::item_state_key(sec, item));
        if (it != state_.material_states.end() && it->second.visible) autoplay_showing = true;
      }
    }
    without_links = !autoplay_section && plan_without_links(sections, plan);
  }
  if (without_links) {
    // The plan alone decides what the remote page shows: its records first,
    // then the frame, then the window work (which changes nothing it shows).
    PlainCue cue = plain_cue_records(std::move(plan));
    broadcast_state();
    plain_cue_windows(cue);
    return;
  }
  apply_plan(plan, true);
  if (autoplay_section) {
    if (autoplay_showing) {
      start_section_autoplay(*autoplay_section);
    } else {
      std::lock_guard lock(cursor_mu_);
      cursor_.state = 2;
    }
  }
  for (size_t s : touched_sections(plan)) overlays_.rearrange_section(s, plan.show);
  save_material_states();
  broadcast_state();
  raise_pointer_overlay();
}

Engine::PlainCue Engine::plain_cue_records(CuePlan plan) {
  PlainCue cue;
  for (auto [s, i] : plan.hide) exit_item_records(s, i);
  for (auto [s, i] : plan.show) cue.shows.push_back(show_item_records(s, i));
  cue.plan = std::move(plan);
  return cue;
}

namespace {

// What a plan hides and also shows again (from the start): its own hide goes
// before its show.
bool shown_again(const CuePlan& plan, ItemAddress a) {
  return std::find(plan.show.begin(), plan.show.end(), a) != plan.show.end();
}

}  // namespace

// The window work of a plan shows what comes before it hides what goes (an
// item shown again is hidden first); the hides name what the plan showed, so
// the host keeps each hidden picture until those are on screen (ScreenChange).
void Engine::plain_cue_windows(const PlainCue& cue) {
  ScreenChange change(*this);
  for (auto a : cue.plan.hide)
    if (shown_again(cue.plan, a)) exit_item_window(a.first, a.second);
  for (const ShowPrep& p : cue.shows) show_item_window(p);
  for (auto a : cue.plan.hide)
    if (!shown_again(cue.plan, a)) exit_item_window(a.first, a.second);
  for (size_t s : touched_sections(cue.plan)) overlays_.rearrange_section(s, cue.plan.show);
  save_material_states();
  raise_pointer_overlay();
}

void Engine::apply_plan(const CuePlan& plan, bool) {
  ScreenChange change(*this);
  for (auto a : plan.hide)
    if (shown_again(plan, a)) {
      exit_item(a.first, a.second);
      release_item(a.first, a.second);
    }
  for (auto [s, i] : plan.show) show_item(s, i);
  for (auto a : plan.hide)
    if (!shown_again(plan, a)) {
      exit_item(a.first, a.second);
      release_item(a.first, a.second);
    }
  for (auto [s, i] : plan.show) trigger_item(s, i);
}

void Engine::start_section_autoplay(size_t section) {
  std::optional<size_t> first;
  {
    auto lock = state_.lock_main();
    const auto& sections = state_.room.sections;
    if (section < sections.size() && sections[section].enabled)
      for (size_t i = 0; i < sections[section].items.size() && !first; ++i)
        if (sections[section].items[i].enabled) first = i;
  }
  if (!first) return;
  const uint64_t generation = autoplay_generation_.fetch_add(1);
  {
    std::lock_guard lock(cursor_mu_);
    cursor_ = AutoplayCursor{section, *first, generation, false, false, 0};
  }
  {
    std::lock_guard lock(section_start_mu_);
    section_started_at_ = scheduler_.now();
  }
  autoplay_step_started(section, *first, generation);
  broadcast_state();
}

void Engine::cue_show_or_hide(const std::string& hotkey, bool hide, std::optional<uint64_t> from_s,
                              std::optional<uint64_t> from_i, std::optional<uint64_t> cue_index,
                              const std::function<bool()>& still_meant) {
  const std::string key(trim_unicode_space(hotkey));
  if (key.empty()) return;
  // The report and what it does run in one turn of the main thread, where the
  // outline is saved and rooms are switched: checked once here, it holds for
  // the turn.
  if (still_meant) {
    auto lock = state_.lock_main();
    if (!still_meant()) return;
  }
  if (hide) return main_thread_hide(key);
  bool spare = false;
  if (from_s && from_i && cue_index) {
    std::optional<std::string> pending;
    {
      auto lock = state_.lock_main();
      const auto& sections = state_.room.sections;
      if (valid(sections, *from_s, *from_i)) {
        const Item& item = sections[*from_s].items[*from_i];
        pending = format_cue_key(sections[*from_s].path, item.files.empty() ? std::string() : item.files.front(), key,
                                 *cue_index);
      }
    }
    set_pending_cue_key(std::move(pending));
    spare = true;
  } else {
    spare = from_s && from_i;
  }
  (void)state::run_on_main_thread(
      host_, life_.guard([this, spare, from_s, from_i, key] { cue_show_from_overlay(spare, from_s, from_i, key); }),
      state::kPostCueShowFailedLog);
}

void Engine::cue_hide_on_main(const std::string& key) {
  ScreenChange change(*this);
  std::optional<ItemAddress> at;
  bool state_item = false;
  std::string item_key;
  {
    auto lock = state_.lock_main();
    const auto& sections = state_.room.sections;
    at = room::find_item_by_key(sections, key);
    if (at) {
      state_item = room::item_key_uses_desc(sections[at->first].items[at->second]);
      item_key = room::item_key_at(sections, at->first, at->second);
    }
  }
  if (!at) return diag("[hide " + key + "] find_target 没解析到该素材");
  if (state_item) {
    diag("[状态·埋点关闭/← " + key + "] → 释放(消失联动、重排)");
    {
      auto lock = state_.lock_main();
      set_state_visible(state_.material_states, item_key, false);
    }
    release_item(at->first, at->second);
    overlays_.rearrange_section(at->first, {});
    save_material_states();
    broadcast_state();
    return;
  }
  // No links run on this path: the frame goes out before the window work.
  exit_item_records(at->first, at->second);
  set_item_visible(at->first, at->second, false);
  broadcast_state();
  exit_item_window(at->first, at->second);
  overlays_.rearrange_section(at->first, {});
  save_material_states();
}

void Engine::cue_show_from_overlay(bool spare, std::optional<uint64_t> from_s, std::optional<uint64_t> from_i,
                                   const std::string& key) {
  ScreenChange change(*this);
  std::optional<ItemAddress> state_at;
  std::string desc, state_key;
  CuePlan plan;
  {
    auto lock = state_.lock_main();
    const auto& sections = state_.room.sections;
    auto a = room::find_item_by_key(sections, key);
    if (a && room::item_key_uses_desc(sections[a->first].items[a->second])) {
      state_at = a;
      desc = std::string(trim_unicode_space(sections[a->first].items[a->second].desc));
      state_key = room::item_key_at(sections, a->first, a->second);
    } else if (a) {
      auto [s, i] = *a;
      if (sections[s].self_control <= 1)
        for (size_t j = 0; j < sections[s].items.size(); ++j) {
          if (j == i) continue;
          if (spare && from_s == s && from_i == j) continue;
          plan_hide_item(sections, state_.material_states, s, j, plan);
        }
      set_state_visible(state_.material_states, room::item_key_at(sections, s, i), true);
      plan.show.emplace_back(s, i);
      resolve_hides(sections, plan);
    }
  }
  if (state_at) {
    diag("[状态'" + desc + "'·埋点显示] " + key + " → 生效(并入组合key、重排)");
    {
      auto lock = state_.lock_main();
      set_state_visible(state_.material_states, state_key, true);
    }
    trigger_item(state_at->first, state_at->second);
    overlays_.rearrange_section(state_at->first, {});
    save_material_states();
    broadcast_state();
    return;
  }
  apply_plan(plan, false);
  save_material_states();
  broadcast_state();
  raise_pointer_overlay();
}

// --- hand-off to the pointer layer ----------------------------------------------------------------
// The pointer layer's window is lifted above the overlays here.
void Engine::raise_pointer_overlay() { overlay::raise_pointer_overlay(overlays_); }

// --- timers --------------------------------------------------------------------------------

double Engine::item_media_duration(size_t s, size_t i) {
  std::optional<fs::path> path;
  {
    auto lock = state_.lock_main();
    const auto& sections = state_.room.sections;
    if (!valid(sections, s, i)) return 0;
    auto folder = overlay::section_folder_path(state_.config.workspace, state_.config.current_room, sections[s]);
    std::vector<std::string> names;
    for (const auto& f : sections[s].items[i].files)
      if (room::is_safe_component(f)) names.push_back(f);
    if (folder) path = ffprobe::first_shown_media_path(*folder, names);
  }
  if (!path) return 0;
  return ffprobe::ffprobe_cached_duration(durations_, *path).value_or(0);
}

void Engine::item_timer_set(size_t s, size_t i, double duration) {
  const auto now = scheduler_.now();
  std::lock_guard lock(timers_mu_);
  std::erase_if(item_timers_, [&](const ItemTimer& t) { return t.section == s && t.item == i; });
  if (duration > 0) item_timers_.push_back({s, i, duration, 0, now});
}

void Engine::remove_item_timer(size_t s, size_t i) {
  std::lock_guard lock(timers_mu_);
  std::erase_if(item_timers_, [&](const ItemTimer& t) { return t.section == s && t.item == i; });
}

std::vector<ItemTimer> Engine::item_timers() {
  std::lock_guard lock(timers_mu_);
  return item_timers_;
}

void Engine::probe_item_duration(size_t s, size_t i) {
  std::optional<fs::path> path;
  {
    auto lock = state_.lock_main();
    const auto& sections = state_.room.sections;
    if (!valid(sections, s, i)) return;
    auto folder = overlay::section_folder_path(state_.config.workspace, state_.config.current_room, sections[s]);
    std::vector<std::string> names;
    for (const auto& f : sections[s].items[i].files)
      if (room::is_safe_component(f)) names.push_back(f);
    if (folder) path = ffprobe::first_shown_media_path(*folder, names);
  }
  if (!path || ffprobe::ffprobe_cached_duration(durations_, *path)) return;
  auto task = life_.guard([this, label = overlay_label(s, i), path = *path, s, i] {
    // ffprobe comes first: found installed, else fetched (a failure only
    // leaves the item without a timer).
    (void)ffmpeg::ensure_ffprobe(host_);
    auto d = ffprobe::ffprobe_duration(durations_, path);
    if (!d || *d <= 0) return;
    (void)state::run_on_main_thread(
        host_, life_.guard([this, label, s, i, d = *d] { apply_probed_duration(label, s, i, d); }));
  });
  if (seams_.spawn_blocking) seams_.spawn_blocking(std::move(task));
  else (void)core_tasks().spawn_blocking(std::move(task));
}

void Engine::apply_probed_duration(const std::string& label, size_t s, size_t i, double duration) {
  auto visible = host_.is_visible(label);
  if (!visible || !*visible) return;
  item_timer_set(s, i, duration);
  broadcast_state();
}

void Engine::media_ended(size_t s, size_t i, const std::function<bool()>& still_meant) {
  if (still_meant) {
    auto lock = state_.lock_main();
    if (!still_meant()) return;
  }
  remove_item_timer(s, i);
  broadcast_state();
  std::optional<InsertState> insert;
  {
    std::lock_guard lock(insert_mu_);
    insert = insert_state_;
  }
  if (!insert) {
    std::optional<DeferredInsert> deferred;
    {
      std::lock_guard lock(deferred_mu_);
      deferred = std::move(deferred_insert_);
      deferred_insert_.reset();
    }
    if (deferred) {
      post_insert_start(deferred->item.first, deferred->item.second, deferred->resume, true, deferred->keep_visible);
      return;
    }
  } else if (insert->item == ItemAddress{s, i} && !insert->ended) {
    if (insert->resume) (void)state::run_on_main_thread(host_, life_.guard([this] { insert_end_on_main(); }));
    return;
  }
  (void)state::run_on_main_thread(host_, life_.guard([this, s, i] { autoplay_media_ended_on_main(s, i); }));
}

void Engine::overlay_hidden(size_t s, size_t i, const std::function<bool()>& still_meant) {
  ScreenChange change(*this);
  overlay_went(overlay_label(s, i));  // its page hid it
  {
    auto lock = state_.lock_main();
    if (still_meant && !still_meant()) return;
    const auto& sections = state_.room.sections;
    if (valid(sections, s, i))
      state_.material_states[overlay::item_state_key(sections[s], sections[s].items[i])].visible = false;
  }
  save_material_states();
  broadcast_state();
  release_item(s, i);
}

Status Engine::set_item_loop(size_t s, size_t i, bool on, const std::function<bool()>& still_meant) {
  bool meant = true;
  Status saved = room::change_room_outline(state_, [&](std::vector<Section>& secs) {
    if (still_meant && !still_meant()) return meant = false;
    if (!valid(secs, s, i)) return false;
    secs[s].items[i].loop_play = on;
    return true;
  });
  // The editor copies the flags written outside it (its next save keeps them).
  if (saved && meant) host_.emit_all("velmora://links-updated", kNull);
  return saved;
}

// --- sounds, microphone, status --------------------------------------------------------------

void Engine::play_item_sound(const std::string& key, const std::string& mode) {
  std::optional<ItemAddress> at;
  bool visible = false;
  {
    auto lock = state_.lock_main();
    const auto& sections = state_.room.sections;
    at = room::find_item_by_key(sections, key);
    if (!at) return;
    auto it = state_.material_states.find(overlay::item_state_key(sections[at->first], sections[at->first].items[at->second]));
    visible = it != state_.material_states.end() && it->second.visible;
  }
  auto [s, i] = *at;
  const std::optional<bool> current = item_sound_override(s, i);
  if (mode == "both" || mode == "image") {
    if (visible) clear_item_sound_override(s, i);
    else set_item_sound_override(s, i, mode == "both");
    return trigger_cue_on_main(key);
  }
  if (mode != "sound") return;
  if (!visible) {
    set_item_sound_override(s, i, true);
    return trigger_cue_on_main(key);
  }
  const bool on = !(current && *current);
  set_item_sound_override(s, i, on);
  (void)host_.emit_to(overlay_label(s, i), "velmora://overlay-sound", json_bool(on));
  if (!on) {
    remove_item_timer(s, i);
  } else {
    item_timer_set(s, i, item_media_duration(s, i));
    probe_item_duration(s, i);
  }
  broadcast_state();
}

Result<bool> Engine::toggle_mic_mute() {
  // Taps are handled one after the other under the switch's own lock. The
  // device calls wait on the sound server (bounded by the platform service),
  // so they run outside the microphone lock: the remote-page state document
  // takes that lock on every broadcast, the main thread's included.
  std::lock_guard switching(mic_switch_mu_);
  auto unavailable = [&] {
    bool muted = false;
    {
      auto lock = state_.lock_mic();
      muted = state_.mic_muted;
    }
    return fail(muted ? "麦克风控制不可用" : "麦克风控制不可用（本设备 / 平台暂不支持）");
  };
  if (!seams_.mic) return unavailable();
  auto now = seams_.mic->muted();
  if (!now) return unavailable();
  if (!seams_.mic->set_muted(!*now)) return unavailable();
  {
    auto lock = state_.lock_mic();
    state_.mic_muted = !*now;
  }
  emit_status(!*now ? "麦克风已静音" : "麦克风已开");
  return !*now;
}

void Engine::emit_status(const std::string& text) { host_.emit_all("velmora://status", json_text(text)); }

// --- rooms -------------------------------------------------------------------------------------

void Engine::reset_playback_statics() {
  {
    std::lock_guard lock(cursor_mu_);
    cursor_.state = 2;
  }
  {
    std::lock_guard lock(insert_mu_);
    insert_state_.reset();
  }
  {
    std::lock_guard lock(deferred_mu_);
    deferred_insert_.reset();
  }
  autoplay_generation_.fetch_add(1);
}

void Engine::show_visible_overlays() {
  for (const std::string& label : overlays_.create_visible_overlays()) note_shown(label);
}

std::vector<std::string> Engine::reload_room() {
  // The windows of the room on air are retired, not closed: each stays on
  // screen until the new window of its label has its first frame.
  ScreenChange change(*this);
  retire_overlay_windows();
  reset_playback_statics();
  room::reload_room_files(state_);
  std::vector<std::string> failed;
  if (seams_.register_hotkeys) failed = seams_.register_hotkeys();
  show_visible_overlays();
  build_takes();
  prepare_pictures();
  broadcast_state();
  return failed;
}

Status Engine::switch_room(const std::string& name) {
  // The settings must name the new room before anything of the room on air
  // is closed; when they cannot, the status toast says why. That save is the
  // switch's one write of the settings.
  auto choice = room::save_room_choice(state_, name);
  if (!choice) {
    emit_status(choice.error());
    return fail(choice.error());
  }
  ScreenChange change(*this);
  retire_overlay_windows();
  reset_playback_statics();
  if (Status s = room::switch_room_files(state_, *choice); !s) {
    // Settings saved in between named the old room, and the disk filled up
    // before they could name the new one: the old room stays, its windows come back.
    show_visible_overlays();
    emit_status(s.error());
    return s;
  }
  if (seams_.register_hotkeys) (void)seams_.register_hotkeys();
  show_visible_overlays();
  build_takes();
  prepare_pictures();
  host_.emit_all(room::kRoomSwitchedEvent, json_text(name));
  emit_status("已切换到直播间：" + name);
  broadcast_state();
  return ok();
}

void Engine::post_switch_room(const std::string& name) {
  (void)state::run_on_main_thread(host_, life_.guard([this, name] { (void)switch_room(name); }));
}

void Engine::hide_all_overlays() {
  ScreenChange change(*this);
  for (const std::string& label : host_.window_labels()) {
    if (!overlay::is_overlay_label(label)) continue;
    (void)host_.emit_to(label, "velmora://overlay-pause", kNull);
    leave(label, false);
  }
  {
    auto lock = state_.lock_main();
    for (auto& [key, st] : state_.material_states) st.visible = false;
  }
  save_material_states();
}

}  // namespace velmora::controller
