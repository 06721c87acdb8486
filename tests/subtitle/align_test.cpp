/*
 * Checks align_script_to_words in two ways: against cues worked out by hand, and against
 * align_literal, the slow form that must give the same cues. The fixed cases build their input
 * with script and spoken; the others draw it from a seeded generator, so a run repeats exactly.
 * For generated input expect_same compares the two results, and the loops that call it stop at its
 * first failure. The last tests aim at the exact thresholds and at long forms.
 */
#include "subtitle/align.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "align_reference.h"
#include "lib/utf8.h"

namespace velmora::subtitle {
namespace {

using testing::align_literal;

// The zero times carry no meaning: cues take their times from the words.
std::vector<SubCue> script(std::initializer_list<const char*> texts) {
  std::vector<SubCue> out;
  for (const char* t : texts) out.push_back(SubCue{t, 0, 0});
  return out;
}

// Word i spans [i, i + 1) seconds unless given.
std::vector<SubWord> spoken(std::initializer_list<const char*> texts) {
  std::vector<SubWord> out;
  double t = 0;
  for (const char* w : texts) {
    out.push_back(SubWord{w, t, t + 1});
    t += 1;
  }
  return out;
}

struct Timed {
  std::string text;
  double start, end;
};

TEST(Align, EdgeCases) {
  // `expected` lists only the sentences that yield a cue, so a row with a punctuation-only
  // sentence has fewer cues than sentences.
  struct Case {
    const char* name;
    std::vector<SubCue> sentences;
    std::vector<SubWord> words;
    // Take the row with "ab" twice: after the first match at word 0 the cursor is 1, the search
    // steps back to 0, and the second "ab" matches word 0 again. No word comes before word 0, so
    // the first cue also runs to the last end, 3.
    std::vector<Timed> expected;
  };
  // In the third row "今天我们" matches word 0 and "一下天气" word 3, so the first cue ends with word 2,
  // at 3. The unmatched sentence between them starts there. Word 2 does not end after that start,
  // so the cue falls back to the last end, 5, and overlaps the third cue.
  const std::vector<Case> cases = {
      {"two sentences end where the next one starts",
       script({"今天我们。", "来讲一下天气！"}),
       spoken({"今天", "我们", "来讲", "一下", "天气"}),
       {{"今天我们。", 0, 2}, {"来讲一下天气！", 2, 5}}},
      {"punctuation-only sentence gives no cue and keeps the cursor",
       script({"今天我们", "……！", "来讲"}),
       spoken({"今天", "我们", "来讲"}),
       {{"今天我们", 0, 2}, {"来讲", 2, 3}}},
      {"unmatched sentence starts where the last cue ended, ends at the last end",
       script({"今天我们", "完全无关", "一下天气"}),
       spoken({"今天", "我们", "来讲", "一下", "天气"}),
       {{"今天我们", 0, 3}, {"完全无关", 3, 5}, {"一下天气", 3, 5}}},
      {"first sentence without a match starts at 0",
       script({"无关", "天气"}),
       spoken({"今天", "我们", "来讲", "一下", "天气"}),
       {{"无关", 0, 4}, {"天气", 4, 5}}},
      {"no sentence matches: each runs from the last cue to the last end",
       script({"甲乙", "丙丁"}),
       spoken({"今天", "我们"}),
       {{"甲乙", 0, 2}, {"丙丁", 2, 2}}},
      {"capitals, spaces and commas compare equal to lower case written together",
       script({"HELLO, WORLD", "again"}),
       spoken({"hello", "world", "again"}),
       {{"HELLO, WORLD", 0, 2}, {"again", 2, 3}}},
      {"exactly 0.4 is no match", script({"abcde"}), spoken({"ab"}), {{"abcde", 0, 1}}},
      {"above 0.4 matches at the best start", script({"x", "abcde"}), spoken({"zzzzzzzzzzzz", "abc"}),
       {{"x", 0, 1}, {"abcde", 1, 2}}},
      {"exactly 0.95 matches at once, before a perfect window",
       script({"q", "abcdefghijklmnopqrst"}),
       spoken({"zzz", "abcdefghijklmnopqrsX", "abcdefghijklmnopqrst"}),
       {{"q", 0, 1}, {"abcdefghijklmnopqrst", 1, 3}}},
      {"below 0.95 keeps searching and takes the perfect window",
       script({"q", "abcdefghijklmnopqrst"}),
       spoken({"zzz", "abcdefghijklmnopqrXY", "abcdefghijklmnopqrst"}),
       {{"q", 0, 2}, {"abcdefghijklmnopqrst", 2, 3}}},
      {"an equal score never replaces the best", script({"q", "abcd"}), spoken({"zz", "abcx", "yyyy", "abcz"}),
       {{"q", 0, 1}, {"abcd", 1, 4}}},
      {"search starts two words before the previous match + 1", script({"ab", "ab"}), spoken({"ab", "cd", "ab"}),
       {{"ab", 0, 3}, {"ab", 0, 3}}},
      {"a window may hold words with empty forms", script({"甲乙丙"}), spoken({"，", "甲", "。", "乙丙"}),
       {{"甲乙丙", 0, 4}}},
      {"a final sigma lower-cases by the window, not the word",
       script({"q", "οδοσα"}), spoken({"zz", "ΟΔΟΣ", "Α", "οδοσα"}),
       {{"q", 0, 1}, {"οδοσα", 1, 4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fast = align_script_to_words(c.sentences, c.words);
    auto literal = align_literal(c.sentences, c.words);
    ASSERT_TRUE(fast.has_value()) << fast.error();
    ASSERT_TRUE(literal.has_value());
    ASSERT_EQ(fast->size(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ((*fast)[i].text, c.expected[i].text) << i;
      EXPECT_DOUBLE_EQ((*fast)[i].start, c.expected[i].start) << i;
      EXPECT_DOUBLE_EQ((*fast)[i].end, c.expected[i].end) << i;
    }
    // This way the cues worked out by hand check the literal form as well.
    EXPECT_EQ(*fast, *literal);
  }
}

TEST(Align, EndIsRaisedToTheStart) {
  // The word before the next match ends before this sentence's start.
  std::vector<SubWord> words = {{"甲", 5, 6}, {"乙", 1, 2}, {"丙", 7, 8}};
  // "乙" matches word 1 and "丙" word 2, so the first cue ends with word 1 itself, at 2.
  auto cues = align_script_to_words(script({"乙", "丙"}), words);
  ASSERT_TRUE(cues.has_value());
  ASSERT_EQ(cues->size(), 2u);
  EXPECT_EQ((*cues)[0].start, 1);
  EXPECT_EQ((*cues)[0].end, 2);
  auto raised = align_script_to_words(script({"无", "甲"}), {{"乙", 9, 9.5}, {"甲", 1, 2}});
  ASSERT_TRUE(raised.has_value());
  // "无" starts at 0, ends at the end of word 0 (9.5); "甲" starts at 1, ends at the last end 2.
  EXPECT_EQ((*raised)[0].end, 9.5);
  // A matched cue takes its word's start even when the cue before it ends later, here at 9.5.
  EXPECT_EQ((*raised)[1].start, 1);
  EXPECT_EQ((*raised)[1].end, 2);
  EXPECT_EQ(*raised, *align_literal(script({"无", "甲"}), {{"乙", 9, 9.5}, {"甲", 1, 2}}));
}

TEST(Align, EmptyWordListFailsEvenWithoutSentences) {
  // An empty word list is an error in itself, even when there is nothing to align.
  for (const auto& sentences : {script({}), script({"今天"})}) {
    auto r = align_script_to_words(sentences, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "语音识别无词级结果（音频静音/过短，或识别失败）");
  }
}

// Deterministic generator (the standard distributions differ between libraries).
class Rng {
 public:
  // The + 1 gives seed 0 a state other than zero, which the xor steps could never leave.
  explicit Rng(uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return s_;
  }
  // `n` must not be 0. The result lies in 0 to n - 1.
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  bool one_in(size_t n) { return below(n) == 0; }

 private:
  uint64_t s_;
};

// Pieces of a small alphabet: letters that fold together, a capital sigma and
// both small ones, CJK, punctuation and spaces that vanish from the forms.
const std::vector<std::string> kPieces = {"a", "b", "c", "A", "B", "Σ", "σ", "ς", "甲", "乙", ",", " ", "。", "1", "_"};

std::string random_text(Rng& rng, size_t max_pieces) {
  std::string s;
  size_t n = rng.below(max_pieces + 1);
  for (size_t i = 0; i < n; ++i) s += kPieces[rng.below(kPieces.size())];
  return s;
}

// Makes zero to two edits on decoded characters, not bytes, so no edit can split a UTF-8 sequence.
std::string mutate(Rng& rng, const std::string& text) {
  std::u32string chars = decode_utf8(text);
  size_t edits = rng.below(3);
  // Deletions can use up a short text, and below(0) would divide by zero.
  for (size_t e = 0; e < edits && !chars.empty(); ++e) {
    size_t at = rng.below(chars.size());
    switch (rng.below(3)) {
      case 0: chars.erase(at, 1); break;
      case 1: chars[at] = decode_utf8(kPieces[rng.below(kPieces.size())])[0]; break;
      default: chars.insert(at, 1, U'b'); break;
    }
  }
  return encode_utf8(chars);
}

struct Generated {
  std::vector<SubCue> sentences;
  std::vector<SubWord> words;
};

Generated generate(Rng& rng) {
  Generated g;
  // At least one word, since an empty list gives only the error.
  const size_t word_count = 1 + rng.below(24);
  double t = 0;
  for (size_t i = 0; i < word_count; ++i) {
    // Ties in time and words that run backwards happen in recogniser output.
    double start = rng.one_in(6) ? t : t + static_cast<double>(rng.below(3)) * 0.25;
    // About one word in eight ends half a second before it starts.
    double end = rng.one_in(8) ? start - 0.5 : start + static_cast<double>(rng.below(4)) * 0.25;
    g.words.push_back(SubWord{rng.one_in(5) ? (rng.one_in(2) ? "" : "，") : random_text(rng, 3), start, end});
    // The larger of the two keeps the next word's base time from moving back after such a word.
    t = std::max(start, end);
  }
  const size_t sentence_count = rng.below(7);
  for (size_t s = 0; s < sentence_count; ++s) {
    std::string text;
    if (rng.one_in(4)) {
      text = random_text(rng, 6);
    } else {
      // A stretch of the words, perhaps edited: exact, near and weak matches.
      size_t from = rng.below(word_count);
      size_t to = std::min(word_count, from + 1 + rng.below(5));
      for (size_t k = from; k < to; ++k) text += g.words[k].text;
      if (rng.one_in(2)) text = mutate(rng, text);
    }
    g.sentences.push_back(SubCue{text, 0, 0});
  }
  return g;
}

// Both forms must agree on failure too. Times are compared with == and no tolerance, since the two
// must pick the very same words.
void expect_same(const Generated& g, const std::string& label) {
  auto fast = align_script_to_words(g.sentences, g.words);
  auto literal = align_literal(g.sentences, g.words);
  ASSERT_EQ(fast.has_value(), literal.has_value()) << label;
  if (!fast) return;
  ASSERT_EQ(fast->size(), literal->size()) << label;
  for (size_t i = 0; i < fast->size(); ++i) {
    const auto& a = (*fast)[i];
    const auto& b = (*literal)[i];
    ASSERT_TRUE(a.text == b.text && a.start == b.start && a.end == b.end)
        << label << " cue " << i << ": \"" << a.text << "\" " << a.start << "-" << a.end << " vs " << b.start
        << "-" << b.end;
  }
}

TEST(Align, EqualsTheLiteralFormOnGeneratedCases) {
  Rng rng(19);
  for (int n = 0; n < 4000; ++n) {
    Generated g = generate(rng);
    expect_same(g, "case " + std::to_string(n));
    // An ASSERT in expect_same leaves only that function, so the loop has to stop itself.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Scores of exactly 0.95 and 0.4 over long windows: 19 of 20 and 2 of 5.
TEST(Align, EqualsTheLiteralFormAtExactThresholds) {
  Rng rng(95);
  const std::string base = "abcdefghijklmnopqrst";
  for (int n = 0; n < 300; ++n) {
    Generated g;
    double t = 0;
    auto add = [&](std::string w) {
      g.words.push_back(SubWord{std::move(w), t, t + 0.5});
      t += 0.5;
    };
    for (int k = 0; k < 6; ++k) {
      std::string w = base;
      // Up to two letters become X. One gives 19 / 20 = 0.95, a match at once; two different ones
      // give 18 / 20 = 0.9, and the search goes on.
      for (size_t e = rng.below(3); e > 0; --e) w[rng.below(w.size())] = 'X';
      // Cuts some words to two to five letters. "ab" against "abcde" scores 2 / 5 = 0.4, which is
      // not yet a match.
      if (rng.one_in(3)) w = w.substr(0, 2 + rng.below(4));
      add(w);
      // Empty words make windows that differ in word count but share the same form.
      if (rng.one_in(2)) add(rng.one_in(2) ? "" : "Σ");
    }
    g.sentences = script({"abcde", "abcdefghijklmnopqrst", "xyz", "abcdefghijklmnopqrst", "ab。"});
    expect_same(g, "threshold case " + std::to_string(n));
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// A long talk: 1,500 words, sentences mostly as spoken, some edited below 0.95.
TEST(Align, EqualsTheLiteralFormOnALongTalk) {
  Rng rng(1500);
  const std::vector<std::string> syllables = {"今天", "我们", "讲", "一下", "字幕", "对齐", "的", "方法", "Σ",
                                              "ok", "，", "视频", "剪辑", "AI", "然后", "这个"};
  Generated g;
  double t = 0;
  for (int i = 0; i < 1500; ++i) {
    std::string w = syllables[rng.below(syllables.size())];
    g.words.push_back(SubWord{w, t, t + 0.3});
    t += 0.3 + static_cast<double>(rng.below(3)) * 0.05;
  }
  size_t at = 0;
  int edited = 0;
  while (at < g.words.size()) {
    size_t len = 6 + rng.below(10);
    if (rng.one_in(8)) len = 40 + rng.below(60);  // forms over 64 and 128 characters
    std::string text;
    for (size_t k = at; k < std::min(g.words.size(), at + len); ++k) text += g.words[k].text;
    // Few edited sentences, mostly late: each one searches to the end of the
    // words, which the literal form does slowly.
    if (at > 1200 && len < 40 && rng.one_in(4)) {
      // Neither added character occurs in the syllables. At most 15 words of two characters give
      // 30, so the best score is 30 / 32, about 0.94.
      text = "新" + mutate(rng, text) + "加";
      ++edited;
    } else if (len >= 40 && rng.one_in(2)) {
      text.insert(text.size() / 2, "，新");  // still above 0.95
    }
    g.sentences.push_back(SubCue{text + "。", 0, 0});
    at += len;
  }
  // Guards the test itself: with no edited sentence, the search below 0.95 would go untested here.
  ASSERT_GT(edited, 0);
  expect_same(g, "long talk");
}

}  // namespace
}  // namespace velmora::subtitle
