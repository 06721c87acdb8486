#include "room/room_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "room/room_paths.h"
#include "fakes/temp_dir.h"

namespace velmora::room {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TempDir;
using testing::tree;
using testing::write;

void make_room(const fs::path& ws, const std::string& name) {
  write(room_dir(ws.string(), name) / ("直播间_" + name + "_大纲.md"), "# " + name);
  write(room_dir(ws.string(), name) / "开场" / "a.png", name + " picture");
  write(room_dir(ws.string(), name) / ".state.json", "{}");
}

TEST(RoomFolders, CopyDirRecursiveCopiesTheTree) {
  TempDir t;
  make_room(t.path(), "A");
  fs::create_directories(room_dir(t.str(), "A") / "空");
  fs::create_symlink("开场/a.png", room_dir(t.str(), "A") / "link.png");
  ASSERT_TRUE(copy_dir_recursive(room_dir(t.str(), "A"), t.path() / "copy"));
  auto copied = tree(t.path() / "copy");
  EXPECT_EQ(copied["开场/a.png"], "A picture");
  EXPECT_EQ(copied["空"], "<dir>");
  EXPECT_EQ(copied["link.png"], "A picture");  // a link is copied as a file
  EXPECT_FALSE(copy_dir_recursive(t.path() / "none", t.path() / "c2"));
}

TEST(RoomFolders, RenameMovesTheFolderAndItsOutline) {
  TempDir ws;
  make_room(ws.path(), "A");
  ASSERT_TRUE(rename_room_folder(ws.str(), "A", "B"));
  EXPECT_FALSE(fs::exists(room_dir(ws.str(), "A")));
  EXPECT_EQ(slurp(outline_path(ws.str(), "B")), "# A");

  // The target exists already: no folder is renamed, the command goes on.
  make_room(ws.path(), "C");
  ASSERT_TRUE(rename_room_folder(ws.str(), "C", "B"));
  EXPECT_TRUE(fs::exists(room_dir(ws.str(), "C")));
  EXPECT_EQ(slurp(outline_path(ws.str(), "B")), "# A");
}

TEST(RoomFolders, RemoveTouchesOnlyAValidRoomName) {
  TempDir t;
  const fs::path ws = t.path() / "ws";
  make_room(ws, "A");
  write(t.path() / "victim" / "keep.txt", "keep");
  fs::create_directories(ws / "直播间_x");
  for (const char* bad : {"x/../../victim", "", " A ", "..", "a\\b"}) remove_room_dir(ws.string(), bad);
  EXPECT_EQ(slurp(t.path() / "victim" / "keep.txt"), "keep");
  EXPECT_TRUE(fs::exists(room_dir(ws.string(), "A")));
  remove_room_dir(ws.string(), "A");
  EXPECT_FALSE(fs::exists(room_dir(ws.string(), "A")));
}

TEST(RoomFolders, MoveOnOneFileSystemRenames) {
  TempDir t;
  const fs::path old_ws = t.path() / "old", new_ws = t.path() / "new" / "deep";
  make_room(old_ws, "A");
  make_room(old_ws, "B");
  const auto before = tree(room_dir(old_ws.string(), "A"));
  ASSERT_TRUE(move_room_folders(old_ws.string(), new_ws.string(), {"A", "B", "NoFolder"}));
  EXPECT_EQ(tree(room_dir(new_ws.string(), "A")), before);
  EXPECT_TRUE(fs::exists(room_dir(new_ws.string(), "B")));
  EXPECT_FALSE(fs::exists(room_dir(old_ws.string(), "A")));
}

TEST(RoomFolders, MoveCopiesWhenTheRenameFails) {
  TempDir t;
  const fs::path old_ws = t.path() / "old", new_ws = t.path() / "new";
  make_room(old_ws, "A");
  const auto before = tree(room_dir(old_ws.string(), "A"));
  RenameDirFn cross_device = [](const fs::path&, const fs::path&) -> Status {
    return fail("Invalid cross-device link");
  };
  ASSERT_TRUE(move_room_folders(old_ws.string(), new_ws.string(), {"A"}, cross_device));
  EXPECT_EQ(tree(room_dir(new_ws.string(), "A")), before);
  EXPECT_FALSE(fs::exists(room_dir(old_ws.string(), "A")));
}

TEST(RoomFolders, MoveAcrossRealFileSystems) {
  struct stat a{}, b{};
  if (::stat("/dev/shm", &b) != 0 || ::access("/dev/shm", W_OK) != 0) GTEST_SKIP() << "no /dev/shm";
  TempDir t;
  TempDir shm("/dev/shm");
  ::stat(t.str().c_str(), &a);
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is on the same file system";
  make_room(t.path(), "A");
  const auto before = tree(room_dir(t.str(), "A"));
  ASSERT_TRUE(move_room_folders(t.str(), shm.str(), {"A"}));
  EXPECT_EQ(tree(room_dir(shm.str(), "A")), before);
  EXPECT_FALSE(fs::exists(room_dir(t.str(), "A")));
}

TEST(RoomFolders, MoveRefusals) {
  TempDir t;
  const fs::path old_ws = t.path() / "old", new_ws = t.path() / "new";
  make_room(old_ws, "A");
  make_room(old_ws, "B");
  make_room(new_ws, "B");
  const auto before = tree(t.path());
  auto clash = move_room_folders(old_ws.string(), new_ws.string(), {"A", "B"});
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error(), "目标已存在同名直播间，未做改动：直播间_B");
  EXPECT_EQ(tree(t.path()), before);

