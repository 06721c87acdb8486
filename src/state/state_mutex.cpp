#include "state/state_mutex.h"

#include <cassert>

namespace velmora::state {

namespace {
thread_local int t_held = 0;
}  // namespace

void StateMutex::lock() {
  assert(t_held == 0 && "two AppState locks taken by one thread");
  m_.lock();
  ++t_held;
}

bool StateMutex::try_lock() {
  assert(t_held == 0 && "two AppState locks taken by one thread");
  if (!m_.try_lock()) return false;
  ++t_held;
  return true;
}

void StateMutex::unlock() {
  --t_held;
  m_.unlock();
}

int StateMutex::held_by_this_thread() { return t_held; }

}  // namespace velmora::state
