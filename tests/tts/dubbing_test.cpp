// Dubbing through the program's dispatcher on a fixture room, with the MiniMax
// service on the loopback mock serving MP3s that Debian's ffmpeg makes at test
// time, and the real ffprobe and ffmpeg measuring and joining them.
#include "tts/dubbing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "commands/command_fixture.h"
#include "fakes/mock_http_server.h"
#include "fakes/temp_dir.h"
#include "lib/json_value.h"
#include "room/file_io.h"
#include "room/outline.h"
#include "room/room_save.h"
#include "room/section_place.h"
#include "room/set_move.h"
#include "subtitle/srt.h"

namespace velmora::tts {
namespace {

namespace fs = std::filesystem;
using commands::Answered;
using testing::MockHttpServer;
using testing::MockResponse;
using namespace std::chrono_literals;

// Runs the command through the shell and gathers its standard output. The exit status is dropped
// and a failed popen gives an empty string, so callers have to judge the run by the text alone.
std::string run_output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// The two format options strip the section wrapper and the key, which leaves a bare number for
// std::stod. If ffprobe prints nothing, stod throws and the test ends there. The path stands in
// single quotes, so it must not contain one.
double probe_seconds(const fs::path& file) {
  return std::stod(run_output("ffprobe -v error -show_entries format=duration -of default=noprint_wrappers=1:nokey=1 '" +
                              file.string() + "'"));
}

// Encodes a sine tone of the given length and hands back the file's bytes. The file stays on disk
// as well, so a test can measure it and compare the bytes with what the program wrote. Different
// pitches and lengths keep the two clips distinguishable.
std::string make_mp3(const fs::path& path, int seconds, int hz) {
  const std::string cmd = "ffmpeg -v error -y -f lavfi -i sine=frequency=" + std::to_string(hz) +
                          ":duration=" + std::to_string(seconds) + " -c:a libmp3lame -b:a 32k '" + path.string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return velmora::testing::slurp(path);
}

std::string hex(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The loop variable has to be unsigned: with a signed char, a byte such as 0xf0 would be
  // negative and c >> 4 would index before the table. As it is, 0xf0 gives 15 and 0, written "f0".
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Hex digits need no JSON escaping, so the body can be put together by plain concatenation.
std::string minimax_answer(const std::string& mp3) {
  return R"({"data":{"audio":")" + hex(mp3) + R"("},"base_resp":{"status_code":0,"status_msg":"success"}})";
}

// Each test starts with one loaded section whose folder holds item.png, MiniMax chosen as the
// voice source, and a mock service that answers with real MP3 bytes. Tests call dub() and then
// look at four places: the answer, the requests the mock received, the clip cache and the section
// folder.
class Dubbing : public commands::CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    // Both clips exist before the fallback handler is installed, because the handler reads these
    // strings whenever a request comes in.
    mp3_2s_ = make_mp3(media_.path() / "two.mp3", 2, 440);
    mp3_3s_ = make_mp3(media_.path() / "three.mp3", 3, 660);
    set_env("VELMORA_MINIMAX_URL", server_.url().c_str());
    // The handler runs on the server's thread and reads hold_ through this. A test therefore sets
    // hold_ before it starts a run and clears it after that run has returned.
    server_.set_fallback([this](const testing::MockRequest& rq) {
      if (hold_) hold_();
      // "长句" sentences get the 3 s clip, every other sentence the 2 s one.
      return MockResponse::text(200, minimax_answer(rq.body.find("长句") != std::string::npos ? mp3_3s_ : mp3_2s_));
    });
    {
      // Configuration and room are shared with the command's thread, so they are changed under the
      // main lock. The block gives the lock back before a test issues a command.
      auto lock = state_->lock_main();
      state_->config.llm.voice_source = "minimax";
      state_->config.llm.minimax_key = "sk-SECRET-1";
      state_->config.llm.minimax_current = "hunyin_6";
      Section sec;
      sec.title = sec.path = "第一节";
      state_->room.sections = {sec};  // the loaded room names the section's folder
    }
    section_ = workspace_ / "直播间_直播间1" / "第一节";
    fs::create_directories(section_);
    // These three bytes are no real picture. The runs below still succeed with the file as their
    // main file.
    velmora::testing::write(section_ / "item.png", "PNG");
  }

