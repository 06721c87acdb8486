/*
 * Runs the subtitle generator end to end on a temporary workspace, with a stub speech recogniser
 * and a mock HTTP server in place of the real services. The audio is first turned into timed
 * words. Text with something left after its %marks% is then laid over those words; otherwise a
 * language model groups the words into sentences. The result is an SRT file beside the main file.
 * Recognised words and model groupings are cached, so the tests count recogniser runs and HTTP
 * requests to tell a cache hit from fresh work. The fixture must set its environment and settings
 * before a test calls the generator.
 */
#include "semantic/generate_subtitle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/mock_http_server.h"
#include "fakes/python_env.h"
#include "fakes/test_paths.h"
#include "lib/base64.h"
#include "platform/process.h"
#include "subtitle/speech_cache.h"

namespace velmora::semantic {
namespace {

namespace fs = std::filesystem;
using testing::MockHttpServer;
using testing::MockResponse;
using testing::slurp;

// The stub recogniser's words: 你好 0–0.5, 世界 0.5–1.2, "" 1.2–1.2, 没有词 2.0–3.5.
// The empty word has no comparison form, so a sentence matching 没有词 already
// matches from it (the earliest window wins) and starts at 1.2.
const std::string kScriptSrt =
    "1\n00:00:00,500 --> 00:00:01,700\n你好世界。\n\n2\n00:00:01,700 --> 00:00:04,000\n没有词！\n";
// 1.2 s written as 1,199: milliseconds are truncated from 1199.99…
const std::string kModelSrt =
    "1\n00:00:00,000 --> 00:00:01,199\n你好，世界。\n\n2\n00:00:01,199 --> 00:00:03,500\n没有词。\n";

// The content goes in as a JSON string inside the JSON body, as chat services answer, so a
// sentence list passed here is escaped once and has to be parsed a second time by the reader.
std::string chat_answer(const std::string& content) {
  return nlohmann::json{{"choices", {{{"message", {{"content", content}}}}}}}.dump();
}

// The mock server plays both the language model and the cloud recogniser, so its request count
// covers the two together. The local recogniser is a Python stub that is counted through its log
// instead.
class GenerateSubtitleTest : public testing::PythonEnv {
 protected:
  // PYTHONPATH puts the stub package where the local recogniser's Python looks for its imports,
  // and STUB_LOG names the file in which recognitions() finds the calls. The default settings
  // choose local recognition and the deepseek grouping; tests change single fields after this.
  void SetUp() override {
    PythonEnv::SetUp();
    set_env("VELMORA_PYTHON", "/usr/bin/python3");
    set_env("PYTHONPATH", (fs::path(velmora::testing::source_dir()) / "tests/asr/data/stub").string());
    set_env("STUB_LOG", (root() / "stub.log").string());
    set_env("VELMORA_LLM_DEEPSEEK_URL", chat_.url());
    set_env("VELMORA_VOLCANO_ASR_URL", chat_.url());
    settings_.workspace = (root() / "ws").string();
    settings_.current_room = "早场";
    settings_.llm.asr_provider = "whisper";
    settings_.llm.whisper_model = "small";
    settings_.llm.semantic_provider = "deepseek";
    settings_.llm.deepseek_key = "sk-deep";
    testing::write(section() / "clip.mp3", "ID3 the audio");
  }
  fs::path section() const { return root() / "ws" / "直播间_早场" / "第一节"; }
  // Counts the log lines that mention a transcribe call. The log grows through the whole test, so
  // a later step compares with an earlier count; before the first call there is no log and the
  // answer is 0.
  size_t recognitions() const {
    std::ifstream in(root() / "stub.log");
    size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find("\"transcribe\"") != std::string::npos;
    return n;
  }
  // The defaults name the audio and the main file of the usual case. The subtitle takes its name
  // from the main file, so 讲解.mp4 gives 讲解.srt whatever the audio is called.
  Result<SubtitleAnswer> run(const std::string& text, const std::string& audio = "clip.mp3",
                             const std::string& primary = "讲解.mp4", const std::string& sec = "第一节") {
    return generate_subtitle(settings_, {sec, primary, text, audio}, options_);
  }
  // Files whose names say they are temporary, anywhere below the room and the cache.
  std::vector<std::string> leftovers() const {
    // Hidden names count as leftovers too, not just those with tmp or .part in them. A folder that
    // does not exist yet is skipped, because the directory iterator would throw on it.
    std::vector<std::string> out;
    for (const fs::path& dir : {root() / "ws", app_dir()}) {
      if (!fs::exists(dir)) continue;
      for (const auto& e : fs::recursive_directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        if (name.find("tmp") != std::string::npos || name.find(".part") != std::string::npos ||
            name.starts_with(".") )
          out.push_back(e.path().string());
      }
    }
    return out;
  }

