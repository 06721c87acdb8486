// Overlay windows, the idle sweep, animation frames, layouts and the cue
// geometry file, on the recording host and the virtual clock.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "engine_fixture.h"
#include "overlay/cue_geometry.h"
#include "overlay/layouts.h"
#include "overlay/overlays.h"
#include "platform/process.h"
#include "room/material_state_file.h"
#include "room/outline.h"
#include "room/room_paths.h"

namespace velmora::controller::testing {
namespace {

using namespace std::chrono_literals;
using overlay::Rect;
using Strings = std::vector<std::string>;

std::string read_overlay_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(OverlayLabel, ParsesOnlyTwoUnsignedNumbers) {
  struct Case {
    const char* label;
    std::optional<room::ItemAddress> want;
  };
  const std::vector<Case> cases = {
      {"overlay-3-4", room::ItemAddress{3, 4}}, {"overlay-+3-4", room::ItemAddress{3, 4}},
      {"overlay-3-+4", room::ItemAddress{3, 4}}, {"overlay-3-4-5", std::nullopt},
      {"overlay-3", std::nullopt},               {"overlay-3-x", std::nullopt},
      {"overlay--4", std::nullopt},              {"pointer-overlay", std::nullopt},
      {"overlay-99999999999999999999-1", std::nullopt}, {"overlay- 3-4", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(overlay::parse_overlay_label(c.label), c.want) << c.label;
}

TEST_F(EngineTest, MissingMainFileGivesNoWindowAndStateSizeZeroIsClampedAtCreation) {
  MaterialStates states;
  states["s0/b.png"].size = std::pair{0, 0};
  states["s0/c.png"].size = std::pair{-40, 300};
  build({section("s0", {item("a.png"), item("b.png"), item("c.png")})}, states);
  fs::remove(room_dir() / "s0" / "a.png");
  auto& ov = engine_->overlays();
  EXPECT_FALSE(ov.ensure_overlay_window(0, 0).has_value());
  EXPECT_FALSE(ov.ensure_overlay_window(0, 9).has_value());
  ASSERT_TRUE(ov.ensure_overlay_window(0, 1).has_value());
  EXPECT_EQ(host_.windows().at("overlay-0-1").spec.width, 1);
  EXPECT_EQ(host_.windows().at("overlay-0-1").spec.height, 1);
  ASSERT_TRUE(ov.ensure_overlay_window(0, 2).has_value());
  EXPECT_EQ(host_.windows().at("overlay-0-2").spec.width, 1);
  EXPECT_EQ(host_.windows().at("overlay-0-2").spec.height, 300);
  EXPECT_FALSE(host_.windows().at("overlay-0-2").spec.focus);
  (void)host_.set_inner_size("overlay-0-1", {50, 50});
  host_.clear_calls();
  ov.place_overlay("overlay-0-1", 0, 1, std::nullopt, std::nullopt);
  EXPECT_EQ(host_.calls(), (Strings{"resize overlay-0-1 1x1"}));
}

// A window made ahead grows to its item when bound: made larger and shrunk,
// a web view keeps its larger drawing surfaces. Items get their own size.
TEST_F(EngineTest, AWindowMadeAheadStartsSmallerThanAnyItem) {
  const host::WindowSpec spare = overlay::overlay_window_spec();
  EXPECT_LE(spare.width, 16);
  EXPECT_LE(spare.height, 16);
  build({section("s0", {item("a.png")})});
  ASSERT_TRUE(engine_->overlays().ensure_overlay_window(0, 0));
  EXPECT_EQ(host_.windows().at("overlay-0-0").spec.width, overlay::kDefaultOverlaySize);
}

// Windows made ahead are kept at the size most of the items still without a
// window open at, so that binding one needs no resize; never larger than the
// default size, and small when nothing is left.
TEST_F(EngineTest, WindowsMadeAheadTakeTheSizeMostNewWindowsOpenAt) {
  using overlay::LogicalSize;
  const LogicalSize small{overlay::kSpareOverlaySize, overlay::kSpareOverlaySize};
  const LogicalSize fallback{overlay::kDefaultOverlaySize, overlay::kDefaultOverlaySize};
  auto sized = [](std::initializer_list<std::pair<std::string, std::pair<int, int>>> sizes) {
    MaterialStates states;
    for (const auto& [key, size] : sizes) states[key].size = size;
    return states;
  };
  Item off = item("d.png");
  off.enabled = false;
  Section closed = section("s1", {item("e.png"), item("f.png")});
  closed.enabled = false;
  struct Case {
    const char* what;
    std::vector<Section> room;
    MaterialStates states;
    LogicalSize want;
  };
  const std::vector<Case> cases = {
      {"the common stored size", {section("s0", {item("a.png"), item("b.png"), item("c.png")})},
       sized({{"s0/a.png", {128, 96}}, {"s0/b.png", {128, 96}}}), {128, 96}},
      {"of two as common, the smaller", {section("s0", {item("a.png"), item("b.png")})},
       sized({{"s0/a.png", {300, 200}}, {"s0/b.png", {200, 100}}}), {200, 100}},
      {"unstored sizes open at the default", {section("s0", {item("a.png"), item("b.png"), item("c.png")})},
       sized({{"s0/a.png", {128, 96}}}), fallback},
      {"disabled items, disabled sections, quick-open files and file-less items do not count",
       {section("s0", {item("a.png"), off, item("x.open"), state_item("note")}), closed},
       sized({{"s0/a.png", {300, 200}}, {"s0/d.png", {50, 50}}, {"s1/e.png", {50, 50}}, {"s1/f.png", {50, 50}},
              {"s0/x.open", {50, 50}}}),
       {300, 200}},
      {"larger than the default is not kept ahead", {section("s0", {item("a.png"), item("b.png")})},
       sized({{"s0/a.png", {1920, 1080}}, {"s0/b.png", {1920, 1080}}}), small},
      {"an empty room", {}, {}, small},
  };
  for (const auto& c : cases) {
    engine_.reset();
    build(c.room, c.states);
    EXPECT_EQ(overlay::spare_window_size(host_, *state_), c.want) << c.what;
  }

  // Items with a window are left out: the next new window is another's.
  engine_.reset();
  build({section("s0", {item("a.png"), item("b.png"), item("c.png")})},
        sized({{"s0/a.png", {128, 96}}, {"s0/b.png", {128, 96}}}));
  auto& ov = engine_->overlays();
  ASSERT_TRUE(ov.ensure_overlay_window(0, 0));
  EXPECT_EQ(overlay::spare_window_size(host_, *state_), (LogicalSize{128, 96}));  // one each: the smaller
  ASSERT_TRUE(ov.ensure_overlay_window(0, 1));
  EXPECT_EQ(overlay::spare_window_size(host_, *state_), fallback);
  ASSERT_TRUE(ov.ensure_overlay_window(0, 2));
  EXPECT_EQ(overlay::spare_window_size(host_, *state_), small);
}

TEST_F(EngineTest, ItemWhoseNamesLeaveTheRoomFolderGetsNoWindow) {
  Section s = section("..", {item("a.png")});
  Section t = section("s1", {item("../../secret.png")});
  build({s, t});
  EXPECT_FALSE(engine_->overlays().ensure_overlay_window(0, 0).has_value());
  EXPECT_FALSE(engine_->overlays().ensure_overlay_window(1, 0).has_value());
  EXPECT_TRUE(host_.calls_starting("create").empty());
}

// One item whose stored place is (100, 50) and size 400 x 300, its window made.
class PlacedItemTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    MaterialStates states;
    states["s0/a.png"].pos = std::pair{100, 50};
    states["s0/a.png"].size = std::pair{400, 300};
    build({section("s0", {item("a.png")})}, states);
    ASSERT_TRUE(engine_->overlays().ensure_overlay_window(0, 0));
  }
};

TEST_F(PlacedItemTest, PlacementIsInLogicalPixels) {
  auto& ov = engine_->overlays();
  host_.set_scale("overlay-0-0", 1.5);
  host_.clear_calls();
  ov.place_overlay("overlay-0-0", 0, 0, std::nullopt, std::nullopt);
  EXPECT_EQ(host_.calls(), (Strings{"move overlay-0-0 150,75", "resize overlay-0-0 600x450"}));
  EXPECT_EQ(ov.window_logical_rect("overlay-0-0"), (Rect{100, 50, 400, 300}));
}

// A reused window mostly stands where its placement puts it: only what
// differs is set, and only a window that is already up is raised (mapping a
// hidden one puts it above the others); overlay windows are made always on top.
TEST_F(PlacedItemTest, AShowSetsOnlyWhatChanged) {
  auto& ov = engine_->overlays();
  EXPECT_EQ(host_.calls_starting(""), (Strings{"create overlay-0-0 index.html?view=overlay&s=0&i=0",
                                               "show overlay-0-0"}));
  struct Case {
    std::string what;
    std::optional<overlay::Pair> pos, size;
    bool hidden;
    Strings calls;
  };
  const std::vector<Case> cases = {
      {"in place, hidden", {}, {}, true, {"show overlay-0-0"}},
      {"in place, up", {}, {}, false, {"show overlay-0-0", "raise overlay-0-0"}},
      {"moved by its cue", std::pair{7, 8}, {}, true, {"move overlay-0-0 7,8", "show overlay-0-0"}},
      {"resized by its cue, back at its own place", {}, std::pair{20, 30}, true,
       {"move overlay-0-0 100,50", "resize overlay-0-0 20x30", "show overlay-0-0"}},
      {"back to its own size", {}, {}, true, {"resize overlay-0-0 400x300", "show overlay-0-0"}},
  };
  for (const Case& c : cases) {
    if (c.hidden) (void)host_.hide_window("overlay-0-0");
    host_.clear_calls();
    ov.place_overlay("overlay-0-0", 0, 0, c.pos, c.size);
    ov.show_overlay_window("overlay-0-0");
    EXPECT_EQ(host_.calls(), c.calls) << c.what;
  }
}

// Every way a window is made for an item takes its rectangle from one place:
// the saved rectangle of the cue that shows it, else the item's material
// state; a picture's window opens fitted to the picture inside it. The window
// is made there (nothing moves it after), and its page is told it has a size
// whenever that placement gave one, or the page would fit it to the screen
// at its first picture (what put the first insert after a start, a reload or
// a switch full-size in the middle of the screen).
class WindowMakingTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Item d = item("d.png", "kd");
    d.pull = {"kc"};
    MaterialStates states;
    states["s0/a.png"].pos = std::pair{100, 50};
    states["s0/a.png"].size = std::pair{400, 300};
    states["s0/e.png"].pos = std::pair{30, 40};  // a place without a size
    states_ = states;
    build({section("s0", {item("a.png", "ka"), item("b.png", "kb"), item("c.png", "kc"), d, item("e.png", "ke"),
                          item("p.png", "kp")})},
          states);
    // p.png is a real picture, 200 x 100.
    auto r = platform::run_process({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=red:s=200x100",
                                    "-frames:v", "1", (room_dir() / "s0" / "p.png").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(room::write_room_outline(workspace_.string(), "演示", state_->room.sections));
    std::vector<overlay::CueGeometryEntry> cues;
    {
      auto lock = state_->lock_main();
      const Section& sec = state_->room.sections[0];
      cues = {{overlay::insert_cue_key(sec, sec.items[1]), "", std::pair{700, 400}, std::pair{96, 96}},
              {overlay::pull_cue_key("s0/d.png", "s0/c.png"), "", std::pair{300, 200}, std::pair{120, 90}},
              {overlay::insert_cue_key(sec, sec.items[4]), "", std::nullopt, std::pair{64, 48}},
              {overlay::insert_cue_key(sec, sec.items[5]), "", std::pair{500, 500}, std::pair{200, 200}}};
    }
    ASSERT_TRUE(overlay::write_cue_geometry_file(workspace_.string(), "演示", cues));
  }

  // The window's rectangle as the host was asked to make it.
  Rect made_at(const std::string& label) {
    // windows() answers a copy: its WindowSpec is copied out, never referred into.
    const host::WindowSpec spec = host_.windows().at(label).spec;
    return {int32_t(spec.x.value_or(-1)), int32_t(spec.y.value_or(-1)), int32_t(spec.width), int32_t(spec.height)};
  }
  // What the window's page hears of its size: the record made with the
  // window, else the one its page asks for.
  bool page_told_size(const std::string& label, size_t s, size_t i) {
    std::string record = host_.windows().at(label).spec.page_data;
    if (record.empty()) record = engine_->get_item_overlay(s, i).value_or("{}");
    return nlohmann::json::parse(record).value("has_size", false);
  }
  void set_visible(const std::string& key, bool on) {
    auto lock = state_->lock_main();
    state_->material_states[key].visible = on;
  }
  MaterialStates states_;  // as the room starts
};

TEST_F(WindowMakingTest, EveryWayAWindowIsMadeStandsAtItsCueElseItsStoredPlace) {
  struct Case {
    std::string what;
    std::function<void()> make;
    std::string label;
    size_t s, i;
    Rect want;  // x, y of -1: centred
    bool sized;
  };
  auto insert = [this](size_t i) {
    return [this, i] {
      engine_->insert_start_on_main(0, i, true, false, false);
      engine_->insert_end_on_main();
    };
  };
  const std::vector<Case> cases = {
      {"first show of a placed item", [this] { engine_->cue_show_on_main("ka"); }, "overlay-0-0", 0, 0,
       {100, 50, 400, 300}, true},
      {"first show of an item without a place", [this] { engine_->cue_show_on_main("kb"); }, "overlay-0-1", 0, 1,
       {-1, -1, 360, 360}, false},
      {"first insert after a start", insert(1), "overlay-0-1", 0, 1, {700, 400, 96, 96}, true},
      {"insert whose cue gives only a size, at the item's own place", insert(4), "overlay-0-4", 0, 4,
       {30, 40, 64, 48}, true},
      {"insert of a picture, fitted to it inside its cue's rectangle", insert(5), "overlay-0-5", 0, 5,
       {500, 550, 200, 100}, true},
      {"an item pulled by a link", [this] { engine_->cue_show_on_main("kd"); }, "overlay-0-2", 0, 2,
       {300, 200, 120, 90}, true},
      {"a hotkey show after an insert, its window swept: its own place, not the insert's", [this, insert] {
         insert(1)();
         (void)host_.close_window("overlay-0-1");
         engine_->cue_show_on_main("kb");
       }, "overlay-0-1", 0, 1, {-1, -1, 360, 360}, false},
      {"a reload, the item visible", [this, insert] {
         set_visible("s0/a.png", true);
         (void)engine_->reload_room();
       }, "overlay-0-0", 0, 0, {100, 50, 400, 300}, true},
      {"the first insert after a reload", [this, insert] {
         (void)engine_->reload_room();
         insert(1)();
       }, "overlay-0-1", 0, 1, {700, 400, 96, 96}, true},
      {"the first insert after a switch", [this, insert] {
         {
           auto lock = state_->lock_main();
           room::save_state_json(workspace_.string(), "演示", state_->material_states);
         }
         ASSERT_TRUE(engine_->switch_room("演示"));
         insert(1)();
       }, "overlay-0-1", 0, 1, {700, 400, 96, 96}, true},
      {"a switch, the item visible", [this, insert] {
         MaterialStates st;
         st["s0/a.png"].pos = std::pair{10, 20};
         st["s0/a.png"].size = std::pair{64, 64};
         st["s0/a.png"].visible = true;
         room::save_state_json(workspace_.string(), "演示", st);
         ASSERT_TRUE(engine_->switch_room("演示"));
       }, "overlay-0-0", 0, 0, {10, 20, 64, 64}, true},
      {"the restore after an insert, its window swept meanwhile", [this, insert] {
         engine_->cue_show_on_main("ka");
         engine_->insert_start_on_main(0, 1, true, false, false);
         (void)host_.close_window("overlay-0-0");
         engine_->insert_end_on_main();
       }, "overlay-0-0", 0, 0, {100, 50, 400, 300}, true},
      {"an insert whose window the sweep closed", [this, insert] {
         insert(1)();
         (void)host_.close_window("overlay-0-1");
         insert(1)();
       }, "overlay-0-1", 0, 1, {700, 400, 96, 96}, true},
  };
  for (const Case& c : cases) {
    engine_->overlays().close_overlay_windows();
    (void)engine_->reload_room();
    host_.run_pending();
    for (const std::string& label : host_.window_labels())
      if (overlay::is_overlay_label(label)) (void)host_.close_window(label);
    {
      auto lock = state_->lock_main();
      state_->material_states = states_;
    }
    host_.clear_calls();
    c.make();
    host_.run_pending();
    ASSERT_TRUE(host_.window_exists(c.label)) << c.what;
    EXPECT_EQ(made_at(c.label), c.want) << c.what;
    // Made there: the last making of the window is not followed by a move.
    const Strings calls = window_calls(c.label);
    const auto made = std::find_if(calls.rbegin(), calls.rend(),
                                   [](const std::string& call) { return call.starts_with("create "); });
    ASSERT_NE(made, calls.rend()) << c.what;
    for (auto it = calls.rbegin(); it != made; ++it)
      EXPECT_FALSE(it->starts_with("move ") || it->starts_with("resize ")) << c.what << ": " << *it;
    EXPECT_EQ(page_told_size(c.label, c.s, c.i), c.sized) << c.what;
  }
}

TEST_F(EngineTest, SweepClosesAWindowSeenHiddenAtZeroAtThe180SecondSweepNotThe120) {
  build({section("s0", {item("a.png"), item("b.png")})});
  auto& ov = engine_->overlays();
  ov.ensure_overlay_window(0, 0);
  ov.ensure_overlay_window(0, 1);
  host_.create_window({.label = "pointer-overlay", .visible = false});
  host_.hide_window("overlay-0-0");
  ov.overlay_idle_sweep();  // 0 s: first seen hidden
  engine_->start();         // sweeps at 60, 120, 180 s
  clock_.advance(120s);
  EXPECT_TRUE(host_.window_exists("overlay-0-0"));
  clock_.advance(60s);
  EXPECT_FALSE(host_.window_exists("overlay-0-0"));
  EXPECT_TRUE(host_.window_exists("overlay-0-1"));
  EXPECT_TRUE(host_.window_exists("pointer-overlay"));
  // Shown between two sweeps, the window starts over.
  ov.ensure_overlay_window(0, 0);
  host_.hide_window("overlay-0-1");
  clock_.advance(60s);  // 240: b seen hidden
  host_.show_window("overlay-0-1");
  clock_.advance(60s);  // 300: b seen visible, forgotten
  host_.hide_window("overlay-0-1");
  clock_.advance(120s);  // 420: seen hidden at 360 only
  EXPECT_TRUE(host_.window_exists("overlay-0-1"));
  clock_.advance(120s);  // 540: 180 s after 360
  EXPECT_FALSE(host_.window_exists("overlay-0-1"));
}

TEST_F(EngineTest, CloseAllLeavesTheOtherWindows) {
  build({section("s0", {item("a.png")})});
  engine_->overlays().ensure_overlay_window(0, 0);
  host_.create_window({.label = "pointer-overlay"});
  host_.create_window({.label = "subtitle-overlay"});
  engine_->overlays().close_overlay_windows();
  auto labels = host_.window_labels();
  EXPECT_EQ(labels, (Strings{"pointer-overlay", "subtitle-overlay"}));
}

TEST_F(EngineTest, VisibleOverlaysWhoseOldWindowsAreStillClosingAreCreatedOnALaterTurn) {
  MaterialStates states;
  states["s0/a.png"].visible = true;
  build({section("s0", {item("a.png")})}, states);
  auto& ov = engine_->overlays();
  ov.create_visible_overlays();
  ASSERT_TRUE(host_.window_exists("overlay-0-0"));
  host_.set_deferred_close(true);
  ov.close_overlay_windows();
  ov.create_visible_overlays();  // the old window still holds its label
  EXPECT_EQ(host_.calls_starting("create overlay-0-0").size(), 2u);
  ASSERT_TRUE(host_.window_exists("overlay-0-0"));
  host_.run_pending();  // the close lands, then the retry
  EXPECT_EQ(host_.calls_starting("create overlay-0-0").size(), 3u);
  ASSERT_TRUE(host_.window_exists("overlay-0-0"));
  EXPECT_TRUE(host_.windows().at("overlay-0-0").visible);
}

// --- animation ----------------------------------------------------------------------------

class AnimationTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    MaterialStates states;
    states["s0/a.png"].pos = std::pair{0, 0};
    states["s0/a.png"].size = std::pair{100, 100};
    build({section("s0", {item("a.png")})}, states);
    ASSERT_TRUE(engine_->overlays().ensure_overlay_window(0, 0));
    host_.clear_calls();
  }
  Strings moves() { return host_.calls_starting("move overlay-0-0"); }
};

