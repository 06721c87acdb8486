/*
 * Tests the Markdown outline that describes a room: reading it into sections and items, rendering
 * it back and writing it to disk. Each "## " heading starts a section; directive lines beginning
 * with "@" set its fields, numbered lines under @keys: become items, and remaining text becomes
 * the script. The main contract is the round trip: rendered text must parse to equal sections and
 * render to the same bytes again. Other tests fix how malformed lines are treated, since the
 * reader drops or reinterprets them instead of failing.
 */
#include "room/outline.h"

#include <gtest/gtest.h>

#include "room/item_key.h"
#include "room/room_paths.h"
#include "fakes/temp_dir.h"

namespace velmora::room {
namespace {

using testing::data_file;
using testing::slurp;
using testing::TempDir;
using testing::write;

TEST(Outline, NewRoomTextIsByteExactAndReadsAsTwoSections) {
  TempDir ws;
  auto path = ensure_room_outline(ws.str(), "直播间1");
  EXPECT_EQ(path, ws.path() / "直播间_直播间1" / "直播间_直播间1_大纲.md");
  EXPECT_EQ(slurp(path), data_file("new_room_outline_直播间1.md"));

  // Parsing the file just created ties the template to the reader, so a change to either one shows
  // here.
  Room room = parse_room_outline(ws.str(), "直播间1");
  ASSERT_EQ(room.sections.size(), 2u);
  const Section& s0 = room.sections[0];
  EXPECT_EQ(s0.title, "0. 开场之前准备");
  EXPECT_EQ(s0.path, "开场之前准备");
  EXPECT_EQ(s0.self_control, 3);
  EXPECT_EQ(s0.when_next_show, 0);
  EXPECT_EQ(s0.come_in_key, "ctrl+shift+1");
  ASSERT_EQ(s0.items.size(), 5u);
  EXPECT_EQ(s0.items[0].files, (std::vector<std::string>{"上方固定图片.png", "上方固定图片.mp3"}));
  // The muted flag has three states: on, off, or not given in the line. The writer needs the last
  // one to avoid adding an option that was not there.
  EXPECT_EQ(s0.items[1].muted, true);
  EXPECT_EQ(s0.items[2].muted, std::nullopt);
  // The comment lines leave empty lines that end the first script as line breaks.
  EXPECT_TRUE(s0.script.starts_with("这只是一个例子"));
  EXPECT_TRUE(s0.script.ends_with("\n"));
  EXPECT_EQ(room.sections[1].self_control, 2);
  EXPECT_EQ(room.sections[1].items.size(), 3u);
}

TEST(Outline, AnExistingOutlineIsKept) {
  TempDir ws;
  // The content is not even a valid outline, which shows that existence alone decides whether the
  // template is written.
  write(outline_path(ws.str(), "A"), "mine");
  ensure_room_outline(ws.str(), "A");
  EXPECT_EQ(slurp(outline_path(ws.str(), "A")), "mine");
}

TEST(Outline, EveryDirectiveAndOptionRoundTrips) {
  auto first = parse_outline_text(data_file("outline_all_options.md"));
  ASSERT_EQ(first.size(), 2u);
  const Section& s = first[0];
  EXPECT_EQ(s.path, "开场目录");
  EXPECT_TRUE(s.auto_play && s.auto_advance && s.locked);
  EXPECT_FALSE(s.enabled);
  EXPECT_FALSE(s.collapsed);
  EXPECT_EQ(s.script, "第一行稿子\n\n第三行稿子 %logo@1:30%");
  ASSERT_EQ(s.items.size(), 3u);
  const Item& it = s.items[0];
  EXPECT_EQ(it.pull, (std::vector<std::string>{"开场目录/b.png", "开场目录/c.png"}));
  EXPECT_EQ(it.pull_on_hide, (std::vector<std::string>{"k2", "k3"}));
  EXPECT_EQ(it.anim_id, 2u);
  EXPECT_EQ(it.sfx_in, "whoosh.mp3");
  // The fixture gives this option with nothing after the colon, and the reader treats that as no
  // sound.
  EXPECT_EQ(it.sfx_out, std::nullopt);
  EXPECT_TRUE(!it.enabled && it.disappear_on_end && it.loop_play && !it.restart_on_show && !it.linked &&
              it.insert_play && !it.subtitle);
  EXPECT_EQ(s.items[1].files, std::vector<std::string>{});
  EXPECT_EQ(s.items[1].muted, false);
  // The largest 64-bit number is still a valid id; one more is refused in ItemLineEdgeCases.
  EXPECT_EQ(first[1].items[0].id, UINT64_MAX);

  const std::string text = render_room_outline("全选项", first);
  auto second = parse_outline_text(text);
  // Equal sections show that no field was lost. Equal text on the next line also catches a writer
  // that would change the file a little with every save.
  EXPECT_EQ(second, first);
  EXPECT_EQ(render_room_outline("全选项", second), text);
}

TEST(Outline, TheWriterRendersEveryDirectiveAndOptionInItsPlace) {
  // The fixture is written in the writer's own layout; the one thing that does
  // not come back is an empty exit sound, which reads as none.
  std::string expected = data_file("outline_all_options.md");
  // The fixture has to contain this option: if find() came back empty-handed, erase() would throw
  // for a position past the end.
  expected.erase(expected.find(",出场音效:"), std::string(",出场音效:").size());
  EXPECT_EQ(render_room_outline("全选项", parse_outline_text(data_file("outline_all_options.md"))), expected);

  // An empty string is not the same as unset for the writer: both sound options are printed with
  // nothing after the colon. An empty come_in_key, in contrast, prints no line at all.
  Item empty_sounds;
  empty_sounds.id = 4;
  empty_sounds.sfx_in = "";
  empty_sounds.sfx_out = "";
  Section s;
  s.title = "t";
  s.path = "p";
  s.come_in_key = "";
  s.items = {empty_sounds};
  EXPECT_EQ(render_room_outline("r", {s}),
            "# 🎙️ 直播间_r 大纲\n\n> 上面翻稿子，下面点按钮。\n\n"
            "## t\n@path:p\n@self_control:点击显示\n@when_next_show:不再显示\n@keys:\n"
            "\t4=,,入场音效:,出场音效:\n\n");
}

TEST(Outline, ItemLineEdgeCases) {
  // Spaces around file names and pulled keys are there on purpose. They are trimmed on reading, so
  // the rendered line further down is the same text without them.
  auto it = parse_item_line("7=片头,ctrl+shift+7, a.png, x.mp3,默认静音,循环,拉起:开场/b.png| 开场/c.png,动效:2,无字幕");
  ASSERT_TRUE(it);
  EXPECT_EQ(it->id, 7u);
  EXPECT_EQ(it->desc, "片头");
  EXPECT_EQ(it->hotkey, "ctrl+shift+7");
  EXPECT_EQ(it->files, (std::vector<std::string>{"a.png", "x.mp3"}));
  EXPECT_EQ(it->muted, true);
  EXPECT_TRUE(it->loop_play);
  EXPECT_EQ(it->anim_id, 2u);
  EXPECT_FALSE(it->subtitle);
  Section sec;
  sec.title = "t";
  sec.path = "开场";
  sec.items = {*it};
  EXPECT_NE(render_room_outline("r", {sec}).find(
                "\t7=片头,ctrl+shift+7,a.png,x.mp3,默认静音,循环,拉起:开场/b.png|开场/c.png,动效:2,无字幕\n"),
            std::string::npos);

  struct Case {
    const char* line;
    bool parses;
  };
  // An item line needs a numeric id, "=", a description and a comma before the hotkey, though the
  // hotkey may be empty. A plus sign is accepted in front of digits but not alone.
  // 18446744073709551616 is 2^64, one more than the id can hold.
  for (const Case& c : std::initializer_list<Case>{{"7=片头", false},
                                                  {"=x,k", false},
                                                  {"-1=x,k", false},
                                                  {"+=x,k", false},
                                                  {"1a=x,k", false},
                                                  {"18446744073709551616=x,k", false},
                                                  {"x,k", false},
                                                  {"+5=x,k", true},
                                                  {"3=x,", true}})
    EXPECT_EQ(parse_item_line(c.line).has_value(), c.parses) << c.line;

  auto empty_hotkey = parse_item_line("3=x,");
  EXPECT_EQ(empty_hotkey->hotkey, "");
  EXPECT_TRUE(empty_hotkey->files.empty());
  // The option is spelled 默认静音, so this shorter word is taken for a file name.
  EXPECT_EQ(parse_item_line("1=a,k,静音")->files, std::vector<std::string>{"静音"});
  // Once the option's prefix is recognised, a bad number drops the whole field; it does not turn
  // into a file name.
  auto bad_anim = parse_item_line("1=a,k,动效:abc");
  EXPECT_EQ(bad_anim->anim_id, std::nullopt);
  EXPECT_TRUE(bad_anim->files.empty());
  EXPECT_EQ(parse_item_line("1=a,k,循环,接着,循环")->loop_play, true);
  // A repeated pull option replaces the earlier list and does not add to it.
  EXPECT_EQ(parse_item_line("1=a,k,拉起:x|y,拉起:z")->pull, std::vector<std::string>{"z"});
}

TEST(Outline, FileNamesFromAnOutlineStayInsideTheSectionFolder) {
  auto it = parse_item_line("1=a,k,../../etc/passwd,/abs/x.png,..,ok.png");
  ASSERT_TRUE(it);
  // Names with path parts are rewritten, not dropped, so the count stays at four and ok.png keeps
  // its place.
  ASSERT_EQ(it->files.size(), 4u);
  for (const auto& f : it->files) EXPECT_TRUE(is_safe_component(f)) << f;
  EXPECT_EQ(it->files[3], "ok.png");
  auto secs = parse_outline_text("## a\n@path:..\n## b\n@path:/etc\n## c\n@path:../x\n");
  for (const auto& s : secs) EXPECT_TRUE(is_safe_component(s.path)) << s.path;
  EXPECT_EQ(secs[0].path, "未命名");
}

TEST(Outline, ReaderEdgeCases) {
  struct Case {
    const char* name;
    std::string text;
    size_t sections;
    std::string script;  // of the first section
    std::string path;    // of the first section
    size_t items;        // of the first section
  };
  const std::vector<Case> cases = {
      {"empty line inside a script", "## t\none\n\n   two", 1, "one\n\ntwo", "t", 0},
      {"comment closed by the next //", "## t\nsee http://a.b/c\nmore // x", 1, "see http: x", "t", 0},
      {"unclosed // is kept", "## t\nsee http://a.b/c", 1, "see http://a.b/c", "t", 0},
      {"@path: ends the item block", "## t\n@keys:\n1=a,k,a.png\n@locked:开\n2=b,k,b.png\n@path:p\n3=c,k,c.png", 1,
       "3=c,k,c.png", "p", 2},
      {"a line without = among items is script", "## t\n@keys:\n\n1=a,k\nplain words", 1, "plain words", "t", 1},
      {"bad item lines are dropped", "## t\n@keys:\n=a,k\n-1=a,k\nx=a,k\n1=a", 1, "", "t", 0},
      {"no @path: gives the title's folder", "## 0001. 开场", 1, "", "开场", 0},
      {"a byte-order mark hides the first heading", "\xEF\xBB\xBF## a\n## b", 1, "", "b", 0},
      {"### is no heading", "### a", 0, "", "", 0},
      {"## alone is no heading", "##", 0, "", "", 0},
      {"empty @path: gives 未命名", "## a\n@path:", 1, "", "未命名", 0},
      {"lines before the first heading are ignored", "# head\n> quote\n1=a,k\n## a", 1, "", "a", 0},
      {"leading empty script lines go", "## a\n\n\nx", 1, "x", "a", 0},
  };
  for (const Case& c : cases) {
    auto secs = parse_outline_text(c.text);
    ASSERT_EQ(secs.size(), c.sections) << c.name;
    // Cases that expect no sections stop here, because there is no first section to look at.
    if (secs.empty()) continue;
    EXPECT_EQ(secs[0].script, c.script) << c.name;
    EXPECT_EQ(secs[0].path, c.path) << c.name;
    EXPECT_EQ(secs[0].items.size(), c.items) << c.name;
  }

  // Script text survives a write and a read, without its indentation.
  Section s;
  s.title = "t";
  s.path = "p";
  s.script = "one\n\n   two\n\n";
  // Indentation and trailing empty lines are lost, but the empty line between the two texts is
  // kept.
  EXPECT_EQ(parse_outline_text(render_room_outline("r", {s}))[0].script, "one\n\ntwo");
  // A directive after the item lines still applies to the section.
  EXPECT_EQ(parse_outline_text("## t\n@keys:\n1=a,k\n@locked:开\n")[0].locked, true);
  // A value of spaces only reads as no key, not as an empty one.
  EXPECT_EQ(parse_outline_text("## a\n@come_in_key:  \n")[0].come_in_key, std::nullopt);
  EXPECT_EQ(render_room_outline("有 空格", {}), "# 🎙️ 直播间_有 空格 大纲\n\n> 上面翻稿子，下面点按钮。\n\n");
  TempDir ws;
  // A missing outline gives a room without sections, not an error.
  EXPECT_TRUE(parse_room_outline(ws.str(), "missing").sections.empty());
}

TEST(Outline, WriteGoesThroughATemporaryFileAndLeavesNoneBehind) {
  TempDir ws;
  std::filesystem::create_directories(room_dir(ws.str(), "r"));
  Section s;
  s.title = "t";
  s.path = "p";
  ASSERT_TRUE(write_room_outline(ws.str(), "r", {s}));
  EXPECT_EQ(parse_room_outline(ws.str(), "r").sections.size(), 1u);
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(room_dir(ws.str(), "r"))) ++n;
  // Counting entries, and not looking for one temporary name, catches a leftover under whatever
  // name the writer uses.
  EXPECT_EQ(n, 1u);
}

}  // namespace
}  // namespace velmora::room
