// Applying takes on the engine, auto-rotation at the end of auto-play, and the
// editor's cue and hotkey previews.
#include <chrono>

#include "engine_fixture.h"
#include "takes/takes.h"
#include "workspace/room_ops.h"

namespace velmora::controller::testing {
namespace {

using namespace std::chrono_literals;

// Take tests build a room whose groups come from marked section titles, pick a combination by
// index, and compare the enabled flags afterwards. build_room has to run before set_combo, since
// build_takes works from the titles and flags it finds at that moment. enabled() and set_combo()
// hold the main lock only while they run, and the tests release their own locks before calling the
// engine.
class TakesTest : public EngineTest {
 protected:
  // 开场 A/B, 主体 1/2/3, an unmarked 结尾, and a marked but disabled 主体 #4.
  void build_room() {
    // A section's place in this vector is its number in item addresses and window labels: the
    // first item of s2 is {2, 0} and overlay-2-0.
    std::vector<Section> secs = {section("s0", {item("a.png")}), section("s1", {item("b.png")}),
                                 section("s2", {item("c.png"), item("notes.txt")}), section("s3", {item("d.png")}),
                                 section("s4", {item("e.png")}), section("s5", {item("f.png")}),
                                 section("s6", {item("g.png")})};
    const char* titles[] = {"01 开场#A", "02 开场#B", "03 主体#1", "04 主体#2", "05 主体#3", "06 结尾", "07 主体#4"};
    for (size_t k = 0; k < secs.size(); ++k) secs[k].title = titles[k];
    // Turned off before build_takes runs, so #4 is not counted: 2 openings times 3 bodies give 6
    // takes, where 4 bodies would give 8.
    secs[6].enabled = false;
    build(std::move(secs));
    engine_->build_takes();
  }
  std::vector<bool> enabled() {
    auto lock = state_->lock_main();
    std::vector<bool> out;
    for (const auto& s : state_->room.sections) out.push_back(s.enabled);
    return out;
  }
  // Only the takes are passed on, not the room, so the section flags stay as they are until
  // apply_take.
  void set_combo(uint64_t index) {
    auto lock = state_->lock_main();
    takes_set_combo(state_->takes, index);
  }
};

// A take chosen on the phone is no edit of the room: the editor's room
// answer, read after it, holds each section's enabled flag as saved, and the
// outline on disk is untouched.
TEST_F(TakesTest, TheEditorsRoomAnswerAfterATakeHoldsTheSavedFlags) {
  build_room();
  const fs::path outline = room_dir() / "直播间_演示_大纲.md";
  // Read before the take is applied, while the live flags still equal the saved ones, so it can
  // serve as the reference.
  const std::string before = room::get_room(*state_);
  const bool had_outline = fs::exists(outline);
  set_combo(4);
  engine_->apply_take();
  // Proves that the take did change the live flags; without this, two equal room answers would
  // show nothing.
  ASSERT_EQ(enabled(), (std::vector<bool>{false, true, false, true, false, true, false}));
  EXPECT_EQ(room::get_room(*state_), before);
  EXPECT_EQ(fs::exists(outline), had_outline);
}

TEST_F(TakesTest, ApplyEnablesExactlyTheChosenSectionsAndSendsOutTheShownItemsOfTheOthers) {
  build_room();
  {
    auto lock = state_->lock_main();
    ASSERT_EQ(take_total(state_->takes), 6u);
  }
  // One item each from an opening and a body that take 4 leaves out, and from the unmarked ending,
  // which belongs to no group and stays on.
  for (auto [s, i] : {ItemAddress{0, 0}, ItemAddress{2, 0}, ItemAddress{5, 0}}) {
    engine_->show_item(s, i);
    engine_->set_item_visible(s, i, true);
  }
  {
    auto lock = state_->lock_main();
    // Section 2 is among those take 4 turns off, so the entered section must be cleared by
    // applying it.
    state_->entered_section = 2;
  }
  // The last group counts fastest: 4 / 3 = 1 picks the second opening and 4 % 3 = 1 the second
  // body, which leaves s1, s3 and the unmarked s5 enabled.
  set_combo(4);  // 开场 B, 主体 2
  const int before = broadcasts_;
  engine_->apply_take();
  EXPECT_EQ(enabled(), (std::vector<bool>{false, true, false, true, false, true, false}));
  EXPECT_FALSE(host_.windows().at("overlay-0-0").visible);
  EXPECT_FALSE(host_.windows().at("overlay-2-0").visible);
  EXPECT_TRUE(host_.windows().at("overlay-5-0").visible);
  EXPECT_TRUE(visible("s0/a.png"));  // the flags stay as they were
  EXPECT_GT(broadcasts_, before);
  {
    auto lock = state_->lock_main();
    EXPECT_TRUE(state_->takes.applied);
    EXPECT_EQ(state_->entered_section, std::nullopt);
  }
  engine_->take_cancel_on_main();
  // Cancel brings back the flags from before the take. Section #4 stays off because it was off
  // already.
  EXPECT_EQ(enabled(), (std::vector<bool>{true, true, true, true, true, true, false}));
  EXPECT_FALSE(host_.windows().at("overlay-0-0").visible);  // cancel shows nothing
  {
    auto lock = state_->lock_main();
    EXPECT_FALSE(state_->takes.applied);
    // The chosen index outlives the cancel; only the applied mark is dropped.
    EXPECT_EQ(take_index(state_->takes), 4u);
  }
}

TEST_F(TakesTest, WithoutGroupsApplyAndCancelChangeAndBroadcastNothing) {
  build({section("s0", {item("a.png")}), section("s1", {item("b.png")})});
  engine_->build_takes();
  {
    auto lock = state_->lock_main();
    // Changed after build_takes, so a cancel that wrote back flags remembered from that time would
    // be caught as {true, true}.
    state_->room.sections[1].enabled = false;
  }
  const int before = broadcasts_;
  engine_->apply_take();
  engine_->take_cancel_on_main();
  EXPECT_EQ(broadcasts_, before);
  EXPECT_EQ(enabled(), (std::vector<bool>{true, false}));
}

TEST_F(TakesTest, AutoPlayThatRunsOutOfSectionsRotatesToTheNextTakeAndStartsAgain) {
  std::vector<Section> secs = {section("s0", {item("a.png")}), section("s1", {item("b.png")}),
                               section("s2", {item("c.png")})};
  secs[0].title = "开场#A";
  secs[1].title = "开场#B";
  secs[2].title = "intro";
  for (auto& s : secs) s.auto_play = true;
  // With auto_advance off, the run ends after the single item of s0 and does not go on to s2, so
  // one autocycle second is enough to reach the rotation.
  secs[0].auto_advance = secs[1].auto_advance = false;
  RoomSettings r;
  r.autocycle_secs = 1;
  build(std::move(secs), {}, default_app_config(), r);
  engine_->build_takes();
  {
    auto lock = state_->lock_main();
    state_->takes.auto_rotate = true;
  }
  engine_->apply_take();
  engine_->autoplay_start_on_main(0);
  clock_.advance(1s);
  // The first take had s0 and s2 on. The rotation moves to the second opening, and the unmarked s2
  // is on in both takes.
  EXPECT_EQ(enabled(), (std::vector<bool>{false, true, true}));
  auto c = engine_->autoplay_cursor();
  EXPECT_EQ(c.state, kAutoplayRunning);
  // The new run begins at the first section the new take enables, not at section 0, where the
  // first run was started.
  EXPECT_EQ(c.section, 1u);
  EXPECT_TRUE(host_.windows().at("overlay-1-0").visible);
}

// --- previews ----------------------------------------------------------------------------------

using ::velmora::testing::EmittedEvent;

// One section with two items: a.png has the hotkey ka and b.png has kb. Starting a preview only
// queues its trigger on the fake host, so tests call run_pending before they look for windows or
// events, while stopping takes effect at once.
class PreviewTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Section s0 = section("s0", {item("a.png", "ka"), item("b.png", "kb")});
    // A pull names the other item by its hotkey, not by its file name, so a.png pulls b.png.
    s0.items[0].pull = {"kb"};
    build({s0});
  }
  std::vector<EmittedEvent> events_named(const std::string& name) const {
    std::vector<EmittedEvent> out;
    for (const auto& e : host_.events())
      if (e.event == name) out.push_back(e);
    return out;
  }
};

