#pragma once
// Orders cues decided off the main thread with the main thread's own work.
//
// A cue from the LAN may be decided on the thread that read its request, so
// that its state frame goes out without waiting for the main thread. That is
// safe only while the main thread is between events (it reads and changes
// nothing of what is on air) and has nothing queued: the cue's plan and
// records are then made under the gate, and its window work is queued here.
// The main thread runs that work at the start of its next span of work, before
// anything of its own, so windows change in the order the cues were decided.
//
// Ownership: one gate per host (host::Host::on_air_gate); it lives as long as
// the host.
// Threads: Span and run_window_work on the main thread only; the rest on any
// thread.
// Locks: the gate's own mutex is taken first, before any AppState or engine
// record lock (a decision made under the gate takes those), and never while the
// main thread holds one: a span is entered only from the event loop, or from
// code that holds no lock. Work inside run_if_idle must make no host call that
// waits for the main thread (that thread may be waiting for the gate).
#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace velmora::host {

// The gate's counts, shared with the closures that are still queued.
struct OnAirGateCounts {
  std::mutex mu;                    // held by a decision and by a span's entry and exit
  int main_spans = 0;               // guarded by mu: 1 while the main thread is inside a span
  std::atomic<size_t> queued{0};    // closures queued for the main thread (no lock: a post never waits)
};

class OnAirGate {
 public:
  OnAirGate() : counts_(std::make_shared<OnAirGateCounts>()) {}
  OnAirGate(const OnAirGate&) = delete;
  OnAirGate& operator=(const OnAirGate&) = delete;

  // Main thread: one span of work (an event, a queued closure, a shortcut).
  // Spans nest; the outermost waits for a decision being made under the gate,
  // then runs the queued window work, before the span's own work starts.
  class Span {
   public:
    explicit Span(OnAirGate& gate);
    ~Span();
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;

   private:
    OnAirGate& gate_;
    bool outer_ = false;
  };

  // A closure queued for the main thread: held from the post until the
  // closure is gone (run or dropped), so nothing is decided ahead of it.
  // It may outlive the gate (a closure left in a queue at the end).
  class QueuedWork {
   public:
    explicit QueuedWork(OnAirGate& gate);
    ~QueuedWork();
    QueuedWork(const QueuedWork&) = delete;
    QueuedWork& operator=(const QueuedWork&) = delete;

   private:
    std::shared_ptr<struct OnAirGateCounts> counts_;
  };

  // Not on the main thread: runs `decide` under the gate when the main thread
  // is between events and has no closure queued, and answers true; otherwise
  // answers false at once without running it.
  bool run_if_idle(const std::function<void()>& decide);
  // From inside run_if_idle's `decide`: window work for the main thread, run
  // in the order queued, at the start of its next span.
  void queue_window_work(std::function<void()> work);
  // Main thread: runs the queued window work now (Span does this itself).
  void run_window_work();
  // Window work queued and not yet run.
  size_t window_work_waiting();

 private:
  int span_depth_ = 0;  // main thread only: nesting of spans
  std::shared_ptr<OnAirGateCounts> counts_;
  std::mutex work_mu_;      // leaf: guards work_
  std::deque<std::function<void()>> work_;
};

}  // namespace velmora::host
