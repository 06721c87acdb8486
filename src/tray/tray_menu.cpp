/*
 * Builds the tray menu as a plain list of host items from the build id, the colour scheme and the
 * bound shortcuts. Nothing is kept between calls, so a changed scheme or shortcut shows up only
 * when the caller builds the list again and sets it.
 */
#include "tray/tray_menu.h"

namespace velmora::tray {

namespace {

host::MenuItem item(const char* id, std::string text, std::string accelerator = {}) {
  host::MenuItem m;
  m.id = id;
  m.text = std::move(text);
  m.accelerator = std::move(accelerator);
  return m;
}

host::MenuItem separator() {
  host::MenuItem m;
  m.kind = host::MenuItem::Kind::kSeparator;
  return m;
}

// For the value "dark" the id becomes "theme::dark"; on_tray_menu_event cuts the prefix off and
// stores "dark" as the scheme, so the next build checks this entry.
host::MenuItem theme(std::string_view value, const char* text, std::string_view current) {
  host::MenuItem m;
  m.kind = host::MenuItem::Kind::kCheck;
  m.id = std::string(kThemePrefix) + std::string(value);
  m.text = text;
  m.checked = current == value;
  return m;
}

}  // namespace

std::vector<host::MenuItem> tray_menu_items(std::string_view build_id, std::string_view color_scheme,
                                            AppShortcuts bound) {
  host::MenuItem info = item(kBuildInfo, "Velmora · build " + std::string(build_id));
  // Serves as a label: on_tray_menu_event has no branch for its id.
  info.enabled = false;
  host::MenuItem schemes;
  schemes.kind = host::MenuItem::Kind::kSubmenu;
  schemes.text = "颜色方案";
  schemes.children = {theme("light", "浅色", color_scheme), theme("dark", "深色", color_scheme),
                      theme("system", "跟随系统", color_scheme)};
  return {info,
          separator(),
          item(kToggleAll, "全部隐藏"),
          item(kSettings, "直播稿设置…", bound.settings ? "Control+Shift+1" : ""),
          item(kLlm, "大模型设置…"),
          separator(),
          item(kMulti, "多机中控…"),
          schemes,
          separator(),
          item(kWeb, "打开网页互动端"),
          separator(),
          item(kDiag, "诊断信息…"),
          item(kQuit, "退出 Velmora·导播中控", bound.quit ? "Control+Shift+Q" : "")};
}

}  // namespace velmora::tray
