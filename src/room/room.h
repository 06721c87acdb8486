#pragma once
// The in-memory room: its sections and their material items. The current
// room's sections live in the AppState under its main lock; every reader takes
// a copy or works under that lock. Plain values, no behaviour here.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

struct Item {
  std::optional<uint64_t> anim_id;        // AnimTemplate id for entry and exit
  std::string desc;                       // shown in lists; the key of an item without a file
  std::string hotkey;                     // cue hotkey text, may be empty
  std::vector<std::string> files;         // names inside the section folder; first is the main file
  std::vector<std::string> pull;          // item references shown with this item (拉起)
  std::vector<std::string> exclude;       // item references hidden when it shows (排斥)
  std::vector<std::string> pull_on_hide;  // shown when it goes away (消失拉起)
  std::vector<std::string> exclude_on_hide;  // hidden when it goes away (消失排斥)
  std::optional<std::string> sfx_in;      // entry sound effect
  std::optional<std::string> sfx_out;     // exit sound effect
  uint64_t id = 0;                        // number within the section
  bool loop_play = false;
  bool restart_on_show = true;            // false = continue where it stopped (接着)
  bool linked = true;                     // false = picture stays silent (解链)
  bool insert_play = false;               // plays as an insert (插播)
  bool subtitle = true;
  bool enabled = true;
  bool disappear_on_end = false;          // hide when the media ends (播完消失)
  std::optional<bool> muted;              // unset: decided by the file kinds

  bool operator==(const Item&) const = default;
};

struct Section {
  std::string title;
  std::string script;                     // lines joined by "\n"
  std::string path;                       // the section folder's name inside the room folder
  std::vector<Item> items;
  std::optional<std::string> come_in_key; // never an empty text
  uint8_t when_next_show = 1;             // 0 "仍然显示", 1 "不再显示"
  bool auto_play = false;
  bool auto_advance = false;
  bool locked = false;
  bool collapsed = true;
  bool enabled = true;
  uint8_t self_control = 0;               // 0..4, see self_control_label

  bool operator==(const Section&) const = default;
};

struct Room {
  std::string name;                       // the folder is "直播间_" + name
  std::vector<Section> sections;
  // Why the outline could not be read (then `sections` is empty); none when it
  // was read or is missing. Shown in the room answer and the diagnostics list.
  std::optional<std::string> load_problem;
  // The outline is beyond the room limits (room_limits.h): `sections` is
  // empty, `load_problem` says why, and save_room refuses to write over the
  // outline, which stays as it is on disk.
  bool over_limits = false;
  // The room folder was missing when the room was loaded (`sections` empty,
  // `load_problem` says so): a save makes the folder, but never writes over
  // a folder that has appeared since (a disk connected again).
  bool folder_missing = false;

  bool operator==(const Room&) const = default;
};

}  // namespace velmora
