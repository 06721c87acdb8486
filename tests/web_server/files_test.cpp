// The routes that read and write room files: materials (with ranges) and
// mouse recordings; every path stays inside the room folder.
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>

#include "lib/json_value.h"
#include "room/file_io.h"
#include "room/outline.h"
#include "room/room_save.h"
#include "fakes/disk_full.h"
#include "fakes/env_guard.h"
#include "fakes/read_only_mount.h"
#include "fakes/temp_dir.h"
#include "workspace/room_ops.h"
#include "workspace/section_folders.h"
#include "web_server/material_route.h"
#include "web_server/mouse_recordings.h"
#include "web_server/recording_request.h"
#include "web_server/request_fields.h"
#include "web_test_support.h"

namespace velmora::web_server::testing {
namespace {

using velmora::testing::slurp;

Item served_item(std::vector<std::string> files) {
  Item it;
  it.files = std::move(files);
  return it;
}

class FilesTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    Room room;
    room.name = "演示";
    Section a;
    a.title = a.path = "开场";
    a.items = {served_item({"logo.png", "bgm.mp3"}), served_item({"only.mp3"}),      served_item({"pic.png"}),
               served_item({"clip.mkv"}),            served_item({"Clip.MP4"}),      served_item({}),
               served_item({"missing.png"}),         served_item({"../../secret.png"}), served_item({"folder.png"})};
    Section outside;
    outside.title = "外面";
    outside.path = "../外面";
    outside.items = {served_item({"x.png"})};
    Section fresh;
    fresh.title = fresh.path = "新小节";
    room.sections = {a, outside, fresh};
    make_state(room);
    fs::path sec = room_folder() / "开场";
    write(sec / "logo.png", "PNGDATA");
    write(sec / "bgm.mp3", "MP3DATA");
    write(sec / "only.mp3", "ONLYMP3");
    write(sec / "pic.png", "PIC");
    write(sec / "clip.mkv", "MKV");
    write(sec / "Clip.MP4", "0123456789");
    fs::create_directories(sec / "folder.png");
    write(workspace / "secret.png", "SECRET");
    write(workspace / "外面" / "x.png", "OUTSIDE");
    start();
  }
};

TEST_F(FilesTest, MaterialRouteTable) {
  const std::string missing_item = R"({"ok":false,"msg":"素材不存在"})";
  const std::string unreadable = R"({"ok":false,"msg":"读取素材失败"})";
  struct Case {
    std::string target;
    long status;
    std::string type;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/api/material", 200, "image/png", "PNGDATA"},
      {"/api/material?s=0&i=0&a=1", 200, "audio/mpeg", "MP3DATA"},
      {"/api/material?i=0&a=2&a=1&a=0", 200, "audio/mpeg", "MP3DATA"},
      {"/api/material?i=1", 200, "audio/mpeg", "ONLYMP3"},
      {"/api/material?i=2&a=1", 200, "image/png", "PIC"},
      {"/api/material?i=3", 200, "application/octet-stream", "MKV"},
      {"/api/material?i=4", 200, "video/mp4", "0123456789"},
      {"/api/material?s=abc&i=+4", 200, "video/mp4", "0123456789"},
      {"/api/material?s=-1&i=4", 200, "video/mp4", "0123456789"},
      {"/api/material?i=2?i=4", 200, "image/png", "PIC"},
      {"/api/material?i=5", 404, "application/json; charset=utf-8", unreadable},
      {"/api/material?i=6", 404, "application/json; charset=utf-8", unreadable},
      {"/api/material?i=7", 404, "application/json; charset=utf-8", unreadable},  // would leave the room
      {"/api/material?i=8", 404, "application/json; charset=utf-8", unreadable},  // a folder
      {"/api/material?s=1", 404, "application/json; charset=utf-8", unreadable},  // section path leaves the room
      {"/api/material?i=9", 404, "application/json; charset=utf-8", missing_item},
      {"/api/material?s=2", 404, "application/json; charset=utf-8", missing_item},
      {"/api/material?s=+3", 404, "application/json; charset=utf-8", missing_item},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResult r = http(port, "GET", c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content_type, c.type);
    EXPECT_EQ(r.body, c.body);
    if (c.status == 200) {
      EXPECT_EQ(r.headers["cache-control"], "no-cache");
      EXPECT_EQ(r.headers["accept-ranges"], "bytes");
    }
  }
}

