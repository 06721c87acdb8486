// Every path that puts one item in another's place: the hide (or exit) of the
// item that goes names, as its successors, the windows shown in its place, so
// the host keeps the old picture until the new one is on screen. Paths where
// nothing takes the place name none.
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "engine_fixture.h"
#include "room/material_state_file.h"
#include "room/outline.h"
#include "takes/takes.h"

namespace velmora::controller::testing {
namespace {

using namespace std::chrono_literals;
using ::velmora::testing::Departure;
using Strings = std::vector<std::string>;

Section handover_section(std::vector<std::string> files = {"spot.mp4"}) {
  std::vector<Item> items;
  for (auto& f : files) {
    items.push_back(item(f));
    items.back().insert_play = true;
  }
  return section("ins", std::move(items));
}

Section pictures(std::string path, std::vector<std::string> files) {
  std::vector<Item> items;
  for (auto& f : files) items.push_back(item(f));
  return section(std::move(path), std::move(items));
}

RoomSettings cycle(int32_t secs, bool loop = false) {
  RoomSettings r;
  r.autocycle_secs = secs;
  r.slideshow_loop = loop;
  return r;
}

// As the LAN server's network thread calls them.
void on_other_thread(const std::function<void()>& fn) { std::thread(fn).join(); }

// A room switch saves the settings: into a folder of the test's own.
class HandoverTest : public RoomSwitchTest {
 protected:
  // A second room "二" on disk whose one section shows the item of `visible`
  // (x.png at overlay-0-0, y.png at overlay-0-1; none: nothing shown).
  void second_room(const std::optional<std::string>& visible) {
    const Section t = section("t0", {item("x.png", "kx"), item("y.png", "ky")});
    fs::create_directories(workspace_ / "直播间_二" / "t0");
    for (const char* f : {"x.png", "y.png"}) std::ofstream(workspace_ / "直播间_二" / "t0" / f) << "x";
    ASSERT_TRUE(room::write_room_outline(workspace_.string(), "二", {t}));
    MaterialStates st;
    if (visible) st["t0/" + *visible].visible = true;
    room::save_state_json(workspace_.string(), "二", st);
    auto lock = state_->lock_main();
    state_->config.rooms = {"演示", "二"};
  }
  // The room on air as saved by the editor, with "ka" on screen.
  void on_air_room() {
    build({section("s0", {item("a.png", "ka"), item("b.png", "kb")})});
    ASSERT_TRUE(room::write_room_outline(workspace_.string(), "演示", state_->room.sections));
    engine_->cue_show_on_main("ka");
  }
  // The overlay windows on screen.
  std::set<std::string> on_screen() const {
    std::set<std::string> out;
    for (const auto& [label, w] : host_.windows())
      if (w.visible && label.rfind("overlay-", 0) == 0) out.insert(label);
    return out;
  }
  // The departures of the overlay windows in `of`, each with its successors sorted.
  std::vector<Departure> departures_of(const std::set<std::string>& of) const {
    std::vector<Departure> out;
    for (Departure d : host_.departures()) {
      if (!of.count(d.label)) continue;
      std::sort(d.successors.begin(), d.successors.end());
      out.push_back(std::move(d));
    }
    return out;
  }
  // The editor's save of the room on air as `sections`, before its reload:
  // the outline on disk, their folders and files; `renamed` (old folder, new
  // folder) moves a folder and re-keys its items' states, as a retitle does.
  void saved_as(const std::vector<Section>& sections, std::optional<std::pair<std::string, std::string>> renamed = {}) {
    if (renamed) {
      fs::rename(room_dir() / renamed->first, room_dir() / renamed->second);
      auto lock = state_->lock_main();
      MaterialStates moved;
      for (auto& [key, st] : state_->material_states) {
        const std::string from = renamed->first + "/";
        moved[key.rfind(from, 0) == 0 ? renamed->second + "/" + key.substr(from.size()) : key] = st;
      }
      state_->material_states = std::move(moved);
    }
    for (const auto& sec : sections) {
      fs::create_directories(room_dir() / sec.path);
      for (const auto& it : sec.items)
        for (const auto& f : it.files)
          if (!fs::exists(room_dir() / sec.path / f)) std::ofstream(room_dir() / sec.path / f) << "x";
    }
    ASSERT_TRUE(room::write_room_outline(workspace_.string(), "演示", sections));
  }
  // The room on air with sections s0 (a.png "ka", b.png "kb") and s1
  // (c.png "kc"), the items of `keys` on screen (s0's stay when s1 is entered).
  void two_sections_on_air(const std::vector<std::string>& keys) {
    Section s0 = section("s0", {item("a.png", "ka"), item("b.png", "kb")}, 3);
    s0.when_next_show = 0;
    build({s0, section("s1", {item("c.png", "kc")})});
    ASSERT_TRUE(room::write_room_outline(workspace_.string(), "演示", state_->room.sections));
    for (const auto& k : keys) engine_->cue_show_on_main(k);
  }
  void take_rotation_room() {
    std::vector<Section> secs = {pictures("s0", {"a.png"}), pictures("s1", {"b.png"}), pictures("s2", {"c.png"})};
    secs[0].title = "开场#A";
    secs[1].title = "开场#B";
    secs[2].title = "intro";
    for (auto& s : secs) s.auto_play = true;
    build(std::move(secs), {}, default_app_config(), cycle(1));
    engine_->build_takes();
    {
      auto lock = state_->lock_main();
      state_->takes.auto_rotate = true;
    }
    engine_->apply_take();
  }
};

TEST_F(HandoverTest, EachHideNamesTheWindowsShownInItsPlace) {
  struct Path {
    const char* name;
    std::function<void()> before;  // builds the room and puts the old item on screen
    std::function<void()> act;
    // The departures `act` asks of the overlay windows on screen before it, in order.
    std::vector<Departure> expected;
  };
  auto two_items = [this](uint8_t rule = 0) {
    build({section("s0", {item("a.png", "ka"), item("b.png", "kb")}, rule)});
  };
  const std::vector<Path> paths = {
      {"item key replaces another (new window)",
       [&] {
         two_items();
         engine_->cue_show_on_main("ka");
       },
       [&] { engine_->cue_show_on_main("kb"); },
       {{"hide", "overlay-0-0", {"overlay-0-1"}}}},
      {"item key replaces another (reused window)",
       [&] {
         two_items();
         for (const char* k : {"ka", "kb", "ka"}) engine_->cue_show_on_main(k);
       },
       [&] { engine_->cue_show_on_main("kb"); },
       {{"hide", "overlay-0-0", {"overlay-0-1"}}}},
      {"phone cue decided on the network thread",
       [&] {
         two_items();
         engine_->cue_show_on_main("ka");
       },
       [&] {
         on_other_thread([&] { ASSERT_TRUE(engine_->cue_show_now("kb", std::nullopt)); });
         host_.run_pending();
       },
       {{"hide", "overlay-0-0", {"overlay-0-1"}}}},
      {"phone or hotkey cue posted to the main thread",
       [&] {
         two_items();
         engine_->cue_show_on_main("ka");
       },
       [&] {
         on_other_thread([&] { engine_->trigger_cue_on_main("kb"); });
         host_.run_pending();
       },
       {{"hide", "overlay-0-0", {"overlay-0-1"}}}},
      {"cue from an overlay's timed cue",
       [&] {
         two_items();
         engine_->cue_show_on_main("ka");
       },
       [&] {
         on_other_thread([&] { engine_->cue_show_or_hide("kb", false, std::nullopt, std::nullopt, std::nullopt); });
         host_.run_pending();
       },
       {{"hide", "overlay-0-0", {"overlay-0-1"}}}},
      {"exit with an effect",
       [&] {
         Item a = item("a.png", "ka");
         a.anim_id = 1;
         build({section("s0", {a, item("b.png", "kb")})});
         engine_->cue_show_on_main("ka");
       },
       [&] { engine_->cue_show_on_main("kb"); },
       {{"exit", "overlay-0-0", {"overlay-0-1"}}}},
      {"linked pull: the item and the one it pulls",
       [&] {
         Item b = item("b.png", "kb");
         b.pull = {"kc"};
         build({section("s0", {item("a.png", "ka"), b}), section("s1", {item("c.png", "kc")}, 2)});
         engine_->cue_show_on_main("ka");
       },
       [&] { engine_->cue_show_on_main("kb"); },
       {{"hide", "overlay-0-0", {"overlay-0-1", "overlay-1-0"}}}},
      {"linked exclude",
       [&] {
         Item b = item("b.png", "kb");
         b.exclude = {"ka"};
         build({section("s0", {item("a.png", "ka"), b}, 2)});
         engine_->cue_show_on_main("ka");
       },
       [&] { engine_->cue_show_on_main("kb"); },
       {{"hide", "overlay-0-0", {"overlay-0-1"}}}},
      {"pull on hide of the item replaced",
       [&] {
         Item a = item("a.png", "ka");
         a.pull_on_hide = {"kc"};
         build({section("s0", {a, item("b.png", "kb")}), section("s1", {item("c.png", "kc")}, 2)});
         engine_->cue_show_on_main("ka");
       },
       [&] { engine_->cue_show_on_main("kb"); },
       {{"hide", "overlay-0-0", {"overlay-0-1", "overlay-1-0"}}}},
      {"the page's own hide runs exclude and pull on hide",
       [&] {
         Item a = item("a.png", "ka");
         a.exclude_on_hide = {"kd"};
         a.pull_on_hide = {"kc"};
         Section s0 = section("s0", {a}, 2);
         s0.when_next_show = 0;  // stays on when another section's item shows
         build({s0, section("s1", {item("c.png", "kc"), item("d.png", "kd")}, 2)});
         engine_->cue_show_on_main("ka");
         engine_->cue_show_on_main("kd");
         (void)host_.hide_window("overlay-0-0");
       },
       [&] { engine_->overlay_hidden(0, 0); },
       {{"hide", "overlay-1-1", {"overlay-1-0"}}}},
      {"entering another section hides the one before",
       [&] {
         build({section("s0", {item("a.png", "ka")}), section("s1", {item("b.png", "kb")})});
         engine_->cue_show_on_main("ka");
       },
       [&] { engine_->cue_show_on_main("kb"); },
       {{"hide", "overlay-0-0", {"overlay-1-0"}}}},
      {"editor's cue preview",
       [&] {
         two_items();
         engine_->cue_show_on_main("ka");
       },
       [&] {
         ASSERT_TRUE(engine_->preview_cue_start(std::string("插播\x01") + "s0/b.png", false));
         host_.run_pending();
       },
       {{"hide", "overlay-0-0", {"overlay-0-1"}}}},
      {"auto-play step",
       [&] {
         build({pictures("s0", {"a.png", "b.png"})}, {}, default_app_config(), cycle(1));
         engine_->autoplay_start_on_main(0);
       },
       [&] { clock_.advance(1s); },
       {{"hide", "overlay-0-0", {"overlay-0-1"}}}},
      {"auto-play into the next section",
       [&] {
         Section s0 = pictures("s0", {"a.png"}), s1 = pictures("s1", {"b.png"});
         s0.auto_advance = true;
         s1.auto_play = true;
         build({s0, s1}, {}, default_app_config(), cycle(1));
         engine_->autoplay_start_on_main(0);
       },
       [&] { clock_.advance(1s); },
       {{"hide", "overlay-0-0", {"overlay-1-0"}}}},
      {"auto-play loops to the first item",
       [&] {
         build({pictures("s0", {"a.png", "b.png"})}, {}, default_app_config(), cycle(1, true));
         engine_->autoplay_start_on_main(0);
         clock_.advance(1s);
       },
       [&] { clock_.advance(1s); },
       {{"hide", "overlay-0-1", {"overlay-0-0"}}}},
      {"auto-play at a media end",
       [&] {
         build({section("s0", {item("a.mp4"), item("b.png")})}, {}, default_app_config(), cycle(1));
         engine_->autoplay_start_on_main(0);
       },
       [&] { engine_->media_ended(0, 0); },
       {{"hide", "overlay-0-0", {"overlay-0-1"}}}},
      {"auto-play rotates to the next take",
       [&] {
         take_rotation_room();
         engine_->autoplay_start_on_main(0);
       },
       [&] { clock_.advance(1s); },
       {{"hide", "overlay-0-0", {"overlay-1-0"}}}},
      {"auto-play rotates to the next take (exit with an effect)",
       [&] {
         take_rotation_room();
         {
           auto lock = state_->lock_main();
           state_->room.sections[0].items[0].anim_id = 1;
         }
         engine_->autoplay_start_on_main(0);
       },
       [&] { clock_.advance(1s); },
       {{"hide", "overlay-0-0", {"overlay-1-0"}}}},
      {"insert start",
       [&] {
         build({pictures("s0", {"a.png", "b.png"}), handover_section()}, {}, default_app_config(), cycle(2));
         engine_->autoplay_start_on_main(0);
       },
       [&] { engine_->insert_start_on_main(1, 0, true, false, false); },
       {{"hide", "overlay-0-0", {"overlay-1-0"}}}},
      {"phone insert posted to the main thread",
       [&] {
         build({pictures("s0", {"a.png", "b.png"}), handover_section()}, {}, default_app_config(), cycle(2));
         engine_->cue_show_on_main("s0/a.png");
       },
       [&] {
         on_other_thread([&] { engine_->post_insert_start(1, 0, true, false, false); });
         host_.run_pending();
       },
       {{"hide", "overlay-0-0", {"overlay-1-0"}}}},
      {"a second insert in place of the first",
       [&] {
         build({pictures("s0", {"a.png"}), handover_section({"spot.mp4", "spot2.mp4"})}, {}, default_app_config(),
               cycle(2));
         engine_->autoplay_start_on_main(0);
         engine_->insert_start_on_main(1, 0, true, false, false);
       },
       [&] { engine_->insert_start_on_main(1, 1, true, false, false); },
       {{"hide", "overlay-1-0", {"overlay-1-1"}}}},
      {"insert end brings the pictures back",
       [&] {
         build({pictures("s0", {"a.png", "b.png"}), handover_section()}, {}, default_app_config(), cycle(2));
         engine_->autoplay_start_on_main(0);
         engine_->insert_start_on_main(1, 0, true, false, false);
       },
       [&] { engine_->media_ended(1, 0); },
       {{"hide", "overlay-1-0", {"overlay-0-0"}}}},
      {"insert end at a media end steps auto-play",
       [&] {
         build({section("s0", {item("a.mp4"), item("b.png")}), handover_section()}, {}, default_app_config(), cycle(2));
         engine_->autoplay_start_on_main(0);
         engine_->set_deferred_insert(1, 0, true, false);
         engine_->media_ended(0, 0);
       },
       [&] { engine_->media_ended(1, 0); },
       {{"hide", "overlay-1-0", {"overlay-0-1"}}}},
      {"insert without resume ended from the phone",
       [&] {
         build({pictures("s0", {"a.png"}), handover_section()}, {}, default_app_config(), cycle(2));
         engine_->cue_show_on_main("s0/a.png");
         engine_->insert_start_on_main(1, 0, false, false, false);
       },
       [&] {
         on_other_thread([&] { engine_->post_insert_end(); });
         host_.run_pending();
       },
       {{"hide", "overlay-1-0", {"overlay-0-0"}}}},
      // A reload closes every overlay window and makes the visible ones
      // again under the same labels: the old window is retired (its label
      // free at once) and closed when the new window of its label is on screen.
      {"the editor's save reloads the room on air",
       [&] { on_air_room(); },
       [&] { EXPECT_TRUE(engine_->reload_room().empty()); },
       {{"retire", "overlay-0-0", {"overlay-0-0"}}}},
      {"the save moves and resizes the item on air",
       [&] { on_air_room(); },
       [&] {
         {
           auto lock = state_->lock_main();
           state_->material_states["s0/a.png"].pos = std::pair{40, 30};
           state_->material_states["s0/a.png"].size = std::pair{320, 240};
         }
         EXPECT_TRUE(engine_->reload_room().empty());
       },
       {{"retire", "overlay-0-0", {"overlay-0-0"}}}},
      {"the save changes the picture of the item on air (its file rewritten)",
       [&] { on_air_room(); },
       [&] {
         std::ofstream(room_dir() / "s0" / "a.png") << "another picture";
         EXPECT_TRUE(engine_->reload_room().empty());
       },
       {{"retire", "overlay-0-0", {"overlay-0-0"}}}},
      {"two items on air reloaded: each waits for its own new window",
       [&] {
         build({section("s0", {item("a.png", "ka"), item("b.png", "kb")}, 2)});
         ASSERT_TRUE(room::write_room_outline(workspace_.string(), "演示", state_->room.sections));
         engine_->cue_show_on_main("ka");
         engine_->cue_show_on_main("kb");
       },
       [&] { EXPECT_TRUE(engine_->reload_room().empty()); },
       {{"retire", "overlay-0-0", {"overlay-0-0"}}, {"retire", "overlay-0-1", {"overlay-0-1"}}}},
      // A save that changes what a label names: the old window waits for
      // the new window of its own item, wherever the save put it.
      {"the save moves the item on air down",
       [&] { on_air_room(); },
       [&] {
         saved_as({section("s0", {item("b.png", "kb"), item("a.png", "ka")})});
         EXPECT_TRUE(engine_->reload_room().empty());
       },
       {{"retire", "overlay-0-0", {"overlay-0-1"}}}},
      {"the save inserts an item before the one on air",
       [&] { on_air_room(); },
       [&] {
         saved_as({section("s0", {item("n.png", "kn"), item("a.png", "ka"), item("b.png", "kb")})});
         EXPECT_TRUE(engine_->reload_room().empty());
       },
       {{"retire", "overlay-0-0", {"overlay-0-1"}}}},
      {"the save deletes an item before the one on air",
       [&] { two_sections_on_air({"kb"}); },
       [&] {
         saved_as({section("s0", {item("b.png", "kb")}, 3), section("s1", {item("c.png", "kc")})});
         EXPECT_TRUE(engine_->reload_room().empty());
       },
       {{"retire", "overlay-0-1", {"overlay-0-0"}}}},
      {"the save deletes the section before the one on air",
       [&] { two_sections_on_air({"kc"}); },
       [&] {
         saved_as({section("s1", {item("c.png", "kc")})});
         EXPECT_TRUE(engine_->reload_room().empty());
       },
       {{"retire", "overlay-1-0", {"overlay-0-0"}}}},
      {"the save reorders the sections",
       [&] { two_sections_on_air({"kc"}); },
       [&] {
         saved_as({section("s1", {item("c.png", "kc")}), section("s0", {item("a.png", "ka"), item("b.png", "kb")}, 3)});
         EXPECT_TRUE(engine_->reload_room().empty());
       },
       {{"retire", "overlay-1-0", {"overlay-0-0"}}}},
      // A retitle renames the section's folder, and with it its items' keys:
      // the item is known by its file. Moved first as well, each item on
      // air lands under the other's label.
      {"the save retitles a section and moves it first",
       [&] { two_sections_on_air({"ka", "kc"}); },
       [&] {
         Section renamed = section("s1b", {item("c.png", "kc")});
         saved_as({renamed, section("s0", {item("a.png", "ka"), item("b.png", "kb")}, 3)},
                  std::pair<std::string, std::string>{"s1", "s1b"});
         EXPECT_TRUE(engine_->reload_room().empty());
       },
       {{"retire", "overlay-0-0", {"overlay-1-0"}}, {"retire", "overlay-1-0", {"overlay-0-0"}}}},
      {"the save deletes the item on air while another stays",
       [&] { two_sections_on_air({"ka", "kc"}); },
       [&] {
         saved_as({section("s0", {item("b.png", "kb")}, 3), section("s1", {item("c.png", "kc")})});
         EXPECT_TRUE(engine_->reload_room().empty());
       },
       {{"retire", "overlay-0-0", {"overlay-1-0"}}, {"retire", "overlay-1-0", {"overlay-1-0"}}}},
      {"the save deletes the only item on air",
       [&] { on_air_room(); },
       [&] {
         saved_as({section("s0", {item("b.png", "kb")})});
         EXPECT_TRUE(engine_->reload_room().empty());
       },
       {{"retire", "overlay-0-0", {}}}},
      {"room switch to a room showing an item at the same place",
       [&] {
         on_air_room();
         second_room("x.png");
       },
       [&] { EXPECT_TRUE(engine_->switch_room("二")); },
       {{"retire", "overlay-0-0", {"overlay-0-0"}}}},
      // What the new room shows takes the place of what the old one showed.
      {"room switch to a room showing its picture under another label",
       [&] {
         on_air_room();
         second_room("y.png");
       },
       [&] { EXPECT_TRUE(engine_->switch_room("二")); },
       {{"retire", "overlay-0-0", {"overlay-0-1"}}}},
      // Nothing takes the place: the hide names nobody and goes at once.
      {"room switch to a room showing nothing",
       [&] {
         on_air_room();
         second_room(std::nullopt);
       },
       [&] { EXPECT_TRUE(engine_->switch_room("二")); },
       {{"retire", "overlay-0-0", {}}}},
      {"item hide key",
       [&] {
         two_items();
         engine_->cue_show_on_main("ka");
       },
       [&] { engine_->cue_hide_on_main("ka"); },
       {{"hide", "overlay-0-0", {}}}},
      {"take chosen outside auto-play",
       [&] {
         take_rotation_room();
         engine_->cue_show_on_main("s0/a.png");
       },
       [&] {
         {
           auto lock = state_->lock_main();
           takes_next_combo(state_->takes);
         }
         engine_->apply_take();
       },
       {{"hide", "overlay-0-0", {}}}},
      {"auto-play stopped and cleared",
       [&] {
         build({pictures("s0", {"a.png", "b.png"})}, {}, default_app_config(), cycle(1));
         engine_->autoplay_start_on_main(0);
       },
       [&] { engine_->autoplay_stop(true); },
       {{"hide", "overlay-0-0", {}}}},
      {"editor's preview ends",
       [&] {
         two_items();
         ASSERT_TRUE(engine_->preview_cue_start(std::string("插播\x01") + "s0/a.png", false));
         host_.run_pending();
       },
       [&] { engine_->preview_cue_stop(); },
       {{"hide", "overlay-0-0", {}}}},
  };
  for (const Path& p : paths) {
    SCOPED_TRACE(p.name);
    TearDown();
    SetUp();
    for (const std::string& label : host_.window_labels()) (void)host_.close_window(label);  // the last path's
    p.before();
    const std::set<std::string> before = on_screen();
    host_.clear_calls();
    p.act();
    EXPECT_EQ(departures_of(before), p.expected) << ::testing::PrintToString(host_.calls());
    EXPECT_EQ(host_.retired(), Strings{}) << "a retired window was left behind";
  }
}

// The new window of a reloaded item is made while the old one is still on
// screen: the old one leaves the label table before the creation, and is
// closed only after it, at the end of the reload.
TEST_F(HandoverTest, AReloadMakesTheNewWindowWhileTheOldOneStaysOnScreen) {
  on_air_room();
  host_.set_deferred_close(true);  // a close takes a turn of the event loop, as on a desktop
  host_.clear_calls();
  std::vector<std::string> retired_at_create;
  host_.set_call_hook([&](const std::string& line) {
    if (line.rfind("create overlay-0-0", 0) == 0) retired_at_create = host_.retired();
  });
  EXPECT_TRUE(engine_->reload_room().empty());
  host_.set_call_hook({});
  EXPECT_EQ(retired_at_create, Strings{"overlay-0-0"});
  const Strings calls = host_.calls();
  auto at = [&](const std::string& line) { return std::find(calls.begin(), calls.end(), line) - calls.begin(); };
  EXPECT_LT(at("retire overlay-0-0"), at("show overlay-0-0"));
  EXPECT_LT(at("show overlay-0-0"), at("close-retired overlay-0-0"));
  EXPECT_EQ(host_.calls_starting("close "), Strings{});
  EXPECT_EQ(host_.pending(), 0u) << "no retry of a creation that found its label taken";
  EXPECT_TRUE(host_.windows().at("overlay-0-0").visible);
}

// Off the main thread no change is open: the windows are closed at once, as
// before (the creation that finds the label still taken is retried later).
TEST_F(HandoverTest, AReloadOffTheMainThreadClosesAtOnce) {
  on_air_room();
  host_.clear_calls();
  on_other_thread([&] { (void)engine_->reload_room(); });
  host_.run_pending();
  EXPECT_EQ(host_.calls_starting("close "), Strings{"close overlay-0-0"});
  EXPECT_EQ(host_.calls_starting("retire "), Strings{});
  EXPECT_TRUE(host_.window_exists("overlay-0-0"));
}

}  // namespace
}  // namespace velmora::controller::testing
