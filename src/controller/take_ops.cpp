// Applying and cancelling takes: the chosen alternative of every take group
// is enabled, the others are disabled and their shown items sent out.
#include <algorithm>

#include "controller/engine.h"
#include "overlay/layouts.h"
#include "state/app_state.h"
#include "state/main_thread.h"
#include "takes/takes.h"

namespace velmora::controller {

void Engine::build_takes() {
  auto lock = state_.lock_main();
  state_.takes = build_takes_from(state_.room.sections);
}

void Engine::apply_take() {
  // Its exits name what the same change shows (auto-play's next take).
  ScreenChange change(*this);
  std::vector<ItemAddress> exits;
  {
    auto lock = state_.lock_main();
    Takes& takes = state_.takes;
    if (takes.groups.empty()) return;
    const std::vector<size_t> chosen = take_choices(takes);
    std::vector<size_t> excluded;
    for (const auto& group : takes.groups)
      for (size_t member : group)
        if (std::find(chosen.begin(), chosen.end(), member) == chosen.end()) excluded.push_back(member);
    auto is_excluded = [&](size_t s) { return std::find(excluded.begin(), excluded.end(), s) != excluded.end(); };

    auto& sections = state_.room.sections;
    for (size_t s = 0; s < sections.size(); ++s) {
      const bool saved = s >= takes.saved_enabled.size() || takes.saved_enabled[s];
      sections[s].enabled = saved && !is_excluded(s);
    }
    if (state_.entered_section && is_excluded(*state_.entered_section)) state_.entered_section.reset();
    takes.applied = true;
    for (size_t s : excluded) {
      if (s >= sections.size()) continue;
      for (size_t i = 0; i < sections[s].items.size(); ++i) {
        const Item& item = sections[s].items[i];
        if (item.files.empty() || item.files.front().empty()) continue;
        auto it = state_.material_states.find(overlay::item_state_key(sections[s], item));
        if (it != state_.material_states.end() && it->second.visible) exits.emplace_back(s, i);
      }
    }
  }
  for (auto [s, i] : exits) exit_item(s, i);
  save_material_states();
  broadcast_state();
}

void Engine::take_cancel_on_main() {
  {
    auto lock = state_.lock_main();
    Takes& takes = state_.takes;
    if (takes.groups.empty()) return;
    auto& sections = state_.room.sections;
    for (size_t s = 0; s < sections.size(); ++s)
      sections[s].enabled = s >= takes.saved_enabled.size() || takes.saved_enabled[s];
    takes.applied = false;
  }
  save_material_states();
  broadcast_state();
}

Status Engine::post_take_apply() {
  return state::run_on_main_thread(host_, life_.guard([this] { apply_take(); }));
}

Status Engine::post_take_cancel() {
  return state::run_on_main_thread(host_, life_.guard([this] { take_cancel_on_main(); }));
}

}  // namespace velmora::controller
