/*
 * Compares what a page believed about a section or item with the room as it stands, before an
 * index is acted on. The request body becomes optional fields, and a field that is absent is not
 * compared. The _locked checks rely on the caller holding the main lock, while section_claim_holds
 * and item_claim_holds take it for the one comparison, so their answer describes the room only up
 * to their return.
 */
#include "web_server/outline_claim.h"

#include "lib/log.h"
#include "state/app_state.h"
#include "web_server/outline_fragment.h"
#include "web_server/replies.h"

namespace velmora::web_server {

namespace {

// A member of another type counts as absent, as does every member of a body that is no object, so
// the claim then demands nothing about it.
std::optional<std::string> text_member(const json::Value& body, std::string_view key) {
  const json::Value* v = body.is_object() ? body.find(key) : nullptr;
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

std::string first_file(const Item& item) { return item.files.empty() ? std::string() : item.files.front(); }

}  // namespace

OutlineClaim read_outline_claim(const json::Value& body) {
  return {text_member(body, "sec_path"), text_member(body, "outline_rev"), text_member(body, "item_key"),
          text_member(body, "room")};
}

bool section_claim_holds_locked(const AppState& state, uint64_t sec, const OutlineClaim& claim) {
  if (claim.room && *claim.room != state.room.name) return false;
  const auto& sections = state.room.sections;
  // The bound is tested before the path is read, so an index past the end fails a path claim.
  if (claim.sec_path && (sec >= sections.size() || sections[sec].path != *claim.sec_path)) return false;
  if (claim.outline_rev && outline_revision(state.config.current_room, sections) != *claim.outline_rev)
    return false;
  return true;
}

bool item_claim_holds_locked(const AppState& state, uint64_t s, uint64_t i, const OutlineClaim& claim) {
  if (claim.room && *claim.room != state.room.name) return false;
  if (!claim.item_key) return true;
  const auto& sections = state.room.sections;
  if (s >= sections.size() || i >= sections[s].items.size()) return false;
  // Section "intro" with first file "logo.png" gives "intro/logo.png"; an item without files gives
  // "intro/".
  return sections[s].path + "/" + first_file(sections[s].items[i]) == *claim.item_key;
}

bool section_claim_holds(AppState* state, uint64_t sec, const OutlineClaim& claim) {
  if (!claim.sec_path && !claim.outline_rev && !claim.room) return true;
  if (!state) return false;
  auto lock = state->lock_main();
  return section_claim_holds_locked(*state, sec, claim);
}

bool item_claim_holds(AppState* state, uint64_t s, uint64_t i, const OutlineClaim& claim) {
  if (!claim.item_key && !claim.room) return true;
  if (!state) return false;
  auto lock = state->lock_main();
  return item_claim_holds_locked(*state, s, i, claim);
}

Status claim_refusal_locked(const AppState& state, std::optional<uint64_t> sec,
                            std::optional<std::pair<uint64_t, uint64_t>> item, const OutlineClaim& claim) {
  if (claim.room && *claim.room != state.room.name)
    return fail(std::string(kRoomSwitchedText) + "（这是直播间「" + *claim.room + "」的改动，当前直播间是「" +
                state.room.name + "」）");
  OutlineClaim in_room = claim;
  in_room.room.reset();
  if (sec && !section_claim_holds_locked(state, *sec, in_room)) return fail(std::string(kSectionMovedText));
  // The item's section is judged before the item, so a moved section is reported as such.
  if (item && !section_claim_holds_locked(state, item->first, in_room)) return fail(std::string(kSectionMovedText));
  if (item && !item_claim_holds_locked(state, item->first, item->second, in_room))
    return fail(std::string(kItemMovedText));
  return ok();
}

void refuse_stale_claim(Exchange& ex, std::string_view what) {
  log_line("[web] 页面的大纲已过时，拒绝 " + std::string(what));
  respond_json(ex, kStaleOutlineStatus, json_reply(false, kStaleOutlineText));
}

}  // namespace velmora::web_server
