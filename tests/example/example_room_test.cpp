// The example room and sample materials against a loopback download server.
#include "example/example_room.h"
#include "lib/endpoints.h"

#include <gtest/gtest.h>

#include "fakes/mock_http_server.h"
#include "fakes/operator_text.h"
#include "room/run_confirm.h"
#include "room_share/room_share_fixture.h"
#include "workspace/room_ops.h"

namespace velmora::example {
namespace {

namespace fs = std::filesystem;
using testing::MockChunk;
using testing::MockResponse;
using testing::slurp;
using testing::tree;
using testing::write;

const std::string kName(kExampleRoomName);

class ExampleRoom : public testing::WorkspaceFixture {
 protected:
  void SetUp() override {
    WorkspaceFixture::SetUp();
    const fs::path z = tmp.path() / "example.zip";
    testing::make_zip(z, {{"直播间_" + kName + "/直播间_" + kName + "_大纲.md", room::new_room_outline(kName)},
                          {"直播间_" + kName + "/s/go.open", "#!run\necho hi\n"},
                          {"直播间_" + kName + "/s/a.png", "a"}});
    archive = slurp(z);
    env.state = state.get();
    env.base_url = server.url();
    env.arrival = hooks;
    env.post_main = [this](std::function<void()> fn) { posted.push_back(std::move(fn)); };
    env.switch_room = [this](const std::string& name) {
      switched.push_back(name);
      (void)room::switch_room_files(*state, name);
    };
    env.spawn = [](std::function<void()>) { return false; };
  }
  // Runs what was posted to the "main thread".
  void run_posted() {
    auto fns = std::move(posted);
    posted.clear();
    for (auto& f : fns) f();
  }
  std::string current() {
    auto lock = state->lock_main();
    return state->config.current_room;
  }

  testing::MockHttpServer server;
  std::string archive;
  ExampleEnv env;
  std::vector<std::function<void()>> posted;
  std::vector<std::string> switched;
};

TEST_F(ExampleRoom, AFreshWorkspaceSwitchesToTheExampleAndDropsTheDefaultRoom) {
  server.on("/download/example-room.zip", MockResponse::text(200, archive));
  ASSERT_TRUE(download_example_room(env, ws));
  EXPECT_TRUE(example_room_exists(ws));
  EXPECT_EQ(rooms(), (std::vector<std::string>{"直播间1", kName}));
  run_posted();
  EXPECT_EQ(switched, std::vector<std::string>{kName});
  EXPECT_EQ(current(), kName);
  EXPECT_EQ(rooms(), std::vector<std::string>{kName});
  EXPECT_FALSE(fs::exists(room::room_dir(ws, "直播间1")));
  EXPECT_TRUE(leftovers().empty());
  // The arrived run file waits for confirmation.
  auto list = room::read_run_list(room::room_dir(ws, kName));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].file, "go.open");
  // A second check finds the outline and sends nothing.
  const size_t requests = server.request_count();
  ASSERT_TRUE(download_example_room(env, ws));
  EXPECT_EQ(server.request_count(), requests);
}

// Without a download server the check starts no task (and so sends nothing);
// with one, a workspace without the example starts the download.
TEST_F(ExampleRoom, TheCheckStartsADownloadOnlyWithAServerAddress) {
  int spawned = 0;
  env.spawn = [&spawned](std::function<void()>) { return ++spawned, true; };
  env.base_url.clear();
  ensure_example_room(env, ws);
  EXPECT_EQ(spawned, 0);
  env.base_url = server.url();
  ensure_example_room(env, ws);
  EXPECT_EQ(spawned, 1);
}

TEST_F(ExampleRoom, ATouchedOrOtherCurrentRoomOnlyGetsTheExampleAppended) {
  struct Case {
    const char* label;
    std::function<void()> touch;
    std::string current;
  };
  const std::vector<Case> cases = {
      {"outline edited", [this] { write(room::outline_path(ws, "直播间1"), "# mine\n"); }, "直播间1"},
      {"a file the outline does not name", [this] { write(room::room_dir(ws, "直播间1") / "notes.txt", "x"); }, "直播间1"},
      {"another room is current", [this] {
         room::ensure_room_outline(ws, "B");
         auto lock = state->lock_main();
         state->config.rooms.push_back("B");
         state->config.current_room = "B";
       }, "B"},
  };
  server.on("/download/example-room.zip", MockResponse::text(200, archive));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(ws);
    switched.clear();
    posted.clear();
    SetUp();
    server.on("/download/example-room.zip", MockResponse::text(200, archive));
    c.touch();
    ASSERT_TRUE(download_example_room(env, ws));
    run_posted();
    EXPECT_TRUE(switched.empty());
    EXPECT_EQ(current(), c.current);
    EXPECT_EQ(rooms().back(), kName);
    EXPECT_TRUE(fs::exists(room::outline_path(ws, "直播间1")));
  }
}

