// The commands that name a section or an item by its index in a view (the
// editor's fold, lock and link switches, the overlay's loop and geometry
// saves, the room-wide subtitle and slideshow settings, the cue positions)
// carry what the view took it to be: the room ("room"), the section's folder
// ("sec_path"), the item's key ("item_key"). Between the view's reading and
// the command's landing the operator moves on through the program's own
// commands: the editor's save reorders or deletes the sections, or the room
// is switched. A command whose claim no longer holds is refused with its
// reason and nothing of the workspace changes; one without a claim (an older
// page, a script) is handled as before. The overlay windows' reports (its
// hiding, the end of its play, its timed cues, its subtitle line, a fly)
// carry the claim of their item too; a stale one is dropped: nothing changes
// for the item now at its index.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "command_fixture.h"
#include "controller/engine.h"
#include "fakes/env_guard.h"
#include "fakes/mock_http_server.h"
#include "fakes/test_paths.h"
#include "fakes/virtual_clock.h"
#include "lib/json_record.h"
#include "overlay/screen_subtitle.h"
#include "room/room_dto.h"
#include "room/state_file_writer.h"
#include "room_share/share_client.h"
#include "room_share/zip_pack.h"
#include "web_server/outline_claim.h"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;

class IndexClaims : public CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    {
      auto lock = state_->lock_main();
      state_->config.rooms = {"直播间1", "直播间2"};
    }
    fs::create_directories(workspace_ / "直播间_直播间2");
    engine_ = std::make_unique<controller::Engine>(host_, *state_, clock_);
    CommandEnv env;
    env.host = &host_;
    env.find_state = [this] { return state_.get(); };
    env.find_engine = [this] { return engine_.get(); };
    dispatcher_ = make_program_dispatcher(std::move(env));
    save({dto("甲", "a"), dto("乙", "b")});
    for (const char* s : {"甲", "乙"})
      for (const char* f : {"a.png", "a.mp3", "b.png", "b.mp3"})
        velmora::testing::write(workspace_ / "直播间_直播间1" / s / f, "x");
  }
  void TearDown() override {
    room::flush_state_files();
    dispatcher_.reset();
    engine_.reset();
    CommandFixture::TearDown();
  }

  // A section whose one item is a picture with its sound (a linkable item).
  static SectionDto dto(const std::string& path, const std::string& stem) {
    SectionDto s;
    s.title = s.path = path;
    s.self_control = "点击显示";
    s.when_next_show = "仍然显示";
    ItemDto item;
    item.id = 1;
    item.desc = stem;
    item.hotkey = "k" + stem;
    item.files = {stem + ".png", stem + ".mp3"};
    s.items.push_back(item);
    return s;
  }
  void save(const std::vector<SectionDto>& sections) {
    Answered a = call("save_room", R"({"sections":)" + json::write_compact(sections) + "}");
    ASSERT_TRUE(a.ok) << a.payload;
  }

  // Every file of the workspace and its bytes (the state-file writer flushed).
  std::map<std::string, std::string> disk() {
    room::flush_state_files();
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(workspace_))
      if (e.is_regular_file()) out[e.path().string()] = velmora::testing::slurp(e.path());
    return out;
  }

  testing::VirtualClock clock_;
  std::unique_ptr<controller::Engine> engine_;
};

struct Command {
  const char* name;
  const char* args;  // the index members and values; the claim is added
  bool item;         // claims an item (else a section or only the room)
  bool room_only;
};

const Command kCommands[] = {
    {"set_section_ui", R"("si":0,"locked":true,"collapsed":true)", false, false},
    {"set_section_linked", R"("sec":0,"linked":false)", false, false},
    {"set_item_linked", R"("si":0,"ii":0,"linked":false)", true, false},
    {"set_item_loop", R"("s":0,"i":0,"on":true)", true, false},
    {"set_item_geometry", R"("s":0,"i":0,"x":11,"y":22,"w":333,"h":444)", true, false},
    {"set_subtitle_settings", R"("subtitleOn":false,"style":{"font_size":41},"subtitleScreen":true)", false, true},
    {"set_slideshow_settings", R"("slideshowLoop":true,"autocycleSecs":7)", false, true},
    {"set_cue_geometry_one", R"("cueKey":"甲/a.png","x":1,"y":2,"w":3,"h":4)", false, true},
};

