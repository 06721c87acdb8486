/*
 * Exercises copying, renaming, removing and moving whole room folders on real temporary
 * directories, mostly by comparing a snapshot of the tree before and after. Moves try a rename
 * first and fall back to copying and then deleting the original; tests force the fallback, or a
 * failure halfway, by passing their own rename, copy or remove functions. The common rule is that
 * a refused or failed operation leaves the old folders as they were. Cut-off renames are settled
 * separately, from a marker file and the list of room names in the settings.
 */
#include "room/room_folders.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "room/room_paths.h"
#include "fakes/temp_dir.h"

namespace velmora::room {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TempDir;
using testing::tree;
using testing::write;

// Builds a room of three files, a number the failing-copy test depends on. The contents carry the
// room's name, so a tree comparison also notices when one room's files end up in another's folder.
void make_room(const fs::path& ws, const std::string& name) {
  write(room_dir(ws.string(), name) / ("直播间_" + name + "_大纲.md"), "# " + name);
  write(room_dir(ws.string(), name) / "开场" / "a.png", name + " picture");
  write(room_dir(ws.string(), name) / ".state.json", "{}");
}

TEST(RoomFolders, CopyDirRecursiveCopiesTheTree) {
  TempDir t;
  make_room(t.path(), "A");
  // An empty folder has no file that would bring it along, so it shows that folders are copied in
  // their own right.
  fs::create_directories(room_dir(t.str(), "A") / "空");
  fs::create_symlink("开场/a.png", room_dir(t.str(), "A") / "link.png");
  ASSERT_TRUE(copy_dir_recursive(room_dir(t.str(), "A"), t.path() / "copy"));
  auto copied = tree(t.path() / "copy");
  EXPECT_EQ(copied["开场/a.png"], "A picture");
  EXPECT_EQ(copied["空"], "<dir>");
  EXPECT_EQ(copied.count("link.png"), 0u);  // links are skipped (and logged)
  // Passes although link.png is absent from the copy: the check skips links just as the copy does,
  // otherwise a room with a link could never be verified.
  EXPECT_TRUE(verify_copy(room_dir(t.str(), "A"), t.path() / "copy"));
  testing::write(t.path() / "copy" / "开场" / "a.png", "short");
  EXPECT_EQ(verify_copy(room_dir(t.str(), "A"), t.path() / "copy").error(), "复制后核对不一致：开场/a.png");
  EXPECT_FALSE(copy_dir_recursive(t.path() / "none", t.path() / "c2"));
}

TEST(RoomFolders, RenameMovesTheFolderAndItsOutline) {
  TempDir ws;
  make_room(ws.path(), "A");
  ASSERT_TRUE(rename_room_folder(ws.str(), "A", "B"));
  EXPECT_FALSE(fs::exists(room_dir(ws.str(), "A")));
  // Only the file name follows the new room name; the heading inside still says A.
  EXPECT_EQ(slurp(outline_path(ws.str(), "B")), "# A");

  // The target exists already: refused, both folders as they were.
  make_room(ws.path(), "C");
  // The snapshot covers the whole workspace, so it catches a change to either C or the existing B.
  const auto before = tree(ws.path());
  auto r = rename_room_folder(ws.str(), "C", "B");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "目标已存在同名直播间，未做改动：直播间_B");
  EXPECT_EQ(tree(ws.path()), before);
}

