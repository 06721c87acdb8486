#include "hotkeys/registration.h"

#include "hotkeys/hotkey_text.h"
#include "lib/log.h"

namespace velmora::hotkeys {

HotkeyRegistration register_hotkey_texts(host::Host& host, const std::vector<std::string>& texts) {
  (void)host.unregister_all_shortcuts();
  HotkeyRegistration out;
  for (const std::string& text : texts) {
    auto shortcut = parse_hotkey(text);
    if (!shortcut) {
      log_line("[velmora] 无法解析热键: " + text);
      continue;
    }
    if (out.bindings.count(*shortcut)) continue;
    if (Status s = host.register_shortcut(*shortcut); !s) {
      log_line("[velmora] 注册热键失败 " + text + ": " + s.error());
      out.failures.push_back(text);
      continue;
    }
    out.bindings.emplace(*shortcut, text);
  }
  const std::pair<const char*, const char*> app_shortcuts[] = {{kSettingsShortcut, kSettingsAction},
                                                               {kQuitShortcut, kQuitAction}};
  for (const auto& [text, action] : app_shortcuts) {
    auto shortcut = parse_hotkey(text);
    if (!shortcut || out.bindings.count(*shortcut)) continue;
    if (Status s = host.register_shortcut(*shortcut); !s) {
      log_line(std::string("[velmora] 注册应用级快捷键失败 ") + text + ": " + s.error());
      out.failures.emplace_back(text);
      continue;
    }
    out.bindings.emplace(*shortcut, action);
  }
  return out;
}

void suspend_hotkeys(host::Host& host) { (void)host.unregister_all_shortcuts(); }

}  // namespace velmora::hotkeys
