#include "room/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include <unistd.h>

#include "fakes/dead_pid.h"
#include "fakes/temp_dir.h"

namespace velmora::room {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TempDir;
using testing::write;

size_t entries(const fs::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(FileIo, AtomicWritesReplaceWholeOrNotAtAll) {
  TempDir t;
  const fs::path file = t.path() / "大纲.md";
  write(file, "old");
  ASSERT_TRUE(write_file_atomic(file, "new text"));
  EXPECT_EQ(slurp(file), "new text");
  EXPECT_EQ(entries(t.path()), 1u);

  // The rename cannot replace a folder: the folder stays and no temporary file is left.
  fs::create_directories(t.path() / "taken" / "inside");
  auto r = write_file_atomic(t.path() / "taken", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), os_error_text(EISDIR));
  EXPECT_TRUE(fs::is_directory(t.path() / "taken" / "inside"));
  EXPECT_EQ(entries(t.path()), 2u);

  EXPECT_EQ(write_file_atomic(t.path() / "missing" / "f", "x").error(), os_error_text(ENOENT));
  EXPECT_EQ(read_file_or_error(t.path() / "none").error(), os_error_text(ENOENT));
  write(t.path() / "bad.txt", "\xC3");
  EXPECT_EQ(read_file(t.path() / "bad.txt"), "\xC3");
  EXPECT_EQ(read_text_file(t.path() / "bad.txt"), std::nullopt);
}

// Restores the process umask when the test ends.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(FileIo, AtomicWritesKeepTheReplacedModeAndHonourTheUmask) {
  TempDir t;
  ScopedUmask mask(027);
  const fs::path kept = t.path() / "private.json";
  write(kept, "old");
  ASSERT_EQ(::chmod(kept.c_str(), 0600), 0);
  ASSERT_TRUE(write_file_atomic(kept, "new"));
  EXPECT_EQ(mode_of(kept), 0600u);
  ASSERT_EQ(::chmod(kept.c_str(), 0664), 0);
  ASSERT_TRUE(write_file_atomic(kept, "newer"));
  EXPECT_EQ(mode_of(kept), 0664u);

  const fs::path fresh = t.path() / "new.md";
  ASSERT_TRUE(write_file_atomic(fresh, "x"));
  EXPECT_EQ(mode_of(fresh), 0640u);  // 0644 less the umask 027
  EXPECT_EQ(entries(t.path()), 2u);
}

// A kill during a write leaves ".velmora-tmp.{pid}-{n}.tmp" (or, for a file
// made for a tool, another ending than "tmp"). The first write
// into that folder in a later process removes those of ended processes; a
// living writer's and names not of that form stay, among them the shape older
// builds used (".{name}.{pid}-{n}.tmp"), which a user's file or another
// program's temporary may have too. The start-up sweep also takes, before
// anything is written, this process's own. The older shape goes only where a
// caller says every file is the program's own.
TEST(FileIo, TemporariesOfEndedWritersGoBeforeTheNextWrite) {
  TempDir t;
  const std::string dead = std::to_string(testing::dead_pid());
  const std::string self = std::to_string(::getpid());
  const fs::path file = t.path() / "大纲.md";
  const std::string ours = std::string(kWriteTempPrefix);
  const std::vector<std::string> legacy = {".大纲.md." + dead + "-3.tmp", ".other.json." + dead + "-0.tmp"};
  for (const std::string& name : std::vector<std::string>{ours + dead + "-3.tmp", ours + dead + "-17.tmp",
                                  ours + self + "-999.tmp", ours + dead + "-x.tmp", ours + dead + "-1.mp3", ours + dead + "-2.",
                                  ".大纲.md.x-1.tmp", "大纲.md." + dead + "-1.tmp", legacy[0], legacy[1]})
    write(t.path() / name, "left by a crash");
  fs::create_directories(t.path() / (ours + dead + "-5.tmp"));  // not a file: not ours
  ASSERT_TRUE(write_file_atomic(file, "new"));
  std::set<std::string> left;
  for (auto& e : fs::directory_iterator(t.path())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"大纲.md", ours + self + "-999.tmp", ours + dead + "-x.tmp",
                                         ours + dead + "-2.", ".大纲.md.x-1.tmp", "大纲.md." + dead + "-1.tmp",
                                         legacy[0], legacy[1], ours + dead + "-5.tmp"}));

  remove_stale_write_temps(t.path());
  EXPECT_TRUE(fs::exists(t.path() / (ours + self + "-999.tmp")));
  remove_stale_write_temps(t.path(), true);
  EXPECT_EQ(entries(t.path()), 8u);
  EXPECT_TRUE(fs::exists(t.path() / legacy[0]));

  remove_stale_legacy_write_temps(t.path());
  for (const auto& name : legacy) EXPECT_FALSE(fs::exists(t.path() / name)) << name;
  EXPECT_EQ(entries(t.path()), 6u);
}

// A file staged on another file system (/dev/shm) is copied in: whole, the
// staged file gone, no temporary left; a move that must not replace leaves
// what stands at the name and the staged file as they were.
TEST(FileIo, AMoveAcrossFileSystemsCopiesWholeAndNeverReplacesWhenAskedNot) {
  struct stat here {}, there {};
  TempDir dir;
  if (::stat("/dev/shm", &there) != 0 || ::access("/dev/shm", W_OK) != 0 || ::stat(dir.path().c_str(), &here) != 0 ||
      here.st_dev == there.st_dev)
    GTEST_SKIP() << "no second file system (/dev/shm)";
  TempDir shm("/dev/shm");
  const std::string big(300000, 'x');
  struct Row {
    const char* name;
    bool replace;
    bool taken;  // the name holds the operator's file
    int err;
    std::string after;
  };
  for (const Row& r : {Row{"new name", false, false, 0, big}, Row{"taken, never replaced", false, true, EEXIST, "MINE"},
                       Row{"taken, replaced", true, true, 0, big}}) {
    SCOPED_TRACE(r.name);
    const fs::path staged = shm.path() / "staged.mp3";
    const fs::path target = dir.path() / "录音.mp3";
    write(staged, big);
    fs::remove(target);
    if (r.taken) write(target, "MINE");
    EXPECT_EQ(move_file_across(staged, target, r.replace), r.err);
    EXPECT_EQ(slurp(target), r.after);
    EXPECT_EQ(fs::exists(staged), r.err != 0);
    for (const auto& e : fs::directory_iterator(dir.path()))
      EXPECT_FALSE(e.path().filename().string().starts_with(kWriteTempPrefix)) << e.path();
  }
}

}  // namespace
}  // namespace velmora::room