// What start-up makes of a folder holding a rename's marker: it ends under
// the name the settings list, its outline named for that name, the marker
// gone; a folder of another room is never taken over or moved onto.
TEST(RoomFolders, ACutOffRenameEndsUnderTheListedName) {
  struct Case {
    const char* what;
    const char* folder;     // the room folder holding the marker
    const char* marker;     // its text: the old name
    const char* outline;    // the room whose name the outline file carries
    std::vector<std::string> rooms;
    bool other_folder;      // a folder of the marker's name stands already
    const char* ends_in;    // the folder afterwards
  };
  // The listed name decides. In the first row folder B holds marker A and the settings list B, so
  // the folder stays and only the outline file is renamed from A to B. In the second the settings
  // list A, so the folder goes back to A. It stays where it is when A already has a folder, when
  // the marker is no valid name, or when neither name is listed.
  const Case cases[] = {
      {"settings name the new name, outline not renamed yet", "B", "A", "A", {"B"}, false, "B"},
      {"settings name the old name: folder goes back", "B", "A", "A", {"A"}, false, "A"},
      {"outline renamed, settings still old", "B", "A", "B", {"A"}, false, "A"},
      {"killed before the folder rename", "A", "A", "A", {"A"}, false, "A"},
      {"the old name has a folder of its own", "B", "A", "A", {"A"}, true, "B"},
      {"a marker naming no valid room", "B", "../x", "B", {"B"}, false, "B"},
      {"neither name listed", "B", "A", "A", {"C"}, false, "B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir ws;
    const fs::path folder = room_dir(ws.str(), c.folder);
    // The outline's name is set apart from the folder's, because a rename can be cut off between
    // the two steps.
    write(folder / ("直播间_" + std::string(c.outline) + "_大纲.md"), "# 大纲");
    write(folder / "开场" / "a.png", "picture");
    write(folder / kRenamedFromName, c.marker);
    if (c.other_folder) make_room(ws.path(), c.marker);
    const std::map<std::string, std::string> other_before =
        c.other_folder ? tree(room_dir(ws.str(), c.marker)) : std::map<std::string, std::string>{};

    finish_cut_off_renames(ws.str(), c.rooms);

    const fs::path ends = room_dir(ws.str(), c.ends_in);
    EXPECT_EQ(slurp(ends / "开场" / "a.png"), "picture");
    EXPECT_FALSE(fs::exists(ends / kRenamedFromName));
    const bool valid = std::string(c.marker) != "../x";
    if (valid) EXPECT_EQ(slurp(outline_path(ws.str(), c.ends_in)), "# 大纲");
    // A folder that changed its name must not also remain under the former one.
    if (std::string(c.ends_in) != c.folder) EXPECT_FALSE(fs::exists(folder));
    if (c.other_folder) EXPECT_EQ(tree(room_dir(ws.str(), c.marker)), other_before);
  }
}

TEST(RoomFolders, RemoveTouchesOnlyAValidRoomName) {
  TempDir t;
  const fs::path ws = t.path() / "ws";
  make_room(ws, "A");
  write(t.path() / "victim" / "keep.txt", "keep");
  // Needed to give the first bad name below a real path: from 直播间_x, two steps up lead to the
  // temporary directory and then into victim. Without this folder the path would not resolve, and
  // the test would pass even if the name were used unchecked.
  fs::create_directories(ws / "直播间_x");
  // The name " A " must not be trimmed into the existing room A, which has to survive this loop.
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
  // A listed room without a folder is passed over and does not fail the move. The target's parent
  // directory does not exist yet either.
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
  // Fails as a rename between two file systems does, which forces the copying path on a single
  // disk.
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
  // On one file system the rename would succeed and the copy would never run, so there would be
  // nothing to test.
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
  // A comes first and has no clash of its own, yet it must not move: the targets of all the rooms
  // are checked before the first folder is touched.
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
  // The target below is given by its real path, which shares no prefix with the room folder L.
  // Only resolving the link shows that the target lies inside that room.
  fs::create_symlink(t.path() / "elsewhere", room_dir(old_ws.string(), "L"));
  auto in_room = move_room_folders(old_ws.string(), (t.path() / "elsewhere" / "x").string(), {"A", "L"});
  ASSERT_FALSE(in_room);
  EXPECT_TRUE(in_room.error().starts_with("目标目录不能在直播间目录里面")) << in_room.error();
  EXPECT_FALSE(fs::exists(t.path() / "elsewhere" / "x"));
  EXPECT_TRUE(fs::exists(room_dir(old_ws.string(), "A") / "开场" / "a.png"));
}

TEST(RoomFolders, ANewWorkspaceBelowTheOldOneTakesTheRooms) {
  TempDir t;
  // Being inside the old workspace is allowed; only a target inside a room folder that is being
  // moved is refused.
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
  make_room(old_ws, "B");
  const auto before = tree(old_ws);
  // A is renamed (same file system); B has to be copied and its second file fails.
  FolderOps ops;
  // Fails for B alone, so A has already been moved when B's copy breaks off and has to be brought
  // back.
  ops.rename = [](const fs::path& from, const fs::path& to) -> Status {
    if (from.filename() == "直播间_B") return fail("Invalid cross-device link");
    return rename_dir(from, to);
  };
  int copies = 0;
  ops.copy_file = [&](const fs::path& from, const fs::path& to) -> Status {
    // A is renamed and copies nothing, so the count covers B's files alone: the first is copied
    // and the second fails, leaving a partial copy to clean up.
    if (++copies == 2) return fail("No space left on device");
    return copy_regular_file(from, to);
  };
  auto r = bring_room_folders(old_ws.string(), new_ws.string(), {"A", "B"}, ops);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "移动「B」失败：No space left on device");
  EXPECT_EQ(tree(old_ws), before);  // A renamed back, B untouched
  EXPECT_FALSE(fs::exists(new_ws));  // not even the folder made for the move

  // Nothing stale blocks the next attempt.
  ASSERT_TRUE(move_room_folders(old_ws.string(), new_ws.string(), {"A", "B"}));
  EXPECT_EQ(tree(new_ws), before);
}

