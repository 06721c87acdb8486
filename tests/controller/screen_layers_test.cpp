// The full-screen layers above the item overlays: the screen subtitle with its
// owner rule, and the pointer layer's record, window and raise cadence, on the
// recording host.
#include <thread>

#include "engine_fixture.h"
#include "overlay/overlays.h"
#include "overlay/pointer_layer.h"
#include "overlay/screen_subtitle.h"

namespace velmora::controller::testing {
namespace {

using overlay::PointerLayer;
using overlay::PointerState;
using overlay::ScreenSubtitle;
using Strings = std::vector<std::string>;

// Sets only the font size and leaves the rest at the defaults. A size of 30 differs from the
// default 24, so a payload built from the default style instead of the sender's would not match.
SubStyle style_with_size(uint32_t size) {
  SubStyle s;
  s.font_size = size;
  return s;
}

// --- screen subtitle ---------------------------------------------------------------------------

TEST(ScreenSubtitlePayload, StyleKeysSortedAndTextAsSent) {
  // Every other field stays at its default, so the expected text also pins those defaults:
  // bg_enabled is still false although a background colour is set.
  SubStyle s;
  s.bg_color = "#102030";
  s.line_offset = 1.5;
  // The blanks around the text must survive and its quotes must come out escaped. Blank text
  // matters only to the decision to clear, not to what is sent.
  EXPECT_EQ(overlay::screen_subtitle_payload(" 第一句 \"引\" ", s),
            R"({"style":{"bg_color":"#102030","bg_enabled":false,"bg_opacity":0.5,"font_size":24,)"
            R"("line_offset":1.5,"outline_color":"#000000","outline_enabled":true,"outline_width":2,)"
            R"("text_color":"#FFEB3B"},"text":" 第一句 \"引\" "})");
}

// Builds an engine with one item and hands its overlays to a separate ScreenSubtitle. Each test
// drives that object directly and reads the effect from the recording host.
class ScreenSubtitleTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    build({section("s0", {item("a.png")})});
    // The tests compare whole call lists, so whatever building the engine recorded has to go
    // first.
    host_.clear_calls();
  }
  overlay::Overlays& ov() { return engine_->overlays(); }
  ScreenSubtitle sub_;
};

TEST_F(ScreenSubtitleTest, FirstLineBuildsTheClickThroughWindowOverThePrimaryMonitor) {
  // The covered monitor does not start at 0,0 and the other one has a negative x, so a window
  // placed at the desktop's origin or on the wrong screen would show up in the move call.
  host_.set_monitors({{"main", {100, 50}, {2560, 1440}, 1.0, {0, 0}, {0, 0}},
                     {"second", {-1280, 0}, {1280, 1024}, 1.0, {0, 0}, {0, 0}}});
  sub_.set(ov(), 0, 1, "你好", SubStyle{});
  // The list is compared whole and in order: the window is placed, sized and made click-through
  // before it is shown, and the line is emitted last, once the window exists.
  EXPECT_EQ(host_.calls(), (Strings{"create subtitle-overlay index.html?view=subtitle", "move subtitle-overlay 100,50",
                                    "resize subtitle-overlay 2560x1440", "ignore-cursor subtitle-overlay on",
                                    "show subtitle-overlay", "raise subtitle-overlay", "raise subtitle-overlay",
                                    "emit subtitle-overlay velmora://screen-subtitle"}));
  const auto w = host_.windows().at("subtitle-overlay");
  EXPECT_EQ(w.spec.title, "Velmora字幕");
  EXPECT_TRUE(w.spec.transparent && !w.spec.decorations && w.spec.always_on_top && w.spec.skip_taskbar);
  // The spec holds what the window was created with, so this is false even though the show call
  // has already run. Created hidden, the window is not seen before it is in place.
  EXPECT_FALSE(w.spec.visible);
  EXPECT_FALSE(w.spec.focus);
  EXPECT_EQ(host_.events().back().payload, overlay::screen_subtitle_payload("你好", SubStyle{}));

  // A later line reuses the window where it is, even when the monitors changed.
  host_.set_monitors({{"other", {0, 0}, {800, 600}, 1.0, {0, 0}, {0, 0}}});
  // With the creation calls dropped, a move to 0,0 or a resize to 800x600 in the next list would
  // mean the window had been placed again.
  host_.clear_calls();
  sub_.set(ov(), 0, 1, "第二句", SubStyle{});
  EXPECT_EQ(host_.calls(), (Strings{"show subtitle-overlay", "raise subtitle-overlay", "raise subtitle-overlay",
                                    "emit subtitle-overlay velmora://screen-subtitle"}));
}

TEST_F(ScreenSubtitleTest, OnlyTheOwnersEmptyLineClears) {
  // One step of a sequence run on the same object: each result depends on the owner and the text
  // the steps before it left, so the rows cannot be reordered.
  struct Step {
    size_t s, i;
    const char* text;
    const char* want_text;  // nullptr: no line stored
    bool hides;
    bool quiet;  // no host call at all
  };
  const std::vector<Step> steps = {
      {0, 1, "A 的字幕", "A 的字幕", false, false},
      {0, 2, "", "A 的字幕", false, true},             // not the owner: nothing happens
      {0, 2, " \u3000\t", "A 的字幕", false, true},  // blanks count as empty
      {0, 2, "B 接管", "B 接管", false, false},        // a line takes the subtitle over
      {0, 1, "", "B 接管", false, true},
      {0, 2, "  ", nullptr, true, false},              // the owner's blank line clears and hides
      {0, 2, "", nullptr, false, true},                // no owner any more: nothing
  };
  for (const auto& st : steps) {
    // Also has to empty the recorded events: earlier steps emitted lines of their own, and the
    // clearing step below expects exactly one event.
    host_.clear_calls();
    sub_.set(ov(), st.s, st.i, st.text, style_with_size(30));
    auto got = sub_.get();
    if (st.want_text) {
      ASSERT_TRUE(got) << st.text;
      EXPECT_EQ(*got, overlay::screen_subtitle_payload(st.want_text, style_with_size(30)));
    } else {
      EXPECT_FALSE(got) << st.text;
    }
    const auto calls = host_.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "hide subtitle-overlay"), st.hides ? 1 : 0) << st.text;
    if (st.quiet) EXPECT_TRUE(calls.empty()) << st.text;
    if (st.hides) {
      // The window is told the empty text, with the sender's style, before it hides.
      ASSERT_EQ(host_.events().size(), 1u);
      EXPECT_EQ(host_.events()[0].payload, overlay::screen_subtitle_payload("", style_with_size(30)));
      EXPECT_EQ(calls.back(), "hide subtitle-overlay");
    }
  }
  // The sixth step, the owner's blank line, gave up ownership, and the blank line after it must
  // not take it again.
  EXPECT_FALSE(sub_.owner());
}