TEST_F(PreviewTest, CueKeysWithoutAnItemPartAreRefusedWithoutAChange) {
  // The parts of a cue key are separated by \x01. The literals are split after it because a hex
  // escape takes in every hex digit that follows: \x01b written in one piece would be the single
  // character 0x1b. The last key has text in its fourth part, but its third is blank, and it is
  // refused too.
  for (const char* key : {"ka", "插播", "插播\x01  ", "a\x01" "b", "a\x01" "b\x01 \x01" "c"}) {
    auto r = engine_->preview_cue_start(key, true);
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error(), "该埋点没有可预览的快捷键");
  }
  EXPECT_FALSE(engine_->cue_adjust_state().on);
  EXPECT_EQ(engine_->pending_cue_key(), std::nullopt);
  // A refused key must not leave a trigger queued that would show something on a later turn.
  EXPECT_EQ(host_.pending(), 0u);
}

TEST_F(PreviewTest, APullKeyShowsThePulledItemInAdjustModeAfterTheCommandAndStopHidesIt) {
  // The second part is the item that pulls, the third the one pulled. The preview shows the third,
  // b.png, at {0, 1}.
  const std::string key = std::string("拉起\x01") + "s0/a.png\x01" + "s0/b.png";
  ASSERT_TRUE(engine_->preview_cue_start(key, true));
  EXPECT_FALSE(host_.window_exists("overlay-0-1"));  // shown on a later turn of the loop
  host_.run_pending();
  ASSERT_TRUE(host_.window_exists("overlay-0-1"));
  EXPECT_TRUE(host_.windows().at("overlay-0-1").visible);
  auto on = events_named("velmora://cue-adjust-on");
  ASSERT_EQ(on.size(), 1u);
  EXPECT_EQ(on[0].target, "overlay-0-1");
  EXPECT_EQ(on[0].payload, "\"拉起\\u0001s0/a.png\\u0001s0/b.png\"");
  EXPECT_EQ(engine_->cue_adjust_state().shown, (ItemAddress{0, 1}));
  auto record = engine_->get_item_overlay(0, 1);
  ASSERT_TRUE(record);
  EXPECT_NE(record->find("\"cue_adjust\":\"拉起"), std::string::npos) << *record;
  // The new window carried that record from the start.
  EXPECT_EQ(host_.windows().at("overlay-0-1").spec.page_data, *record);

  engine_->preview_cue_stop();
  auto off = events_named("velmora://cue-adjust-off");
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0].target, "overlay-0-1");
  EXPECT_FALSE(host_.windows().at("overlay-0-1").visible);
  // Stopping a preview clears the item's visible flag as well as hiding its window, whereas
  // applying a take hides the window and keeps the flag.
  EXPECT_FALSE(visible("s0/b.png"));
  EXPECT_FALSE(engine_->cue_adjust_state().on);
  EXPECT_EQ(engine_->pending_cue_key(), std::nullopt);
}

