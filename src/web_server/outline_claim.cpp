#include "web_server/outline_claim.h"

#include "lib/log.h"
#include "state/app_state.h"
#include "web_server/outline_fragment.h"
#include "web_server/replies.h"

namespace velmora::web_server {

namespace {

std::optional<std::string> text_member(const json::Value& body, std::string_view key) {
  const json::Value* v = body.is_object() ? body.find(key) : nullptr;
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

std::string first_file(const Item& item) { return item.files.empty() ? std::string() : item.files.front(); }

}  // namespace

OutlineClaim read_outline_claim(const json::Value& body) {
  return {text_member(body, "sec_path"), text_member(body, "outline_rev"), text_member(body, "item_key")};
}

bool section_claim_holds(AppState* state, uint64_t sec, const OutlineClaim& claim) {
  if (!claim.sec_path && !claim.outline_rev) return true;
  if (!state) return false;
  auto lock = state->lock_main();
  const auto& sections = state->room.sections;
  if (claim.sec_path && (sec >= sections.size() || sections[sec].path != *claim.sec_path)) return false;
  if (claim.outline_rev &&
      outline_revision(state->config.current_room, sections) != *claim.outline_rev)
    return false;
  return true;
}

bool item_claim_holds(AppState* state, uint64_t s, uint64_t i, const OutlineClaim& claim) {
  if (!claim.item_key) return true;
  if (!state) return false;
  auto lock = state->lock_main();
  const auto& sections = state->room.sections;
  if (s >= sections.size() || i >= sections[s].items.size()) return false;
  return sections[s].path + "/" + first_file(sections[s].items[i]) == *claim.item_key;
}

void refuse_stale_claim(Exchange& ex, std::string_view what) {
  log_line("[web] 页面的大纲已过时，拒绝 " + std::string(what));
  respond_json(ex, kStaleOutlineStatus, json_reply(false, kStaleOutlineText));
}

}  // namespace velmora::web_server
