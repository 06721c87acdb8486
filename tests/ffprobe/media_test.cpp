// Media kinds by name, and durations from the real ffprobe with its cache.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "fakes/eventually.h"
#include "fakes/hanging_tool.h"
#include "ffprobe/duration.h"
#include "ffprobe/media_kinds.h"
#include "platform/process.h"

namespace velmora::ffprobe {
namespace {

namespace fs = std::filesystem;

TEST(MediaKinds, ByLowerCasedExtension) {
  struct Case {
    const char* name;
    const char* ext;
    bool video, audio, open;
  };
  const std::vector<Case> cases = {
      {"a.MP4", "mp4", true, false, false},   {"b.Mp3", "mp3", false, true, false},
      {"c.WEBM", "webm", true, false, false}, {"d.mp4.txt", "txt", false, false, false},
      {"e.jpeg", "jpeg", false, false, false}, {".mp3", "", false, false, false},
      {"f.", "", false, false, false},         {"g.OPEN", "open", false, false, true},
      {"h.opener", "opener", false, false, false}, {"dir.mkv/clip", "", false, false, false},
      {"..", "", false, false, false},         {"x.ÄAC", "äac", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lower_extension(c.name), c.ext) << c.name;
    EXPECT_EQ(is_video_file(c.name), c.video) << c.name;
    EXPECT_EQ(is_audio_file(c.name), c.audio) << c.name;
    EXPECT_EQ(is_open_file(c.name), c.open) << c.name;
  }
}

// What the overlay plays as a video: the video kinds and wmv, which folder
// import and the link flags do not count as a video.
TEST(MediaKinds, ShownVideoIsTheVideoKindsAndWmv) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"a.wmv", true}, {"a.WMV", true}, {"a.mkv", true},  {"a.m4v", true},  {"a.avi", true},
      {"a.mov", true}, {"a.png", false}, {"a.mp3", false}, {"a.wma", false}, {"wmv", false},
  };
  for (const auto& [name, shown] : cases) {
    EXPECT_EQ(is_shown_video_file(name), shown) << name;
    EXPECT_EQ(is_video_file(name), shown && lower_extension(name) != "wmv") << name;
  }
  EXPECT_EQ(first_media_path("/f", {"a.mp3", "b.wmv"}), fs::path("/f/a.mp3"));
  EXPECT_EQ(first_shown_media_path("/f", {"a.mp3", "b.wmv"}), fs::path("/f/b.wmv"));
  EXPECT_EQ(first_shown_media_path("/f", {"a.png", "b.wav"}), fs::path("/f/b.wav"));
  EXPECT_EQ(first_shown_media_path("/f", {"a.png"}), std::nullopt);
}

TEST(MediaKinds, FirstMediaPathPrefersVideo) {
  EXPECT_EQ(first_media_path("/f", {"a.mp3", "b.mov"}), fs::path("/f/b.mov"));
  EXPECT_EQ(first_media_path("/f", {"a.png", "b.wav", "c.ogg"}), fs::path("/f/b.wav"));
  EXPECT_EQ(first_media_path("/f", {"a.png", "b.jpg"}), std::nullopt);
}

class FfprobeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "velmora-ffprobe-XXXXXX").string();
    dir_ = fs::path(::mkdtemp(tmpl.data()));
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // A stand-in ffprobe on PATH that prints `out` and exits with `code`.
  void fake_ffprobe(const std::string& out, int code) {
    fs::create_directories(dir_ / "bin");
    std::ofstream(dir_ / "bin" / "ffprobe") << "#!/bin/sh\nprintf '" << out << "'\nexit " << code << "\n";
    fs::permissions(dir_ / "bin" / "ffprobe", fs::perms::owner_all);
    setenv("PATH", (dir_ / "bin").c_str(), 1);
  }
  fs::path dir_;
  std::string old_path_;
};

