#pragma once
// The diagnostics list: the newest 80 lines pushed by the front end (diag_push)
// and by the cue engine, shown by the diagnostics report. Process-wide, in
// memory only, behind its own lock (taken alone, never with another lock held
// inside it). Every function may be called from any thread.
#include <cstddef>
#include <string>
#include <vector>

namespace velmora::commands {

inline constexpr size_t kDiagLogLines = 80;

// Appends the line exactly as given; when more than 80 lines are held the
// oldest go. Cannot fail.
void diag_log_push(std::string line);
// The held lines, oldest first.
std::vector<std::string> diag_log_lines();
// Empties the list (tests).
void diag_log_clear();

}  // namespace velmora::commands
