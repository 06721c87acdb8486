// Every writer of the editor on a workspace the disk refuses, as the operator
// meets it: a write-protected stick (the workspace read-only) and a full disk.
// Each answers an error that says so, never ok, and leaves the disk, the
// settings and what the editor shows as they were.
#include <gtest/gtest.h>

#include "command_fixture.h"
#include "fakes/disk_full.h"
#include "fakes/read_only_mount.h"
#include "fakes/temp_dir.h"
#include "lib/json_record.h"
#include "room/material_state_file.h"
#include "room/outline.h"
#include "room/room_answer.h"
#include "room/file_io.h"
#include "room/room_paths.h"
#include "room/state_file_writer.h"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
using velmora::testing::slurp;
using velmora::testing::write;

class WriterRefusal : public CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    const std::string ws = workspace_.string();
    Section sec;
    sec.title = sec.path = "开场";
    Item it;
    it.desc = "图";
    it.files = {"a.png"};
    sec.items = {it};
    ASSERT_TRUE(room::write_room_outline(ws, "直播间1", {sec}));
    write(room::room_dir(ws, "直播间1") / "开场" / "a.png", "PNG");
    write(room::room_dir(ws, "直播间1") / "开场" / "a.txt", "旧文字");
    write(room::room_dir(ws, "直播间1") / "开场" / "x.open", "https://example.org");
    MaterialStates states;
    states["开场/a.png"].pos = {{1, 2}};
    room::save_state_json(ws, "直播间1", states);
    {
      auto lock = state_->lock_main();
      state_->room = room::load_room_outline(ws, "直播间1");
      state_->material_states = room::load_room_state(ws, "直播间1");
      state_->config.rooms = {"直播间1", "直播间2"};
    }
    room::ensure_room_outline(ws, "直播间2");
    ASSERT_TRUE(call("save_settings_win", R"({"x":1,"y":2,"w":3,"h":4})").ok);  // app.json on disk
    write(src_.path() / "新图.png", "NEW");
    write(src_.path() / "空.png", "");
  }

  // The editor's sections as it sends them back, the title changed.
  std::string sections_retitled() {
    auto room = json::read_text<room::RoomAnswer>(call_async("get_room", "{}").payload);
    EXPECT_TRUE(room);
    room->sections.at(0).title = "开场新";
    return json::write_compact(room->sections);
  }

  struct Seen {
    std::map<std::string, std::string> disk;
    std::string settings, shown;
    bool operator==(const Seen&) const = default;
  };
  Seen seen() {
    room::flush_state_files();
    return {velmora::testing::tree(workspace_), get("app.json"), call_async("get_room", "{}").payload};
  }

  velmora::testing::TempDir src_;
};

struct Case {
  const char* command;
  std::string args;
};

std::vector<Case> writers(const std::string& sections, const fs::path& src, const fs::path& empty_src) {
  auto text = [](const fs::path& p) { return json::dump_compact(json::Value::string(p.string())); };
  return {
      {"save_room", R"({"room":"直播间1","sections":)" + sections + "}"},
      {"save_material_text", R"({"sectionPath":"开场","primaryFile":"a.png","text":"新文字"})"},
      {"save_material_text", R"({"sectionPath":"开场","primaryFile":"a.png","text":"  "})"},
      {"save_material_file", R"({"sectionPath":"开场","primaryFile":"a.png","ext":"srt","content":"1"})"},
      {"copy_material", R"({"sectionPath":"开场","src":)" + text(src) + "}"},
      // An empty file copies on a full disk too: its origin record is what cannot be written.
      {"copy_material", R"({"sectionPath":"开场","src":)" + text(empty_src) + "}"},
      {"create_open_material", R"({"sectionPath":"开场","name":"新","content":"https://example.org/b"})"},
      {"write_open_material", R"({"sectionPath":"开场","filename":"x.open","content":"https://example.org/c"})"},
      {"add_room", R"({"name":"新房"})"},
      {"rename_room", R"({"old":"直播间2","new":"改名"})"},
  };
}

TEST_F(WriterRefusal, OnAReadOnlyWorkspaceEveryWriterSaysSoAndChangesNothing) {
  const std::string sections = sections_retitled();
  velmora::testing::ReadOnlyMount read_only(workspace_);
  if (!read_only.skip_reason().empty()) GTEST_SKIP() << read_only.skip_reason();
  for (const Case& c : writers(sections, src_.path() / "新图.png", src_.path() / "空.png")) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    const Seen before = seen();
    Answered a = call(c.command, c.args);
    EXPECT_FALSE(a.ok);
    // The cause in the operator's words, with what to do; never the system's English.
    EXPECT_NE(a.payload.find(room::os_error_text(EROFS)), std::string::npos) << a.payload;
    EXPECT_EQ(a.payload.find("Read-only"), std::string::npos) << a.payload;
    EXPECT_EQ(a.payload.find("标记"), std::string::npos) << a.payload;  // the cause, not a step of the save
    EXPECT_EQ(seen(), before);
  }
}

TEST_F(WriterRefusal, OnAFullDiskEveryWriterSaysSoAndChangesNothing) {
  const std::string sections = sections_retitled();
  for (const Case& c : writers(sections, src_.path() / "新图.png", src_.path() / "空.png")) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    const Seen before = seen();
    Answered a;
    {
      velmora::testing::DiskFull full;
      a = call(c.command, c.args);
    }
    // A blank text deletes the companion: a full disk does not stop that.
    if (c.args.find(R"("text":"  ")") != std::string::npos) {
      EXPECT_TRUE(a.ok) << a.payload;
      write(workspace_ / "直播间_直播间1" / "开场" / "a.txt", "旧文字");
      continue;
    }
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.payload.find(room::os_error_text(EFBIG)), std::string::npos) << a.payload;
    EXPECT_EQ(a.payload.find("File too large"), std::string::npos) << a.payload;
    EXPECT_EQ(seen(), before);
  }
}

}  // namespace
}  // namespace velmora::commands