  // Sends the command through the dispatcher and waits for its answer. The defaults name the
  // section and main file made in SetUp, so most tests pass just the text.
  Answered dub(const std::string& text, const std::string& primary = "item.png", const std::string& section = "第一节") {
    json::Value args = json::Value::object({{"sectionPath", json::Value::string(section)},
                                            {"primaryFile", json::Value::string(primary)},
                                            {"text", json::Value::string(text)}});
    return call_async("generate_dubbing", json::dump_compact(args));
  }

  fs::path cache_dir() const { return dir() / "tts_cache"; }
  std::vector<fs::path> cache_files() const {
    std::vector<fs::path> out;
    // With an error code, a missing cache folder gives an empty list instead of an exception.
    // Tests that expect no clip at all rely on this, since the folder may not exist yet.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(cache_dir(), ec)) out.push_back(e.path());
    return out;
  }
  // Keeps the payloads in the order the host recorded them, so a test can check the sequence as
  // well as the contents.
  std::vector<std::string> progress_payloads() const {
    std::vector<std::string> out;
    for (const auto& e : host_.events())
      if (e.event == kDubbingProgressEvent) out.push_back(e.payload);
    return out;
  }

  velmora::testing::TempDir media_;
  std::string mp3_2s_, mp3_3s_;
  std::function<void()> hold_;  // run before the service answers (its thread)
  // Members are destroyed in reverse order, so the server goes before hold_ and the clip strings
  // that its handler reads.
  MockHttpServer server_;
  fs::path section_;
};

TEST_F(Dubbing, JoinsMeasuredClipsTimesTheSubtitlesAndReusesTheCache) {
  // The text yields two sentences once the marker is dropped. The first gets the 2 s clip, the
  // second contains "长句" and gets the 3 s one, so a mix-up of order or timing shows in the
  // lengths.
  auto a = dub("第一句。%cue%这是长句。");
  ASSERT_TRUE(a.ok) << a.payload;
  EXPECT_EQ(a.payload, R"({"name":"item.mp3","cached":false})");
  EXPECT_EQ(server_.request_count(), 2u);
  EXPECT_EQ(server_.requests()[0].body.find("cue"), std::string::npos);  // markers are not spoken

  // The clips are measured instead of taken as exactly 2 and 3 seconds, because MP3 audio is
  // stored in whole frames and encoding adds padding.
  const double first = probe_seconds(media_.path() / "two.mp3");
  const double second = probe_seconds(media_.path() / "three.mp3");
  EXPECT_NEAR(probe_seconds(section_ / "item.mp3"), first + second, 0.1);
  const std::string srt = velmora::testing::slurp(section_ / "item.srt");
  EXPECT_NE(srt.find("第一句。"), std::string::npos);
  // The first cue has to end where the first clip ends, and the second at the sum of both.
  // Subtitle times thus follow the measured audio and not the length of the text.
  EXPECT_NE(srt.find("--> " + subtitle::format_srt_time(first)), std::string::npos) << srt;
  EXPECT_NE(srt.find("--> " + subtitle::format_srt_time(first + second)), std::string::npos) << srt;
  // ffmpeg reads the file back as SubRip with the same two cues.
  const std::string reread = run_output("ffmpeg -v error -i '" + (section_ / "item.srt").string() + "' -f srt -");
  EXPECT_NE(reread.find("第一句。"), std::string::npos) << reread;
  EXPECT_NE(reread.find("这是长句。"), std::string::npos) << reread;

  // One event per sentence, with done counting up to total. The file named is the main file, not
  // the MP3 being made.
  EXPECT_EQ(progress_payloads(), (std::vector<std::string>{
                                     R"({"done":1,"file":"item.png","section":"第一节","total":2})",
                                     R"({"done":2,"file":"item.png","section":"第一节","total":2})"}));
  // Nothing but whole clips in the cache, no temporary names left anywhere.
  for (const auto& f : cache_files()) EXPECT_EQ(f.filename().string().size(), 64u + 4u) << f;
  // A leading dot marks a temporary name here, so none may remain in the section folder after a
  // successful run.
  for (const auto& e : fs::directory_iterator(section_)) EXPECT_NE(e.path().filename().string().front(), '.');

  // Clearing the log makes the next count cover the second run alone.
  server_.clear_requests();
  // With both sentences already in the cache, the answer says cached and the service is not asked,
  // yet item.mp3 still has the full joined length.
  a = dub("第一句。%cue%这是长句。");
  ASSERT_TRUE(a.ok) << a.payload;
  EXPECT_EQ(a.payload, R"({"name":"item.mp3","cached":true})");
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_NEAR(probe_seconds(section_ / "item.mp3"), first + second, 0.1);

  // Clips are cached by sentence. Only the first sentence changed, so one request goes out and the
  // second clip is reused, even though the marker before it is gone. One new clip is enough to
  // make the answer "cached":false.
  a = dub("第一句改了。这是长句。");
  ASSERT_TRUE(a.ok) << a.payload;
  EXPECT_EQ(a.payload, R"({"name":"item.mp3","cached":false})");
  ASSERT_EQ(server_.request_count(), 1u);
  EXPECT_NE(server_.requests()[0].body.find("第一句改了。"), std::string::npos);
}

TEST_F(Dubbing, OneSentenceIsCopiedWithoutFfmpeg) {
  // Only ffprobe on PATH: a join would fail for want of ffmpeg.
  velmora::testing::TempDir bin;
  // The path is looked up while PATH is still the full one. "command -v" ends its output with a
  // newline, which is cut off because it would otherwise become part of the link's target.
  fs::create_symlink(run_output("command -v ffprobe").substr(0, run_output("command -v ffprobe").find('\n')),
                     bin.path() / "ffprobe");
  set_env("PATH", bin.path().c_str());
  auto a = dub("只有一句。");
  ASSERT_TRUE(a.ok) << a.payload;
  // Equality of the bytes shows that a single clip is copied and not encoded again.
  EXPECT_EQ(velmora::testing::slurp(section_ / "item.mp3"), mp3_2s_);
}

// No ffprobe anywhere and no download address: every try fails before the
// speech service is asked, so retries cost nothing.
TEST_F(Dubbing, WithoutFfprobeNoRequestIsPaidFor) {
  velmora::testing::TempDir empty;
  set_env("PATH", empty.path().c_str());
  set_env("VELMORA_FFPROBE_URL", nullptr);
  set_env("VELMORA_FFPROBE_SHA256", nullptr);
  // The second round shows that a failed run leaves nothing behind that lets the next one get as
  // far as the service.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto a = dub("第一句。第二句。");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.payload, "量音频时长失败（ffprobe 未就绪）");
  }
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_TRUE(cache_files().empty());
  EXPECT_FALSE(fs::exists(section_ / "item.mp3"));
}

