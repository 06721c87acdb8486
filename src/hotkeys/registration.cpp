/*
 * Gathers the hotkey texts of the room and the settings, registers them with the host and
 * publishes the resulting map in the state. Each registration first unregisters everything, so the
 * new map replaces the old one instead of adding to it. register_hotkeys takes the main lock and
 * the hotkey lock one after the other, never together.
 */
#include "hotkeys/registration.h"

#include "hotkeys/hotkey_text.h"
#include "lib/log.h"
#include "state/app_state.h"

namespace velmora::hotkeys {

std::vector<std::string> collect_hotkey_texts(const Room& room, const AppConfig& config) {
  std::vector<std::string> texts;
  for (const Section& section : room.sections) {
    if (section.come_in_key && !section.come_in_key->empty()) texts.push_back(*section.come_in_key);
    for (const Item& item : section.items)
      if (!item.hotkey.empty()) texts.push_back(item.hotkey);
  }
  if (!config.toggle_all_hotkey.empty()) texts.push_back(config.toggle_all_hotkey);
  if (!config.toggle_shown_hotkey.empty()) texts.push_back(config.toggle_shown_hotkey);
  return texts;
}

HotkeyRegistration register_hotkey_texts(host::Host& host, const std::vector<std::string>& texts) {
  (void)host.unregister_all_shortcuts();
  HotkeyRegistration out;
  for (const std::string& text : texts) {
    auto shortcut = parse_hotkey(text);
    if (!shortcut) {
      log_line("[velmora] 无法解析热键: " + text);
      continue;
    }
    // Compares parsed shortcuts, not texts: "ctrl+a" and "Control+A" are equal, so the second is
    // skipped without counting as a failure. A refused shortcut is not in the map, so a later text
    // for it is tried again.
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
    // Only a registered room hotkey displaces the application shortcut; after a refused one the
    // combination is still tried here.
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

std::vector<std::string> register_hotkeys(host::Host& host, AppState& state) {
  std::vector<std::string> texts;
  {
    auto lock = state.lock_main();
    texts = collect_hotkey_texts(state.room, state.config);
  }
  HotkeyRegistration reg = register_hotkey_texts(host, texts);
  {
    auto lock = state.lock_hotkeys();
    state.hotkey_bindings = std::move(reg.bindings);
  }
  // A member of a local is not moved implicitly on return; without std::move the list would be
  // copied.
  return std::move(reg.failures);
}

void resume_hotkeys(host::Host& host, AppState& state) { (void)register_hotkeys(host, state); }

void suspend_hotkeys(host::Host& host) { (void)host.unregister_all_shortcuts(); }

}  // namespace velmora::hotkeys
