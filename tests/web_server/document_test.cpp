// The state document and the outline fragment of fixture rooms, byte for byte
// against golden files (VELMORA_UPDATE_GOLDEN=1 rewrites them on purpose),
// and the small rules they are made of.
#include <cmath>
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "fakes/test_paths.h"
#include "room/room_paths.h"
#include "web_server/outline_fragment.h"
#include "web_server/state_document.h"
#include "web_test_support.h"

namespace velmora::web_server::testing {
namespace {

using velmora::testing::slurp;

Item item(std::vector<std::string> files, std::string desc = {}) {
  Item it;
  it.files = std::move(files);
  it.desc = std::move(desc);
  return it;
}

// The title serves as the path too, so it is copied twice rather than moved. Item keys and folders
// in these tests therefore start with the title, as in "0001 开场/logo.png".
Section section(std::string title, std::vector<Item> items, std::string script = {}) {
  Section s;
  s.title = title;
  s.path = title;
  s.items = std::move(items);
  s.script = std::move(script);
  return s;
}

// A room that touches every rule of both documents.
Room fixture_room() {
  Room room;
  room.name = "演示";
  Item logo = item({"logo.png", "bgm.mp3"});
  logo.hotkey = "ctrl+shift+1";
  logo.insert_play = true;
  Item video = item({"开场视频.mp4"});
  // With no file to name it, this item can be known just by its description. The blanks around the
  // text are deliberate: the material state in SetUp is keyed "§灯光", without them.
  Item lamp = item({}, " 灯光 ");
  Item run = item({"run.open"});
  Item off = item({"x.png"});
  off.enabled = false;
  // Three ways of having nothing to show stand side by side: a disabled item, an empty file list,
  // and a list whose one name is empty.
  Item nothing = item({});
  Item empty_name = item({""});
  Item again = item({"logo.png", "voice.wav"}, "片头");
  again.linked = false;
  // The order is part of the fixture: SetUp addresses items by index, so the video must stay item
  // 1 and the second logo.png item 7. The script mixes CR LF with LF and real marks with stray
  // percent signs.
  Section opening = section("0001 开场", {logo, video, lamp, run, off, nothing, empty_name, again},
                            "欢迎 %logo% 和 %开场视频.mp4@2.5%\r\n%关:logo% & <b> \"q\" 'a'\n"
                            "%image:logo% a%b %% % % %nothing% %logo@1:12%\n%灯光% %ctrl+shift+1% %run% %logo.png%\n");
  opening.auto_play = true;

  // Disabled, yet it keeps its place as section 1, so the indexes of the sections after it do not
  // shift.
  Section hidden = section("隐藏", {item({"x.png"})}, "%x%");
  hidden.enabled = false;
  Section empty = section("空", {}, "空的");

  Item song = item({"song.mp3"});
  song.insert_play = true;
  Item clip = item({"clip.MP4"});
  clip.insert_play = true;
  Item note = item({"note.txt"});
  note.insert_play = true;
  // By the rules in ScriptMarks, "song@1:12" and "关 :song" are whole names that no item here has.
  // That leaves two show marks and one hide mark for the song.
  Section songs = section("歌曲", {song, clip, note}, "%song@1:12% %song% %关 :song% %clip% %note% %关:song% %song%");
  // The cursor, the timers and the take groups in SetUp refer to these positions, 0 to 3. A
  // section added anywhere but at the end changes what they point at, and the golden files with
  // it.
  room.sections = {opening, hidden, empty, songs};
  return room;
}

// Each test starts from the same full state, changes app or engine where it needs to, and then
// asks for the document again.
class DocumentTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    AppConfig config;
    config.rooms = {"演示", "备用 "};
    config.is_controller = true;
    config.peers = {{" ", "A", "10.0.0.2:9876", false}, {"台2", "", "10.0.0.3:9876", true}};
    MaterialStates materials;
    materials["0001 开场/logo.png"].visible = true;
    materials["0001 开场/§灯光"].visible = true;
    materials["歌曲/song.mp3"].visible = true;
    materials["歌曲/clip.MP4"].visible = false;
    // Comes before the lines that touch app directly, since those add to the state made from this
    // room and configuration.
    make_state(fixture_room(), config, materials);
    app->mic_muted = true;
    app->takes.names = {"A", "B"};
    // A group lists section indexes and the choice is a position in its group: choice 1 of {0, 3}
    // and choice 2 of {1, 2, 3} both come to section 3.
    app->takes.groups = {{0, 3}, {1, 2, 3}};
    app->takes.choices = {1, 2};
    app->takes.applied = true;

    // The marker line has blanks around it, capital letters and a CR LF end, so the golden file
    // also pins how such a line is read.
    write(room_folder() / "0001 开场" / "run.open", "echo hi\n  #!RUN  \r\n");
    write(room_folder() / "0001 开场" / ".mouserec.json", "[]");

