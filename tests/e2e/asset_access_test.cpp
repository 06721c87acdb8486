/*
 * Checks which file paths allowed_asset_path lets through for a given list of root folders. Each
 * test gets a fresh tree with two roots, ws and user, next to places that must stay out of reach:
 * a separate folder, links leading to it, and a sibling whose name merely begins like a root. The
 * first test runs a table of paths against both roots, the second asks for an existing file with
 * root lists that are empty or unusable.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "fakes/temp_dir.h"
#include "shell/asset_access.h"

namespace velmora::shell {
namespace {

namespace fs = std::filesystem;

class AssetAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(base_ / "ws" / "room" / "sec");
    fs::create_directories(base_ / "user");
    fs::create_directories(base_ / "outside");
    // The files really exist, so a refusal in the table comes from where the path leads and not
    // from a missing file, except for missing.mp4.
    std::ofstream(base_ / "ws" / "room" / "sec" / "clip.mp4") << "x";
    std::ofstream(base_ / "outside" / "secret.txt") << "x";
    std::ofstream(base_ / "user" / "app.json") << "{}";
    fs::create_symlink(base_ / "outside" / "secret.txt", base_ / "ws" / "link.txt");
    fs::create_symlink(base_ / "outside", base_ / "ws" / "linked_dir");
    fs::create_directories(base_ / "wsx");
    std::ofstream(base_ / "wsx" / "a.mp4") << "x";
  }
  std::vector<fs::path> roots() const { return {base_ / "ws", base_ / "user/"}; }
  testing::TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it; members are set up in declaration
  // order.
  const fs::path base_ = tmp_.path();
};

TEST_F(AssetAccess, ServesOnlyRegularFilesBelowTheRoots) {
  struct Case {
    std::string path;
    bool allowed;
  };
  const std::string b = base_.string();
  // The climbing path resolves step by step: ws/room/../../outside/secret.txt becomes
  // outside/secret.txt, which exists but lies under neither root.
  const Case cases[] = {
      {b + "/ws/room/sec/clip.mp4", true},
      {b + "/user/app.json", true},                          // root given with a trailing slash
      {b + "/ws/room/sec/../sec/clip.mp4", true},            // ".." that stays inside
      {b + "/ws/room/../../outside/secret.txt", false},      // ".." that climbs out
      {b + "/outside/secret.txt", false},
      {b + "/ws/link.txt", false},                           // link to a file outside
      {b + "/ws/linked_dir/secret.txt", false},              // through a linked folder
      {b + "/wsx/a.mp4", false},                             // sibling sharing the root's prefix
      {b + "/ws/room", false},                               // a folder
      {b + "/ws/room/sec/missing.mp4", false},
      {"ws/room/sec/clip.mp4", false},                       // relative
      {b + "/ws", false},                                    // the root itself
  };
  for (const Case& c : cases) EXPECT_EQ(allowed_asset_path(c.path, roots()).has_value(), c.allowed) << c.path;
}

TEST_F(AssetAccess, NoRootsServeNothing) {
  EXPECT_FALSE(allowed_asset_path(base_ / "ws/room/sec/clip.mp4", {}));
  // An empty root must not count as a prefix of every path, and a relative one gives no fixed
  // place to compare with.
  EXPECT_FALSE(allowed_asset_path(base_ / "ws/room/sec/clip.mp4", {fs::path(), fs::path("relative")}));
}

}  // namespace
}  // namespace velmora::shell