// --- pointer record ----------------------------------------------------------------------------

TEST(PointerRecord, StartsAtItsInitialValuesInKeyOrder) {
  // Unlike the subtitle payload, the keys are not sorted by name: they keep a fixed order, x and y
  // first. The sizes print as decimals and the two generation counters as whole numbers.
  EXPECT_EQ(overlay::pointer_state_json(PointerState{}),
            R"({"x":0.5,"y":0.5,"draw":false,"color":"","width":3.0,"visible":false,"clear_gen":0,)"
            R"("real_control":false,"arrow_color":"","arrow_size":68.0,"tool":"","text":"","text_x":0.5,)"
            R"("text_y":0.5,"text_editing":false,"text_commit_gen":0})");
}

// An empty arrow colour, an empty tool and an arrow size of zero or less mean "not given" and keep
// the earlier value. Position, draw flag and width are replaced by each move.
TEST(PointerRecord, MoveKeepsEarlierArrowAndToolWhenNotGiven) {
  PointerLayer p;
  p.draw_update(0.25, 0.75, true, "#00ff00", 5, "#123456", 40, "rect");
  p.draw_update(0.3, 0.8, false, "#ff3b30", 3, "", 0, "");
  const PointerState s = p.snapshot();
  EXPECT_EQ(s.x, 0.3);
  EXPECT_EQ(s.y, 0.8);
  EXPECT_FALSE(s.draw);
  EXPECT_EQ(s.color, "#ff3b30");
  EXPECT_EQ(s.width, 3);
  EXPECT_EQ(s.arrow_color, "#123456");
  EXPECT_EQ(s.arrow_size, 40);
  EXPECT_EQ(s.tool, "rect");
  EXPECT_TRUE(s.visible);
  p.draw_update(0.3, 0.8, false, "", 3, "", -2, "");
  EXPECT_EQ(p.snapshot().arrow_size, 40);
}

