#pragma once
// Timing known sentences (a script, or a language model's sentences) against
// recognised words by text similarity. Pure; any thread.
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "subtitle/sub_records.h"

namespace velmora::subtitle {

inline constexpr std::string_view kNoWordTimesError = "语音识别无词级结果（音频静音/过短，或识别失败）";

// One cue per sentence whose comparison form (normalize_text) is not empty, in
// sentence order, with the sentence's own text. Each sentence is matched to the
// word where the first window of words scoring at least 0.95 starts, else
// where the best window (score above 0.4, the earliest on ties) starts; the
// score is LCS / max(length) of the comparison forms, windows starting from
// two words before the previous match and holding 1 to 3·L words. A matched
// sentence starts at its word's start; an unmatched one where the last cue
// ended (0 for the first). A cue ends at the end of the word before the next
// match, else at the last word's end, never before its start.
// Only the texts of `sentences` are read. Fails with kNoWordTimesError when
// `words` is empty. Time: one bit-parallel LCS row per window character.
Result<std::vector<SubCue>> align_script_to_words(const std::vector<SubCue>& sentences,
                                                  const std::vector<SubWord>& words);

}  // namespace velmora::subtitle