TEST_F(AnimationTest, FramesFollowTheEasedPathAndEndAtTheTarget) {
  engine_->overlays().overlay_animate("overlay-0-0", {1000, 0, 100, 100}, 200, 4);
  EXPECT_TRUE(moves().empty()) << "nothing moves before the first frame";
  clock_.advance(49ms);
  EXPECT_TRUE(moves().empty());
  clock_.advance(1ms);
  // e(t) = 1 - (1 - t)^3 at t = 1/4, 2/4, 3/4, 1.
  clock_.advance(150ms);
  EXPECT_EQ(moves(), (Strings{"move overlay-0-0 578,0", "move overlay-0-0 875,0", "move overlay-0-0 984,0",
                              "move overlay-0-0 1000,0"}));
  EXPECT_EQ(clock_.pending(), 0u);
}

TEST_F(AnimationTest, FlyFrameCountsAndShortFrames) {
  EXPECT_EQ(overlay::fly_frame_count(100), 8u);
  EXPECT_EQ(overlay::fly_frame_count(480), 30u);
  EXPECT_EQ(overlay::fly_frame_count(0), 8u);
  // 5 ms in 8 frames: 1 ms per frame.
  engine_->overlays().overlay_animate("overlay-0-0", {800, 0, 100, 100}, 5, 8);
  clock_.advance(8ms);
  EXPECT_EQ(moves().size(), 8u);
  EXPECT_EQ(moves().back(), "move overlay-0-0 800,0");
  host_.clear_calls();
  engine_->overlays().overlay_animate("overlay-0-0", {0, 0, 100, 100}, 100, 0);
  clock_.advance(1s);
  EXPECT_TRUE(moves().empty()) << "a frame count of 0 moves nothing";
}

