#include "lib/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "lib/utf8.h"
#include "settings/app_paths.h"

namespace velmora::paths {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

fs::path temp_dir(const std::string& tag) {
  fs::path d = fs::temp_directory_path() / ("velmora_paths_" + tag + "_" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

TEST(Paths, DerivedFilePathTakesTheStemOfTheLastComponent) {
  struct Case {
    std::string other;
    std::string ext;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"video.final.mp4", "txt", "/f/video.final.txt"},
      {"sec/clip.mp4", "srt", "/f/clip.srt"},
      {"noext", "srt", "/f/noext.srt"},
      {".profile", "txt", "/f/.profile.txt"},
      {"a.b.mp3", "txt", "/f/a.b.txt"},
      {"dir/clip.mp4/", "txt", "/f/clip.txt"},
      {"dir/clip.mp4/.", "txt", "/f/clip.txt"},
      {"sec/..", "txt", std::nullopt},
      {"..", "txt", std::nullopt},
      {"", "txt", std::nullopt},
      {"/", "txt", std::nullopt},
      {".", "txt", std::nullopt},
      {"bad\xFF.mp4", "txt", std::nullopt},
      {"素材.mp4", "txt", "/f/素材.txt"},
  };
  for (const auto& c : cases) {
    auto got = derived_file_path("/f", c.other, c.ext);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.other;
    if (got) {
      EXPECT_EQ(got->string(), *c.want) << c.other;
    }
  }
}

TEST(Paths, RoomPathsJoinWithSlashAndAbsolutePartsReplace) {
  EXPECT_EQ(room_dir("/ws", "直播间1").string(), "/ws/直播间_直播间1");
  EXPECT_EQ(room_file_path("/ws", "r", "sec/a.mp4").string(), "/ws/直播间_r/sec/a.mp4");
  EXPECT_EQ(room_file_path("/ws", "r", "/abs/a.mp4").string(), "/abs/a.mp4");
  EXPECT_EQ(path_join_owned("/a", std::string("b")).string(), "/a/b");
}

TEST(Paths, PerUserFolderFallsBackFromXdgToHomeToCurrentFolder) {
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/tmp/xdg-test");
    EXPECT_EQ(app_data_dir().string(), "/tmp/xdg-test/velmora");
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    ScopedEnv home("HOME", "/tmp/home-test");
    EXPECT_EQ(app_data_dir().string(), "/tmp/home-test/.config/velmora");
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "relative/cfg");  // not absolute: ignored
    ScopedEnv home("HOME", "/tmp/home-test");
    EXPECT_EQ(app_data_dir().string(), "/tmp/home-test/.config/velmora");
  }
  EXPECT_EQ(app_data_dir_in(std::nullopt), fs::path("./velmora"));
}

TEST(Paths, WhereExecutableAnswersTheFirstMatchOnThePath) {
  fs::path root = temp_dir("where");
  fs::create_directories(root / "one");
  fs::create_directories(root / "two");
  for (const char* d : {"one", "two"}) {
    fs::path f = root / d / "velmora-probe";
    std::ofstream(f) << "#!/bin/sh\n";
    ::chmod(f.c_str(), 0755);
  }
  std::ofstream(root / "one" / "not-exec") << "x";
  const std::string path = (root / "one").string() + ":" + (root / "two").string();
  ScopedEnv env("PATH", path.c_str());
  auto found = where_executable("velmora-probe");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, root / "one" / "velmora-probe");
  EXPECT_FALSE(where_executable("velmora-missing"));
  EXPECT_FALSE(where_executable("not-exec"));
  EXPECT_EQ(where_executable((root / "two" / "velmora-probe").string()), root / "two" / "velmora-probe");
  fs::remove_all(root);
}

TEST(Utf8, AcceptsWellFormedAndRefusesMalformedText) {
  EXPECT_TRUE(valid_utf8(""));
  EXPECT_TRUE(valid_utf8("abc 直播间 😀"));
  for (const char* bad : {"\xFF", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE4\xB8", "a\x80"})
    EXPECT_FALSE(valid_utf8(bad)) << bad;
}

}  // namespace
}  // namespace velmora::paths
