// Joining clips with the real ffmpeg (lavfi clips made at test time), and the
// exact command line and failure texts with a stand-in program.
#include "ffmpeg/concat.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "fakes/eventually.h"
#include "fakes/hanging_tool.h"
#include "platform/process.h"
#include "lib/file_io.h"

namespace velmora::ffmpeg {
namespace {

namespace fs = std::filesystem;

class Concat : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "velmora-concat-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(root_); }
  // Each call overwrites the same file, so a script made earlier in a test is gone once the next
  // one is made.
  fs::path stand_in(const std::string& body) {
    fs::path p = root_ / "ffmpeg-stand-in";
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  fs::path root_;
};

// Returns -1 when ffprobe fails, a value no expected length comes near, so the caller's comparison
// fails instead of passing on stale output.
double probe_seconds(const fs::path& p) {
  auto r = platform::run_process({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                  "default=noprint_wrappers=1:nokey=1", p.string()});
  return r.exit_code == 0 ? std::stod(r.out) : -1;
}

TEST_F(Concat, RealFfmpegJoinsThreeClips) {
  std::vector<fs::path> clips;
  for (int secs : {1, 2, 3}) {
    fs::path clip = root_ / ("clip" + std::to_string(secs) + ".mp3");
    auto made = platform::run_process({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                       "sine=frequency=440:sample_rate=44100:duration=" + std::to_string(secs),
                                       "-c:a", "libmp3lame", clip.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    clips.push_back(clip);
  }
  const fs::path out = root_ / "joined.mp3";
  Status s = concat_audio_ffmpeg("ffmpeg", clips, out);
  ASSERT_TRUE(s) << s.error();
  // 1 + 2 + 3 seconds; the tolerance leaves room for the padding that MP3 encoding adds to a clip.
  EXPECT_NEAR(probe_seconds(out), 6.0, 0.1);

  // A clip that does not exist: ffmpeg fails and its last lines are reported.
  clips.push_back(root_ / "missing.mp3");
  s = concat_audio_ffmpeg("ffmpeg", clips, out);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().rfind("ffmpeg 拼接失败：", 0), 0u);
  EXPECT_NE(s.error().find("missing.mp3"), std::string::npos) << s.error();
}

TEST_F(Concat, CommandLineAndFailureTexts) {
  EXPECT_EQ(concat_filter(1), "[0:a]concat=n=1:v=0:a=1[a]");
  EXPECT_EQ(concat_filter(3), "[0:a][1:a][2:a]concat=n=3:v=0:a=1[a]");

  const fs::path args = root_ / "args.txt";
  // Printing each argument on its own line shows where one ends: "a b.mp3" must come out as a
  // single line, which proves that the space did not split it.
  fs::path ok_prog = stand_in("for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args.string() + "'\n");
  ASSERT_TRUE(concat_audio_ffmpeg(ok_prog, {"a b.mp3", "c.mp3"}, "out:x.mp3"));
  std::ifstream in(args);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "-y\n-i\na b.mp3\n-i\nc.mp3\n-filter_complex\n[0:a][1:a]concat=n=2:v=0:a=1[a]\n-map\n[a]\nout:x.mp3\n");

  // Eleven lines go to stderr, the last ending in CRLF. The expected error holds the last four,
  // without the carriage return or the final newline.
  fs::path noisy = stand_in("for i in 1 2 3 4 5 6 7 8 9 10; do echo \"line$i\" >&2; done\nprintf 'crlf\\r\\n' >&2\nexit 1\n");
  Status s = concat_audio_ffmpeg(noisy, {"a.mp3"}, "o.mp3");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "ffmpeg 拼接失败：line8\nline9\nline10\ncrlf");

  // Had the program been started for an empty list, the error would carry its stderr lines, so
  // this text shows that the input is checked first.
  EXPECT_EQ(concat_audio_ffmpeg(noisy, {}, "o.mp3").error(), "拼接输入为空");
  EXPECT_EQ(concat_audio_ffmpeg(root_ / "no-such-ffmpeg", {"a.mp3"}, "o.mp3").error(),
            "启动 ffmpeg 失败：" + files::os_reason_text(ENOENT));
}

// An ffmpeg that does not end (silent, or done writing but never exiting) is
// killed with its child at the bound: the join fails, nothing is left running.
TEST_F(Concat, AJoinThatDoesNotEndFailsAtItsBound) {
  for (const char* then : {"", "echo 'size=1kB' >&2"}) {
    SCOPED_TRACE(then);
    ::velmora::testing::HangingTool tool(root_ / "bin", "ffmpeg", then);
    // The join runs on another thread so that the test can notice a missed bound instead of
    // hanging with it.
    auto run = std::async(std::launch::async, [&] {
      return concat_audio_ffmpeg(tool.path(), {"一.mp3", "二.mp3"}, root_ / "配音.mp3",
                                 std::chrono::milliseconds(300));
    });
    const bool ended = ::velmora::testing::eventually(
        [&] { return run.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    // The future from std::async blocks in its destructor until the call returns. Killing the
    // children first lets the failing assertion below leave the test.
    if (!ended) platform::kill_running_children();
    ASSERT_TRUE(ended) << "the join waited past its bound";
    Status s = run.get();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().rfind("ffmpeg 拼接失败：", 0), 0u) << s.error();
    EXPECT_TRUE(::velmora::testing::eventually([&] { return tool.gone(); })) << "ffmpeg or its child is left";
  }
}

}  // namespace
}  // namespace velmora::ffmpeg
