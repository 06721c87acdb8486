#pragma once
// Section display rules, folder names from titles, item keys and item
// lookup. Pure functions over room values; the caller holds the main lock or
// works on a copy.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "room/room.h"

namespace velmora::room {

inline constexpr std::array<const char*, 5> self_control_label = {
    "点击显示", "自动轮播", "同时全部显示", "逐个点击全部显示", "逐个自动全部显示"};
inline constexpr std::array<const char*, 2> when_next_show_label = {"仍然显示", "不再显示"};

// Label of a display rule; values above 4 read as 0.
const char* self_control_text(uint8_t value);
const char* when_next_show_text(uint8_t value);
uint8_t parse_self_control(std::string_view label);
uint8_t parse_when_next_show(std::string_view label);

// "0003. 开场" -> "开场": drops one leading "digits. " prefix.
std::string strip_ordinal_prefix(std::string_view title);
// Replaces / \ : * ? " < > | , and control characters by "_", trims; a
// result that is empty or only dots becomes "未命名".
std::string sanitize_file_name(std::string_view name);
// The folder name a section with this title wants.
std::string desired_section_dir(std::string_view title);

bool item_key_uses_desc(const Item& item);
std::string format_item_key(std::string_view section_path, const Item& item);
// Both indexes must be in range.
std::string item_key_at(const std::vector<Section>& sections, size_t section, size_t item);

using ItemAddress = std::pair<size_t, size_t>;  // (section index, item index)

// Item references. A cue key, a marker in a script or dubbing text, an entry
// of a link list and a tap of the remote page name an item by one rule,
// applied in three passes, each over the candidates in order:
//   1. the item's hotkey, byte for byte;
//   2. the item key, ignoring ASCII case;
//   3. a name as the editor writes markers (item_named).
// An empty reference finds nothing. Markers in users' files that hold a
// hotkey or a full item key resolve as before; a bare name resolves only
// when no hotkey or key matches it first.

// Whether `name` names the item: its main file name, that name without its
// last extension ("logo.png" -> "logo"; "a.b.png" -> "a.b"), or, for an item
// keyed by its description, the trimmed description. Exact bytes.
bool item_named(const Item& item, std::string_view name);
// The rule over the enabled items of enabled sections, in room order.
std::optional<ItemAddress> find_item_by_key(const std::vector<Section>& sections, std::string_view reference);
// The rule over one section's items, enabled or not (the remote page's
// outline turns the marks of every section into buttons): the item's index.
std::optional<size_t> find_item_in_section(std::string_view section_path, const std::vector<Item>& items,
                                           std::string_view reference);
// Byte-exact item key over all sections and items.
std::optional<ItemAddress> find_item_by_exact_key(const std::vector<Section>& sections, std::string_view key);

}  // namespace velmora::room
