#pragma once
// A full disk for the process while the object lives: every write that would
// make a file larger than zero bytes fails with EFBIG (RLIMIT_FSIZE, with
// SIGXFSZ ignored so the process is not stopped), as writes on a full disk
// fail with ENOSPC. Creating files, renames and removals still work, as they
// mostly do on a full disk. Header-only; one at a time, on the test's thread.
#include <signal.h>
#include <sys/resource.h>

#include <stdexcept>

namespace velmora::testing {

class DiskFull {
 public:
  DiskFull() {
    if (::getrlimit(RLIMIT_FSIZE, &old_) != 0) throw std::runtime_error("getrlimit");
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &old_action_);
    struct rlimit none = old_;
    none.rlim_cur = 0;
    if (::setrlimit(RLIMIT_FSIZE, &none) != 0) throw std::runtime_error("setrlimit");
  }
  ~DiskFull() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::sigaction(SIGXFSZ, &old_action_, nullptr);
  }
  DiskFull(const DiskFull&) = delete;
  DiskFull& operator=(const DiskFull&) = delete;

 private:
  struct rlimit old_ {};
  struct sigaction old_action_ {};
};

}  // namespace velmora::testing