TEST(PointerRecord, TextEditAndCommit) {
  PointerLayer p;
  p.text_edit(0.1, 0.2, "正在", true);
  PointerState s = p.snapshot();
  EXPECT_TRUE(s.text_editing && s.visible);
  EXPECT_EQ(std::tie(s.text_x, s.text_y, s.text), std::make_tuple(0.1, 0.2, std::string("正在")));
  p.text_edit(0.9, 0.9, "正在输入", false);  // not editing: only the text changes
  s = p.snapshot();
  EXPECT_EQ(std::tie(s.text_x, s.text_y, s.text), std::make_tuple(0.1, 0.2, std::string("正在输入")));
  EXPECT_FALSE(s.text_editing);

  // Turns typing on again, so that the empty commit has something to end.
  p.text_edit(0.1, 0.2, "x", true);
  p.text_commit(0.4, 0.6, "");  // ends typing, stamps nothing
  s = p.snapshot();
  EXPECT_FALSE(s.text_editing);
  EXPECT_EQ(s.text_commit_gen, 0u);
  EXPECT_EQ(s.text, "x");

  p.text_commit(0.4, 0.6, "定稿");
  s = p.snapshot();
  // Counts only commits that carry text: the empty one before left it at 0.
  EXPECT_EQ(s.text_commit_gen, 1u);
  EXPECT_EQ(std::tie(s.text_x, s.text_y, s.text), std::make_tuple(0.4, 0.6, std::string("定稿")));
}

TEST(PointerRecord, WritersOnOtherThreadsNeverTearTheRecord) {
  PointerLayer p;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&p, t] {
      for (int k = 0; k < 2000; ++k) {
        // Each writer stores the same number in x and y, from 0 up to 7999/8000, so a reader that
        // sees them differ has caught a half-written record.
        const double v = (t * 2000 + k) / 8000.0;
        p.draw_update(v, v, true, "", 3, "", 0, "");
        p.clear();
      }
    });
  for (int k = 0; k < 2000; ++k) {
    const PointerState s = p.snapshot();
    EXPECT_EQ(s.x, s.y);
  }
  // Joined before the final count, which is 4 writers times 2000 clears; a lost increment would
  // leave it below 8000. A std::thread destroyed while still joinable ends the program.
  for (auto& w : writers) w.join();
  EXPECT_EQ(p.snapshot().clear_gen, 8000u);
}

// --- pointer window ----------------------------------------------------------------------------

class PointerWindowTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    build({section("s0", {item("a.png", "F1")})});
    host_.clear_calls();
  }
  overlay::Overlays& ov() { return engine_->overlays(); }
  PointerLayer layer_;
};