TEST_F(FilesTest, MaterialRangesAnswer206) {
  struct Case {
    std::string range;
    long status;
    std::string body;
    std::string content_range;
  };
  const std::vector<Case> cases = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
      {"bytes=4-", 206, "456789", "bytes 4-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes=10-", 416, "", "bytes */10"},
      {"bytes=0-1,4-5", 200, "0123456789", ""},
      {"items=0-1", 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    HttpResult r = http(port, "GET", "/api/material?i=4", {"Range: " + c.range});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers["content-range"], c.content_range);
  }
}

TEST_F(FilesTest, LargeMaterialIsStreamedWhole) {
  std::string big;
  for (int n = 0; n < 300000; ++n) big += std::to_string(n % 10);
  big += std::string(3 << 20, 'z');
  write(room_folder() / "开场" / "Clip.MP4", big);
  HttpResult r = http(port, "GET", "/api/material?i=4");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == big) << r.body.size();
  HttpResult part = http(port, "GET", "/api/material?i=4", {"Range: bytes=100000-100009"});
  EXPECT_EQ(part.body, big.substr(100000, 10));
}

TEST(MaterialRules, QueryAndMime) {
  EXPECT_EQ(parse_material_query("/api/material?s=99999999999999999999&i=3").s, 0u);
  EXPECT_EQ(parse_material_query("/api/material?s&i=3").i, 3u);
  EXPECT_TRUE(parse_material_query("/api/material?a=1&a=0").audio);
  for (auto [name, type] : std::vector<std::pair<std::string, std::string>>{
           {"a.JPEG", "image/jpeg"}, {"a.webm", "video/webm"}, {"a.mov", "video/quicktime"},
           {"a.avi", "video/x-msvideo"}, {"a.m4a", "audio/mp4"}, {"a.flac", "audio/flac"},
           {".png", "application/octet-stream"}, {"png", "application/octet-stream"}})
    EXPECT_EQ(material_mime(name), type) << name;
}

