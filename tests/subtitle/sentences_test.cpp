/*
 * Pins the steps between recognised words and subtitle cues: cutting text into sentences, packing
 * words into cues, normalising text for comparison and splitting cues that are too long. The
 * functions are called directly on literal input, with no files or shared state. Lengths count
 * characters, not bytes, and times are in seconds.
 */
#include "subtitle/sentences.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::subtitle {
namespace {

TEST(SplitSentences, Cases) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> expected;
  };
  // Line breaks and end marks both close a sentence, and an end mark stays with the text before
  // it. Trimming includes the ideographic space U+3000, so a line holding only that counts as
  // blank.
  const std::vector<Case> cases = {
      {"one sentence per non-blank line", "第一行\n\n  第二行  \n\u3000\n第三行\n", {"第一行", "第二行", "第三行"}},
      {"a run of ends gives a sentence of its own", "好了。！下一句", {"好了。", "！", "下一句"}},
      {"only white space", " \n\t\u3000\n", {}},
      {"no sentence end: one trimmed sentence", "  没有结尾 ", {"没有结尾"}},
      {"the full stop is no end; the others are",
       "a.b!c;d?e…f。g！h；i？j", {"a.b!", "c;", "d?", "e…", "f。", "g！", "h；", "i？", "j"}},
      {"comma is no sentence end", "甲，乙, 丙", {"甲，乙, 丙"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_sentences(c.text), c.expected) << c.name;
}

TEST(WordsToCues, RunsOfFifteen) {
  auto words_of = [](size_t n) {
    std::vector<SubWord> w;
    // Word i is the last digit of i and lasts from i to i + 0.5, so a cue's text and times show
    // which words went into it.
    for (size_t i = 0; i < n; ++i) w.push_back(SubWord{std::to_string(i % 10), double(i), double(i) + 0.5});
    return w;
  };
  EXPECT_TRUE(words_to_cues({}).empty());
  auto one = words_to_cues(words_of(15));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], (SubCue{"012345678901234", 0, 14.5}));
  auto two = words_to_cues(words_of(16));
  // Word 15 starts the second run: its text is "5" and it spans 15 to 15.5.
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1], (SubCue{"5", 15, 15.5}));
  // An exact multiple of fifteen must not leave an empty third cue.
  auto thirty = words_to_cues(words_of(30));
  ASSERT_EQ(thirty.size(), 2u);
  EXPECT_EQ(thirty[1].start, 15);
  EXPECT_EQ(thirty[1].end, 29.5);
}

TEST(NormalizeText, Cases) {
  struct Case {
    std::string in, out;
  };
  // Characters are dropped before lowercasing, and that order shows in the sigma rows. "ΟΔΟΣ ΣΑ"
  // first becomes "ΟΔΟΣΣΑ", where neither sigma ends a word; lowercasing first would have left a
  // final "ς" in the middle.
  const std::vector<Case> cases = {
      {"HELLO, WORLD", "helloworld"},
      {"hello world", "helloworld"},
      {"今天，我们 来讲！", "今天我们来讲"},
      {"x_1 + ２³ = ½ Ⅻ", "x_1２³½ⅻ"},  // digits, other numbers, letter numbers and "_" stay
      {"«Émile»—ÇA?", "émileça"},
      {"ΟΔΟΣ", "οδος"},        // final sigma
      {"ΟΔΟΣ ΣΑ", "οδοσσα"},   // not final once a letter follows in the kept text
      {"ΟΔΟΣ, 1", "οδος1"},    // a digit is not cased: still final
      {"İ", "i\u0307"},        // full mapping, two characters
      {"（）…—", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_text(c.in), c.out) << c.in;
}

TEST(SplitLongCues, Cases) {
  const std::vector<SubWord> no_words;
  struct Case {
    const char* name;
    SubCue cue;
    size_t max;
    std::vector<SubWord> words;
    std::vector<SubCue> expected;
  };
  const std::string thirty = "一二三四五六七，九十一二三四五六七八九十，二三四五六七八九十";  // marks at 8 and 20
  // A cut's time is the cue's span shared out by character count, then moved to the nearest usable
  // word edge. In the snapping row the first cut falls at 8 s and moves to 7.5. The remaining 22
  // characters span 7.5 to 30, so the cut after 13 falls near 20.8 and moves to 21. In the "ab,
  // cd, ef" row the remainder is trimmed to six characters over 3 to 10, which puts its cut at
  // 6.5.
  const std::vector<Case> cases = {
      {"14 of 14 stays", {"一二三四五六七八九十一二三四", 0, 1}, 14, no_words, {{"一二三四五六七八九十一二三四", 0, 1}}},
      {"15 without marks stays", {"一二三四五六七八九十一二三四五", 0, 1}, 14, no_words,
       {{"一二三四五六七八九十一二三四五", 0, 1}}},
      {"a mark as the last character is no cut", {"一二三四五六七八九十一二三四，", 0, 1}, 14, no_words,
       {{"一二三四五六七八九十一二三四，", 0, 1}}},
      {"cut at 8, then the trimmed remainder at its first mark", {thirty, 0, 30}, 14, no_words,
       {{"一二三四五六七，", 0, 8}, {"九十一二三四五六七八九十，", 8, 21}, {"二三四五六七八九十", 21, 30}}},
      {"every cut beyond the limit: the first", {"一二三四五六七八九十一二三四五，六", 0, 17}, 14, no_words,
       {{"一二三四五六七八九十一二三四五，", 0, 16}, {"六", 16, 17}}},
      {"snapped to the nearest word edge", {thirty, 0, 30}, 14,
       {{"w", 7.5, 9.6}, {"w", 19.9, 21}},
       {{"一二三四五六七，", 0, 7.5}, {"九十一二三四五六七八九十，", 7.5, 21}, {"二三四五六七八九十", 21, 30}}},
      {"edges within 0.05 s of the cue's ends do not count", {"ab, cd, ef", 0, 10}, 4,
       {{"w", 0.04, 9.97}},
       {{"ab,", 0, 3}, {"cd,", 3, 6.5}, {"ef", 6.5, 10}}},
      {"on equal distance the first edge found wins", {"ab,cd", 0, 10}, 3, {{"w", 5, 7}, {"w", 3, 9}},
       {{"ab,", 0, 5}, {"cd", 5, 10}}},
      {"a remainder of white space becomes an empty cue", {"一二三四五，   ", 0, 9}, 5, no_words,
       {{"一二三四五，", 0, 6}, {"", 6, 9}}},
  };
  for (const auto& c : cases) {
    auto got = split_long_cues({c.cue}, c.max, c.words);
    ASSERT_EQ(got.size(), c.expected.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].text, c.expected[i].text) << c.name << " " << i;
      // Interpolated times carry rounding error, so they are compared with a tolerance while the
      // text must match exactly.
      EXPECT_NEAR(got[i].start, c.expected[i].start, 1e-9) << c.name << " " << i;
      EXPECT_NEAR(got[i].end, c.expected[i].end, 1e-9) << c.name << " " << i;
    }
  }
}

TEST(CollectNonEmpty, TrimsAndDropsBlankSentences) {
  // The numbers given with each sentence do not reach the cues, which come out with start and end
  // at 0.
  auto cues = collect_non_empty({{" 第一句。 ", 3, 5}, {" \u3000\n", 6, 6}, {"第二句", 7, 9}});
  ASSERT_EQ(cues.size(), 2u);
  EXPECT_EQ(cues[0], (SubCue{"第一句。", 0, 0}));
  EXPECT_EQ(cues[1], (SubCue{"第二句", 0, 0}));
}

}  // namespace
}  // namespace velmora::subtitle
