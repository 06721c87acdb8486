// The recognition command rows through the program's dispatcher: they answer
// from the task pool, never on the calling (main) thread, and copy their
// settings from the AppState.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "command_fixture.h"
#include "fakes/temp_dir.h"

namespace velmora::commands {
namespace {

// Carries the id of the thread that replied beside the answer, so a test can compare it with its
// own thread.
struct AsyncAnswer {
  bool ok = false;
  std::string payload;
  std::thread::id thread;
};

class AsrCommandsTest : public CommandFixture {
 protected:
  void SetUp() override {
    // The fixture builds the state and the dispatcher first; the search variables are then changed
    // before any command is sent.
    CommandFixture::SetUp();
    // Only the fixed system places are probed: no PATH entries, an empty home.
    set_env("PATH", empty_.str().c_str());
    set_env("HOME", empty_.str().c_str());
    for (const char* v : {"QORN_PYTHON", "VELMORA_PYTHON"}) set_env(v, nullptr);
  }
  testing::TempDir empty_;
  // Hides the fixture's function of the same name, because these tests also need the replying
  // thread. The reply callback shares ownership of the promise, so the promise lives for as long
  // as a reply may still arrive.
  AsyncAnswer call_async(const std::string& name, const std::string& args) {
    auto done = std::make_shared<std::promise<AsyncAnswer>>();
    auto answer = done->get_future();
    EXPECT_TRUE(dispatcher_->invoke(name, args, "llm", [done](bool ok, std::string payload) {
      done->set_value({ok, std::move(payload), std::this_thread::get_id()});
    }));
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready) << name;
    return answer.get();
  }
};

TEST_F(AsrCommandsTest, SetWhisperPythonStoresTheTrimmedPathAndAnswersTheReportOffTheMainThread) {
  // The raw string leaves `\t` to the JSON reader, which turns it into a real tab; the spaces in
  // front and the tab behind must both be gone from the stored path.
  auto a = call_async("set_whisper_python", R"({"path":"  /nowhere/python3\t"})");
  ASSERT_TRUE(a.ok) << a.payload;
  EXPECT_NE(a.thread, std::this_thread::get_id());
  auto report = nlohmann::json::parse(a.payload);
  EXPECT_EQ(report["whisper"]["kind"], "faster-whisper (python)");
  EXPECT_TRUE(report.contains("model"));
  EXPECT_TRUE(report.contains("any_python"));
  {
    // The block ends the lock before `detect_env` is sent, since that command works on another
    // thread and reads its settings from the same state.
    auto lock = state_->lock_main();
    EXPECT_EQ(state_->config.llm.whisper_python, "/nowhere/python3");
  }
  EXPECT_NE(get("app.json").find("\"whisper_python\": \"/nowhere/python3\""), std::string::npos) << get("app.json");

  // No path is passed this time, yet the report must name the same kind.
  auto d = call_async("detect_env", "{}");
  ASSERT_TRUE(d.ok) << d.payload;
  EXPECT_NE(d.thread, std::this_thread::get_id());
  EXPECT_EQ(nlohmann::json::parse(d.payload)["whisper"]["kind"], "faster-whisper (python)");
}

TEST_F(AsrCommandsTest, GenerateSubtitleDecodesItsFourTextsAndAnswersItsErrors) {
  // `text` is empty but present, so it counts as given and the error names `audioFile`.
  auto missing = call_async("generate_subtitle", R"({"sectionPath":"s","primaryFile":"a.mp4","text":""})");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.payload, "command generate_subtitle missing required key audioFile");
  std::filesystem::create_directories(workspace_ / "直播间_直播间1" / "s");
  {
    // With the section in the state and its folder on disk, the next call gets as far as looking
    // for the sound file, which was never written.
    auto lock = state_->lock_main();
    Section s;
    s.title = s.path = "s";
    state_->room.sections = {s};
  }
  auto no_audio = call_async("generate_subtitle",
                             R"({"sectionPath":"s","primaryFile":"a.mp4","text":"","audioFile":"x.wav"})");
  EXPECT_FALSE(no_audio.ok);
  EXPECT_EQ(no_audio.payload, "找不到声音文件：x.wav");
  EXPECT_NE(no_audio.thread, std::this_thread::get_id());
  // A folder that no section names and that does not exist is never made.
  auto no_folder = call_async("generate_subtitle",
                              R"({"sectionPath":"t","primaryFile":"a.mp4","text":"","audioFile":"x.wav"})");
  // `x.wav` is missing here too, so this answer also shows that the folder is checked before the
  // sound file.
  EXPECT_EQ(no_folder.payload, "小节目录「t」不存在：请先保存直播间再试。");
  EXPECT_FALSE(std::filesystem::exists(workspace_ / "直播间_直播间1" / "t"));
}

}  // namespace
}  // namespace velmora::commands