  auto in_room_a = move_room_folders(old_ws.string(), (room_dir(old_ws.string(), "A") / "sub").string(), {"A"});
  ASSERT_FALSE(in_room_a);
  EXPECT_TRUE(in_room_a.error().starts_with("目标目录不能在直播间目录里面")) << in_room_a.error();
  EXPECT_FALSE(fs::exists(room_dir(old_ws.string(), "A") / "sub"));
  // A room folder that is a link to a folder elsewhere: the target may not lie in it either.
  write(t.path() / "elsewhere" / "开场" / "a.png", "linked");
  fs::create_symlink(t.path() / "elsewhere", room_dir(old_ws.string(), "L"));
  auto in_room = move_room_folders(old_ws.string(), (t.path() / "elsewhere" / "x").string(), {"A", "L"});
  ASSERT_FALSE(in_room);
  EXPECT_TRUE(in_room.error().starts_with("目标目录不能在直播间目录里面")) << in_room.error();
  EXPECT_FALSE(fs::exists(t.path() / "elsewhere" / "x"));
  EXPECT_TRUE(fs::exists(room_dir(old_ws.string(), "A") / "开场" / "a.png"));
}

TEST(RoomFolders, ANewWorkspaceBelowTheOldOneTakesTheRooms) {
  TempDir t;
  const fs::path old_ws = t.path() / "old", new_ws = old_ws / "2026";
  make_room(old_ws, "A");
  const auto before = tree(room_dir(old_ws.string(), "A"));
  ASSERT_TRUE(move_room_folders(old_ws.string(), new_ws.string(), {"A"}));
  EXPECT_EQ(tree(room_dir(new_ws.string(), "A")), before);
  EXPECT_FALSE(fs::exists(room_dir(old_ws.string(), "A")));
}

TEST(RoomFolders, AFailedCopyRemovesThePartialCopyAndKeepsTheOriginal) {
  TempDir t;
  const fs::path old_ws = t.path() / "old", new_ws = t.path() / "new";
  make_room(old_ws, "A");
  // A pipe cannot be copied as a file: the copy fails half-way.
  const fs::path pipe = room_dir(old_ws.string(), "A") / "开场" / "z.pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  RenameDirFn cross_device = [](const fs::path&, const fs::path&) -> Status { return fail("EXDEV"); };
  auto r = move_room_folders(old_ws.string(), new_ws.string(), {"A"}, cross_device);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("移动「A」失败：")) << r.error();
  EXPECT_FALSE(fs::exists(room_dir(new_ws.string(), "A")));
  EXPECT_EQ(slurp(room_dir(old_ws.string(), "A") / "开场" / "a.png"), "A picture");
}

}  // namespace
}  // namespace velmora::room