std::string claimed(const Command& c) {
  std::string claim = R"("room":"直播间1")";
  if (!c.room_only) claim += R"(,"sec_path":"甲")";
  if (c.item) claim += R"(,"item_key":"甲/a.png")";
  return "{" + std::string(c.args) + "," + claim + "}";
}

// What moved between the view's reading and the command's landing, and how
// the command is answered then.
struct Change {
  const char* name;
  std::function<void()> apply;
  std::function<bool(const std::string&)> refused;  // the answer says why
  bool hits_room_only;         // a room-only claim is refused too
};

TEST_F(IndexClaims, AStaleClaimIsRefusedAndNothingIsWritten) {
  auto moved = [](const std::string& a) { return a == web_server::kSectionMovedText || a == web_server::kItemMovedText; };
  // Both rooms named (the cue positions answer as their sibling commands do).
  auto switched = [](const std::string& a) {
    return a.find("没有保存") != std::string::npos && a.find("直播间1") != std::string::npos &&
           a.find("直播间2") != std::string::npos;
  };
  const Change changes[] = {
      {"the editor's save put another section first",
       [this] { save({dto("乙", "b"), dto("甲", "a")}); }, moved, false},
      {"the editor's save deleted the section",
       [this] { save({dto("乙", "b")}); }, moved, false},
      {"the room was switched",
       [this] { ASSERT_TRUE(call("switch_room_cmd", R"({"name":"直播间2"})").ok); },
       switched, true},
  };
  for (const Change& change : changes) {
    for (const Command& c : kCommands) {
      SCOPED_TRACE(std::string(change.name) + " / " + c.name);
      if (c.room_only && !change.hits_room_only) continue;
      // The view reads its index while the room is as set up...
      ASSERT_TRUE(call("switch_room_cmd", R"({"name":"直播间1"})").ok);
      save({dto("甲", "a"), dto("乙", "b")});
      ASSERT_TRUE(call("trigger_cue", R"({"hotkey":"ka","hide":false})").ok);
      // ...the operator moves on, then the command lands.
      change.apply();
      const auto before = disk();
      Answered a = call(c.name, claimed(c));
      EXPECT_FALSE(a.ok);
      EXPECT_TRUE(change.refused(a.payload)) << a.payload;
      EXPECT_EQ(disk(), before);
    }
  }
}

TEST_F(IndexClaims, AClaimThatHoldsAndNoClaimAreHandledAsBefore) {
  ASSERT_TRUE(call("trigger_cue", R"({"hotkey":"ka","hide":false})").ok);
  for (const Command& c : kCommands) {
    SCOPED_TRACE(c.name);
    Answered a = call(c.name, claimed(c));
    EXPECT_TRUE(a.ok) << a.payload;
    a = call(c.name, "{" + std::string(c.args) + "}");
    EXPECT_TRUE(a.ok) << a.payload;
  }
  auto lock = state_->lock_main();
  EXPECT_TRUE(state_->room.sections[0].locked);
  EXPECT_TRUE(state_->room.sections[0].items[0].loop_play);
  EXPECT_EQ(state_->room_settings.autocycle_secs, 7);
}

// A section the editor put at the claimed index under another path is the
// one case a bare index gets wrong: without a claim, the command lands on it
// (the old behaviour, kept for older pages); with one, it is refused.
TEST_F(IndexClaims, WithoutAClaimTheSectionNowAtTheIndexIsChanged) {
  save({dto("乙", "b"), dto("甲", "a")});
  ASSERT_TRUE(call("set_section_ui", R"({"si":0,"locked":true,"collapsed":false})").ok);
  auto lock = state_->lock_main();
  EXPECT_EQ(state_->room.sections[0].path, "乙");
  EXPECT_TRUE(state_->room.sections[0].locked);
}

TEST_F(IndexClaims, AClaimOfAnotherTypeThanTextIsRefusedAsInvalidArguments) {
  Answered a = call("set_section_ui", R"({"si":0,"locked":true,"collapsed":true,"sec_path":3})");
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.payload.find("sec_path"), std::string::npos) << a.payload;
}

