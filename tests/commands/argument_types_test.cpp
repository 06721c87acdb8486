// Every command of the program's table, each of its keys given every JSON
// kind it does not take (null, a flag, a number, a text, a list, an object;
// and left out when it is required), the keys before it given a kind they
// take: the call is refused with the argument error naming that key, before
// the body runs, and nothing changes: not the settings file, not the
// workspace, not what the editor shows. The keys a row takes come from the
// row itself (Command::params), so a command added later is checked too.
#include <gtest/gtest.h>

#include "command_fixture.h"
#include "wrong_kinds.h"
#include "controller/engine.h"
#include "fakes/temp_dir.h"
#include "fakes/virtual_clock.h"
#include "lib/json_value.h"
#include "room/outline.h"
#include "room/state_file_writer.h"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
class ArgumentTypes : public CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    Section sec;
    sec.title = sec.path = "开场";
    Item a;
    a.desc = "图";
    a.files = {"a.png"};
    sec.items = {a};
    ASSERT_TRUE(room::write_room_outline(workspace_.string(), "直播间1", {sec}));
    velmora::testing::write(workspace_ / "直播间_直播间1" / "开场" / "a.png", "PNG");
    state_->room = room::load_room_outline(workspace_.string(), "直播间1");
    ASSERT_TRUE(call("save_settings_win", R"({"x":1,"y":2,"w":3,"h":4})").ok);  // app.json on disk
    engine_ = std::make_unique<controller::Engine>(host_, *state_, clock_);
    CommandEnv env;
    env.host = &host_;
    env.find_state = [this] { return state_.get(); };
    env.find_engine = [this] { return engine_.get(); };
    dispatcher_ = make_program_dispatcher(std::move(env));
  }
  void TearDown() override {
    dispatcher_.reset();
    engine_.reset();
    CommandFixture::TearDown();
  }

  struct Seen {
    std::string settings, config, room;
    std::map<std::string, std::string> disk;
    bool operator==(const Seen&) const = default;
  };
  Seen seen() {
    room::flush_state_files();
    return {get("app.json"), call("get_app_config").payload, call_async("get_room", "{}").payload,
            velmora::testing::tree(workspace_)};
  }

  Answered send(const Command& row, const std::string& args) {
    return row.runs == Runs::kMainThread ? call(row.name, args) : call_async(row.name, args);
  }

  velmora::testing::VirtualClock clock_;
  std::unique_ptr<controller::Engine> engine_;
  velmora::testing::TempDir scratch_;
};

TEST_F(ArgumentTypes, EveryCommandRefusesEveryKeyOfAKindItDoesNotTakeAndChangesNothing) {
  const Seen before = seen();
  size_t sent = 0, commands_with_keys = 0;
  for (const std::string& name : dispatcher_->table().names()) {
    const Command& row = *dispatcher_->table().find(name);
    if (!row.params.empty()) ++commands_with_keys;
    for (const WrongCall& c : wrong_calls(row.params, scratch_.path())) {
      SCOPED_TRACE(name + " " + c.args);
      const Answered a = send(row, c.args);
      ++sent;
      EXPECT_FALSE(a.ok) << "`" << c.key << "` as " << c.what << " was taken: " << a.payload;
      EXPECT_TRUE(refuses_key(a.payload, name, c.key)) << "`" << c.key << "` as " << c.what << ": " << a.payload;
    }
  }
  EXPECT_EQ(seen(), before);
  std::cout << "[ figures  ] " << sent << " calls of wrong kinds to " << commands_with_keys << " commands with keys, of "
            << dispatcher_->table().size() << std::endl;
}

// The case that wiped every AI key: `cfg` given as a list (the form a stored
// record may take) is refused like any other kind that is not an object.
TEST_F(ArgumentTypes, ASettingsRecordGivenAsAListIsRefusedAndTheKeysStay) {
  ASSERT_TRUE(call("set_llm_config", R"({"cfg":{"deepseek_key":"sk-1","minimax_key":"sk-2"}})").ok);
  const std::string settings = get("app.json");
  for (const char* args : {R"({"cfg":[]})", R"({"cfg":["whisper"]})"}) {
    const Answered a = call("set_llm_config", args);
    EXPECT_FALSE(a.ok) << args;
    EXPECT_EQ(a.payload, "invalid args `cfg` for command `set_llm_config`: invalid type: sequence, expected a map");
  }
  EXPECT_EQ(get("app.json"), settings);
  auto lock = state_->lock_main();
  EXPECT_EQ(state_->config.llm.deepseek_key, "sk-1");
  EXPECT_EQ(state_->config.llm.minimax_key, "sk-2");
}

}  // namespace
}  // namespace velmora::commands