TEST_F(FilesTest, MouseRecordings) {
  SseReader page(port);
  ASSERT_TRUE(page.wait_for("\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return server->event_stream_clients() == 1; }));
  fs::path file = room_folder() / "开场" / ".mouserec.json";

  HttpResult none = post(port, "/api/mouserec", R"({"cmd":"get","sec":0})");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.content_type, "application/json");
  EXPECT_EQ(none.body, "[]");

  EXPECT_EQ(post(port, "/api/mouserec", R"({"cmd":"save","sec":-1})").body, R"({"ok":true,"msg":"已保存录制"})");
  EXPECT_EQ(slurp(file), "[]");
  EXPECT_EQ(post(port, "/api/mouserec", R"({"cmd":"save","sec":1.5,"actions":{"t": [1, 2.5, "x"]}})").status, 200);
  EXPECT_EQ(slurp(file), R"({"t":[1,2.5,"x"]})");
  EXPECT_EQ(post(port, "/api/mouserec", R"({"cmd":"get"})").body, R"({"t":[1,2.5,"x"]})");
  // Written through a temporary name: nothing else is left in the folder.
  size_t entries = 0;
  for (auto& e : fs::directory_iterator(room_folder() / "开场"))
    if (e.path().filename().string().starts_with(".mouserec")) ++entries;
  EXPECT_EQ(entries, 1u);

  EXPECT_EQ(post(port, "/api/mouserec", R"({"cmd":"clear","sec":0})").body, R"({"ok":true,"msg":"已清除录制"})");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(post(port, "/api/mouserec", R"({"cmd":"clear","sec":0})").body, R"({"ok":true,"msg":"已清除录制"})");

  // A section whose folder does not exist yet.
  EXPECT_EQ(post(port, "/api/mouserec", R"({"cmd":"save","sec":2,"actions":[1]})").status, 200);
  EXPECT_EQ(slurp(room_folder() / "新小节" / ".mouserec.json"), "[1]");
  // A section path that would leave the room folder writes nothing.
  EXPECT_EQ(post(port, "/api/mouserec", R"({"cmd":"save","sec":1})").body,
            R"({"ok":false,"msg":"保存失败"})");
  EXPECT_FALSE(fs::exists(workspace / "外面" / ".mouserec.json"));

  EXPECT_EQ(post(port, "/api/mouserec", R"({"cmd":"nope","sec":0})").status, 400);
  EXPECT_EQ(post(port, "/api/mouserec", R"({"cmd":"nope","sec":0})").body, R"({"ok":false,"msg":"未知命令"})");
  HttpResult out_of_range = post(port, "/api/mouserec", R"({"cmd":"nope","sec":3})");
  EXPECT_EQ(out_of_range.status, 404);
  EXPECT_EQ(out_of_range.body, R"({"ok":false,"msg":"小节不存在"})");
  // Not JSON: an empty request on section 0.
  EXPECT_EQ(post(port, "/api/mouserec", "garbage").body, R"({"ok":false,"msg":"未知命令"})");

  const std::string frame = "data: {\"type\":\"outline_updated\"}\n\n";
  EXPECT_TRUE(page.wait_for(frame + frame + frame + frame + frame + frame));
}

// The recording file's bytes: the page's value compact, every object's
// members in the byte order of their UTF-8 names (not the page's order, nor
// UTF-16 order), a name given twice with its last value; "get" gives them back.
TEST_F(FilesTest, ARecordingIsStoredWithTheMembersOfEveryObjectSorted) {
  const fs::path file = room_folder() / "开场" / ".mouserec.json";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"z":1,"a":[1,{"y":2,"b":3}]})", R"({"a":[1,{"b":3,"y":2}],"z":1})"},
      {R"([{"t":0,"via":"pointer","action":"show"},{"t":120,"via":"action","action":"key","key":"ctrl+shift+a"}])",
       R"([{"action":"show","t":0,"via":"pointer"},{"action":"key","key":"ctrl+shift+a","t":120,"via":"action"}])"},
      {R"({"😀":1,"！":2,"é":3,"z":4,"Z":5})", R"({"Z":5,"z":4,"é":3,"！":2,"😀":1})"},
      {R"({"sec":1,"s":{"item_key":2,"item":3}})", R"({"s":{"item":3,"item_key":2},"sec":1})"},
      {R"({ "b" : 1 , "a" : [ ] , "b" : { "d" : null , "c" : true } })", R"({"a":[],"b":{"c":true,"d":null}})"},
      {R"([1,"x",2.5,[{"b":0,"a":0}]])", R"([1,"x",2.5,[{"a":0,"b":0}]])"},
  };
  for (const auto& [actions, stored] : cases) {
    SCOPED_TRACE(actions);
    EXPECT_EQ(post(port, "/api/mouserec", R"({"cmd":"save","sec":0,"actions":)" + actions + "}").body,
              R"({"ok":true,"msg":"已保存录制"})");
    EXPECT_EQ(slurp(file), stored);
    EXPECT_EQ(post(port, "/api/mouserec", R"({"cmd":"get","sec":0})").body, stored);
  }
}

// A recording the disk refuses: on a write-protected workspace neither a save
// nor a clear is answered as done, and the recording stays as it was (the
// editor's 🎬 mark with it); on a full disk the save says so, and a clear
// (which frees room) still clears.
TEST_F(FilesTest, ARecordingTheDiskRefusesIsNeverAnsweredAsDone) {
  const fs::path file = room_folder() / "开场" / ".mouserec.json";
  ASSERT_EQ(post(port, "/api/mouserec", R"({"cmd":"save","sec":0,"actions":[1,2]})").body,
            R"({"ok":true,"msg":"已保存录制"})");
  {
    velmora::testing::DiskFull full;
    EXPECT_EQ(post(port, "/api/mouserec", R"({"cmd":"save","sec":0,"actions":[3]})").body,
              R"({"ok":false,"msg":"保存失败"})");
  }
  EXPECT_EQ(slurp(file), "[1,2]");
  {
    velmora::testing::ReadOnlyMount read_only(workspace);
    if (!read_only.skip_reason().empty()) GTEST_SKIP() << read_only.skip_reason();
    EXPECT_EQ(post(port, "/api/mouserec", R"({"cmd":"clear","sec":0})").body,
              R"({"ok":false,"msg":"清除失败：)" + room::os_error_text(EROFS) + R"("})");
    EXPECT_EQ(post(port, "/api/mouserec", R"({"cmd":"save","sec":0,"actions":[4]})").body,
              R"({"ok":false,"msg":"保存失败"})");
    EXPECT_EQ(slurp(file), "[1,2]");
  }
  {
    velmora::testing::DiskFull full;
    EXPECT_EQ(post(port, "/api/mouserec", R"({"cmd":"clear","sec":0})").body, R"({"ok":true,"msg":"已清除录制"})");
  }
  EXPECT_FALSE(fs::exists(file));
}

