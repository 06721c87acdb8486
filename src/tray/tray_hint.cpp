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

void show_tray_hint(host::Host& host, const fs::path& app_data_dir) {
  host::MessageBoxSpec box;
  box.level = host::MessageBoxSpec::Level::kWarning;
  box.title = "请注意：软件在任务栏托盘区，不是没打开";
  box.text =
      "本软件【没有主窗口】，它藏在屏幕右下角的【任务栏托盘区】。\n\n"
      "找不到图标：点任务栏最右侧的向上箭头「∧」展开隐藏图标，里面就有「Velmora」——右键 / 双击它即可使用"
      "（打开网页互动端、编辑大纲、切换直播间、退出都在那儿）。";
  box.ok_label = "知道了";
  box.cancel_label = "不再提示";
  box.on_done = [app_data_dir](std::optional<bool> answer) { tray_hint_dialog(answer, app_data_dir); };
  host.message_box(std::move(box));
}

void tray_hint_dialog(std::optional<bool> answer, const fs::path& app_data_dir) {
  if (!answer || *answer) return;
  std::error_code ec;
  fs::create_directories(app_data_dir, ec);
  const fs::path marker = app_data_dir / kTrayHintMarker;
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, "1", 1);
  ::close(fd);
}

}  // namespace velmora::tray
