// Every path that puts one item in another's place: the hide (or exit) of the
// item that goes names, as its successors, the windows shown in its place, so
// the host keeps the old picture until the new one is on screen. Paths where
// nothing takes the place name none.
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "engine_fixture.h"
#include "takes/takes.h"

namespace velmora::controller::testing {
namespace {

using namespace std::chrono_literals;
using ::velmora::testing::Departure;
using Strings = std::vector<std::string>;

Section insert_section(std::vector<std::string> files = {"spot.mp4"}) {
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

class HandoverTest : public EngineTest {
 protected:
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
         build({pictures("s0", {"a.png", "b.png"}), insert_section()}, {}, default_app_config(), cycle(2));
         engine_->autoplay_start_on_main(0);
       },
       [&] { engine_->insert_start_on_main(1, 0, true, false, false); },
       {{"hide", "overlay-0-0", {"overlay-1-0"}}}},
      {"phone insert posted to the main thread",
       [&] {
         build({pictures("s0", {"a.png", "b.png"}), insert_section()}, {}, default_app_config(), cycle(2));
         engine_->cue_show_on_main("s0/a.png");
       },
       [&] {
         on_other_thread([&] { engine_->post_insert_start(1, 0, true, false, false); });
         host_.run_pending();
       },
       {{"hide", "overlay-0-0", {"overlay-1-0"}}}},
      {"a second insert in place of the first",
       [&] {
         build({pictures("s0", {"a.png"}), insert_section({"spot.mp4", "spot2.mp4"})}, {}, default_app_config(),
               cycle(2));
         engine_->autoplay_start_on_main(0);
         engine_->insert_start_on_main(1, 0, true, false, false);
       },
       [&] { engine_->insert_start_on_main(1, 1, true, false, false); },
       {{"hide", "overlay-1-0", {"overlay-1-1"}}}},
      {"insert end brings the pictures back",
       [&] {
         build({pictures("s0", {"a.png", "b.png"}), insert_section()}, {}, default_app_config(), cycle(2));
         engine_->autoplay_start_on_main(0);
         engine_->insert_start_on_main(1, 0, true, false, false);
       },
       [&] { engine_->media_ended(1, 0); },
       {{"hide", "overlay-1-0", {"overlay-0-0"}}}},
      {"insert end at a media end steps auto-play",
       [&] {
         build({section("s0", {item("a.mp4"), item("b.png")}), insert_section()}, {}, default_app_config(), cycle(2));
         engine_->autoplay_start_on_main(0);
         engine_->set_deferred_insert(1, 0, true, false);
         engine_->media_ended(0, 0);
       },
       [&] { engine_->media_ended(1, 0); },
       {{"hide", "overlay-1-0", {"overlay-0-1"}}}},
      {"insert without resume ended from the phone",
       [&] {
         build({pictures("s0", {"a.png"}), insert_section()}, {}, default_app_config(), cycle(2));
         engine_->cue_show_on_main("s0/a.png");
         engine_->insert_start_on_main(1, 0, false, false, false);
       },
       [&] {
         on_other_thread([&] { engine_->post_insert_end(); });
         host_.run_pending();
       },
       {{"hide", "overlay-1-0", {"overlay-0-0"}}}},
      // Nothing takes the place: the hide names nobody and goes at once.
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
  }
}

}  // namespace
}  // namespace velmora::controller::testing