// The example room on air, loaded after its folder went away (moved aside or
// deleted by hand): the check fills nothing in its name, at start and at a
// later check, and asks the server nothing. Once the room is loaded with a
// folder again, the check goes on as before.
TEST_F(ExampleRoom, TheRoomOnAirLoadedWithoutItsFolderIsNeverFilled) {
  server.on("/download/example-room.zip", MockResponse::text(200, archive));
  room::ensure_room_outline(ws, kName);
  {
    auto lock = state->lock_main();
    state->config.rooms.push_back(kName);
  }
  ASSERT_TRUE(room::switch_room_files(*state, kName));
  const fs::path folder = room::room_dir(ws, kName);
  fs::rename(folder, tmp.path() / "aside");
  room::reload_room_files(*state);
  ASSERT_TRUE(state->room.folder_missing);
  const auto before = tree(ws);
  for (int check = 0; check < 2; ++check) {
    auto refused = download_example_room(env, ws);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(tree(ws), before);
  }
  EXPECT_EQ(server.request_count(), 0u);
  run_posted();
  EXPECT_TRUE(switched.empty());

  // Another room on air: the example comes back as it always did.
  ASSERT_TRUE(room::switch_room_files(*state, "直播间1"));
  ASSERT_TRUE(download_example_room(env, ws));
  EXPECT_TRUE(example_room_exists(ws));
}

TEST_F(ExampleRoom, AnOutlineLessExampleFolderIsKeptAside) {
  write(room::room_dir(ws, kName) / "mine.txt", "the operator's");
  server.on("/download/example-room.zip", MockResponse::text(200, archive));
  ASSERT_TRUE(download_example_room(env, ws));
  EXPECT_EQ(slurp(room::room_dir(ws, kName + "-备份1") / "mine.txt"), "the operator's");
  EXPECT_TRUE(example_room_exists(ws));
}

TEST_F(ExampleRoom, FailuresLeaveTheWorkspaceAsItWas) {
  struct Case {
    const char* label;
    MockResponse answer;
    std::string error_start;
    bool network = false;  // the network's failure, told in Chinese after the head
  };
  MockResponse stall;
  // The rest never comes within the case (the delay ends with the server).
  stall.chunks = {MockChunk{archive.substr(0, 10)}, MockChunk{archive.substr(10), std::chrono::seconds(60)}};
  MockResponse cut = MockResponse::text(200, archive.substr(0, 40));
  cut.content_length = archive.size();
  cut.close_early = true;
  const std::vector<Case> cases = {
      {"404", MockResponse::text(404, "no"), "下载响应异常: HTTP 404 Not Found"},
      {"broken zip", MockResponse::text(200, "PK this is no archive"), "打开 zip 失败: "},
      {"cut off", cut, "读取内容失败: 下载中途断开了", true},
      {"stall past the limit", stall, "读取内容失败: 下载太慢或停住了", true},
  };
  env.stall_seconds = 1;
  const auto before = tree(ws);
  const std::string before_json = app_json();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    server.on("/download/example-room.zip", c.answer);
    auto r = download_example_room(env, ws);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
    if (c.network) EXPECT_FALSE(testing::has_english_word(testing::outside_brackets(r.error()))) << r.error();
    EXPECT_EQ(tree(ws), before);
    EXPECT_EQ(app_json(), before_json);
    EXPECT_TRUE(posted.empty());
    EXPECT_EQ(list_changed.load(), 0);
  }
}

// The workspace changed (or is being moved) while the archive came: the room
// is not left in the old workspace unlisted (where no later check would fetch
// it again): it goes, and a sample folder it moved aside comes back.
TEST_F(ExampleRoom, AWorkspaceChangedMeanwhileGetsNothingAndKeepsItsList) {
  write(room::room_dir(ws, "Velmora示例") / "旧素材.png", "kept");  // a sample folder without its outline
  const auto before = tree(ws);
  const std::string before_json = app_json();
  server.on("/download/example-room.zip", MockResponse::text(200, archive));
  for (bool moving : {false, true}) {
    SCOPED_TRACE(moving ? "during the move" : "after the change");
    {
      auto lock = state->lock_main();
      if (moving) state->workspace_moving = true;
      else state->config.workspace = (tmp.path() / "other").string();
    }
    auto r = download_example_room(env, ws);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "工作目录在下载期间已更改，示例直播间没有放进去");
    EXPECT_FALSE(example_room_exists(ws));
    EXPECT_EQ(tree(ws), before);
    EXPECT_EQ(rooms(), std::vector<std::string>{"直播间1"});
    EXPECT_EQ(app_json(), before_json);
    EXPECT_TRUE(posted.empty());
    auto lock = state->lock_main();
    state->config.workspace = ws;
    state->workspace_moving = false;
  }
}