    engine->cursor = AutoplayCursorView{3, 0, true, false};
    engine->elapsed_secs = 10.2;
    // Durations are keyed by the file's whole path, unlike the material states above, which use
    // section path and file name.
    engine->durations[(room_folder() / "歌曲" / "song.mp3").string()] = 65.4;
    engine->durations[(room_folder() / "歌曲" / "clip.MP4").string()] = 20;
    // Keys are section and item index: the opening video here, clip.MP4 below. The second timer
    // has no third value, so both forms reach the document.
    engine->timers[{0, 1}] = ItemTimerView{30, 5, 2.4};
    engine->timers[{3, 1}] = ItemTimerView{20, 4, std::nullopt};
    engine->sound_overrides[{0, 7}] = true;
    engine->insert_waiting = true;
    engine->section = 3;
  }

  // Builds the document from a server that is never started, so no socket is involved. The port is
  // fixed so that the result cannot vary with the one the test options carry. The lambda looks app
  // up when called, so changes a test made beforehand are seen.
  std::string state_json() {
    ServerOptions o = options();
    o.http.port = kDefaultPort;
    WebServer doc_server(ServerDeps{&host, [this] { return app.get(); }, engine, nullptr, nullptr}, o);
    return doc_server.build_state_json();
  }

  static void expect_golden(const std::string& name, const std::string& actual) {
    fs::path path = fs::path(velmora::testing::data_dir()) / name;
    // Any value of the variable turns rewriting on, even an empty one. The stream is a temporary,
    // closed at the end of this statement, so the comparison below reads the finished file and
    // passes when the write worked.
    if (std::getenv("VELMORA_UPDATE_GOLDEN")) std::ofstream(path, std::ios::binary) << actual;
    EXPECT_EQ(actual, slurp(path)) << name;
  }
};

TEST_F(DocumentTest, StateDocumentMatchesGolden) { expect_golden("state_fixture.golden.json", state_json()); }

TEST_F(DocumentTest, IdleConsoleStateDocument) {
  engine->cursor.reset();
  engine->insert_waiting.reset();
  // Set although there is no cursor any more, so the golden file shows what becomes of a deferred
  // insert without autoplay.
  engine->deferred_insert = true;
  {
    app->config.toggle_all_hotkey.clear();
    // The take groups name sections up to 3, which the next line removes. The engine still reports
    // section 3 and a timer there, so the document must cope with indexes past the end.
    app->takes = Takes{};
    app->room.sections.resize(1);
  }
  expect_golden("state_idle.golden.json", state_json());
}

TEST_F(DocumentTest, CursorPastItsSectionItems) {
  // Section 3 has items 0 to 2. Item 9 names none, so its key is empty, but the section exists and
  // both remaining times are still written.
  engine->cursor = AutoplayCursorView{3, 9, false, true};
  std::string doc = state_json();
  // The default length (autocycle 3 s) less 10.2 s elapsed: 0 left, nothing after.
  EXPECT_NE(doc.find("\"autoplay\":{\"cur_left\":0,\"deferred\":true,\"item\":9,\"item_key\":\"\",\"paused\":false,"
                     "\"sec\":3,\"sec_left\":0}"),
            std::string::npos)
      << doc;
  // There are four sections, so 7 does not exist: the item key and both times are left out instead
  // of being written empty.
  engine->cursor = AutoplayCursorView{7, 0, false, false};
  doc = state_json();
  EXPECT_NE(doc.find("\"autoplay\":{\"deferred\":false,\"item\":0,\"paused\":false,\"sec\":7}"), std::string::npos);
}

