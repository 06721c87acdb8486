// The take commands and the cue list and cue geometry commands through the
// program's dispatcher, on a room written to disk.
#include "command_fixture.h"
#include "commands/diag_log.h"
#include "controller/engine.h"
#include "fakes/virtual_clock.h"
#include "overlay/cue_geometry.h"
#include "room/room_paths.h"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;

// Drives the take, cue list and cue geometry commands by name and JSON text, then compares the
// replies with the room's state and the stored positions. Each test calls use_room, which writes
// the files, puts the sections into the state and builds the engine and the dispatcher over them.
// The dispatcher reaches state and engine through callbacks into this fixture, so it has to go
// before either of them. Tests may still change the state after use_room, because the commands
// look it up on each call.
class TakeCueCommandsTest : public CommandFixture {
 protected:
  // Takes the sections by value: the folders and files are written from them first, and only then
  // are they moved into the state. Each file holds just "x", so no test here can depend on media
  // content.
  void use_room(std::vector<Section> sections) {
    for (const auto& sec : sections) {
      // Made even for a section without items, so every section path exists as a folder.
      fs::create_directories(room_dir() / sec.path);
      for (const auto& it : sec.items)
        for (const auto& f : it.files) std::ofstream(room_dir() / sec.path / f) << "x";
    }
    state_->room.sections = std::move(sections);
    engine_ = std::make_unique<controller::Engine>(host_, *state_, clock_);
    // The sections were assigned straight into the state, so the takes are built by an explicit
    // call, and only after that assignment.
    engine_->build_takes();
    CommandEnv env;
    env.host = &host_;
    // Both lookups read the fixture's pointers when they are called, so after engine_.reset()
    // find_engine yields null and not a stale pointer.
    env.find_state = [this] { return state_.get(); };
    env.find_engine = [this] { return engine_.get(); };
    dispatcher_ = make_program_dispatcher(std::move(env));
  }
  // Undoes use_room in reverse: the dispatcher, whose callbacks read the other two, then the
  // engine, which was built on the state, then the base fixture.
  void TearDown() override {
    dispatcher_.reset();
    engine_.reset();
    CommandFixture::TearDown();
  }
  // The folder is the prefix 直播间_ plus the room name, so the geometry functions below are given
  // only "直播间1".
  fs::path room_dir() const { return workspace_ / "直播间_直播间1"; }
  static Section titled(std::string path, std::string title, std::vector<Item> items = {}) {
    Section s;
    s.path = std::move(path);
    s.title = std::move(title);
    s.items = std::move(items);
    return s;
  }
  static Item file_item(std::string file, std::string hotkey = {}) {
    Item it;
    it.files = {std::move(file)};
    it.hotkey = std::move(hotkey);
    return it;
  }
  // One flag per section in room order, so a whole selection can be compared by position.
  std::vector<bool> enabled() const {
    std::vector<bool> out;
    for (const auto& s : state_->room.sections) out.push_back(s.enabled);
    return out;
  }
  // Declared before engine_ and so destroyed after it, since the engine is constructed with this
  // clock.
  testing::VirtualClock clock_;
  std::unique_ptr<controller::Engine> engine_;
};

