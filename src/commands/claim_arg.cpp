#include "commands/claim_arg.h"

namespace velmora::commands {

Result<web_server::OutlineClaim> ClaimArg::take(Call& call) const {
  web_server::OutlineClaim claim;
  auto read = [&](std::string_view key, std::optional<std::string>& out) -> Status {
    auto found = call.arg(key);
    if (!found) return fail(found.error());
    const json::Value* v = *found;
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

}  // namespace velmora::commands
