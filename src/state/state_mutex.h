#pragma once
// The mutex type of the three AppState locks. It keeps a per-thread count of
// AppState locks held; debug builds abort when a thread takes a second one
// (the three locks are never held together, nor one of them twice).
// Meets Lockable: use std::lock_guard / std::unique_lock.
#include <mutex>

namespace velmora::state {

class StateMutex {
 public:
  void lock();
  bool try_lock();
  void unlock();

  // How many AppState locks the calling thread holds now (0 or 1 in a correct program).
  static int held_by_this_thread();

 private:
  std::mutex m_;
};

}  // namespace velmora::state
