#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "room/outline.h"
#include "room/room_paths.h"
#include "startup/default_workspace.h"
#include "state/settings_file.h"

namespace velmora::startup {
namespace {

namespace fs = std::filesystem;

// A private HOME and XDG_CONFIG_HOME for each test; restored afterwards.
class StartupEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "velmora-startup-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    save("HOME");
    save("XDG_CONFIG_HOME");
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "home/.config").c_str(), 1);
    fs::create_directories(root_ / "home");
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    fs::remove_all(root_);
  }
  void save(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  fs::path app_json() const { return root_ / "home/.config/velmora/app.json"; }

  fs::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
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

}  // namespace
}  // namespace velmora::startup
