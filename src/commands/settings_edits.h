#pragma once
// Value rules of the settings commands, kept apart so they can be checked alone.
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::commands {

// The slideshow step as stored: any value below 2 becomes 1; no upper bound.
constexpr int32_t stored_autocycle_secs(int32_t requested) { return requested < 2 ? 1 : requested; }

// `text` without Unicode white space at both ends (U+3000 included). Text that
// is not valid UTF-8 is trimmed of ASCII white space only.
std::string trimmed(std::string_view text);

}  // namespace velmora::commands
