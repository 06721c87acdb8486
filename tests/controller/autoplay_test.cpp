// Auto-play and inserts on the virtual clock. The broadcaster of these tests
// reads the cursor and the item timers as the LAN server's state document
// does: a broadcast made while one of those locks is held aborts the test
// binary (ranked locks) instead of passing.
#include <chrono>

#include "engine_fixture.h"
#include "overlay/cue_geometry.h"
#include "overlay/layouts.h"
#include "takes/takes.h"

namespace velmora::controller::testing {
namespace {

using namespace std::chrono_literals;

class AutoplayTest : public EngineTest {
 protected:
  void build_room(std::vector<Section> sections, RoomSettings settings = {}) {
    build(std::move(sections), {}, default_app_config(), settings);
    engine_->set_broadcaster([this] {
      (void)engine_->autoplay_cursor_view();
      (void)engine_->item_timers();
      (void)engine_->insert_state();
      ++broadcasts_;
    });
  }
  static RoomSettings cycle(int32_t secs, bool loop = false) {
    RoomSettings r;
    r.autocycle_secs = secs;
    r.slideshow_loop = loop;
    return r;
  }
  static Section pictures(std::string path, std::vector<std::string> files) {
    std::vector<Item> items;
    for (auto& f : files) items.push_back(item(f));
    return section(std::move(path), std::move(items));
  }
  bool shown(const std::string& label) const {
    auto w = host_.windows();
    auto it = w.find(label);
    return it != w.end() && it->second.visible;
  }
  // The overlay windows on screen, sorted.
  std::vector<std::string> on_screen() const {
    std::vector<std::string> out;
    for (const auto& [label, w] : host_.windows())
      if (w.visible && label.rfind("overlay-", 0) == 0) out.push_back(label);
    return out;
  }
  std::optional<ItemAddress> at() {
    auto c = engine_->autoplay_cursor();
    if (c.state == kAutoplayIdle) return std::nullopt;
    return ItemAddress{c.section, c.item};
  }
  // The insert item overlay-1-0 on screen alone ends with its media: `next`
  // is shown (made or mapped) before the insert's window is hidden.
  void expect_handed_over_to(const std::string& next) {
    ASSERT_EQ(on_screen(), std::vector<std::string>{"overlay-1-0"});
    host_.clear_calls();
    engine_->media_ended(1, 0);
    EXPECT_EQ(on_screen(), std::vector<std::string>{next});
    const std::vector<std::string> calls = host_.calls();
    const auto shown_at = std::find_if(calls.begin(), calls.end(), [&](const std::string& call) {
      return call == "show " + next || call.rfind("create " + next + " ", 0) == 0;
    });
    const auto hidden_at = std::find(calls.begin(), calls.end(), "hide overlay-1-0");
    ASSERT_NE(shown_at, calls.end()) << ::testing::PrintToString(calls);
    ASSERT_NE(hidden_at, calls.end()) << ::testing::PrintToString(calls);
    EXPECT_LT(shown_at - calls.begin(), hidden_at - calls.begin()) << ::testing::PrintToString(calls);
  }

