// The room and application commands reach the shell's tray and the global
// shortcuts through the program's dispatcher.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "command_fixture.h"
#include "commands/diag_log.h"
#include "hotkeys/hotkey_text.h"
#include "lib/json_record.h"
#include "room/room_dto.h"

namespace velmora::commands {
namespace {

using RoomWiring = CommandFixture;

// Builds the argument of save_room with one section and one item: the first key goes to the
// section's come_in_key, the second to the item's hotkey. Writing it from the DTOs keeps the JSON
// keys in step with the types.
std::string sections_arg(const std::string& entry_key, const std::string& item_key) {
  SectionDto section;
  section.title = "开场";
  section.self_control = "点击显示";
  section.when_next_show = "仍然显示";
  section.come_in_key = entry_key;
  ItemDto item;
  item.id = 1;
  item.desc = "标题图";
  item.hotkey = item_key;
  item.files = {"title.png"};
  section.items.push_back(item);
  return R"({"sections":)" + json::write_compact(std::vector<SectionDto>{section}) + "}";
}

TEST_F(RoomWiring, SaveRoomRegistersTheNewHotkeysAndAnswersTheRefusedOnes) {
  auto refused = hotkeys::parse_hotkey("ctrl+shift+b");
  ASSERT_TRUE(refused);
  // The refusal has to be in place before save_room runs, since registration happens inside that
  // call. The command still succeeds and lists the refused key in its answer.
  host_.refuse_shortcut(*refused);

  auto a = call("save_room", sections_arg("ctrl+shift+a", "ctrl+shift+b"));
  ASSERT_TRUE(a.ok) << a.payload;
  EXPECT_EQ(a.payload, R"(["ctrl+shift+b"])");

  auto registered = host_.registered_shortcuts();
  auto entry = hotkeys::parse_hotkey("ctrl+shift+a");
  EXPECT_NE(std::find(registered.begin(), registered.end(), *entry), registered.end());
  // The bindings are read under their own lock. The refused key must be missing here too, or the
  // map would name a shortcut that the host does not hold.
  auto lock = state_->lock_hotkeys();
  EXPECT_EQ(state_->hotkey_bindings.count(*entry), 1u);
  EXPECT_EQ(state_->hotkey_bindings.count(*refused), 0u);
}

TEST_F(RoomWiring, RoomListChangesRebuildTheTrayMenu) {
  // Drops the calls recorded so far, so a tray call found below comes from add_room.
  host_.clear_calls();
  auto a = call("add_room", R"({"name":"直播间2"})");
  ASSERT_TRUE(a.ok) << a.payload;
  auto calls = host_.calls();
  EXPECT_NE(std::find_if(calls.begin(), calls.end(), [](const std::string& c) { return c.rfind("tray ", 0) == 0; }),
            calls.end());
}

TEST_F(RoomWiring, ARoomWhoseOutlineIsNotUtf8IsNamedInTheDiagnosticsList) {
  ASSERT_TRUE(call("add_room", R"({"name":"坏"})").ok);
  const auto outline = workspace_ / "直播间_坏" / "直播间_坏_大纲.md";
  {
    // 0xB5 cannot begin a UTF-8 character, so the outline does not decode. Binary mode writes the
    // bytes as given.
    std::ofstream out(outline, std::ios::binary);
    out << "## \xB5\xDA\n";
  }
  // The log outlives a single test, so it is emptied before the switch, to make the count of one
  // exact, and again at the end.
  diag_log_clear();
  ASSERT_TRUE(call("delete_room", R"({"name":"直播间1"})").ok);  // switches to 坏
  const auto lines = diag_log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(outline.string()), std::string::npos) << lines[0];
  EXPECT_TRUE(std::filesystem::exists(outline.string() + ".bad"));
  diag_log_clear();
}

TEST_F(RoomWiring, ShortcutsAreSuspendedAndResumedAndQuitAsksTheLoopToExit) {
  // Resuming first gives the host shortcuts to lose; otherwise the empty list after
  // suspend_hotkeys would prove nothing.
  ASSERT_TRUE(call("resume_hotkeys").ok);
  EXPECT_FALSE(host_.registered_shortcuts().empty());  // at least the two application shortcuts
  ASSERT_TRUE(call("suspend_hotkeys").ok);
  EXPECT_TRUE(host_.registered_shortcuts().empty());
  EXPECT_FALSE(host_.exit_code());
  ASSERT_TRUE(call("quit_app").ok);
  EXPECT_EQ(host_.exit_code(), 0);
}

}  // namespace
}  // namespace velmora::commands