// Texts of every kind are written as the JSON library writes them. With valid
// UTF-8 the document is its own canonical form (parsed and written again by
// the library, byte for byte the same). A name that is not UTF-8 shows U+FFFD
// where its bytes are bad, and keeps its place among the keys by its own bytes.
TEST_F(DocumentTest, TextsOfEveryKindAreWrittenAsTheJsonLibraryWritesThem) {
  Section odd = section("sec \"odd\"\x02", {});
  for (std::string n : {"q\"uote\\back.png", "ctl\x01\x1f\x7f\b\f\n\r\t.png", "emoji😀.png", "A-upper.png",
                        "~tilde.png", "中文.png"})
    odd.items.push_back(item({n}));
  odd.items.push_back(item({"state.png"}, "状态\x03\"x\""));
  // Appended last, so the indexes used by the cursor and timers keep their meaning. The room holds
  // a copy: items added later must go to sections.back(), not to odd.
  app->room.sections.push_back(odd);
  app->config.toggle_all_hotkey = "sec::0001 开场";  // the same key as a group entry: the later one wins
  app->config.peers.push_back({"名\x04", "g\\", "h:1", false});
  app->takes.names = {"A\x05", "乙"};
  std::string doc = state_json();
  nlohmann::json parsed = nlohmann::json::parse(doc);
  // The library keeps object members in a map sorted by name. An equal dump therefore also proves
  // that the names stand in byte order, that none occurs twice and that there is no white space.
  EXPECT_EQ(parsed.dump(), doc);
  EXPECT_EQ(parsed["keys"]["sec::0001 开场"]["kind"], "scene");
  // DEL (7F) is written raw, since JSON requires escapes just for control characters below 20;
  // those with a short form such as \b use it.
  EXPECT_NE(doc.find("ctl\\u0001\\u001f\x7f\\b\\f\\n\\r\\t.png"), std::string::npos) << doc;

  // Names that are not UTF-8 (overlong, surrogate, cut short, stray bytes).
  for (std::string n : {"bad\xff\xc3.png", "\xed\xa0\x80s.png", "\xc0\xafo.png"})
    app->room.sections.back().items.push_back(item({n}));
  app->config.toggle_shown_hotkey = "\xfe";
  doc = state_json();
  parsed = nlohmann::json::parse(doc);  // still valid UTF-8 JSON
  const auto& keys = parsed["keys"];
  // FF can never start a character and C3 lacks its second byte, so each becomes a U+FFFD of its
  // own.
  EXPECT_TRUE(keys.contains("sec \"odd\"\x02/bad\xef\xbf\xbd\xef\xbf\xbd.png")) << doc;
  EXPECT_EQ(keys["\xef\xbf\xbd"]["label"], "已显示切换");
  auto at = [&](const std::string& text) { return doc.find(text); };
  // Once replaced, the name starts with EF, which would sort after E4. Finding it before 中文 shows
  // that the order comes from the original bytes.
  EXPECT_LT(at("\xef\xbf\xbd\xef\xbf\xbdo.png"), at("中文.png")) << "C0 AF sorts before E4";
  EXPECT_LT(at("中文.png"), at("\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbds.png")) << "E4 sorts before ED";
  expect_golden("state_texts.golden.json", doc);
}

TEST_F(DocumentTest, OutlineFragmentMatchesGolden) {
  expect_golden("outline_fixture.golden.html", build_outline_html(*app));
  start();
  HttpResult r = http(port, "GET", "/api/outline");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
  // Compared with a fresh build from the same app, so the route must add or change nothing on the
  // way out.
  EXPECT_EQ(r.body, build_outline_html(*app));
}

TEST(StateRules, WholeSecondsLabelsAndMediaFlags) {
  struct Secs {
    double in;
    int64_t out;
  };
  // Halves round up, so 2.5 gives 3. Converting 1e30 or NaN to an integer is undefined in C++, so
  // whole_secs has to catch both before the cast.
  for (auto c : std::vector<Secs>{{-3, 0}, {0.49, 0}, {0.5, 1}, {2.5, 3}, {1e30, INT64_MAX}, {std::nan(""), 0}})
    EXPECT_EQ(whole_secs(c.in), c.out) << c.in;

  struct Label {
    Item item;
    std::string out;
  };
  // A description wins and is trimmed. Otherwise the file name without its last extension is used,
  // so "a.b.开场.mp4" keeps its inner dots, while the plain ASCII "intro" gives no label.
  const std::vector<Label> labels = {{item({"a.mp4"}, " 片头 "), "片头"},
                                     {item({"a.b.开场.mp4"}), "a.b.开场"},
                                     {item({"intro.mp4"}), ""},
                                     {item({}), ""},
                                     {item({"说明"}), "说明"}};
  for (const auto& c : labels) EXPECT_EQ(item_display_label(c.item), c.out);

  struct Flags {
    std::vector<std::string> files;
    bool out;
  };
  // True needs a picture and a sound, in either order and whatever the case of the extension. A
  // video or an empty name in the pair makes it false.
  const std::vector<Flags> flags = {{{"a.png", "b.mp3"}, true},  {{"a.mp3", "b.png"}, true},
                                    {{"a.png", "b.mp4"}, false}, {{"a.mp3", "b.mp4"}, false},
                                    {{"", "b.mp3"}, false},      {{"a.PNG", "b.OGG"}, true}};
  for (const auto& c : flags) EXPECT_EQ(item_media_flags(c.files), c.out) << c.files[0];

  Takes takes;
  takes.groups = {{0, 1}, {2, 9}};
  takes.choices = {1, 1};
  // Position 1 of the first group is section 1, titled 乙. In the second group it is section 9,
  // past these three, which yields an empty name instead of a read out of range.
  std::vector<Section> sections(3);
  sections[1].title = "乙";
  EXPECT_EQ(take_alt_names(takes, sections), (std::vector<std::string>{"乙", ""}));
}

