#pragma once
// Small text helpers of the room layer: ASCII-only case folding and splitting,
// plus the UTF-8 helpers of lib/utf8.h under the names the room code uses.
#include <string>
#include <string_view>
#include <vector>

#include "lib/utf8.h"

namespace velmora::room {

using velmora::append_utf8;
using velmora::decode_utf8;
using velmora::encode_utf8;
using velmora::is_white_space;
using velmora::to_valid_utf8;

inline std::string_view trim(std::string_view s) { return trim_unicode_space(s); }
inline std::string_view trim_end(std::string_view s) { return trim_unicode_space_end(s); }
inline bool is_valid_utf8(std::string_view s) { return valid_utf8(s); }

std::string ascii_lower(std::string_view s);
// Splits at every occurrence of `sep`; empty pieces are kept.
std::vector<std::string_view> split(std::string_view s, std::string_view sep);
bool starts_with(std::string_view s, std::string_view prefix);

}  // namespace velmora::room