TEST_F(AnimationTest, ANewerAnimationOrPlacementStopsTheOlderOne) {
  auto& ov = engine_->overlays();
  ov.overlay_animate("overlay-0-0", {1000, 0, 100, 100}, 100, 10);
  clock_.advance(30ms);
  ov.overlay_animate("overlay-0-0", {0, 500, 100, 100}, 100, 10);
  clock_.advance(1s);
  auto m = moves();
  EXPECT_EQ(m.back(), "move overlay-0-0 0,500");
  EXPECT_EQ(m.size(), 3u + 10u);

  host_.clear_calls();
  ov.overlay_animate("overlay-0-0", {600, 500, 100, 100}, 100, 10);
  clock_.advance(20ms);
  ov.overlay_place_now("overlay-0-0", {5, 5, 1, 0});
  clock_.advance(1s);
  EXPECT_EQ(moves().back(), "move overlay-0-0 5,5");
  EXPECT_EQ(host_.calls_starting("resize overlay-0-0").back(), "resize overlay-0-0 1x1");
}

TEST_F(AnimationTest, PlacementWithinAPixelAlsoStopsAnAnimationInFlight) {
  auto& ov = engine_->overlays();
  ov.overlay_animate("overlay-0-0", {1000, 0, 100, 100}, 100, 10);
  // The window still stands at (0, 0): this target is within a pixel.
  ov.overlay_animate("overlay-0-0", {0, 0, 100, 100}, 200, 12);
  clock_.advance(1s);
  EXPECT_EQ(moves(), (Strings{"move overlay-0-0 0,0"}));
}

