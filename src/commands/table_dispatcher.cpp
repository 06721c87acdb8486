/*
 * Turns a named call into one answer through the reply callback. Main-thread rows run inside
 * invoke; the others become a task whose Call is built on the worker. Both paths pass through
 * run_guarded, so an exception turns into a failed answer. Tasks share ownership of the table and
 * environment, and may therefore outlive the dispatcher.
 */
#include "commands/table_dispatcher.h"

#include <exception>

#include "commands/all_commands.h"
#include "controller/engine.h"
#include "lib/log.h"
#include "lib/task_pool.h"
#include "state/app_state.h"

namespace velmora::commands {

namespace {

// A body that throws has a bug; the call still gets its one answer and the
// thread lives on.
Answer run_guarded(const Command& row, Call& call) {
  try {
    return row.run(call);
  } catch (const std::exception& e) {
    log_line("[velmora] command " + row.name + " failed: " + e.what());
    return {false, std::string("command ") + row.name + " failed: " + e.what()};
  } catch (...) {
    log_line("[velmora] command " + row.name + " failed");
    return {false, "command " + row.name + " failed"};
  }
}

}  // namespace

TableDispatcher::TableDispatcher(CommandTable table, CommandEnv env, SpawnFn spawn)
    : table_(std::make_shared<const CommandTable>(std::move(table))),
      env_(std::make_shared<const CommandEnv>(std::move(env))),
      spawn_(spawn ? std::move(spawn) : SpawnFn([](std::function<void()> fn) {
        return core_tasks().spawn_blocking(std::move(fn));
      })) {}

bool TableDispatcher::invoke(const std::string& name, const std::string& args_json,
                             const std::string& window_label, ReplyFn reply) {
  const Command* row = table_->find(name);
  // An unknown name returns false without a reply; once a row is found the result is true, even
  // when the task is refused.
  if (!row) return false;
  if (row->runs == Runs::kMainThread) {
    Call call(name, args_json, window_label, *env_);
    Answer a = run_guarded(*row, call);
    reply(a.ok, std::move(a.payload));
    return true;
  }
  // The task keeps the table and the environment alive; the row stays put
  // because the table is immutable.
  auto task = [table = table_, env = env_, row, name, args_json, window_label, reply]() {
    Call call(name, args_json, window_label, *env);
    Answer a = run_guarded(*row, call);
    reply(a.ok, std::move(a.payload));
  };
  // A refused task never runs, so the answer is given here; the task holds a copy of reply, which
  // leaves this one usable.
  if (!spawn_(task)) reply(false, "command " + name + " not started: the program is exiting");
  return true;
}

std::unique_ptr<TableDispatcher> make_program_dispatcher(CommandEnv env) {
  CommandTable table;
  add_all_commands(table);
  return std::make_unique<TableDispatcher>(std::move(table), std::move(env));
}

std::unique_ptr<TableDispatcher> make_program_dispatcher(host::Host& host) {
  CommandEnv env;
  env.host = &host;
  // Stored as lookups, not pointers, so the dispatcher can be built before the state and the
  // engine exist.
  env.find_state = [] { return state::find_app_state(); };
  env.find_engine = [] { return controller::find_engine(); };
  return make_program_dispatcher(std::move(env));
}

}  // namespace velmora::commands