TEST(OutlineRules, ScriptMarks) {
  struct Case {
    std::string line;
    size_t p;
    bool mark;
    std::string text;
    bool hide;
    std::optional<double> time;
  };
  // A line that holds a mark must end with it, because the loop expects the mark's end at the
  // line's size. The last @ splits off a time if a number follows: "a@b@1e1" is "a@b" at 10
  // seconds, while "logo@1:12" stays one name.
  const std::vector<Case> cases = {
      {"a%b", 1, false, "", false, {}},
      {"%%", 0, false, "", false, {}},
      {"% %", 0, false, "", false, {}},
      {"%logo%", 0, true, "logo", false, {}},
      {"% logo %", 0, true, "logo", false, {}},
      {"%image:logo%", 0, true, "logo", false, {}},
      {"%image+audio: logo %", 0, true, "logo", false, {}},
      {"%other:logo%", 0, true, "other:logo", false, {}},
      {"%image:%", 0, false, "", false, {}},
      {"%关:logo%", 0, true, "logo", true, {}},
      {"%关 :logo%", 0, true, "关 :logo", false, {}},
      {"%关:%", 0, false, "", false, {}},
      {"%logo@5%", 0, true, "logo", false, 5.0},
      {"%logo @ 2.5 %", 0, true, "logo", false, 2.5},
      {"%logo@1:12%", 0, true, "logo@1:12", false, {}},
      {"%a@b@1e1%", 0, true, "a@b", false, 10.0},
      {"%关:logo@3%", 0, true, "logo", true, 3.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto m = parse_script_mark(c.line, c.p);
    ASSERT_EQ(m.has_value(), c.mark);
    // The remaining checks read the mark, which the lines without one do not have.
    if (!m) continue;
    EXPECT_EQ(m->text, c.text);
    EXPECT_EQ(m->hide, c.hide);
    EXPECT_EQ(m->time, c.time);
    EXPECT_EQ(m->end, c.line.size());
  }
  // "inf" is accepted as a number, unlike "1:12", so whoever uses the time cannot assume it is
  // finite.
  EXPECT_TRUE(parse_script_mark("%logo@inf%", 0)->time.has_value());
  // The single quote stays as it is, so escaped text fits attributes in double quotes but not in
  // single ones.
  EXPECT_EQ(html_escape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e'f");
  // The literal is split before the 2 because a hex escape takes every hex digit that follows:
  // "\x012" would be one character.
  EXPECT_EQ(format_cue_key("p", "__script__", "p/logo.png", 2), "p\x01__script__\x01p/logo.png\x01" "2");
}

TEST(OutlineRules, ScriptCueNumbersCountShowMarksPerItem) {
  std::vector<Item> items = {item({"logo.png"}), item({"song.mp3"})};
  // The hide mark and the unknown name make no cue and use up no number. "logo" and "logo.png"
  // name the same item, so its count runs on from 0 to 1 across the line break, while the song
  // starts at 0.
  auto cues = list_script_cues("s", "%logo% %关:logo% %song%\n%logo.png% %nothing%", items);
  ASSERT_EQ(cues.size(), 3u);
  EXPECT_EQ(cues[0].cue_key, format_cue_key("s", "__script__", "s/logo.png", 0));
  EXPECT_EQ(cues[1].cue_key, format_cue_key("s", "__script__", "s/song.mp3", 0));
  EXPECT_EQ(cues[2].cue_key, format_cue_key("s", "__script__", "s/logo.png", 1));
  // A video file decides the kind even as the second file, after a sound or a picture.
  EXPECT_EQ(material_kind("s", {item({"a.mp3", "b.mp4"})}, "a")->kind, "video");
  EXPECT_EQ(material_kind("s", {item({"a.png", "b.mp4"})}, "a")->kind, "video");
  EXPECT_EQ(material_kind("s", {item({"a.wmv"})}, "a")->kind, "video");
  // An item without files is a picture by its kind word; a mark names it by its hotkey.
  Item no_files = item({});
  no_files.hotkey = "f3";
  EXPECT_EQ(material_kind("s", {no_files}, "f3")->kind, "image");
  EXPECT_FALSE(material_kind("s", {item({})}, "").has_value());  // an empty text names nothing
  // The cue engine's rule: a hotkey before a file stem, and the full item key too.
  Item keyed = item({"b.png"});
  keyed.hotkey = "a";
  // The hotkey "a" wins over the stem of a.mp3, although that item comes first in the list.
  EXPECT_EQ(material_kind("s", {item({"a.mp3"}), keyed}, "a")->item_key, "s/b.png");
  // The full key is matched without regard to case, but the answer carries the item's own
  // spelling.
  EXPECT_EQ(material_kind("s", {item({"a.mp3"}), keyed}, "S/A.MP3")->item_key, "s/a.mp3");
}

}  // namespace
}  // namespace velmora::web_server::testing
