#pragma once
// Runs tests/workspace/command_child (the program's start and its commands in
// a process of its own, with the file-system kill shim) and reads what it
// printed. Header-only: the crash tests and bench/kill_campaign_bench.cpp
// share it.
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "lib/json_value.h"
#include "platform/process.h"

namespace velmora::testing {

struct ChildAnswer {
  bool ok = false;
  std::string payload;
};

struct ChildRun {
  bool finished = false;  // ran to its end (not killed)
  int exit_code = -1;
  bool timed_out = false;             // killed at the time limit (a hang)
  int start_error = 0;                // errno when it could not be started
  std::string err;                    // its standard error
  std::optional<json::Value> start;   // the view after the start
  int begun = 0;                      // the last command begun (from 1)
  std::vector<ChildAnswer> answers;   // of the commands that answered
  std::vector<json::Value> views;     // after each command that answered
  std::vector<long> steps;            // file-system changes of each command that answered
};

using ChildCommands = std::vector<std::pair<std::string, std::string>>;

// `kill`: "0", "N", "sN" or "aN" (see command_child.cpp). The child's
// per-user folder is `config_home`/velmora and its home `home`.
// `folders`: whose room folders the views list (COMMAND_CHILD_FOLDERS).
// `prefix`: a program that runs the child (its arguments follow), such as a
// shell that first limits it.
inline ChildRun run_command_child(const std::string& program, const std::filesystem::path& config_home,
                                  const std::filesystem::path& home, const std::string& kill,
                                  const ChildCommands& commands = {}, const std::vector<std::string>& folders = {},
                                  const std::vector<std::string>& prefix = {}) {
  std::vector<std::string> argv = prefix;
  argv.push_back(program);
  argv.push_back(kill);
  for (const auto& [name, args] : commands) {
    argv.push_back(name);
    argv.push_back(args);
  }
  platform::ChildOptions options;
  options.discard_stdin = true;
  std::string folder_lines;
  for (const std::string& f : folders) folder_lines += f + "\n";
  options.env = {{"XDG_CONFIG_HOME", config_home.string()}, {"HOME", home.string()},
                 {"COMMAND_CHILD_FOLDERS", folder_lines}};
  options.time_limit = std::chrono::minutes(2);  // only a hang reaches it
  platform::ProcessOutput out = platform::run_child(argv, options);
  ChildRun run;
  run.exit_code = out.exit_code;
  run.timed_out = out.timed_out;
  run.start_error = out.started ? 0 : out.start_error;
  run.finished = out.exit_code == 0;
  run.err = out.err;
  std::istringstream lines(out.out);
  for (std::string line; std::getline(lines, line);) {
    auto rest = [&](size_t n) { return line.substr(std::min(line.size(), n)); };
    if (line.starts_with("START ")) {
      if (auto v = json::parse_strict(rest(6))) run.start = std::move(*v);
    } else if (line.starts_with("BEGIN ")) {
      run.begun = std::stoi(rest(6));
    } else if (line.starts_with("ANSWER ")) {
      std::string tail = rest(7);
      tail = tail.substr(std::min(tail.size(), tail.find(' ') + 1));
      run.answers.push_back({tail.starts_with("ok "), tail.substr(std::min(tail.size(), tail.find(' ') + 1))});
    } else if (line.starts_with("VIEW ")) {
      std::string tail = rest(5);
      if (auto v = json::parse_strict(tail.substr(std::min(tail.size(), tail.find(' ') + 1))))
        run.views.push_back(std::move(*v));
    } else if (line.starts_with("STEPS ")) {
      std::string tail = rest(6);
      run.steps.push_back(std::stol(tail.substr(std::min(tail.size(), tail.find(' ') + 1))));
    }
  }
  return run;
}

}  // namespace velmora::testing
