#include "commands/all_commands.h"
#include "commands/diag_log.h"

namespace velmora::commands {

namespace {

void diag_push(std::string msg) { diag_log_push(std::move(msg)); }

}  // namespace

void add_diagnostics_commands(CommandTable& t) {
  t.add(command("diag_push", Runs::kMainThread, diag_push, Text{"msg"}));
}

}  // namespace velmora::commands
