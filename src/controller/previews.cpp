// Cue and hotkey previews from the room editor. The preview records have
// their own locks, taken briefly and never with another lock; events go out
// after release. The item is shown on a later turn of the main loop, after the
// command has answered.
#include "controller/engine.h"
#include "lib/utf8.h"

namespace velmora::controller {

namespace {

std::vector<std::string_view> split_cue_key(std::string_view key) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t p = key.find('\x01');
    parts.push_back(key.substr(0, p));
    if (p == std::string_view::npos) return parts;
    key.remove_prefix(p + 1);
  }
}

}  // namespace

Status Engine::preview_cue_start(const std::string& cue_key, bool adjust) {
  const auto parts = split_cue_key(cue_key);
  std::string_view text;
  // An insert key names its item second; pull, script-marker and timed-cue keys third.
  if (parts[0] == "插播" && parts.size() >= 2) text = parts[1];
  else if (parts.size() >= 3) text = parts[2];
  text = trim_unicode_space(text);
  if (text.empty()) return fail(kNoPreviewText);

  set_cue_adjust_state(CueAdjustState{true, adjust, cue_key, std::nullopt});
  set_pending_cue_key(cue_key);
  (void)host_.queue_on_main(life_.guard([this, t = std::string(text)] { cue_show_on_main(t); }));
  return ok();
}

void Engine::preview_cue_stop() {
  std::optional<ItemAddress> shown;
  bool adjust = false;
  {
    std::lock_guard lock(adjust_mu_);
    if (cue_adjust_.on) shown = cue_adjust_.shown;
    adjust = cue_adjust_.adjust;
    cue_adjust_ = CueAdjustState{};
  }
  if (shown && adjust)
    (void)host_.emit_to(overlay::overlay_label(shown->first, shown->second), "velmora://cue-adjust-off", kNull);
  hide_all_overlays();
  set_pending_cue_key(std::nullopt);
}

void Engine::preview_hotkey_start(const std::string& text) {
  const std::string t(trim_unicode_space(text));
  if (t.empty()) return;
  // A running cue preview ends silently.
  set_cue_adjust_state(CueAdjustState{});
  set_pending_cue_key(std::nullopt);
  set_peek_state(PeekState{true, t, std::nullopt});
  (void)host_.queue_on_main(life_.guard([this, t] { cue_show_on_main(t); }));
}

void Engine::preview_hotkey_stop() {
  bool armed = false;
  std::optional<ItemAddress> shown;
  {
    std::lock_guard lock(peek_mu_);
    armed = peek_.armed;
    shown = peek_.shown;
    peek_ = PeekState{};
  }
  if (!armed) return;
  if (shown) (void)host_.emit_to(overlay::overlay_label(shown->first, shown->second), "velmora://peek-off", kNull);
  hide_all_overlays();
}

}  // namespace velmora::controller
