#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fakes/eventually.h"
#include "fakes/dead_pid.h"
#include "fakes/disk_full.h"
#include "fakes/env_guard.h"
#include "fakes/fake_host.h"
#include "fakes/mock_http_server.h"
#include "fakes/read_only_mount.h"
#include "fakes/temp_dir.h"
#include "commands/diag_log.h"
#include "room/file_io.h"
#include "room/material_state_file.h"
#include "room/outline.h"
#include "room/room_paths.h"
#include "room/workspace_move.h"
#include "lib/build_info.h"
#include "lib/task_pool.h"
#include "room_share/room_import.h"
#include "startup/default_workspace.h"
#include "startup/leftovers.h"
#include "startup/setup.h"
#include "subtitle/speech_cache.h"
#include "state/app_state.h"
#include "settings/settings_file.h"
#include "web_server/web_server.h"

namespace velmora::startup {
namespace {

namespace fs = std::filesystem;

// A private HOME and XDG_CONFIG_HOME for each test; restored afterwards.
class StartupEnv : public ::testing::Test {
 protected:
  StartupEnv() : root_(tmp_.path()) {
    env_.set("HOME", (root_ / "home").string());
    env_.set("XDG_CONFIG_HOME", (root_ / "home/.config").string());
    // The LAN server that start-up starts takes a free port of its own.
    env_.set("VELMORA_WEB_PORT", "0");
    env_.set("VELMORA_SERVICE_URL", "http://127.0.0.1:9");  // the example room's check stays on this machine
    fs::create_directories(root_ / "home");
    // A sound-effect library in place: step 12 then starts no download task,
    // which would outlive the test's host (that step is tested on its own).
    fs::create_directories(sfx_manifest().parent_path());
    std::ofstream(sfx_manifest()) << R"({"sounds":[]})";
  }
  ~StartupEnv() override {
    web_server::stop_web_server();
    // Start-up leaves tasks behind (the example room's download check): they
    // end before this test's folders and environment go.
    EXPECT_TRUE(core_tasks().wait_idle(std::chrono::seconds(60)));
  }
  fs::path sfx_manifest() const { return root_ / "home/.config/velmora/sfx/sfx_manifest.json"; }
  fs::path app_json() const { return root_ / "home/.config/velmora/app.json"; }

