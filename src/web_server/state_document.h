#pragma once
// The remote state document: one compact JSON text, every object's keys in
// ascending byte order, from which the remote page learns what it shows
// (cue keys and their visibility, auto-play, inserts, takes, rooms, the
// multi-machine settings, the microphone, the page's own address).
// Built afresh on every call; nothing is cached.
//
// Two halves: take_state_snapshot copies what the document shows under the
// locks; render_state_json writes the text from that copy with no lock held,
// on any thread (it reads the quick-open files, so a broadcast renders it on
// the LAN server's network thread, not on the cue's). build_state_json does
// both at once.
//
// Locks of take_state_snapshot, in order: the AppState microphone lock (copy,
// release), the engine's auto-play cursor (autoplay_cursor_view, inside the
// engine), then the AppState main lock, held until the copy is complete; while
// it is held the engine's record readers take and release their own locks one
// at a time. Call it holding no lock, or holding only the locks a caller of
// the snapshot may hold before the main lock (none today).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "room/room.h"
#include "settings/peer_cfg.h"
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

// What the document shows, as it was when the snapshot was taken.
struct StateSnapshot {
  struct ItemFacts {
    Item item;                  // the fields the document reads
    bool visible = false;       // under the item's key
    bool visible_by_file = false;  // under the section path and its first file name
    std::optional<bool> sound_override;  // read for a visible item only
    std::optional<ItemTimerView> timer;
  };
  struct SectionFacts {
    std::string title, path;
    bool enabled = true;
    std::vector<ItemFacts> items;
  };
  struct CursorTimes {
    std::string item_key;
    int64_t cur_left = 0, sec_left = 0;
    std::optional<int64_t> item_remain;  // none when the item index is past the section
  };
  bool mic_muted = false;
  std::optional<AutoplayCursorView> cursor;
  std::optional<CursorTimes> cursor_times;  // none when idle or the section index is past the room
  std::string workspace, current_room;
  std::vector<std::string> rooms;
  std::string toggle_all_hotkey, toggle_shown_hotkey;
  std::vector<PeerCfg> peers;
  bool is_controller = false, controller_also_plays = false;
  std::vector<SectionFacts> sections;
  size_t take_groups = 0;
  bool take_applied = false, take_auto_rotate = false;
  std::vector<std::string> take_names, take_labels;
  uint64_t take_index = 0, take_total = 0;
  size_t current_section = 0;
  std::string outline_rev;  // outline_revision of the room, as the outline route answers it
  std::string insert_status = "none";
  std::string lan_url;
};

std::shared_ptr<StateSnapshot> take_state_snapshot(const StateDocumentInputs& in);
std::string render_state_json(const StateSnapshot& snapshot);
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
