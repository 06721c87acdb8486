#pragma once
// The remote state document: one compact JSON text, every object's keys in
// ascending byte order, from which the remote page learns what it shows
// (cue keys and their visibility, auto-play, inserts, takes, rooms, the
// multi-machine settings, the microphone, the page's own address).
// Built afresh on every call; nothing is cached.
//
// Locks, in order: the AppState microphone lock (copy, release), the engine's
// auto-play cursor (autoplay_cursor_view, inside the engine), then the AppState
// main lock, held until the text is complete; while it is held the engine's
// record readers take and release their own locks one at a time. Call it
// holding no lock.
#include <memory>
#include <string>
#include <vector>

#include "room/room.h"
#include "web_server/remote_engine.h"

namespace velmora {
struct AppState;
struct Takes;
}

namespace velmora::web_server {

struct StateDocumentInputs {
  AppState* state = nullptr;  // none: the document of an empty console
  std::shared_ptr<RemoteEngine> engine;
  std::string lan_url;        // "http://{lan}:{port}"
};

std::string build_state_json(const StateDocumentInputs& in);

// Per take group with a choice, the title of the chosen section ("" when the
// index is past the sections).
std::vector<std::string> take_alt_names(const Takes& takes, const std::vector<Section>& sections);
// The trimmed description; else the first file's stem when it holds a CJK
// ideograph (U+4E00..U+9FFF); else "".
std::string item_display_label(const Item& item);
// A picture (a non-empty name that is neither audio nor video) with a
// separate audio file among the names.
bool item_media_flags(const std::vector<std::string>& files);
// Remaining seconds as the document writes them: negative -> 0, rounded half
// away from zero, NaN -> 0, clamped to the int64 range.
int64_t whole_secs(double secs);

}  // namespace velmora::web_server
