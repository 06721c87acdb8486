#pragma once
// The claim an index-addressed command carries (web_server/outline_claim.h):
// "room", "sec_path", "item_key" and "outline_rev", each an optional string.
// A call without them (an older page, a script) has an empty claim, which
// always holds. A key given with another type than a string (or null) is
// refused with the invalid-arguments text.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "commands/command_table.h"
#include "web_server/outline_claim.h"

namespace velmora::commands {

struct ClaimArg {
  using value = web_server::OutlineClaim;
  Result<value> take(Call& call) const;
  static value&& pass(value& v) { return std::move(v); }
  void params(Params& out) const {
    for (const char* key : {"room", "sec_path", "item_key", "outline_rev"}) out.push_back({key, kJsonNull | kJsonString});
  }
};

// The check a writer runs as its `still_meant`, under the main lock the
// writer holds, in the turn that acts: whether the claim still names section
// `sec` / item `item` of the room on air. `refusal` keeps the reason
// (claim_refusal_locked) for the answer.
struct ClaimCheck {
  const AppState& state;
  const web_server::OutlineClaim& claim;
  std::optional<uint64_t> sec;
  std::optional<std::pair<uint64_t, uint64_t>> item;
  Status refusal = ok();
  bool operator()();
};

// A report of an overlay window (its hiding, the end of its play, a timed
// cue, a subtitle line, a fly) is not an operator's action: one whose claim
// did not hold was dropped, and this writes the one log line that says so.
// Nothing when `check` held.
void note_dropped_report(std::string_view command, uint64_t s, uint64_t i, const ClaimCheck& check);

}  // namespace velmora::commands
