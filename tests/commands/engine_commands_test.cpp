// The engine's command rows through the program's dispatcher: argument
// decoding, answers, and the window work they start.
#include <array>
#include <functional>
#include <optional>

#include "command_fixture.h"
#include "controller/engine.h"
#include "fakes/disk_full.h"
#include "fakes/virtual_clock.h"
#include "room/material_state_file.h"
#include "room/outline.h"
#include "room/state_file_writer.h"
#include "settings/settings_file.h"

namespace velmora::commands {
namespace {

// Each test starts with one room holding one section, "s0", and one item, a.png under hotkey "ka",
// so that item's indexes are (0, 0). Commands go in as name plus JSON text through the dispatcher;
// the tests then look at the answer, the state, the host's recorded calls or the files.
class EngineCommandsTest : public CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    Section sec;
    sec.path = "s0";
    Item a;
    a.files = {"a.png"};
    a.hotkey = "ka";
    sec.items = {a};
    state_->room.sections = {sec};
    std::filesystem::create_directories(workspace_ / "直播间_直播间1" / "s0");
    std::ofstream(workspace_ / "直播间_直播间1" / "s0" / "a.png") << "x";
    engine_ = std::make_unique<controller::Engine>(host_, *state_, clock_);
    CommandEnv env;
    env.host = &host_;
    // Both finders read their pointer at the moment a command asks, so a test that resets engine_
    // makes later commands find none without rebuilding the dispatcher.
    env.find_state = [this] { return state_.get(); };
    env.find_engine = [this] { return engine_.get(); };
    dispatcher_ = make_program_dispatcher(std::move(env));
  }
  void TearDown() override {
    // The dispatcher goes first because its finders capture this, then the engine, which was built
    // on the host, the state and the clock, before the base fixture takes its own parts down.
    dispatcher_.reset();
    engine_.reset();
    CommandFixture::TearDown();
  }
  // Declared before engine_, so the clock outlives the engine built on it when members are
  // destroyed in reverse order.
  testing::VirtualClock clock_;
  std::unique_ptr<controller::Engine> engine_;
};

TEST_F(EngineCommandsTest, TriggerCueShowsTheItemAndGetItemOverlayAnswersItsRecord) {
  // The spaces around the key are deliberate: " ka " must still find the item whose hotkey is
  // "ka".
  auto r = call("trigger_cue", R"({"hotkey":" ka ","hide":false})");
  ASSERT_TRUE(r.ok) << r.payload;
  EXPECT_EQ(r.payload, "null");
  EXPECT_TRUE(host_.window_exists("overlay-0-0"));
  r = call("get_item_overlay", R"({"s":0,"i":0})");
  ASSERT_TRUE(r.ok);
  // rfind with position 0 matches at the start only, so this tests a prefix and leaves the rest of
  // the record open.
  EXPECT_EQ(r.payload.rfind("{\"image\":\"", 0), 0u) << r.payload;
  // Two kinds of bad index differ: section 1 is past the end of a one-section room and answers
  // null, while -1 makes the command fail.
  EXPECT_EQ(call("get_item_overlay", R"({"s":1,"i":0})").payload, "null");
  EXPECT_FALSE(call("get_item_overlay", R"({"s":-1,"i":0})").ok);
  r = call("trigger_cue", R"({"hotkey":"ka","hide":true})");
  ASSERT_TRUE(r.ok);
  // Hiding keeps the window in the host's map and only drops its visible flag; at() would throw
  // had it been closed.
  EXPECT_FALSE(host_.windows().at("overlay-0-0").visible);
}

TEST_F(EngineCommandsTest, FlyCommandsAnswerBeforeTheWindowMoves) {
  ASSERT_TRUE(call("trigger_cue", R"({"hotkey":"ka","hide":false})").ok);
  // Showing the item made host calls of its own. They are dropped here so the empty list below
  // speaks for the fly command alone, whose move appears only after run_pending.
  host_.clear_calls();
  auto r = call("overlay_fly_in", R"({"s":0,"i":0,"anchor":"left","durMs":160})");
  ASSERT_TRUE(r.ok) << r.payload;
  EXPECT_TRUE(host_.calls().empty());
  host_.run_pending();
  EXPECT_FALSE(host_.calls_starting("move overlay-0-0").empty());
}