// The room is saved while a recording is being written: its section retitled
// (the folder renamed) or deleted with its folder. The recording goes into the
// folder the section has then, or the save answers why it failed; the old name is
// never made again, and a fresh load finds the recording in its section.
class RecordingRaceTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    Room room;
    room.name = "演示";
    Section a;
    a.title = a.path = "开场";
    a.items = {served_item({"logo.png"})};
    room.sections = {a};
    make_state(room);
    write(room_folder() / "开场" / "logo.png", "PNG");
    ASSERT_TRUE(room::write_room_outline(workspace.string(), "演示", room.sections));
    // The save comes between the start of the recording's save and its end.
    section_folders = [this](AppState& state) {
      room::SectionFolders real = room::section_folders(state);
      room::SectionFolders f = real;
      f.place = [this, real, &state](const room::SectionFolderAt& at, const room::PlaceFn& fn) {
        save_meanwhile(state);
        return real.place(at, fn);
      };
      return f;
    };
    start();
  }
  // save_room's file work under the lock, then the reload.
  void save_meanwhile(AppState& state) {
    auto lock = state.lock_main();
    std::vector<Section> secs = state.room.sections;
    if (delete_section) {
      secs.clear();
      fs::remove_all(room_folder() / "开场");
    } else {
      secs[0].title = "开场改";
    }
    Status st = room::save_room_files(workspace.string(), "演示", secs, state.material_states);
    EXPECT_TRUE(st) << st.error();
    state.room.sections = room::load_room_outline(workspace.string(), "演示").sections;
  }
  bool delete_section = false;
};

TEST_F(RecordingRaceTest, TheRecordingFollowsItsSectionRenamedMeanwhile) {
  EXPECT_EQ(post(port, "/api/mouserec", R"({"cmd":"save","sec":0,"actions":[1,2]})").body,
            R"({"ok":true,"msg":"已保存录制"})");
  EXPECT_FALSE(fs::exists(room_folder() / "开场"));
  const Room loaded = room::load_room_outline(workspace.string(), "演示");
  ASSERT_EQ(loaded.sections.size(), 1u);
  EXPECT_EQ(loaded.sections[0].path, "开场改");
  EXPECT_EQ(slurp(room_folder() / "开场改" / ".mouserec.json"), "[1,2]");
  EXPECT_EQ(slurp(room_folder() / "开场改" / "logo.png"), "PNG");
  for (const fs::path& f : {room_folder(), workspace})
    for (const auto& e : fs::directory_iterator(f))
      EXPECT_FALSE(e.path().filename().string().starts_with(room::kWriteTempPrefix)) << e.path();
}

TEST_F(RecordingRaceTest, ARecordingOfASectionDeletedMeanwhileIsNotSaved) {
  delete_section = true;
  EXPECT_EQ(post(port, "/api/mouserec", R"({"cmd":"save","sec":0,"actions":[1,2]})").body,
            R"({"ok":false,"msg":"保存失败"})");
  EXPECT_FALSE(fs::exists(room_folder() / "开场"));
  for (const fs::path& f : {room_folder(), workspace})
    for (const auto& e : fs::directory_iterator(f))
      EXPECT_FALSE(e.path().filename().string().starts_with(room::kWriteTempPrefix)) << e.path();
}

