#pragma once
// Splitting and prefix tests of the room layer. UTF-8, white space and ASCII
// case folding come from lib/utf8.h under their own names.
#include <string>
#include <string_view>
#include <vector>

#include "lib/utf8.h"

namespace velmora::room {

// Splits at every occurrence of `sep`; empty pieces are kept.
std::vector<std::string_view> split(std::string_view s, std::string_view sep);
bool starts_with(std::string_view s, std::string_view prefix);

}  // namespace velmora::room