  MockHttpServer chat_;
  SubtitleSettings settings_;
  SubtitleOptions options_;
};

// The %标记% part is not spoken, so it must vanish from the subtitle. On this path the cues come out
// half a second later than the words: 你好世界 is heard at 0–1.2 and shown at 0.5–1.7, and the last
// cue ends at 3.5 + 0.5 = 4.0.
TEST_F(GenerateSubtitleTest, ScriptPathWritesTheTimedScriptAndSameBytesAreCachedUnderAnotherName) {
  auto first = run("你好%标记%世界。没有词！");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->name, "讲解.srt");
  EXPECT_FALSE(first->cached);
  EXPECT_EQ(subtitle_answer_json(*first), R"({"name":"讲解.srt","cached":false})");
  EXPECT_EQ(slurp(section() / "讲解.srt"), kScriptSrt);
  EXPECT_EQ(recognitions(), 1u);

  // The words cache goes by the bytes of the audio, so a copy under another name must hit it. The
  // old SRT is removed first, so that the comparison below can pass only if the second run writes
  // the file again.
  fs::copy_file(section() / "clip.mp3", section() / "another name.mp3");
  fs::remove(section() / "讲解.srt");
  auto again = run("你好世界。没有词！", "another name.mp3");
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->cached);
  EXPECT_EQ(recognitions(), 1u);
  EXPECT_EQ(slurp(section() / "讲解.srt"), kScriptSrt);
  // With a script to follow there is nothing to group, so the model is not asked even once.
  EXPECT_EQ(chat_.request_count(), 0u);
  EXPECT_TRUE(leftovers().empty()) << leftovers()[0];
}

TEST_F(GenerateSubtitleTest, GroupingPathAsksOnceThenUsesTheCachesAndRetriesAFallback) {
  // The model is down: the words are grouped by fifteen, written, not cached.
  chat_.on("/v1/chat/completions", MockResponse::text(503, "<html>down</html>"));
  // Without the marks and blanks nothing is left of this text, so it is treated like an empty
  // script and takes the grouping path.
  auto down = run(" %只有标记% \n");
  ASSERT_TRUE(down) << down.error();
  EXPECT_EQ(chat_.request_count(), 1u);
  const std::string fallback_srt = slurp(section() / "讲解.srt");
  // The stub's words are fewer than fifteen, so they form one cue from the first start to the last
  // end. This path adds no half second.
  EXPECT_EQ(fallback_srt, "1\n00:00:00,000 --> 00:00:03,500\n你好世界没有词\n");

  // Up again: asked again, and its grouping is used from then on.
  chat_.on("/v1/chat/completions",
           MockResponse::text(200, chat_answer(R"({"sentences":[{"text":"你好，世界。"},{"text":"没有词。"}]})")));
  auto up = run("");
  ASSERT_TRUE(up) << up.error();
  EXPECT_TRUE(up->cached);  // the words came from the words cache
  EXPECT_EQ(chat_.request_count(), 2u);
  const std::string model_srt = kModelSrt;
  EXPECT_EQ(slurp(section() / "讲解.srt"), model_srt);

  // The model is down again and the SRT is gone. An unchanged request count together with the
  // model's own sentences shows that the grouping came from its cache; a fallback would have given
  // one single cue.
  chat_.on("/v1/chat/completions", MockResponse::text(503, "down"));
  fs::remove(section() / "讲解.srt");
  ASSERT_TRUE(run(""));
  EXPECT_EQ(chat_.request_count(), 2u);
  EXPECT_EQ(slurp(section() / "讲解.srt"), model_srt);
  EXPECT_EQ(recognitions(), 1u);
}

TEST_F(GenerateSubtitleTest, ADamagedWordsFileIsRecognisedAgainAndReplaced) {
  // Built the same way as the generator does, from the recogniser's name and the digest of the
  // audio bytes, so the damaged text lands exactly where the next run looks.
  const fs::path words = subtitle::words_cache_path(subtitle::tts_cache_dir(), "whisper",
                                                    subtitle::sha256_hex(slurp(section() / "clip.mp3")));
  // Three kinds of damage: JSON cut off in the middle, an empty file, and valid JSON of the wrong
  // shape, an object where a list of words belongs. Each must count as a miss and not as an error.
  for (std::string damaged : {std::string("[{\"text\":\"半"), std::string(""), std::string("{}")}) {
    SCOPED_TRACE(damaged);
    testing::write(words, damaged);
    size_t before = recognitions();
    auto r = run("你好世界。没有词！");
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->cached);
    EXPECT_EQ(recognitions(), before + 1);
    // The bad file must also be replaced by a readable one, otherwise each later run would pay for
    // recognition again.
    EXPECT_TRUE(subtitle::parse_sub_words(slurp(words)).has_value());
    EXPECT_EQ(slurp(section() / "讲解.srt"), kScriptSrt);
  }
}