TEST_F(PointerWindowTest, ShowBuildsCoversAndLiftsHideWipesAndEndsRealControl) {
  // Starts off centre, drawing and under real control, so that the reset on show and the release
  // on hide are both visible in the record.
  layer_.draw_update(0.9, 0.1, true, "", 3, "", 0, "pen");
  layer_.set_real_control(true);
  ASSERT_TRUE(overlay::post_pointer_show(ov(), layer_));
  EXPECT_TRUE(host_.calls().empty());  // posted, not run on the caller's thread
  host_.run_pending();
  EXPECT_EQ(host_.calls(), (Strings{"create pointer-overlay index.html?view=pointer", "move pointer-overlay 0,0",
                                    "resize pointer-overlay 1920x1080", "ignore-cursor pointer-overlay on",
                                    "show pointer-overlay", "raise pointer-overlay", "raise pointer-overlay"}));
  EXPECT_EQ(host_.windows().at("pointer-overlay").spec.title, "Velmora指针");
  PointerState s = layer_.snapshot();
  // Showing starts afresh: the pointer is back in the centre and no longer drawing, whatever the
  // last move left.
  EXPECT_EQ(std::tie(s.x, s.y, s.draw, s.visible), std::make_tuple(0.5, 0.5, false, true));

  ASSERT_TRUE(overlay::post_pointer_hide(ov(), layer_));
  host_.run_pending();
  s = layer_.snapshot();
  EXPECT_FALSE(s.visible);
  EXPECT_FALSE(s.real_control);
  EXPECT_EQ(s.clear_gen, 1u);
  EXPECT_FALSE(host_.windows().at("pointer-overlay").visible);

  // Shown again: covers the monitor again, no second window.
  host_.set_monitors({{"m", {10, 20}, {1280, 720}, 1.0, {0, 0}, {0, 0}}});
  host_.clear_calls();
  // Called directly rather than posted, so the calls are there without running the queue. Unlike
  // the subtitle window, this one is placed again on each show.
  overlay::show_pointer_overlay(ov(), layer_);
  EXPECT_EQ(host_.calls(), (Strings{"move pointer-overlay 10,20", "resize pointer-overlay 1280x720",
                                    "show pointer-overlay", "raise pointer-overlay", "raise pointer-overlay"}));
}

TEST_F(PointerWindowTest, PollsRaiseOnEverySixthVisiblePollOnlyAndHiddenPollsCountNothing) {
  for (int k = 0; k < 5; ++k) (void)overlay::get_pointer_state(&ov(), layer_);
  // Polls before the first show must not advance the count, or the first visible poll might not be
  // one that raises.
  EXPECT_EQ(layer_.poll_count(), 0u);
  EXPECT_EQ(host_.pending(), 0u);

  overlay::show_pointer_overlay(ov(), layer_);
  // Showing raises the window twice by itself; left in, those would be added to every number
  // below.
  host_.clear_calls();
  std::vector<size_t> raises;
  for (int k = 0; k < 13; ++k) {
    (void)overlay::get_pointer_state(&ov(), layer_);
    // Runs what the poll queued before counting. The calls are not cleared between rounds, so the
    // numbers are running totals: polls 1, 7 and 13 bring them to 2, 4 and 6.
    host_.run_pending();
    const auto calls = host_.calls();
    raises.push_back(std::count(calls.begin(), calls.end(), "raise pointer-overlay"));
  }
  // 1st, 7th and 13th visible poll, two raises each.
  EXPECT_EQ(raises, (std::vector<size_t>{2, 2, 2, 2, 2, 2, 4, 4, 4, 4, 4, 4, 6}));
  EXPECT_EQ(layer_.poll_count(), 13u);
}

TEST_F(PointerWindowTest, ShowingAnItemLiftsAVisiblePointerLayerAboveIt) {
  engine_->cue_show_or_hide("F1", false, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_TRUE(host_.calls_starting("raise pointer-overlay").empty());  // no pointer window: nothing

  overlay::show_pointer_overlay(ov(), layer_);
  // Leaves a pointer window that exists but is hidden, a different case from the one above, where
  // none was created.
  overlay::hide_pointer_overlay(ov(), layer_);
  host_.clear_calls();
  engine_->cue_show_or_hide("F1", false, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_TRUE(host_.calls_starting("raise pointer-overlay").empty());  // hidden: nothing

  overlay::show_pointer_overlay(ov(), layer_);
  // Without this, the raise made by showing the pointer layer would be found first, ahead of the
  // item's show.
  host_.clear_calls();
  engine_->cue_show_or_hide("F1", false, std::nullopt, std::nullopt, std::nullopt);
  host_.run_pending();
  const auto calls = host_.calls();
  // If the item was never shown, this is the end of the list and the order check below fails too,
  // since no raise can come after it.
  const auto show = std::find(calls.begin(), calls.end(), "show overlay-0-0");
  const auto raise = std::find(calls.begin(), calls.end(), "raise pointer-overlay");
  ASSERT_NE(raise, calls.end());
  EXPECT_LT(show, raise);
  overlay::hide_pointer_overlay(ov(), layer_);
}

}  // namespace
}  // namespace velmora::controller::testing
