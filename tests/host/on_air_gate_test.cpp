// The on-air gate: when a decision off the main thread is allowed, and the
// order in which the main thread runs the window work it queued.
#include "host/on_air_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::host {
namespace {

// Runs `decide` under the gate from a thread of its own, as the LAN server does.
bool decide_elsewhere(OnAirGate& gate, const std::function<void()>& decide) {
  bool ran = false;
  std::thread([&] { ran = gate.run_if_idle(decide); }).join();
  return ran;
}

TEST(OnAirGate, DecidesOnlyWhileTheMainThreadIsBetweenEventsWithNothingQueued) {
  OnAirGate gate;
  int decisions = 0;
  auto decide = [&] { ++decisions; };
  EXPECT_TRUE(decide_elsewhere(gate, decide));
  {
    OnAirGate::Span span(gate);
    EXPECT_FALSE(decide_elsewhere(gate, decide)) << "the main thread is inside an event";
  }
  {
    std::optional<OnAirGate::QueuedWork> queued(gate);
    EXPECT_FALSE(decide_elsewhere(gate, decide)) << "a closure waits for the main thread";
    queued.reset();
  }
  EXPECT_TRUE(decide_elsewhere(gate, decide));
  EXPECT_EQ(decisions, 2);
}

TEST(OnAirGate, QueuedWindowWorkRunsInOrderBeforeTheNextSpansOwnWork) {
  OnAirGate gate;
  std::vector<std::string> order;
  ASSERT_TRUE(decide_elsewhere(gate, [&] { gate.queue_window_work([&] { order.push_back("first cue"); }); }));
  ASSERT_TRUE(decide_elsewhere(gate, [&] { gate.queue_window_work([&] { order.push_back("second cue"); }); }));
  EXPECT_TRUE(order.empty()) << "window work waits for the main thread";
  EXPECT_EQ(gate.window_work_waiting(), 2u);
  {
    OnAirGate::Span span(gate);
    order.push_back("the event's own work");
    {
      OnAirGate::Span nested(gate);
      order.push_back("nested");
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"first cue", "second cue", "the event's own work", "nested"}));
  EXPECT_EQ(gate.window_work_waiting(), 0u);
}

TEST(OnAirGate, TheMainThreadWaitsForADecisionBeingMade) {
  OnAirGate gate;
  std::atomic<bool> deciding{false}, decided{false};
  std::thread other([&] {
    EXPECT_TRUE(gate.run_if_idle([&] {
      deciding = true;
      // Holds the decision half made: a span that does not wait for it begins meanwhile.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      gate.queue_window_work([] {});
      decided = true;
    }));
  });
  while (!deciding) std::this_thread::yield();
  {
    OnAirGate::Span span(gate);
    EXPECT_TRUE(decided) << "a span began while a decision was half made";
    EXPECT_EQ(gate.window_work_waiting(), 0u) << "and did not run its window work first";
  }
  other.join();
}

TEST(OnAirGate, AClosureLeftQueuedMayOutliveTheGate) {
  std::optional<OnAirGate::QueuedWork> left;
  {
    OnAirGate gate;
    left.emplace(gate);
  }
  left.reset();  // no use of the gone gate (ASan would say)
}

}  // namespace
}  // namespace velmora::host
