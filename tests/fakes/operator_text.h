#pragma once
// Checks of a text shown to the operator: Chinese, and no bare English
// outside the brackets that keep a platform's words for the diagnosis.
#include <cctype>
#include <string>

namespace velmora::testing {

// Whether `text` holds a CJK character (U+4E00..U+9FFF, three UTF-8 bytes E4..E9).
inline bool has_cjk(const std::string& text) {
  for (unsigned char c : text)
    if (c >= 0xE4 && c <= 0xE9) return true;
  return false;
}

// `text` without what stands in full-width brackets (the platform's words
// kept for the diagnosis).
inline std::string outside_brackets(const std::string& text) {
  std::string out;
  int depth = 0;
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, 3, "（") == 0) ++depth, i += 3;
    else if (text.compare(i, 3, "）") == 0) depth = depth > 0 ? depth - 1 : 0, i += 3;
    else {
      if (depth == 0) out += text[i];
      ++i;
    }
  }
  return out;
}

inline bool has_english_word(const std::string& text) {
  int run = 0;
  for (unsigned char c : text) {
    run = std::isalpha(c) ? run + 1 : 0;
    if (run >= 3) return true;
  }
  return false;
}

}  // namespace velmora::testing