TEST_F(TakeCueCommandsTest, TakeCommandsAnswerTheViewAndApplyTheChoice) {
  // Both "#" and the full-width "＃" split a title into group and variant, and the leading number
  // does not count: 03, 04 and 05 all fall into 主体. Two variants of 开场 times three of 主体 give the
  // 6 takes. 06 结尾 has no mark and joins no group.
  use_room({titled("a1", "01 开场#正式", {file_item("a.png")}), titled("a2", "02 开场＃备用"),
            titled("b1", "03 主体#1"), titled("b2", "04 主体#2"), titled("b3", "05 主体#3"), titled("z", "06 结尾")});
  auto r = call("take_state");
  ASSERT_TRUE(r.ok) << r.payload;
  EXPECT_EQ(r.payload,
            R"({"active":true,"total":6,"index":0,"groups":["开场","主体"],"labels":["01 开场#正式","03 主体#1"],"auto_rotate":false})");
  // An index past the end wraps: 7 mod 6 = 1. The last group changes fastest, so 1 = 0*3 + 1 picks
  // the first 开场 and the second 主体.
  r = call("take_set", R"({"index":7})");
  ASSERT_TRUE(r.ok) << r.payload;
  EXPECT_EQ(r.payload,
            R"({"active":true,"total":6,"index":1,"groups":["开场","主体"],"labels":["01 开场#正式","04 主体#2"],"auto_rotate":false})");
  // In the order a1, a2, b1, b2, b3, z: one section stays on in each group, and z, which has no
  // mark, stays on whatever the take.
  EXPECT_EQ(enabled(), (std::vector<bool>{true, false, false, true, false, true}));
  // 5 is the last take, so the take_next that follows must wrap to 0. The comma in the searched
  // text pins the whole number.
  EXPECT_NE(call("take_set", R"({"index":5})").payload.find("\"index\":5,"), std::string::npos);
  r = call("take_next");
  EXPECT_NE(r.payload.find("\"index\":0,"), std::string::npos) << r.payload;
  EXPECT_EQ(enabled(), (std::vector<bool>{true, false, true, false, false, true}));
  // A draw has to differ from the current take. If repeats were possible, an even draw among six
  // would still pass one round 5 times in 6; ten rounds bring that down to about 16%.
  for (int k = 0; k < 10; ++k) {
    const std::string before = call("take_state").payload;
    r = call("take_random");
    ASSERT_TRUE(r.ok);
    EXPECT_NE(r.payload, before);
  }
  // The closing brace ties the match to the last field. The second toggle has to bring the first
  // one back to false.
  EXPECT_NE(call("take_toggle_auto").payload.find("\"auto_rotate\":true}"), std::string::npos);
  EXPECT_NE(call("take_toggle_auto").payload.find("\"auto_rotate\":false}"), std::string::npos);
  // A missing, negative, fractional or string index is refused, unlike the whole number 7 above,
  // which is wrapped.
  for (const char* bad : {R"({})", R"({"index":-1})", R"({"index":1.5})", R"({"index":"2"})"})
    EXPECT_FALSE(call("take_set", bad).ok) << bad;
}

TEST_F(TakeCueCommandsTest, WithoutTakeMarksEveryTakeCommandAnswersAnInactiveView) {
  // Neither title carries a mark, so there are no groups and the total is 0, which leaves nothing
  // to step to or draw from.
  use_room({titled("a", "开场"), titled("b", "主体")});
  for (const char* name : {"take_state", "take_next", "take_random"})
    EXPECT_EQ(call(name).payload, R"({"active":false,"total":0,"index":0,"groups":[],"labels":[],"auto_rotate":false})")
        << name;
  // The first 30 characters end inside the "index" key, so the test leaves open which index is
  // reported for the 3 it sent.
  EXPECT_EQ(call("take_set", R"({"index":3})").payload.substr(0, 30), R"({"active":false,"total":0,"ind)");
}

TEST_F(TakeCueCommandsTest, AllCuesListScriptCuesThenDubTextCuesWithTheirGeometry) {
  Section s = titled("s0", "01 开场", {file_item("v.mp4"), file_item("b.png", "kb"), file_item("c.png", "kc")});
  // Script marks name an item by its file stem: %b% is listed as s0/b.png, although that item's
  // own hotkey is kb. The three marks become entries 0 to 2.
  s.script = "先 %b% 再 %c% 又 %b%";
  use_room({s});
  // v.txt is the text beside v.mp4. It is written after use_room because that call creates the
  // folder. Its marks use hotkeys and count from 0: kb is 0, the hide mark 1 and kc 2.
  std::ofstream(room_dir() / "s0" / "v.txt") << "甲%kb%乙%关:kb%丙%kc@0:05%";
  // Built with the program's own key function, so the position is stored under the key the list
  // must produce.
  const std::string dub0 = controller::format_cue_key("s0", "v.mp4", "kb", 0);
  ASSERT_TRUE(overlay::write_cue_geometry_file(workspace_.string(), "直播间1",
                                               {{dub0, "开场位", std::pair{1, 2}, std::pair{3, 4}}}));
  auto r = call("get_all_cues");
  ASSERT_TRUE(r.ok) << r.payload;
  auto list = json::parse_strict(r.payload);
  ASSERT_TRUE(list && list->is_array()) << r.payload;
  // Three script marks and two of the three dub-text marks; the hide mark gets no entry.
  ASSERT_EQ(list->items().size(), 5u) << r.payload;
  // Gives a field as compact JSON, so strings keep their quotes and a missing position reads
  // "null". The key must exist in the entry, because the result of find is dereferenced.
  auto field = [&](size_t k, const char* key) { return json::dump_compact(*list->items()[k].find(key)); };
  // Script cues: the second mention of b counts 1.
  EXPECT_EQ(field(0, "hotkey"), "\"s0/b.png\"");
  EXPECT_EQ(field(0, "cue_index"), "0");
  EXPECT_EQ(field(2, "hotkey"), "\"s0/b.png\"");
  EXPECT_EQ(field(2, "cue_index"), "1");
  // The same item mentioned twice gets two keys, so each mention can hold a position of its own.
  EXPECT_NE(field(0, "cue_key"), field(2, "cue_key"));
  EXPECT_EQ(field(0, "from_file"), "\"\"");
  // Dub-text cues: the hide mark at index 1 is skipped but counted.
  EXPECT_EQ(field(3, "cue_key"), json::dump_compact(json::Value::string(dub0)));
  EXPECT_EQ(field(3, "cue_index"), "0");
  EXPECT_EQ(field(3, "label"), "\"开场位\"");
  EXPECT_EQ(field(3, "pos"), "[1,2]");
  EXPECT_EQ(field(3, "size"), "[3,4]");
  // The time after "@" in the mark is not part of the hotkey.
  EXPECT_EQ(field(4, "hotkey"), "\"kc\"");
  EXPECT_EQ(field(4, "cue_index"), "2");
  EXPECT_EQ(field(4, "from_file"), "\"v.mp4\"");
  EXPECT_EQ(field(4, "pos"), "null");
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  EXPECT_EQ(r.payload.rfind("[{\"cue_key\":", 0), 0u);  // key order starts with cue_key
}

TEST_F(TakeCueCommandsTest, LinkAndInsertCuesComeFromEnabledItemsWithOneEntryPerTarget) {
  Item src = file_item("src.png");
  src.desc = "主画面";
  // "kt" and "s1/t.png" are the same item, named once by hotkey and once by path, and the hide
  // list names it again. All three collapse into one pull entry; "nothing" matches no item and
  // adds none.
  src.pull = {"kt", "s1/t.png"};
  src.pull_on_hide = {"kt", "nothing"};
  Item ins = file_item("ad.mp4");
  ins.insert_play = true;
  Item off = file_item("off.mp4");
  off.insert_play = true;
  off.enabled = false;
  Section hidden = titled("s2", "03 隐藏", {file_item("h.mp4")});
  // The item itself is on, so only the section's own flag can keep it out of the list.
  hidden.items[0].insert_play = true;
  hidden.enabled = false;
  use_room({titled("s0", "01 开场", {src, ins, off}), titled("s1", "02 目标", {file_item("t.png", "kt")}), hidden});
  const std::string insert_key = std::string("插播\x01") + "s0/ad.mp4";
  ASSERT_TRUE(overlay::write_cue_geometry_file(workspace_.string(), "直播间1",
                                               {{insert_key, "", std::pair{5, 6}, std::nullopt}}));
  auto r = call("get_link_insert_cues");
  ASSERT_TRUE(r.ok) << r.payload;
  // An item is shown by its description if it has one, otherwise by its file name. An insert cue
  // has no source, so those fields are empty and the item stands as the target.
  EXPECT_EQ(r.payload,
            "[{\"kind\":\"pull\",\"cue_key\":\"拉起\\u0001s0/src.png\\u0001s1/t.png\",\"src_section\":\"01 开场\","
            "\"src_item\":\"主画面\",\"tgt_section\":\"02 目标\",\"tgt_item\":\"t.png\",\"pos\":null,\"size\":null},"
            "{\"kind\":\"insert\",\"cue_key\":\"插播\\u0001s0/ad.mp4\",\"src_section\":\"\",\"src_item\":\"\","
            "\"tgt_section\":\"01 开场\",\"tgt_item\":\"ad.mp4\",\"pos\":[5,6],\"size\":null}]");
}

TEST_F(TakeCueCommandsTest, MergeUpdatesRectanglesKeepsLabelsAndAppendsNewKeysOnce) {
  use_room({titled("s0", "01")});
  ASSERT_TRUE(overlay::write_cue_geometry_file(
      workspace_.string(), "直播间1",
      {{"k1", "第一", std::pair{1, 1}, std::pair{10, 10}}, {"k2", "第二", std::pair{2, 2}, std::pair{20, 20}}}));
  // k1 keeps its label when an empty one is sent, but its null position clears the stored one. k3
  // comes twice: the first adds it with label 新, the second changes only the rectangle, so 再 is
  // dropped. k2 is not sent and stays.
  auto r = call("save_cue_geoms_merge",
                R"({"entries":[{"cue_key":"k1","label":"","pos":null,"size":[11,11]},)"
                R"({"cue_key":"k3","label":"新","pos":[3,3],"size":[30,30]},)"
                R"({"cue_key":"k3","label":"再","pos":[4,4],"size":null}]})");
  ASSERT_TRUE(r.ok) << r.payload;
  auto stored = overlay::read_cue_geometry(workspace_.string(), "直播间1");
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0], (overlay::CueGeometryEntry{"k1", "第一", std::nullopt, std::pair{11, 11}}));
  EXPECT_EQ(stored[1].label, "第二");
  EXPECT_EQ(stored[2], (overlay::CueGeometryEntry{"k3", "新", std::pair{4, 4}, std::nullopt}));

  // A single save appends an unknown key with an empty label. A negative x is a valid position.
  ASSERT_TRUE(call("set_cue_geometry_one", R"({"cueKey":"k9","x":-5,"y":6,"w":70,"h":80})").ok);
  stored = overlay::read_cue_geometry(workspace_.string(), "直播间1");
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[3], (overlay::CueGeometryEntry{"k9", "", std::pair{-5, 6}, std::pair{70, 80}}));

  // Unlike the merge, this save replaces the whole list: the four earlier entries give way to the
  // one sent.
  ASSERT_TRUE(call("save_cue_geometry_cmd", R"({"entries":[{"cue_key":"only","label":"x","pos":null,"size":null}]})").ok);
  stored = overlay::read_cue_geometry(workspace_.string(), "直播间1");
  EXPECT_EQ(stored, (std::vector<overlay::CueGeometryEntry>{{"only", "x", std::nullopt, std::nullopt}}));
  // A malformed list is refused and nothing is written.
  EXPECT_FALSE(call("save_cue_geometry_cmd", R"({"entries":[{"label":"no key"}]})").ok);
  EXPECT_FALSE(call("save_cue_geoms_merge", R"({"entries":{}})").ok);
  EXPECT_EQ(overlay::read_cue_geometry(workspace_.string(), "直播间1").size(), 1u);
}