// In the first round both calls may miss the caches and write the same files at once; later rounds
// can also read while the other call runs. Whichever finishes last, the SRT and the cached words
// must be complete.
TEST_F(GenerateSubtitleTest, TwoConcurrentCallsLeaveWholeFiles) {
  chat_.on("/v1/chat/completions",
           MockResponse::text(200, chat_answer(R"({"sentences":[{"text":"你好，世界。"},{"text":"没有词。"}]})")));
  for (int round = 0; round < 3; ++round) {
    auto a = std::async(std::launch::async, [&] { return run(""); });
    auto b = std::async(std::launch::async, [&] { return run(""); });
    auto ra = a.get(), rb = b.get();
    ASSERT_TRUE(ra) << ra.error();
    ASSERT_TRUE(rb) << rb.error();
    EXPECT_EQ(slurp(section() / "讲解.srt"), kModelSrt);
  }
  const fs::path cache = subtitle::tts_cache_dir();
  for (const auto& e : fs::directory_iterator(cache)) {
    std::string name = e.path().filename().string();
    EXPECT_FALSE(name.starts_with(".")) << name;
    if (name.ends_with(".words.json")) EXPECT_TRUE(subtitle::parse_sub_words(slurp(e.path())).has_value());
  }
  EXPECT_TRUE(leftovers().empty()) << leftovers()[0];
}

// The rows pin which check answers and with what words. A blank audio name counts as none, and
// clip.mp3 is not picked up by itself although it is in the folder. The audio "." names the
// section folder, which exists but cannot be read as a file.
TEST_F(GenerateSubtitleTest, ErrorsInTheirOrder) {
  struct Case {
    const char* name;
    std::string text, audio, primary, section, provider, error;
  };
  const Case cases[] = {
      {"missing audio", "x。", "nope.wav", "讲解.mp4", "第一节", "whisper", "找不到声音文件：nope.wav"},
      {"no audio, no dubbed file", "x。", "  ", "讲解.mp4", "第一节", "whisper",
       "这条素材没有声音：先生成配音，或素材里得有音频/视频文件"},
      {"no audio, no main file", "x。", "", "", "第一节", "whisper",
       "这条素材没有声音：先生成配音，或素材里得有音频/视频文件"},
      {"no main file, after the audio was read", "x。", "clip.mp3", "", "第一节", "whisper", "该素材没有主文件"},
      {"unknown recogniser", "x。", "clip.mp3", "讲解.mp4", "第一节", "google",
       "未知识别引擎：google（去「语音识别」选 本地/阿里/火山）"},
      {"section outside the room", "x。", "clip.mp3", "讲解.mp4", "../其他", "whisper", "非法小节目录：../其他"},
      {"audio not a regular file", "x。", ".", "讲解.mp4", "第一节", "whisper", "读音频失败："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.llm.asr_provider = c.provider;
    auto r = run(c.text, c.audio, c.primary, c.section);
    ASSERT_FALSE(r);
    // An expected text that ends in a full-width colon is only the beginning, since the reason
    // that follows comes from reading the file; the others must match in full.
    if (c.error.ends_with("："))
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    else
      EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_FALSE(fs::exists(section() / "讲解.srt"));
  EXPECT_FALSE(fs::exists(root() / "ws" / "直播间_早场" / "其他"));
}

// While the language model holds its answer, the room is saved with the
// section retitled (its folder renamed) or deleted with its folder: the SubRip
// file lands in the section's folder under its new name, or the call fails
// saying so; the old name is never made again and nothing is left behind.
TEST_F(GenerateSubtitleTest, ASaveWhileTheModelAnswersMovesTheFileWithTheSection) {
  const fs::path room_folder = section().parent_path();
  for (bool delete_section : {false, true}) {
    SCOPED_TRACE(delete_section ? "deleted" : "retitled");
    // In the second round this also makes the section folder again, which the first round renamed
    // away. The different bytes give that round a cache key of its own.
    testing::write(section() / "clip.mp3", delete_section ? "ID3 other audio" : "ID3 the audio");
    std::mutex room_lock;  // the room's lock of the program
    std::vector<Section> sections(1);
    sections[0].title = sections[0].path = "第一节";
    options_.folders.find = [&](const std::string& p) {
      std::lock_guard lock(room_lock);
      return room::find_section_folder(settings_.workspace, settings_.current_room, sections, p);
    };
    // The folder is looked up again and the file placed under one hold of the lock. If the lock
    // were released between the two, a save could rename the folder just before the write and the
    // old name would come back.
    options_.folders.place = [&](const room::SectionFolderAt& at, const room::PlaceFn& fn) -> Status {
      std::lock_guard lock(room_lock);
      auto now = room::section_folder_now(settings_.workspace, settings_.current_room, sections, at);
      if (!now) return fail(now.error());
      return fn(*now);
    };
    // Two signals fix the order: the server reports that the model was asked, then holds its
    // answer until the save is done. The flag keeps a further request from setting the promise
    // twice, which would throw.
    std::promise<void> asked, saved;
    std::shared_future<void> saved_done = saved.get_future().share();
    std::atomic<bool> first{true};
    chat_.set_fallback([&](const testing::MockRequest&) {
      if (first.exchange(false)) {
        asked.set_value();
        saved_done.wait();
      }
      return MockResponse::text(503, "down");  // the grouping falls back; it never fails
    });
    auto call = std::async(std::launch::async, [&] { return run(""); });
    asked.get_future().wait();
    {
      // The save changes the disk and the section list under the same lock that the two callbacks
      // take, so they see either both changes or neither.
      std::lock_guard lock(room_lock);
      if (delete_section) {
        fs::remove_all(section());
        sections.clear();
      } else {
        fs::rename(section(), room_folder / "第一节改");
        sections[0].path = "第一节改";
      }
    }
    saved.set_value();
    auto r = call.get();
    EXPECT_FALSE(fs::exists(section()));
    if (delete_section) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), room::kSectionGoneText);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_TRUE(fs::is_regular_file(room_folder / "第一节改" / "讲解.srt"));
      EXPECT_EQ(slurp(room_folder / "第一节改" / "clip.mp3"), "ID3 the audio");
    }
    EXPECT_TRUE(leftovers().empty()) << leftovers()[0];
    fs::remove_all(room_folder / "第一节改");
  }
  // The handler refers to variables of a round that has ended, so it must not serve another
  // request.
  chat_.set_fallback(nullptr);
}

