/*
 * Exercises the files kept in a section's folder: companion texts beside a main file, copied
 * materials and quick-open files. Each test works in its own temporary workspace and looks at the
 * disk after each kind of call, so it checks what is left behind as well as what is returned.
 * Writers report a failure through an error text, while the companion reader answers an empty
 * string instead. The last test puts pipes where files are expected, because opening one for
 * reading can block.
 */
#include "room/material_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "room/file_io.h"
#include "room/room_paths.h"
#include "fakes/temp_dir.h"

namespace velmora::room {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TempDir;
using testing::write;

// Callers supply this message, and save_companion returns it unchanged when the main file name is
// empty.
constexpr const char* kNoMain = "该素材没有图片/视频主文件，无法配文字";

TEST(MaterialFiles, CompanionTextsAreWrittenReadAndDeleted) {
  TempDir ws;
  auto folder = *section_folder(ws.str(), "r", "开场");
  // Only the main file's name matters: a.mp4 is never created, and its stem plus the extension
  // gives a.txt. The text is stored with its outer spaces and line break.
  ASSERT_TRUE(save_companion(folder, "a.mp4", "txt", " 配音 %logo% \n", kNoMain));
  EXPECT_EQ(slurp(folder / "a.txt"), " 配音 %logo% \n");
  EXPECT_EQ(read_companion(folder, "a.mp4", "txt"), " 配音 %logo% \n");
  ASSERT_TRUE(save_companion(folder, "a.mp4", "srt", "1\n", "该素材没有主文件"));
  EXPECT_EQ(slurp(folder / "a.srt"), "1\n");

  // Text made only of whitespace means delete, so an empty companion file is not left on disk.
  ASSERT_TRUE(save_companion(folder, "a.mp4", "txt", "  \n\t", kNoMain));
  EXPECT_FALSE(fs::exists(folder / "a.txt"));
  EXPECT_TRUE(save_companion(folder, "missing.mp4", "txt", " ", kNoMain));  // nothing to delete

  auto no_main = save_companion(folder, "", "txt", "words", kNoMain);
  ASSERT_FALSE(no_main);
  EXPECT_EQ(no_main.error(), kNoMain);

  EXPECT_FALSE(extension_ok("s.rt"));
  EXPECT_TRUE(extension_ok("srt"));
  EXPECT_TRUE(extension_ok(""));
  // A refused extension, a missing file and bytes that are not UTF-8 (written below) read as the
  // same empty string, so a caller cannot learn the cause.
  EXPECT_EQ(read_companion(folder, "a.mp4", "s.rt"), "");
  EXPECT_EQ(read_companion(folder, "b.mp4", "txt"), "");
  write(folder / "bad.txt", "\xff\xfe");
  EXPECT_EQ(read_companion(folder, "bad.png", "txt"), "");

  // Only the section's own folder can be named.
  for (const char* bad : {"..", "../other", "a/b", "/etc", ""}) {
    auto r = section_folder(ws.str(), "r", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("非法小节目录"));
  }
}

TEST(MaterialFiles, CopiesGoThroughATemporaryNameAndRecordTheirOrigin) {
  TempDir ws;
  const auto room = room_dir(ws.str(), "r");
  const auto folder = room / "开场";
  write(ws.path() / "src" / "pic.png", "new picture");
  // The target exists already, so the copy has to replace it and not merely create it.
  write(folder / "pic.png", "old picture");

  auto name = copy_material_file(ws.path() / "src" / "pic.png", folder);
  ASSERT_TRUE(name) << name.error();
  EXPECT_EQ(*name, "pic.png");
  EXPECT_EQ(slurp(folder / "pic.png"), "new picture");
  EXPECT_FALSE(fs::exists(folder / ".pic.png.tmp~"));

  MaterialStates states;
  // A size is set beforehand to prove that recording the origin changes that one member and keeps
  // the rest of the state.
  states["开场/pic.png"].size = {{10, 20}};
  // The origin is stored relative to the room folder: one step up to the workspace, then
  // src/pic.png.
  record_material_origin(states, room, "开场", *name, ws.path() / "src" / "pic.png");
  EXPECT_EQ(states["开场/pic.png"].orig, "../src/pic.png");
  EXPECT_EQ(states["开场/pic.png"].size, (std::pair<int32_t, int32_t>{10, 20}));

  write(ws.path() / "src" / "a,b.png", "x");
  // Item lines in the outline separate their fields with commas, so such a name would read back as
  // two files.
  auto comma = copy_material_file(ws.path() / "src" / "a,b.png", folder);
  ASSERT_FALSE(comma);
  EXPECT_EQ(comma.error(), "文件名不能含逗号");
  EXPECT_FALSE(fs::exists(folder / "a,b.png"));

  auto missing = copy_material_file(ws.path() / "src" / "none.png", folder);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(fs::exists(folder / ".none.png.tmp~"));
  EXPECT_FALSE(fs::exists(folder / "none.png"));
}

TEST(MaterialFiles, AFailedRenameLeavesTheOldEntryAndNoTemporaryFile) {
  TempDir ws;
  const auto folder = ws.path() / "s";
  write(ws.path() / "x.png", "new");
  // A file cannot be renamed over a folder, which makes the last step of the copy fail after the
  // temporary file has been written.
  write(folder / "x.png" / "inside", "kept");  // a folder stands where the file would go
  auto r = copy_material_file(ws.path() / "x.png", folder);
  ASSERT_FALSE(r);
  EXPECT_EQ(slurp(folder / "x.png" / "inside"), "kept");
  EXPECT_FALSE(fs::exists(folder / ".x.png.tmp~"));
}

TEST(MaterialFiles, QuickOpenFiles) {
  TempDir ws;
  const auto folder = ws.path() / "s";
  // Slash and colon are dropped here, whereas section folder names turn them into underscores.
  EXPECT_EQ(*create_open_material(folder, "a/b:c", "  https://example.invalid \n"), "abc.open");
  EXPECT_EQ(slurp(folder / "abc.open"), "https://example.invalid");
  // An empty or blank title gives the default name. A name already taken gets a number from 2
  // upwards, and a title typed in full collides in the same way, hence 3 for the last one.
  EXPECT_EQ(*create_open_material(folder, "", "x"), "快速打开.open");
  EXPECT_EQ(*create_open_material(folder, " \r\n", "x"), "快速打开 2.open");
  EXPECT_EQ(*create_open_material(folder, "快速打开", "x"), "快速打开 3.open");

  // Refused are separators, two dots in a row, another extension and a name without the dot.
  // Reading and writing apply the same check.
  for (const char* bad : {"../x.open", "a\\b.open", "x..open", "x.txt", "open"}) {
    EXPECT_EQ(read_open_material(folder, bad).error(), "非法文件名") << bad;
    EXPECT_EQ(write_open_material(folder, bad, "x").error(), "非法文件名") << bad;
  }
  EXPECT_TRUE(check_open_material_name(".open"));

  ASSERT_TRUE(write_open_material(folder, "abc.open", "\n\n notepad \n\n"));
  EXPECT_EQ(*read_open_material(folder, "abc.open"), "notepad");
  auto missing = read_open_material(folder, "none.open");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), os_error_text(ENOENT));
}

