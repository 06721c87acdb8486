// Take groups from section titles and the mixed-radix combination index.
#include "takes/takes.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

Section titled(std::string title, bool enabled = true) {
  Section s;
  s.title = std::move(title);
  s.enabled = enabled;
  return s;
}

TEST(TakeGroupName, TitlesGiveTheTextBeforeTheMarkWithoutItsOrdinal) {
  struct Case {
    const char* title;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"0003 开场#正式版", "开场"},
      {"0004 开场＃备用版", "开场"},
      {"12#x", "12"},              // nothing left after the digits: kept whole
      {"1.2. 主体 #a", "2. 主体"},  // digits, then the dots right after them
      {"  结尾　#b", "结尾"},       // Unicode white space trimmed
      {"#only", ""},
      {"无标记", std::nullopt},
      {"a＃b#c", "a"},              // the first mark of either kind
  };
  for (const Case& c : cases) EXPECT_EQ(take_group_name(c.title), c.name) << c.title;
}

TEST(BuildTakes, EnabledMarkedSectionsGroupByNameInRoomOrder) {
  Takes t = build_takes_from({titled("01 开场#A"), titled("02 主体#1"), titled("03 开场＃B"), titled("04 结尾"),
                              titled("05 主体#2", false), titled("06 主体#3")});
  EXPECT_EQ(t.names, (std::vector<std::string>{"开场", "主体"}));
  EXPECT_EQ(t.groups, (std::vector<std::vector<size_t>>{{0, 2}, {1, 5}}));
  EXPECT_EQ(t.choices, (std::vector<size_t>{0, 0}));
  EXPECT_EQ(t.saved_enabled, (std::vector<bool>{true, true, true, true, false, true}));
  EXPECT_FALSE(t.auto_rotate);
  EXPECT_FALSE(t.applied);
}

Takes two_by_three() {
  return build_takes_from({titled("a#1"), titled("a#2"), titled("b#1"), titled("b#2"), titled("b#3")});
}

TEST(TakeCombos, TwoGroupsOfTwoAndThreeGiveSixCombinations) {
  Takes t = two_by_three();
  EXPECT_EQ(take_total(t), 6u);
  struct Case {
    uint64_t set;
    uint64_t index;
    std::vector<size_t> choices;
  };
  const Case cases[] = {{0, 0, {0, 0}}, {4, 4, {1, 1}}, {5, 5, {1, 2}}, {7, 1, {0, 1}}, {6, 0, {0, 0}}};
  for (const Case& c : cases) {
    takes_set_combo(t, c.set);
    EXPECT_EQ(take_index(t), c.index) << c.set;
    EXPECT_EQ(t.choices, c.choices) << c.set;
  }
  takes_set_combo(t, 4);
  EXPECT_EQ(take_choices(t), (std::vector<size_t>{1, 3}));
  takes_set_combo(t, 5);
  takes_next_combo(t);
  EXPECT_EQ(take_index(t), 0u);
  takes_next_combo(t);
  EXPECT_EQ(take_index(t), 1u);
}

TEST(TakeCombos, RandomNeverPicksTheCurrentCombination) {
  Takes t = two_by_three();
  for (uint64_t seed = 0; seed < 500; ++seed) {
    const uint64_t before = take_index(t);
    takes_random_combo(t, seed * 0x1234567ull);
    ASSERT_NE(take_index(t), before) << seed;
    ASSERT_LT(take_index(t), 6u);
  }
  Takes two = build_takes_from({titled("a#1"), titled("a#2")});
  for (uint64_t seed = 0; seed < 20; ++seed) {
    const uint64_t before = take_index(two);
    takes_random_combo(two, seed);
    EXPECT_EQ(take_index(two), 1 - before);
  }
  Takes one = build_takes_from({titled("a#1"), titled("x")});
  takes_random_combo(one, 42);
  EXPECT_EQ(take_index(one), 0u);
}

// The draw for a seed is splitmix64 of the seed modulo the total (the first
// output of splitmix64 from 0 is 0xE220A8397B1DCDAF, 1 modulo 6); a draw
// equal to the current index takes the next one. Pinned, so a seed names the
// same take on every build and machine.
TEST(TakeCombos, RandomChoiceForASeedIsPinned) {
  struct Case {
    uint64_t seed, current, picked;
  };
  const Case cases[] = {
      {0, 0, 1},
      {1, 0, 5},
      {2, 0, 4},
      {42, 0, 1},
      {19, 0, 1},  // draws 0, the current: the next index
      {1700000000123456789ull, 0, 1},
      {UINT64_MAX, 0, 2},
      {3, 3, 4},   // draws 3, the current
      {7, 5, 3},
      {1000, 2, 4},
  };
  for (const Case& c : cases) {
    Takes t = two_by_three();
    takes_set_combo(t, c.current);
    takes_random_combo(t, c.seed);
    EXPECT_EQ(take_index(t), c.picked) << "seed " << c.seed << " from " << c.current;
  }
}

TEST(TakeCombos, WithoutGroupsEveryOperationIsANoOp) {
  Takes t = build_takes_from({titled("plain"), titled("other")});
  EXPECT_EQ(take_total(t), 0u);
  takes_set_combo(t, 3);
  takes_next_combo(t);
  takes_random_combo(t, 9);
  EXPECT_EQ(take_index(t), 0u);
  EXPECT_TRUE(t.choices.empty());
}

TEST(TakeCombos, ACombinationCountBeyond64BitsIsRefusedNotDividedByZero) {
  // 64 groups of two: 2^64 combinations, which wraps to 0 in plain 64-bit arithmetic.
  std::vector<Section> sections;
  for (int g = 0; g < 64; ++g)
    for (int m = 0; m < 2; ++m) sections.push_back(titled("g" + std::to_string(g) + "#" + std::to_string(m)));
  Takes t = build_takes_from(sections);
  ASSERT_EQ(t.groups.size(), 64u);
  EXPECT_EQ(take_total_checked(t), std::nullopt);
  EXPECT_EQ(take_total(t), UINT64_MAX);
  t.choices[63] = 1;
  const Takes before = t;
  takes_set_combo(t, 12345);
  takes_next_combo(t);
  takes_random_combo(t, 7);
  EXPECT_EQ(t, before);
  // 63 groups still fit.
  sections.resize(126);
  Takes fits = build_takes_from(sections);
  EXPECT_EQ(take_total_checked(fits), uint64_t{1} << 63);
  takes_set_combo(fits, (uint64_t{1} << 63) + 3);
  EXPECT_EQ(take_index(fits), 3u);
}

}  // namespace
}  // namespace velmora
