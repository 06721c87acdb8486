/*
 * Reads the optional claim of an index-addressed command and later tests it against the room on
 * air. ClaimArg::take runs while the call is decoded, ClaimCheck runs inside the writer under the
 * main lock, and note_dropped_report then reads the refusal that the check kept.
 */
#include "commands/claim_arg.h"

#include <string>

#include "lib/log.h"

namespace velmora::commands {

Result<web_server::OutlineClaim> ClaimArg::take(Call& call) const {
  web_server::OutlineClaim claim;
  auto read = [&](std::string_view key, std::optional<std::string>& out) -> Status {
    auto found = call.arg(key);
    if (!found) return fail(found.error());
    const json::Value* v = *found;
    // Absent and null leave the field unset; an empty string is stored as a value.
    if (!v || v->is_null()) return ok();
    if (!v->is_string()) return fail(invalid_args_text(call.name(), key, "invalid type: " + v->describe() + ", expected a string"));
    out = v->as_string();
    return ok();
  };
  if (Status s = read("room", claim.room); !s) return fail(s.error());
  if (Status s = read("sec_path", claim.sec_path); !s) return fail(s.error());
  if (Status s = read("item_key", claim.item_key); !s) return fail(s.error());
  if (Status s = read("outline_rev", claim.outline_rev); !s) return fail(s.error());
  return claim;
}

bool ClaimCheck::operator()() {
  refusal = web_server::claim_refusal_locked(state, sec, item, claim);
  return static_cast<bool>(refusal);
}

void note_dropped_report(std::string_view command, uint64_t s, uint64_t i, const ClaimCheck& check) {
  // The refusal starts as ok, so a check that never ran logs nothing either.
  if (check.refusal) return;
  log_line("[velmora] 丢弃过时的窗口报告 " + std::string(command) + "(s=" + std::to_string(s) +
           ", i=" + std::to_string(i) + ")：" + check.refusal.error());
}

}  // namespace velmora::commands