TEST_F(EngineCommandsTest, OpenUrlAcceptsOnlyHttpAndHttps) {
  // The near misses matter most: an upper-case scheme is refused, and so is "https:/a.b" with its
  // single slash.
  for (const char* bad : {"HTTPS://a.b", "ftp://a.b", "https:/a.b", "javascript:alert(1)"}) {
    auto r = call("open_url", std::string(R"({"url":")") + bad + "\"}");
    EXPECT_FALSE(r.ok) << bad;
    EXPECT_EQ(r.payload, "只允许 http/https 链接");
  }
}

TEST_F(EngineCommandsTest, SectionUiFlagsRewriteTheOutlineAndMaterialTextIsTheDubText) {
  ASSERT_TRUE(call("set_section_ui", R"({"si":0,"locked":true,"collapsed":false})").ok);
  EXPECT_TRUE(state_->room.sections[0].locked);
  EXPECT_FALSE(room_file("直播间_直播间1_大纲.md").empty());
  // Index 9 in a room of one section still answers ok; an index past the end is no error for this
  // command.
  ASSERT_TRUE(call("set_section_ui", R"({"si":9,"locked":true,"collapsed":false})").ok);
  // The text belongs to a.png by its stem, a.txt in the same folder. The %ka% mark must come back
  // unexpanded, and b.png, which has no b.txt, answers an empty JSON string.
  std::ofstream(workspace_ / "直播间_直播间1" / "s0" / "a.txt") << "台词 %ka%";
  auto r = call("get_material_text", R"({"sectionPath":"s0","primaryFile":"a.png"})");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.payload, "\"台词 %ka%\"");
  EXPECT_EQ(call("get_material_text", R"({"sectionPath":"s0","primaryFile":"b.png"})").payload, "\"\"");
  EXPECT_EQ(call("tray_icon_pos").payload, "null");
}

