#pragma once
// The lifetime of an object whose closures run on other threads or later on
// the same one (task pool work, scheduled timers, posts to the main thread):
// such a closure captures `this`, so it must never run once the object is
// gone, nor may the object go while the closure runs.
//
//   class Engine { ... Lifetime life_; };   // the last member: it ends first
//   spawn(life_.guard([this] { use(members_); }));
//
// A guarded closure takes a pass when it starts: it runs only while the owner
// has not ended, and end() (also run by the destructor) refuses new passes,
// then waits until every pass held by another thread is given back. So the
// owner's other members are still there for a closure that runs, and a
// closure that starts afterwards does nothing. The shared part lives as long
// as the last copy of a guarded closure, wherever that is kept.
//
// Threads: guard, end and the guarded closures from any thread. end() must not
// be called while another thread's pass waits for the caller (a closure that
// blocks on the ending thread would never give its pass back). A pass held by
// the ending thread itself (end() reached from inside a guarded closure) is
// not waited for.
#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace velmora {

class Lifetime {
 public:
  Lifetime() : shared_(std::make_shared<Shared>()) {}
  ~Lifetime() { end(); }
  Lifetime(const Lifetime&) = delete;
  Lifetime& operator=(const Lifetime&) = delete;

  // `fn` wrapped: a copyable closure that runs `fn` with its arguments while
  // the owner lives and does nothing after end(). Its result is dropped.
  template <class Fn>
  auto guard(Fn fn) const {
    return [shared = shared_, fn = std::move(fn)](auto&&... args) mutable {
      Pass pass(*shared);
      if (pass) fn(std::forward<decltype(args)>(args)...);
    };
  }

  // Refuses new passes and waits for the passes other threads hold. Idempotent.
  void end() {
    std::unique_lock lock(shared_->mu);
    shared_->ended = true;
    const auto me = std::this_thread::get_id();
    shared_->cv.wait(lock, [&] {
      return std::all_of(shared_->holders.begin(), shared_->holders.end(),
                         [&](std::thread::id id) { return id == me; });
    });
  }

  bool ended() const {
    std::lock_guard lock(shared_->mu);
    return shared_->ended;
  }

 private:
  struct Shared {
    std::mutex mu;  // leaf: nothing else is taken under it
    std::condition_variable cv;
    bool ended = false;
    std::vector<std::thread::id> holders;  // one entry per pass held
  };

  class Pass {
   public:
    explicit Pass(Shared& s) : s_(s) {
      std::lock_guard lock(s_.mu);
      if (s_.ended) return;
      s_.holders.push_back(std::this_thread::get_id());
      held_ = true;
    }
    ~Pass() {
      if (!held_) return;
      {
        std::lock_guard lock(s_.mu);
        auto it = std::find(s_.holders.begin(), s_.holders.end(), std::this_thread::get_id());
        if (it != s_.holders.end()) s_.holders.erase(it);
      }
      s_.cv.notify_all();
    }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    explicit operator bool() const { return held_; }

   private:
    Shared& s_;
    bool held_ = false;
  };

  std::shared_ptr<Shared> shared_;
};

}  // namespace velmora
