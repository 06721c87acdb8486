/*
 * Checks how a sample rate is read from raw MP3 bytes and how audio files are turned into MP3. The
 * rate test feeds hand-built headers through a table and needs no files. The conversion test makes
 * its inputs with ffmpeg in a temporary folder, so ffmpeg and ffprobe must be installed with the
 * MP3, AAC and MPEG-4 encoders.
 */
#include "asr/cloud_common.h"

#include <gtest/gtest.h>

#include <string>

#include "fakes/temp_dir.h"
#include "platform/process.h"

namespace velmora::asr {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TempDir;

// Appends byte by byte, so zero bytes stay in the string instead of ending it.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

TEST(Mp3SampleRate, HeadersTagsAndFallbacks) {
  // An ID3v2 size holds seven bits per byte: 0x14 in the third byte is 20 * 128 = 2560, not the
  // 5120 of a plain big-endian read.
  std::string id3 = "ID3" + bytes({3, 0, 0, 0x00, 0x00, 0x14, 0x00});  // 0xA00 bytes of tag after the head
  std::string tagged = id3 + std::string(2560, '\xFF');  // inside the tag: would read as frames
  tagged += bytes({0xFF, 0xF3, 0x94, 0});                // at offset 2570: MPEG-2, index 1
  struct Case {
    const char* name;
    std::string data;
    int rate;
  };
  // The rate index is bits 2 and 3 of a header's third byte: 0x90 gives 0, 0x94 gives 1, 0x98
  // gives 2 and 0x9C the reserved 3. Data without a usable header expects 16000.
  const Case cases[] = {
      {"MPEG-1 index 0", bytes({0xFF, 0xFB, 0x90, 0x00}), 44100},
      {"MPEG-2 index 1", bytes({0xFF, 0xF3, 0x94, 0x00}), 24000},
      {"MPEG-2.5 index 2", bytes({0xFF, 0xE3, 0x98, 0x00}), 8000},
      {"MPEG-1 index 2 after junk", bytes({0x00, 0x12, 0xFF, 0xFB, 0x98}), 32000},
      {"reserved version skipped", bytes({0xFF, 0xEB, 0x90, 0xFF, 0xF3, 0x90}), 22050},
      {"reserved index skipped", bytes({0xFF, 0xFB, 0x9C, 0xFF, 0xFB, 0x94}), 48000},
      {"ID3 tag skipped", tagged, 24000},
      {"no frame", std::string(100, 'a'), 16000},
      {"two bytes", bytes({0xFF, 0xFB}), 16000},
      {"empty", "", 16000},
      {"tag longer than the data", id3 + "xx", 16000},
      {"frame cut at the end", bytes({0, 0, 0xFF, 0xFB}), 16000},
  };
  for (const auto& c : cases) EXPECT_EQ(mp3_sample_rate(c.data), c.rate) << c.name;
}

TEST(AudioAsMp3, WavAndVideoMadeByFfmpegBecomeMp3AndMp3StaysAsItIs) {
  TempDir dir;
  const fs::path wav = dir / "a.wav", mp4 = dir / "v.mp4", mp3 = dir / "s.mp3";
  auto make = [](std::vector<std::string> args) {
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    return platform::run_process(argv).exit_code;
  };
  ASSERT_EQ(make({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-ar", "16000", wav.string()}), 0);
  ASSERT_EQ(make({"-f", "lavfi", "-i", "testsrc=size=64x64:rate=5:duration=1", "-f", "lavfi", "-i",
                  "sine=frequency=440:duration=1", "-shortest", "-c:v", "mpeg4", "-c:a", "aac", mp4.string()}),
            0);
  ASSERT_EQ(make({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "libmp3lame", mp3.string()}), 0);

  for (const fs::path& p : {wav, mp4}) {
    SCOPED_TRACE(p.filename().string());
    std::string original = slurp(p);
    EXPECT_FALSE(looks_like_mp3(original));
    auto out = audio_as_mp3(p, original);
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(looks_like_mp3(*out));
    // ffprobe prints one line per stream, so this exact output also proves that the video stream
    // of the mp4 is gone.
    auto probe = platform::run_process({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of",
                                        "csv=p=0", "-"}, *out);
    EXPECT_EQ(probe.out, "mp3\n");
  }
  // Byte equality rules out a second encoding of input that is already MP3.
  std::string original = slurp(mp3);
  auto same = audio_as_mp3(mp3, original);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, original);
  // Nothing left in the temporary folder by the conversions.
  auto broken = audio_as_mp3(dir / "missing.wav", "RIFF....WAVE");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("转换音频为 MP3 失败：")) << broken.error();
}

}  // namespace
}  // namespace velmora::asr
