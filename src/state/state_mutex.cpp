#include "state/state_mutex.h"

#include <cstdio>
#include <cstdlib>

namespace velmora::state {

namespace {

// The ranked locks the calling thread holds, in the order taken. Ranks rise
// along the list when the order is kept; a short fixed array, as no correct
// path holds more than a few.
struct Held {
  const RankedMutex* lock;
  const char* name;
  int rank;
};
constexpr int kMaxHeld = 16;
thread_local Held t_held[kMaxHeld];
thread_local int t_count = 0;

[[noreturn]] void die(const char* what) {
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void RankedMutex::check_order() const {
  if constexpr (kLockChecks) {
    for (int i = 0; i < t_count; ++i) {
      if (t_held[i].rank < rank_) continue;
      char text[256];
      std::snprintf(text, sizeof text,
                    "lock order violated: taking %s (rank %d) while this thread holds %s (rank %d)%s", name_,
                    rank_, t_held[i].name, t_held[i].rank,
                    t_held[i].lock == this ? " (the same lock)" : "");
      die(text);
    }
  }
}

void RankedMutex::note_taken() {
  if (t_count == kMaxHeld) die("lock order: more than 16 ranked locks held by one thread");
  t_held[t_count++] = Held{this, name_, rank_};
}

void RankedMutex::lock() {
  check_order();
  m_.lock();
  note_taken();
}

bool RankedMutex::try_lock() {
  check_order();
  if (!m_.try_lock()) return false;
  note_taken();
  return true;
}

void RankedMutex::unlock() {
  // Locks may be released in any order (a unique_lock let go early).
  for (int i = t_count - 1; i >= 0; --i) {
    if (t_held[i].lock != this) continue;
    for (int j = i; j + 1 < t_count; ++j) t_held[j] = t_held[j + 1];
    --t_count;
    break;
  }
  m_.unlock();
}

int RankedMutex::held_with_rank(int rank) {
  int n = 0;
  for (int i = 0; i < t_count; ++i) n += t_held[i].rank == rank;
  return n;
}

int RankedMutex::held_by_this_thread() { return t_count; }

}  // namespace velmora::state