// pack_room_to_file reads the room's folder without the lock, after taking
// its outline under it. Held between its reading and its rename into place
// (the seam pack_room_to_path gives the command) while the operator saves,
// switches or does nothing: it writes one whole room or refuses and leaves
// the destination as it was.
TEST_F(IndexClaims, APackHeldAcrossASaveOrASwitchRefusesAndLeavesTheDestination) {
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
    bool packed;
  };
  const Case cases[] = {
      {"nothing changed", [] {}, true},
      {"the editor's save", [this] { save({dto("乙", "b"), dto("甲", "a")}); }, false},
      {"a room switch", [this] { ASSERT_TRUE(call("switch_room_cmd", R"({"name":"直播间2"})").ok); }, false},
  };
  const fs::path dest = workspace_.parent_path() / "packed.zip";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(call("switch_room_cmd", R"({"name":"直播间1"})").ok);
    save({dto("甲", "a"), dto("乙", "b")});
    velmora::testing::write(dest, "the archive made before");
    AppState& st = *state_;
    auto open = room_share::open_room(st);
    ASSERT_TRUE(open) << open.error();
    Status s = room_share::pack_room_to_path(open->folder, nullptr, dest, [&] {
      c.meanwhile();
      return room_share::room_still_open(st, *open);
    });
    EXPECT_EQ(static_cast<bool>(s), c.packed) << (s ? "" : s.error());
    if (c.packed) {
      EXPECT_EQ(velmora::testing::slurp(dest).rfind("PK", 0), 0u);
    } else {
      EXPECT_EQ(s.error(), room_share::kRoomChangedWhilePackingText);
      EXPECT_EQ(velmora::testing::slurp(dest), "the archive made before");
    }
  }
  // The command itself, unheld, packs.
  Answered a = call_async("pack_room_to_file", R"({"destPath":")" + dest.string() + R"(","includeDisabled":true})");
  EXPECT_TRUE(a.ok) << a.payload;
  EXPECT_EQ(velmora::testing::slurp(dest).rfind("PK", 0), 0u);
}

// The reports an overlay window sends about itself, by its (s, i), with the
// claim of its item: section 甲, first file a.png, in 直播间1.
struct Report {
  const char* name;
  const char* args;
};

const Report kReports[] = {
    {"overlay_hidden", R"("s":0,"i":0)"},
    {"media_ended", R"("s":0,"i":0)"},
    {"trigger_cue", R"("hotkey":"ka","hide":false,"fromS":0,"fromI":0,"cueIndex":0)"},
    {"trigger_cue", R"("hotkey":"kb","hide":true,"fromS":0,"fromI":0,"cueIndex":1)"},
    {"overlay_fly_in", R"("s":0,"i":0,"anchor":"left","durMs":100)"},
    {"overlay_fly_out", R"("s":0,"i":0,"anchor":"right","durMs":100)"},
    {"set_screen_subtitle", R"("s":0,"i":0,"text":"旧窗口的字幕","style":{})"},
};

std::string reported(const Report& r) {
  return "{" + std::string(r.args) + R"(,"room":"直播间1","sec_path":"甲","item_key":"甲/a.png"})";
}

