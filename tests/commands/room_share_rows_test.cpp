// The room-archive and run-confirmation rows, called as the page calls them.
#include <gtest/gtest.h>

#include "commands/all_commands.h"
#include "fakes/env_guard.h"
#include "fakes/fake_host.h"
#include "example/example_room.h"
#include "room/run_confirm.h"
#include "room_share/room_share_fixture.h"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
using velmora::testing::slurp;
using velmora::testing::write;

// Calls rows straight from a table that holds just the room-share commands, so no dispatcher or
// task pool takes part and an answer is ready when run returns. Each test gets its own workspace,
// host and table from SetUp.
class RoomShareRows : public velmora::testing::WorkspaceFixture {
 protected:
  void SetUp() override {
    WorkspaceFixture::SetUp();
    add_room_share_commands(table);
    env.host = &host;
    // The state is looked up when a row asks for it, through the fixture's pointer, not captured
    // as it stands here.
    env.find_state = [this] { return state.get(); };
  }
  // The name must be one that add_room_share_commands registered, because the result of find is
  // used without a check.
  Answer run(const std::string& name, const std::string& args) {
    Call call(name, args, "editor", env);
    return table.find(name)->run(call);
  }
  // Counts by adding each comparison as 0 or 1, so a test can tell one refresh from two.
  size_t refreshes() const {
    size_t n = 0;
    for (const auto& e : host.events()) n += e.event == "velmora://refresh";
    return n;
  }
  // Changes the room's name and its parsed outline under one hold of the main lock, so the two
  // agree for whatever reads them next.
  void set_current(const std::string& name) {
    auto lock = state->lock_main();
    state->config.current_room = name;
    state->room = room::parse_room_outline(ws, name);
  }

  velmora::testing::FakeHost host;
  CommandTable table;
  CommandEnv env;
};

TEST_F(RoomShareRows, PackThenImportAddsARoomAndRefreshesThePages) {
  write(room::room_dir(ws, "直播间1") / "开场之前准备" / "a.png", "a");
  const fs::path dest = tmp.path() / "out.zip";
  auto packed = run("pack_room_to_file", R"({"destPath":")" + dest.string() + R"(","includeDisabled":true})");
  ASSERT_TRUE(packed.ok) << packed.payload;
  EXPECT_EQ(packed.payload, "null");
  auto imported = run("import_room_from_file", R"({"path":")" + dest.string() + R"("})");
  ASSERT_TRUE(imported.ok) << imported.payload;
  // 直播间1 is still in the workspace, so the import takes a new name with -副本 added and leaves the
  // existing room alone.
  EXPECT_EQ(imported.payload, R"("直播间1-副本")");
  EXPECT_EQ(slurp(room::room_dir(ws, "直播间1-副本") / "开场之前准备" / "a.png"), "a");
  EXPECT_EQ(refreshes(), 1u);

  // The prefix is 20 bytes: six Chinese characters of three bytes each, then a colon and a space.
  // The rest of the text gives the cause and is not compared.
  EXPECT_EQ(run("import_room_from_file", R"({"path":"/nonexistent.zip"})").payload.substr(0, 20), "读取文件失败: ");
  // A room name of one space counts as no open room. The refresh count below stays at 1, so
  // neither the failed import nor the refused pack sends one.
  set_current(" ");
  auto none = run("pack_room_to_file", R"({"destPath":")" + dest.string() + R"(","includeDisabled":false})");
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.payload, "当前没有打开的直播间");
  EXPECT_EQ(refreshes(), 1u);
}

// Without VELMORA_SERVICE_URL the sharing and sample rows say so, and nothing
// is sent or written.
TEST_F(RoomShareRows, WithoutAServiceAddressTheServiceRowsAnswerThatItIsNotSet) {
  velmora::testing::EnvGuard unset;
  unset.set("VELMORA_SERVICE_URL", nullptr);
  const std::string sharing = "未设置服务地址（VELMORA_SERVICE_URL）：无法使用直播间分享";
  // The arguments are complete for each row, so the expected answer is about the address and not
  // about a missing key. The sample row has its own text.
  struct Case {
    const char* name;
    const char* args;
    std::string answer;
  } cases[] = {
      {"upload_room", R"({"title":"t","author":"a","wechat":"w","intro":"i","highlights":"h","coverPath":"",)"
                      R"("includeDisabled":true})", sharing},
      {"get_room_list", "{}", sharing},
      {"get_room_detail", R"({"id":7})", sharing},
      {"download_room", R"({"id":7})", sharing},
      {"download_sample_materials", R"({"room":"直播间1"})", example::kNoSampleService},
  };
  const auto before = velmora::testing::tree(ws);
  for (const Case& c : cases) {
    Answer a = run(c.name, c.args);
    EXPECT_FALSE(a.ok) << c.name;
    EXPECT_EQ(a.payload, c.answer) << c.name;
  }
  EXPECT_EQ(velmora::testing::tree(ws), before);
  EXPECT_EQ(refreshes(), 0u);
}

TEST_F(RoomShareRows, ArrivedRunFilesAreListedUntilConfirmed) {
  // Two .open files arrive: go.open starts with a #!run line and must be listed, while web.open
  // holds just a web address and must not.
  const fs::path z = tmp.path() / "r.zip";
  velmora::testing::make_zip(z, {{"直播间_R/直播间_R_大纲.md", "# R\n"},
                                 {"直播间_R/s/go.open", "#!run\necho hi\n"},
                                 {"直播间_R/s/web.open", "https://example.org\n"}});
  ASSERT_TRUE(run("import_room_from_file", R"({"path":")" + z.string() + R"("})").ok);
  // The listing works on the current room, so R is made current before asking. The command shown
  // is echo hi, without the #!run line.
  set_current("R");
  auto listed = run("list_unconfirmed_run_files", "{}");
  ASSERT_TRUE(listed.ok) << listed.payload;
  EXPECT_EQ(listed.payload, R"([{"section":"s","file":"go.open","command":"echo hi"}])");
  auto confirmed = run("confirm_run_file", R"({"section":"s","file":"go.open"})");
  ASSERT_TRUE(confirmed.ok) << confirmed.payload;
  EXPECT_EQ(run("list_unconfirmed_run_files", "{}").payload, "[]");
  // The check takes the file's full text, including the #!run line and the last newline, not the
  // shortened command from the listing.
  EXPECT_FALSE(room::run_held(room::room_dir(ws, "R"), "#!run\necho hi\n"));

  // A list that cannot be read is reported, not treated as empty.
  write(room::room_dir(ws, "R") / std::string(room::kRunListName), "[");
  auto broken = run("list_unconfirmed_run_files", "{}");
  EXPECT_FALSE(broken.ok);
}

}  // namespace
}  // namespace velmora::commands