TEST_F(Dubbing, EmptyOrCutAnswersLeaveNoClip) {
  struct Case {
    const char* name;
    MockResponse answer;
    std::string error_prefix;
  };
  // The body holds the first 200 characters while the declared length is that of the whole answer,
  // and the connection closes early. The JSON therefore breaks off inside the hex string.
  MockResponse cut = MockResponse::text(200, minimax_answer(mp3_2s_).substr(0, 200));
  cut.content_length = minimax_answer(mp3_2s_).size();
  cut.close_early = true;
  const std::vector<Case> cases = {
      {"empty audio", MockResponse::text(200, R"({"data":{"audio":""}})"), "MiniMax 未返回音频"},
      {"body cut short", cut, "解析 MiniMax 响应失败："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.on("/v1/t2a_v2", c.answer);
    auto a = dub("第一句。");
    EXPECT_FALSE(a.ok);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The parser's own detail may follow the prefix.
    EXPECT_EQ(a.payload.rfind(c.error_prefix, 0), 0u) << a.payload;
    EXPECT_TRUE(cache_files().empty());
    EXPECT_FALSE(fs::exists(section_ / "item.mp3"));
    EXPECT_FALSE(fs::exists(section_ / "item.srt"));
  }
}

TEST_F(Dubbing, AGarbageClipUnderItsKeyIsSynthesisedAgain) {
  ASSERT_TRUE(dub("第一句。").ok);
  ASSERT_EQ(cache_files().size(), 1u);
  // The text was one sentence, so the single cache file is its clip. Its path is kept because the
  // new clip has to appear under the same name.
  const fs::path clip = cache_files()[0];
  velmora::testing::write(clip, "not audio at all");
  fs::last_write_time(clip, fs::file_time_type::clock::now() + 10s);  // a new duration-cache key
  server_.clear_requests();
  auto a = dub("第一句。");
  ASSERT_TRUE(a.ok) << a.payload;
  EXPECT_EQ(a.payload, R"({"name":"item.mp3","cached":false})");
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(velmora::testing::slurp(clip), mp3_2s_);
}

TEST_F(Dubbing, TwoRunsAtOnceBothSucceed) {
  velmora::testing::write(section_ / "other.png", "PNG");
  // Both runs want the same two sentences and so work on the same cache entries at the same time.
  // Their main files differ, which gives each its own item.mp3 or other.mp3.
  auto one = std::async(std::launch::async, [&] { return dub("第一句。这是长句。"); });
  auto two = std::async(std::launch::async, [&] { return dub("第一句。这是长句。", "other.png"); });
  const Answered a = one.get(), b = two.get();
  EXPECT_TRUE(a.ok) << a.payload;
  EXPECT_TRUE(b.ok) << b.payload;
  EXPECT_NEAR(probe_seconds(section_ / "item.mp3"), probe_seconds(section_ / "other.mp3"), 0.01);
}

TEST_F(Dubbing, ChecksComeInOrderBeforeAnyRequest) {
  // The dubbing takes the main file's name with the extension .mp3, so for a main file voice.mp3
  // the output would land on the main file itself. The last check of this test confirms that its
  // contents are untouched.
  velmora::testing::write(section_ / "voice.mp3", "MAIN FILE");
  struct Case {
    const char* name;
    std::string section, primary, text, source;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"section leaving the room", "..", "item.png", "台词。", "minimax", "非法小节目录：.."},
      {"no main file", "第一节", "", "台词。", "minimax", "该素材没有图片/视频主文件"},
      {"main file with a path", "第一节", "../x.png", "台词。", "minimax", "该素材没有图片/视频主文件"},
      {"MP3 main file", "第一节", "voice.mp3", "台词。", "minimax", "该素材没有图片/视频主文件"},
      {"no engine", "第一节", "item.png", "台词。", "recording",
       "请在「大模型设置 → 配音·音色」选 MiniMax/阿里/火山/Edge 作为生成引擎"},
      {"only markers", "第一节", "item.png", "%一% %二%", "minimax", "台词为空，没有可生成的内容"},
  };
  // Each case sets its own voice source, since the case before may have left another one. The lock
  // ends with the inner block, before the command starts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto lock = state_->lock_main();
      state_->config.llm.voice_source = c.source;
    }
    auto a = dub(c.text, c.primary, c.section);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.payload, c.want);
  }
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_EQ(velmora::testing::slurp(section_ / "voice.mp3"), "MAIN FILE");
}

