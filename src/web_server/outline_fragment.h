#pragma once
// The outline fragment of GET /api/outline: the current room's sections as
// HTML blocks whose script cue marks ("%logo%", "%关:logo%", "%image:logo@2.5%")
// became tap buttons, and the script cue keys those buttons carry.
// Everything but outline_html is pure and takes no lock; callers that read the
// room hold the AppState main lock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "room/room.h"
#include "web_server/http_types.h"

namespace velmora {
struct AppState;
}

namespace velmora::web_server {

class WebServer;

struct ScriptMark {
  std::string text;            // what the mark names
  bool hide = false;           // "关:" mark
  std::optional<double> time;  // seconds after a final "@", when it is a decimal number
  size_t end = 0;              // index just after the closing "%"
};

struct MaterialMatch {
  std::string item_key;
  std::string kind;  // "image", "audio", "video", "image+audio", "state", "open"
};

struct ScriptCueKey {
  std::string item_key;
  std::string cue_key;
};

// "&" "<" ">" and the double quote as entities; the apostrophe stays.
std::string html_escape(std::string_view text);
// a U+0001 b U+0001 c U+0001 n
std::string format_cue_key(std::string_view a, std::string_view b, std::string_view c, uint64_t n);
// The mark that starts at the "%" at index p of `line`, if any.
std::optional<ScriptMark> parse_script_mark(std::string_view line, size_t p);
// The item of the section (enabled or not) that `text` names by the cue
// engine's reference rule (room::find_item_in_section: hotkey, item key, then
// file name, file stem or state description), with its kind word.
std::optional<MaterialMatch> material_kind(std::string_view section_path, const std::vector<Item>& items,
                                           std::string_view text);
bool has_audio_ext(std::string_view name);
bool has_video_ext(std::string_view name);
// The show marks of a section script in text order, each with its script cue
// key (path, "__script__", item key, occurrence of that item from 0).
std::vector<ScriptCueKey> list_script_cues(std::string_view section_path, std::string_view script,
                                           const std::vector<Item>& items);

// The outline's revision: 16 hex digits of a hash over everything the
// fragment shows of the room but the recording flags (the room's name and
// each section's path, title, flags, script and items as the blocks read
// them). Two outlines that give the same fragment give the same revision; a
// change to what a block shows or where a section stands changes it. The
// caller holds the main lock (or owns the values).
std::string outline_revision(std::string_view room, const std::vector<Section>& sections);
// The current room's revision; takes the main lock.
std::string current_outline_revision(AppState& state);

// The header of GET /api/outline that carries the fragment's revision.
inline constexpr std::string_view kOutlineRevHeader = "X-Outline-Rev";

struct OutlineFragment {
  std::string html;
  std::string revision;  // outline_revision of the room the html was built from
};
// The fragment of the current room with its revision, built under one hold of
// the main lock. Takes the lock itself (call it holding none); checks each
// section's recording file.
OutlineFragment build_outline_fragment(AppState& state);
std::string build_outline_html(AppState& state);
// GET /api/outline: 200, "text/html; charset=utf-8", the fragment (empty
// without a state), its revision in the header X-Outline-Rev.
void outline_html(WebServer& server, Exchange& ex);

}  // namespace velmora::web_server