// The operator moves on through the program's own room functions between the
// start of a recording's save and its end: the editor's save deletes the
// section (its folder stays on disk, named by no section), or the room is
// switched. A recording is saved only into a folder a section of its own room
// names.
class RecordingMovesOnTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    env_.set("XDG_CONFIG_HOME", (tmp.path() / "cfg").c_str());
    Room room;
    room.name = "演示";
    Section a, b;
    a.title = a.path = "开场";
    a.items = {served_item({"logo.png"})};
    b.title = b.path = "产品";
    b.items = {served_item({"b.png"})};
    room.sections = {a, b};
    AppConfig config;
    config.rooms = {"演示", "其他"};
    make_state(room, config);
    write(folder() / "开场" / "logo.png", "PNG");
    write(folder() / "产品" / "b.png", "PNG");
    fs::create_directories(workspace / "直播间_其他");
    ASSERT_TRUE(room::write_room_outline(workspace.string(), "演示", room.sections));
    section_folders = [this](AppState& state) {
      room::SectionFolders real = room::section_folders(state);
      room::SectionFolders f = real;
      f.place = [this, real, &state](const room::SectionFolderAt& at, const room::PlaceFn& fn) {
        meanwhile(state);
        return real.place(at, fn);
      };
      return f;
    };
    start();
  }
  fs::path folder() const { return workspace / "直播间_演示"; }
  velmora::testing::EnvGuard env_;
  std::function<void(AppState&)> meanwhile;
};

TEST_F(RecordingMovesOnTest, ASectionTheEditorsSaveDeletedGetsNoRecording) {
  meanwhile = [](AppState& state) {
    SectionDto kept;
    kept.title = kept.path = "产品";
    kept.self_control = "点击显示";
    kept.when_next_show = "仍然显示";
    ItemDto it;
    it.id = 1;
    it.desc = "乙";
    it.files = {"b.png"};
    kept.items = {it};
    auto saved = room::save_room(state, {kept}, room::default_room_hooks(state));
    EXPECT_TRUE(saved) << saved.error();
  };
  EXPECT_EQ(post(port, "/api/mouserec", R"({"cmd":"save","sec":0,"actions":[1,2]})").body,
            R"({"ok":false,"msg":"保存失败"})");
  EXPECT_EQ(slurp(folder() / "开场" / "logo.png"), "PNG");  // the leftover folder, untouched
  EXPECT_FALSE(fs::exists(folder() / "开场" / ".mouserec.json"));
  for (const fs::path& f : {folder(), workspace})
    for (const auto& e : fs::directory_iterator(f))
      EXPECT_FALSE(e.path().filename().string().starts_with(room::kWriteTempPrefix)) << e.path();
}

TEST_F(RecordingMovesOnTest, ARecordingFinishedAfterARoomSwitchIsSavedInItsOwnRoom) {
  meanwhile = [](AppState& state) {
    Status switched = room::switch_room_files(state, "其他");
    EXPECT_TRUE(switched) << switched.error();
  };
  EXPECT_EQ(post(port, "/api/mouserec", R"({"cmd":"save","sec":0,"actions":[1,2]})").body,
            R"({"ok":true,"msg":"已保存录制"})");
  EXPECT_EQ(slurp(folder() / "开场" / ".mouserec.json"), "[1,2]");
  {
    auto lock = app->lock_main();
    EXPECT_EQ(app->room.name, "其他");
  }
  for (const fs::path& f : {folder(), workspace})
    for (const auto& e : fs::directory_iterator(f))
      EXPECT_FALSE(e.path().filename().string().starts_with(room::kWriteTempPrefix)) << e.path();
}

