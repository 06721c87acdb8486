#pragma once
// Child processes, always started from an argument list (never a shell string).
// All functions are thread-safe.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora::platform {

struct ProcessOutput {
  int exit_code = -1;  // -1 when it could not start or ended by a signal
  bool started = false;
  int start_error = 0;  // errno of a failed start (ENOENT, EACCES, ...)
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up on PATH when it has no "/"), feeds `input` to its
// standard input, waits for it and collects both outputs. Blocks the caller.
ProcessOutput run_process(const std::vector<std::string>& argv, const std::string& input = {},
                          const std::optional<std::filesystem::path>& cwd = std::nullopt);

// Starts argv without waiting; the child is reaped by a background waiter so it
// never lingers as a zombie. False when it could not be started.
bool spawn_detached(const std::vector<std::string>& argv);

}  // namespace velmora::platform
