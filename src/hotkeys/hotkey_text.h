#pragma once
// The hotkey text in which items, sections and the settings store their
// shortcuts ("ctrl+shift+1"), and its parser. Pure functions; any thread.
#include <optional>
#include <string_view>

#include "host/host.h"

namespace velmora::hotkeys {

// Parts joined by "+", in any order and letter case: modifier words ("ctrl",
// "control", "alt", "opt", "option", "shift", "cmd", "command", "win", "meta",
// "super") and one key word (a letter, a digit, one of ' , - . / ; = [ \ ] `,
// a named key such as "up" or "pageup", or "f1" to "f24"). When several key
// parts occur the last one is the key. None for a text that does not parse
// (an unknown word, an empty part, no key at all).
std::optional<host::Shortcut> parse_hotkey(std::string_view text);

}  // namespace velmora::hotkeys
