#pragma once
// The pid of a process that has ended (a child that exited and was reaped),
// for names that record their writer's pid. Header-only.
#include <sys/wait.h>
#include <unistd.h>

namespace velmora::testing {

inline long dead_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return static_cast<long>(pid);
}

}  // namespace velmora::testing
