/*
 * Keeps a decision made on another thread from overlapping the main thread's spans. Both meet at
 * one mutex: a span raises main_spans under it, and a decision holds it from the idle check to its
 * end. Window work left by a decision waits in a deque that the next outermost span empties.
 */
#include "host/on_air_gate.h"

namespace velmora::host {

OnAirGate::Span::Span(OnAirGate& gate) : gate_(gate) {
  if (gate_.span_depth_++ > 0) return;
  outer_ = true;
  {
    // Waits only while a decision is being made under the gate (no host call,
    // microseconds).
    std::lock_guard lock(gate_.counts_->mu);
    ++gate_.counts_->main_spans;
  }
  gate_.run_window_work();
}

OnAirGate::Span::~Span() {
  --gate_.span_depth_;
  if (!outer_) return;
  std::lock_guard lock(gate_.counts_->mu);
  --gate_.counts_->main_spans;
}

OnAirGate::QueuedWork::QueuedWork(OnAirGate& gate) : counts_(gate.counts_) { counts_->queued.fetch_add(1); }

OnAirGate::QueuedWork::~QueuedWork() { counts_->queued.fetch_sub(1); }

bool OnAirGate::run_if_idle(const std::function<void()>& decide) {
  std::lock_guard lock(counts_->mu);
  if (counts_->main_spans > 0 || counts_->queued.load() > 0) return false;
  decide();
  return true;
}

void OnAirGate::queue_window_work(std::function<void()> work) {
  std::lock_guard lock(work_mu_);
  work_.push_back(std::move(work));
}

void OnAirGate::run_window_work() {
  for (;;) {
    std::function<void()> next;
    {
      std::lock_guard lock(work_mu_);
      if (work_.empty()) return;
      next = std::move(work_.front());
      work_.pop_front();
    }
    // Runs with work_mu_ released, so a closure may queue more work, which this loop then runs as
    // well.
    next();
  }
}

size_t OnAirGate::window_work_waiting() {
  std::lock_guard lock(work_mu_);
  return work_.size();
}

}  // namespace velmora::host
