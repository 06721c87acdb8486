// Cue keys end to end against the recording host: what is created, placed,
// shown, hidden and told, in order.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "fakes/eventually.h"
#include "controller/engine.h"
#include "controller/quick_open.h"
#include "engine_fixture.h"
#include "overlay/cue_geometry.h"

namespace velmora::controller::testing {
namespace {

using Strings = std::vector<std::string>;

// The second section argument is the self_control rule; 2 lets items of one section stay visible
// side by side, so showing B leaves A alone. Only B gets a saved state, which makes A the case
// without one.
TEST_F(EngineTest, HotkeyOpensANewWindowCentred360WithoutStateAndAtItsStateOtherwise) {
  MaterialStates states;
  states["s0/b.png"].pos = std::pair{100, 200};
  states["s0/b.png"].size = std::pair{640, 480};
  build({section("s0", {item("a.png", "k1"), item("b.png", "k2")}, 2)}, states);

  engine_->cue_show_on_main("k1");
  // An empty prefix matches the whole log, so this also proves that no separate move or resize
  // call was made for the new window.
  EXPECT_EQ(host_.calls_starting(""), (Strings{"create overlay-0-0 index.html?view=overlay&s=0&i=0",
                                               "show overlay-0-0"}));
  // This is a copy of the host's record, so it has to be fetched again after the next cue; it does
  // not follow later changes.
  auto w = host_.windows().at("overlay-0-0");
  EXPECT_EQ(w.spec.title, "Velmora");
  EXPECT_TRUE(w.spec.center);
  EXPECT_FALSE(w.spec.x.has_value());
  EXPECT_EQ(w.spec.width, 360);
  EXPECT_EQ(w.spec.height, 360);
  EXPECT_FALSE(w.spec.decorations);
  EXPECT_TRUE(w.spec.transparent);
  EXPECT_TRUE(w.spec.always_on_top);
  EXPECT_TRUE(w.spec.skip_taskbar);
  // The spec carries only the centre flag and no x, so the host works out the place: a 360 square
  // with its corner at 780,360 has its middle at 960,540, the centre of a 1920x1080 area.
  EXPECT_EQ(w.position, (host::PhysicalPosition{780, 360}));
  EXPECT_TRUE(visible("s0/a.png"));

  engine_->cue_show_on_main("k2");
  w = host_.windows().at("overlay-0-1");
  EXPECT_EQ(w.position, (host::PhysicalPosition{100, 200}));
  EXPECT_EQ(w.size, (host::PhysicalSize{640, 480}));
  EXPECT_TRUE(host_.calls_starting("emit overlay-").empty()) << "a new window gets no entry event";
  EXPECT_GE(broadcasts_, 2);
}

TEST_F(EngineTest, ShowingAgainReusesTheWindowAndSendsOverlayEnter) {
  // The section keeps the default rule and holds a single item, so the calls below come from that
  // item's own toggling and from no neighbour.
  build({section("s0", {item("a.png", "k1")})});
  engine_->cue_show_on_main("k1");
  engine_->cue_show_on_main("k1");  // visible: the key toggles it off
  EXPECT_EQ(host_.calls().back(), "hide overlay-0-0");
  EXPECT_FALSE(visible("s0/a.png"));
  // Clearing here lets the next check compare the complete log of the third cue, including the
  // order of its three calls.
  host_.clear_calls();

  engine_->cue_show_on_main("k1");
  // The page set up at the first show takes the record as saved now, before the show.
  EXPECT_EQ(host_.calls(), (Strings{"emit overlay-0-0 velmora://overlay-record", "show overlay-0-0",
                                    "emit overlay-0-0 velmora://overlay-enter"}));
  const auto& events = host_.events();
  // The size is unsigned, so with fewer than two events the index below would wrap round; the
  // assert stops the test first.
  ASSERT_GE(events.size(), 2u);
  // The record is computed again at this point and compared as a whole, which works because
  // nothing has changed the item or its files since the show.
  EXPECT_EQ(events[events.size() - 2].payload, *engine_->get_item_overlay(0, 0));
  EXPECT_EQ(events.back().payload, "true");
}

// The operator edits the item's subtitles and markers (the 文字 dialog writes
// its companions) between two shows: the page of the first show gets the
// record as saved now before the second, never the one it was set up with.
TEST_F(EngineTest, AShowOfAnExistingWindowHandsItsPageTheRecordAsSavedNow) {
  Item a = item("clip.mp4", "k1");
  a.subtitle = true;
  build({section("s0", {a})});
  // The companions share the item's stem: clip.srt and clip.txt belong to clip.mp4. Each stream is
  // a temporary that closes at the end of its statement, so the text is on disk before the cue
  // reads it.
  std::ofstream(room_dir() / "s0" / "clip.srt") << "1\n00:00:00,000 --> 00:00:02,000\n旧字幕\n";
  std::ofstream(room_dir() / "s0" / "clip.txt") << "%logo@0:01%";
  engine_->cue_show_on_main("k1");
  // The second press hides the item but keeps its window. Without it the later cue would be a
  // hide, and no record would be looked for.
  engine_->cue_show_on_main("k1");
  std::ofstream(room_dir() / "s0" / "clip.srt", std::ios::trunc) << "1\n00:00:00,000 --> 00:00:02,000\n新字幕\n";
  // Truncating drops the logo marker, so the record must hold exactly one trigger, badge; two
  // triggers, or logo alone, would mean old text was still in use.
  std::ofstream(room_dir() / "s0" / "clip.txt", std::ios::trunc) << "%badge@0:02%";
  host_.clear_calls();
  engine_->cue_show_on_main("k1");
  ASSERT_FALSE(host_.events().empty());
  // The record must be the first event, ahead of the enter event, so that the page already has the
  // new text when it is told to enter.
  const auto pushed = host_.events().front();
  EXPECT_EQ(pushed.target, "overlay-0-0");
  EXPECT_EQ(pushed.event, Engine::kOverlayRecordEvent);
  const auto rec = nlohmann::json::parse(pushed.payload);
  EXPECT_NE(rec["srt"].get<std::string>().find("新字幕"), std::string::npos) << pushed.payload;
  ASSERT_EQ(rec["cue_triggers"].size(), 1u);
  EXPECT_EQ(rec["cue_triggers"][0]["hotkey"], "badge");
}

// Trace: ka shows A, A pulls B, and B pulls A again. The set of visited items ends the walk there;
// without it the two pulls would call each other endlessly.
TEST_F(EngineTest, PullChainAToBToATerminatesAndPlacesThePulledItemByItsPullCue) {
  Item a = item("a.png", "ka"), b = item("b.png", "kb");
  a.pull = {"kb"};
  b.pull = {"ka"};
  build({section("s0", {a, b}, 2)});
  // The place is stored under a key made of the puller and the pulled item, so it applies to B
  // when A pulls it. The size is left as nullopt, so the entry fixes only the position.
  ASSERT_TRUE(overlay::write_cue_geometry_file(workspace_.string(), "演示",
                                               {{overlay::pull_cue_key("s0/a.png", "s0/b.png"), "", std::pair{5, 6},
                                                 std::nullopt}}));
  engine_->cue_show_on_main("ka");
  EXPECT_EQ(host_.calls_starting("create "), (Strings{"create overlay-0-0 index.html?view=overlay&s=0&i=0",
                                                      "create overlay-0-1 index.html?view=overlay&s=0&i=1"}));
  // Made at its pull cue's place, not made elsewhere and moved there.
  EXPECT_EQ(host_.windows().at("overlay-0-1").spec.x, 5);
  EXPECT_EQ(host_.windows().at("overlay-0-1").spec.y, 6);
  EXPECT_EQ(host_.windows().at("overlay-0-1").position.x, 5);
  EXPECT_EQ(host_.windows().at("overlay-0-1").position.y, 6);
  // The right final position alone would not tell creation in place from a later move, hence the
  // check that no move was logged.
  EXPECT_EQ(host_.calls_starting("move overlay-0-1"), Strings{});
  // B pulls A once more (a second entry for A); A was visited, so it stops there.
  EXPECT_EQ(host_.calls_starting("emit "),
            (Strings{"emit overlay-0-0 velmora://overlay-record", "emit overlay-0-0 velmora://overlay-enter"}));
  EXPECT_TRUE(visible("s0/a.png"));
  EXPECT_TRUE(visible("s0/b.png"));
  // The pull's cue key is pending only while the item it places is being shown; left set, it could
  // be applied to a later, unrelated show.
  EXPECT_FALSE(engine_->pending_cue_key().has_value());
}

TEST_F(EngineTest, ExcludeHidesAndBlankReferencesResolveToNothing) {
  Item a = item("a.png", "ka"), b = item("b.png", "kb");
  a.exclude = {"kb"};
  // The item c.png has an empty hotkey. If blank references were looked up like others, both the
  // empty one and the one of two spaces (once trimmed) would match it.
  a.pull = {"", "  "};  // must not find the item without a hotkey
  build({section("s0", {a, b, item("c.png")}, 2)});
  // B must be on screen first, since rule 2 would not hide it and the exclusion needs something to
  // act on.
  engine_->cue_show_on_main("kb");
  host_.clear_calls();
  engine_->cue_show_on_main("ka");
  auto calls = host_.calls();
  auto hide = std::find(calls.begin(), calls.end(), "hide overlay-0-1");
  ASSERT_NE(hide, calls.end());
  // The pause event must directly follow the hide of the same window, with no other host call in
  // between.
  EXPECT_EQ(*(hide + 1), "emit overlay-0-1 velmora://overlay-pause");
  EXPECT_FALSE(visible("s0/b.png"));
  EXPECT_FALSE(visible("s0/c.png"));
  // Checked apart from the visible flag: C must not even have had a window made for it.
  EXPECT_FALSE(host_.window_exists("overlay-0-2"));
}

TEST_F(EngineTest, OnHideLinksRunWhenAnItemCueHidesTheItem) {
  Item a = item("a.png", "ka");
  // A names itself here. If that were followed, hiding A would show it again at once and the key
  // could never turn it off.
  a.pull_on_hide = {"kc", "ka"};  // itself is skipped
  a.exclude_on_hide = {"kb"};
  build({section("s0", {a, item("b.png", "kb"), item("c.png", "kc")}, 2)});
  engine_->cue_show_on_main("kb");
  engine_->cue_show_on_main("ka");
  // Showing A must not run its on-hide links, so C has no window yet; it is created only by the
  // hide below.
  EXPECT_FALSE(host_.window_exists("overlay-0-2"));
  host_.clear_calls();
  engine_->cue_show_on_main("ka");  // hides A
  EXPECT_FALSE(visible("s0/a.png"));
  EXPECT_FALSE(visible("s0/b.png"));
  EXPECT_TRUE(visible("s0/c.png"));
  auto calls = host_.calls();
  auto hide_a = std::find(calls.begin(), calls.end(), "hide overlay-0-0");
  auto hide_b = std::find(calls.begin(), calls.end(), "hide overlay-0-1");
  auto make_c = std::find(calls.begin(), calls.end(), "create overlay-0-2 index.html?view=overlay&s=0&i=2");
  ASSERT_NE(make_c, calls.end());
  ASSERT_NE(hide_b, calls.end());
  EXPECT_LT(hide_a, hide_b);
  // B, excluded as A goes, leaves naming C, pulled in the same change: C is
  // made first and the host keeps B until C is on screen.
  EXPECT_LT(make_c, hide_b);
  const auto departures = host_.departures();
  // The third part of a departure lists the windows that come in for the leaving one. B names
  // overlay-0-2 here, which is how the host knows what to wait for before it drops B.
  EXPECT_NE(std::find(departures.begin(), departures.end(),
                      ::velmora::testing::Departure{"hide", "overlay-0-1", {"overlay-0-2"}}),
            departures.end());
}

// One item replacing another by its key: the next is shown (made or mapped)
// before the one it replaces is hidden, so the host keeps that one on screen
// until the next is there; by the plain path and by the path of a cue with
// links, for a new window and a reused one. An item the cue hides and shows
// again (a section entered anew) is hidden before its show.
TEST_F(EngineTest, AReplacementShowsTheNextBeforeItHidesTheOne) {
  // Gives the index of the first matching call, or the size of the log if there is none, so a
  // comparison with the size proves presence. For "show" a create counts too, as a new window
  // starts there. The space after the label keeps overlay-0-1 from matching overlay-0-10.
  auto at = [](const Strings& calls, const std::string& label, const char* what) {
    return std::find_if(calls.begin(), calls.end(), [&](const std::string& c) {
             return c == std::string(what) + " " + label ||
                    (std::string(what) == "show" && c.rfind("create " + label + " ", 0) == 0);
           }) - calls.begin();
  };
  for (bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "a cue with links" : "a plain cue");
    // Each variant needs a fresh engine and host, or the second would find the windows of the
    // first and never test a new one. The framework's own SetUp and TearDown around the body keep
    // the pairs balanced.
    TearDown();
    SetUp();
    Item a = item("a.png", "ka"), b = item("b.png", "kb");
    // C sits in another section, so the pull gives B's cue a link to run without changing which of
    // A and B replaces the other.
    if (linked) b.pull = {"kc"};
    build({section("s0", {a, b}), section("s1", {item("c.png", "kc")}, 2)});
    engine_->cue_show_on_main("ka");
    // In the first round kb creates overlay-0-1, while ka already reuses overlay-0-0 from the cue
    // above; in the second round both windows exist.
    for (int round = 0; round < 2; ++round) {  // new windows, then reused ones
      for (auto [key, next, one] : {std::tuple{"kb", "overlay-0-1", "overlay-0-0"},
                                    std::tuple{"ka", "overlay-0-0", "overlay-0-1"}}) {
        host_.clear_calls();
        engine_->cue_show_on_main(key);
        const Strings calls = host_.calls();
        SCOPED_TRACE(::testing::PrintToString(calls));
        // Both presence checks come before the order check: a missing hide would yield the log's
        // size, and any show would then seem to come before it.
        ASSERT_LT(at(calls, next, "show"), static_cast<long>(calls.size()));
        ASSERT_LT(at(calls, one, "hide"), static_cast<long>(calls.size()));
        EXPECT_LT(at(calls, next, "show"), at(calls, one, "hide"));
      }
    }
  }

