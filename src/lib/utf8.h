#pragma once
// UTF-8 for text that comes from files, the environment, paths and the pages.
// White space means Unicode's White_Space property: ASCII blanks and line
// ends, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000. Pure functions; any thread.
#include <string>
#include <string_view>

namespace velmora {

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool valid_utf8(std::string_view s);
bool is_white_space(char32_t c);
// `s` without leading and trailing white space. An invalid byte counts as
// text, never as white space.
std::string_view trim_unicode_space(std::string_view s);
// `s` without trailing white space.
std::string_view trim_unicode_space_end(std::string_view s);

// Lenient decoding: an invalid byte gives U+FFFD and advances one byte.
std::u32string decode_utf8(std::string_view s);
void append_utf8(std::string& out, char32_t c);
std::string encode_utf8(std::u32string_view s);
// `s` with every invalid sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);

// A-Z become a-z, every other byte stays: independent of the process locale.
std::string ascii_lower(std::string_view s);
// Equal but for the case of A-Z (header names, schemes): locale-independent.
bool ascii_iequals(std::string_view a, std::string_view b);
inline bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace velmora
