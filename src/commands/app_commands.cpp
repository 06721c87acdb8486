// Window and system commands whose bodies live in the shell's core modules:
// quitting, suspending and resuming the global shortcuts, the build identifier.
#include "commands/all_commands.h"
#include "hotkeys/registration.h"
#include "lib/build_info.h"
#include "state/app_state.h"
#include "tray/app_actions.h"

namespace velmora::commands {

namespace {

void quit_app(host::Host& host) { tray::run_app_action(host, "quit"); }
void suspend_hotkeys(host::Host& host) { hotkeys::suspend_hotkeys(host); }
void resume_hotkeys(host::Host& host, AppState& state) { hotkeys::resume_hotkeys(host, state); }
std::string get_build_id() { return std::string(build::build_id()); }

}  // namespace

void add_app_commands(CommandTable& t) {
  constexpr Runs kMain = Runs::kMainThread;
  t.add(command("get_build_id", kMain, get_build_id));
  t.add(command("quit_app", kMain, quit_app, App{}));
  t.add(command("suspend_hotkeys", kMain, suspend_hotkeys, App{}));
  t.add(command("resume_hotkeys", kMain, resume_hotkeys, App{}, State{}));
}

}  // namespace velmora::commands