TEST_F(AnimationTest, AFramePostedBeforeAPlacementDoesNotLandAfterIt) {
  // Frames run on a worker and post to the main thread; here the post waits in the queue.
  auto& ov = engine_->overlays();
  std::thread worker([&] {
    ov.overlay_animate("overlay-0-0", {1000, 0, 100, 100}, 100, 10);
    clock_.advance(10ms);  // frame 1 runs here and posts to the main thread
  });
  worker.join();
  ASSERT_EQ(host_.pending(), 1u);
  ov.overlay_place_now("overlay-0-0", {7, 7, 100, 100});
  host_.run_pending();
  EXPECT_EQ(moves(), (Strings{"move overlay-0-0 7,7"}));
}

TEST_F(AnimationTest, FlyInStartsOffScreenAndReturns) {
  host_.set_monitors({{"m", {0, 0}, {1920, 1080}, 1.0, {0, 0}, {0, 0}}});
  engine_->overlays().overlay_fly_in_on_main("overlay-0-0", "left", 160);
  EXPECT_EQ(moves().front(), "move overlay-0-0 -100,0");
  clock_.advance(1s);
  EXPECT_EQ(moves().size(), 1u + 10u);
  EXPECT_EQ(moves().back(), "move overlay-0-0 0,0");
  // "center" and "origin" leave the window alone: no move, no frame.
  for (const char* anchor : {"center", "origin"}) {
    host_.clear_calls();
    engine_->overlays().overlay_fly_in_on_main("overlay-0-0", anchor, 160);
    engine_->overlays().overlay_fly_out_on_main("overlay-0-0", anchor, 160);
    clock_.advance(1s);
    EXPECT_EQ(moves(), Strings{}) << anchor;
  }
  // An anchor outside the list (letter case counts: "Left" is not "left")
  // keeps the window where it is: whatever is set, it is its own place.
  host_.clear_calls();
  engine_->overlays().overlay_fly_out_on_main("overlay-0-0", "Left", 160);
  engine_->overlays().overlay_fly_in_on_main("overlay-0-0", "Left", 160);
  clock_.advance(1s);
  for (const auto& m : moves()) EXPECT_EQ(m, "move overlay-0-0 0,0");
  EXPECT_EQ(host_.windows().at("overlay-0-0").position.x, 0);
  EXPECT_EQ(host_.windows().at("overlay-0-0").position.y, 0);
  EXPECT_EQ(overlay::fly_offscreen_point("br", {0, 0, 1920, 1080}, {10, 20, 100, 50}), (Rect{1920, 1080, 100, 50}));
  EXPECT_EQ(overlay::fly_offscreen_point("tl", {0, 0, 1920, 1080}, {10, 20, 100, 50}), (Rect{-100, -50, 100, 50}));
}

