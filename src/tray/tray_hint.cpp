/*
 * Shows the tray hint and remembers its dismissal as a marker file in the application data folder.
 * The box is answered through a callback, which passes the answer and a copy of the folder path to
 * the handler that writes the marker; the dismissal check looks for that same file name.
 */
#include "tray/tray_hint.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

namespace velmora::tray {

namespace fs = std::filesystem;

bool tray_hint_dismissed(const fs::path& app_data_dir) {
  std::error_code ec;
  // Follows links: a dangling one counts as missing, like an unreadable one.
  return fs::exists(fs::status(app_data_dir / kTrayHintMarker, ec));
}

void show_tray_hint(host::Host& host, const fs::path& app_data_dir, bool settings_shortcut) {
  host::MessageBoxSpec box;
  box.level = host::MessageBoxSpec::Level::kWarning;
  box.title = "请注意：软件在任务栏托盘区，不是没打开";
  box.text =
      "本软件【没有主窗口】，它在桌面面板（任务栏）的【托盘区】里。\n\n"
      "找不到图标：托盘区有时被面板收起，展开后找蓝底白色三角的「Velmora」图标——左键或右键点它即可使用"
      "（打开网页互动端、编辑大纲、切换直播间、退出都在那儿）。"
      "桌面没有托盘区时（如没装托盘扩展的 GNOME），几秒后会自动打开设置窗口；之后要再打开设置窗口，"
      "再启动一次本程序即可";
  box.text += settings_shortcut ? "，按 Ctrl+Shift+1 也行。" : "。";
  box.ok_label = "知道了";
  box.cancel_label = "不再提示";
  box.focus = false;  // shown beside the streaming software, never taking its keyboard
  // The path is captured by value because the answer can arrive after this function has returned.
  box.on_done = [app_data_dir](std::optional<bool> answer) { tray_hint_dialog(answer, app_data_dir); };
  host.message_box(std::move(box));
}

void tray_hint_dialog(std::optional<bool> answer, const fs::path& app_data_dir) {
  if (!answer || *answer) return;
  std::error_code ec;
  fs::create_directories(app_data_dir, ec);
  const fs::path marker = app_data_dir / kTrayHintMarker;
  // Creating the file is the step that counts, since tray_hint_dismissed tests existence only; the
  // result of the write is therefore dropped.
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, "1", 1);
  ::close(fd);
}

}  // namespace velmora::tray
