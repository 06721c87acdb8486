// The alignment's literal form (align_reference.h), built optimized
// (tests/CMakeLists.txt).
#include "align_reference.h"

#include <algorithm>
#include <optional>

namespace velmora::subtitle::testing {
namespace {

// The longest common subsequence of `a` and `b`, by two rows of counters.
size_t lcs_two_rows(const std::u32string& a, const std::u32string& b) {
  // Column 0 stays 0 in both rows and stands for an empty prefix of `b`.
  std::vector<size_t> prev(b.size() + 1, 0), row(b.size() + 1, 0);
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j)
      row[j] = a[i - 1] == b[j - 1] ? prev[j - 1] + 1 : std::max(prev[j], row[j - 1]);
    std::swap(prev, row);
  }
  // The last swap left the finished row in `prev`; with an empty `a` it is still all zeros.
  return prev[b.size()];
}

}  // namespace

Result<std::vector<SubCue>> align_literal(const std::vector<SubCue>& sentences, const std::vector<SubWord>& words) {
  if (words.empty()) return fail(std::string(kNoWordTimesError));
  const size_t w_count = words.size();
  const double last_end = words.back().end;
  std::vector<std::u32string> forms;
  for (const auto& s : sentences) forms.push_back(normalize_chars(s.text));

  std::vector<std::optional<size_t>> match(sentences.size());
  size_t cursor = 0;
  for (size_t i = 0; i < sentences.size(); ++i) {
    const std::u32string& form = forms[i];
    if (form.empty()) continue;
    const size_t len = form.size();
    // Steps back two words from the cursor, clamped because size_t would wrap below 0. A match at
    // word 4 sets the cursor to 5, so the next search starts at 3.
    const size_t search_start = cursor < 2 ? 0 : cursor - 2;
    if (search_start >= w_count) continue;
    double best = 0;
    std::optional<size_t> best_start, at_once;
    for (size_t t = search_start; t < w_count && !at_once; ++t) {
      // A window holds at most 3 * len words: six for a form of two characters.
      for (size_t v = t; v < std::min(w_count, t + 3 * len) && !at_once; ++v) {
        std::string joined;
        for (size_t k = t; k <= v; ++k) joined += words[k].text;
        std::u32string window = normalize_chars(joined);
        double score = 0;
        if (!window.empty())
          score = static_cast<double>(lcs_two_rows(form, window)) /
                  static_cast<double>(std::max(form.size(), window.size()));
        // A strict gain is needed, so the earliest window wins a tie. At 0.95 the search stops,
        // even if a better window follows.
        if (score > best) {
          if (score >= 0.95) at_once = t;
          else {
            best = score;
            best_start = t;
          }
        }
      }
    }
    if (at_once) match[i] = at_once;
    else if (best > 0.4) match[i] = best_start;
    if (match[i]) cursor = *match[i] + 1;
  }

  std::vector<SubCue> cues;
  bool any = false;
  double last_cue_end = 0;
  for (size_t i = 0; i < sentences.size(); ++i) {
    if (forms[i].empty()) continue;
    double start = match[i] ? words[*match[i]].start : (any ? last_cue_end : 0.0);
    std::optional<size_t> c2;
    for (size_t j = i + 1; j < sentences.size() && !c2; ++j) c2 = match[j];
    double end = last_end;
    // The cue ends with the word before the next match. If that match is word 0, or the word
    // before it ends no later than the start, the last word's end is used.
    if (c2 && *c2 > 0 && words[*c2 - 1].end > start) end = words[*c2 - 1].end;
    // Words may run backwards in time, so the last end can lie before the start.
    if (end < start) end = start;
    cues.push_back(SubCue{sentences[i].text, start, end});
    any = true;
    last_cue_end = end;
  }
  return cues;
}

}  // namespace velmora::subtitle::testing
