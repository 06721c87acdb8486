#include "lib/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "fakes/temp_dir.h"

namespace velmora::files {
namespace {

namespace fs = std::filesystem;

TEST(FileIo, ReadsOnlyRegularFiles) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path();
  fs::create_directories(dir / "folder");
  std::ofstream(dir / "text.md", std::ios::binary) << "大纲\n";
  fs::create_symlink(dir / "text.md", dir / "link.md");
  ASSERT_EQ(::mkfifo((dir / "pipe.md").c_str(), 0600), 0);

  EXPECT_EQ(read_regular_file(dir / "text.md"), "大纲\n");
  EXPECT_EQ(read_regular_file(dir / "link.md"), "大纲\n");
  EXPECT_EQ(read_regular_file(dir / "folder"), std::nullopt);
  EXPECT_EQ(read_regular_file(dir / "missing.md"), std::nullopt);
  // A pipe standing where a room file belongs must not block the reader.
  EXPECT_EQ(read_regular_file(dir / "pipe.md"), std::nullopt);
}


// A move that never replaces, without hard links: what each answer of the
// file system leads to. Where renameat2 lacks RENAME_NOREPLACE (EINVAL on
// exFAT, vfat and some network shares; ENOSYS, ENOTSUP elsewhere) a file
// claims the name and is renamed over its claim; a folder is renamed after a
// check (a rename only ever replaces an empty folder).
TEST(FileIo, MoveNoReplaceTable) {
  struct Case {
    const char* what;
    bool folder;      // the source is a folder
    bool taken;       // something stands at the target
    int noreplace;    // what renameat2 answers (0: the real call)
    int rename_err;   // what rename answers (0: the real call)
    int expected;
  };
  const Case cases[] = {
      {"file, renameat2 works", false, false, 0, 0, 0},
      {"file, target taken", false, true, 0, 0, EEXIST},
      {"file, renameat2 unsupported (EINVAL)", false, false, EINVAL, 0, 0},
      {"file, renameat2 unsupported (ENOSYS)", false, false, ENOSYS, 0, 0},
      {"file, renameat2 unsupported (ENOTSUP)", false, false, ENOTSUP, 0, 0},
      {"file, unsupported, target taken", false, true, EINVAL, 0, EEXIST},
      {"file, unsupported, the rename over the claim finds no space", false, false, EINVAL, ENOSPC, ENOSPC},
      {"file, another refusal is answered as it is", false, false, EXDEV, 0, EXDEV},
      {"folder, unsupported", true, false, EINVAL, 0, 0},
      {"folder, unsupported, target taken by an empty folder", true, true, EINVAL, 0, EEXIST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir tmp;
    const fs::path from = tmp.path() / "from", to = tmp.path() / "to";
    if (c.folder) {
      fs::create_directories(from / "inside");
      if (c.taken) fs::create_directories(to);
    } else {
      std::ofstream(from) << "new";
      if (c.taken) std::ofstream(to) << "theirs";
    }
    FileCalls calls = system_file_calls();
    const FileCalls& real = system_file_calls();
    if (c.noreplace) calls.rename_noreplace = [&](const fs::path&, const fs::path&) { return c.noreplace; };
    if (c.rename_err) calls.rename = [&](const fs::path&, const fs::path&) { return c.rename_err; };
    else calls.rename = real.rename;
    EXPECT_EQ(move_no_replace(from, to, calls), c.expected);
    if (c.expected == 0) {
      EXPECT_FALSE(fs::exists(from));
      EXPECT_TRUE(c.folder ? fs::is_directory(to / "inside") : testing::slurp(to) == "new");
    } else {
      EXPECT_TRUE(fs::exists(from));  // nothing moved
      if (c.taken) EXPECT_TRUE(c.folder ? fs::is_empty(to) : testing::slurp(to) == "theirs");
      else EXPECT_FALSE(fs::exists(fs::symlink_status(to)));  // no claim left behind
    }
  }
}

}  // namespace
}  // namespace velmora::files
