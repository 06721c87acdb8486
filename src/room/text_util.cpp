/*
 * Splits and compares text without copying it: the pieces are views into the input, so its
 * characters must outlive them.
 */
#include "room/text_util.h"

namespace velmora::room {

std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      // The tail after the last separator; empty input gives one empty piece.
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + sep.size();
  }
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace velmora::room
