#pragma once
// The room outline "直播间_{name}_大纲.md": a Markdown text the operator may
// also edit by hand. Reading is lenient (a missing file is an empty room,
// lines that match nothing are script text); writing renders the whole file.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "room/room.h"

namespace velmora::room {

std::string render_room_outline(const std::string& room_name, const std::vector<Section>& sections);
// Reads `outline_path(workspace, room_name)`; never fails.
Room parse_room_outline(const std::string& workspace, const std::string& room_name);
// The loader of start-up, reload and switch: the room, and when the outline
// exists but cannot be read or is not valid UTF-8, an empty room whose
// `load_problem` names the file and the reason. Before anything can write
// over such an outline its bytes are kept as "<outline file>.bad" (a ".bad"
// holding other bytes is kept too: the next free ".bad.N" is used). An
// outline beyond the room limits (room_limits.h; its byte count checked
// before it is read) gives an empty room with `over_limits` set and the
// reason in `load_problem`; nothing is written.
// A room whose folder is missing is empty with `folder_missing` set and
// `load_problem` saying so (missing_room_folder_text).
Room load_room_outline(const std::string& workspace, const std::string& room_name);
// "直播间目录 {folder} 不存在，直播间按空白载入：…", or, when the workspace
// folder itself is missing, "工作区目录 {workspace} 不存在（…），直播间「{name}」按空白载入：…".
// Both end with what the operator can do.
std::string missing_room_folder_text(const std::string& workspace, const std::string& room_name);
// The refusal of a save whose room folder has gone since the room was loaded.
std::string vanished_room_folder_text(const std::filesystem::path& folder);
// The load problem of a new installation's first room that could not be made
// (`why`: the reason), with what to do.
std::string first_room_problem_text(const std::string& workspace, const std::string& room_name,
                                    const std::string& why);
// The reader on a text (the file's content).
std::vector<Section> parse_outline_text(std::string_view text);
// One trimmed item line; none when it is not an item.
std::optional<Item> parse_item_line(std::string_view line);

// The text of a new room's outline.
std::string new_room_outline(const std::string& room_name);
// The lines of the new-room outline that name the room (its heading, and the
// first section's script line with the outline's path), as they read for
// `from`, read for `to` in `text`; every other line, and such a line the
// operator changed, stays as it is. What a rename does to the outline a new
// room started with.
std::string rename_new_room_lines(std::string_view text, const std::string& from, const std::string& to);
// Creates the room folder and, when no outline stands there, the new-room
// outline; failures are ignored. Gives the outline's path.
std::filesystem::path ensure_room_outline(const std::string& workspace, const std::string& room_name);
// The same with its outcome: the platform's text when the folder or the
// outline cannot be made (what was made stays; the caller removes it).
Status make_room_outline(const std::string& workspace, const std::string& room_name);

// Renders and writes the outline through a temporary file.
Status write_room_outline(const std::string& workspace, const std::string& room_name,
                          const std::vector<Section>& sections);

// Renders the sections, reads the rendering back with the outline reader and
// compares: none when every section comes back as given (apart from the white
// space the reader trims by design); otherwise the refusal text naming the
// first section, item and field at fault, for example
// "第2节「开场」的讲稿含有会被当作注释的「//」". Section paths must already be
// the folder names the outline will hold.
std::optional<std::string> outline_round_trip_error(const std::vector<Section>& sections);

}  // namespace velmora::room
