#pragma once
// Small text helpers of the room layer: white-space trimming by Unicode's
// White_Space property, ASCII-only case folding, UTF-8 code point walking.
#include <string>
#include <string_view>
#include <vector>

namespace velmora::room {

bool is_white_space(char32_t c);
std::string_view trim(std::string_view s);
std::string_view trim_end(std::string_view s);
std::string ascii_lower(std::string_view s);
// Splits at every occurrence of `sep`; empty pieces are kept.
std::vector<std::string_view> split(std::string_view s, std::string_view sep);
bool starts_with(std::string_view s, std::string_view prefix);

// Decodes UTF-8 leniently: an invalid byte gives U+FFFD and advances one byte.
std::u32string decode_utf8(std::string_view s);
std::string encode_utf8(std::u32string_view s);
void append_utf8(std::string& out, char32_t c);
bool is_valid_utf8(std::string_view s);
// Invalid sequences replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);

}  // namespace velmora::room