// While the service holds its answer, the editor saves the room with the
// section retitled (its folder renamed), or with the section deleted and its
// folder gone. The dubbing lands in the section's folder under its new name,
// or the run fails saying so; the old name is never made again, and a fresh
// load finds every file of the section.
TEST_F(Dubbing, ASaveWhileTheServiceAnswersMovesTheFilesWithTheSection) {
  struct Case {
    const char* name;
    bool delete_section;
  };
  const fs::path room_folder = workspace_ / "直播间_直播间1";
  for (const Case& c : {Case{"retitled", false}, Case{"deleted", true}}) {
    SCOPED_TRACE(c.name);
    Section sec;
    sec.title = sec.path = "第一节";
    Item it;
    it.id = 1;
    it.desc = "甲";
    it.files = {"item.png"};
    sec.items = {it};
    // The previous round renamed or deleted this folder, so every round builds it afresh, along
    // with the outline on disk and the matching room in memory.
    fs::create_directories(section_);
    velmora::testing::write(section_ / "item.png", "PNG");
    ASSERT_TRUE(room::write_room_outline(workspace_.string(), "直播间1", {sec}));
    {
      auto lock = state_->lock_main();
      state_->room.sections = {sec};
    }
    // Two signals fix the order of events: asked says that the request has reached the service,
    // and saved lets the service answer. The save in between always falls in the middle of the
    // run.
    std::promise<void> asked, saved;
    std::shared_future<void> saved_done = saved.get_future().share();
    std::atomic<bool> first{true};
    hold_ = [&] {
      // Only the first request is held. Setting a promise twice throws, so any later request has
      // to pass straight through.
      if (!first.exchange(false)) return;
      asked.set_value();
      saved_done.wait();
    };
    // The case name is part of the sentence so that the two rounds have different texts. A clip
    // cached in the first round would otherwise answer the second, no request would arrive, and
    // the wait below would not end.
    auto run = std::async(std::launch::async, [&] { return dub("第" + std::string(c.name) + "句。"); });
    asked.get_future().wait();
    {
      // save_room's file work under the lock, then the reload.
      auto lock = state_->lock_main();
      std::vector<Section> secs = state_->room.sections;
      if (c.delete_section) {
        secs.clear();
        fs::remove_all(section_);
      } else {
        // Only the title changes; path still names the old folder. That difference is what the
        // save turns into a rename, and the reload below then gives "第一节改" as the path.
        secs[0].title = "第一节改";
      }
      Status st = room::save_room_files(workspace_.string(), "直播间1", secs, state_->material_states);
      EXPECT_TRUE(st) << st.error();
      state_->room.sections = room::load_room_outline(workspace_.string(), "直播间1").sections;
    }
    // The service may answer only now, after the room has been reloaded and the lock given back.
    saved.set_value();
    Answered a = run.get();
    // The function refers to locals of this round, so it is cleared before they go out of scope
    // and after the run has finished with it.
    hold_ = nullptr;

    EXPECT_FALSE(fs::exists(section_));  // never made again under its old name
    if (c.delete_section) {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.payload, room::kSectionGoneText);
    } else {
      ASSERT_TRUE(a.ok) << a.payload;
      const Room loaded = room::load_room_outline(workspace_.string(), "直播间1");
      ASSERT_EQ(loaded.sections.size(), 1u);
      EXPECT_EQ(loaded.sections[0].path, "第一节改");
      for (const char* f : {"item.png", "item.mp3", "item.srt"})
        EXPECT_TRUE(fs::is_regular_file(room_folder / "第一节改" / f)) << f;
    }
    for (const auto& e : fs::directory_iterator(workspace_))  // nothing made for the run is left
      EXPECT_FALSE(e.path().filename().string().starts_with(room::kWriteTempPrefix) ||
                   e.path().filename().string().starts_with(room::kMoveSetPrefix))
          << e.path();
    for (const auto& e : fs::directory_iterator(room_folder))
      EXPECT_FALSE(e.path().filename().string().starts_with(room::kWriteTempPrefix) ||
                   e.path().filename().string().starts_with(room::kMoveSetPrefix))
          << e.path();
    fs::remove_all(room_folder / "第一节改");
  }
}

