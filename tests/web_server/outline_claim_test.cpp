// Routes that name a section or an item by index act only on what the page
// took it to be: a request whose section path, outline revision or item key
// no longer matches the room is refused (409) and nothing is done; a request
// without them (a page from before) is handled as it always was. The
// outline's revision follows everything the fragment shows, and the state
// document and the outline route report the same one.
#include "lib/json_value.h"
#include "web_server/outline_claim.h"
#include "web_server/outline_fragment.h"
#include "web_server/recording_request.h"
#include "web_test_support.h"

namespace velmora::web_server::testing {
namespace {

const std::string kOk = R"({"ok":true,"msg":"ok"})";
const std::string kStale = R"({"ok":false,"msg":"大纲已变动，没有执行：请按刷新后的大纲再点"})";

Item file_item(std::string file) {
  Item it;
  it.files = {std::move(file)};
  return it;
}

Section outline_section(std::string path, std::vector<Item> items) {
  Section s;
  s.title = s.path = std::move(path);
  s.items = std::move(items);
  return s;
}

std::string as_json(const std::string& s) { return json::dump_compact(json::Value::string(s)); }

class OutlineClaimTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    Room room;
    room.name = "演示";
    // The order the page loaded; the editor's save then moved 0004 自动 up.
    room.sections = {outline_section("0001 开场", {file_item("a.png")}), outline_section("0004 结尾", {file_item("end.png")}),
                     outline_section("0004 自动", {file_item("auto.png"), file_item("auto2.png")})};
    make_state(room);
    start();
    loaded_rev = server_rev();
  }
  std::string server_rev() {
    auto lock = app->lock_main();
    return outline_revision(app->config.current_room, app->room.sections);
  }
  // The editor's save swaps the last two sections.
  void reorder() {
    auto lock = app->lock_main();
    std::swap(app->room.sections[1], app->room.sections[2]);
  }
  std::string loaded_rev;
};

// Every route of the page that names a section by index, with the claim a
// page of the loaded outline sends for "0004 自动" (index 2), with no claim,
// and after the reorder.
TEST_F(OutlineClaimTest, SectionRoutesRefuseAStaleClaimAndServeAnOldPage) {
  struct Route {
    std::string name;
    std::function<std::string(const std::string& claim)> body;  // claim: members to add, or ""
    std::vector<std::string> calls;                             // the engine's calls when it acts
  };
  auto with = [](std::string base, const std::string& claim) {
    if (!claim.empty()) base.insert(base.size() - 1, "," + claim);
    return base;
  };
  const std::vector<Route> routes = {
      {"autoplay start", [&](const std::string& c) { return with(R"({"action":"autoplay","cmd":"start","sec":2})", c); },
       {"post_autoplay_start 2"}},
      {"section_link", [&](const std::string& c) { return with(R"({"action":"section_link","sec":2,"linked":false})", c); },
       {"apply_section_linked 2 0"}},
      {"set_section", [&](const std::string& c) { return with(R"({"action":"set_section","index":2})", c); },
       {"set_current_section 2"}},
  };
  const std::string path = R"("sec_path":"0004 自动")";
  const std::string rev = "\"outline_rev\":" + as_json(loaded_rev);
  struct Claim {
    std::string what, members;
    bool reordered;
    bool acts;
  };
  const std::vector<Claim> claims = {
      {"matching path and revision", path + "," + rev, false, true},
      {"matching path only (a controller's page)", path, false, true},
      {"matching revision only", rev, false, true},
      {"no claim (an older page)", "", false, true},
      {"no claim after the reorder (an older page)", "", true, true},
      {"path after the reorder", path, true, false},
      {"revision after the reorder", rev, true, false},
      {"both after the reorder", path + "," + rev, true, false},
      {"another section's path", R"("sec_path":"0004 结尾")", false, false},
      {"a revision of another outline", R"("outline_rev":"0000000000000000")", false, false},
      {"a path of the wrong type counts as none", R"("sec_path":7)", true, true},
  };
  for (const Claim& c : claims) {
    SetUp();
    if (c.reordered) reorder();
    for (const Route& r : routes) {
      SCOPED_TRACE(r.name + ": " + c.what);
      engine->clear_calls();
      HttpResult res = post_with_main("/api/action", r.body(c.members));  // a claimed action runs there
      EXPECT_EQ(res.status, c.acts ? 200 : 409);
      EXPECT_EQ(res.body, c.acts ? kOk : kStale);
      EXPECT_EQ(engine->calls(), c.acts ? r.calls : std::vector<std::string>{});
    }
    TearDown();
  }
}

