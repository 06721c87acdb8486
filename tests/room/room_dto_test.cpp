/*
 * Checks both directions between the editor's JSON and a room's sections. Incoming text goes
 * through the strict parser and read_section_dtos, whose error texts are compared word for word,
 * and then section_from_dto settles folder name, ids and display codes. Outgoing, section_to_dto
 * combines a section with the files in its folder and the saved material states, so that test
 * builds a real folder in a temporary directory.
 */
#include "room/room_dto.h"

#include <gtest/gtest.h>

#include "room/room_paths.h"
#include "fakes/temp_dir.h"

namespace velmora::room {
namespace {

using testing::TempDir;
using testing::write;

// Leaves out `subtitle`, `enabled` and `muted` to show their defaults. Tests cut this text by
// position, so it must keep starting with the id: the digit 7 is at index 6.
const char* kItem =
    R"({"id":7,"desc":" 欢迎 ","hotkey":"k","files":["a.png"],"origins":[],"loop_play":false,)"
    R"("restart_on_show":true,"pull":[],"exclude":[],"linked":true,"insert_play":false})";

std::string section_json(const std::string& items, const std::string& extra = "") {
  return R"({"title":"0001. 开场","script":"s","path":" ","self_control":"同时全部显示",)"
         R"("when_next_show":"仍然显示","come_in_key":"  ","auto_play":true,"auto_advance":false,)"
         R"("locked":false,"collapsed":true,)" +
         extra + R"("items":[)" + items + "]}";
}

// The text must be valid JSON, as the parsed value is dereferenced either way; an error returned
// here therefore comes from the reader's rules and not from the parser.
Result<std::vector<SectionDto>> read(const std::string& text) {
  auto v = json::parse_strict(text);
  EXPECT_TRUE(v) << text;
  return read_section_dtos(*v);
}

TEST(RoomDto, ReaderRulesAndTheirTexts) {
  auto good = read("[" + section_json(kItem) + "]");
  ASSERT_TRUE(good) << good.error();
  EXPECT_TRUE((*good)[0].enabled);
  EXPECT_TRUE((*good)[0].items[0].subtitle);
  EXPECT_TRUE((*good)[0].items[0].enabled);
  // An absent `muted` stays unset and does not become false.
  EXPECT_EQ((*good)[0].items[0].muted, std::nullopt);

  struct Case {
    std::string text;
    const char* error;
  };
  std::string no_linked = kItem;
  // The 14 characters include the trailing comma, so the rest is still valid JSON.
  no_linked.replace(no_linked.find(R"("linked":true,)"), 14, "");
  // kItem + 1 skips the opening brace, giving {"id":1,"id":7,... The parser lets the repeated key
  // through and the reader reports it.
  std::string twice_id = std::string(R"({"id":1,)") + (kItem + 1);
  for (const Case& c : std::vector<Case>{
           {"[" + section_json(no_linked) + "]", "missing field `linked`"},
           {"[" + section_json(twice_id) + "]", "duplicate field `id`"},
           {R"([{"title":"t","script":"","path":"","self_control":"","when_next_show":"","come_in_key":null,)"
            R"("auto_play":false,"auto_advance":false,"locked":false,"collapsed":true,"items":[]}])",
            "invalid type: null, expected a string"},
           {"[" + section_json("null") + "]", "invalid type: null, expected struct ItemDto"},
           {"[5]", "invalid type: integer `5`, expected struct SectionDto"},
           {"[" + section_json(std::string(kItem).replace(6, 1, "-7")) + "]",
            "invalid value: integer `-7`, expected u64"},
           {"{}", "invalid type: map, expected a sequence"}}) {
    auto r = read(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(RoomDto, SectionsAreBuiltAsSaveRoomSaysAndPathsStayInside) {
  std::string items = std::string(kItem) + "," + kItem + "," + kItem;
  auto dtos = read("[" + section_json(items) + "]");
  ASSERT_TRUE(dtos);
  Section s = section_from_dto((*dtos)[0]);
  // The path sent is blank, so the folder name comes from the title: "0001. 开场" loses its number
  // and becomes "开场".
  EXPECT_EQ(s.path, "开场");
  EXPECT_EQ(s.come_in_key, std::nullopt);
  EXPECT_EQ(s.self_control, 2);
  EXPECT_EQ(s.when_next_show, 0);
  ASSERT_EQ(s.items.size(), 3u);
  // All three items arrive with id 7; the built section numbers them 1 to 3 by position.
  EXPECT_EQ(s.items[0].id, 1u);
  EXPECT_EQ(s.items[2].id, 3u);
  EXPECT_EQ(s.items[0].desc, " 欢迎 ");

  SectionDto escaping = (*dtos)[0];
  for (const char* bad : {"../x", "/etc", "..", "a/b"}) {
    escaping.path = bad;
    // An escaping path is replaced, not refused. Only the safety of the resulting name is checked,
    // not which name it is.
    EXPECT_TRUE(is_safe_component(section_from_dto(escaping).path)) << bad;
  }
  escaping.path = "我的目录";
  EXPECT_EQ(section_from_dto(escaping).path, "我的目录");
}

TEST(RoomDto, DerivedFacts) {
  TempDir ws;
  const auto room = room_dir(ws.str(), "r");
  write(room / "s" / "blank.txt", "  \n\t\n");
  write(room / "s" / "both.txt", "文字 %logo@1:00% 中间 %关:logo% 结束");
  write(room / "s" / "x.txt", "只是文字");
  write(room / "s" / ".mouserec.json", "{}");
  Section sec;
  sec.path = "s";
  auto item = [](std::vector<std::string> files) {
    Item it;
    it.files = std::move(files);
    return it;
  };
  // Text and cues come from the .txt with the stem of an item's first file. The last item's first
  // file is empty, so x.txt does not count for it even though x.mp3 is listed.
  sec.items = {item({}), item({"blank.mp4"}), item({"both.mp4", "b.mp3"}), item({"", "x.mp3"})};
  MaterialStates states;
  // States are keyed by section folder and file name. A relative origin is joined to the room
  // folder, while an absolute one is passed on unchanged.
  states["s/both.mp4"].orig = "../up/both.mp4";
  states["s/b.mp3"].orig = "/abs/b.mp3";
  SectionDto dto = section_to_dto(room, sec, states);
  EXPECT_TRUE(dto.has_recording);
  EXPECT_EQ(dto.come_in_key, "");
  EXPECT_TRUE(dto.items[0].origins.empty());
  EXPECT_FALSE(dto.items[0].has_dub_text || dto.items[0].has_cue || dto.items[0].has_time_cue);
  EXPECT_FALSE(dto.items[1].has_dub_text);
  EXPECT_TRUE(dto.items[2].has_dub_text && dto.items[2].has_cue && dto.items[2].has_time_cue);
  EXPECT_EQ(dto.items[2].origins,
            (std::vector<std::string>{(room / "../up/both.mp4").string(), "/abs/b.mp3"}));
  EXPECT_FALSE(dto.items[3].has_dub_text);
  // Origins keep one entry per file, empty where none is known, so positions still match the file
  // list.
  EXPECT_EQ(dto.items[3].origins, (std::vector<std::string>{"", ""}));
  // Files the folder does not hold (the default room's samples never fetched).
  write(room / "s" / "both.mp4", "v");
  write(room / "s" / "x.mp3", "a");
  // The DTO is a snapshot of the disk and has to be built again after the writes. The empty file
  // name is not reported as missing.
  dto = section_to_dto(room, sec, states);
  EXPECT_EQ(dto.items[0].missing, std::vector<std::string>{});
  EXPECT_EQ(dto.items[1].missing, std::vector<std::string>{"blank.mp4"});
  EXPECT_EQ(dto.items[2].missing, std::vector<std::string>{"b.mp3"});
  EXPECT_EQ(dto.items[3].missing, std::vector<std::string>{});

  // The recording marker as a folder counts; a link to nothing does not.
  Section other;
  other.path = "t";
  std::filesystem::create_directories(room / "t" / ".mouserec.json");
  EXPECT_TRUE(section_to_dto(room, other, states).has_recording);
  other.path = "u";
  std::filesystem::create_directories(room / "u");
  std::filesystem::create_symlink(room / "u" / "gone.json", room / "u" / ".mouserec.json");
  EXPECT_FALSE(section_to_dto(room, other, states).has_recording);
}

}  // namespace
}  // namespace velmora::room
