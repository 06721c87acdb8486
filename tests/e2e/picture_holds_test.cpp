// The hand-over's rules (shell/picture_holds.h) at their edges: what a
// successor waits for never comes, comes twice, or comes for a successor
// already replaced; chains of replacements; a held window's later word.
#include "shell/picture_holds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace velmora::shell {
namespace {

using W = PictureHolds::Window;

// Windows stand for themselves by address.
struct Windows {
  int x = 0, y = 0, z = 0, v = 0;
  W X = &x, Y = &y, Z = &z, V = &v;
};

TEST(PictureHolds, AHoldEndsWhenTheLastSuccessorsShowIsOverAndOnlyThen) {
  Windows w;
  PictureHolds holds;
  EXPECT_FALSE(holds.hold(w.X, {})) << "nothing under way in its place: hidden at once";
  EXPECT_FALSE(holds.hold(w.X, {w.X, nullptr})) << "a window does not hold itself";
  ASSERT_TRUE(holds.hold(w.X, {w.Y, w.Z, w.Y}));
  EXPECT_EQ(holds.holders_of(w.X), (std::vector<W>{w.Y, w.Z}));
  EXPECT_TRUE(holds.release(w.Y).empty()) << "Z still under way";
  EXPECT_EQ(holds.release(w.Z), std::vector<W>{w.X});
  EXPECT_FALSE(holds.is_held(w.X));
  // The word comes twice (painted, then failed; or a late render).
  EXPECT_TRUE(holds.release(w.Z).empty());
  // It never comes: the other ways out are the same release (bound, close, hide).
  ASSERT_TRUE(holds.hold(w.X, {w.Y}));
  EXPECT_EQ(holds.release(w.Y), std::vector<W>{w.X});
}

// Replacements back to back: X on air, Y's show holds it, Z replaces Y while
// Y's show is still under way, V replaces Z the same way. X stays until the
// last of them is on screen; the words of those replaced hold nothing.
TEST(PictureHolds, AChainOfReplacementsHandsTheHoldOnToTheLast) {
  Windows w;
  PictureHolds holds;
  ASSERT_TRUE(holds.hold(w.X, {w.Y}));
  EXPECT_TRUE(holds.hand_on(w.Y, {w.Z}).empty());
  EXPECT_TRUE(holds.hold(w.Y, {w.Z})) << "Y mapped already: it stays too";
  EXPECT_TRUE(holds.hand_on(w.Z, {w.V}).empty());
  EXPECT_EQ(holds.holders_of(w.X), std::vector<W>{w.V});
  EXPECT_EQ(holds.holders_of(w.Y), std::vector<W>{w.V});
  EXPECT_FALSE(holds.holds_any(w.Y));
  EXPECT_FALSE(holds.holds_any(w.Z));
  // Y and Z paint (or fail) after they were replaced: nothing goes.
  EXPECT_TRUE(holds.release(w.Y).empty());
  EXPECT_TRUE(holds.release(w.Z).empty());
  EXPECT_TRUE(holds.is_held(w.X));
  std::vector<W> freed = holds.release(w.V);
  std::sort(freed.begin(), freed.end());
  std::vector<W> both{w.X, w.Y};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(freed, both);
}

TEST(PictureHolds, AHandOnToNothingUnderWayEndsTheHold) {
  Windows w;
  PictureHolds holds;
  ASSERT_TRUE(holds.hold(w.X, {w.Y, w.Z}));
  EXPECT_TRUE(holds.hand_on(w.Y, {}).empty()) << "Z still holds X";
  EXPECT_EQ(holds.hand_on(w.Z, {}), std::vector<W>{w.X}) << "hidden with nothing in its place";
}

// Only the latest word about a held window counts: shown again, hidden on
// its own or held anew, it leaves the hand-over it waited in.
TEST(PictureHolds, AHeldWindowsLaterWordLeavesTheOldHandOver) {
  Windows w;
  PictureHolds holds;
  ASSERT_TRUE(holds.hold(w.X, {w.Y}));
  holds.drop(w.X);
  EXPECT_TRUE(holds.release(w.Y).empty()) << "X shown again: Y's picture does not hide it";
  ASSERT_TRUE(holds.hold(w.X, {w.Y}));
  ASSERT_TRUE(holds.hold(w.X, {w.Z}));
  EXPECT_TRUE(holds.release(w.Y).empty()) << "a later replacement took over";
  EXPECT_EQ(holds.release(w.Z), std::vector<W>{w.X});
  // A window gone leaves the table on both sides and hides nothing.
  ASSERT_TRUE(holds.hold(w.X, {w.Y}));
  ASSERT_TRUE(holds.hold(w.Y, {w.Z}));
  holds.forget(w.Y);
  EXPECT_FALSE(holds.is_held(w.X));
  EXPECT_FALSE(holds.is_held(w.Y));
  EXPECT_FALSE(holds.holds_any(w.Z));
}

}  // namespace
}  // namespace velmora::shell