// A full disk: the section flags, link and loop flags and the layout answer
// "设置无法保存：…", their file keeps its bytes and memory its value; with room
// again the same command writes, and a fresh read of the files (the next
// start) finds the value.
TEST_F(EngineCommandsTest, OnAFullDiskTheFlagAndLayoutCommandsAnswerTheErrorAndKeepTheOldValue) {
  {
    Item both;
    both.files = {"b.png", "b.mp3"};
    auto lock = state_->lock_main();
    state_->room.sections[0].title = "s0";
    state_->room.sections[0].items.push_back(both);
  }
  std::ofstream(workspace_ / "直播间_直播间1" / "s0" / "b.png") << "x";
  // The outline goes to disk first, so the refused commands have existing bytes to keep; the parse
  // checks that the second item survives the round trip.
  ASSERT_TRUE(room::write_room_outline(workspace_.string(), "直播间1", state_->room.sections));
  ASSERT_EQ(room::parse_room_outline(workspace_.string(), "直播间1").sections.at(0).items.size(), 2u);
  ASSERT_TRUE(call("trigger_cue", R"({"hotkey":"ka","hide":false})").ok);
  // Earlier state writes are finished here, so a later change in a file's bytes comes from the
  // command under test.
  room::flush_state_files();
  using Has = std::function<bool(const std::vector<Section>&, const MaterialStates&)>;
  // One predicate serves both sides: it is run on the live state and on what the files parse to,
  // so memory and disk are held to the same meaning of "the value is there".
  struct Case {
    const char* name;
    const char* args;
    const char* file;
    Has has;  // the command's value is in these sections and states
  };
  const std::array<int32_t, 4> rect{11, 22, 333, 444};
  // The order matters. Item 1 starts linked, set_section_linked turns it off, and only then can
  // set_item_linked turn it on; swapped, the check that a value is absent beforehand would fail.
  const Case cases[] = {
      {"set_section_ui", R"({"si":0,"locked":true,"collapsed":false})", "直播间_直播间1_大纲.md",
       [](const auto& secs, const auto&) { return secs[0].locked && !secs[0].collapsed; }},
      {"set_section_linked", R"({"sec":0,"linked":false})", "直播间_直播间1_大纲.md",
       [](const auto& secs, const auto&) { return !secs[0].items[1].linked; }},
      {"set_item_linked", R"({"si":0,"ii":1,"linked":true})", "直播间_直播间1_大纲.md",
       [](const auto& secs, const auto&) { return secs[0].items[1].linked; }},
      {"set_item_loop", R"({"s":0,"i":0,"on":true})", "直播间_直播间1_大纲.md",
       [](const auto& secs, const auto&) { return secs[0].items[0].loop_play; }},
      {"set_item_geometry", R"({"s":0,"i":0,"x":11,"y":22,"w":333,"h":444})", ".state.json",
       [&](const auto&, const MaterialStates& st) {
         // States are keyed by section path, a slash and the item's first file. The layouts below
         // it are searched whole, so the test need not know under which combo the rectangle was
         // filed.
         auto it = st.find("s0/a.png");
         if (it == st.end()) return false;
         for (const auto& [combo, r] : it->second.layouts)
           if (r == rect) return true;
         return false;
       }},
  };
  auto in_memory = [&](const Case& c) {
    auto lock = state_->lock_main();
    return c.has(state_->room.sections, state_->material_states);
  };
  // Nothing is flushed before this read, so a command that answers ok must already have its value
  // in the file.
  auto on_disk = [&](const Case& c) {
    return c.has(room::parse_room_outline(workspace_.string(), "直播间1").sections,
                 room::load_room_state(workspace_.string(), "直播间1"));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(in_memory(c));
    const std::string before = room_file(c.file);
    Answered a;
    {
      // The disk is full only while this object lives; the closing brace gives the room back
      // before the same command is tried again.
      testing::DiskFull full;
      a = call(c.name, c.args);
    }
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.payload.rfind("设置无法保存：", 0), 0u) << a.payload;
    EXPECT_EQ(room_file(c.file), before);
    EXPECT_FALSE(in_memory(c));
    EXPECT_FALSE(on_disk(c));

    a = call(c.name, c.args);
    EXPECT_TRUE(a.ok) << a.payload;
    EXPECT_NE(room_file(c.file), before);
    EXPECT_TRUE(in_memory(c));
    EXPECT_TRUE(on_disk(c));
  }
}

// The disk fills up once the switch has closed the old room's windows: the
// settings were written once, naming the new room, before anything closed,
// so the switch completes; the room on air and the room the disk names agree.
TEST_F(EngineCommandsTest, ARoomSwitchWritesTheSettingsOnceBeforeTheOldRoomCloses) {
  // The item must be on screen, or the switch would have no "close overlay-0-0" call for the hook
  // below to wait for.
  ASSERT_TRUE(call("trigger_cue", R"({"hotkey":"ka","hide":false})").ok);
  std::filesystem::create_directories(workspace_ / "直播间_二" / "t0");
  Section t0;
  t0.title = t0.path = "t0";
  Item x;
  x.files = {"x.png"};
  t0.items = {x};
  ASSERT_TRUE(room::write_room_outline(workspace_.string(), "二", {t0}));
  {
    auto lock = state_->lock_main();
    state_->config.rooms.push_back("二");
    ASSERT_TRUE(state::save_app_config(state_->config));
  }
  // An optional lets the hook start the full disk in the middle of the switch and keep it full
  // after the hook returns, until the reset below.
  std::optional<testing::DiskFull> full;
  host_.set_call_hook([&](const std::string& line) {
    if (line == "close overlay-0-0" && !full) full.emplace();
  });
  Answered a = call("switch_room_cmd", R"({"name":"二"})");
  full.reset();
  // The hook captures the local optional by reference, so it must be gone before this test's body
  // ends.
  host_.set_call_hook({});
  EXPECT_TRUE(a.ok) << a.payload;
  EXPECT_EQ(state_->room.name, "二");
  EXPECT_EQ(state_->config.current_room, "二");
  EXPECT_EQ(read_app_config(get("app.json"))->current_room, "二");

  // Full from the start: refused; the old room stays on air and on disk.
  {
    testing::DiskFull refuse;
    a = call("switch_room_cmd", R"({"name":"直播间1"})");
  }
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.payload.rfind("设置无法保存：", 0), 0u) << a.payload;
  EXPECT_EQ(state_->room.name, "二");
  EXPECT_EQ(read_app_config(get("app.json"))->current_room, "二");
}

