/*
 * Formats already gathered facts into one block of Chinese text, and asks uname for the system's
 * name and architecture. The formatting reads only the struct, so the caller fills it first.
 */
#include "commands/diagnostics_report.h"

#include <sys/utsname.h>

#include <algorithm>

#include "lib/utf8.h"

namespace velmora::commands {

namespace {

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    // The break goes before each line but the first: "a" and "b" give "a\nb", with no trailing
    // newline.
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

const char* mark(bool present) { return present ? "有" : "\u2014"; }

std::string lower(std::string_view s) { return ascii_lower(s); }

}  // namespace

std::string build_diagnostics_report(const DiagnosticsFacts& f) {
  // The leading std::string makes each + a string append; two bare literals cannot be added.
  std::string keys = std::string("MiniMax ") + mark(f.minimax_key) + " / 阿里 " + mark(f.aliyun_key) + " / 火山 " +
                     mark(f.volcano_key) + " / DeepSeek " + mark(f.deepseek_key) + " / 智谱 " + mark(f.zhipu_key) +
                     " / MiMo " + mark(f.mimo_key);
  std::string injection =
      f.injection_log.empty()
          ? "\n\n【远程操控注入日志】暂无——请先在网页端进「操控中(双 Tab)」点几下/打几个字，再打开本诊断"
          : "\n\n【远程操控注入日志】(最近；ret=成功插入的事件数，0=注入失败；err=5 表示权限/UIPI 拒绝)：\n" +
                join_lines(f.injection_log);
  // Unlike the injection section, which shows a hint when empty, this one vanishes whole, heading
  // included.
  std::string frontend =
      f.frontend_log.empty() ? "" : "\n\n【前端诊断日志】(最近，修 bug 时用)：\n" + join_lines(f.frontend_log);

  std::string out;
  out += "Velmora·导播中控 · 诊断信息\n";
  out += "版本：" + f.version + "\n";
  out += "系统：" + f.os + " / " + f.arch + "\n";
  out += "配置目录：" + f.config_dir + "\n";
  out += "语音识别引擎：" + f.asr_provider + "\n";
  out += "配音引擎：" + f.voice_source + "\n";
  out += "API Key 是否已配：" + keys + injection + frontend + "\n";
  out += "（不含任何 API Key 明文，可放心复制发客服）";
  return out;
}

std::string system_name() {
  utsname u{};
  // A failed uname still leaves the report a printable name.
  if (uname(&u) != 0) return "linux";
  return lower(u.sysname);
}

std::string system_arch() {
  utsname u{};
  if (uname(&u) != 0) return "unknown";
  return lower(u.machine);
}

}  // namespace velmora::commands
