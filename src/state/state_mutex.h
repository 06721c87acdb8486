#pragma once
// Ranked mutexes: the lock order of the program, checked at run time.
//
// Every RankedMutex has a rank. A thread may take one only while every ranked
// lock it already holds has a LOWER rank; taking (or trying) a lock of equal or
// lower rank aborts the process with a message naming both locks. Locks of one
// rank are therefore never held together, nor one of them twice.
// The order (lock_rank below, lowest = taken first):
//   kAutoPlayCursor - the cue engine's auto-play cursor, taken before the
//                     AppState lock where both are needed;
//   kMicSwitch      - the cue engine's microphone switch, held across the
//                     sound server's calls; only the microphone flag's
//                     AppState lock is taken under it;
//   kAppState       - the three AppState locks (main, hotkey, microphone):
//                     one rank, so a thread holds at most one of them;
//   kEngineRecord   - the cue engine's small process-wide records, taken one
//                     at a time, possibly inside an AppState lock.
// A new lock takes a rank between these so that every path takes locks in
// rising rank. Unranked leaf locks (std::mutex taken last, holding nothing
// else) need no rank.
//
// The check is compiled in when VELMORA_LOCK_CHECKS is defined (CMake option
// VELMORA_LOCK_CHECKS, on by default; a release package may turn it off).
// Counting the locks a thread holds is always on.
// Meets Lockable: use std::lock_guard / std::unique_lock.
#include <mutex>

namespace velmora::state {

namespace lock_rank {
inline constexpr int kAutoPlayCursor = 50;
inline constexpr int kMicSwitch = 60;
inline constexpr int kAppState = 100;
inline constexpr int kEngineRecord = 150;
}  // namespace lock_rank

#ifdef VELMORA_LOCK_CHECKS
inline constexpr bool kLockChecks = true;
#else
inline constexpr bool kLockChecks = false;
#endif

class RankedMutex {
 public:
  // `name` is shown in the abort message; a string literal (not owned, lives forever).
  RankedMutex(int rank, const char* name) : rank_(rank), name_(name) {}
  RankedMutex(const RankedMutex&) = delete;
  RankedMutex& operator=(const RankedMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();

  int rank() const { return rank_; }

  // How many ranked locks of `rank` the calling thread holds now.
  static int held_with_rank(int rank);
  // How many ranked locks of any rank the calling thread holds now.
  static int held_by_this_thread();

 private:
  void check_order() const;
  void note_taken();

  const int rank_;
  const char* const name_;
  std::mutex m_;
};

// The mutex type of the three AppState locks (rank lock_rank::kAppState).
class StateMutex : public RankedMutex {
 public:
  StateMutex() : RankedMutex(lock_rank::kAppState, "AppState lock") {}

  // How many AppState locks the calling thread holds now (0 or 1 in a correct program).
  static int held_by_this_thread() { return held_with_rank(lock_rank::kAppState); }
};

}  // namespace velmora::state
