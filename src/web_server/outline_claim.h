#pragma once
// What a page believes about the section or item it names by index. The
// remote page names sections by their index in the room (auto-play, section
// link, recordings, the current section) and items by section and item index
// (pause, insert, material preview); a page whose outline is older than the
// room's would act on whatever stands at that index now. So it sends, with
// the index, what it took the section or item to be:
//   sec_path     the section's path (its folder name in the room)
//   outline_rev  the revision of the outline it loaded (outline_revision)
//   item_key     an item's cue key: the section path, "/" and its first file
//   room         the room the page showed (the room on air when it loaded)
// and a request whose claim no longer holds is refused with 409 and
// kStaleOutlineText; nothing is done. A request without these fields (a page
// from before them, a recording replayed from one) is handled as before.
//
// The editor's and the overlays' commands that name a section or an item by
// index (set_section_ui, set_item_linked, set_section_linked, set_item_loop,
// set_item_geometry) carry the same claim in their arguments ("room",
// "sec_path", "item_key"), and the settings and cue-position commands of the
// room on air carry "room"; claim_refusal_locked gives their refusal.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/json_value.h"
#include "lib/result.h"
#include "web_server/http_types.h"

namespace velmora {
struct AppState;
}

namespace velmora::web_server {

inline constexpr unsigned kStaleOutlineStatus = 409;
inline constexpr std::string_view kStaleOutlineText = "大纲已变动，没有执行：请按刷新后的大纲再点";
// The refusals of the commands: the room on air is another, or the section
// (item) at the index is not the one the view showed.
inline constexpr std::string_view kRoomSwitchedText = "没有保存：直播间已切换";
inline constexpr std::string_view kSectionMovedText = "没有保存：该段落已被删除或移动";
inline constexpr std::string_view kItemMovedText = "没有保存：该素材已被删除或移动";

struct OutlineClaim {
  std::optional<std::string> sec_path;     // a JSON string, else none
  std::optional<std::string> outline_rev;  // a JSON string, else none
  std::optional<std::string> item_key;     // a JSON string, else none
  std::optional<std::string> room;         // a JSON string, else none

  bool empty() const { return !sec_path && !outline_rev && !item_key && !room; }
};

OutlineClaim read_outline_claim(const json::Value& body);

// Whether section `sec` of the current room is what the claim says: the room
// on air is `room`, its path equals `sec_path` and the room's outline revision
// equals `outline_rev`, each when given. A claim naming neither holds. Takes the AppState main lock; no
// state: only an empty claim holds.
bool section_claim_holds(AppState* state, uint64_t sec, const OutlineClaim& claim);
// Whether item `i` of section `s` has the cue key `item_key` and the room on
// air is `room`, each when given.
bool item_claim_holds(AppState* state, uint64_t s, uint64_t i, const OutlineClaim& claim);
// The same two with the main lock already held by the caller.
bool section_claim_holds_locked(const AppState& state, uint64_t sec, const OutlineClaim& claim);
bool item_claim_holds_locked(const AppState& state, uint64_t s, uint64_t i, const OutlineClaim& claim);

// Why a command's claim does not hold, under the main lock the caller holds:
// kRoomSwitchedText (with the two rooms' names) when another room is on air,
// else kSectionMovedText when section `sec` (when given) is not the claimed
// one, else kItemMovedText when item `item` (section, item; when given) is
// not; ok when it holds. An empty claim always holds.
Status claim_refusal_locked(const AppState& state, std::optional<uint64_t> sec,
                            std::optional<std::pair<uint64_t, uint64_t>> item, const OutlineClaim& claim);

// 409 {"ok":false,"msg":kStaleOutlineText}, and a log line naming the route.
void refuse_stale_claim(Exchange& ex, std::string_view what);

}  // namespace velmora::web_server
