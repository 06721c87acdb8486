// The commands of the screen-subtitle and pointer windows' views.
#include "commands/all_commands.h"
#include "controller/engine.h"
#include "overlay/overlays.h"
#include "overlay/pointer_layer.h"
#include "overlay/screen_subtitle.h"

namespace velmora::commands {

namespace {

using controller::Engine;

void set_screen_subtitle(Engine& e, uint64_t s, uint64_t i, std::string text, SubStyle style) {
  overlay::screen_subtitle().set(e.overlays(), s, i, text, style);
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
                ArgWith<SubStyle>{"style", read_substyle}));
  t.add(command("get_screen_subtitle", kMain, get_screen_subtitle));
  t.add(command("get_pointer_state", kMain, get_pointer_state, MaybeEngine{}));
}

}  // namespace velmora::commands