  TearDown();
  SetUp();
  Section s = section("s0", {item("a.png", "ka"), item("b.png", "kb")});
  // The key is stored as F5 and fired below as f5, so the lookup of section keys has to ignore
  // case.
  s.come_in_key = "F5";
  MaterialStates states;
  states["s0/a.png"].visible = true;
  build({s}, states);
  ASSERT_TRUE(host_.window_exists("overlay-0-0"));  // made by the room's load
  host_.clear_calls();
  engine_->cue_show_on_main("f5");  // s0 entered anew: its items hidden, the first shown
  const Strings calls = host_.calls();
  SCOPED_TRACE(::testing::PrintToString(calls));
  EXPECT_TRUE(visible("s0/a.png"));
  ASSERT_LT(at(calls, "overlay-0-0", "show"), static_cast<long>(calls.size()));
  // The order is the reverse of the replacement case: here the same window goes and comes back, so
  // hiding last would leave the item off screen although its flag says visible.
  EXPECT_LT(at(calls, "overlay-0-0", "hide"), at(calls, "overlay-0-0", "show"));
}

TEST_F(EngineTest, SectionEntryAndItemKeysFollowTheSelfControlTable) {
  struct Case {
    uint8_t rule;
    Strings after_entry, after_item;
  };
  // Every row starts with only c.png visible. Entry always shows the first item, a.png; rules 0
  // and 1 then drop c, rule 2 shows the whole section, and rules 3 and 4 keep c beside a. With the
  // key of b.png, rules 0 and 1 leave b alone and the others keep c.
  const std::vector<Case> cases = {
      {0, {"s0/a.png"}, {"s0/b.png"}},
      {1, {"s0/a.png"}, {"s0/b.png"}},
      {2, {"s0/a.png", "s0/b.png", "s0/c.png"}, {"s0/b.png", "s0/c.png"}},
      {3, {"s0/a.png", "s0/c.png"}, {"s0/b.png", "s0/c.png"}},
      {4, {"s0/a.png", "s0/c.png"}, {"s0/b.png", "s0/c.png"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("self_control " + std::to_string(c.rule));
    for (bool entry : {true, false}) {
      // Entry and item key are each tried from the same starting state, so neither sees what the
      // other one showed.
      TearDown();
      SetUp();
      Section s = section("s0", {item("a.png", "ka"), item("b.png", "kb"), item("c.png", "kc")}, c.rule);
      s.come_in_key = "F5";
      MaterialStates states;
      states["s0/c.png"].visible = true;
      build({s}, states);
      engine_->cue_show_on_main(entry ? "f5" : "kb");
      Strings shown;
      // Collected in the fixed order a, b, c, because the comparison with the table is of ordered
      // lists.
      for (const char* k : {"s0/a.png", "s0/b.png", "s0/c.png"})
        if (visible(k)) shown.push_back(k);
      EXPECT_EQ(shown, entry ? c.after_entry : c.after_item) << (entry ? "entry key" : "item key");
      if (entry) {
        // This is what tells rule 1 from rule 0, whose visible items are the same: only rule 1
        // puts the cursor in state 0, and leaving the section below returns it to 2.
        EXPECT_EQ(engine_->autoplay_cursor().state, c.rule == 1 ? 0 : 2);
        engine_->cue_show_on_main("sec::S0");  // the entered section's key again hides it all
        for (const char* k : {"s0/a.png", "s0/b.png", "s0/c.png"}) EXPECT_FALSE(visible(k)) << k;
        EXPECT_EQ(engine_->autoplay_cursor().state, 2);
      }
    }
  }
}

TEST_F(EngineTest, EnteringAnotherSectionHidesThePreviousOneWhenItSaysSo) {
  Section s0 = section("s0", {item("a.png", "ka")}), s1 = section("s1", {item("b.png", "kb")});
  // Rule 0 acts within one section, so without this flag nothing here would ask for A in s0 to go
  // when s1 is entered.
  s0.when_next_show = 1;
  build({s0, s1});
  engine_->cue_show_on_main("ka");
  engine_->cue_show_on_main("kb");
  EXPECT_FALSE(visible("s0/a.png"));
  EXPECT_TRUE(visible("s1/b.png"));
  // Sections are counted from zero, so 1 is s1. An item's key is enough to enter its section; no
  // section key was pressed.
  EXPECT_EQ(state_->entered_section, 1u);
  // "SEC::" is no section key: the prefix is compared exactly.
  engine_->cue_show_on_main("SEC::s0");
  EXPECT_FALSE(visible("s0/a.png"));
}

TEST_F(EngineTest, ToggleAllAndToggleShownKeysHideAndRestore) {
  // A disabled item, there to show that "show everything" means the enabled items only.
  Item off = item("d.png", "kd");
  off.enabled = false;
  build({section("s0", {item("a.png", "ka"), off}, 2), section("s1", {item("b.png", "kb")}, 2)});
  engine_->cue_show_on_main("ka");
  // With at least one item visible this key hides all; with none visible it shows all. The same
  // key therefore does opposite things in the two presses.
  engine_->cue_show_on_main("ctrl+shift+8");
  EXPECT_FALSE(visible("s0/a.png"));
  engine_->cue_show_on_main("ctrl+shift+8");  // nothing visible: every enabled item shows
  EXPECT_TRUE(visible("s0/a.png"));
  EXPECT_TRUE(visible("s1/b.png"));
  EXPECT_FALSE(visible("s0/d.png"));

  // Unlike the key above, this one remembers what it hid: the keys go into toggled_off, and the
  // next press brings back just those and empties the list.
  engine_->cue_show_on_main("ctrl+shift+9");
  EXPECT_FALSE(visible("s0/a.png"));
  EXPECT_FALSE(visible("s1/b.png"));
  EXPECT_EQ(state_->toggled_off, (std::optional<Strings>{{"s0/a.png", "s1/b.png"}}));
  engine_->cue_show_on_main("ctrl+shift+9");
  EXPECT_TRUE(visible("s0/a.png"));
  EXPECT_TRUE(visible("s1/b.png"));
  EXPECT_FALSE(state_->toggled_off.has_value());
  // The first show created the window and sent no enter event. The two counted are the second
  // press of ctrl+shift+8 and the second press of ctrl+shift+9, both of which reuse it.
  EXPECT_EQ(count_calls("emit overlay-0-0 velmora://overlay-enter"), 2u);
}

TEST_F(EngineTest, StateItemTogglesItsFlagRunsItsLinksAndLogs) {
  Item st = state_item("开灯", "kl");
  st.pull = {"ka"};
  build({section("s0", {st, item("a.png", "ka")}, 2)});
  engine_->cue_show_on_main("kl");
  // A state item's key is its section path, a slash, the sign § and its name; its flag is kept in
  // the same table as that of the media items.
  EXPECT_TRUE(visible("s0/§开灯"));
  EXPECT_TRUE(visible("s0/a.png"));
  ASSERT_EQ(diag_.size(), 1u);
  // The line is compared in full, so a change of wording in the engine has to be made here too. It
  // names the appear links when the state takes effect and the vanish links when it is released.
  EXPECT_EQ(diag_[0], "[状态'开灯'] 点击 toggle → 生效(出现联动)（生效态并入组合key、重排布局）");
  engine_->cue_show_on_main("kl");
  EXPECT_FALSE(visible("s0/§开灯"));
  EXPECT_EQ(diag_[1], "[状态'开灯'] 点击 toggle → 释放(消失联动)（生效态并入组合key、重排布局）");
}

TEST_F(EngineTest, TimedCueOfAnOverlayPlacesTheShownItemByItsCueKeyAndSparesTheCaller) {
  build({section("s0", {item("a.png", "ka"), item("b.png", "kb"), item("c.png", "kc")})});
  // The key is built from the item whose text holds the cue, the reference kb and occurrence 0.
  // The geometry thus belongs to this one cue in A and not to B in general.
  ASSERT_TRUE(overlay::write_cue_geometry_file(workspace_.string(), "演示",
                                               {{format_cue_key("s0", "a.png", "kb", 0), "", std::pair{7, 8},
                                                 std::pair{300, 200}}}));
  engine_->cue_show_on_main("ka");
  engine_->cue_show_on_main("kc");
  engine_->cue_show_on_main("ka");  // rule 0: c hides, a shows again
  ASSERT_TRUE(visible("s0/a.png"));
  host_.clear_calls();
  // The arguments are the reference, the hide flag, then the section, item and cue number of the
  // caller. The spaces round kb are trimmed. Rule 0 would normally hide A when B comes, but A is
  // the caller and stays.
  engine_->cue_show_or_hide("  kb ", false, 0, 0, 0);
  EXPECT_TRUE(visible("s0/a.png")) << "the calling overlay is spared";
  EXPECT_TRUE(visible("s0/b.png"));
  auto w = host_.windows().at("overlay-0-1");
  EXPECT_EQ(w.position, (host::PhysicalPosition{7, 8}));
  EXPECT_EQ(w.size, (host::PhysicalSize{300, 200}));

  host_.clear_calls();
  // A blank reference stops before any host call, even with the hide flag set, and no caller is
  // given.
  engine_->cue_show_or_hide("   ", true, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_TRUE(host_.calls().empty());
  engine_->cue_show_or_hide("kb", true, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_FALSE(visible("s0/b.png"));
  // An unknown reference changes nothing but leaves a line in the diagnostics, quoting the
  // reference as it was given.
  engine_->cue_hide_on_main("nothing");
  EXPECT_EQ(diag_.back(), "[hide nothing] find_target 没解析到该素材");
}

TEST_F(EngineTest, ExitIsAnimatedForItemsWithAnAnimationOrAnExitSound) {
  Item a = item("a.png", "ka");
  // The exit sound alone is enough for an animated exit; no animation is set on this item.
  a.sfx_out = "whoosh.mp3";
  build({section("s0", {a, item("b.png", "kb")}, 2)});
  engine_->cue_show_on_main("ka");
  engine_->cue_show_on_main("kb");
  engine_->set_item_sound_override(0, 0, true);
  host_.clear_calls();
  // A is visible, so its key hides it. The host is then asked for an exit in place of a plain
  // hide, and a separate hide call would cut the sound and animation short.
  engine_->cue_show_on_main("ka");
  EXPECT_EQ(host_.calls_starting("exit overlay-0-0"), (Strings{"exit overlay-0-0"}));
  EXPECT_TRUE(host_.calls_starting("emit overlay-0-0").empty()) << "the exit is the host's, not an event";
  EXPECT_TRUE(host_.calls_starting("hide overlay-0-0").empty());
  EXPECT_FALSE(engine_->item_sound_override(0, 0).has_value()) << "exit forgets the sound choice";
}

// --- quick-open items --------------------------------------------------------------

// --- remote cues decided where their request was read ---------------------------------

// As the LAN server's network thread calls it.
bool decide_remote(Engine& engine, const std::string& key, std::optional<std::string> pending = std::nullopt) {
  bool decided = false;
  // Joining at once keeps the variables captured by reference alive and means the decision is
  // complete when the caller goes on. The main thread's queue is not run here, so any window work
  // is still waiting on return.
  std::thread([&] { decided = engine.cue_show_now(key, pending); }).join();
  return decided;
}

TEST_F(EngineTest, RemoteCueSendsItsFrameBeforeItsWindowWorkWhichTheMainThreadDoes) {
  Item linked = item("l.png", "kl");
  linked.pull = {"k2"};  // a room with links: the cue below runs none of them
  build({section("s0", {item("a.png", "k1"), item("b.png", "k2")}, 2), section("s1", {linked})});
  // These start with the opposite of what is expected, so a broadcaster that never ran could not
  // pass the checks below.
  bool frame = false, visible_in_frame = false, window_at_frame = true;
  size_t main_woken_at_frame = 1;
  // Takes its readings from inside the broadcast, the only moment at which the order of state
  // change, frame and window work can be seen.
  engine_->set_broadcaster([&] {
    frame = true;
    visible_in_frame = visible("s0/a.png");
    window_at_frame = host_.window_exists("overlay-0-0");
    main_woken_at_frame = host_.pending();
  });
  ASSERT_TRUE(decide_remote(*engine_, "k1", "cue-1"));
  EXPECT_TRUE(frame);
  EXPECT_TRUE(visible_in_frame);
  EXPECT_FALSE(window_at_frame) << "windows are the main thread's";
  EXPECT_EQ(main_woken_at_frame, 0u) << "the window work starts once the frame is out, not beside it";
  EXPECT_FALSE(engine_->pending_cue_key()) << "the pending cue key went with the shown item";

  // Exactly one closure carries the window work; after it has run, the window is on screen and the
  // saved state names the item.
  EXPECT_EQ(host_.run_pending(), 1u);
  ASSERT_TRUE(host_.window_exists("overlay-0-0"));
  EXPECT_TRUE(host_.windows().at("overlay-0-0").visible);
  EXPECT_NE(saved_state_file(room_dir()).find("s0/a.png"), std::string::npos);
}

TEST_F(EngineTest, RemoteCueIsLeftToTheMainThreadWhenItCannotBeDecidedAtOnce) {
  Item linked = item("l.png", "kl");
  linked.pull = {"k1"};
  Section autoplay = section("auto", {item("c.png")}, 1);
  autoplay.come_in_key = "F8";
  build({section("s0", {item("a.png", "k1"), linked, state_item("口播中", "ks"), item("go.open", "ko")}, 2), autoplay});
  struct Case {
    std::string why, key;
    std::function<void()> before;
  };
  // Declared outside the cases because one of them opens the span from its closure, and it must
  // stay open until the remote cue has been refused.
  std::optional<host::OnAirGate::Span> span;
  const std::vector<Case> cases = {
      {"its plan runs a link", "kl", {}},
      {"a state item", "ks", {}},
      {"a quick-open file", "ko", {}},
      {"an auto-play section", "F8", {}},
      {"a closure waits for the main thread", "k1", [&] { (void)host_.queue_on_main([] {}); }},
      {"the main thread is inside an event", "k1", [&] { span.emplace(host_.on_air_gate()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // An empty function tests false, so the rows written with {} need no preparation.
    if (c.before) c.before();
    MaterialStates before;
    {
      // The copy is made in a scope of its own, so the lock is released before the cue is decided
      // on another thread that this one waits for.
      auto lock = state_->lock_main();
      before = state_->material_states;
    }
    // The count runs on through all the cases, so each one compares with its own starting value.
    const int frames = broadcasts_;
    EXPECT_FALSE(decide_remote(*engine_, c.key, "cue-x"));
    // Ends the main thread's event before the queue is run; for the other cases it does nothing.
    // Running the queue then also clears the waiting closure, so it cannot affect the next row.
    span.reset();
    host_.run_pending();
    auto lock = state_->lock_main();
    // The size is checked as well because the loop below looks only at keys known before, so an
    // entry added by the refused cue would otherwise go unnoticed.
    EXPECT_EQ(state_->material_states.size(), before.size());
    for (const auto& [key, st] : before) EXPECT_EQ(state_->material_states[key].visible, st.visible) << key;
    EXPECT_EQ(broadcasts_, frames);
    EXPECT_EQ(host_.on_air_gate().window_work_waiting(), 0u);
    EXPECT_FALSE(engine_->pending_cue_key());
  }
}

// A hotkey that comes right after a remote cue acts on what that cue showed:
// the windows change in the order the cues were decided.
TEST_F(EngineTest, WindowsFollowRemoteAndMainThreadCuesInTheOrderTheyWereDecided) {
  build({section("s0", {item("a.png", "k1")}, 2)});
  ASSERT_TRUE(decide_remote(*engine_, "k1"));  // shows A; its window work waits
  {
    // The span marks the main thread as busy with an event while the window work of the remote cue
    // is still queued, which is the moment when the two could change places.
    host::OnAirGate::Span span(host_.on_air_gate());  // the main thread's next event: the hotkey
    engine_->cue_show_on_main("k1");                  // A is visible: the key hides it
  }
  host_.run_pending();
  EXPECT_FALSE(visible("s0/a.png"));
  auto windows = host_.windows();
  ASSERT_TRUE(windows.count("overlay-0-0"));
  EXPECT_FALSE(windows.at("overlay-0-0").visible);
  auto calls = host_.calls();
  auto made = std::find(calls.begin(), calls.end(), "create overlay-0-0 index.html?view=overlay&s=0&i=0");
  auto hidden = std::find(calls.begin(), calls.end(), "hide overlay-0-0");
  ASSERT_NE(made, calls.end());
  // Had the hotkey's hide reached the host ahead of the queued creation, the window would end up
  // on screen while its item is marked hidden.
  EXPECT_LT(made, hidden);
}

class QuickOpenTest : public EngineTest {
 protected:
  void SetUp() override {
    // The base goes first because it provides root_, on which all the paths below are built.
    EngineTest::SetUp();
    bin_ = root_ / "bin";
    fs::create_directories(bin_);
    argv_file_ = root_ / "argv.txt";
    // The arguments go to a .part file that is then renamed, so argv.txt appears only when
    // complete; wait_for reads it as soon as it exists.
    std::ofstream(bin_ / "xdg-open") << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > "
                                     << argv_file_.string() << ".part && mv " << argv_file_.string() << ".part "
                                     << argv_file_.string() << "\n";
    // A file written through a stream has no execute permission, and without it the script could
    // not be started.
    fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    // Kept as an optional so that TearDown can tell an unset TMPDIR, which must be unset again,
    // from one that was set.
    old_tmp_ = getenv("TMPDIR") ? std::optional<std::string>(getenv("TMPDIR")) : std::nullopt;
    setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
    fs::create_directories(root_ / "tmp");
    setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    if (old_tmp_) setenv("TMPDIR", old_tmp_->c_str(), 1);
    else unsetenv("TMPDIR");
    EngineTest::TearDown();
  }
  // The command runs in another process, so the file may come later than the cue returns. This
  // polls for it and gives nullopt if it never appears, which the callers assert on before
  // reading.
  static std::optional<std::string> wait_for(const fs::path& p) {
    if (!velmora::testing::eventually([&] { return fs::exists(p); })) return std::nullopt;
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path bin_, argv_file_;
  std::string old_path_;
  std::optional<std::string> old_tmp_;
};

TEST_F(QuickOpenTest, UrlWithAmpersandAndBarReachesXdgOpenAsOneArgument) {
  build({section("s0", {item("site.open", "ko")})});
  // The comment and the lines for mac and WIN are passed over, in either case of letters, and the
  // spaces round the last line are trimmed. In an unquoted shell command & and | would split that
  // address; one bracketed line proves they did not.
  std::ofstream(room_dir() / "s0" / "site.open")
      << "# a comment\nmac: open -a Safari\nWIN: start https://win.example\n https://example.com/?a=1&b=2|c \n";
  engine_->cue_show_on_main("ko");
  auto argv = wait_for(argv_file_);
  ASSERT_TRUE(argv.has_value());
  EXPECT_EQ(*argv, "[https://example.com/?a=1&b=2|c]\n");
  EXPECT_TRUE(host_.calls().empty());
  EXPECT_EQ(broadcasts_, 0) << "a quick-open cue changes no state";
}

TEST_F(QuickOpenTest, RunModeWritesAPrivateScriptAndRunsItWithSh) {
  build({section("s0", {item("job.open", "kj")})});
  const fs::path out = root_ / "ran.txt";
  // Written aside and renamed, so the wait below never reads a half-written file.
  std::ofstream(room_dir() / "s0" / "job.open") << "#!RUN\necho ran > " << out.string() << ".part && mv "
                                                << out.string() << ".part " << out.string() << "\n";
  engine_->cue_show_on_main("kj");
  auto ran = wait_for(out);
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(*ran, "ran\n");
  int scripts = 0;
  for (const auto& e : fs::directory_iterator(root_ / "tmp")) {
    const std::string name = e.path().filename().string();
    // Other files may lie in the temporary directory; only those with the script's prefix are
    // counted and checked.
    if (name.rfind("velmora-run-", 0) != 0) continue;
    ++scripts;
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    // The mask removes the file type bits. 0700 lets the owner read, write and run the script and
    // gives group and others nothing.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  // One script for one cue, and it is still there after its command has finished.
  EXPECT_EQ(scripts, 1);
}

TEST(QuickOpenParse, CommandLineRules) {
  struct Case {
    const char* text;
    std::optional<std::string> command;
    bool run;
  };
  // The third row has prefixes in mixed case without a space after the colon, and a run mark that
  // comes after the command yet still counts. Text with only prefixed lines, like empty text,
  // gives no command.
  const std::vector<Case> cases = {
      {"# c\n\n  https://a.b  \n", "https://a.b", false},
      {"win: notepad\nmac: open\n", std::nullopt, false},
      {"Mac:x\nWIN:y\n/usr/bin/env true\n#!run\n", "/usr/bin/env true", true},
      {"", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto q = parse_quick_open(c.text);
    // Whether there is a result is compared first; after that, rows expecting none are skipped, so
    // neither optional is read while empty.
    ASSERT_EQ(q.has_value(), c.command.has_value()) << c.text;
    if (!q) continue;
    EXPECT_EQ(q->command, *c.command);
    EXPECT_EQ(q->run, c.run);
  }
}

}  // namespace
}  // namespace velmora::controller::testing
