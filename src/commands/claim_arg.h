#pragma once
// The claim an index-addressed command carries (web_server/outline_claim.h):
// "room", "sec_path", "item_key" and "outline_rev", each an optional string.
// A call without them (an older page, a script) has an empty claim, which
// always holds. A key given with another type than a string (or null) is
// refused with the invalid-arguments text.
#include "commands/command_table.h"
#include "web_server/outline_claim.h"

namespace velmora::commands {

struct ClaimArg {
  using value = web_server::OutlineClaim;
  Result<value> take(Call& call) const;
  static value&& pass(value& v) { return std::move(v); }
};

}  // namespace velmora::commands