TEST_F(TakeCueCommandsTest, GeometrySavesThatCannotWriteAnswerAndLogTheError) {
  use_room({titled("s0", "01")});
  // A folder where the file should be: every write of it fails, as on a full disk.
  fs::create_directories(room_dir() / "cue_geometry.json" / "x");
  const std::string calls[][2] = {
      {"save_cue_geometry_cmd", R"({"entries":[{"cue_key":"k","label":"","pos":[1,2],"size":null}]})"},
      {"save_cue_geoms_merge", R"({"entries":[{"cue_key":"k","label":"","pos":[1,2],"size":null}]})"},
      {"set_cue_geometry_one", R"({"cueKey":"k","x":1,"y":2,"w":3,"h":4})"},
  };
  for (const auto& [name, args] : calls) {
    ::testing::internal::CaptureStderr();
    auto r = call(name, args);
    // Ends the capture opened for this call, so the log holds the output of one command alone.
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(r.ok) << name;
    EXPECT_FALSE(r.payload.empty()) << name;
    EXPECT_NE(log.find("[velmora] 埋点定位未能保存 "), std::string::npos) << name << ": " << log;
    // The text answered to the caller must also stand in the log line.
    EXPECT_NE(log.find(r.payload), std::string::npos) << name << ": " << log;
    // The folder inside is still there, so a failed save did not clear the obstacle out of its
    // way.
    EXPECT_TRUE(fs::is_directory(room_dir() / "cue_geometry.json" / "x")) << name;
  }
}