TEST_F(FfprobeTest, RealFfprobeMeasuresAGeneratedClipOnceAndCachesIt) {
  const fs::path clip = dir_ / "tone.wav";
  auto made = platform::run_process({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t",
                                     "1.5", clip.string()});
  ASSERT_TRUE(made.started && made.exit_code == 0) << made.err;
  DurationCache cache;
  EXPECT_FALSE(ffprobe_cached_duration(cache, clip).has_value());
  auto d = ffprobe_duration(cache, clip);
  ASSERT_TRUE(d.has_value());
  EXPECT_NEAR(*d, 1.5, 0.05);
  EXPECT_EQ(ffprobe_cached_duration(cache, clip), d);
  // A new modification second is a new key: the cache has nothing for it yet.
  fs::last_write_time(clip, fs::last_write_time(clip) + std::chrono::seconds(5));
  EXPECT_FALSE(ffprobe_cached_duration(cache, clip).has_value());
  EXPECT_FALSE(ffprobe_duration(cache, dir_).has_value()) << "a folder is no media file";
  EXPECT_FALSE(ffprobe_duration(cache, dir_ / "missing.wav").has_value());
}

TEST_F(FfprobeTest, OnlyOnePositiveNumberIsAcceptedWhateverTheExitStatus) {
  const fs::path clip = dir_ / "x.mp4";
  std::ofstream(clip) << "x";
  struct Case {
    const char* out;
    int code;
    std::optional<double> want;
  };
  const std::vector<Case> cases = {{"N/A\\n", 0, std::nullopt}, {"0\\n", 0, std::nullopt},
                                   {"-3\\n", 0, std::nullopt},  {"", 0, std::nullopt},
                                   {"1.0\\n2.0\\n", 0, std::nullopt}, {"2.5\\n", 1, 2.5}};
  for (const auto& c : cases) {
    fake_ffprobe(c.out, c.code);
    DurationCache cache;
    EXPECT_EQ(ffprobe_duration(cache, clip), c.want) << c.out;
    EXPECT_EQ(cache.size(), c.want ? 1u : 0u);
  }
  setenv("PATH", (dir_ / "nowhere").c_str(), 1);
  DurationCache cache;
  EXPECT_FALSE(locate_ffprobe().has_value());
  EXPECT_FALSE(ffprobe_duration(cache, clip).has_value());
}

// An ffprobe that does not end: killed with its child at the cache's bound,
// the file has no duration, and an answer printed before the kill or after
// the bound is not taken. The cache stays usable meanwhile, and the program's
// way out (kill_running_children) ends a probe under a long bound.
TEST_F(FfprobeTest, AProbeThatDoesNotEndHasNoDurationAndLeavesNoProcess) {
  const fs::path clip = dir_ / "挂起.mp4";
  std::ofstream(clip) << "x";
  setenv("PATH", (dir_ / "bin").c_str(), 1);
  for (const auto& c : ::velmora::testing::hang_kinds("12.5")) {
    SCOPED_TRACE(c.what);
    ::velmora::testing::HangingTool tool(dir_ / "bin", "ffprobe", c.then);
    DurationCache cache;
    cache.set_probe_limit(std::chrono::milliseconds(300));
    auto probe = std::async(std::launch::async, [&] { return ffprobe_duration(cache, clip); });
    const bool ended = ::velmora::testing::eventually(
        [&] { return probe.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    if (!ended) platform::kill_running_children();
    ASSERT_TRUE(ended) << "the probe waited past its bound";
    EXPECT_EQ(probe.get(), std::nullopt);
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_TRUE(::velmora::testing::eventually([&] { return tool.gone(); })) << "the stand-in or its child is left";
  }

  ::velmora::testing::HangingTool tool(dir_ / "bin", "ffprobe");
  DurationCache cache;
  cache.set_probe_limit(std::chrono::minutes(10));
  auto probe = std::async(std::launch::async, [&] { return ffprobe_duration(cache, clip); });
  ASSERT_TRUE(::velmora::testing::eventually([&] { return tool.started(); }));
  // The cache's lock is not held while ffprobe runs: another prober's look-up
  // and insertion go through while this one waits.
  auto other = std::async(std::launch::async, [&] {
    cache.put("other", 2.0);
    return cache.get("other");
  });
  ASSERT_TRUE(::velmora::testing::eventually(
      [&] { return other.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_EQ(other.get(), 2.0);
  EXPECT_NE(probe.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  platform::kill_running_children();
  ASSERT_TRUE(::velmora::testing::eventually(
      [&] { return probe.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_EQ(probe.get(), std::nullopt);
  EXPECT_TRUE(::velmora::testing::eventually([&] { return tool.gone(); }));
}

}  // namespace
}  // namespace velmora::ffprobe
