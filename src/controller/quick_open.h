#pragma once
// Quick-open items (".open" files): a target to open, or with a "#!run" line
// a command to run. Linux: the target goes to xdg-open as one argument (no
// shell ever parses it); a command is written to a fresh private script in
// the temporary folder and run with /bin/sh. Lines for another platform
// ("win:", "mac:", ASCII case-insensitive) are skipped. Any thread.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::controller {

struct QuickOpen {
  std::string command;  // trimmed, never empty
  bool run = false;     // a line reads "#!run"
};

// None when no line qualifies.
std::optional<QuickOpen> parse_quick_open(std::string_view text);

// Opens the target with xdg-open; not waited for; errors ignored.
void shell_open(const std::string& target);

// Writes "#!/bin/sh\n{command}\n" to a new file "velmora-run-{ms}-XXXXXX" in
// `dir` (created exclusively, mode 0700) and gives its path; none when it
// cannot be written.
std::optional<std::filesystem::path> write_run_script(const std::filesystem::path& dir, const std::string& command);

// Runs the parsed file: shell_open, or a script started with /bin/sh in the
// temporary folder. Not waited for; errors end it silently.
void run_quick_open(const QuickOpen& q);

// The quick-open file `file` of the room folder `room_folder`, whose bytes the
// caller read once: parsed and run, except a "#!run" file that arrived from
// outside and waits for confirmation (room/run_confirm.h); that one is not
// run and `diag` gets "快捷打开未运行（待确认的导入命令）：{file}". Answers true
// when something was started.
bool run_quick_open_file(const std::filesystem::path& room_folder, const std::string& file, std::string_view bytes,
                         const std::function<void(std::string)>& diag);

}  // namespace velmora::controller
