/*
 * Pins the on-disk speech cache: how keys and file names are derived, how marker text is stripped,
 * and how files are read and replaced. A key is a SHA-256 over its parts, and the kind of content
 * adds further parts and a file extension. Reads treat an unusable file as a miss, so a caller can
 * produce the content again and write over it. The file tests work in a temporary folder of their
 * own.
 */
#include "subtitle/speech_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fakes/temp_dir.h"

namespace velmora::subtitle {
namespace {

using velmora::testing::slurp;
using velmora::testing::TempDir;
namespace fs = std::filesystem;

TEST(CacheKey, PartBoundariesCount) {
  // Digests computed outside the code: python3 -c "import hashlib;
  // print(hashlib.sha256(b'whisper\x1fabc\x1f').hexdigest())" and likewise.
  EXPECT_EQ(cache_key({"whisper", "abc"}), "f95d35cfacf61771f37995536136b3d76ecc2a9e5dd01cc693e9c3b456053f15");
  EXPECT_EQ(cache_key({"字幕", "", "v2align"}), "c9954e4f314e528633a6f7c7542ec5a7dd6df9d79a4f1612490324c07fefe71a");
  EXPECT_EQ(cache_key({""}), "ffe679bb831c95b67dc17819c63c5090d221aac6f4c7bf530f594ab43d21fa1e");
  // The braced list and the vector must agree, or the same parts would lead to two different
  // files.
  EXPECT_EQ(cache_key(std::vector<std::string>{"whisper", "abc"}), cache_key({"whisper", "abc"}));
  // Each part is followed by the byte 0x1f, the last one included. Plain joining would turn all
  // five of these into "abc"; with the separator, {"abc"} hashes "abc\x1f" and {"abc", ""} hashes
  // "abc\x1f\x1f".
  const std::vector<std::string> keys = {cache_key({"ab", "c"}), cache_key({"a", "bc"}), cache_key({"abc"}),
                                         cache_key({"abc", ""}), cache_key({"", "abc"})};
  for (size_t i = 0; i < keys.size(); ++i)
    for (size_t j = i + 1; j < keys.size(); ++j) EXPECT_NE(keys[i], keys[j]) << i << " " << j;
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(CacheKey, FilesByKind) {
  const fs::path dir = "/cache";
  const std::string audio = sha256_hex("RIFF....");
  EXPECT_EQ(words_cache_path(dir, "whisper", audio), dir / (cache_key({"whisper", audio}) + ".words.json"));
  EXPECT_EQ(grouping_cache_path(dir, "whisper", audio, "deepseek", 14),
            dir / (cache_key({"whisper", audio, "sem", "deepseek", "14"}) + ".llmseg.json"));
  // The subtitle key has the grouping key's parts plus one more, so the two differ in the hash as
  // well as in the extension. Changing the extra part would retire the old subtitles and keep the
  // groupings.
  EXPECT_EQ(subtitle_cache_path(dir, "whisper", audio, "deepseek", 14),
            dir / (cache_key({"whisper", audio, "sem", "deepseek", "14", "v2align"}) + ".srt"));
  EXPECT_EQ(clip_cache_path(dir, "minimax", "v1", "sig", "你好。"),
            dir / (cache_key({"minimax", "v1", "sig", "你好。"}) + ".mp3"));
  // A new recogniser gives new words; a new model provider keeps them.
  EXPECT_NE(words_cache_path(dir, "aliyun", audio), words_cache_path(dir, "whisper", audio));
  EXPECT_NE(grouping_cache_path(dir, "whisper", audio, "qwen", 14), grouping_cache_path(dir, "whisper", audio, "deepseek", 14));
  EXPECT_EQ(tts_cache_dir().filename(), "tts_cache");
}

TEST(StripCueMarkers, Cases) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Percent signs pair up from left to right whatever lies between them, line breaks included. In
  // the "5% ... 3%" row the two signs form a pair and the words between them go. A sign without a
  // partner removes everything after it, later lines too.
  const std::vector<Case> cases = {
      {"开场%cue1%中间%cue2%结尾", "开场中间结尾"},
      {"前面%没有闭合的标记\n下一行", "前面"},
      {"%只有标记%", ""},
      {"末尾%", "末尾"},
      {"左%%右", "左右"},
      {"涨了 5% 又跌了 3% 今天", "涨了 5 今天"},
      {"没有标记\n照原样", "没有标记\n照原样"},
      {"跨%行\n的%标记", "跨标记"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_cue_markers(c.in), c.out) << c.in;
}

TEST(SpeechCacheFiles, PathExistsAndOsMessages) {
  TempDir dir;
  velmora::testing::write(dir.path() / "a.txt", "文本");
  // A lone 0xE9 byte is "é" in Latin-1 but not valid UTF-8, so the file can be opened and still
  // must not be returned as text.
  velmora::testing::write(dir.path() / "latin1.txt", "caf\xE9");
  fs::create_symlink(dir.path() / "a.txt", dir.path() / "link");
  fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");
  EXPECT_TRUE(path_exists(dir.path() / "a.txt"));
  EXPECT_TRUE(path_exists(dir.path() / "link"));
  EXPECT_TRUE(path_exists(dir.path()));
  // Existence is judged on the link's target, not on the link itself.
  EXPECT_FALSE(path_exists(dir.path() / "dangling"));
  EXPECT_FALSE(path_exists(dir.path() / "missing"));

  EXPECT_EQ(*io_result_to_message(dir.path() / "link"), "文本");
  EXPECT_EQ(io_result_to_message(dir.path() / "missing").error(), "No such file or directory");
  EXPECT_EQ(io_result_to_message(dir.path()).error(), "Is a directory");
  EXPECT_FALSE(io_result_to_message(dir.path() / "latin1.txt").has_value());
  // A plain blocking open of a pipe for reading waits until someone opens it for writing. Nobody
  // does here, so such a read would hang the test.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  EXPECT_FALSE(io_result_to_message(dir.path() / "pipe").has_value());  // answers, never waits
}

TEST(SpeechCacheFiles, WordsRoundTripAndCreateTheFolder) {
  TempDir dir;
  // Neither of the two folders below the temporary one exists yet; the write has to create both.
  const fs::path file = words_cache_path(dir.path() / "velmora" / "tts_cache", "whisper", sha256_hex("x"));
  const std::vector<SubWord> words = {{"今天", 0, 0.5}, {"我们", 0.5, 1}};
  ASSERT_TRUE(write_words_cache(file, words));
  EXPECT_EQ(slurp(file), R"([{"text":"今天","start":0.0,"end":0.5},{"text":"我们","start":0.5,"end":1.0}])");
  EXPECT_EQ(read_words_cache(file), words);
  // Only the file: no temporary name is left behind.
  EXPECT_EQ(velmora::testing::tree(file.parent_path()).size(), 1u);
}

TEST(SpeechCacheFiles, ADamagedFileIsAMissAndIsReplaced) {
  TempDir dir;
  const fs::path file = words_cache_path(dir.path(), "whisper", sha256_hex("audio"));
  const std::vector<SubWord> words = {{"新", 1, 2}};
  // The explicit length 2 is needed because a C string would end at its first zero byte. The last
  // entry is well-formed JSON, but an object where a list is expected.
  for (const std::string damaged : {std::string(""), std::string("[{\"text\":\"半"), std::string("\x00\x01", 2),
                                    std::string("{\"text\":\"a\",\"start\":0,\"end\":1}")}) {
    velmora::testing::write(file, damaged);
    EXPECT_EQ(read_words_cache(file), std::nullopt);
    ASSERT_TRUE(write_words_cache(file, words));
    EXPECT_EQ(read_words_cache(file), words);
  }
  // A folder standing where the file belongs is a miss too, and the write fails.
  fs::remove(file);
  fs::create_directories(file);
  EXPECT_EQ(read_cache_file(file), std::nullopt);
  EXPECT_FALSE(write_cache_file(file, "x"));
  // This removes a folder only when it is empty, so it also relies on the failed write having left
  // nothing inside.
  fs::remove(file);
  EXPECT_EQ(read_cache_file(file), std::nullopt);
}

TEST(SpeechCacheFiles, ConcurrentWritersLeaveAWholeFile) {
  TempDir dir;
  const fs::path file = dir.path() / "tts_cache" / "k.srt";
  // The texts differ in both letter and length, so a mixed or shortened file equals neither of
  // them.
  const std::string a(200000, 'a'), b(300000, 'b');
  std::atomic<bool> torn{false};
  std::atomic<int> writers{2};
  // A failed write sets the same flag as a torn read, so the final check covers both.
  auto writer = [&](const std::string& text) {
    for (int i = 0; i < 40; ++i)
      if (!write_cache_file(file, text)) torn = true;
    --writers;
  };
  std::thread t1(writer, std::cref(a)), t2(writer, std::cref(b));
  while (writers > 0) {
    auto got = read_cache_file(file);
    // A miss is allowed, since the reader may look before the first write has finished.
    if (got && *got != a && *got != b) torn = true;
  }
  // Both threads must be done before the folder is counted, or a write in progress could add its
  // temporary file.
  t1.join();
  t2.join();
  EXPECT_FALSE(torn);
  // No temporary file is left behind.
  EXPECT_EQ(velmora::testing::tree(file.parent_path()).size(), 1u);
}

}  // namespace
}  // namespace velmora::subtitle
