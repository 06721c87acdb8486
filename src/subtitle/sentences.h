#pragma once
// Pure text functions of subtitle building: sentence splitting, word groups,
// the comparison form of a text, long-cue splitting. Characters are Unicode
// scalar values; white space is Unicode White_Space (lib/utf8.h). Any thread.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "subtitle/sub_records.h"

namespace velmora::subtitle {

// "，" "、" "；" "：" "," ";" ":".
bool is_clause_break(char32_t c);
// A sentence ends after a line feed, "!", ";", "?", "…", "。", "！", "；" or
// "？" (never "."), and is trimmed; empty pieces are dropped. The end mark
// stays with its sentence, so "。！" gives a sentence "！" of its own.
std::vector<std::string> split_sentences(std::string_view text);
// Runs of 15 words, texts joined with nothing between, from the first start
// to the last end.
std::vector<SubCue> words_to_cues(const std::vector<SubWord>& words);
// Keeps CJK ideographs (U+4E00..U+9FFF), alphabetic and numeric characters
// and "_", then lower-cases by the full Unicode mapping (root locale, so a
// final capital sigma becomes "ς" by its context in the kept text).
std::string normalize_text(std::string_view text);
std::u32string normalize_chars(std::string_view text);
// The kept characters of `text`, not yet lower-cased (see normalize_text).
std::u32string kept_chars(std::string_view text);
// The full lower-case mapping of `s` in the root locale.
std::u32string lower_full(std::u32string_view s);

// Cues longer than `max_chars` cut after a clause mark (the last cut within
// the limit, else the first), the cut time snapped to the nearest word edge
// more than 0.05 s inside the cue; the remainder is trimmed and cut again.
std::vector<SubCue> split_long_cues(const std::vector<SubCue>& cues, size_t max_chars,
                                    const std::vector<SubWord>& words);
// One cue (times 0) per sentence whose trimmed text is not empty, trimmed.
std::vector<SubCue> collect_non_empty(const std::vector<GroupedSentence>& sentences);

}  // namespace velmora::subtitle