// The workspace is changed between the start of the save and its end: on
// one file system the rooms are renamed, to another one (tmpfs) copied with
// new folder identities. The recording lands in its section of the moved room
// either way, and no temporary is left in either workspace or the section.
TEST_F(RecordingMovesOnTest, ARecordingFinishedAfterAWorkspaceMoveLandsInTheMovedRoom) {
  std::optional<velmora::testing::TempDir> shm;
  struct stat here {}, there {};
  if (::stat("/dev/shm", &there) == 0 && ::access("/dev/shm", W_OK) == 0 && ::stat(workspace.c_str(), &here) == 0 &&
      here.st_dev != there.st_dev)
    shm.emplace("/dev/shm");
  std::vector<std::pair<const char*, fs::path>> targets = {{"same file system", tmp.path() / "moved" / "ws"}};
  if (shm) targets.push_back({"another file system", shm->path() / "ws"});
  else ADD_FAILURE() << "no second file system (/dev/shm) for the copying move";
  const fs::path home = workspace;
  int n = 0;
  for (const auto& [kind, moved] : targets) {
    SCOPED_TRACE(kind);
    const std::string actions = "[" + std::to_string(++n) + "]";
    meanwhile = [&](AppState& state) {
      auto changed = room::set_workspace(state, moved.string(), room::default_room_hooks(state));
      EXPECT_TRUE(changed) << changed.error();
    };
    EXPECT_EQ(post(port, "/api/mouserec", R"({"cmd":"save","sec":0,"actions":)" + actions + "}").body,
              R"({"ok":true,"msg":"已保存录制"})");
    const fs::path section = moved / "直播间_演示" / "开场";
    EXPECT_EQ(slurp(section / "logo.png"), "PNG");
    EXPECT_TRUE(fs::is_regular_file(section / ".mouserec.json") && slurp(section / ".mouserec.json") == actions);
    EXPECT_FALSE(fs::exists(folder()));
    for (const fs::path& f : {home, moved, section})
      for (const auto& e : fs::directory_iterator(f))
        EXPECT_FALSE(e.path().filename().string().starts_with(room::kWriteTempPrefix)) << e.path();
    meanwhile = [](AppState&) {};
    auto back = room::set_workspace(*app, home.string(), room::default_room_hooks(*app));
    ASSERT_TRUE(back) << back.error();
  }
}

