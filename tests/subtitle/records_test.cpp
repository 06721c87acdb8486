/*
 * Pins how word lists and group results are read from JSON text and written back without padding.
 * The readers hand back either a value or an error message, so the tests assert which one they got
 * before looking inside. Word entries must be complete, whereas group results take defaults for
 * absent fields.
 */
#include "subtitle/sub_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::subtitle {
namespace {

TEST(SubWords, ReadsObjectsAndArrays) {
  // An entry may be an object or a bare array in the order text, start, end. The unknown key
  // `conf` is skipped, and white space around the list is accepted.
  auto words = parse_sub_words(R"( [{"text":"今天","start":0,"end":0.5,"conf":1},["我们",0.5,1.25]] )");
  ASSERT_TRUE(words.has_value()) << words.error();
  EXPECT_EQ(*words, (std::vector<SubWord>{{"今天", 0, 0.5}, {"我们", 0.5, 1.25}}));
  EXPECT_TRUE(parse_sub_words("[]").has_value());
}

TEST(SubWords, RefusesWhatIsNotAWordList) {
  struct Case {
    const char* text;
    const char* error_part;
  };
  const std::vector<Case> cases = {
      {R"([{"text":"a","start":0}])", "missing field `end`"},
      {R"([{"text":"a","start":0,"end":1,"end":2}])", "duplicate field `end`"},
      {R"([["a",0]])", "invalid length 2, expected struct SubWord with 3 elements"},
      {R"([["a",0,1,2]])", "invalid length 4, expected struct SubWord with 3 elements"},
      {R"([5])", "expected struct SubWord"},
      {R"([{"text":1,"start":0,"end":1}])", "expected a string"},
      {R"([{"text":"a","start":"0","end":1}])", "expected f64"},
      {R"([] x)", ""},
      {R"({"text":"a"})", "expected a sequence"},
      {"[{\"text\":\"a\",\"start\":0,\"end\":1}", ""},  // cut short
      {"", ""},
  };
  for (const auto& c : cases) {
    auto r = parse_sub_words(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    // Searching for an empty part finds it at position 0, so a row with one checks the refusal
    // alone and leaves the wording open.
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.text << " -> " << r.error();
  }
}

TEST(SubWords, RoundTripThroughTheCompactForm) {
  const std::vector<SubWord> words = {{"今天，", 0, 0.48}, {"\"q\"", 1.0, 2.0}, {"x", 1e-3, 3725.0409}};
  const std::string text = sub_words_to_json(words);
  // rfind with position 0 is a starts-with test. The prefix stops before the third word, so the
  // spelling of 1e-3 is not pinned; the comparison after reading back covers its value.
  EXPECT_EQ(text.rfind(R"([{"text":"今天，","start":0.0,"end":0.48},{"text":"\"q\"","start":1.0,)", 0), 0u) << text;
  EXPECT_EQ(text.find(' '), std::string::npos);
  auto back = parse_sub_words(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, words);
}

TEST(SubWords, FormatErrorTextNamesTheCache) {
  auto bad = format_error_text(parse_sub_words("[1]"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().rfind("读识别缓存失败：invalid type: integer `1`, expected struct SubWord", 0), 0u) << bad.error();
  auto good = format_error_text(parse_sub_words("[]"));
  EXPECT_TRUE(good.has_value());
}

TEST(GroupResults, ReadWithDefaultsAndWriteCompactly) {
  // The second sentence lacks text and start_idx, the third lacks everything. The two extra
  // top-level keys are accepted here and do not appear in the written form.
  auto r = read_group_result(
      R"({"sentences":[{"text":"第一句。","start_idx":0,"end_idx":5},{"end_idx":9},{}],"deleted_indices":[6],"reasoning":"x"})");
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->sentences.size(), 3u);
  EXPECT_EQ(r->sentences[1], (GroupedSentence{"", 0, 9}));
  EXPECT_EQ(group_result_to_json(*r),
            R"({"sentences":[{"text":"第一句。","start_idx":0,"end_idx":5},{"text":"","start_idx":0,"end_idx":9},{"text":"","start_idx":0,"end_idx":0}]})");
  auto empty = read_group_result("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->sentences.empty());
  EXPECT_EQ(group_result_to_json(*empty), R"({"sentences":[]})");
}

TEST(GroupResults, Unreadable) {
  // Defaults cover absent fields only: a null text is refused, as are negative or fractional
  // indices, a repeated key and anything around the object.
  for (const char* text : {R"({"sentences":[{"start_idx":-1}]})", R"({"sentences":[{"start_idx":1.5}]})",
                           R"({"sentences":[{"text":null}]})", R"({"sentences":[],"sentences":[]})",
                           R"({"sentences":[]} trailing)", R"("text")", "```json {}```"}) {
    EXPECT_FALSE(read_group_result(text).has_value()) << text;
  }
  auto r = read_group_result("5");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("struct GroupResult"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace velmora::subtitle