// Runs `fn` on another thread; fails the test when it has not ended within
// 30 s, a bound only a blocked read reaches (then opens `fifo` for writing to
// free it).
template <typename F>
auto ends_at_once(const fs::path& fifo, F fn) {
  // The async policy guarantees a separate thread. A deferred task would run inside get() on this
  // thread, where a blocked read could not be timed or freed.
  auto answer = std::async(std::launch::async, fn);
  if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // Opening a pipe for writing releases a reader that is waiting in open, and closing it again
    // gives that reader end of file. O_NONBLOCK makes the call fail at once when there is no
    // reader, so this thread cannot hang in turn.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    ADD_FAILURE() << "blocked on " << fifo;
  }
  // Waits for the thread to end, which is why a blocked reader has to be freed first.
  return answer.get();
}

TEST(RoomFolders, AMoveCopiesFilesAndFoldersOnlyAndNeverBlocksOnAPipe) {
  TempDir t;
  const fs::path old_ws = t.path() / "old", new_ws = t.path() / "new";
  make_room(old_ws, "A");
  // Nothing ever opens this pipe for writing, so an ordinary open for reading would wait forever.
  const fs::path pipe = room_dir(old_ws.string(), "A") / "开场" / "z.pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Following this link would copy the system's /etc into the room.
  fs::create_symlink("/etc", room_dir(old_ws.string(), "A") / "etc");
  FolderOps ops;
  // A successful rename would carry the pipe and the link along with the folder, so the move has
  // to be driven into copying.
  ops.rename = [](const fs::path&, const fs::path&) -> Status { return fail("Invalid cross-device link"); };
  auto r = ends_at_once(pipe, [&] { return move_room_folders(old_ws.string(), new_ws.string(), {"A"}, ops); });
  ASSERT_TRUE(r) << r.error();
  auto moved = tree(room_dir(new_ws.string(), "A"));
  EXPECT_EQ(moved["开场/a.png"], "A picture");
  EXPECT_EQ(moved.count("开场/z.pipe"), 0u);
  EXPECT_EQ(moved.count("etc"), 0u);
  // Entries left out of the copy do not keep the old folder from being removed.
  EXPECT_FALSE(fs::exists(room_dir(old_ws.string(), "A")));
}

TEST(RoomFolders, AnOldFolderThatCannotBeRemovedStaysAsItWas) {
  TempDir t;
  const fs::path old_ws = t.path() / "old", new_ws = t.path() / "new";
  make_room(old_ws, "A");
  make_room(old_ws, "B");
  write(room_dir(old_ws.string(), "A") / "开场" / "b.png", "b");
  write(room_dir(old_ws.string(), "A") / "结尾" / "c.png", "c");
  const auto before = tree(old_ws);
  FolderOps ops;
  ops.rename = [](const fs::path&, const fs::path&) -> Status { return fail("Invalid cross-device link"); };
  // One file of A cannot be deleted (as under chattr +i); entries before it were removed.
  ops.remove = [](const fs::path& p) -> Status {
    // c.png lies in a different folder from the other pictures, so its failure can come after some
    // of them are already deleted.
    if (p.filename() == "c.png") return fail("Operation not permitted");
    return remove_entry(p);
  };
  // The move still counts as done: the copies are complete and only the clean-up of A failed.
  ASSERT_TRUE(move_room_folders(old_ws.string(), new_ws.string(), {"A", "B"}, ops));
  EXPECT_EQ(tree(new_ws), before);
  // Equal trees mean that whatever was deleted before c.png failed is back, so the old A is not
  // left half empty.
  EXPECT_EQ(tree(room_dir(old_ws.string(), "A")), tree(room_dir(new_ws.string(), "A")));
  // A failed removal of A does not stop the clean-up of the rooms after it.
  EXPECT_FALSE(fs::exists(room_dir(old_ws.string(), "B")));
}

}  // namespace
}  // namespace velmora::room
