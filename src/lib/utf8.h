#pragma once
// UTF-8 checks for text that comes from files, the environment and paths.
#include <string>
#include <string_view>

namespace velmora {

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool valid_utf8(std::string_view s);

}  // namespace velmora
