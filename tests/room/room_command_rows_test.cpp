/*
 * Calls room commands by name with JSON argument text and checks their answers and what reaches
 * the outline on disk. The fixture writes room A into a temporary workspace, parses it into an
 * AppState and gives the command environment a pointer to it; run() wraps name and arguments in a
 * Call for the matching table row. The state lives for a whole test, so later calls see what
 * earlier ones changed.
 */
#include <gtest/gtest.h>

#include "commands/all_commands.h"
#include "fakes/fake_host.h"
#include "room/outline.h"
#include "room/room_paths.h"
#include "state/app_state.h"
#include "workspace/room_ops.h"
#include "fakes/env_guard.h"
#include "fakes/temp_dir.h"

namespace velmora::room {
namespace {

using testing::TempDir;

// The room rows of the command table, called as the page calls them.
class RoomCommandRows : public ::testing::Test {
 protected:
  void SetUp() override {
    AppConfig cfg = default_app_config();
    cfg.workspace = tmp.str();
    cfg.rooms = {"A"};
    cfg.current_room = "A";
    // Has to come before the AppState below, which is built by parsing this outline.
    ensure_room_outline(tmp.str(), "A");
    state = std::make_unique<AppState>(cfg, parse_room_outline(tmp.str(), "A"), RoomSettings{}, MaterialStates{});
    commands::add_room_commands(table);
    env.host = &host;
    env.find_state = [this] { return state.get(); };
  }
  commands::Answer run(const std::string& name, const std::string& args) {
    commands::Call call(name, args, "settings", env);
    // The result of find() is dereferenced directly, so name must be a command that
    // add_room_commands registered.
    return table.find(name)->run(call);
  }

  TempDir tmp;
  // Declared after tmp because its initializer reads tmp's path, and members are built in
  // declaration order.
  testing::EnvGuard config_home{"XDG_CONFIG_HOME", (tmp.path() / "config").c_str()};
  velmora::testing::FakeHost host;
  std::unique_ptr<AppState> state;
  commands::CommandTable table;
  commands::CommandEnv env;
};

TEST_F(RoomCommandRows, AnswersAndArgumentErrors) {
  auto room = run("get_room", "{}");
  ASSERT_TRUE(room.ok) << room.payload;
  EXPECT_TRUE(room.payload.starts_with(R"({"name":"A","workspace":)")) << room.payload;

  // The one item lacks `linked`; the error gives the top-level argument first, then the field
  // missing deep inside it.
  auto missing = run("save_room", R"({"sections":[{"title":"t","script":"","path":"","self_control":"",)"
                                  R"("when_next_show":"","come_in_key":"","auto_play":false,"auto_advance":false,)"
                                  R"("locked":false,"collapsed":true,"items":[{"id":1,"desc":"","hotkey":"",)"
                                  R"("files":[],"origins":[],"loop_play":false,"restart_on_show":true,"pull":[],)"
                                  R"("exclude":[],"insert_play":false}]}]})");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.payload, "invalid args `sections` for command `save_room`: missing field `linked`");

  auto saved = run("save_room", R"({"sections":[]})");
  ASSERT_TRUE(saved.ok) << saved.payload;
  EXPECT_EQ(saved.payload, "[]");
  EXPECT_TRUE(parse_room_outline(tmp.str(), "A").sections.empty());

  auto added = run("add_room", R"({"name":" B "})");
  EXPECT_EQ(added.payload, R"(["A","B"])");
  auto bad = run("add_room", R"({"name":"../B"})");
  EXPECT_FALSE(bad.ok);
  // Only into a section the room names.
  auto refused = run("create_open_material", R"({"sectionPath":"s","name":"","content":"x"})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.payload, "小节目录「s」不存在：请先保存直播间再试。");
  {
    // The inner block releases the lock before the next command runs on the same state. The
    // section is put in memory only, with no outline written, so the command's check follows the
    // state.
    auto lock = state->lock_main();
    Section s;
    s.title = s.path = "s";
    state->room.sections = {s};
  }
  auto name = run("create_open_material", R"({"sectionPath":"s","name":"","content":"x"})");
  EXPECT_EQ(name.payload, R"("快速打开.open")");
  // The extension is right, but the name climbs out of the section folder.
  auto text = run("read_open_material", R"({"sectionPath":"s","filename":"../x.open"})");
  EXPECT_FALSE(text.ok);
  EXPECT_EQ(text.payload, "非法文件名");
}

// `room` names where the editor's sections came from: another room's edits
// are refused before anything is written; null or missing means the current.
TEST_F(RoomCommandRows, SaveRoomNamesTheRoomOfTheEdits) {
  const std::string outline = testing::slurp(outline_path(tmp.str(), "A"));
  struct Case {
    const char* args;
    bool ok;
    // Empty means that the answer's text is not compared.
    std::string payload;
  };
  // Refusals stand first: an accepted save with no sections rewrites the outline, and a refusal
  // after it would no longer match the text read at the start.
  const Case cases[] = {
      {R"({"sections":[],"room":"B"})", false, room_not_current_text("B", "A")},
      {R"({"sections":[],"room":""})", false, room_not_current_text("", "A")},
      {R"({"sections":[],"room":7})", false, ""},
      {R"({"sections":[],"room":null})", true, "[]"},
      {R"({"sections":[],"room":"A"})", true, "[]"},
  };
  for (const Case& c : cases) {
    auto a = run("save_room", c.args);
    EXPECT_EQ(a.ok, c.ok) << c.args << " " << a.payload;
    if (!c.payload.empty()) EXPECT_EQ(a.payload, c.payload) << c.args;
    if (!c.ok) EXPECT_EQ(testing::slurp(outline_path(tmp.str(), "A")), outline) << c.args;
  }
}

}  // namespace
}  // namespace velmora::room
