#include "room/script_cues.h"

#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <cstdlib>

#include "room/text_util.h"

namespace velmora::room {

namespace {

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// A decimal floating-point number and nothing else.
std::optional<double> parse_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E')) {
      // Words such as "inf" and "nan" are numbers to the float reader too.
      std::string lower = ascii_lower(text);
      if (lower == "inf" || lower == "+inf" || lower == "-inf" || lower == "infinity" || lower == "+infinity" ||
          lower == "-infinity" || lower == "nan" || lower == "+nan" || lower == "-nan")
        break;
      return std::nullopt;
    }
  // The "C" locale: a GUI toolkit sets the user's locale at start, whose
  // decimal separator may be a comma.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
  std::string s(text);
  char* end = nullptr;
  double v = ::strtod_l(s.c_str(), &end, c_locale);
  if (end != s.c_str() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::vector<ScriptCue> parse_script_time_cues(std::string_view text) {
  std::vector<ScriptCue> out;
  auto pieces = split(text, "%");
  if (pieces.size() < 3) return out;
  size_t total = 0;
  // Odd pieces are markers; with an odd number of percent signs the piece after
  // the last one has an odd index and so is a marker too.
  for (size_t i = 0; i < pieces.size(); i += 2) total += char_count(pieces[i]);
  size_t seen = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i % 2 == 0) {
      seen += char_count(pieces[i]);
      continue;
    }
    std::string_view piece = pieces[i];
    std::string_view name = piece;
    std::optional<double> time_on;
    if (size_t at = piece.find('@'); at != std::string_view::npos) {
      name = piece.substr(0, at);
      std::string_view time_text = trim_unicode_space(piece.substr(at + 1));
      if (!time_text.empty()) {
        double value = 0;
        bool good = true;
        for (auto part : split(time_text, ":")) {
          auto n = parse_number(trim_unicode_space(part));
          if (!n) {
            good = false;
            break;
          }
          value = value * 60 + *n;
        }
        if (good) time_on = value;
      }
    }
    ScriptCue cue;
    if (size_t colon = name.find(':'); colon != std::string_view::npos) {
      cue.ref = std::string(trim_unicode_space(name.substr(colon + 1)));
      cue.hide = trim_unicode_space(name.substr(0, colon)) == "关";
    } else {
      cue.ref = std::string(trim_unicode_space(name));
    }
    if (cue.ref.empty()) continue;
    cue.time_on = time_on;
    cue.frac = total == 0 ? 0.0 : std::min(1.0, static_cast<double>(seen) / static_cast<double>(total));
    out.push_back(std::move(cue));
  }
  return out;
}

}  // namespace velmora::room
