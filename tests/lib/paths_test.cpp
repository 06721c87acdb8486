/*
 * Pins down how paths are built from a base folder and text parts, and which parts yield no path.
 * One test covers derived names, one joining, and the last the UTF-8 check alone.
 */
#include "lib/paths.h"

#include <gtest/gtest.h>

#include "lib/utf8.h"

namespace velmora::paths {
namespace {

namespace fs = std::filesystem;

TEST(Paths, DerivedFilePathTakesTheStemOfTheLastComponent) {
  struct Case {
    std::string other;
    std::string ext;
    std::optional<std::string> want;
  };
  // Only the last extension is swapped, so video.final.mp4 keeps "video.final", and a trailing
  // slash or "/." still leads back to clip.mp4.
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
    // Stops on a mismatch, so *c.want below is never read while empty.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.other;
    if (got) {
      EXPECT_EQ(got->string(), *c.want) << c.other;
    }
  }
}

TEST(Paths, RoomPathsJoinWithSlashAndAbsolutePartsReplace) {
  EXPECT_EQ(room_dir("/ws", "直播间1").string(), "/ws/直播间_直播间1");
  EXPECT_EQ(room_file_path("/ws", "r", "sec/a.mp4").string(), "/ws/直播间_r/sec/a.mp4");
  // An absolute last part discards the workspace and room folder, as fs::path's operator/ does.
  EXPECT_EQ(room_file_path("/ws", "r", "/abs/a.mp4").string(), "/abs/a.mp4");
  EXPECT_EQ(path_join_owned("/a", std::string("b")).string(), "/a/b");
}

TEST(Utf8, AcceptsWellFormedAndRefusesMalformedText) {
  EXPECT_TRUE(valid_utf8(""));
  EXPECT_TRUE(valid_utf8("abc 直播间 😀"));
  for (const char* bad : {"\xFF", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE4\xB8", "a\x80"})
    EXPECT_FALSE(valid_utf8(bad)) << bad;
}

}  // namespace
}  // namespace velmora::paths
