#pragma once
// The program's Dispatcher: looks the name up in the command table, runs
// main-thread commands at once and spawns the others, detached, on the task
// pool's workers. Holds no state of its own besides the table and the environment.
#include <functional>
#include <memory>

#include "commands/command_table.h"
#include "commands/dispatcher.h"

namespace velmora::commands {

// Starts a closure on a worker; false when the runtime no longer accepts work
// (the program is exiting).
using SpawnFn = std::function<bool(std::function<void()>)>;

class TableDispatcher : public Dispatcher {
 public:
  // `spawn` (the Runs::kBlocking rows) defaults to the core's task pool
  // (core_tasks().spawn_blocking).
  TableDispatcher(CommandTable table, CommandEnv env, SpawnFn spawn = {});

  // Main thread. Main-thread commands reply before this returns; the others
  // reply from their worker, after their parameters were taken there.
  bool invoke(const std::string& name, const std::string& args_json, const std::string& window_label,
              ReplyFn reply) override;

  const CommandTable& table() const { return *table_; }

 private:
  std::shared_ptr<const CommandTable> table_;
  std::shared_ptr<const CommandEnv> env_;
  SpawnFn spawn_;
};

// The dispatcher of the running program: every command of add_all_commands,
// the ones that answer later on core_tasks().
std::unique_ptr<TableDispatcher> make_program_dispatcher(CommandEnv env);
// The same with the AppState looked up in the process-wide state manager
// (state::find_app_state); what main() registers with the shell.
std::unique_ptr<TableDispatcher> make_program_dispatcher(host::Host& host);

}  // namespace velmora::commands