TEST_F(OutlineClaimTest, ASectionBeyondTheRoomIsStaleWhenClaimed) {
  engine->clear_calls();
  HttpResult r = post_with_main("/api/action", R"({"action":"autoplay","cmd":"start","sec":9,"sec_path":"0004 自动"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_TRUE(engine->calls().empty());
  // Without a claim, as before: the engine is asked.
  EXPECT_EQ(post_with_main("/api/action", R"({"action":"autoplay","cmd":"start","sec":9})").status, 200);
  host.run_pending();
  EXPECT_EQ(engine->calls(), (std::vector<std::string>{"post_autoplay_start 9"}));
}

// Pause and insert name an item by section and item index (from the state
// document); the claim is the item's cue key.
TEST_F(OutlineClaimTest, ItemRoutesRefuseAnItemThatMoved) {
  struct Case {
    std::string body;
    bool reordered;
    long status;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {R"({"action":"play","cmd":"pause","s":2,"i":1,"item_key":"0004 自动/auto2.png"})", false, 200, {"pause_item 2 1"}},
      {R"({"action":"play","cmd":"pause","s":2,"i":1,"item_key":"0004 自动/auto2.png"})", true, 409, {}},
      {R"({"action":"play","cmd":"resume","s":2,"i":1})", true, 200, {"overlay_resume 2 1"}},
      {R"({"action":"play","cmd":"pause","s":2,"i":5,"item_key":"0004 自动/auto2.png"})", false, 409, {}},
      {R"({"action":"insert","cmd":"start","s":2,"i":0,"item_key":"0004 自动/auto.png"})", false, 200,
       {"post_insert_start 2 0 1 0 0"}},
      {R"({"action":"insert","cmd":"start","s":2,"i":0,"item_key":"0004 自动/auto.png"})", true, 409, {}},
      {R"({"action":"insert","cmd":"start","s":2,"i":0,"deferred":true,"item_key":"0004 自动/auto.png"})", true, 409, {}},
      {R"({"action":"insert","cmd":"start","s":2,"i":0})", true, 200, {"post_insert_start 2 0 1 0 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body + (c.reordered ? " after the reorder" : ""));
    SetUp();
    if (c.reordered) reorder();
    engine->clear_calls();
    HttpResult r = post_with_main("/api/action", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.status == 409 ? kStale : kOk);
    EXPECT_EQ(engine->calls(), c.calls);
    TearDown();
  }
}

// The editor's save runs on the main thread; a claimed action that passed its
// check is acted on in a later turn there. A save in between must not let it
// land on the section or item that now stands at its index, and the page is
// answered the refusal, as by the first check (never ok for what was dropped:
// an insert's page would show it playing).
TEST_F(OutlineClaimTest, ASaveBetweenTheCheckAndTheActionDropsIt) {
  const std::string sec_claim = R"("sec_path":"0004 自动","outline_rev":)" + as_json(loaded_rev);
  const std::vector<std::string> queued = {
      R"({"action":"autoplay","cmd":"start","sec":2,)" + sec_claim + "}",
      R"({"action":"insert","cmd":"start","s":2,"i":1,"item_key":"0004 自动/auto2.png"})",
      R"({"action":"insert","cmd":"start","s":2,"i":1,"deferred":true,"item_key":"0004 自动/auto2.png"})",
      R"({"action":"play","cmd":"pause","s":2,"i":1,"item_key":"0004 自动/auto2.png"})",
  };
  for (const std::string& body : queued) {
    SCOPED_TRACE(body);
    SetUp();
    engine->clear_calls();
    // The claim held when it came; the save's turn comes first.
    HttpResult r = post_with_main("/api/action", body, {}, [&] { reorder(); });
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, kStale);
    EXPECT_EQ(engine->calls(), std::vector<std::string>{});
    TearDown();
  }
  // The section link writes the outline under the main lock a save holds too:
  // a save between the check and that write is seen there, and answered.
  SetUp();
  engine->before_call = [this](const std::string& line) {
    if (line.rfind("apply_section_linked", 0) == 0) reorder();
  };
  HttpResult r = post(port, "/api/action", R"({"action":"section_link","sec":2,"linked":false,)" + sec_claim + "}");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, kStale);
  EXPECT_EQ(engine->calls(), std::vector<std::string>{"apply_section_linked 2 0 dropped"});
  engine->before_call = nullptr;
}

// A recording saved from a stale list would land in the section that now
// stands at its index; a stale "get" would replay another section's.
TEST_F(OutlineClaimTest, RecordingsOfAStaleSectionAreRefused) {
  const std::string claim = R"("sec_path":"0004 自动","outline_rev":)" + as_json(loaded_rev);
  const fs::path end_rec = room_folder() / "0004 结尾" / ".mouserec.json";
  const fs::path auto_rec = room_folder() / "0004 自动" / ".mouserec.json";
  // Matching: saved in its own section.
  HttpResult r = post(port, "/api/mouserec", R"({"cmd":"save","sec":2,"actions":[1],)" + claim + "}");
  EXPECT_EQ(r.body, R"({"ok":true,"msg":"已保存录制"})");
  EXPECT_TRUE(fs::exists(auto_rec));
  reorder();
  for (const std::string cmd : {"save", "get", "clear"}) {
    SCOPED_TRACE(cmd);
    HttpResult stale = post(port, "/api/mouserec", R"({"cmd":")" + cmd + R"(","sec":2,"actions":[2],)" + claim + "}");
    EXPECT_EQ(stale.status, 409);
    EXPECT_EQ(stale.body, kStale);
  }
  EXPECT_FALSE(fs::exists(end_rec)) << "a stale save wrote into the section now at its index";
  EXPECT_EQ(velmora::testing::slurp(auto_rec), "[1]");
  // The page's reloaded claim names the section's new index.
  const std::string fresh = R"("sec_path":"0004 自动","outline_rev":)" + as_json(server_rev());
  EXPECT_EQ(post(port, "/api/mouserec", R"({"cmd":"get","sec":1,)" + fresh + "}").body, "[1]");
  // An older page's request without a claim is served by index, as before.
  EXPECT_EQ(post(port, "/api/mouserec", R"({"cmd":"get","sec":2})").body, "[]");
}

TEST_F(OutlineClaimTest, RecordingReaderKeepsTheClaim) {
  RecordingRequest rq = read_recording_request(R"({"sec_path":"a","cmd":"get","sec":1,"outline_rev":"r","sec_path":"b"})");
  EXPECT_EQ(rq.sec_path, std::optional<std::string>("b"));
  EXPECT_EQ(rq.outline_rev, std::optional<std::string>("r"));
  // A member of another type counts as none, also after a text.
  rq = read_recording_request(R"({"sec_path":"a","sec_path":[1],"outline_rev":5})");
  EXPECT_EQ(rq.sec_path, std::nullopt);
  EXPECT_EQ(rq.outline_rev, std::nullopt);
  // Inside "actions" the names are the recording's own.
  rq = read_recording_request(R"({"cmd":"save","actions":[{"sec_path":"x","outline_rev":"y"}]})");
  EXPECT_EQ(rq.sec_path, std::nullopt);
  EXPECT_EQ(rq.actions, std::optional<std::string>(R"([{"outline_rev":"y","sec_path":"x"}])"));
}

// The preview names the item by index; "k" is its cue key as the page knows it.
TEST_F(OutlineClaimTest, MaterialPreviewOfAnItemThatMoved) {
  write(room_folder() / "0004 自动" / "auto.png", "AUTO");
  write(room_folder() / "0004 结尾" / "end.png", "END");
  const std::string k = "k=0004%20%E8%87%AA%E5%8A%A8%2Fauto.png";  // "0004 自动/auto.png"
  EXPECT_EQ(http(port, "GET", "/api/material?s=2&i=0&" + k).body, "AUTO");
  reorder();
  HttpResult stale = http(port, "GET", "/api/material?s=2&i=0&" + k);
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body, kStale);
  EXPECT_EQ(http(port, "GET", "/api/material?s=1&i=0&" + k).body, "AUTO");
  EXPECT_EQ(http(port, "GET", "/api/material?s=2&i=0").body, "END");  // an older page
}

