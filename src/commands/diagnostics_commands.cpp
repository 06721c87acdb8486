// The diagnostics commands: the report, a line from the front end, and the
// per-user folder opened in the file manager.
#include <filesystem>
#include <system_error>

#include "commands/all_commands.h"
#include "commands/diag_log.h"
#include "commands/diagnostics_report.h"
#include "settings/app_paths.h"
#include "lib/build_info.h"
#include "state/app_state.h"
#include "web_server/pointer_input.h"

namespace velmora::commands {

namespace {

void diag_push(std::string msg) { diag_log_push(std::move(msg)); }

// Takes its locks one after the other, never two at once: the main lock, then
// the diagnostics list's.
std::string get_diagnostics(AppState& st) {
  DiagnosticsFacts f;
  {
    auto lock = st.lock_main();
    const LlmConfig& llm = st.config.llm;
    f.minimax_key = !llm.minimax_key.empty();
    f.aliyun_key = !llm.aliyun_key.empty();
    f.volcano_key = !llm.volcano_key.empty();
    f.deepseek_key = !llm.deepseek_key.empty();
    f.zhipu_key = !llm.zhipu_key.empty();
    f.mimo_key = !llm.mimo_key.empty();
    f.asr_provider = llm.asr_provider;
    f.voice_source = llm.voice_source;
  }
  f.injection_log = web_server::injection_log_lines();
  f.frontend_log = diag_log_lines();
  f.version = std::string(build::kVersion);
  f.os = system_name();
  f.arch = system_arch();
  f.config_dir = paths::app_data_dir().string();
  return build_diagnostics_report(f);
}

void open_config_dir() {
  auto dir = paths::app_data_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // a failure is ignored; the opener reports nothing either
  paths::open_path(dir.string());
}

}  // namespace

void add_diagnostics_commands(CommandTable& t) {
  constexpr auto kMain = Runs::kMainThread;
  t.add(command("get_diagnostics", kMain, get_diagnostics, State{}));
  t.add(command("diag_push", kMain, diag_push, Text{"msg"}));
  t.add(command("open_config_dir", kMain, open_config_dir));
}

}  // namespace velmora::commands
