// The hand-over between overlay pictures: the hides and exits of one change
// of what the overlays show are asked of the host at its end, each naming the
// windows the change showed, so the host keeps the old picture on screen
// until the new one's first frame is there.
#include <algorithm>
#include <utility>

#include "controller/engine.h"
#include "overlay/overlays.h"

namespace velmora::controller {

Engine::ScreenChange::ScreenChange(Engine& engine) : engine_(engine.host_.is_main_thread() ? &engine : nullptr) {
  if (engine_) ++engine_->change_depth_;
}

Engine::ScreenChange::~ScreenChange() {
  if (!engine_ || --engine_->change_depth_ > 0) return;
  // Taken first: a later change must start empty whatever happens here.
  const std::vector<std::string> shown = std::exchange(engine_->change_shown_, {});
  const std::vector<Leaving> leaving = std::exchange(engine_->change_leaving_, {});
  const std::vector<std::string> retired = std::exchange(engine_->change_retired_, {});
  // A retired window's place is its label's: the item shown there again (the
  // same item reloaded, its picture or place changed by the save, or what the
  // room switched to shows at that place). Without a new window of its label
  // nothing takes its place.
  for (const std::string& label : retired) {
    host::Host::Successors successors;
    if (std::find(shown.begin(), shown.end(), label) != shown.end()) successors.push_back(label);
    (void)engine_->host_.close_retired(label, successors);
  }
  for (const Leaving& l : leaving) {
    host::Host::Successors successors;
    for (const std::string& label : shown)
      if (label != l.label) successors.push_back(label);
    engine_->depart(l, successors);
  }
}

void Engine::depart(const Leaving& l, const host::Host::Successors& successors) {
  if (l.exit) {
    (void)host_.exit_overlay_window(l.label, successors);
  } else if (host_.window_exists(l.label)) {
    (void)host_.hide_window(l.label, successors);
    if (l.pause) (void)host_.emit_to(l.label, "velmora://overlay-pause", "null");
  }
}

void Engine::leave(const std::string& label, bool exit, bool pause) {
  if (change_depth_ == 0 || !host_.is_main_thread()) return depart({label, exit, pause}, {});
  // Shown earlier in this change and hidden now: no successor of anything.
  std::erase(change_shown_, label);
  // The last word for a window wins (an exit then a hide is a hide).
  for (auto it = change_leaving_.begin(); it != change_leaving_.end(); ++it)
    if (it->label == label) {
      pause = pause || it->pause;
      change_leaving_.erase(it);
      break;
    }
  change_leaving_.push_back({label, exit, pause});
}

void Engine::retire(const std::string& label) {
  if (!host_.is_main_thread() || change_depth_ == 0) {
    (void)host_.close_window(label);
    return;
  }
  if (!host_.retire_window(label)) return;
  if (std::find(change_retired_.begin(), change_retired_.end(), label) == change_retired_.end())
    change_retired_.push_back(label);
  // A hide of the same window asked earlier in the change is moot: it is retired.
  std::erase_if(change_leaving_, [&](const Leaving& l) { return l.label == label; });
  std::erase(change_shown_, label);
}

void Engine::retire_overlay_windows() {
  for (const std::string& label : host_.window_labels())
    if (overlay::is_overlay_label(label)) retire(label);
}

void Engine::note_shown(const std::string& label) {
  if (change_depth_ == 0 || !host_.is_main_thread()) return;
  auto again = std::find_if(change_leaving_.begin(), change_leaving_.end(),
                            [&](const Leaving& l) { return l.label == label; });
  if (again != change_leaving_.end()) {
    // Hidden and shown again: its item starts again, so its hide goes first.
    const Leaving l = *again;
    change_leaving_.erase(again);
    depart(l, {});
  }
  if (std::find(change_shown_.begin(), change_shown_.end(), label) == change_shown_.end())
    change_shown_.push_back(label);
}

}  // namespace velmora::controller
