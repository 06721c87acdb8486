/*
 * Checks how a room's settings file is read and written: an absent or rejected file yields values
 * taken from the AppConfig, while an accepted one is completed from RoomSettings' own defaults.
 */
#include "room/room_settings_file.h"

#include <gtest/gtest.h>

#include "room/room_paths.h"
#include "fakes/temp_dir.h"

namespace velmora::room {
namespace {

using testing::slurp;
using testing::TempDir;
using testing::write;

TEST(RoomSettingsFile, FallsBackToTheApplicationValues) {
  TempDir ws;
  AppConfig cfg;
  cfg.autocycle_secs = 0;
  cfg.subtitle_on = false;
  cfg.slideshow_loop = true;
  cfg.subtitle_style.font_size = 40;
  // With no file yet, the config's autocycle of 0 comes back as 1; its font size of 40 passes
  // through unchanged.
  RoomSettings missing = read_room_settings(ws.str(), "r", cfg);
  EXPECT_EQ(missing.autocycle_secs, 1);
  EXPECT_FALSE(missing.subtitle_screen);
  EXPECT_FALSE(missing.subtitle_on);
  EXPECT_TRUE(missing.slideshow_loop);
  EXPECT_EQ(missing.subtitle_style.font_size, 40u);

  const auto path = room_settings_path(ws.str(), "r");
  // One bad value or a repeated key rejects the whole file: 1.5 seconds also brings back font size
  // 40.
  for (const char* broken : {R"({} {})", R"({"subtitle_on": true, "subtitle_on": false})", "[]",
                             R"({"autocycle_secs": 1.5})", R"({"subtitle_style": null})", ""}) {
    write(path, broken);
    EXPECT_EQ(read_room_settings(ws.str(), "r", cfg), missing) << broken;
    EXPECT_EQ(slurp(path), broken);  // never repaired by the reader
  }

  // A valid but empty object ignores cfg: the font size is the default 24, not 40.
  write(path, "{}");
  RoomSettings empty = read_room_settings(ws.str(), "r", cfg);
  EXPECT_EQ(empty, RoomSettings{});
  // A 0 stored in the file stays 0, unlike the config's, and the unknown key does not cause
  // rejection.
  write(path, R"({"autocycle_secs": 0, "other": [1]})");
  EXPECT_EQ(read_room_settings(ws.str(), "r", cfg).autocycle_secs, 0);
}

TEST(RoomSettingsFile, WritesEveryKeyInOrderAndReadsBack) {
  TempDir ws;
  std::filesystem::create_directories(room_dir(ws.str(), "r"));
  RoomSettings s;
  s.subtitle_on = false;
  s.subtitle_style.text_color = "red";
  s.subtitle_style.line_offset = 1.2;
  s.subtitle_screen = true;
  s.slideshow_loop = true;
  // Negative seconds must survive the round trip unclamped.
  s.autocycle_secs = -4;
  ASSERT_TRUE(write_room_settings(ws.str(), "r", s));
  const std::string text = slurp(room_settings_path(ws.str(), "r"));
  EXPECT_TRUE(text.starts_with("{\n  \"subtitle_on\": false,\n  \"subtitle_style\": {\n    \"font_size\": 24,"))
      << text;
  EXPECT_LT(text.find("\"subtitle_screen\""), text.find("\"slideshow_loop\""));
  EXPECT_LT(text.find("\"slideshow_loop\""), text.find("\"autocycle_secs\""));
  EXPECT_EQ(read_room_settings(ws.str(), "r", AppConfig{}), s);
}

}  // namespace
}  // namespace velmora::room