// This one runs on the plain CommandFixture, which leaves out the engine that EngineCommandsTest
// builds.
TEST_F(CommandFixture, EngineCommandsAreRejectedWhileNoEngineExists) {
  auto r = call("media_ended", R"({"s":0,"i":0})");
  EXPECT_FALSE(r.ok);
}

// The process-wide subtitle record ends empty again, as every test must leave it.
TEST_F(EngineCommandsTest, ScreenSubtitleCommandsDecodeTheStyleAndTheOwnerClearsTheLine) {
  EXPECT_EQ(call("get_screen_subtitle", "{}").payload, "null");
  auto r = call("set_screen_subtitle", R"({"s":0,"i":0,"text":"字幕行","style":{"font_size":40}})");
  ASSERT_TRUE(r.ok) << r.payload;
  EXPECT_EQ(r.payload, "null");
  r = call("get_screen_subtitle", "{}");
  // Only font_size came with the request; the other style members are filled with their defaults,
  // so 40 stands beside values the caller never sent.
  EXPECT_EQ(r.payload,
            R"({"style":{"bg_color":"#000000","bg_enabled":false,"bg_opacity":0.5,"font_size":40,"line_offset":0.0,)"
            R"("outline_color":"#000000","outline_enabled":true,"outline_width":2,"text_color":"#FFEB3B"},"text":"字幕行"})");
  EXPECT_TRUE(host_.windows().at("subtitle-overlay").visible);
  EXPECT_FALSE(call("set_screen_subtitle", R"({"s":0,"i":0,"text":"x","style":{"font_size":"big"}})").ok);
  EXPECT_FALSE(call("set_screen_subtitle", R"({"s":0,"i":0,"text":"x"})").ok);
  // Item (0, 1) sends an empty text for a line that (0, 0) put up: the call is answered as usual
  // but the line stays.
  EXPECT_EQ(call("set_screen_subtitle", R"({"s":0,"i":1,"text":"","style":{}})").payload, "null");
  EXPECT_NE(call("get_screen_subtitle", "{}").payload, "null");  // not the owner
  // A text of one space counts as empty, so the owner's call clears the line and hides the window.
  ASSERT_TRUE(call("set_screen_subtitle", R"({"s":0,"i":0,"text":" ","style":{}})").ok);
  EXPECT_EQ(call("get_screen_subtitle", "{}").payload, "null");
  EXPECT_FALSE(host_.windows().at("subtitle-overlay").visible);
}

// The screen subtitle's line goes with the window that owns it, whichever
// way that window goes, and a line its page sends afterwards does not show
// until the window is shown again; another item's going leaves it.
TEST_F(EngineCommandsTest, TheScreenLineGoesWithItsOwnersWindow) {
  const std::string room = "直播间1";
  {
    auto lock = state_->lock_main();
    Item b;
    b.files = {"b.png"};
    b.hotkey = "kb";
    state_->room.sections[0].title = "开场";
    state_->room.sections[0].self_control = 2;
    state_->room.sections[0].items.push_back(b);
    state_->config.rooms = {room, "二"};
  }
  std::ofstream(workspace_ / "直播间_直播间1" / "s0" / "b.png") << "x";
  // Reloading or switching back reads the room from its outline, so item b has to be there and not
  // only in memory.
  ASSERT_TRUE(room::write_room_outline(workspace_.string(), room, state_->room.sections));
  std::filesystem::create_directories(workspace_ / "直播间_二");
  ASSERT_TRUE(room::write_room_outline(workspace_.string(), "二", {}));
  engine_->start();  // the host's page-gone handler
  struct Way {
    const char* name;
    std::function<void()> go;
    bool shown_again;  // the way makes the window again (its new page's lines show)
  };
  const std::vector<Way> ways = {
      {"the item's key hides it", [&] { engine_->cue_show_on_main("ka"); }, false},
      {"a hide cue", [&] { engine_->cue_hide_on_main("ka"); }, false},
      {"everything hidden", [&] { engine_->hide_all_overlays(); }, false},
      {"its page hid it (its end, a double click)",
       [&] { ASSERT_TRUE(call("overlay_hidden", R"({"s":0,"i":0})").ok); }, false},
      {"its page's renderer lost", [&] { host_.lose_page("overlay-0-0"); }, false},
      {"the room reloaded (the editor's save)", [&] { (void)engine_->reload_room(); }, true},
      {"a room switch", [&] { ASSERT_TRUE(engine_->switch_room("二")); }, false},
  };
  const std::string line = R"({"s":0,"i":0,"text":"字幕行","style":{}})";
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    if (state_->config.current_room != room) ASSERT_TRUE(engine_->switch_room(room));
    // Starts from nothing shown; otherwise the show cues below could hide an item left over from
    // the previous way.
    engine_->hide_all_overlays();
    engine_->cue_show_on_main("ka");
    engine_->cue_show_on_main("kb");
    ASSERT_TRUE(call("set_screen_subtitle", line).ok);
    ASSERT_NE(call("get_screen_subtitle", "{}").payload, "null");
    // Another item's going leaves the line.
    engine_->cue_show_on_main("kb");
    ASSERT_NE(call("get_screen_subtitle", "{}").payload, "null");
    host_.clear_calls();
    way.go();
    EXPECT_EQ(call("get_screen_subtitle", "{}").payload, "null");
    EXPECT_FALSE(host_.windows().at("subtitle-overlay").visible);
    // Exactly one event is expected, so a way that passes through several hiding steps must still
    // announce the cleared line once.
    EXPECT_EQ(host_.calls_starting("emit subtitle-overlay"),
              std::vector<std::string>{"emit subtitle-overlay velmora://screen-subtitle"});
    // A line its page sends late.
    ASSERT_TRUE(call("set_screen_subtitle", line).ok);
    // Both sides are booleans: the late line is refused, leaving null, exactly when the way did
    // not make the window again.
    EXPECT_EQ(call("get_screen_subtitle", "{}").payload == "null", !way.shown_again);
    EXPECT_EQ(host_.windows().at("subtitle-overlay").visible, way.shown_again);
    // After the room switch there is no "ka" item to show again, so the rest is skipped; the late
    // line was already refused.
    if (state_->config.current_room != room) continue;
    // Shown again, its lines show.
    if (!way.shown_again) {
      engine_->hide_all_overlays();
      engine_->cue_show_on_main("ka");
    }
    ASSERT_TRUE(call("set_screen_subtitle", line).ok);
    EXPECT_NE(call("get_screen_subtitle", "{}").payload, "null");
    // Empties the process-wide record through its owner before the next way.
    ASSERT_TRUE(call("set_screen_subtitle", R"({"s":0,"i":0,"text":"","style":{}})").ok);
  }
  ASSERT_TRUE(engine_->switch_room(room));
}

TEST_F(EngineCommandsTest, GetPointerStateAnswersTheRecordWithoutAnEngineToo) {
  auto r = call("get_pointer_state", "{}");
  ASSERT_TRUE(r.ok) << r.payload;
  EXPECT_EQ(r.payload.rfind(R"({"x":)", 0), 0u) << r.payload;
  EXPECT_NE(r.payload.find(R"("text_commit_gen":)"), std::string::npos);
  // From here find_engine answers null, yet this command still succeeds, unlike media_ended, which
  // is refused without an engine.
  engine_.reset();
  EXPECT_TRUE(call("get_pointer_state", "{}").ok);
  EXPECT_TRUE(host_.pending() == 0);
}

}  // namespace
}  // namespace velmora::commands
