/*
 * Converts recognised words and sentence groupings to and from JSON. Words are read by hand,
 * because a word may be an object or a three-element array, and the error texts are built here.
 * Groupings go through the describe templates in the header, which list the fields once for both
 * reading and writing. In both directions of reading, text is parsed strictly first and the first
 * error ends the work.
 */
#include "subtitle/sub_records.h"

namespace velmora::json {

Status read_value(const Value& v, subtitle::GroupedSentence& out) {
  return read_record(v, out, "struct GroupedSentence");
}
Status read_value(const Value& v, subtitle::GroupResult& out) { return read_record(v, out, "struct GroupResult"); }

}  // namespace velmora::json

namespace velmora::subtitle {

namespace {

using json::Value;

constexpr std::string_view kSubWord = "struct SubWord";

Status read_number(const Value& v, double& out) {
  if (!v.is_number()) return json::invalid_type(v, "f64");
  out = v.as_double();
  return ok();
}

Status read_text(const Value& v, std::string& out) {
  if (!v.is_string()) return json::invalid_type(v, "a string");
  out = v.as_string();
  return ok();
}

// The array form is positional, text then start then end, and must have exactly three items. The
// object form takes its members in any order and tracks them by slot.
Result<SubWord> read_sub_word(const Value& v) {
  SubWord w;
  if (v.is_array()) {
    const auto& items = v.items();
    if (items.size() != 3)
      return fail("invalid length " + std::to_string(items.size()) + ", expected " + std::string(kSubWord) +
                  " with 3 elements");
    if (Status s = read_text(items[0], w.text); !s) return fail(s.error());
    if (Status s = read_number(items[1], w.start); !s) return fail(s.error());
    if (Status s = read_number(items[2], w.end); !s) return fail(s.error());
    return w;
  }
  if (!v.is_object()) return fail(json::invalid_type(v, kSubWord).error);
  bool seen[3] = {false, false, false};
  for (const auto& [key, value] : v.members()) {
    // Slots 0, 1 and 2 stand for text, start and end, matching kNames below; keep the two in step.
    // Unknown keys get -1 and are skipped before the duplicate check.
    int slot = key == "text" ? 0 : key == "start" ? 1 : key == "end" ? 2 : -1;
    if (slot < 0) continue;
    if (seen[slot]) return fail("duplicate field `" + key + "`");
    seen[slot] = true;
    Status s = slot == 0 ? read_text(value, w.text) : read_number(value, slot == 1 ? w.start : w.end);
    if (!s) return fail(s.error());
  }
  static constexpr const char* kNames[3] = {"text", "start", "end"};
  // Without this check an absent time would pass as the default 0. {"text":"a","start":1} fails
  // with "missing field `end`"; if several are absent, the first in slot order is named.
  for (int i = 0; i < 3; ++i)
    if (!seen[i]) return fail(std::string("missing field `") + kNames[i] + "`");
  return w;
}

}  // namespace

// One bad item fails the whole list, so a caller gets no partial result whose word indexes would
// be shifted.
Result<std::vector<SubWord>> parse_sub_words(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return fail(doc.error());
  if (!doc->is_array()) return fail(json::invalid_type(*doc, "a sequence").error);
  std::vector<SubWord> words;
  words.reserve(doc->items().size());
  for (const auto& item : doc->items()) {
    auto w = read_sub_word(item);
    if (!w) return fail(w.error());
    words.push_back(std::move(*w));
  }
  return words;
}

// Writes the object form with the three keys read_sub_word requires, so the two must change
// together.
std::string sub_words_to_json(const std::vector<SubWord>& words) {
  std::vector<Value> items;
  items.reserve(words.size());
  for (const auto& w : words)
    items.push_back(Value::object({{"text", Value::string(w.text)},
                                   {"start", Value::real(w.start)},
                                   {"end", Value::real(w.end)}}));
  return json::dump_compact(Value::array(std::move(items)));
}

Result<std::vector<SubWord>> format_error_text(Result<std::vector<SubWord>> parsed) {
  if (!parsed) return fail("读识别缓存失败：" + parsed.error());
  return parsed;
}

// Calls read_record directly with the same record name as the read_value overload above, so both
// report errors under one name.
Result<GroupResult> read_group_result(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return fail(doc.error());
  GroupResult out;
  if (Status s = json::read_record(*doc, out, "struct GroupResult"); !s) return fail(s.error());
  return out;
}

std::string group_result_to_json(const GroupResult& result) { return json::write_compact(result); }

}  // namespace velmora::subtitle
