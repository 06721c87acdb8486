#include "room/file_io.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(r.error(), "Is a directory");
  EXPECT_TRUE(fs::is_directory(t.path() / "taken" / "inside"));
  EXPECT_EQ(entries(t.path()), 2u);

  EXPECT_EQ(write_file_atomic(t.path() / "missing" / "f", "x").error(), "No such file or directory");
  EXPECT_EQ(read_file_or_error(t.path() / "none").error(), "No such file or directory");
  write(t.path() / "bad.txt", "\xC3");
  EXPECT_EQ(read_file(t.path() / "bad.txt"), "\xC3");
  EXPECT_EQ(read_text_file(t.path() / "bad.txt"), std::nullopt);
}

}  // namespace
}  // namespace velmora::room
