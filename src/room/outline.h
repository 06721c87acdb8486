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
// The reader on a text (the file's content).
std::vector<Section> parse_outline_text(std::string_view text);
// One trimmed item line; none when it is not an item.
std::optional<Item> parse_item_line(std::string_view line);

// The text of a new room's outline.
std::string new_room_outline(const std::string& room_name);
// Creates the room folder and, when no outline stands there, the new-room
// outline; failures are ignored. Gives the outline's path.
std::filesystem::path ensure_room_outline(const std::string& workspace, const std::string& room_name);

// Renders and writes the outline through a temporary file.
Status write_room_outline(const std::string& workspace, const std::string& room_name,
                          const std::vector<Section>& sections);

// A description that the outline cannot hold (it would read back otherwise);
// gives the error text for the first such item, none when all fit.
std::optional<std::string> outline_unwritable(const std::vector<Section>& sections);

}  // namespace velmora::room
