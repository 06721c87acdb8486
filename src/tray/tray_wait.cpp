/*
 * Reads how long to wait for a tray and, after that time, opens the settings window in its place.
 * The scheduler only does the timing; the tray check, the log line and the opening are posted
 * together to the main thread.
 */
#include "tray/tray_wait.h"

#include <cstdlib>
#include <string_view>

#include "hotkeys/registration.h"
#include "lib/log.h"
#include "lib/utf8.h"
#include "state/app_state.h"
#include "state/main_thread.h"
#include "tray/app_actions.h"

namespace velmora::tray {

namespace {

constexpr const char* kSettingsLabel = "settings";

}  // namespace

std::chrono::seconds tray_wait() {
  const char* v = std::getenv("VELMORA_TRAY_WAIT_SECONDS");
  if (!v) return kDefaultTrayWait;
  const std::string_view text = trim_unicode_space(v);
  // The length cap keeps the value at 999999 or less, so the sum below cannot overflow a long.
  // Leading zeros count: "0000005" has seven characters and gives the default.
  if (text.empty() || text.size() > 6) return kDefaultTrayWait;
  long seconds = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultTrayWait;
    seconds = seconds * 10 + (c - '0');
  }
  return std::chrono::seconds(seconds);
}

std::string no_tray_log_line(const std::string& shortcut) {
  std::string line =
      "[velmora] 没有找到系统托盘（面板的托盘区），已打开设置窗口。关掉后要再打开：再启动一次本程序"
      "（程序已在运行时，第二次启动会打开设置窗口）";
  if (!shortcut.empty()) line += "，或按 " + shortcut;
  return line;
}

void open_settings_without_tray(host::Host& host, Scheduler& scheduler, Scheduler::Clock::duration wait,
                                state::StateRegistry& registry) {
  host::Host* h = &host;
  state::StateRegistry* r = &registry;
  (void)scheduler.schedule_after(wait, [h, r] {
    (void)state::run_on_main_thread(*h, [h, r] {
      if (h->tray_shown()) return;
      // Logged even when a settings window is already open; the shortcut is looked up now, not
      // when the wait was scheduled.
      log_line(no_tray_log_line(bound_app_shortcuts(*r).settings ? hotkeys::kSettingsShortcut : ""));
      if (!h->window_exists(kSettingsLabel)) open_settings_window(*h, *r);
    });
  });
}

}  // namespace velmora::tray
