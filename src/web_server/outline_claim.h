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
// and a request whose claim no longer holds is refused with 409 and
// kStaleOutlineText; nothing is done. A request without these fields (a page
// from before them, a recording replayed from one) is handled as before.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json_value.h"
#include "web_server/http_types.h"

namespace velmora {
struct AppState;
}

namespace velmora::web_server {

inline constexpr unsigned kStaleOutlineStatus = 409;
inline constexpr std::string_view kStaleOutlineText = "大纲已变动，没有执行：请按刷新后的大纲再点";

struct OutlineClaim {
  std::optional<std::string> sec_path;     // a JSON string, else none
  std::optional<std::string> outline_rev;  // a JSON string, else none
  std::optional<std::string> item_key;     // a JSON string, else none
};

OutlineClaim read_outline_claim(const json::Value& body);

// Whether section `sec` of the current room is what the claim says: its path
// equals `sec_path` and the room's outline revision equals `outline_rev`, each
// when given. A claim naming neither holds. Takes the AppState main lock; no
// state: only an empty claim holds.
bool section_claim_holds(AppState* state, uint64_t sec, const OutlineClaim& claim);
// Whether item `i` of section `s` has the cue key `item_key`, when given.
bool item_claim_holds(AppState* state, uint64_t s, uint64_t i, const OutlineClaim& claim);

// 409 {"ok":false,"msg":kStaleOutlineText}, and a log line naming the route.
void refuse_stale_claim(Exchange& ex, std::string_view what);

}  // namespace velmora::web_server
