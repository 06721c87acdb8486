/*
 * Keeps the lines in one mutex-guarded deque; push, read and clear each hold its lock for their
 * whole access.
 */
#include "commands/diag_log.h"

#include <deque>
#include <mutex>

namespace velmora::commands {

namespace {

struct DiagLog {
  std::mutex mu;
  std::deque<std::string> lines;
};

DiagLog& diag_log() {
  // Built on first use; C++ runs this initializer once even if threads race here.
  static DiagLog log;
  return log;
}

}  // namespace

void diag_log_push(std::string line) {
  auto& log = diag_log();
  std::lock_guard lock(log.mu);
  log.lines.push_back(std::move(line));
  while (log.lines.size() > kDiagLogLines) log.lines.pop_front();
}

std::vector<std::string> diag_log_lines() {
  auto& log = diag_log();
  std::lock_guard lock(log.mu);
  return {log.lines.begin(), log.lines.end()};
}

void diag_log_clear() {
  auto& log = diag_log();
  std::lock_guard lock(log.mu);
  log.lines.clear();
}

}  // namespace velmora::commands
