// The hand-over between overlay pictures: the hides and exits of one change
// of what the overlays show are asked of the host at its end, each naming the
// windows the change showed, so the host keeps the old picture on screen
// until the new one's first frame is there.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "controller/engine.h"
#include "overlay/overlays.h"
#include "overlay/screen_subtitle.h"
#include "room/room_paths.h"
#include "state/app_state.h"

namespace velmora::controller {

Engine::ScreenChange::ScreenChange(Engine& engine) : engine_(engine.host_.is_main_thread() ? &engine : nullptr) {
  if (engine_) ++engine_->change_depth_;
}

Engine::ScreenChange::~ScreenChange() {
  if (!engine_ || --engine_->change_depth_ > 0) return;
  // Taken first: a later change must start empty whatever happens here.
  const std::vector<std::string> shown = std::exchange(engine_->change_shown_, {});
  const std::vector<Leaving> leaving = std::exchange(engine_->change_leaving_, {});
  const std::vector<Retired> retired = std::exchange(engine_->change_retired_, {});
  for (const Retired& r : retired)
    (void)engine_->host_.close_retired(r.label, engine_->retired_successors(r.label, r.shown_for, shown));
  for (const Leaving& l : leaving) {
    host::Host::Successors successors;
    for (const std::string& label : shown)
      if (label != l.label) successors.push_back(label);
    engine_->depart(l, successors);
  }
}

// A reload or a switch makes every window again, and a save may have put
// the item on air under another label (moved, an item or section inserted
// before it or deleted, sections reordered) or renamed its folder (a
// retitle): the hand-over follows the item, not the label.
host::Host::Successors Engine::retired_successors(const std::string& label, const std::optional<ShownItem>& shown_for,
                                                  const std::vector<std::string>& shown) const {
  host::Host::Successors out;
  auto showing = [&](auto&& same) {
    for (const std::string& next : shown)
      if (auto it = shown_items_.find(next); it != shown_items_.end() && same(it->second)) out.push_back(next);
    return !out.empty();
  };
  if (shown_for && !shown_for->item_key.empty() &&
      showing([&](const ShownItem& n) { return n.item_key == shown_for->item_key; }))
    return out;
  if (shown_for && shown_for->file && showing([&](const ShownItem& n) { return n.file == shown_for->file; }))
    return out;
  if (std::find(shown.begin(), shown.end(), label) != shown.end()) return {label};
  return shown;
}

Engine::ShownItem Engine::shown_item_at(size_t s, size_t i) {
  ShownItem out;
  std::filesystem::path file;
  {
    auto lock = state_.lock_main();
    const auto& sections = state_.room.sections;
    if (s >= sections.size() || i >= sections[s].items.size()) return out;
    out.item_key = room::item_key_at(sections, s, i);
    const auto& files = sections[s].items[i].files;
    auto main = std::find_if(files.begin(), files.end(), [](const std::string& f) { return !f.empty(); });
    if (main == files.end()) return out;
    file = room::room_dir(state_.config.workspace, state_.config.current_room) / sections[s].path / *main;
  }
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) out.file = std::pair<uint64_t, uint64_t>(st.st_dev, st.st_ino);
  return out;
}

void Engine::overlay_went(const std::string& label) {
  const auto at = overlay::parse_overlay_label(label);
  if (!at || !host_.is_main_thread()) return;
  gone_overlays_.insert(*at);
  overlay::screen_subtitle().owner_went(overlays_, at->first, at->second);
}

bool Engine::overlay_gone(size_t s, size_t i) const { return gone_overlays_.count({s, i}) > 0; }

void Engine::depart(const Leaving& l, const host::Host::Successors& successors) {
  overlay_went(l.label);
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
  overlay_went(label);
  if (!host_.is_main_thread() || change_depth_ == 0) {
    (void)host_.close_window(label);
    return;
  }
  if (!host_.retire_window(label)) return;
  if (std::none_of(change_retired_.begin(), change_retired_.end(), [&](const Retired& r) { return r.label == label; })) {
    auto was = shown_items_.find(label);
    change_retired_.push_back({label, was == shown_items_.end() ? std::nullopt : std::optional(was->second)});
  }
  // A hide of the same window asked earlier in the change is moot: it is retired.
  std::erase_if(change_leaving_, [&](const Leaving& l) { return l.label == label; });
  std::erase(change_shown_, label);
}

void Engine::retire_overlay_windows() {
  for (const std::string& label : host_.window_labels())
    if (overlay::is_overlay_label(label)) retire(label);
}

void Engine::note_shown(const std::string& label) {
  if (!host_.is_main_thread()) return;
  if (auto at = overlay::parse_overlay_label(label)) {
    shown_items_[label] = shown_item_at(at->first, at->second);
    gone_overlays_.erase(*at);
  }
  if (change_depth_ == 0) return;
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
