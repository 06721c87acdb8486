#pragma once
// UTF-8 checks for text that comes from files, the environment and paths.
#include <string>
#include <string_view>

namespace velmora {

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool valid_utf8(std::string_view s);

// `s` without leading and trailing Unicode white space (the White_Space
// property: ASCII blanks and line ends, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000). `s` must be valid UTF-8.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace velmora