// A broken position file is set aside before an update writes a new one; the
// operator hears of it in the diagnostics list and the log, with where the
// old bytes are now.
TEST_F(TakeCueCommandsTest, ABrokenPositionFileSetAsideIsTold) {
  use_room({titled("s0", "01")});
  const fs::path file = room_dir() / "cue_geometry.json";
  const std::string calls[][2] = {
      {"save_cue_geoms_merge", R"({"entries":[{"cue_key":"k","label":"","pos":[1,2],"size":null}]})"},
      {"set_cue_geometry_one", R"({"cueKey":"k","x":1,"y":2,"w":3,"h":4})"},
  };
  int n = 0;
  for (const auto& [name, args] : calls) {
    SCOPED_TRACE(name);
    // The round number goes into the broken text, so each set-aside copy can be told from the
    // other.
    const std::string broken = "{\"entries\": [ 断了" + std::to_string(++n);
    std::ofstream(file, std::ios::binary) << broken;
    // The first round's copy already holds ".bad", so the second must take ".bad.2" and leave the
    // first alone.
    const fs::path bad = n == 1 ? fs::path(file.string() + ".bad") : fs::path(file.string() + ".bad.2");
    ::testing::internal::CaptureStderr();
    auto r = call(name, args);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok) << r.payload;
    std::ostringstream kept;
    // If the copy is missing, nothing is streamed, kept stays empty and the comparison below
    // fails.
    kept << std::ifstream(bad, std::ios::binary).rdbuf();
    EXPECT_EQ(kept.str(), broken);
    const std::string told = "埋点定位文件 " + room::path_text(file) + " 读不出来（内容已损坏），已原样另存为 " +
                             room::path_text(bad);
    EXPECT_NE(log.find("[velmora] " + told), std::string::npos) << log;
    const auto lines = diag_log_lines();
    // The list may still hold the first round's line, but `told` names the .bad.2 path in the
    // second round, so an old line cannot satisfy it.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(told); }));
  }
}