  testing::TempDir tmp_;
  testing::EnvGuard env_;
  const fs::path root_;
};

TEST_F(StartupEnv, NewInstallationGetsDocumentsWorkspaceFirstRoomAndPrivateSettings) {
  AppConfig config;
  ASSERT_TRUE(ensure_default_workspace(config));
  const fs::path ws = root_ / "home/Documents/Velmora直播间";
  EXPECT_EQ(config.workspace, ws.string());
  EXPECT_EQ(config.rooms, std::vector<std::string>{"直播间1"});
  EXPECT_EQ(config.current_room, "直播间1");
  const fs::path outline = room::outline_path(config.workspace, "直播间1");
  EXPECT_TRUE(fs::is_regular_file(outline)) << outline;
  // The settings were saved at once, readable only by the user.
  struct stat st {};
  ASSERT_EQ(::stat(app_json().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const AppConfig loaded = state::load_app_config();
  EXPECT_EQ(loaded.workspace, config.workspace);
  EXPECT_EQ(loaded.rooms, config.rooms);
  EXPECT_EQ(loaded.current_room, config.current_room);
}

// A new installation whose HOME is full or read-only: the empty first room
// the editor shows says why and what to do, in place of a blank new room.
TEST_F(StartupEnv, AFirstRoomThatCannotBeMadeSaysWhy) {
  const fs::path ws = root_ / "home/Documents/Velmora直播间";
  {
    StartState start;
    {
      testing::DiskFull full;
      start = load_start_state();
    }
    ASSERT_TRUE(start.room.load_problem);
    EXPECT_EQ(*start.room.load_problem,
              room::first_room_problem_text(ws.string(), "直播间1", room::os_error_text(EFBIG)));
  }
  fs::remove_all(root_ / "home/Documents");
  fs::remove(app_json());
  testing::ReadOnlyMount read_only(root_ / "home");
  if (!read_only.skip_reason().empty()) GTEST_SKIP() << read_only.skip_reason();
  const StartState start = load_start_state();
  ASSERT_TRUE(start.room.load_problem);
  EXPECT_TRUE(start.room.load_problem->starts_with("工作区目录 ")) << *start.room.load_problem;
  EXPECT_NE(start.room.load_problem->find("「更改…」"), std::string::npos) << *start.room.load_problem;
}

TEST_F(StartupEnv, WorkspaceWithoutRoomsIsReplaced) {
  fs::create_directories(root_ / "elsewhere");
  AppConfig config;
  config.workspace = (root_ / "elsewhere").string();
  ASSERT_TRUE(ensure_default_workspace(config));
  EXPECT_EQ(config.workspace, (root_ / "home/Documents/Velmora直播间").string());
}

TEST_F(StartupEnv, RoomsWithoutWorkspaceAreReplaced) {
  AppConfig config;
  config.rooms = {"A"};
  config.current_room = "A";
  ASSERT_TRUE(ensure_default_workspace(config));
  EXPECT_EQ(config.rooms, std::vector<std::string>{"直播间1"});
}

TEST_F(StartupEnv, ExistingWorkspaceAndRoomsStayAsRead) {
  AppConfig config;
  config.workspace = (root_ / "ws").string();
  config.rooms = {"A"};
  config.current_room = "missing";  // not checked against the list
  const AppConfig before = config;
  EXPECT_FALSE(ensure_default_workspace(config));
  EXPECT_EQ(config, before);
  EXPECT_FALSE(fs::exists(app_json()));
  EXPECT_FALSE(fs::exists(root_ / "ws"));
}

TEST_F(StartupEnv, DocumentsFolderFromUserDirs) {
  fs::create_directories(root_ / "home/.config");
  std::ofstream(root_ / "home/.config/user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/文档\"\n";
  EXPECT_EQ(default_workspace_dir(), root_ / "home/文档/Velmora直播间");
}

// The whole sequence, registering into a registry of its own.
TEST_F(StartupEnv, SetupRunsTheStepsInOrderOnAnExistingWorkspace) {
  const std::string ws = (root_ / "ws").string();
  room::ensure_room_outline(ws, "A");
  Section section;
  section.title = "第一节";
  section.path = "x";
  Item pic;
  pic.desc = "图片";
  pic.hotkey = "F5";
  pic.files = {"pic.png"};
  section.items = {pic};
  ASSERT_TRUE(room::write_room_outline(ws, "A", {section}));
  MaterialStates before;
  before["x/pic.png"].visible = true;
  before["x/other.png"].visible = false;
  room::save_state_json(ws, "A", before);
  AppConfig stored;
  stored.workspace = ws;
  stored.rooms = {"A"};
  stored.current_room = "A";
  stored.color_scheme = "light";
  ASSERT_TRUE(state::save_app_config(stored));

  testing::FakeHost host;
  ::testing::internal::CaptureStdout();
  state::StateRegistry registry;
  const size_t rendered_before = room::material_state_renders_on_this_thread();
  setup(host, registry);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[velmora] VELMORA_BUILD_ID:" + std::string(build::build_id()) + "\n");
  // The cleared flags are rendered by the state-file writer, not by the main
  // thread under the main lock.
  EXPECT_EQ(room::material_state_renders_on_this_thread(), rendered_before);

  AppState* state = state::find_app_state(registry);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state::find_app_state(), nullptr);  // the process-wide manager is left alone
  {
    auto lock = state->lock_main();
    EXPECT_EQ(state->config.workspace, ws);  // kept: rooms were not empty
    EXPECT_EQ(state->room.name, "A");
    ASSERT_EQ(state->room.sections.size(), 1u);
    for (auto& [key, m] : state->material_states) EXPECT_FALSE(m.visible) << key;
  }
  // Step 10: the stored settings ask for the LAN server.
  EXPECT_TRUE(web_server::server_running());
  // The cleared flags were saved.
  for (auto& [key, m] : room::load_room_state(ws, "A")) EXPECT_FALSE(m.visible) << key;

  // Registration (room keys, toggle keys, then the application shortcuts),
  // then the tray, then the hint box.
  std::vector<std::string> calls = host.calls();
  const std::vector<std::string> tail = {"tray Velmora·导播中控", "message_box 请注意：软件在任务栏托盘区，不是没打开"};
  ASSERT_GE(calls.size(), tail.size() + 1);
  EXPECT_EQ(calls.front(), "unregister_all");
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()), tail);
  const auto shortcuts = host.registered_shortcuts();
  using host::Shortcut;
  const std::vector<Shortcut> want = {{0, "F5"},
                                      {host::kControl | host::kShift, "Digit8"},
                                      {host::kControl | host::kShift, "Digit9"},
                                      {host::kControl | host::kShift, "Digit1"},
                                      {host::kControl | host::kShift, "KeyQ"}};
  for (const Shortcut& s : want)
    EXPECT_NE(std::find(shortcuts.begin(), shortcuts.end(), s), shortcuts.end()) << s.code;
  {
    auto lock = state->lock_hotkeys();
    EXPECT_EQ(state->hotkey_bindings.at({host::kControl | host::kShift, "KeyQ"}), "app::quit");
    EXPECT_EQ(state->hotkey_bindings.at({host::kControl | host::kShift, "Digit1"}), "app::settings");
  }
  // The tray shows the stored colour scheme.
  const auto& menu = host.tray_menu();
  ASSERT_EQ(menu.size(), 13u);
  EXPECT_TRUE(menu[7].children[0].checked);
  // No window exists after start-up but the hint box.
  EXPECT_TRUE(host.windows().empty());
}


// Without VELMORA_SERVICE_URL the start says once that the example room and
// the samples are not fetched, and tries no download of the example room.
TEST_F(StartupEnv, WithoutAServiceAddressTheStartSaysSoAndFetchesNothing) {
  env_.clear("VELMORA_SERVICE_URL");
  testing::FakeHost host;
  state::StateRegistry registry;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  setup(host, registry);
  EXPECT_TRUE(core_tasks().wait_idle(std::chrono::seconds(60)));
  const std::string err = ::testing::internal::GetCapturedStderr();
  (void)::testing::internal::GetCapturedStdout();
  const std::string line = "[example] 未设置服务地址（VELMORA_SERVICE_URL）：不下载示例直播间和示例素材\n";
  ASSERT_NE(err.find(line), std::string::npos) << err;
  EXPECT_EQ(err.find(line), err.rfind(line)) << err;
  EXPECT_EQ(err.find("[example] 示例直播间获取失败"), std::string::npos) << err;
}

// What a crashed run left: write temporaries of ended processes in the
// current room, its section folders and the speech cache (there also in the
// shape of older builds), an import folder, a pack temporary in
// the workspace, and a room whose import was cut off before the list named
// it. Start-up removes the temporaries and lists the room; anything that is
// not ours, or not of an ended process, stays: in a room, a user's file that
// looks like an older build's temporary too.
TEST_F(StartupEnv, ACrashedRunsLeftoversGoAndACutOffImportIsListed) {
  const std::string ws = (root_ / "ws").string();
  room::ensure_room_outline(ws, "A");
  const std::string dead = std::to_string(testing::dead_pid());
  const fs::path room = room::room_dir(ws, "A");
  const std::string ours = std::string(room::kWriteTempPrefix);
  const std::vector<fs::path> stale = {room / (ours + dead + "-0.tmp"), room / "x" / (ours + dead + "-4.tmp"),
                                       subtitle::tts_cache_dir() / (ours + dead + "-1.tmp"),
                                       subtitle::tts_cache_dir() / (".ab.mp3." + dead + "-2.tmp"),
                                       fs::path(ws) / (".velmora-pack-" + dead + "-abcdefghij.zip.Qw3rTy"),
                                       fs::path(ws) / ".vl_room_import_B" / "unpacked" / "直播间_B" / "a.png",
                                       fs::path(ws) / ".example_download_k3j9x0qv2a.zip",
                                       fs::path(ws) / ".example_import_tmp" / "直播间_Velmora示例" / "a.png"};
  const std::vector<fs::path> kept = {room / "x" / ".a.txt.tmp", room / "x" / "a.txt",
                                      room / "x" / (".a.txt." + dead + "-4.tmp"),
                                      room / (".直播间_A_大纲.md." + dead + "-0.tmp"),
                                      fs::path(ws) / ".velmora-pack-mine.zip", fs::path(ws) / ".example_download_说明.txt"};
  for (const auto& p : stale) testing::write(p, "left");
  for (const auto& p : kept) testing::write(p, "kept");
  testing::write(room::room_dir(ws, "C") / room_share::kImportPendingName, "");
  testing::write(room::room_dir(ws, "C") / "s" / "c.png", "c");
  AppConfig config = default_app_config();
  config.workspace = ws;
  config.rooms = {"A"};
  config.current_room = "A";

  remove_crash_leftovers(config);
  for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_FALSE(fs::exists(fs::path(ws) / ".vl_room_import_B"));
  EXPECT_FALSE(fs::exists(fs::path(ws) / ".example_import_tmp"));
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_EQ(config.rooms, (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(state::load_app_config().rooms, config.rooms);
  EXPECT_FALSE(fs::exists(room::room_dir(ws, "C") / room_share::kImportPendingName));
}

// A workspace move's record the start cannot settle (the settings edited by
// hand to a third folder) reaches the diagnostics list, in Chinese, with what
// to do; both copies of the room stay.
TEST_F(StartupEnv, AMoveRecordTheStartCannotSettleIsToldInTheDiagnostics) {
  const std::string old_ws = (root_ / "旧").string(), new_ws = (root_ / "新").string(),
                    third = (root_ / "第三").string();
  for (const std::string& ws : {old_ws, new_ws}) testing::write(room::room_dir(ws, "A") / "开场" / "a.png", "PNG");
  ASSERT_TRUE(room::write_workspace_move({old_ws, new_ws, {"A"}, {}}));
  room::ensure_room_outline(third, "A");
  AppConfig config = default_app_config();
  config.workspace = third;
  config.rooms = {"A"};
  config.current_room = "A";
  ASSERT_TRUE(state::save_app_config(config));
  commands::diag_log_clear();
  (void)load_start_state();
  const std::vector<std::string> lines = commands::diag_log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("请在设置里把工作区改回 " + old_ws + " 或 " + new_ws), std::string::npos) << lines[0];
  for (const std::string& ws : {old_ws, new_ws}) EXPECT_TRUE(fs::exists(room::room_dir(ws, "A") / "开场" / "a.png"));
}

// Step 12 alone: no manifest starts the library's download as a task; a
// manifest in place starts nothing.
TEST_F(StartupEnv, SoundLibraryDownloadStartsOnlyWithoutAManifest) {
  testing::MockHttpServer server;
  server.on("/download/sfx/sfx_manifest.json", testing::MockResponse::text(200, R"({"sounds":[]})"));
  testing::EnvGuard env;
  env.set("VELMORA_DOWNLOAD_SERVER", server.url());
  fs::remove(sfx_manifest());
  testing::FakeHost host;
  start_sfx_download_if_missing(host);
  ASSERT_TRUE(velmora::testing::eventually([&] { return !host.events().empty(); }));
  ASSERT_EQ(host.events().size(), 1u);
  EXPECT_EQ(host.events()[0].payload, R"({"done":true,"msg":"音效库就绪（0 个）","ok":true,"stage":"完成"})");
  EXPECT_TRUE(fs::exists(sfx_manifest()));

  server.clear_requests();
  start_sfx_download_if_missing(host);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // no download starts
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(host.events().size(), 1u);
}

}  // namespace
}  // namespace velmora::startup

namespace velmora::startup {
namespace {

// A settings file that is JSON but for one Latin-1 byte cannot be read; the
// start writes the defaults, but only after keeping the user's bytes aside.
TEST_F(StartupEnv, ANonUtf8SettingsFileIsKeptAsBadBeforeTheDefaultsAreSaved) {
  const std::string latin1 =
      "{\"workspace\":\"" + (root_ / "ws").string() + "\",\"rooms\":[\"Caf\xE9\"],\"current_room\":\"A\"}";
  testing::write(app_json(), latin1);
  testing::FakeHost host;
  state::StateRegistry registry;
  ::testing::internal::CaptureStdout();
  setup(host, registry);
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing::slurp(app_json().string() + ".bad"), latin1);
  auto saved = read_app_config(testing::slurp(app_json()));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->rooms, std::vector<std::string>{"直播间1"});  // the defaults of a first start
}

}  // namespace
}  // namespace velmora::startup