// The SRT cannot go in (a folder stands at its name): the run fails and the
// MP3 is what it was before, or absent when there was none; no new MP3 sits
// beside the old SRT, and nothing made for the run is left.
TEST_F(Dubbing, WhenTheSubtitleCannotGoInTheDubbedAudioStaysAsItWas) {
  for (bool had_mp3 : {true, false}) {
    SCOPED_TRACE(had_mp3 ? "an older dubbing" : "no dubbing yet");
    if (had_mp3) velmora::testing::write(section_ / "item.mp3", "OLD MP3");
    // A folder with something in it cannot be replaced by a file or taken away by a plain remove,
    // so the subtitle has no way in.
    fs::create_directories(section_ / "item.srt" / "in the way");
    Answered a = dub("第一句。");
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(a.payload.starts_with("写字幕失败：")) << a.payload;
    if (had_mp3)
      EXPECT_EQ(velmora::testing::slurp(section_ / "item.mp3"), "OLD MP3");
    else
      EXPECT_FALSE(fs::exists(section_ / "item.mp3"));
    for (const auto& e : fs::directory_iterator(workspace_))
      EXPECT_FALSE(e.path().filename().string().starts_with(room::kWriteTempPrefix) ||
                   e.path().filename().string().starts_with(room::kMoveSetPrefix))
          << e.path();
    for (const auto& e : fs::directory_iterator(section_.parent_path()))
      EXPECT_FALSE(e.path().filename().string().starts_with(room::kWriteTempPrefix) ||
                   e.path().filename().string().starts_with(room::kMoveSetPrefix))
          << e.path();
    // The blocking folder has a child and needs remove_all. The plain remove that follows does
    // nothing in the round where no MP3 exists.
    fs::remove_all(section_ / "item.srt");
    fs::remove(section_ / "item.mp3");
  }
}

