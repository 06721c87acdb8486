// The synthetic-input builder: what one pointer action becomes on a
// 1920×1080 monitor, without a display.
#include "web_server/input_batch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmora::web_server {
namespace {

using K = InputEvent::Kind;
// With this size the largest valid pixel is x 1919, y 1079, one less than each dimension; the
// clamping cases below end there.
const MonitorRect kMon{0, 0, 1920, 1080};

InputEvent motion(int x, int y) { return {K::kMotion, x, y}; }
// The event carries no position of its own here; in a batch the motion event before it places the
// pointer.
InputEvent btn(unsigned b, bool press) {
  InputEvent e{K::kButton};
  e.button = b;
  e.press = press;
  return e;
}
InputEvent sym(uint32_t k, bool press) {
  InputEvent e{K::kKeysym};
  e.keysym = k;
  e.press = press;
  return e;
}

// Fractions of the monitor become pixels: 0.25 of 1920 is 480. Input outside 0 to 1 lands on the
// nearest edge, so 1.0 gives 1919 and not 1920. NaN becomes 0 and infinity the far edge. The
// monitor's origin is added last: 1920 + 0.5 × 1280 = 2560.
TEST(InputBatch, PixelsClampToTheMonitorEdges) {
  struct Case {
    double x, y;
    MonitorRect mon;
    int px, py;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {-0.2, 1.7, kMon, 0, 1079},
      {0.25, 0.5, kMon, 480, 540},
      {1.0, 0.0, kMon, 1919, 0},
      {nan, std::numeric_limits<double>::infinity(), kMon, 0, 1079},
      {0.5, 0.5, {1920, 100, 1280, 1024}, 1920 + 640, 100 + 512},  // second monitor: its own origin
  };
  for (const Case& c : cases) {
    InputEvent e = motion_to(c.x, c.y, c.mon);
    EXPECT_EQ(e.x, c.px) << c.x;
    EXPECT_EQ(e.y, c.py) << c.y;
  }
}

TEST(InputBatch, ButtonsMoveFirstThenPressTheRightButton) {
  // The first flag picks the right button and the second means press. The position is out of range
  // on purpose, to show that the clamping also applies to the motion a button batch starts with.
  InputBatch down = button_batch(-0.2, 1.7, false, true, kMon);
  EXPECT_EQ(down.label, "btn Ldown");
  EXPECT_EQ(down.events, (std::vector<InputEvent>{motion(0, 1079), btn(1, true)}));
  InputBatch up = button_batch(0.5, 0.5, true, false, kMon);
  EXPECT_EQ(up.label, "btn Rup");
  EXPECT_EQ(up.events.back(), btn(3, false));
}

// Modifiers go down before the key and come up after it in reverse order, so the last one pressed
// is the first released and none stays held.
TEST(InputBatch, KeysWrapModifiersInOrder) {
  auto shift_a = key_batch("KeyA", false, true, false, false);
  ASSERT_TRUE(shift_a);
  EXPECT_EQ(shift_a->label, "key KeyA");
  EXPECT_EQ(shift_a->events, (std::vector<InputEvent>{sym(kKeysymShiftL, true), sym('a', true), sym('a', false),
                                                      sym(kKeysymShiftL, false)}));
  // cmd and ctrl both held: Control goes down once.
  auto all = key_batch("KeyA", true, true, true, false);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->events, (std::vector<InputEvent>{sym(kKeysymControlL, true), sym(kKeysymShiftL, true),
                                                  sym('a', true), sym('a', false), sym(kKeysymShiftL, false),
                                                  sym(kKeysymControlL, false)}));
  auto alt_enter = key_batch("NumpadEnter", false, false, false, true);
  ASSERT_TRUE(alt_enter);
  // Alt down, Enter down, Enter up, Alt up: the key's press is therefore at index 1.
  EXPECT_EQ(alt_enter->events.size(), 4u);
  EXPECT_EQ(alt_enter->events[1], sym(0xff0d, true));
}

