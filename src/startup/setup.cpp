#include "startup/setup.h"

#include "hotkeys/registration.h"
#include "lib/log.h"
#include "startup/build_info.h"
#include "tray/app_actions.h"
#include "tray/tray_hint.h"

namespace velmora::tray {
void set_bindings_for_now(std::map<host::Shortcut, std::string> b);
}

namespace velmora::startup {

void setup(host::Host& host) {
  out_line("[velmora] VELMORA_BUILD_ID:" + std::string(build_id()));
  auto reg = hotkeys::register_hotkey_texts(host, {});
  tray::set_bindings_for_now(std::move(reg.bindings));
  if (Status s = tray::build_tray(host); !s) log_line("[velmora] 托盘初始化失败: " + s.error());
  std::filesystem::path dir = std::filesystem::path(getenv("XDG_CONFIG_HOME")) / "velmora";
  if (!tray::tray_hint_dismissed(dir)) tray::show_tray_hint(host, dir);
}

}  // namespace velmora::startup