// --- layouts ----------------------------------------------------------------------------------

TEST(SectionCombo, KeyFromVisualItemsAndActiveStateItems) {
  std::vector<Section> secs = {section("s0", {item("b.png"), item("a.mp4"), item("x.mp3"), item("go.open"),
                                              state_item("开灯")})};
  MaterialStates st;
  EXPECT_EQ(overlay::section_combo_key(secs, st, 0), "");
  for (const char* k : {"s0/b.png", "s0/a.mp4", "s0/x.mp3", "s0/go.open"}) st[k].visible = true;
  EXPECT_EQ(overlay::section_combo_key(secs, st, 0), "a.mp4\x01" "b.png");
  st["s0/§开灯"].visible = true;
  EXPECT_EQ(overlay::section_combo_key(secs, st, 0), "a.mp4\x01" "b.png\x01s0/§开灯");
  EXPECT_EQ(overlay::section_combo_key(secs, st, 5), "");
  EXPECT_EQ(overlay::section_items(secs, st, 0), (std::vector<size_t>{0, 1}));
}

TEST_F(EngineTest, LayoutsAreSavedPerCombinationAndRestoredWhenItReturns) {
  build({section("s0", {item("a.png", "ka"), item("b.png", "kb")}, 2)});
  auto& ov = engine_->overlays();
  engine_->cue_show_on_main("ka");
  EXPECT_TRUE(ov.save_item_geometry(0, 0, 10, 20, 300, 200));  // alone
  engine_->cue_show_on_main("kb");
  host_.set_outer_position("overlay-0-1", {500, 40});
  host_.set_inner_size("overlay-0-1", {320, 240});
  EXPECT_TRUE(ov.save_item_geometry(0, 0, 0, 0, 400, 300));  // together; b measured
  {
    auto lock = state_->lock_main();
    const auto& a = state_->material_states.at("s0/a.png");
    EXPECT_EQ(a.layouts.at("a.png"), (std::array<int32_t, 4>{10, 20, 300, 200}));
    EXPECT_EQ(a.layouts.at("a.png\x01" "b.png"), (std::array<int32_t, 4>{0, 0, 400, 300}));
    EXPECT_EQ(a.pos, (std::pair{0, 0}));
    EXPECT_EQ(state_->material_states.at("s0/b.png").layouts.at("a.png\x01" "b.png"),
              (std::array<int32_t, 4>{500, 40, 320, 240}));
  }
  EXPECT_NE(saved_state_file(room_dir()).find("a.png\\u0001b.png"), std::string::npos);

  host_.clear_calls();
  engine_->cue_show_on_main("kb");  // b hides: a glides back to its "alone" rectangle
  clock_.advance(250ms);
  EXPECT_EQ(host_.calls_starting("move overlay-0-0").back(), "move overlay-0-0 10,20");
  EXPECT_EQ(host_.calls_starting("move overlay-0-0").size(), 12u);
  host_.clear_calls();
  engine_->cue_show_on_main("kb");  // b shown just now jumps; a glides
  EXPECT_EQ(host_.calls_starting("move overlay-0-1").back(), "move overlay-0-1 500,40");
  EXPECT_TRUE(host_.calls_starting("move overlay-0-0").empty());
  clock_.advance(250ms);
  EXPECT_EQ(host_.calls_starting("move overlay-0-0").back(), "move overlay-0-0 0,0");
}