// Symbolic links in a room (a folder synced from elsewhere may carry them)
// never lead a request out of it; links that stay inside still work.
TEST_F(FilesTest, LinksOutOfTheRoomAreNeverFollowed) {
  fs::path sec = room_folder() / "开场";
  write(tmp.path() / "elsewhere" / "private.txt", "PRIVATE");
  fs::create_directories(tmp.path() / "elsewhere" / "folder");
  fs::remove(sec / "logo.png");
  fs::create_symlink(tmp.path() / "elsewhere" / "private.txt", sec / "logo.png");
  fs::remove(sec / "pic.png");
  fs::create_symlink(sec / "Clip.MP4", sec / "pic.png");  // inside the room
  fs::remove(sec / "only.mp3");
  fs::create_symlink("../../../elsewhere/private.txt", sec / "only.mp3");  // relative, out
  const std::string unreadable = R"({"ok":false,"msg":"读取素材失败"})";
  struct Case {
    std::string target;
    long status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/api/material?i=0", 404, unreadable},
      {"/api/material?i=1", 404, unreadable},
      {"/api/material?i=2", 200, "0123456789"},
      {"/api/material?i=0&a=1", 200, "MP3DATA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResult r = http(port, "GET", c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }

  // A recording that is a link out of the room reads as none.
  fs::create_symlink(tmp.path() / "elsewhere" / "private.txt", sec / ".mouserec.json");
  EXPECT_EQ(post(port, "/api/mouserec", R"({"cmd":"get","sec":0})").body, "[]");
  // A section folder that is a link out of the room is neither written nor cleared.
  fs::create_directory_symlink(tmp.path() / "elsewhere" / "folder", room_folder() / "新小节");
  EXPECT_EQ(post(port, "/api/mouserec", R"({"cmd":"save","sec":2,"actions":[1]})").body,
            R"({"ok":false,"msg":"保存失败"})");
  EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere" / "folder" / ".mouserec.json"));
  write(tmp.path() / "elsewhere" / "folder" / ".mouserec.json", "KEEP");
  EXPECT_EQ(post(port, "/api/mouserec", R"({"cmd":"clear","sec":2})").status, 200);
  EXPECT_EQ(slurp(tmp.path() / "elsewhere" / "folder" / ".mouserec.json"), "KEEP");
  EXPECT_EQ(slurp(tmp.path() / "elsewhere" / "private.txt"), "PRIVATE");
}

// A recording is parsed and written on its own worker: while one is still
// being saved (its worker provably busy), taps are answered, and the
// recording is saved whole afterwards, in order with the next request.
TEST_F(FilesTest, ATapIsAnsweredWhileARecordingIsSaved) {
  Gate worker_held;
  server->recordings().post([&] { worker_held.wait(); });
  std::string actions = "[";
  for (int n = 0; n < 20000; ++n)
    actions += std::string(n ? "," : "") + R"({"body":{"action":"rmove","x":0.5,"y":0.25},"t":)" +
               std::to_string(n) + R"(,"via":"pointer"})";
  actions += "]";
  std::atomic<bool> saved{false};
  HttpResult save_answer;
  std::thread saver([&] {
    save_answer = post(port, "/api/mouserec", R"({"cmd":"save","sec":0,"actions":)" + actions + "}");
    saved = true;
  });
  struct Joiner {
    std::function<void()> fn;
    ~Joiner() { fn(); }
  } joiner{[&] {
    worker_held.open();
    if (saver.joinable()) saver.join();
    eventually([&] { return server->recordings().pending() == 0; });  // done with this test's locals
  }};
  ASSERT_TRUE(eventually([&] { return server->recordings().pending() == 2; }));

  HttpResult tap = post_with_main("/api/action", R"({"action":"key","key":"k1"})");
  EXPECT_EQ(tap.status, 200);
  EXPECT_TRUE(eventually([&] {
    host.run_pending();
    return engine->calls().size() == 1;
  }));
  EXPECT_FALSE(saved);
  EXPECT_FALSE(fs::exists(room_folder() / "开场" / ".mouserec.json"));

  worker_held.open();
  saver.join();
  EXPECT_EQ(save_answer.body, R"({"ok":true,"msg":"已保存录制"})");
  EXPECT_EQ(slurp(room_folder() / "开场" / ".mouserec.json"), actions);
  EXPECT_EQ(post(port, "/api/mouserec", R"({"cmd":"get","sec":0})").body, actions);
}

// `v` with the members of every object in the byte order of their names, a
// name given twice with its last value: how a recording is stored.
json::Value sorted_members(const json::Value& v) {
  if (v.is_array()) {
    std::vector<json::Value> items;
    for (const json::Value& i : v.items()) items.push_back(sorted_members(i));
    return json::Value::array(std::move(items));
  }
  if (!v.is_object()) return v;
  std::map<std::string, json::Value> by_name;
  for (const auto& [name, value] : v.members()) by_name.insert_or_assign(name, sorted_members(value));
  return json::Value::object({by_name.begin(), by_name.end()});
}

// The recording route reads its body without a document tree; what it takes
// from a body is what the generic reader takes from it, written with sorted
// members.
TEST(RecordingRequest, ReadsAsTheGenericReaderDoes) {
  const std::vector<std::string> bodies = {
      R"({"cmd":"save","sec":2,"actions":[{"t":1,"b":{"x":0.5,"y":1e2,"z":-0.0}},[],{},"a\"b\\c\u00e9\n\u0001\/",null,true,false]})",
      R"({"actions":{"k":[1,[2,[3]]]},"cmd":"save"})",
      R"( { "cmd" : "save" , "actions" : [ 1 , 2 ] , "sec" : 0 } )",
      R"({"cmd":"save","actions":"only text"})",
      R"({"cmd":"save","actions":12.50})",
      R"({"cmd":"save","actions":1E400})",
      R"({"cmd":"save","actions":-7})",
      R"({"cmd":"save","actions":18446744073709551615})",
      R"({"cmd":"save","actions":null})",
      R"({"cmd":"save"})",
      R"({"cmd":"save","actions":[1],"actions":[2]})",
      R"({"cmd":5,"cmd":"get"})",
      R"({"cmd":"get","sec":3,"sec":4})",
      R"({"sec":-1})",
      R"({"sec":1.5})",
      R"({"sec":18446744073709551615})",
      R"({"sec":"2"})",
      R"({"x":{"cmd":"get","sec":3,"actions":[9]}})",
      R"([{"cmd":"get"}])",
      R"("cmd")",
      R"({"cmd":"save","actions":[1,2)",
      R"({"cmd":"save"} x)",
      "",
      "\xEF\xBB\xBF{\"cmd\":\"get\"}",
      "{\"cmd\":\"g\xff\"}",
      "{\"cmd\":\"save\",\"actions\":" + std::string(127, '[') + std::string(127, ']') + "}",
      "{\"cmd\":\"save\",\"actions\":" + std::string(128, '[') + std::string(128, ']') + "}",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.size() > 200 ? body.substr(0, 40) + "..." : body);
    json::Value generic = parse_body(body).value_or(json::Value::object());
    RecordingRequest got = read_recording_request(body);
    EXPECT_EQ(got.cmd, text_field(generic, "cmd"));
    EXPECT_EQ(got.sec, index_field(generic, "sec").value_or(0));
    const json::Value* actions = generic.is_object() ? generic.find("actions") : nullptr;
    ASSERT_EQ(got.actions.has_value(), actions != nullptr);
    if (actions) {
      EXPECT_EQ(*got.actions, json::dump_compact(sorted_members(*actions)));
    }
  }
}

