#pragma once
// The records of subtitle building: recognised words, cues and the sentence
// groupings a language model answers, with their JSON forms. Pure; any thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json_record.h"
#include "lib/result.h"

namespace velmora::subtitle {

// One recognised word; times in seconds from the start of the audio.
struct SubWord {
  std::string text;  // as recognised, punctuation or spaces possibly attached
  double start = 0;
  double end = 0;
  bool operator==(const SubWord&) const = default;
};

// One subtitle cue; times in seconds.
struct SubCue {
  std::string text;
  double start = 0;
  double end = 0;
  bool operator==(const SubCue&) const = default;
};

// One sentence of a grouping; word indexes from 0, `end_idx` inclusive.
struct GroupedSentence {
  std::string text;
  uint64_t start_idx = 0;
  uint64_t end_idx = 0;
  bool operator==(const GroupedSentence&) const = default;
};

struct GroupResult {
  std::vector<GroupedSentence> sentences;
  bool operator==(const GroupResult&) const = default;
};

// A whole text as a JSON array of SubWord: objects {text, start, end} (all
// required, others ignored, duplicates refused) or arrays of the three values.
// Anything but white space after the array fails. Errors name "struct SubWord".
Result<std::vector<SubWord>> parse_sub_words(std::string_view text);
// The compact form of a words cache file: [{"text":..,"start":..,"end":..},..].
std::string sub_words_to_json(const std::vector<SubWord>& words);
// `parsed`, or its error behind "读识别缓存失败：" (the text the user sees for a
// words cache file that holds no word list).
Result<std::vector<SubWord>> format_error_text(Result<std::vector<SubWord>> parsed);

// A GroupResult from JSON text: every member optional (no sentences, empty text,
// indexes 0), indexes non-negative whole numbers, other members ignored. A
// duplicate member, a wrong type or trailing text fails.
Result<GroupResult> read_group_result(std::string_view text);
// Compact: {"sentences":[{"text":..,"start_idx":..,"end_idx":..},..]}.
std::string group_result_to_json(const GroupResult& result);

template <class V, class R>
  requires json::same_record<R, GroupedSentence>
void describe(V& v, R& r) {
  v.field("text", r.text);
  v.field("start_idx", r.start_idx);
  v.field("end_idx", r.end_idx);
}

template <class V, class R>
  requires json::same_record<R, GroupResult>
void describe(V& v, R& r) {
  v.field("sentences", r.sentences);
}

}  // namespace velmora::subtitle

namespace velmora::json {

Status read_value(const Value& v, subtitle::GroupedSentence& out);
Status read_value(const Value& v, subtitle::GroupResult& out);

}  // namespace velmora::json