// The outline route and the state document carry the same revision, and the
// fragment names each section's path.
TEST_F(OutlineClaimTest, OutlineAndStateCarryOneRevision) {
  HttpResult outline = http(port, "GET", "/api/outline");
  EXPECT_EQ(outline.headers["x-outline-rev"], loaded_rev);
  EXPECT_NE(outline.body.find(R"(data-sec="2" data-path="0004 自动")"), std::string::npos);
  auto doc = json::parse_strict(http(port, "GET", "/api/state").body);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->find("outline_rev")->as_string(), loaded_rev);
  reorder();
  EXPECT_NE(http(port, "GET", "/api/outline").headers["x-outline-rev"], loaded_rev);
  EXPECT_EQ(json::parse_strict(http(port, "GET", "/api/state").body)->find("outline_rev")->as_string(), server_rev());
}

// A change changes the revision exactly when it changes the fragment (the
// recording flags aside, which the recording route announces itself).
TEST(OutlineRevision, FollowsWhatTheFragmentShows) {
  Section base = outline_section("s", {file_item("a.png"), file_item("b.mp3")});
  base.script = "开场 %a% 然后 %ctrl+1% 完";  // the second names item b by its hotkey
  base.items[0].files.push_back("a.mp3");
  base.items[1].hotkey = "ctrl+1";
  struct Change {
    std::string what;
    std::function<void(Section&)> edit;
  };
  const std::vector<Change> changes = {
      {"title", [](Section& s) { s.title = "t2"; }},
      {"path", [](Section& s) { s.path = "s2"; }},
      {"script", [](Section& s) { s.script += "!"; }},
      {"enabled", [](Section& s) { s.enabled = false; }},
      {"auto_play", [](Section& s) { s.auto_play = true; }},
      {"item enabled", [](Section& s) { s.items[1].enabled = false; }},
      {"item linked", [](Section& s) { s.items[0].linked = false; }},
      {"item file", [](Section& s) { s.items[0].files[0] = "c.png"; }},
      {"item files added", [](Section& s) { s.items[1].files.push_back("x.png"); }},
      {"item order", [](Section& s) { std::swap(s.items[0], s.items[1]); }},
      {"item desc", [](Section& s) { s.items[1].desc = "状态"; s.items[1].files.clear(); }},
      {"item hotkey", [](Section& s) { s.items[1].hotkey = "ctrl+2"; }},
      {"locked", [](Section& s) { s.locked = true; }},
      {"collapsed", [](Section& s) { s.collapsed = !s.collapsed; }},
      {"come_in_key", [](Section& s) { s.come_in_key = "f9"; }},
      {"self_control", [](Section& s) { s.self_control = 2; }},
      {"item loop", [](Section& s) { s.items[0].loop_play = true; }},
      {"item insert", [](Section& s) { s.items[0].insert_play = true; }},
      {"item subtitle", [](Section& s) { s.items[0].subtitle = false; }},
      {"item pulls", [](Section& s) { s.items[0].pull = {"b"}; }},
  };
  auto fragment = [](const std::vector<Section>& secs) {
    AppState state(AppConfig{}, Room{"r", secs, std::nullopt, false}, RoomSettings{}, MaterialStates{});
    return build_outline_fragment(state);
  };
  const OutlineFragment before = fragment({base, outline_section("t", {})});
  EXPECT_EQ(before.revision, outline_revision("", {base, outline_section("t", {})}));
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    Section changed = base;
    c.edit(changed);
    const OutlineFragment after = fragment({changed, outline_section("t", {})});
    EXPECT_EQ(after.html != before.html, after.revision != before.revision);
  }
  // Moving a section; another room.
  EXPECT_NE(outline_revision("", {outline_section("t", {}), base}), before.revision);
  EXPECT_NE(outline_revision("r2", {base, outline_section("t", {})}), outline_revision("r", {base, outline_section("t", {})}));
  // Fields cannot run into each other.
  EXPECT_NE(outline_revision("", {outline_section("ab", {}), outline_section("c", {})}),
            outline_revision("", {outline_section("a", {}), outline_section("bc", {})}));
}

}  // namespace
}  // namespace velmora::web_server::testing