// Names given twice and NUL bytes, read by both readers: the last of a name
// wins at every depth (an object inside "actions" keeps each name once, in
// its sorted place), and a NUL byte anywhere makes the body no JSON.
TEST(RecordingRequest, DuplicateNamesAndNulBytesReadAlikeInBothReaders) {
  struct Case {
    std::string body;
    std::string cmd;
    uint64_t sec;
    std::optional<std::string> actions;
  };
  using std::string_literals::operator""s;
  const std::vector<Case> cases = {
      {R"({"cmd":"get","cmd":"save","actions":[1],"actions":[2],"sec":1,"sec":2})", "save", 2, "[2]"},
      {R"({"cmd":"save","cmd":5,"sec":3,"sec":-1})", "", 0, std::nullopt},
      {R"({"actions":{"a":1,"b":2,"a":3}})", "", 0, R"({"a":3,"b":2})"},
      {R"({"actions":[{"t":1,"p":{"x":1,"y":2,"x":[3,{"q":1,"q":2}]},"t":4},{"t":5}]})", "", 0,
       R"([{"p":{"x":[3,{"q":2}],"y":2},"t":4},{"t":5}])"},
      {R"({"actions":{"a":{"k":1,"k":2},"a":{"m":[1,1]}}})", "", 0, R"({"a":{"m":[1,1]}})"},
      {R"({"actions":[{"a":1,"a":2}]})", "", 0, R"([{"a":2}])"},
      {[] {
         std::string many = R"({"actions":{)";
         for (int k = 0; k < 40; ++k) many += (k ? ",\"k" : "\"k") + std::to_string(k % 29) + "\":" + std::to_string(k);
         return many + "}}";
       }(),
       "", 0,
       [] {
         std::map<std::string, int> last;  // in byte order: k0, k1, k10, ..., k19, k2, k20, ...
         for (int k = 0; k < 40; ++k) last["k" + std::to_string(k % 29)] = k;
         std::string once = "{";
         for (const auto& [name, value] : last) once += (once.size() > 1 ? ",\"" : "\"") + name + "\":" + std::to_string(value);
         return once + "}";
       }()},
      {"{\"cmd\":\"get\"}\0"s, "", 0, std::nullopt},
      {"{\"cmd\":\"get\",\"sec\":1}\0{\"cmd\":\"save\"}"s, "", 0, std::nullopt},
      {"{\"cmd\":\"get\",\0\"sec\":1}"s, "", 0, std::nullopt},
      {"{\"cmd\":\"save\",\"actions\":[\"a\0b\"]}"s, "", 0, std::nullopt},
      {"\0"s, "", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.body));
    std::optional<json::Value> parsed = parse_body(c.body);
    json::Value generic = parsed.value_or(json::Value::object());
    const json::Value* generic_actions = generic.find("actions");
    EXPECT_EQ(text_field(generic, "cmd"), c.cmd);
    EXPECT_EQ(index_field(generic, "sec").value_or(0), c.sec);
    EXPECT_EQ(generic_actions ? std::optional(json::dump_compact(sorted_members(*generic_actions))) : std::nullopt,
              c.actions);
    RecordingRequest got = read_recording_request(c.body);
    EXPECT_EQ(got.cmd, c.cmd);
    EXPECT_EQ(got.sec, c.sec);
    EXPECT_EQ(got.actions, c.actions);
    if (c.body.find('\0') != std::string::npos) {
      EXPECT_FALSE(parsed);
    }
  }
}

}  // namespace
}  // namespace velmora::web_server::testing
