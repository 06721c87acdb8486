#pragma once
// A test's thread that never outlives its scope: leaving it by any way (a
// failed ASSERT returns at once) runs `let_go`, what the thread may be
// waiting for, and joins. A std::thread still joinable at its end calls
// std::terminate: the whole test binary aborts, and the cases after the
// failed one never run.
#include <functional>
#include <thread>
#include <utility>

namespace velmora::testing {

class JoinedThread {
 public:
  template <class F>
  explicit JoinedThread(F&& body, std::function<void()> let_go = {})
      : let_go_(std::move(let_go)), thread_(std::forward<F>(body)) {}
  ~JoinedThread() {
    if (!thread_.joinable()) return;
    if (let_go_) let_go_();
    thread_.join();
  }
  JoinedThread(const JoinedThread&) = delete;
  JoinedThread& operator=(const JoinedThread&) = delete;
  void join() { thread_.join(); }

 private:
  std::function<void()> let_go_;
  std::thread thread_;
};

}  // namespace velmora::testing