TEST_F(PreviewTest, WithoutAdjustTheCueShowsAndStopsWithoutAdjustEvents) {
  ASSERT_TRUE(engine_->preview_cue_start(std::string("插播\x01") + "s0/a.png", false));
  host_.run_pending();
  EXPECT_TRUE(host_.windows().at("overlay-0-0").visible);
  auto record = engine_->get_item_overlay(0, 0);
  ASSERT_TRUE(record);
  // The field is still in the record, but null, when adjust mode was not asked for.
  EXPECT_NE(record->find("\"cue_adjust\":null"), std::string::npos);
  engine_->preview_cue_stop();
  EXPECT_TRUE(events_named("velmora://cue-adjust-on").empty());
  EXPECT_TRUE(events_named("velmora://cue-adjust-off").empty());
  EXPECT_FALSE(host_.windows().at("overlay-0-0").visible);
}

TEST_F(PreviewTest, APeekShowsTheItemAndEndsARunningCuePreviewSilently) {
  // No run_pending follows, so this preview's trigger is still queued when the peek begins and
  // takes over.
  ASSERT_TRUE(engine_->preview_cue_start(std::string("插播\x01") + "s0/b.png", true));
  // The blanks around the text are trimmed, so it matches the hotkey ka.
  engine_->preview_hotkey_start("  ka ");
  EXPECT_FALSE(engine_->cue_adjust_state().on);
  host_.run_pending();  // the cue preview's trigger still runs, then the peek's
  EXPECT_TRUE(events_named("velmora://cue-adjust-on").empty());
  auto peek = events_named("velmora://peek-on");
  ASSERT_EQ(peek.size(), 1u);
  // The label is taken from the event and checked against peek_state, so the test does not fix
  // which item the peek ends up showing.
  const std::string shown = peek[0].target;
  auto at = engine_->peek_state().shown;
  ASSERT_TRUE(at);
  EXPECT_EQ(overlay::overlay_label(at->first, at->second), shown);
  EXPECT_NE(engine_->get_item_overlay(at->first, at->second)->find("\"peek\":true"), std::string::npos);
  EXPECT_NE(host_.windows().at(shown).spec.page_data.find("\"peek\":true"), std::string::npos);
  engine_->preview_hotkey_stop();
  auto off = events_named("velmora://peek-off");
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0].target, shown);
  // Goes through all windows, since the cue preview's trigger ran as well and may have opened one
  // besides the peek's.
  for (const auto& [label, w] : host_.windows()) EXPECT_FALSE(w.visible) << label;
  EXPECT_FALSE(engine_->peek_state().armed);
}

TEST_F(PreviewTest, StoppingAPeekThatShowedNothingStillHidesTheOverlays) {
  engine_->show_item(0, 0);
  engine_->set_item_visible(0, 0, true);
  // A text that matches no hotkey still arms the peek, and that alone lets the stop below hide
  // a.png, which was shown before the peek began.
  engine_->preview_hotkey_start("nothing-by-this-name");
  host_.run_pending();
  EXPECT_TRUE(engine_->peek_state().armed);
  EXPECT_EQ(engine_->peek_state().shown, std::nullopt);
  engine_->preview_hotkey_stop();
  EXPECT_TRUE(events_named("velmora://peek-off").empty());
  EXPECT_FALSE(host_.windows().at("overlay-0-0").visible);
  EXPECT_FALSE(visible("s0/a.png"));
  // A blank text changes nothing; a stop without a peek does nothing.
  engine_->preview_hotkey_start("  ");
  EXPECT_FALSE(engine_->peek_state().armed);
  engine_->preview_hotkey_stop();
}

}  // namespace
}  // namespace velmora::controller::testing
