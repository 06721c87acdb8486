#include "commands/settings_edits.h"

#include "lib/utf8.h"

namespace velmora::commands {

std::string trimmed(std::string_view text) {
  if (valid_utf8(text)) return std::string(trim_unicode_space(text));
  // The bridge hands over valid UTF-8; this only guards the trimmer's precondition.
  auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace velmora::commands