TEST_F(TakeCueCommandsTest, CueAdjustPreviewSavesTheAdjustedRectangleUnderItsCueKey) {
  use_room({titled("s0", "01", {file_item("ad.mp4")})});
  state_->room.sections[0].items[0].insert_play = true;
  const std::string key = std::string("插播\x01") + "s0/ad.mp4";
  const std::string key_json = json::dump_compact(json::Value::string(key));
  // This key leads to no hotkey, so the preview is refused with a message for the operator.
  EXPECT_EQ(call("preview_cue_start", R"({"cueKey":"plain","adjust":true})").payload, "该埋点没有可预览的快捷键");
  auto r = call("preview_cue_start", "{\"cueKey\":" + key_json + ",\"adjust\":true}");
  ASSERT_TRUE(r.ok) << r.payload;
  // Runs what the command left queued in the fake host, before the window is looked for.
  host_.run_pending();
  ASSERT_TRUE(host_.window_exists("overlay-0-0"));
  // The overlay view in adjust mode reports each move with set_cue_geometry_one.
  r = call("get_item_overlay", R"({"s":0,"i":0})");
  // The view is told the cue key, which it needs to report its moves under the right entry.
  ASSERT_NE(r.payload.find("\"cue_adjust\":" + key_json), std::string::npos) << r.payload;
  ASSERT_TRUE(call("set_cue_geometry_one", "{\"cueKey\":" + key_json + ",\"x\":12,\"y\":34,\"w\":560,\"h\":780}").ok);
  ASSERT_TRUE(call("preview_cue_stop").ok);
  // The window is hidden and not destroyed: at() would throw if it were gone.
  EXPECT_FALSE(host_.windows().at("overlay-0-0").visible);
  auto stored = overlay::read_cue_geometry(workspace_.string(), "直播间1");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0], (overlay::CueGeometryEntry{key, "", std::pair{12, 34}, std::pair{560, 780}}));
  // The saved rectangle comes back through the cue list, so both commands agree on the key.
  auto lists = call("get_link_insert_cues").payload;
  EXPECT_NE(lists.find("\"pos\":[12,34],\"size\":[560,780]"), std::string::npos) << lists;
  // A hotkey peek through the commands.
  ASSERT_TRUE(call("preview_hotkey_start", R"({"hotkey":"s0/ad.mp4"})").ok);
  host_.run_pending();
  EXPECT_TRUE(host_.windows().at("overlay-0-0").visible);
  ASSERT_TRUE(call("preview_hotkey_stop").ok);
  EXPECT_FALSE(host_.windows().at("overlay-0-0").visible);
}

}  // namespace
}  // namespace velmora::commands