TEST(DubCues, TimingTable) {
  using subtitle::SubCue;
  const std::string s40 = std::string("一二三四五六七八九十一二") + "，" + "一二三四五六七八九十一二三四五六七八九十一二三四五六七";  // 12 + 1 + 27
  std::string p10 = "一二三四五六七八九，";  // 10 characters each, mark included
  std::string p15 = "一二三四五六七八九十一二三四五";
  struct Case {
    const char* name;
    std::vector<std::string> sentences;
    std::vector<double> durations;
    std::vector<SubCue> want;
  };
  // The cut falls after the comma, so the mark stays with the first piece, which makes it 13
  // characters long.
  std::string s40_first = "一二三四五六七八九十一二，";
  // A long sentence shares its clip's time by characters, not bytes. With 40 characters over 4 s,
  // the first 13 end at 4 * 13 / 40 = 1.3 s. In the case of 10, 10 and 15, the merged 20 of 35
  // characters take 20 / 35 * 7 = 4 s. Surrounding spaces are trimmed, and a sentence without a
  // duration gets no cue.
  const std::vector<Case> cases = {
      {"two short sentences", {"第一句。", " 第二句。 "}, {2.0, 3.0}, {{"第一句。", 0, 2}, {"第二句。", 2, 5}}},
      {"40 characters cut after the 13th", {s40}, {4.0},
       {{s40_first, 0, 4.0 * 13 / 40}, {s40.substr(s40_first.size()), 4.0 * 13 / 40, 4.0}}},
      {"40 characters without a mark", {std::string(40, 'x')}, {4.0}, {{std::string(40, 'x'), 0, 4.0}}},
      {"pieces of 10, 10 and 15: the first two merge", {p10 + p10 + p15}, {7.0},
       {{p10 + p10, 0, 4.0}, {p15, 4.0, 7.0}}},
      {"durations shorter than sentences", {"一。", "二。"}, {1.5}, {{"一。", 0, 1.5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = dub_cues(c.sentences, c.durations);
    // The sizes must agree before the loop, which indexes both lists.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].text, c.want[i].text);
      EXPECT_NEAR(got[i].start, c.want[i].start, 1e-9);
      EXPECT_NEAR(got[i].end, c.want[i].end, 1e-9);
    }
  }
}

}  // namespace
}  // namespace velmora::tts