TEST(InputBatch, KeyCodeTable) {
  struct Case {
    const char* code;
    std::optional<uint32_t> keysym;
  };
  const Case cases[] = {
      {"KeyZ", 'z'},          {"Digit0", '0'},        {"Enter", 0xff0d},     {"NumpadEnter", 0xff0d},
      {"Backspace", 0xff08},  {"Delete", 0xffff},     {"ArrowLeft", 0xff51}, {"Quote", '\''},
      {"Backquote", '`'},     {"F5", std::nullopt},   {"Key", std::nullopt}, {"Keya", std::nullopt},
      {"Digit", std::nullopt}, {"Numpad1", std::nullopt}, {"KeyAB", std::nullopt}, {"", std::nullopt},
  };
  // Codes must match whole and in the right case: a bare prefix, a lowercase letter or an extra
  // character yields no keysym.
  for (const Case& c : cases) EXPECT_EQ(keysym_of_code(c.code), c.keysym) << c.code;
  // An unmapped key gives no batch at all, even with modifiers set, so no modifier is pressed on
  // its own.
  EXPECT_FALSE(key_batch("F5", true, true, true, true));
}

TEST(InputBatch, TextIsAPressAndReleasePerCharacter) {
  InputBatch b = text_batch("你好😀");
  EXPECT_EQ(b.label, "text");
  // Fatal on mismatch, because the checks below index up to 5. With two events per character, the
  // third character's press is at 4 and its release at 5.
  ASSERT_EQ(b.events.size(), 6u);  // the emoji beyond the basic plane is one character
  EXPECT_EQ(b.events[4].code_point, 0x1F600u);
  EXPECT_TRUE(b.events[4].press);
  EXPECT_FALSE(b.events[5].press);
  // Beyond Latin-1 the keysym is 0x01000000 plus the code point; 'x' and 0xe9 stand for
  // themselves, and a newline becomes the Enter key.
  EXPECT_EQ(keysym_of_code_point(0x1F600), 0x0101F600u);
  EXPECT_EQ(keysym_of_code_point('x'), uint32_t('x'));
  EXPECT_EQ(keysym_of_code_point(0xe9), 0xe9u);
  EXPECT_EQ(keysym_of_code_point('\n'), 0xff0du);
  // The literal is split because b is a hex digit and would otherwise be read as part of the
  // escape.
  EXPECT_EQ(text_batch("a\xff" "b").events.size(), 4u);  // a stray byte is skipped
}

// A click is 120 units, and what is left over, sign included, is added to the next amount: 250
// gives 2 clicks and carries 10, then -20 leaves -10 and no click. Clicks above the cap are
// dropped, not carried; only the remainder below 120 survives.
TEST(InputBatch, WheelClicksCarryTheRemainderAndAreCapped) {
  struct Step {
    int32_t amount;
    int clicks;        // signed: up positive
    int carry_after;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"two halves make a click", {{60, 0, 60}, {60, 1, 0}}},
      {"three clicks down", {{-360, -3, 0}}},
      {"remainder kept", {{250, 2, 10}, {-20, 0, -10}}},
      {"huge amount capped", {{saturate_i32(1e12), kMaxWheelClicksPerRequest, saturate_i32(1e12) % 120}}},
      {"nothing", {{0, 0, 0}}},
  };
  for (const Case& c : cases) {
    // Shared by the steps of one case, since scroll_batch reads and updates it, and reset between
    // cases.
    int carry = 0;
    for (const Step& s : c.steps) {
      InputBatch b = scroll_batch(0.5, 0.5, s.amount, carry, kMon);
      EXPECT_EQ(b.label, "scroll");
      ASSERT_FALSE(b.events.empty());
      EXPECT_EQ(b.events[0], motion(960, 540)) << c.name;
      int clicks = 0;
      for (const auto& e : b.events)
        if (e.kind == K::kButton && e.press) clicks += e.button == 4 ? 1 : -1;
      EXPECT_EQ(clicks, s.clicks) << c.name;
      // One motion plus a press and a release per click. The count also exposes opposite clicks
      // that would cancel out in the signed sum.
      EXPECT_EQ(b.events.size(), 1u + 2u * std::abs(s.clicks)) << c.name;
      EXPECT_EQ(carry, s.carry_after) << c.name;
    }
  }
}

TEST(InputBatch, SaturatingWheelAmount) {
  EXPECT_EQ(saturate_i32(1e12), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(saturate_i32(-1e12), std::numeric_limits<int32_t>::min());
  // The fraction is cut toward zero; rounding down would give -120, a full click.
  EXPECT_EQ(saturate_i32(-119.9), -119);
  // NaN needs its own answer, as converting it to an integer is undefined in C++.
  EXPECT_EQ(saturate_i32(std::numeric_limits<double>::quiet_NaN()), 0);
}

TEST(InputBatch, LogLine) { EXPECT_EQ(injection_line("btn Ldown", 2, 0, 5), "btn Ldown: inputs=2 ret=0 err=5"); }

}  // namespace
}  // namespace velmora::web_server