TEST_F(EngineTest, GeometrySaveIsRejectedWhenTheCombinationChangesWhileMeasuring) {
  build({section("s0", {item("a.png", "ka"), item("b.png", "kb"), item("c.png", "kc")}, 2)});
  engine_->cue_show_on_main("ka");
  engine_->cue_show_on_main("kb");
  bool once = true;
  host_.set_query_hook([&] {
    if (!once) return;
    once = false;
    auto lock = state_->lock_main();
    state_->material_states["s0/c.png"].visible = true;
  });
  EXPECT_TRUE(engine_->overlays().save_item_geometry(0, 0, 1, 2, 3, 4));
  host_.set_query_hook({});
  auto lock = state_->lock_main();
  EXPECT_TRUE(state_->material_states.at("s0/a.png").layouts.empty());
}

// The overlay page saves a resize a moment after it (debounced); on a loaded
// machine the operator's hide lands first. The save belongs to the show it was
// made in: the next show of the same combination places the window where the
// operator left it. Case by case: the items shown together, the one resized
// and hidden, where it is expected at its next show.
TEST_F(EngineTest, AGeometrySaveLandingAfterItsWindowWasHiddenGoesToTheLayoutItWasShownIn) {
  struct Case {
    const char* name;
    std::vector<const char*> shown;  // hotkeys shown, in order; the last one is resized and hidden
    size_t s, i;                     // the resized item
    const char* sibling;             // the state key of an item shown beside it, or ""
  };
  const Case cases[] = {{"alone", {"kc"}, 1, 0, ""}, {"beside another", {"ka", "kb"}, 0, 1, "s0/a.png"}};
  build({section("s0", {item("a.png", "ka"), item("b.png", "kb")}, 2), section("s1", {item("c.png", "kc")}, 2)});
  auto& ov = engine_->overlays();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string label = overlay::overlay_label(c.s, c.i);
    for (const char* k : c.shown) engine_->cue_show_on_main(k);
    // An earlier layout of this combination, saved while shown.
    ASSERT_TRUE(ov.save_item_geometry(c.s, c.i, 10, 20, 300, 200));
    MaterialState sibling_before;
    if (*c.sibling) {
      auto lock = state_->lock_main();
      sibling_before = state_->material_states.at(c.sibling);
    }
    engine_->cue_show_on_main(c.shown.back());  // hidden by the hotkey...
    clock_.advance(250ms);
    ASSERT_TRUE(ov.save_item_geometry(c.s, c.i, 960, 340, 340, 340));  // ...before the resize's save lands
    if (*c.sibling) {
      auto lock = state_->lock_main();
      EXPECT_EQ(state_->material_states.at(c.sibling).layouts, sibling_before.layouts);
    }
    host_.clear_calls();
    engine_->cue_show_on_main(c.shown.back());  // shown again in the same combination
    ASSERT_FALSE(host_.calls_starting("move " + label).empty());
    EXPECT_EQ(host_.calls_starting("move " + label).back(), "move " + label + " 960,340");
    EXPECT_NE(saved_state_file(room_dir()).find("960"), std::string::npos);
    // Everything hidden again for the next case.
    for (const char* k : c.shown) engine_->cue_show_on_main(k);
    clock_.advance(1s);
  }
}