// With no audio named, the MP3 that shares the main file's stem is taken: 讲解.mp3 for 讲解.mp4.
TEST_F(GenerateSubtitleTest, DubbedAudioIsUsedWhenNoAudioFileIsNamed) {
  fs::rename(section() / "clip.mp3", section() / "讲解.mp3");
  auto r = run("你好世界。没有词！", "");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(slurp(section() / "讲解.srt"), kScriptSrt);
  EXPECT_EQ(recognitions(), 1u);
}

TEST_F(GenerateSubtitleTest, CloudRecognitionGetsMp3MadeFromAWavAndCachesByTheWav) {
  fs::create_symlink("/usr/bin/ffmpeg", bin() / "ffmpeg");
  auto made = platform::run_process({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                     "sine=frequency=300:duration=1", (section() / "voice.wav").string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  settings_.llm.asr_provider = "volcano";
  settings_.llm.volcano_key = "vk";
  // The service gives times in milliseconds: 1000 becomes 1.0 s, and with the half second of the
  // script path the first cue ends at 1.5.
  chat_.on("/api/v3/auc/bigmodel/recognize/flash",
           MockResponse::text(200, R"({"result":{"utterances":[{"words":[{"text":"你好世界","start_time":0,"end_time":1000},)"
                                   R"({"text":"没有词","start_time":2000,"end_time":3000}]}]}})"));
  auto r = run("你好世界。没有词！", "voice.wav");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(chat_.request_count(), 1u);
  auto body = nlohmann::json::parse(chat_.requests()[0].body);
  EXPECT_EQ(body["audio"]["format"], "mp3");
  auto mp3 = base64_decode_strict(body["audio"]["data"].get<std::string>());
  ASSERT_TRUE(mp3);
  std::string bytes(mp3->begin(), mp3->end());
  // An MP3 starts either with an ID3 tag or directly with a frame, whose first byte is 0xFF.
  EXPECT_TRUE(bytes.starts_with("ID3") || (static_cast<unsigned char>(bytes[0]) == 0xFF)) << bytes.substr(0, 4);
  EXPECT_EQ(recognitions(), 0u);
  // The key is the digest of the WAV the user has, not of the MP3 made from it, so a lookup needs
  // no conversion first.
  EXPECT_TRUE(fs::exists(subtitle::words_cache_path(subtitle::tts_cache_dir(), "volcano",
                                                    subtitle::sha256_hex(slurp(section() / "voice.wav")))));
  EXPECT_EQ(slurp(section() / "讲解.srt"),
            "1\n00:00:00,500 --> 00:00:01,500\n你好世界。\n\n2\n00:00:02,500 --> 00:00:03,500\n没有词！\n");
}

}  // namespace
}  // namespace velmora::semantic