class OverlayReports : public IndexClaims {
 protected:
  // The screen subtitle is process-wide: no line is left for other tests.
  void TearDown() override {
    clear_subtitle();
    IndexClaims::TearDown();
  }
  // Everything a report can change: the workspace's files, the shown states,
  // the item timers, the screen subtitle and the windows.
  std::string world() {
    std::string out;
    for (const auto& [path, bytes] : disk()) out += path + "=" + bytes + "\n";
    {
      auto lock = state_->lock_main();
      for (const auto& [key, st] : state_->material_states) out += "state " + key + (st.visible ? " shown\n" : " hidden\n");
    }
    for (const auto& t : engine_->item_timers())
      out += "timer " + std::to_string(t.section) + "," + std::to_string(t.item) + "\n";
    out += "subtitle " + overlay::screen_subtitle().get().value_or("none") + "\n";
    for (const auto& [label, w] : host_.windows())
      out += label + (w.visible ? " shown " : " hidden ") + std::to_string(w.position.x) + "," +
             std::to_string(w.position.y) + "\n";
    return out;
  }
  // Clears the process-wide subtitle line (any owner's line, through its owner).
  void clear_subtitle() {
    ASSERT_TRUE(call("set_screen_subtitle", R"({"s":99,"i":99,"text":"x","style":{}})").ok);
    ASSERT_TRUE(call("set_screen_subtitle", R"({"s":99,"i":99,"text":"","style":{}})").ok);
  }
  // Lands a report as the window sends it and runs what it posted and
  // scheduled (a fly's frames, on the engine's virtual clock).
  Answered land(const std::string& name, const std::string& args) {
    host_.clear_calls();
    Answered a = call(name, args);
    host_.run_pending();
    clock_.advance(std::chrono::seconds(1));
    host_.run_pending();
    return a;
  }
};

