/*
 * Pins SubRip output from the time format up to a file on disk. Cues become numbered blocks of
 * text, which are then written by replacing the target file. One test hands the result to ffmpeg,
 * so the blocks are checked by an independent reader as well as against literal text; it needs
 * ffmpeg on PATH.
 */
#include "subtitle/srt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/temp_dir.h"
#include "lib/file_io.h"
#include "platform/process.h"

namespace velmora::subtitle {
namespace {

using velmora::testing::slurp;
using velmora::testing::TempDir;
namespace fs = std::filesystem;

TEST(SrtTime, Cases) {
  struct Case {
    double seconds;
    const char* text;
  };
  // Milliseconds are cut off, not rounded: 3725.0409 is 1 h, 2 min and 5.0409 s and gives 040, and
  // 0.9999 stays at 999 without carrying into the next second. Hours may grow past two digits.
  // Negative and non-finite times become zero.
  const std::vector<Case> cases = {
      {0, "00:00:00,000"},
      {3725.0409, "01:02:05,040"},
      {-2, "00:00:00,000"},
      {0.9999, "00:00:00,999"},
      {59.5, "00:00:59,500"},
      {360000.25, "100:00:00,250"},
      {std::nan(""), "00:00:00,000"},
      {std::numeric_limits<double>::infinity(), "00:00:00,000"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_srt_time(c.seconds), c.text) << c.seconds;
}

TEST(WriteSrt, Blocks) {
  struct Case {
    const char* name;
    std::vector<SubCue> cues;
    std::string expected;
  };
  // A blank line ends a block in SubRip, so one left inside a cue's text would cut the cue short.
  // Numbers are given after empty cues are dropped: in the four-cue row the last cue is number 2.
  const std::vector<Case> cases = {
      {"no cues", {}, ""},
      {"two cues, one line feed after the last text",
       {{"第一句", 0.5, 2.25}, {"second", 3725.0409, 3726}},
       "1\n00:00:00,500 --> 00:00:02,250\n第一句\n\n2\n01:02:05,040 --> 01:02:06,000\nsecond\n"},
      {"a run of line breaks inside a sentence becomes one",
       {{"上半句\n\n\r\n下半句", 0, 1}}, "1\n00:00:00,000 --> 00:00:01,000\n上半句\n下半句\n"},
      {"leading, trailing and white-space-only lines go",
       {{"\n甲\n \u3000\n乙\r\n", 0, 1}}, "1\n00:00:00,000 --> 00:00:01,000\n甲\n乙\n"},
      {"a cue left with no text is dropped and not numbered",
       {{"甲", 0, 1}, {"", 1, 2}, {" \n\r\n ", 2, 3}, {"乙", 3, 4}},
       "1\n00:00:00,000 --> 00:00:01,000\n甲\n\n2\n00:00:03,000 --> 00:00:04,000\n乙\n"},
      {"text is otherwise unchanged", {{"  a  b  ", 0, 1}}, "1\n00:00:00,000 --> 00:00:01,000\n  a  b  \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_srt(c.cues), c.expected) << c.name;
}

// The WebVTT cues ffmpeg makes of a SubRip file: "start --> end" and the text.
std::vector<std::pair<std::string, std::string>> vtt_cues(const std::string& vtt) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(vtt);
  std::string line;
  while (std::getline(in, line)) {
    // Skips the file header and the blank lines between cues.
    if (line.find(" --> ") == std::string::npos) continue;
    // The text runs up to the next blank line or the end of the file, with its lines joined by a
    // line feed.
    std::string text, more;
    while (std::getline(in, more) && !more.empty()) text += (text.empty() ? "" : "\n") + more;
    out.emplace_back(line, text);
  }
  return out;
}

TEST(WriteSrt, FfmpegReadsEveryCue) {
  TempDir dir;
  const std::vector<SubCue> cues = {
      {"今天我们来讲一下字幕。", 0.5, 2.25},
      {"上半句\n\n下半句", 2.25, 4},
      {"  \n ", 4, 5},  // dropped
      {"Second line, ASCII!", 61.25, 3725.0409},
  };
  const fs::path srt = dir.path() / "talk.srt";
  ASSERT_TRUE(write_srt_file(srt, write_srt(cues)));
  const fs::path vtt = dir.path() / "talk.vtt";
  // ffmpeg picks the output format from the .vtt extension. The -nostdin option keeps it from
  // reading the test's own input.
  auto run = platform::run_process({"ffmpeg", "-nostdin", "-v", "error", "-i", srt.string(), vtt.string()});
  ASSERT_TRUE(run.started) << "ffmpeg is not on PATH";
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto got = vtt_cues(slurp(vtt));
  // WebVTT may leave out the hours when they are zero, and ffmpeg does so. The last cue therefore
  // starts at 01:01.250 and ends at 01:02:05.040.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"00:00.500 --> 00:02.250", "今天我们来讲一下字幕。"},
      {"00:02.250 --> 00:04.000", "上半句\n下半句"},
      {"01:01.250 --> 01:02:05.040", "Second line, ASCII!"},
  };
  EXPECT_EQ(got, expected) << slurp(vtt);
}

TEST(WriteSrtFile, ReplacesThroughATemporaryFile) {
  TempDir dir;
  const fs::path srt = dir.path() / "a.srt";
  velmora::testing::write(srt, "old");
  ASSERT_TRUE(write_srt_file(srt, "1\n00:00:00,000 --> 00:00:01,000\n新\n"));
  EXPECT_EQ(slurp(srt), "1\n00:00:00,000 --> 00:00:01,000\n新\n");
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(velmora::testing::tree(dir.path()).size(), 1u);
  // A folder that cannot be written keeps the old file and reports the system's reason.
  if (::geteuid() != 0) {
    ::chmod(dir.path().c_str(), 0500);
    // Mode 0500 still lets the folder be read and entered, but no file can be created in it. Root
    // is not held back by these bits, hence the check on the user above.
    auto st = write_srt_file(srt, "x");
    ::chmod(dir.path().c_str(), 0700);
    // The folder's mode is restored before this assertion, because a failure returns at once and
    // would leave a folder that cannot be emptied.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), files::os_reason_text(EACCES));
    EXPECT_EQ(slurp(srt), "1\n00:00:00,000 --> 00:00:01,000\n新\n");
  }
  // Unlike the words cache, this writer does not create missing folders; the caller gets the
  // system's reason instead.
  auto missing = write_srt_file(dir.path() / "no" / "a.srt", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), files::os_reason_text(ENOENT));
}

}  // namespace
}  // namespace velmora::subtitle
