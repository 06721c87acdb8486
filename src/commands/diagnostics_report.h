#pragma once
// The plain-text diagnostics report that the operator copies to support. It
// names which provider keys are set, never a key's text.
#include <string>
#include <vector>

namespace velmora::commands {

struct DiagnosticsFacts {
  std::string version;      // the program's version
  std::string os;           // "linux"
  std::string arch;         // "x86_64"
  std::string config_dir;   // the per-user folder
  std::string asr_provider;
  std::string voice_source;
  // Whether each key is non-empty as held in memory.
  bool minimax_key = false, aliyun_key = false, volcano_key = false;
  bool deepseek_key = false, zhipu_key = false, mimo_key = false;
  std::vector<std::string> injection_log;  // remote-input injection lines, oldest first
  std::vector<std::string> frontend_log;   // the diagnostics list, oldest first
};

std::string build_diagnostics_report(const DiagnosticsFacts& f);

// This system's name and processor architecture as the report shows them,
// lower-cased ("linux", "x86_64").
std::string system_name();
std::string system_arch();

}  // namespace velmora::commands