// The editor's save (or a switch) comes between the window's report and its
// landing: the report is dropped, and nothing changes for the item now at
// the window's index (nor anywhere else).
TEST_F(OverlayReports, AReportWhoseItemMovedIsDroppedAndNothingChanges) {
  // What came between, and the hotkeys of the item now at (0, 0) and of
  // another one.
  struct Between {
    const char* name;
    std::function<void()> apply;
    const char* now_first;
    const char* other;
  };
  const Between changes[] = {
      {"the editor's save put another section first", [this] { save({dto("乙", "b"), dto("甲", "a")}); }, "kb", "ka"},
      {"the editor's save deleted the section", [this] { save({dto("乙", "b")}); }, "kb", "ka"},
      {"the room was switched to one with the same sections",
       [this] {
         ASSERT_TRUE(call("switch_room_cmd", R"({"name":"直播间2"})").ok);
         for (const char* s : {"甲", "乙"})
           for (const char* f : {"a.png", "a.mp3", "b.png", "b.mp3"})
             velmora::testing::write(workspace_ / "直播间_直播间2" / s / f, "x");
         save({dto("甲", "a"), dto("乙", "b")});
       },
       "ka", "kb"},
  };
  for (const Between& change : changes) {
    for (const Report& r : kReports) {
      SCOPED_TRACE(std::string(change.name) + " / " + r.name + " " + r.args);
      // The window of 甲/a.png at (0, 0) is on screen...
      ASSERT_TRUE(call("switch_room_cmd", R"({"name":"直播间1"})").ok);
      save({dto("甲", "a"), dto("乙", "b")});
      ASSERT_TRUE(call("trigger_cue", R"({"hotkey":"ka","hide":false})").ok);
      clear_subtitle();
      // ...the operator saves (or switches) and shows the item now at (0, 0)...
      change.apply();
      auto cue = [](const char* hotkey, bool hide) {
        return std::string(R"({"hotkey":")") + hotkey + R"(","hide":)" + (hide ? "true}" : "false}");
      };
      ASSERT_TRUE(call("trigger_cue", cue(change.other, true)).ok);
      ASSERT_TRUE(call("trigger_cue", cue(change.now_first, false)).ok);
      host_.run_pending();
      engine_->item_timer_set(0, 0, 30);
      const std::string before = world();
      // ...then the old window's report lands.
      Answered a = land(r.name, reported(r));
      EXPECT_TRUE(a.ok) << a.payload;
      EXPECT_EQ(world(), before);
      EXPECT_EQ(host_.calls(), std::vector<std::string>{});
    }
  }
}

// The same reports with a claim that holds, and without one, act as before.
TEST_F(OverlayReports, AReportWhoseClaimHoldsOrThatHasNoneActs) {
  for (bool claimed : {true, false}) {
    for (const Report& r : kReports) {
      SCOPED_TRACE(std::string(claimed ? "claimed / " : "no claim / ") + r.name + " " + r.args);
      save({dto("甲", "a"), dto("乙", "b")});
      ASSERT_TRUE(call("trigger_cue", R"({"hotkey":"ka","hide":false})").ok);
      ASSERT_TRUE(call("trigger_cue", R"({"hotkey":"kb","hide":false})").ok);
      host_.run_pending();
      clear_subtitle();
      engine_->item_timer_set(0, 0, 30);
      const std::string before = world();
      Answered a = land(r.name, claimed ? reported(r) : "{" + std::string(r.args) + "}");
      EXPECT_TRUE(a.ok) << a.payload;
      EXPECT_TRUE(world() != before || !host_.calls().empty());
    }
  }
}

// A subtitle line put by a window whose item the editor's save then moved is
// cleared by that window, and only its own line: the window now at its index
// keeps the line it put there.
TEST_F(OverlayReports, AStaleWindowClearsItsOwnSubtitleLineOnly) {
  const std::string old_window = R"("s":0,"i":0,"room":"直播间1","sec_path":"甲","item_key":"甲/a.png")";
  const std::string new_window = R"("s":0,"i":0,"room":"直播间1","sec_path":"乙","item_key":"乙/b.png")";
  clear_subtitle();
  ASSERT_TRUE(call("set_screen_subtitle", "{" + old_window + R"(,"text":"旧行","style":{}})").ok);
  save({dto("乙", "b"), dto("甲", "a")});
  ASSERT_TRUE(call("set_screen_subtitle", "{" + old_window + R"(,"text":"","style":{}})").ok);
  EXPECT_EQ(call("get_screen_subtitle").payload, "null");

  ASSERT_TRUE(call("set_screen_subtitle", "{" + new_window + R"(,"text":"新行","style":{}})").ok);
  ASSERT_TRUE(call("set_screen_subtitle", "{" + old_window + R"(,"text":"","style":{}})").ok);
  EXPECT_NE(call("get_screen_subtitle").payload.find("新行"), std::string::npos);
}

// upload_room reads the room's folder without the lock, like the pack. Held
// between its packing and its sending while the operator saves, switches or
// does nothing: it sends one whole room, or refuses and sends nothing.
TEST_F(IndexClaims, AnUploadHeldAcrossASaveOrASwitchRefusesAndSendsNothing) {
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
    bool sent;
  };
  const Case cases[] = {
      {"nothing changed", [] {}, true},
      {"the editor's save", [this] { save({dto("乙", "b"), dto("甲", "a")}); }, false},
      {"a room switch", [this] { ASSERT_TRUE(call("switch_room_cmd", R"({"name":"直播间2"})").ok); }, false},
  };
  velmora::testing::MockHttpServer server;
  server.on("/api/v1/rooms/submit", velmora::testing::MockResponse::text(200, R"({"id": 42})"));
  room_share::ServiceOptions options;
  options.base_url = server.url();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(call("switch_room_cmd", R"({"name":"直播间1"})").ok);
    save({dto("甲", "a"), dto("乙", "b")});
    server.clear_requests();
    room_share::UploadForm form{"t", "a", "w", "i", "h", "", true};
    auto id = room_share::upload_room(*state_, form, options, "",
                                      [&](AppState& st, const room_share::OpenRoom& open) {
                                        c.meanwhile();
                                        return room_share::room_still_open(st, open);
                                      });
    if (c.sent) {
      ASSERT_TRUE(id) << id.error();
      EXPECT_EQ(*id, 42);
      EXPECT_EQ(server.request_count(), 1u);
    } else {
      EXPECT_FALSE(id);
      if (!id) {
        EXPECT_EQ(id.error(), room_share::kRoomChangedWhileUploadingText);
      }
      EXPECT_EQ(server.request_count(), 0u);
    }
  }
  // The command itself, unheld, sends the room.
  ASSERT_TRUE(call("switch_room_cmd", R"({"name":"直播间1"})").ok);
  server.clear_requests();
  velmora::testing::EnvGuard env("VELMORA_SERVICE_URL", server.url().c_str());
  Answered a = call_async("upload_room", R"({"title":"t","author":"a","wechat":"w","intro":"i","highlights":"h",)"
                                         R"("coverPath":"","includeDisabled":false})");
  EXPECT_TRUE(a.ok) << a.payload;
  EXPECT_EQ(a.payload, "42");
  EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
}  // namespace velmora::commands