  size_t events_to(const std::string& label, const std::string& event) const {
    size_t n = 0;
    for (const auto& e : host_.events())
      if (e.target == label && e.event == event) ++n;
    return n;
  }
};

using Strings = std::vector<std::string>;

Section insert_section() {
  Section s = section("ins", {item("spot.mp4")});
  s.items[0].insert_play = true;
  return s;
}

TEST_F(AutoplayTest, PicturesPlayByCycleTimeOneAtATimeAndAdvanceIntoTheNextSection) {
  Section s0 = pictures("s0", {"a.png", "b.png", "c.png"});
  s0.auto_advance = true;
  Section s1 = pictures("s1", {"d.png"});
  s1.auto_play = true;
  build_room({s0, s1}, cycle(0));  // 0 s counts as 1 s

  engine_->autoplay_start_on_main(0);
  EXPECT_EQ(on_screen(), Strings{"overlay-0-0"});
  EXPECT_TRUE(visible("s0/a.png"));
  clock_.advance(900ms);
  EXPECT_EQ(at(), (ItemAddress{0, 0}));
  clock_.advance(100ms);
  EXPECT_EQ(at(), (ItemAddress{0, 1}));
  EXPECT_EQ(on_screen(), Strings{"overlay-0-1"});
  EXPECT_FALSE(visible("s0/a.png"));
  EXPECT_TRUE(visible("s0/b.png"));
  EXPECT_EQ(events_to("overlay-0-0", "velmora://overlay-pause"), 1u);
  clock_.advance(1s);
  EXPECT_EQ(at(), (ItemAddress{0, 2}));
  clock_.advance(1s);
  EXPECT_EQ(at(), (ItemAddress{1, 0}));
  EXPECT_EQ(on_screen(), Strings{"overlay-1-0"});
  EXPECT_EQ(engine_->current_section(), 1u);
  // The last section has nothing after it: play ends, its item stays.
  clock_.advance(1s);
  EXPECT_EQ(at(), std::nullopt);
  EXPECT_EQ(on_screen(), Strings{"overlay-1-0"});
  clock_.advance(10s);
  EXPECT_EQ(on_screen(), Strings{"overlay-1-0"});
}

struct EndCase {
  const char* name;
  bool auto_advance, next_auto_play, next_has_item, loop;
  std::optional<ItemAddress> after_end;
};

class AutoplayEndTest : public AutoplayTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(AutoplayEndTest, EndOfSectionFollowsTheAdvanceAndLoopRules) {
  const EndCase& c = GetParam();
  Section s0 = pictures("s0", {"a.png", "b.png"});
  s0.auto_advance = c.auto_advance;
  Section s1 = pictures("s1", {"c.png"});
  s1.auto_play = c.next_auto_play;
  s1.items[0].enabled = c.next_has_item;
  build_room({s0, s1}, cycle(1, c.loop));
  engine_->autoplay_start_on_main(0);
  clock_.advance(1s);
  ASSERT_EQ(at(), (ItemAddress{0, 1}));
  clock_.advance(1s);
  EXPECT_EQ(at(), c.after_end);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, AutoplayEndTest,
    ::testing::Values(
        EndCase{"nothing set: play ends", false, true, true, false, std::nullopt},
        EndCase{"loop starts the section again", false, true, true, true, ItemAddress{0, 0}},
        EndCase{"advance into an auto-play section", true, true, true, true, ItemAddress{1, 0}},
        EndCase{"next section without auto-play: loop instead", true, false, true, true, ItemAddress{0, 0}},
        EndCase{"next auto-play section without enabled item: ends, loop not tried", true, true, false, true,
                std::nullopt}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST_F(AutoplayTest, DisabledItemsAreSkippedAndAStartOnAnUnplayableSectionChangesNothing) {
  Section s0 = pictures("s0", {"a.png", "b.png", "c.png"});
  s0.items[1].enabled = false;
  Section off = pictures("s1", {"d.png"});
  off.enabled = false;
  build_room({s0, off, section("s2", {})}, cycle(1));
  for (size_t s : {1u, 2u, 7u}) engine_->autoplay_start_on_main(s);
  EXPECT_EQ(at(), std::nullopt);
  EXPECT_TRUE(on_screen().empty());
  engine_->autoplay_start_on_main(0);
  clock_.advance(1s);
  EXPECT_EQ(at(), (ItemAddress{0, 2}));
}

TEST_F(AutoplayTest, SoftPauseHoldsAtTheItemEndAndResumeGoesToTheNextItem) {
  build_room({pictures("s0", {"a.png", "b.png", "c.png"})}, cycle(2));
  engine_->autoplay_start_on_main(0);
  engine_->autoplay_pause_on_main(false);
  EXPECT_EQ(engine_->autoplay_cursor().state, kAutoplayPauseAtEnd);
  clock_.advance(2s);
  auto c = engine_->autoplay_cursor();
  EXPECT_TRUE(c.paused);
  EXPECT_TRUE(c.paused_at_end);
  EXPECT_EQ(at(), (ItemAddress{0, 0}));
  EXPECT_EQ(on_screen(), Strings{"overlay-0-0"});
  clock_.advance(10s);
  EXPECT_EQ(at(), (ItemAddress{0, 0}));
  engine_->autoplay_resume_on_main();
  EXPECT_EQ(at(), (ItemAddress{0, 1}));
  EXPECT_FALSE(engine_->autoplay_cursor().paused);
  // A second soft pause cancels the first.
  engine_->autoplay_pause_on_main(false);
  engine_->autoplay_pause_on_main(false);
  clock_.advance(2s);
  EXPECT_EQ(at(), (ItemAddress{0, 2}));
}

TEST_F(AutoplayTest, HardPauseStopsTheTimerAndResumeGivesAFullNewCycle) {
  build_room({pictures("s0", {"a.png", "b.png"})}, cycle(3));
  engine_->autoplay_start_on_main(0);
  clock_.advance(2s);
  engine_->autoplay_pause_on_main(true);
  EXPECT_EQ(events_to("overlay-0-0", "velmora://overlay-pause"), 1u);
  clock_.advance(30s);  // the old timer wakes and does nothing
  EXPECT_EQ(at(), (ItemAddress{0, 0}));
  engine_->autoplay_resume_on_main();
  EXPECT_EQ(events_to("overlay-0-0", "velmora://overlay-resume"), 1u);
  clock_.advance(2900ms);
  EXPECT_EQ(at(), (ItemAddress{0, 0}));
  clock_.advance(100ms);
  EXPECT_EQ(at(), (ItemAddress{0, 1}));
  // Pausing or resuming an idle cursor does nothing and broadcasts nothing.
  engine_->autoplay_stop(false);
  const int before = broadcasts_;
  engine_->autoplay_pause_on_main(true);
  EXPECT_EQ(broadcasts_, before);
}

// A hard pause and a resume, or an insert that ends, within one cycle: the
// step's first timer is void, so the item gets its full new cycle from the
// resume and no early advance.
TEST_F(AutoplayTest, PauseAndResumeWithinOneCycleDoNotAdvanceEarly) {
  struct Case {
    const char* what;
    std::function<void()> pause, resume;
  };
  const Case cases[] = {
      {"hard pause", [this] { engine_->autoplay_pause_on_main(true); }, [this] { engine_->autoplay_resume_on_main(); }},
      {"insert", [this] { engine_->insert_start_on_main(1, 0, true, false, false); },
       [this] { engine_->insert_end_on_main(); }},
  };
  build_room({pictures("s0", {"a.png", "b.png"}), insert_section()}, cycle(3));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    engine_->autoplay_start_on_main(0);  // a fresh start: earlier steps' timers are stale
    clock_.advance(1s);
    c.pause();
    clock_.advance(500ms);
    c.resume();
    EXPECT_FALSE(engine_->autoplay_cursor().paused);
    clock_.advance(2s);  // the first timer's moment (3 s after the start) has passed
    EXPECT_EQ(at(), (ItemAddress{0, 0}));
    clock_.advance(900ms);
    EXPECT_EQ(at(), (ItemAddress{0, 0}));
    clock_.advance(100ms);  // 3 s after the resume
    EXPECT_EQ(at(), (ItemAddress{0, 1}));
    engine_->autoplay_stop(true);
  }
}

// A media end that arrives while auto-play is hard-paused does not advance;
// resume continues the same item.
TEST_F(AutoplayTest, AMediaEndDuringAHardPauseDoesNotAdvance) {
  build_room({section("s0", {item("a.mp4"), item("b.png")})}, cycle(1));
  engine_->autoplay_start_on_main(0);
  engine_->autoplay_pause_on_main(true);
  engine_->media_ended(0, 0);
  EXPECT_EQ(at(), (ItemAddress{0, 0}));
  EXPECT_TRUE(engine_->autoplay_cursor().paused);
  EXPECT_EQ(on_screen(), Strings{"overlay-0-0"});
  engine_->autoplay_resume_on_main();
  EXPECT_EQ(at(), (ItemAddress{0, 0}));
  EXPECT_FALSE(engine_->autoplay_cursor().paused);
  engine_->media_ended(0, 0);
  EXPECT_EQ(at(), (ItemAddress{0, 1}));
}

class AutoplayStopTest : public AutoplayTest, public ::testing::WithParamInterface<bool> {};

TEST_P(AutoplayStopTest, StopKeepsOrClearsTheCurrentItemAndLeavesOtherItemsAlone) {
  {
    const bool clear = GetParam();
    build_room({pictures("s0", {"a.png", "b.png"}), pictures("s1", {"x.png"})}, cycle(1));
    engine_->show_item(1, 0);
    engine_->set_item_visible(1, 0, true);
    engine_->autoplay_start_on_main(0);
    ASSERT_FALSE(shown("overlay-1-0"));  // shown alone
    engine_->show_item(1, 0);
    engine_->set_item_visible(1, 0, true);
    engine_->autoplay_stop(clear);
    EXPECT_EQ(at(), std::nullopt);
    EXPECT_EQ(shown("overlay-0-0"), !clear);
    EXPECT_EQ(visible("s0/a.png"), !clear);
    EXPECT_EQ(events_to("overlay-0-0", "velmora://overlay-pause"), clear ? 0u : 1u);
    EXPECT_TRUE(shown("overlay-1-0"));
    EXPECT_TRUE(visible("s1/x.png"));
    clock_.advance(5s);  // the step's timer wakes after the stop
    EXPECT_EQ(at(), std::nullopt);
    EXPECT_FALSE(shown("overlay-0-1"));
  }
}

INSTANTIATE_TEST_SUITE_P(KeepOrClear, AutoplayStopTest, ::testing::Bool());

TEST_F(AutoplayTest, AMediaItemWaitsForItsMediaEnd) {
  Section s0 = section("s0", {item("a.mp4"), item("b.png")});
  s0.items[0].files.push_back("voice.mp3");
  build_room({s0, pictures("s1", {"c.png"})}, cycle(1));
  engine_->autoplay_start_on_main(0);
  clock_.advance(20s);
  EXPECT_EQ(at(), (ItemAddress{0, 0}));
  engine_->autoplay_media_ended_on_main(1, 0);  // not the cursor's item
  EXPECT_EQ(at(), (ItemAddress{0, 0}));
  engine_->media_ended(0, 0);
  EXPECT_EQ(at(), (ItemAddress{0, 1}));
  EXPECT_EQ(on_screen(), Strings{"overlay-0-1"});
  // A soft pause on a media item holds at its end.
  engine_->autoplay_start_on_main(0);
  engine_->autoplay_pause_on_main(false);
  engine_->media_ended(0, 0);
  EXPECT_TRUE(engine_->autoplay_cursor().paused_at_end);
  EXPECT_EQ(at(), (ItemAddress{0, 0}));
}

// An item whose file went (renamed away behind the program) is not called
// shown by auto-play, which steps past it after the shortest cycle of an
// item: a video (whose end will never come) as a picture (not after its
// cycle), as the first item of a start and as a later step.
TEST_F(AutoplayTest, AnItemWhoseFileWentIsNotCalledShownAndIsSteppedPast) {
  build_room({pictures("s0", {"走了.mp4", "a.png", "走了.png", "end.png"})}, cycle(60));
  fs::remove(room_dir() / "s0" / "走了.mp4");
  fs::remove(room_dir() / "s0" / "走了.png");
  engine_->autoplay_start_on_main(0);
  EXPECT_EQ(at(), (ItemAddress{0, 0}));
  EXPECT_FALSE(visible("s0/走了.mp4"));
  EXPECT_EQ(on_screen(), Strings{});
  clock_.advance(900ms);
  EXPECT_EQ(at(), (ItemAddress{0, 0}));
  clock_.advance(100ms);
  EXPECT_EQ(at(), (ItemAddress{0, 1}));
  EXPECT_TRUE(visible("s0/a.png"));
  clock_.advance(60s);
  EXPECT_EQ(at(), (ItemAddress{0, 2}));
  EXPECT_FALSE(visible("s0/走了.png"));
  EXPECT_FALSE(visible("s0/a.png"));
  EXPECT_EQ(on_screen(), Strings{});
  clock_.advance(1s);
  EXPECT_EQ(at(), (ItemAddress{0, 3}));
  EXPECT_TRUE(visible("s0/end.png"));
  EXPECT_EQ(on_screen(), Strings{"overlay-0-3"});
}

// Every file the overlay's page plays as a video, WMV among them, is stepped
// past at its media end, never at a picture's cycle.
TEST_F(AutoplayTest, EveryVideoTheOverlayPlaysWaitsForItsMediaEnd) {
  const Strings videos = {"a.wmv", "b.WMV", "c.mkv", "d.m4v", "e.avi", "f.mov"};
  Strings files = videos;
  files.push_back("end.png");
  build_room({pictures("s0", files)}, cycle(1));
  engine_->autoplay_start_on_main(0);
  for (size_t i = 0; i < videos.size(); ++i) {
    SCOPED_TRACE(videos[i]);
    clock_.advance(20s);
    EXPECT_EQ(at(), (ItemAddress{0, i}));
    engine_->media_ended(0, i);
    EXPECT_EQ(at(), (ItemAddress{0, i + 1}));
  }
}

TEST_F(AutoplayTest, EntryKeyOfAnAutoPlaySectionStartsFreshAfterAPauseAtTheEnd) {
  Section s0 = pictures("s0", {"a.png", "b.png"});
  Section s1 = pictures("s1", {"c.png", "d.png"});
  s1.self_control = 1;
  s1.come_in_key = "F8";
  build_room({s0, s1}, cycle(1, true));
  engine_->autoplay_start_on_main(0);
  engine_->autoplay_pause_on_main(false);
  clock_.advance(1s);
  ASSERT_TRUE(engine_->autoplay_cursor().paused_at_end);

  engine_->cue_show_on_main("F8");
  auto c = engine_->autoplay_cursor();
  EXPECT_EQ(at(), (ItemAddress{1, 0}));
  EXPECT_FALSE(c.paused);
  EXPECT_FALSE(c.paused_at_end);
  EXPECT_TRUE(shown("overlay-1-0"));
  clock_.advance(1s);
  EXPECT_EQ(at(), (ItemAddress{1, 1}));
  EXPECT_TRUE(shown("overlay-1-1"));
  EXPECT_FALSE(shown("overlay-1-0"));
  clock_.advance(1s);
  EXPECT_EQ(at(), (ItemAddress{1, 0}));
  EXPECT_FALSE(shown("overlay-1-1"));
}

TEST_F(AutoplayTest, PauseOfOneItemStopsItsTimerAndResumeRestartsIt) {
  build_room({section("s0", {item("v.mp4")}), pictures("s1", {"a.png", "b.png"})}, cycle(1));
  engine_->show_item(0, 0);
  engine_->item_timer_set(0, 0, 30);
  clock_.advance(4s);
  engine_->pause_item(0, 0);
  auto timers = engine_->item_timers();
  ASSERT_EQ(timers.size(), 1u);
  EXPECT_FALSE(timers[0].started);
  EXPECT_DOUBLE_EQ(timers[0].played, 4.0);
  EXPECT_EQ(events_to("overlay-0-0", "velmora://overlay-pause"), 1u);
  clock_.advance(10s);
  engine_->overlay_resume(0, 0);
  timers = engine_->item_timers();
  ASSERT_TRUE(timers[0].started);
  EXPECT_EQ(*timers[0].started, clock_.now());
  // On the current auto-play item the page's pause is a hard pause of auto-play.
  engine_->autoplay_start_on_main(1);
  engine_->pause_item(1, 0);
  EXPECT_TRUE(engine_->autoplay_cursor().paused);
  engine_->overlay_resume(1, 0);
  EXPECT_FALSE(engine_->autoplay_cursor().paused);
  clock_.advance(1s);
  EXPECT_EQ(at(), (ItemAddress{1, 1}));
}

// --- inserts ---------------------------------------------------------------------------------

TEST_F(AutoplayTest, InsertPausesAutoPlayRestoresThePictureAndAutoPlayGoesOn) {
  build_room({pictures("s0", {"a.png", "b.png"}), insert_section()}, cycle(2));
  engine_->autoplay_start_on_main(0);
  clock_.advance(1s);
  engine_->insert_start_on_main(1, 0, true, false, false);
  EXPECT_TRUE(engine_->autoplay_cursor().paused);
  EXPECT_EQ(on_screen(), Strings{"overlay-1-0"});
  EXPECT_FALSE(visible("s0/a.png"));
  // The step's timer fires during the insert and does nothing.
  clock_.advance(5s);
  EXPECT_EQ(at(), (ItemAddress{0, 0}));

  engine_->media_ended(1, 0);
  EXPECT_EQ(engine_->insert_state(), std::nullopt);
  EXPECT_EQ(on_screen(), Strings{"overlay-0-0"});
  EXPECT_TRUE(visible("s0/a.png"));
  EXPECT_FALSE(visible("ins/spot.mp4"));
  EXPECT_EQ(events_to("overlay-0-0", "velmora://overlay-insert-resume"), 1u);
  EXPECT_EQ(events_to("overlay-0-0", "velmora://overlay-resume"), 1u);
  EXPECT_FALSE(engine_->autoplay_cursor().paused);
  // Auto-play goes on with a full cycle for the restored picture.
  clock_.advance(1900ms);
  EXPECT_EQ(at(), (ItemAddress{0, 0}));
  clock_.advance(100ms);
  EXPECT_EQ(at(), (ItemAddress{0, 1}));
}

// A take that left a section out sent its picture away and kept its flag:
// an insert's end brings back what was on screen, not that picture, nor one
// of a section a take left out during the insert.
TEST_F(AutoplayTest, AnInsertsEndLeavesOutThePictureOfASectionATakeLeftOut) {
  std::vector<Section> secs = {pictures("a", {"a.png"}), pictures("b", {"b.png"}), insert_section()};
  secs[0].title = "镜头#A";
  secs[1].title = "镜头#B";
  secs[1].items[0].hotkey = "kb";
  secs[0].when_next_show = 0;
  build_room(std::move(secs));
  engine_->build_takes();
  engine_->cue_show_on_main("a/a.png");
  {
    auto lock = state_->lock_main();
    takes_next_combo(state_->takes);
  }
  engine_->apply_take();
  engine_->cue_show_on_main("kb");
  ASSERT_EQ(on_screen(), Strings{"overlay-1-0"});
  ASSERT_TRUE(visible("a/a.png"));  // kept by the take
  for (bool resume : {true, false}) {
    SCOPED_TRACE(resume ? "ended" : "ended without resume");
    engine_->insert_start_on_main(2, 0, resume, false, false);
    EXPECT_EQ(on_screen(), Strings{"overlay-2-0"});
    engine_->insert_end_on_main();
    EXPECT_EQ(on_screen(), Strings{"overlay-1-0"});
    if (!resume) engine_->insert_resume_on_main();
    EXPECT_EQ(on_screen(), Strings{"overlay-1-0"});
    EXPECT_TRUE(visible("b/b.png"));
  }
  // A take during the insert leaves the section on air out.
  engine_->insert_start_on_main(2, 0, true, false, false);
  {
    auto lock = state_->lock_main();
    takes_next_combo(state_->takes);
  }
  engine_->apply_take();
  engine_->insert_end_on_main();
  EXPECT_EQ(on_screen(), Strings{});
}

TEST_F(AutoplayTest, DeferredInsertStartsWhenTheCurrentItemEndsThenAutoPlayAdvances) {
  Section s0 = section("s0", {item("a.mp4"), item("b.png")});
  build_room({s0, insert_section()}, cycle(2));
  engine_->autoplay_start_on_main(0);
  engine_->set_deferred_insert(1, 0, true, false);
  EXPECT_TRUE(engine_->deferred_insert());
  EXPECT_EQ(on_screen(), Strings{"overlay-0-0"});

  engine_->media_ended(0, 0);
  EXPECT_FALSE(engine_->deferred_insert());
  ASSERT_TRUE(engine_->insert_state());
  EXPECT_TRUE(engine_->insert_state()->at_media_end);
  EXPECT_EQ(at(), (ItemAddress{0, 0}));  // the insert came instead of the next step
  EXPECT_EQ(on_screen(), Strings{"overlay-1-0"});

  engine_->media_ended(1, 0);
  EXPECT_EQ(engine_->insert_state(), std::nullopt);
  EXPECT_EQ(at(), (ItemAddress{0, 1}));
  EXPECT_EQ(on_screen(), Strings{"overlay-0-1"});  // the ended video is not brought back
}

// An insert's end hands over as an auto-play step does: what follows it (the
// restored picture, or the next step after an insert at a media end) is
// shown before the insert's window is hidden, so the screen is never empty.
TEST_F(AutoplayTest, AnInsertsEndShowsTheRestoredPictureBeforeItsWindowIsHidden) {
  build_room({section("s0", {item("a.mp4"), item("b.png")}), insert_section()}, cycle(2));
  engine_->autoplay_start_on_main(0);
  engine_->insert_start_on_main(1, 0, true, false, false);
  expect_handed_over_to("overlay-0-0");
  EXPECT_EQ(events_to("overlay-1-0", "velmora://overlay-pause"), 1u);
}

TEST_F(AutoplayTest, AnInsertsEndAtAMediaEndShowsTheNextStepBeforeItsWindowIsHidden) {
  build_room({section("s0", {item("a.mp4"), item("b.png")}), insert_section()}, cycle(2));
  engine_->autoplay_start_on_main(0);
  engine_->set_deferred_insert(1, 0, true, false);
  engine_->media_ended(0, 0);
  expect_handed_over_to("overlay-0-1");
}

TEST_F(AutoplayTest, InsertWithoutResumeWaitsThenResumeContinuesTheMedia) {
  build_room({section("s0", {item("v.mp4"), item("p.png")}), insert_section()}, cycle(1));
  engine_->show_item(0, 0);
  engine_->set_item_visible(0, 0, true);
  engine_->show_item(0, 1);
  engine_->set_item_visible(0, 1, true);
  engine_->insert_start_on_main(1, 0, false, false, false);
  EXPECT_EQ(on_screen(), Strings{"overlay-1-0"});
  engine_->media_ended(1, 0);  // without resume the media end does not end it
  ASSERT_TRUE(engine_->insert_state());
  engine_->insert_end_on_main();
  ASSERT_TRUE(engine_->insert_state());
  EXPECT_TRUE(engine_->insert_state()->ended);
  EXPECT_EQ(on_screen(), (Strings{"overlay-0-0", "overlay-0-1"}));
  EXPECT_EQ(events_to("overlay-0-0", "velmora://overlay-resume"), 0u);
  engine_->insert_end_on_main();  // already ended: nothing
  engine_->insert_resume_on_main();
  EXPECT_EQ(engine_->insert_state(), std::nullopt);
  EXPECT_EQ(events_to("overlay-0-0", "velmora://overlay-resume"), 1u);
  EXPECT_EQ(events_to("overlay-0-1", "velmora://overlay-resume"), 1u);
}

// "resume" is for an insert that was ended without resuming; while the
// insert still plays it changes nothing: the insert stays on screen and the
// paused items stay paused and hidden.
TEST_F(AutoplayTest, ResumeDoesNotEndAnInsertThatStillPlays) {
  build_room({pictures("s0", {"a.png", "b.png"}), insert_section()}, cycle(2));
  engine_->autoplay_start_on_main(0);
  engine_->insert_start_on_main(1, 0, false, false, false);
  const auto before = engine_->insert_state();
  ASSERT_TRUE(before);
  engine_->insert_resume_on_main();
  const auto after = engine_->insert_state();
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->ended);
  EXPECT_EQ(after->item, before->item);
  EXPECT_EQ(after->restore, before->restore);
  EXPECT_EQ(on_screen(), Strings{"overlay-1-0"});
  EXPECT_EQ(events_to("overlay-0-0", "velmora://overlay-resume"), 0u);
  EXPECT_TRUE(engine_->autoplay_cursor().paused);
  clock_.advance(10s);
  EXPECT_EQ(on_screen(), Strings{"overlay-1-0"});
}

TEST_F(AutoplayTest, KeptVisibleItemsStayOnScreenPausedAndASecondInsertKeepsTheFirstRestoreList) {
  build_room({pictures("s0", {"a.png"}), section("ins", {item("one.mp4"), item("two.mp4")})}, cycle(1));
  engine_->show_item(0, 0);
  engine_->set_item_visible(0, 0, true);
  engine_->insert_start_on_main(1, 0, true, false, true);
  EXPECT_TRUE(shown("overlay-0-0"));
  EXPECT_EQ(events_to("overlay-0-0", "velmora://overlay-pause"), 1u);
  engine_->insert_start_on_main(1, 1, true, false, false);
  auto rec = engine_->insert_state();
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->keep_visible);
  EXPECT_EQ(rec->restore, (std::vector<ItemAddress>{{0, 0}}));
  EXPECT_EQ(rec->item, (ItemAddress{1, 1}));
  engine_->insert_end_on_main();
  EXPECT_EQ(events_to("overlay-0-0", "velmora://overlay-resume"), 1u);
  EXPECT_EQ(events_to("overlay-0-0", "velmora://overlay-insert-resume"), 0u);
}

TEST_F(AutoplayTest, InsertWindowIsPlacedByTheRectangleSavedUnderItsInsertKey) {
  build_room({pictures("s0", {"a.png"}), insert_section()}, cycle(1));
  std::string key;
  {
    auto lock = state_->lock_main();
    key = overlay::insert_cue_key(state_->room.sections[1], state_->room.sections[1].items[0]);
  }
  EXPECT_EQ(key, "插播\x01" "ins/spot.mp4");
  ASSERT_TRUE(overlay::write_cue_geometry_file(workspace_.string(), "演示",
                                               {{key, "", std::pair{40, 50}, std::pair{320, 180}}}));
  engine_->post_insert_start(1, 0, true, false, false);
  const auto w = host_.windows().at("overlay-1-0");
  EXPECT_EQ(w.position.x, 40);
  EXPECT_EQ(w.position.y, 50);
  EXPECT_EQ(w.size.width, 320u);
  // A start on a disabled item does nothing.
  {
    auto lock = state_->lock_main();
    state_->room.sections[0].items[0].enabled = false;
  }
  engine_->post_insert_start(0, 0, true, false, false);
  EXPECT_FALSE(host_.window_exists("overlay-0-0"));
}

TEST_F(AutoplayTest, TimersFromOtherThreadsPostTheAdvanceToTheMainThread) {
  build_room({pictures("s0", {"a.png", "b.png"})}, cycle(1));
  engine_->autoplay_start_on_main(0);
  std::thread([&] { clock_.advance(1s); }).join();
  EXPECT_EQ(at(), (ItemAddress{0, 0}));
  EXPECT_EQ(host_.run_pending(), 1u);
  EXPECT_EQ(at(), (ItemAddress{0, 1}));
}

}  // namespace
}  // namespace velmora::controller::testing
