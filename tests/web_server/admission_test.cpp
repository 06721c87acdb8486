// Who the LAN server lets in and what it answers those it does not serve
// (web_server/admission.h), without sockets: each case is a sequence of
// arrivals and departures with the decision expected at every step.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "web_server/admission.h"

namespace velmora::web_server::testing {
namespace {

using Clock = Admission::Clock;
using Entry = Admission::Entry;

// One step of a case: a connection `name` arrives from `address` (with
// `waiting_ms` since it began to wait for its head, for those that get in),
// or `name` leaves; what the arrival is told, and which one it takes the
// place of.
struct Step {
  enum Kind { kArrive, kLeave, kHeadCame } kind;
  std::string name;
  std::string address;
  Entry entry = Entry::kAdmitted;
  std::string in_place_of;  // name; empty: none
};

Step arrive(std::string name, std::string address, Entry entry, std::string in_place_of = {}) {
  return {Step::kArrive, std::move(name), std::move(address), entry, std::move(in_place_of)};
}
Step leave(std::string name) { return {Step::kLeave, std::move(name), {}}; }
// `name`'s request head came whole: it no longer waits for it.
Step head_came(std::string name) { return {Step::kHeadCame, std::move(name), {}}; }

TEST(Admission, BudgetSharesAndNewcomersAtTheBudget) {
  struct Case {
    const char* what;
    AdmissionLimits limits;
    std::vector<Step> steps;
  };
  AdmissionLimits four{4, 3, 4, 2, 8, 2};  // a budget of 4, 3 sockets per address
  const Case cases[] = {
      {"an address beyond its share is refused, others are not",
       four,
       {arrive("a1", "A", Entry::kAdmitted), arrive("a2", "A", Entry::kAdmitted), arrive("a3", "A", Entry::kAdmitted),
        arrive("a4", "A", Entry::kRefusedAtAddressShare), arrive("b1", "B", Entry::kAdmitted),
        leave("a1"), arrive("a5", "A", Entry::kAdmitted)}},
      {"a newcomer holding nothing takes the place of the longest waiting head of the flood",
       four,
       {arrive("a1", "A", Entry::kAdmitted), arrive("a2", "A", Entry::kAdmitted), arrive("a3", "A", Entry::kAdmitted),
        arrive("b1", "B", Entry::kAdmitted), arrive("c1", "C", Entry::kAdmittedInPlaceOf, "a1"),
        // A holds 2 now, C 1: C's next is refused (A holds only one more).
        arrive("c2", "C", Entry::kRefusedAtBudget),
        // D holds nothing: A holds two more, so its longest waiting one goes.
        arrive("d1", "D", Entry::kAdmittedInPlaceOf, "a2")}},
      {"a flood of equals: nobody holds two more, the newcomer is refused",
       four,
       {arrive("a1", "A", Entry::kAdmitted), arrive("b1", "B", Entry::kAdmitted), arrive("c1", "C", Entry::kAdmitted),
        arrive("d1", "D", Entry::kAdmitted), arrive("e1", "E", Entry::kRefusedAtBudget),
        arrive("a2", "A", Entry::kRefusedAtBudget)}},
      {"only connections still in their head give way; none left, the newcomer is refused",
       four,
       {arrive("a1", "A", Entry::kAdmitted), arrive("a2", "A", Entry::kAdmitted), arrive("a3", "A", Entry::kAdmitted),
        arrive("b1", "B", Entry::kAdmitted), head_came("a1"), head_came("a2"),
        arrive("c1", "C", Entry::kAdmittedInPlaceOf, "a3"), head_came("b1"), head_came("c1"),
        arrive("d1", "D", Entry::kRefusedAtBudget)}},
      {"no share limit: one address may fill the budget, and then gives way to another",
       AdmissionLimits{3, 0, 4, 2, 8, 2},
       {arrive("a1", "A", Entry::kAdmitted), arrive("a2", "A", Entry::kAdmitted), arrive("a3", "A", Entry::kAdmitted),
        arrive("a4", "A", Entry::kRefusedAtBudget), arrive("b1", "B", Entry::kAdmittedInPlaceOf, "a1")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<int> freed{0};
    auto admission = Admission::create(c.limits, [&] { ++freed; });
    struct Held {
      uint64_t id;
      std::string address;
      Clock::time_point since;
      bool in_head = true;
      Admission::PlacePtr place;
    };
    std::map<std::string, Held> held;
    uint64_t next_id = 0;
    Clock::time_point t0{};
    int left = 0;
    for (size_t n = 0; n < c.steps.size(); ++n) {
      const Step& s = c.steps[n];
      SCOPED_TRACE("step " + std::to_string(n) + " " + s.name);
      if (s.kind == Step::kLeave) {
        held.erase(s.name);
        ++left;
        EXPECT_EQ(freed, left);
        continue;
      }
      if (s.kind == Step::kHeadCame) {
        held.at(s.name).in_head = false;
        continue;
      }
      Admission::Admit a = admission->admit(s.address, [&] {
        std::vector<Admission::HeadWait> waiting;
        for (const auto& [name, h] : held)
          if (h.in_head) waiting.push_back({h.id, h.address, h.since});
        return waiting;
      });
      EXPECT_EQ(a.entry, s.entry);
      std::string victim;
      if (a.in_place_of)
        for (const auto& [name, h] : held)
          if (h.id == *a.in_place_of) victim = name;
      EXPECT_EQ(victim, s.in_place_of);
      EXPECT_EQ(a.socket != nullptr, s.entry == Entry::kAdmitted || s.entry == Entry::kAdmittedInPlaceOf);
      if (!victim.empty()) {
        held.erase(victim);  // the server ends it (answered 408) and its place is free
        ++left;
      }
      if (a.socket) held[s.name] = Held{++next_id, s.address, t0 + std::chrono::seconds(n), true, std::move(a.socket)};
      EXPECT_EQ(admission->open_sockets(), held.size());
    }
    held.clear();
    EXPECT_EQ(admission->open_sockets(), 0u);
  }
}

// The body slots and the lingering places: taken while free (an address at
// most its share), given back when their holder drops them.
TEST(Admission, SlotsAndLingeringPlacesAreBounded) {
  auto admission = Admission::create(AdmissionLimits{768, 32, 3, 2, 8, 2});
  struct Case {
    const char* what;
    std::function<Admission::PlacePtr(const std::string&)> take;
    std::vector<std::pair<std::string, bool>> takes;  // address, taken
  };
  const Case cases[] = {
      {"large bodies: two at most, one per address",
       [&](const std::string& a) { return admission->take_large_body(a); },
       {{"A", true}, {"A", false}, {"B", true}, {"C", false}}},
      {"large-path requests: eight at most, two per address",
       [&](const std::string& a) { return admission->take_large_path(a); },
       {{"A", true}, {"A", true}, {"A", false}, {"B", true}, {"B", true}, {"C", true}, {"C", true}, {"D", true},
        {"D", true}, {"E", false}}},
      {"lingering sockets: three at most, whatever their address",
       [&](const std::string&) { return admission->take_linger(); },
       {{"A", true}, {"A", true}, {"B", true}, {"C", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Admission::PlacePtr> taken;
    for (const auto& [address, expected] : c.takes) {
      Admission::PlacePtr p = c.take(address);
      EXPECT_EQ(p != nullptr, expected) << address;
      if (p) taken.push_back(std::move(p));
    }
    // Given back: the first address gets a place again.
    taken.erase(taken.begin());
    EXPECT_NE(c.take(c.takes.front().first), nullptr);
  }
  EXPECT_EQ(admission->lingering(), 0u);
}

TEST(Admission, PressureSweepFindsTheHeadsThatWaitedTooLong) {
  const Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  const auto limit = std::chrono::milliseconds(2000);
  auto at = [&](int ms_ago) { return now - std::chrono::milliseconds(ms_ago); };
  struct Case {
    const char* what;
    std::vector<Admission::HeadWait> waiting;
    std::vector<uint64_t> overdue;
    std::chrono::milliseconds next;
  };
  const Case cases[] = {
      {"nobody waits: look again one limit on", {}, {}, limit},
      {"exactly the limit is overdue", {{1, "A", at(2000)}, {2, "A", at(1999)}}, {1}, std::chrono::milliseconds(2)},
      {"the next comes due first", {{1, "A", at(500)}, {2, "B", at(1500)}, {3, "C", at(5000)}}, {3},
       std::chrono::milliseconds(501)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Admission::Overdue due = Admission::overdue(c.waiting, now, limit);
    EXPECT_EQ(due.ids, c.overdue);
    EXPECT_EQ(due.next, c.next);
  }
}

// Every way a connection ends without its request served is answered, except
// a client that is gone.
TEST(Admission, EveryUnservedConnectionIsAnswered) {
  using Text = UnservedAnswer::Text;
  struct Case {
    Unserved why;
    unsigned status;
    Text text;
  };
  const Case cases[] = {
      {Unserved::kBusy, 503, Text::kBusy},           {Unserved::kHeadLate, 408, Text::kLate},
      {Unserved::kBodyLate, 408, Text::kLate},       {Unserved::kMalformed, 400, Text::kBadRequest},
      {Unserved::kHeadTooLarge, 431, Text::kHeadTooLarge}, {Unserved::kBodyTooLarge, 413, Text::kTooLarge},
      {Unserved::kFailed, 500, Text::kInternal},     {Unserved::kClientGone, 0, Text::kNone},
  };
  for (const Case& c : cases) {
    UnservedAnswer a = answer_for(c.why);
    EXPECT_EQ(a.status, c.status) << static_cast<int>(c.why);
    EXPECT_EQ(a.text, c.text) << static_cast<int>(c.why);
  }
}

}  // namespace
}  // namespace velmora::web_server::testing
