#pragma once
// A running program's command path in miniature: a private per-user folder, a
// workspace with one room, a registered AppState and the program's dispatcher.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>

#include "commands/table_dispatcher.h"
#include "fakes/fake_host.h"
#include "state/app_state.h"
#include "fakes/settings_env.h"

namespace velmora::commands {

struct Answered {
  bool ok = false;
  std::string payload;
};

class CommandFixture : public testing::SettingsEnv {
 protected:
  void SetUp() override {
    SettingsEnv::SetUp();
    workspace_ = dir().parent_path() / "workspace";
    std::filesystem::create_directories(workspace_ / "直播间_直播间1");
    AppConfig config = default_app_config();
    config.workspace = workspace_.string();
    config.rooms = {"直播间1"};
    config.current_room = "直播间1";
    Room room;
    room.name = "直播间1";
    state_ = std::make_unique<AppState>(config, room, RoomSettings{}, MaterialStates{});
    CommandEnv env;
    env.host = &host_;
    env.find_state = [this] { return state_.get(); };
    dispatcher_ = make_program_dispatcher(std::move(env));
  }

  // Runs a main-thread command; fails the test when it is not handled or not
  // answered at once.
  Answered call(const std::string& name, const std::string& args = "{}") {
    Answered a;
    bool replied = false;
    bool handled = dispatcher_->invoke(name, args, "settings", [&](bool ok, std::string payload) {
      replied = true;
      a.ok = ok;
      a.payload = std::move(payload);
    });
    EXPECT_TRUE(handled) << name;
    EXPECT_TRUE(replied) << name;
    return a;
  }

  // Runs a command that answers later (task or blocking side); fails the test
  // when it is not handled or gives no answer within a minute.
  Answered call_async(const std::string& name, const std::string& args) {
    auto done = std::make_shared<std::promise<Answered>>();
    const bool handled = dispatcher_->invoke(name, args, "settings", [done](bool ok, std::string payload) {
      done->set_value({ok, std::move(payload)});
    });
    EXPECT_TRUE(handled) << name;
    auto f = done->get_future();
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << name << " gave no answer";
      return {};
    }
    return f.get();
  }

  std::string room_file(const std::string& name) const {
    std::ifstream in(workspace_ / "直播间_直播间1" / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::filesystem::path workspace_;
  testing::FakeHost host_;
  std::unique_ptr<AppState> state_;
  std::unique_ptr<TableDispatcher> dispatcher_;
};

}  // namespace velmora::commands
