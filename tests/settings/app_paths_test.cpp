/*
 * Checks where the program keeps its per-user data and how it finds other programs. The data
 * folder depends on two environment variables with a last resort when neither helps, and the
 * program search walks PATH in order, so each case sets its own environment first.
 */
#include "settings/app_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fakes/env_guard.h"
#include "fakes/temp_dir.h"

namespace velmora::paths {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;

TEST(AppPaths, PerUserFolderFallsBackFromXdgToHomeToCurrentFolder) {
  {
    EnvGuard xdg("XDG_CONFIG_HOME", "/tmp/xdg-test");
    EXPECT_EQ(app_data_dir().string(), "/tmp/xdg-test/velmora");
  }
  {
    EnvGuard env;
    env.clear("XDG_CONFIG_HOME");
    env.set("HOME", "/tmp/home-test");
    EXPECT_EQ(app_data_dir().string(), "/tmp/home-test/.config/velmora");
  }
  {
    EnvGuard env;
    env.set("XDG_CONFIG_HOME", "relative/cfg");  // not absolute: ignored
    env.set("HOME", "/tmp/home-test");
    EXPECT_EQ(app_data_dir().string(), "/tmp/home-test/.config/velmora");
  }
  // With no base folder at all, the current folder is used.
  EXPECT_EQ(app_data_dir_in(std::nullopt), fs::path("./velmora"));
}

TEST(AppPaths, WhereExecutableAnswersTheFirstMatchOnThePath) {
  testing::TempDir root;
  for (const char* d : {"one", "two"}) {
    fs::path f = root / d / "velmora-probe";
    testing::write(f, "#!/bin/sh\n");
    ::chmod(f.c_str(), 0755);
  }
  // Lies on the PATH but is not executable, so it must not be found.
  testing::write(root / "one" / "not-exec", "x");
  EnvGuard env("PATH", ((root / "one").string() + ":" + (root / "two").string()).c_str());
  auto found = where_executable("velmora-probe");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, root / "one" / "velmora-probe");
  EXPECT_FALSE(where_executable("velmora-missing"));
  EXPECT_FALSE(where_executable("not-exec"));
  // A full path is answered as given, although a search by name would stop at folder one.
  EXPECT_EQ(where_executable((root / "two" / "velmora-probe").string()), root / "two" / "velmora-probe");
}

}  // namespace
}  // namespace velmora::paths
