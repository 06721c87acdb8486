/*
 * Checks that percent-sign markers in a script become cues with a reference, a hide flag, a
 * position as a fraction of the text and an optional time in seconds. One test feeds literals
 * straight to the parser. The other builds a throwaway locale and switches the process to it just
 * for the parse.
 */
#include "room/script_cues.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "fakes/env_guard.h"
#include "fakes/temp_dir.h"

namespace velmora::room {
namespace {

TEST(ScriptCues, MarkerGrammar) {
  EXPECT_TRUE(parse_script_time_cues("no markers").empty());
  EXPECT_TRUE(parse_script_time_cues("one % only").empty());
  EXPECT_TRUE(parse_script_time_cues("a%%b").empty());

  auto only = parse_script_time_cues("%logo%");
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].frac, 0.0);

  // Marker text does not count towards the position: five of ten characters come before the first
  // marker, 5 / 10 = 0.5, and all ten before the second, 1.0.
  auto half = parse_script_time_cues("一二三四五%x%六七八九十%end%");
  ASSERT_EQ(half.size(), 2u);
  EXPECT_DOUBLE_EQ(half[0].frac, 0.5);
  EXPECT_DOUBLE_EQ(half[1].frac, 1.0);

  struct Case {
    const char* text;
    const char* ref;
    bool hide;
    std::optional<double> time;
  };
  // Colon fields are base 60: 1:02:03 is 3600 + 120 + 3 = 3723. An empty or unreadable time leaves
  // time_on unset but keeps the cue.
  for (const Case& c : std::initializer_list<Case>{{"%关:logo%", "logo", true, std::nullopt},
                                                  {"%显示:logo%", "logo", false, std::nullopt},
                                                  {"%关 :logo %", "logo", true, std::nullopt},
                                                  {"%logo@1:30%", "logo", false, 90.0},
                                                  {"%logo@1:02:03%", "logo", false, 3723.0},
                                                  {"%logo@1.5%", "logo", false, 1.5},
                                                  {"%logo@%", "logo", false, std::nullopt},
                                                  {"%logo@abc%", "logo", false, std::nullopt},
                                                  {"%关:logo@0:05%", "logo", true, 5.0}}) {
    auto cues = parse_script_time_cues(c.text);
    ASSERT_EQ(cues.size(), 1u) << c.text;
    EXPECT_EQ(cues[0].ref, c.ref) << c.text;
    EXPECT_EQ(cues[0].hide, c.hide) << c.text;
    EXPECT_EQ(cues[0].time_on, c.time) << c.text;
  }

  // The third percent sign has no partner, yet the text after it still makes a cue, unlike the
  // lone sign in "one % only".
  auto odd = parse_script_time_cues("a%b%c%d");
  ASSERT_EQ(odd.size(), 2u);
  EXPECT_EQ(odd[0].ref, "b");
  EXPECT_EQ(odd[1].ref, "d");
}

// The shell's toolkit sets the user's locale at start; a locale whose decimal
// separator is a comma must not change what a marker's time reads as.
TEST(ScriptCues, TimesReadTheSameUnderACommaDecimalLocale) {
  testing::TempDir t;
  testing::write(t.path() / "comma.src",
                 "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\ngrouping 3;3\nEND LC_NUMERIC\n");
  const std::string cmd = "localedef -c -f UTF-8 -i '" + (t.path() / "comma.src").string() + "' '" +
                          (t.path() / "comma").string() + "' >/dev/null 2>&1";
  (void)std::system(cmd.c_str());
  if (!std::filesystem::exists(t.path() / "comma" / "LC_NUMERIC")) GTEST_SKIP() << "localedef is not available";
  // Copied, because a later setlocale call may overwrite the returned buffer.
  const std::string before = ::setlocale(LC_NUMERIC, nullptr);
  std::vector<ScriptCue> cues;
  {
    testing::EnvGuard locpath("LOCPATH", t.str().c_str());
    const bool switched = ::setlocale(LC_NUMERIC, "comma") != nullptr;
    if (switched) cues = parse_script_time_cues("%logo@1.5% %关:logo@0:02.25%");
    ::setlocale(LC_NUMERIC, before.c_str());
    // Asserted only once the old locale is back, since a failed ASSERT returns at once.
    ASSERT_TRUE(switched);
  }
  ASSERT_EQ(cues.size(), 2u);
  EXPECT_EQ(cues[0].time_on, 1.5);
  EXPECT_EQ(cues[1].time_on, 2.25);
}

}  // namespace
}  // namespace velmora::room