// Runs `read` on another thread; when it has not answered within 30 s (a
// bound only a blocked read reaches) a writer opens the pipe so the reader is
// freed, and the test fails.
template <typename F>
auto answers_at_once(const fs::path& fifo, F read) {
  // The async policy forces a real thread. A deferred call would run inside get() and could block
  // there with no time limit.
  auto answer = std::async(std::launch::async, read);
  if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // O_NONBLOCK makes this open fail at once when no reader is waiting, instead of blocking the
    // test too. If a reader is waiting, opening and closing the pipe lets it go on to end of file.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    ADD_FAILURE() << "a read of " << fifo << " blocked";
  }
  // get() waits for the reader to finish, so it has to come after the pipe has been opened for a
  // blocked one.
  return answer.get();
}

TEST(MaterialFiles, APipeWhereAFileBelongsIsRefusedAtOnce) {
  TempDir ws;
  const auto folder = ws.path() / "s";
  fs::create_directories(folder);
  ASSERT_EQ(::mkfifo((folder / "live.open").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((folder / "a.txt").c_str(), 0600), 0);
  auto r = answers_at_once(folder / "live.open", [&] { return read_open_material(folder, "live.open"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "不是普通文件");
  EXPECT_EQ(answers_at_once(folder / "a.txt", [&] { return read_companion(folder, "a.png", "txt"); }), "");
  // A folder does not block, so it needs no helper; it reports the system's own error text, not
  // the message used for a pipe.
  fs::create_directories(folder / "dir.open");
  EXPECT_EQ(read_open_material(folder, "dir.open").error(), os_error_text(EISDIR));
}

}  // namespace
}  // namespace velmora::room
