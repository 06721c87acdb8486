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

}  // namespace
}  // namespace velmora::files
