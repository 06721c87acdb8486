// The long writers (dubbing, subtitle generation, microphone recording) are
// held by what they wait on (the loopback speech service, the language model,
// ffmpeg) while the operator moves on through the program's own commands:
// the editor's save deletes the writer's section (its folder stays on disk,
// named by no section), or the room is switched. A writer answers ok only for
// files in a folder a section of its own room names; otherwise it answers the
// error and nothing of it is on disk.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "command_fixture.h"
#include "controller/engine.h"
#include "fakes/mock_http_server.h"
#include "fakes/temp_dir.h"
#include "fakes/test_paths.h"
#include "lib/base64.h"
#include "lib/hex.h"
#include "lib/json_record.h"
#include "lib/json_value.h"
#include "lib/scheduler.h"
#include "lib/task_pool.h"
#include "platform/process.h"
#include "room/file_io.h"
#include "room/room_dto.h"
#include "room/section_place.h"
#include "room/state_file_writer.h"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmora::testing::MockHttpServer;
using velmora::testing::MockResponse;

// One section per writer, each with one item.
struct Writer {
  const char* section;
  const char* main_file;
  const char* command;
  std::vector<std::string> outputs;  // what it writes into the section folder
};

class WriterPlacement : public CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    {
      auto lock = state_->lock_main();
      state_->config.rooms = {"直播间1", "直播间2"};
      auto& llm = state_->config.llm;
      llm.voice_source = "minimax";
      llm.minimax_key = "sk-1";
      llm.minimax_current = "voice-1";
      llm.asr_provider = "whisper";
      llm.whisper_model = "small";
      llm.semantic_provider = "deepseek";
      llm.deepseek_key = "sk-deep";
    }
    fs::create_directories(workspace_ / "直播间_直播间2");
    fs::create_directories(home_.path() / "home");
    set_env("HOME", (home_.path() / "home").c_str());
    set_env("VELMORA_MINIMAX_URL", server_.url().c_str());
    set_env("VELMORA_LLM_DEEPSEEK_URL", server_.url().c_str());
    // The stub local recogniser (tests/asr/data/stub) answers at once.
    set_env("VELMORA_PYTHON", "/usr/bin/python3");
    set_env("PYTHONPATH", (fs::path(velmora::testing::source_dir()) / "tests/asr/data/stub").c_str());
    set_env("STUB_LOG", (home_.path() / "stub.log").c_str());
    // ffmpeg on PATH is Debian's behind a gate: its first run waits for "go".
    const fs::path bin = home_.path() / "bin";
    fs::create_directories(bin);
    velmora::testing::write(bin / "ffmpeg",
                            "#!/bin/sh\nif [ ! -e '" + gate("asked").string() + "' ]; then : > '" +
                                gate("asked").string() + "'; while [ ! -e '" + gate("go").string() +
                                "' ]; do sleep 0.05; done; fi\nexec /usr/bin/ffmpeg \"$@\"\n");
    fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
    set_env("PATH", (bin.string() + ":/usr/bin:/bin").c_str());

    mp3_ = make_mp3();
    // The speech service and the language model hold their first answer.
    server_.set_fallback([this](const velmora::testing::MockRequest& rq) {
      if (!held_.exchange(true)) {
        asked_.set_value();
        go_.wait();
      }
      if (rq.target.find("chat") != std::string::npos) return MockResponse::text(503, "down");
      return MockResponse::text(
          200, R"({"data":{"audio":")" + hex_lower(reinterpret_cast<const unsigned char*>(mp3_.data()), mp3_.size()) + R"("},"base_resp":{"status_code":0,"status_msg":"success"}})");
    });

    CommandEnv env;
    env.host = &host_;
    env.find_state = [this] { return state_.get(); };
    env.find_engine = [this] { return engine_.get(); };
    dispatcher_ = make_program_dispatcher(std::move(env));
    engine_ = std::make_unique<controller::Engine>(host_, *state_, *scheduler_);

    for (const Writer& w : writers()) dtos_.push_back(section_dto(w.section, w.main_file));
    save(dtos_);
    for (const Writer& w : writers()) {
      velmora::testing::write(room1() / w.section / w.main_file, "PNG");
      velmora::testing::write(room1() / w.section / "clip.mp3", std::string("ID3 audio of ") + w.section);
    }
  }

  void TearDown() override {
    release();
    pool_.stop();
    engine_.reset();
    room::flush_state_files();
    CommandFixture::TearDown();
  }

  static std::vector<Writer> writers() {
    return {{"配音", "尾图.png", "generate_dubbing", {"尾图.mp3", "尾图.srt"}},
            {"字幕", "讲解.png", "generate_subtitle", {"讲解.srt"}},
            {"录音", "旁白.png", "record_audio", {"录音6.mp3"}}};
  }

  static SectionDto section_dto(const std::string& title, const std::string& file) {
    SectionDto s;
    s.title = s.path = title;
    s.self_control = "点击显示";
    s.when_next_show = "仍然显示";
    ItemDto item;
    item.id = 1;
    item.desc = "图";
    item.files = {file};
    s.items.push_back(item);
    return s;
  }

  void save(const std::vector<SectionDto>& sections) {
    Answered a = call("save_room", R"({"sections":)" + json::write_compact(sections) + "}");
    ASSERT_TRUE(a.ok) << a.payload;
  }

  fs::path room1() const { return workspace_ / "直播间_直播间1"; }
  fs::path gate(const char* name) const { return home_.path() / name; }

  std::string make_mp3() {
    const fs::path out = home_.path() / "tone.mp3";
    auto r = platform::run_process({"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                    "sine=frequency=440:duration=1", "-c:a", "libmp3lame", "-b:a", "32k", out.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return velmora::testing::slurp(out);
  }

  std::string wav_base64() {
    const fs::path out = home_.path() / "take.wav";
    auto r = platform::run_process({"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                    "aevalsrc=0.5*sin(2*PI*440*t):s=44100:d=2", "-ac", "1", "-c:a", "pcm_s16le",
                                    out.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string bytes = velmora::testing::slurp(out);
    return base64_encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }

  std::string args_of(const Writer& w) {
    using json::Value;
    std::vector<std::pair<std::string, Value>> members = {{"sectionPath", Value::string(w.section)}};
    if (std::string(w.command) == "record_audio") {
      members.push_back({"filename", Value::string("录音6")});
      members.push_back({"audioBase64", Value::string(wav_base64())});
    } else {
      members.push_back({"primaryFile", Value::string(w.main_file)});
      members.push_back({"text", Value::string(std::string(w.command) == "generate_dubbing" ? "欢迎。" : "")});
      if (std::string(w.command) == "generate_subtitle") members.push_back({"audioFile", Value::string("clip.mp3")});
    }
    return json::dump_compact(Value::object(std::move(members)));
  }

  // Starts the writer and comes back once it is held (by the service or by ffmpeg).
  std::future<Answered> start_held(const Writer& w) {
    asked_ = std::promise<void>();
    held_ = false;
    fs::remove(gate("asked"));
    fs::remove(gate("go"));
    go_promise_ = std::promise<void>();
    go_ = go_promise_.get_future().share();
    auto answered = std::make_shared<std::promise<Answered>>();
    auto f = answered->get_future();
    EXPECT_TRUE(dispatcher_->invoke(w.command, args_of(w), "settings", [answered](bool ok, std::string payload) {
      answered->set_value({ok, std::move(payload)});
    }));
    auto service = asked_.get_future();
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end && !fs::exists(gate("asked")) &&
           service.wait_for(20ms) != std::future_status::ready) {
    }
    EXPECT_TRUE(fs::exists(gate("asked")) || service.wait_for(0s) == std::future_status::ready)
        << w.command << " was never held";
    return f;
  }

  void release() {
    velmora::testing::write(gate("go"), "");
    try {
      go_promise_.set_value();
    } catch (const std::future_error&) {
    }
  }

  static Answered wait(std::future<Answered>& f) {
    if (f.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    return f.get();
  }

  // Names in the room folder the program made and left behind.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(room1()))
      if (e.path().filename().string().starts_with(room::kWriteTempPrefix)) out.push_back(e.path().filename());
    return out;
  }

  velmora::testing::TempDir home_;
  MockHttpServer server_;
  std::string mp3_;
  std::atomic<bool> held_{false};
  std::promise<void> asked_;
  std::promise<void> go_promise_;
  std::shared_future<void> go_;
  TaskPool pool_{2};
  std::unique_ptr<Scheduler> scheduler_ = make_pool_scheduler(pool_);
  std::unique_ptr<controller::Engine> engine_;
  std::vector<SectionDto> dtos_;
};

TEST_F(WriterPlacement, ASectionDeletedByTheEditorsSaveWhileTheWriterIsHeldGetsNothingAndTheAnswerSaysSo) {
  std::vector<SectionDto> kept = dtos_;
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.command);
    auto answer = start_held(w);
    kept.erase(kept.begin());  // the writer's own section, first of those left
    save(kept);
    release();
    Answered a = wait(answer);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.payload, room::kSectionGoneText);
    // The deleted section's folder stays on disk with only what it had.
    EXPECT_TRUE(fs::is_regular_file(room1() / w.section / w.main_file));
    for (const std::string& out : w.outputs) EXPECT_FALSE(fs::exists(room1() / w.section / out)) << out;
    EXPECT_TRUE(temporaries().empty()) << temporaries()[0];
  }
}

TEST_F(WriterPlacement, AWriterFinishingAfterARoomSwitchLandsInItsOwnRoomsSection) {
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.command);
    auto answer = start_held(w);
    Answered switched = call("switch_room_cmd", R"({"name":"直播间2"})");
    ASSERT_TRUE(switched.ok) << switched.payload;
    release();
    Answered a = wait(answer);
    ASSERT_TRUE(a.ok) << a.payload;
    for (const std::string& out : w.outputs)
      EXPECT_TRUE(fs::is_regular_file(room1() / w.section / out)) << out;
    EXPECT_TRUE(temporaries().empty()) << temporaries()[0];
    {
      auto lock = state_->lock_main();
      EXPECT_EQ(state_->room.name, "直播间2");
    }
    Answered back = call("switch_room_cmd", R"({"name":"直播间1"})");
    ASSERT_TRUE(back.ok) << back.payload;
  }
}

}  // namespace
}  // namespace velmora::commands
