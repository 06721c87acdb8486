#pragma once
// Waits for a condition with a generous bound: a loaded machine only makes
// it come later, and only a fault makes a test wait the whole bound.
// Header-only.
#include <chrono>
#include <thread>

namespace velmora::testing {

inline constexpr std::chrono::seconds kEventuallyBound{60};

// Polls `done` until it holds or `bound` passes; answers done().
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds bound = kEventuallyBound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace velmora::testing
