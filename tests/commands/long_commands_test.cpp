// Long commands and the cue engine on one task pool pinned to two threads:
// subtitle runs waiting on a recogniser that does not answer, a dubbing run and
// a voice preview waiting on a speech service that does not answer, all
// started through the program's dispatcher, hold their workers; meanwhile
// auto-play's cycle timer still steps to the next picture and a video's
// duration probe still gives the item its timer. Nothing here depends on
// speed: every wait is for a condition, with a generous bound.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "command_fixture.h"
#include "commands/all_commands.h"
#include "controller/engine.h"
#include "fakes/mock_http_server.h"
#include "fakes/temp_dir.h"
#include "lib/json_value.h"
#include "lib/scheduler.h"
#include "lib/task_pool.h"
#include "platform/process.h"
#include "room/state_file_writer.h"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmora::testing::MockHttpServer;
using velmora::testing::MockRequest;
using velmora::testing::MockResponse;

constexpr auto kBound = 60s;  // only a broken pool waits this long

// Polls `done` until it holds or the bound passes.
template <class Pred>
bool eventually(Pred done) {
  const auto end = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

class LongCommands : public CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    // Every request to the services waits until the test lets them go.
    server_.set_fallback([this](const MockRequest&) {
      arrived_.fetch_add(1);
      gate_.wait();
      return MockResponse::text(500, "busy");
    });
    set_env("VELMORA_VOLCANO_ASR_URL", server_.url().c_str());
    set_env("VELMORA_MINIMAX_URL", server_.url().c_str());
    const fs::path room = workspace_ / "直播间_直播间1";
    for (const char* name : {"a.png", "b.png"}) velmora::testing::write(room / "轮播" / name, "PNG");
    velmora::testing::write(room / "讲解" / "voice.mp3", "ID3 a recording");
    velmora::testing::write(room / "讲解" / "item.png", "PNG");
    fs::create_directories(room / "视频");
    auto made = platform::run_process({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                       "color=c=blue:s=64x48:d=1:r=10", (room / "视频" / "clip.webm").string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    {
      auto lock = state_->lock_main();
      state_->config.llm.asr_provider = "volcano";
      state_->config.llm.volcano_key = "vk";
      state_->config.llm.voice_source = "minimax";
      state_->config.llm.minimax_key = "sk-1";
      state_->config.llm.minimax_current = "voice-1";
      state_->room_settings.autocycle_secs = 1;
      state_->room.sections = {section("轮播", {"a.png", "b.png"}), section("视频", {"clip.webm"}),
                               section("讲解", {"item.png"})};
    }
    dispatcher_ = std::make_unique<TableDispatcher>(
        [] {
          CommandTable t;
          add_all_commands(t);
          return t;
        }(),
        [this] {
          CommandEnv env;
          env.host = &host_;
          env.find_state = [this] { return state_.get(); };
          return env;
        }(),
        [this](std::function<void()> fn) { return pool_.spawn_blocking(std::move(fn)); });
    controller::EngineSeams seams;
    seams.spawn_blocking = [this](std::function<void()> fn) { (void)pool_.spawn_blocking(std::move(fn)); };
    engine_ = std::make_unique<controller::Engine>(host_, *state_, *scheduler_, std::move(seams));
  }

  void TearDown() override {
    release_.set_value();
    pool_.stop();  // the commands end; timers still pending are dropped
    engine_.reset();
    room::flush_state_files();
    CommandFixture::TearDown();
  }

  static Section section(std::string path, std::vector<std::string> files) {
    Section s;
    s.title = s.path = std::move(path);
    for (auto& f : files) {
      Item it;
      it.files = {std::move(f)};
      s.items.push_back(std::move(it));
    }
    return s;
  }

  // Starts a command whose answer comes later; the answer lands in `answers_`.
  void start(const std::string& name, const json::Value& args) {
    auto answered = std::make_shared<std::promise<Answered>>();
    answers_.push_back(answered->get_future());
    ASSERT_TRUE(dispatcher_->invoke(name, json::dump_compact(args), "settings",
                                    [answered](bool ok, std::string payload) {
                                      answered->set_value({ok, std::move(payload)});
                                    }));
  }

  TaskPool pool_{2};
  std::unique_ptr<Scheduler> scheduler_ = make_pool_scheduler(pool_);
  std::promise<void> release_;
  std::shared_future<void> gate_ = release_.get_future().share();
  std::atomic<int> arrived_{0};
  MockHttpServer server_;
  std::unique_ptr<controller::Engine> engine_;
  std::vector<std::future<Answered>> answers_;
};

TEST_F(LongCommands, AutoPlayAndDurationProbesGoOnWhileEveryCommandWaits) {
  using json::Value;
  const Value subtitle = Value::object({{"sectionPath", Value::string("讲解")},
                                        {"primaryFile", Value::string("item.png")},
                                        {"text", Value::string("大家好。")},
                                        {"audioFile", Value::string("voice.mp3")}});
  for (int k = 0; k < 3; ++k) start("generate_subtitle", subtitle);
  start("generate_dubbing", Value::object({{"sectionPath", Value::string("讲解")},
                                            {"primaryFile", Value::string("item.png")},
                                            {"text", Value::string("欢迎来到直播间。")}}));
  start("preview_voice", Value::object({{"source", Value::string("minimax")},
                                         {"voiceId", Value::string("voice-1")},
                                         {"text", Value::string("试听")}}));
  ASSERT_TRUE(eventually([this] { return arrived_.load() >= 5; }))
      << "only " << arrived_.load() << " of 5 commands reached the services";

  // The cue engine's work on the same pool while all five wait.
  engine_->autoplay_start_on_main(0);
  ASSERT_TRUE(eventually([this] {
    host_.run_pending();
    return host_.window_exists("overlay-0-1");
  })) << "the auto-play step did not fire";
  engine_->show_item(1, 0);
  ASSERT_TRUE(eventually([this] {
    host_.run_pending();
    return !engine_->item_timers().empty();
  })) << "the duration probe gave no timer";
  EXPECT_EQ(arrived_.load(), 5);
  for (auto& a : answers_) EXPECT_EQ(a.wait_for(0s), std::future_status::timeout) << "a command did not wait";

  release_.set_value();
  release_ = std::promise<void>();  // TearDown lets go of a promise nobody waits on
  for (auto& a : answers_) {
    ASSERT_EQ(a.wait_for(kBound), std::future_status::ready);
    EXPECT_FALSE(a.get().ok);
  }
}

}  // namespace
}  // namespace velmora::commands
