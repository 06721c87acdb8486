#pragma once
// Whether a thread of this process is blocked waiting for descriptors (poll,
// select, epoll), read from /proc/self/task/<tid>/syscall: a test's way to
// know that a call on that thread has come to its waiting point, without a
// pause that only a quiet machine makes long enough. Header-only.
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace velmora::testing {

// The calling thread's id, for another thread to ask about it.
inline pid_t this_thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

inline bool waiting_for_descriptors(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  if (!(in >> first) || first.empty() || first.find_first_not_of("0123456789") != std::string::npos) return false;
  const long n = std::stol(first);
  for (long waits : {
#ifdef SYS_poll
           static_cast<long>(SYS_poll),
#endif
#ifdef SYS_select
           static_cast<long>(SYS_select),
#endif
#ifdef SYS_epoll_wait
           static_cast<long>(SYS_epoll_wait),
#endif
           static_cast<long>(SYS_ppoll), static_cast<long>(SYS_pselect6), static_cast<long>(SYS_epoll_pwait)})
    if (n == waits) return true;
  return false;
}

}  // namespace velmora::testing
