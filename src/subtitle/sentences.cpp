/*
 * Turns raw text and recognised words into cue-sized pieces, and texts into a form that can be
 * compared. Text is decoded to code points first, so limits and cut positions count characters,
 * not bytes. The comparison form is built in two steps, filtering by kept_chars and then
 * lower-casing by lower_full, and normalize_text is its UTF-8 version. split_long_cues works on
 * cues that already have times, while collect_non_empty yields cues whose times are still 0. The
 * functions share no state.
 */
#include "subtitle/sentences.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cmath>
#include <optional>

#include "lib/utf8.h"

namespace velmora::subtitle {

namespace {

constexpr size_t kWordsPerCue = 15;
constexpr double kEdgeMargin = 0.05;

bool is_sentence_end(char32_t c) {
  switch (c) {
    case U'\n': case U'!': case U';': case U'?': case U'\u2026': case U'\u3002': case U'\uFF01':
    case U'\uFF1B': case U'\uFF1F':
      return true;
    default:
      return false;
  }
}

// Spaces, punctuation and symbols are dropped, so texts that differ only in these compare equal.
// "_" needs its own test because it is neither alphabetic nor a number.
bool is_kept(char32_t c) {
  if (c >= 0x4E00 && c <= 0x9FFF) return true;
  if (c == U'_') return true;
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(cp)) {
    case U_DECIMAL_DIGIT_NUMBER: case U_LETTER_NUMBER: case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

std::string trimmed(std::string_view s) { return std::string(trim_unicode_space(s)); }

}  // namespace

bool is_clause_break(char32_t c) {
  switch (c) {
    case U'\uFF0C': case U'\u3001': case U'\uFF1B': case U'\uFF1A': case U',': case U';': case U':':
      return true;
    default:
      return false;
  }
}

// Trimming comes after the end mark is appended, so a line feed ends a sentence but does not stay
// in it: "a\n\nb" gives "a" and "b", the piece between them being empty once trimmed.
std::vector<std::string> split_sentences(std::string_view text) {
  std::vector<std::string> out;
  std::string piece;
  for (char32_t c : decode_utf8(text)) {
    append_utf8(piece, c);
    if (!is_sentence_end(c)) continue;
    std::string t = trimmed(piece);
    if (!t.empty()) out.push_back(std::move(t));
    piece.clear();
  }
  std::string rest = trimmed(piece);
  if (!rest.empty()) out.push_back(std::move(rest));
  return out;
}

std::vector<SubCue> words_to_cues(const std::vector<SubWord>& words) {
  std::vector<SubCue> cues;
  for (size_t i = 0; i < words.size(); i += kWordsPerCue) {
    // Index of the group's last word, inclusive: 32 words give 0..14, 15..29 and 30..31. The
    // subtraction cannot wrap, since the loop body runs only when a word is left.
    size_t last = std::min(words.size(), i + kWordsPerCue) - 1;
    SubCue cue;
    for (size_t k = i; k <= last; ++k) cue.text += words[k].text;
    cue.start = words[i].start;
    cue.end = words[last].end;
    cues.push_back(std::move(cue));
  }
  return cues;
}

std::u32string kept_chars(std::string_view text) {
  std::u32string out;
  for (char32_t c : decode_utf8(text))
    if (is_kept(c)) out.push_back(c);
  return out;
}

std::u32string lower_full(std::u32string_view s) {
  if (s.empty()) return {};
  icu::UnicodeString u = icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(s.data()),
                                                       static_cast<int32_t>(s.size()));
  u.toLower(icu::Locale::getRoot());
  // Sized after lower-casing because the mapping can lengthen the text: "İ" becomes "i" plus a
  // combining dot.
  std::u32string out(static_cast<size_t>(u.countChar32()), U'\0');
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = u.toUTF32(reinterpret_cast<UChar32*>(out.data()), static_cast<int32_t>(out.size()), err);
  // An exactly filled buffer leaves no room for a terminator, which ICU reports as a warning that
  // U_SUCCESS accepts. A real error gives an empty string.
  out.resize(U_SUCCESS(err) ? static_cast<size_t>(n) : 0);
  return out;
}

std::u32string normalize_chars(std::string_view text) { return lower_full(kept_chars(text)); }

std::string normalize_text(std::string_view text) { return encode_utf8(normalize_chars(text)); }

std::vector<SubCue> split_long_cues(const std::vector<SubCue>& cues, size_t max_chars,
                                    const std::vector<SubWord>& words) {
  std::vector<SubCue> out;
  for (const SubCue& original : cues) {
    SubCue cue = original;
    for (;;) {
      std::u32string chars = decode_utf8(cue.text);
      const size_t len = chars.size();
      if (len <= max_chars) break;
      std::optional<size_t> within, first;
      // p is the length of the left piece, mark included. It stops short of len, so a mark at the
      // very end is no cut and both sides get at least one character, which makes the loop end.
      for (size_t p = 1; p < len; ++p) {
        if (!is_clause_break(chars[p - 1])) continue;
        if (!first) first = p;
        if (p <= max_chars) within = p;
      }
      if (!first) break;
      // With a limit of 5, "ab，cdef，gh" (10 characters) can be cut at 3 or 8 and is cut at 3. With
      // a limit of 2 no cut fits, so the first, 3, is taken and the piece exceeds the limit.
      const size_t p = within ? *within : *first;
      const double proportional =
          cue.start + (static_cast<double>(p) / static_cast<double>(len)) * (cue.end - cue.start);
      // Stays at the proportional time when no word edge lies inside the margins, as in a cue of
      // 0.1 s or less. On equal distances the edge met first wins.
      double snapped = proportional;
      std::optional<double> best_distance;
      for (const SubWord& w : words) {
        for (double m : {w.start, w.end}) {
          if (!(cue.start + kEdgeMargin < m && m < cue.end - kEdgeMargin)) continue;
          double d = std::fabs(m - proportional);
          if (!best_distance || d < *best_distance) {
            best_distance = d;
            snapped = m;
          }
        }
      }
      out.push_back(SubCue{encode_utf8(std::u32string_view(chars).substr(0, p)), cue.start, snapped});
      cue = SubCue{trimmed(encode_utf8(std::u32string_view(chars).substr(p))), snapped, cue.end};
    }
    out.push_back(std::move(cue));
  }
  return out;
}

std::vector<SubCue> collect_non_empty(const std::vector<GroupedSentence>& sentences) {
  std::vector<SubCue> out;
  for (const auto& s : sentences) {
    std::string t = trimmed(s.text);
    if (!t.empty()) out.push_back(SubCue{std::move(t), 0, 0});
  }
  return out;
}

}  // namespace velmora::subtitle