TEST_F(ExampleRoom, UntouchedRules) {
  EXPECT_TRUE(is_default_room_untouched(ws, ""));
  EXPECT_FALSE(is_default_room_untouched(ws, "B"));
  EXPECT_TRUE(is_default_room_untouched(ws, "直播间1"));
  fs::remove(room::outline_path(ws, "直播间1"));
  EXPECT_TRUE(is_default_room_untouched(ws, "直播间1"));
  // Unreadable outline: switched to, but neither dropped nor deleted.
  adopt_example_room(*state, ws, {});
  EXPECT_EQ(rooms(), std::vector<std::string>{"直播间1"});
  EXPECT_TRUE(fs::exists(room::room_dir(ws, "直播间1")));
}

// --- sample materials -----------------------------------------------------------

class Samples : public testing::WorkspaceFixture {
 protected:
  void SetUp() override {
    WorkspaceFixture::SetUp();
    Section s;
    s.title = "开 场";
    s.path = "开 场";
    auto add = [&s](std::vector<std::string> files) {
      Item i;
      i.files = std::move(files);
      s.items.push_back(i);
    };
    add({"a b.png", "a b.mp3"});
    add({"missing.png"});
    add({"empty.png"});
    add({"cut.png"});
    add({".hidden.png"});
    add({"go.open"});
    add({"here.png"});
    fs::create_directories(room::room_dir(ws, "样例"));
    ASSERT_TRUE(room::write_room_outline(ws, "样例", {s}));
    {
      auto lock = state->lock_main();
      state->config.rooms.push_back("样例");  // a room of the list (add_room made it)
    }
    write(room::room_dir(ws, "样例") / "开 场" / "here.png", "already");
    server.set_fallback([](const testing::MockRequest& r) {
      const std::string p = "/download/sample/%E5%BC%80%20%E5%9C%BA/";
      if (r.target == p + "a%20b.png") return MockResponse::text(200, "png");
      if (r.target == p + "a%20b.mp3") return MockResponse::text(200, "mp3");
      if (r.target == p + "go.open") return MockResponse::text(200, "#!run\necho hi\n");
      if (r.target == p + "empty.png") return MockResponse::text(200, "");
      if (r.target == p + "cut.png") {
        MockResponse cut = MockResponse::text(200, "part");
        cut.content_length = 1000;
        cut.close_early = true;
        return cut;
      }
      return MockResponse::text(404, "no");
    });
    options.base_url = server.url();
  }
  testing::MockHttpServer server;
  SampleOptions options;
};

TEST_F(Samples, MissingFilesArriveWhatFailsLeavesNothing) {
  auto n = download_sample_materials(*state, "样例", options);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 3u);
  std::vector<std::string> targets;
  for (const auto& r : server.requests()) targets.push_back(r.target);
  const std::string p = "/download/sample/%E5%BC%80%20%E5%9C%BA/";
  EXPECT_EQ(targets, (std::vector<std::string>{p + "a%20b.png", p + "a%20b.mp3", p + "missing.png", p + "empty.png",
                                               p + "cut.png", p + "go.open"}));
  const fs::path d = room::room_dir(ws, "样例");
  EXPECT_EQ(tree(d / "开 场"), (std::map<std::string, std::string>{{"a b.png", "png"},
                                                                    {"a b.mp3", "mp3"},
                                                                    {"go.open", "#!run\necho hi\n"},
                                                                    {"here.png", "already"}}));
  EXPECT_TRUE(room::run_held(d, "#!run\necho hi\n"));
  EXPECT_TRUE(leftovers().empty());

  server.clear_requests();
  n = download_sample_materials(*state, "样例", options);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(server.request_count(), 3u);  // missing, empty, cut again
}

TEST_F(Samples, RoomNameIsCheckedAndACompleteRoomSendsNothing) {
  EXPECT_TRUE(download_sample_materials(*state, "../x", options).error().starts_with("直播间名不合法："));
  auto n = download_sample_materials(*state, "直播间1", options);  // its files are missing
  ASSERT_TRUE(n);
  room::ensure_room_outline(ws, "空");
  write(room::outline_path(ws, "空"), "# 空\n");
  server.clear_requests();
  EXPECT_EQ(*download_sample_materials(*state, "空", options), 0u);
  EXPECT_EQ(server.request_count(), 0u);
}

// Without a service address nothing can ever arrive: a room with missing
// files hears why (not a count, not "go online"); a complete room answers 0.
TEST_F(Samples, WithoutAServiceAddressTheReasonIsTheAnswer) {
  options.base_url.clear();
  auto n = download_sample_materials(*state, "直播间1", options);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), kNoSampleService);
  EXPECT_EQ(n.error().find("VELMORA"), std::string::npos);
  room::ensure_room_outline(ws, "空");
  write(room::outline_path(ws, "空"), "# 空\n");
  EXPECT_EQ(*download_sample_materials(*state, "空", options), 0u);
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace velmora::example
