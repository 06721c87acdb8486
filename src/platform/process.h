#pragma once
// Child processes, always started from an argument list (never a shell string).
// All functions are thread-safe.
#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace velmora::platform {

struct ProcessOutput {
  int exit_code = -1;  // -1 when it could not start or ended by a signal
  bool started = false;
  int start_error = 0;  // errno of a failed start (ENOENT, EACCES, ...)
  std::string out;
  std::string err;
  bool timed_out = false;  // run_child: the time limit passed and the group was killed
  bool cancelled = false;  // run_child: `cancel` was requested and the group was killed
};

// What run_child does with a child. The child leads a process group of its own;
// when the time limit passes or `cancel` is requested, the whole group (the child
// and whatever it started) is killed with SIGKILL and reaped before the call
// answers, so nothing is left behind.
struct ChildOptions {
  std::string input;              // written to standard input, which is then closed
  bool discard_stdin = false;     // standard input is /dev/null (`input` unused)
  bool discard_stderr = false;    // standard error goes to /dev/null (`err` stays empty)
  // Environment entries set (or replaced) on top of the inherited environment.
  std::vector<std::pair<std::string, std::string>> env;
  // Covers the whole run, from the start to the end of both outputs. None: no limit.
  std::optional<std::chrono::milliseconds> time_limit;
  std::stop_token cancel;
  // Non-empty: the child also inherits the read end of a pipe as file
  // descriptor 3, named by this environment variable ("3"). The pipe reaches
  // its end as soon as this process lets go of the child: run_child returning,
  // or this process ending in any way (a crash included). A child that watches
  // it can end itself, and what it started, when it is abandoned.
  std::string lifeline_env;
};

// Runs argv[0] (looked up on PATH when it has no "/") as described by ChildOptions,
// collects its outputs and waits for it. Blocks the caller; any thread.
ProcessOutput run_child(const std::vector<std::string>& argv, const ChildOptions& options);

// Kills the process group of every child that run_child is running now; each
// of those calls then answers with `cancelled`. Children started later are not
// affected. Any thread (the program calls it on its way out, so no recognition
// or install outlives it).
void kill_running_children();

// Kills with SIGKILL every process descended from this one (children of any
// kind, the web engine's helper processes and what they started included),
// as found in /proc. For a way out that must not leave them to meet a broken
// connection on their own (a helper that then aborts dumps its core). Any
// thread; blocks on /proc.
void kill_descendants();

// Runs argv[0] (looked up on PATH when it has no "/"), feeds `input` to its
// standard input, waits for it and collects both outputs. Blocks the caller.
ProcessOutput run_process(const std::vector<std::string>& argv, const std::string& input = {},
                          const std::optional<std::filesystem::path>& cwd = std::nullopt);

// Starts argv without waiting; the child is reaped by a background waiter so it
// never lingers as a zombie. False when it could not be started.
bool spawn_detached(const std::vector<std::string>& argv);

}  // namespace velmora::platform
