// The commands of the screen-subtitle and pointer windows' views.
#include "commands/all_commands.h"
#include "commands/claim_arg.h"
#include "controller/engine.h"
#include "overlay/overlays.h"
#include "overlay/pointer_layer.h"
#include "overlay/screen_subtitle.h"
#include "lib/utf8.h"
#include "state/app_state.h"

namespace velmora::commands {

namespace {

using controller::Engine;

// A report of the overlay window of (s, i), with the claim of its view
// (claim_arg.h). A line from a window whose claim no longer holds (the
// editor's save moved its item, the room was switched) is dropped with a log
// line: it would take the line for the item now at (s, i). A line from a
// window gone since its last show (Engine::overlay_gone) is dropped too. Its
// clear still runs, and clears only the line it put there itself (the
// owner's item key).
void set_screen_subtitle(Engine& e, uint64_t s, uint64_t i, std::string text, SubStyle style,
                         web_server::OutlineClaim claim) {
  if (!trim_unicode_space(text).empty()) {
    if (e.overlay_gone(s, i)) return;  // nobody would clear it
    ClaimCheck check{e.state(), claim, std::nullopt, std::pair{s, i}};
    {
      auto lock = e.state().lock_main();
      check();
    }
    if (!check.refusal) return note_dropped_report("set_screen_subtitle", s, i, check);
  }
  overlay::screen_subtitle().set(e.overlays(), s, i, text, style, claim.item_key);
}

JsonText get_screen_subtitle() {
  auto payload = overlay::screen_subtitle().get();
  return {payload ? std::move(*payload) : std::string("null")};
}

JsonText get_pointer_state(Engine* e) {
  return {overlay::get_pointer_state(e ? &e->overlays() : nullptr)};
}

}  // namespace

void add_overlay_view_commands(CommandTable& t) {
  constexpr Runs kMain = Runs::kMainThread;
  t.add(command("set_screen_subtitle", kMain, set_screen_subtitle, EngineRef{}, Index{"s"}, Index{"i"}, Text{"text"},
                ArgWith<SubStyle>{"style", read_substyle}, ClaimArg{}));
  t.add(command("get_screen_subtitle", kMain, get_screen_subtitle));
  t.add(command("get_pointer_state", kMain, get_pointer_state, MaybeEngine{}));
}

}  // namespace velmora::commands
