#include "controller/quick_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "lib/file_io.h"
#include "settings/app_paths.h"
#include "platform/process.h"
#include "room/run_confirm.h"
#include "room/text_util.h"

namespace velmora::controller {

namespace fs = std::filesystem;

std::optional<QuickOpen> parse_quick_open(std::string_view text) {
  QuickOpen q;
  std::optional<std::string> command;
  for (std::string_view raw : room::split(text, "\n")) {
    std::string_view line = trim_unicode_space(raw);
    if (ascii_lower(line) == "#!run") q.run = true;
    if (command || line.empty() || line.front() == '#') continue;
    const std::string lower = ascii_lower(line.substr(0, 4));
    if (lower == "win:" || lower == "mac:") continue;
    command = std::string(line);
  }
  if (!command) return std::nullopt;
  q.command = std::move(*command);
  return q;
}

void shell_open(const std::string& target) {
  std::string t(trim_unicode_space(target));
  if (t.empty()) return;
  paths::open_path(t);
}

std::optional<fs::path> write_run_script(const fs::path& dir, const std::string& command) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::string templ = (dir / ("velmora-run-" + std::to_string(ms) + "-XXXXXX")).string();
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  // mkstemp creates the file exclusively (O_EXCL) with mode 0600.
  int fd = mkstemp(buf.data());
  if (fd < 0) return std::nullopt;
  fs::path path(buf.data());
  const std::string body = "#!/bin/sh\n" + command + "\n";
  bool ok = fchmod(fd, 0700) == 0 && files::write_all(fd, body);
  ok = (close(fd) == 0) && ok;
  if (!ok) {
    std::error_code ec;
    fs::remove(path, ec);
    return std::nullopt;
  }
  return path;
}

void run_quick_open(const QuickOpen& q) {
  if (!q.run) return shell_open(q.command);
  std::string cmd(trim_unicode_space(q.command));
  if (cmd.empty()) return;
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  auto script = write_run_script(tmp, cmd);
  if (!script) return;
  (void)platform::spawn_detached({"/bin/sh", script->string()});
}

bool run_quick_open_file(const fs::path& room_folder, const std::string& file, std::string_view bytes,
                         const std::function<void(std::string)>& diag) {
  auto q = parse_quick_open(bytes);
  if (!q) return false;
  if (q->run && room::run_held(room_folder, bytes)) {
    if (diag) diag("快捷打开未运行（待确认的导入命令）：" + file);
    return false;
  }
  run_quick_open(*q);
  return true;
}

}  // namespace velmora::controller