// --- cue geometry file --------------------------------------------------------------------------

TEST_F(EngineTest, CueGeometryFileRoundTripsAndKeepsAnUnreadableFileAside) {
  build({section("s0", {item("a.png")})});
  const std::string ws = workspace_.string();
  const fs::path file = room::cue_geometry_path(ws, "演示");
  EXPECT_TRUE(overlay::read_cue_geometry(ws, "演示").empty());
  std::vector<overlay::CueGeometryEntry> entries = {{"k\x01" "1", "标签", std::pair{-1920, 5}, std::nullopt},
                                                    {"only", "", std::nullopt, std::nullopt}};
  ASSERT_TRUE(overlay::write_cue_geometry_file(ws, "演示", entries));
  EXPECT_EQ(overlay::read_cue_geometry(ws, "演示"), entries);
  const std::string text = read_overlay_file(file);
  EXPECT_NE(text.find("\"pos\": [\n        -1920,\n        5\n      ],"), std::string::npos) << text;
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(overlay::render_cue_geometry({}), "{\n  \"entries\": []\n}");

  for (const char* bad : {R"({"entries":[{"label":"x"}]})", R"({"entries":[{"cue_key":"a","cue_key":"b"}]})",
                          R"({"entries":[{"cue_key":"a","pos":[1]}]})", R"({"entries":[]} x)", R"({})"}) {
    std::ofstream(file, std::ios::trunc) << bad;
    EXPECT_TRUE(overlay::read_cue_geometry(ws, "演示").empty()) << bad;
  }
  std::ofstream(file, std::ios::trunc) << R"({"entries":[{"cue_key":"a","extra":1}]})";
  EXPECT_EQ(overlay::read_cue_geometry(ws, "演示").size(), 1u);

  // An update over a file that does not read moves it aside first.
  const std::string broken = R"({"entries":[{"cue_key":"keep me","pos":[1,2],"size":[3,4]},{"label":"x"}]})";
  std::ofstream(file, std::ios::trunc) << broken;
  auto list = overlay::read_cue_geometry_for_update(ws, "演示");
  overlay::upsert_cue_geometry(list, "new", {1, 2}, {3, 4});
  ASSERT_TRUE(overlay::write_cue_geometry_file(ws, "演示", list));
  EXPECT_EQ(read_overlay_file(fs::path(file).concat(".bad")), broken);
  ASSERT_EQ(overlay::read_cue_geometry(ws, "演示").size(), 1u);
  // Broken again later: set aside beside the first, which stays as it was.
  const std::string broken_again = R"({"entries":[{"cue_key":"keep me too","pos":[5]}]})";
  for (const std::string* text : {&broken_again, &broken_again}) {
    std::ofstream(file, std::ios::trunc) << *text;
    list = overlay::read_cue_geometry_for_update(ws, "演示");
    ASSERT_TRUE(overlay::write_cue_geometry_file(ws, "演示", list));
  }
  EXPECT_EQ(read_overlay_file(fs::path(file).concat(".bad")), broken);
  EXPECT_EQ(read_overlay_file(fs::path(file).concat(".bad.2")), broken_again);
  EXPECT_EQ(read_overlay_file(fs::path(file).concat(".bad.3")), broken_again);
  ASSERT_TRUE(overlay::write_cue_geometry_file(ws, "演示", {{"new", "", std::pair{1, 2}, std::pair{3, 4}}}));
  // Two updates of one key leave one entry with the later rectangle; the label stays.
  list = overlay::read_cue_geometry_for_update(ws, "演示");
  list[0].label = "L";
  overlay::upsert_cue_geometry(list, "new", {9, 9}, {8, 8});
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], (overlay::CueGeometryEntry{"new", "L", std::pair{9, 9}, std::pair{8, 8}}));
}

}  // namespace
}  // namespace velmora::controller::testing
