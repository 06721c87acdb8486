// The LAN server over the real cue engine through RemoteEngineAdapter: a tap
// on the remote page reaches the engine, its window work runs on the main
// thread, and the state document shows what the engine did.
#include "startup/remote_engine_adapter.h"

#include <atomic>
#include <thread>

#include "overlay/pointer_layer.h"
#include "startup/pointer_layer_adapter.h"

#include "controller/engine_fixture.h"
#include "lib/json_value.h"
#include "web_server/web_test_support.h"

namespace velmora::startup {
namespace {

using controller::testing::item;
using controller::testing::section;
using web_server::testing::eventually;
using web_server::testing::http;
using web_server::testing::HttpResult;
using web_server::testing::post;

class RemoteEngineAdapterTest : public controller::testing::EngineTest {
 protected:
  void start_server() {
    web_server::ServerOptions o;
    o.http.bind_address = "127.0.0.1";
    o.http.port = 0;
    o.data_dir = root_ / "data";
    o.lan_address = [] { return std::string("192.168.1.5"); };
    adapter_ = std::make_shared<RemoteEngineAdapter>(*engine_);
    server_ = std::make_unique<web_server::WebServer>(
        web_server::ServerDeps{&host_, [this] { return state_.get(); }, adapter_, nullptr, nullptr}, std::move(o));
    auto url = server_->start();
    ASSERT_TRUE(url) << url.error();
    port_ = server_->bound_port();
  }
  // POSTs `body` to `path` while this thread runs the main thread's turns:
  // an action is answered in the turn that does it.
  HttpResult post_acting(const std::string& path, const std::string& body) {
    HttpResult r;
    std::atomic<bool> done{false};
    std::thread client([&] {
      r = post(port_, path, body);
      done = true;
    });
    EXPECT_TRUE(eventually([&] {
      host_.run_pending();
      return done.load();
    }));
    client.join();
    host_.run_pending();
    return r;
  }
  void TearDown() override {
    if (server_) server_->stop();
    server_.reset();
    EngineTest::TearDown();
  }

  // The binding entry of `key` in GET /api/state.
  json::Value state_entry(const std::string& key) {
    HttpResult r = http(port_, "GET", "/api/state");
    EXPECT_EQ(r.status, 200) << r.body;
    auto doc = json::parse_strict(r.body);
    if (!doc) {
      ADD_FAILURE() << doc.error();
      return {};
    }
    const json::Value* keys = doc->find("keys");
    const json::Value* entry = keys ? keys->find(key) : nullptr;
    if (!entry) {
      ADD_FAILURE() << "no entry " << key << " in " << r.body;
      return {};
    }
    return *entry;
  }

  std::shared_ptr<RemoteEngineAdapter> adapter_;
  std::unique_ptr<web_server::WebServer> server_;
  uint16_t port_ = 0;
};

TEST_F(RemoteEngineAdapterTest, KeyTapShowsTheOverlayAndTheStateDocumentShowsItVisibleWithItsTimer) {
  build({section("s0", {item("clip.mp4", "k1"), item("pic.png", "k2")}, 2)});
  engine_->duration_cache().put(ffprobe::duration_cache_key(room_dir() / "s0" / "clip.mp4"), 30);
  start_server();

  json::Value before = state_entry("s0/clip.mp4");
  ASSERT_TRUE(before.find("visible"));
  EXPECT_FALSE(before.find("visible")->as_bool());

  HttpResult r = post_acting("/api/action", R"({"action":"key","key":"k1"})");
  EXPECT_EQ(r.status, 200) << r.body;

  EXPECT_EQ(host_.calls_starting("create "),
            (std::vector<std::string>{"create overlay-0-0 index.html?view=overlay&s=0&i=0"}));
  EXPECT_FALSE(host_.calls_starting("show overlay-0-0").empty());
  EXPECT_TRUE(host_.windows().at("overlay-0-0").visible);

  // The facts are read under the AppState main lock: the engine's record locks
  // rank above it (a breach would abort here).
  clock_.advance(std::chrono::seconds(10));
  json::Value after = state_entry("s0/clip.mp4");
  EXPECT_TRUE(after.find("visible")->as_bool());
  ASSERT_TRUE(after.find("remain"));
  EXPECT_EQ(after.find("remain")->as_double(), 20) << "30 s cached duration, 10 s played";
  EXPECT_FALSE(after.find("paused")->as_bool());

  // A hide tap runs its body on the main thread too.
  EXPECT_EQ(post_acting("/api/action", R"({"action":"key","key":"k1","hide":true})").status, 200);
  EXPECT_FALSE(host_.windows().at("overlay-0-0").visible);
  EXPECT_FALSE(state_entry("s0/clip.mp4").find("visible")->as_bool());
}

// A tap's state frame: when the cue's plan runs no link, the frame goes out
// before any window work, and holds exactly the document the finished cue
// leaves (the window work changes nothing it shows); with a link to run, it
// comes after the whole cue as before. The remote hide key does the same.
TEST_F(RemoteEngineAdapterTest, ATapsFrameGoesOutBeforeTheWindowWorkWithTheFinishedCuesBytes) {
  Item puller = item("p.png", "kp");
  puller.pull = {"kq"};
  build({section("s0", {item("clip.mp4", "k1"), item("pic.png", "k2"), puller, item("q.png", "kq")}, 2)});
  engine_->duration_cache().put(ffprobe::duration_cache_key(room_dir() / "s0" / "clip.mp4"), 30);
  start_server();
  struct Frame {
    std::string doc;
    size_t host_calls;  // host calls made before it
  };
  std::vector<Frame> frames;
  engine_->set_broadcaster([&] { frames.push_back({server_->build_state_json(), host_.calls().size()}); });
  struct Case {
    std::string what;
    std::function<void()> cue;
    bool before_windows;
  };
  const std::vector<Case> cases = {
      {"a video shown (a new window, its timer set)", [&] { engine_->cue_show_on_main("k1"); }, true},
      {"a picture shown", [&] { engine_->cue_show_on_main("k2"); }, true},
      {"the video toggled off", [&] { engine_->cue_show_on_main("k1"); }, true},
      {"the video shown again (its window reused)", [&] { engine_->cue_show_on_main("k1"); }, true},
      {"the picture hidden by the remote hide key", [&] { engine_->cue_hide_on_main("k2"); }, true},
      {"an item that pulls another", [&] { engine_->cue_show_on_main("kp"); }, false},
  };
  for (const Case& c : cases) {
    host_.clear_calls();
    frames.clear();
    c.cue();
    ASSERT_FALSE(frames.empty()) << c.what;
    const std::vector<std::string> calls = host_.calls();
    ASSERT_FALSE(calls.empty()) << c.what;
    if (c.before_windows) {
      ASSERT_EQ(frames.size(), 1u) << c.what;
      EXPECT_EQ(frames[0].host_calls, 0u) << c.what << ": first call " << calls[0];
    } else {
      EXPECT_EQ(frames.back().host_calls, calls.size()) << c.what;
    }
    EXPECT_EQ(frames.back().doc, server_->build_state_json()) << c.what;
  }
  EXPECT_TRUE(state_entry("s0/q.png").find("visible")->as_bool());
  json::Value clip = state_entry("s0/clip.mp4");
  EXPECT_TRUE(clip.find("visible")->as_bool());
  EXPECT_EQ(clip.find("remain")->as_double(), 30);
}

TEST_F(RemoteEngineAdapterTest, SectionAndSoundChoicesReachTheEngine) {
  Item it;
  it.files = {"p.png", "p.mp3"};
  it.hotkey = "kp";
  it.linked = false;
  build({section("s0", {item("a.png", "ka")}), section("s1", {it})});
  start_server();

  EXPECT_EQ(post(port_, "/api/action", R"({"action":"set_section","index":1})").status, 200);
  EXPECT_EQ(engine_->current_section(), 1u);

  // Not shown yet: "sound" turns the sound on and shows the item.
  EXPECT_EQ(post_acting("/api/action", R"({"action":"key","key":"kp","sound":"sound"})").status, 200);
  EXPECT_EQ(engine_->item_sound_override(1, 0), true);
  host_.run_pending();  // the window work it queued, if not run in that turn
  EXPECT_TRUE(host_.windows().at("overlay-1-0").visible);
  json::Value entry = state_entry("s1/p.png");
  EXPECT_TRUE(entry.find("visible")->as_bool());
  EXPECT_TRUE(entry.find("sound_on")->as_bool()) << "the page's choice wins over the item's unlinked default";
}


TEST_F(RemoteEngineAdapterTest, AutoPlayInsertAndTakeActionsReachTheEngineAndShowInTheStateDocument) {
  std::vector<Section> secs = {section("s0", {item("a.png"), item("b.png")}), section("s1", {item("ad.mp4")}),
                               section("s2", {item("x.png")}), section("s3", {item("y.png")})};
  secs[2].title = "结尾#甲";
  secs[3].title = "结尾#乙";
  RoomSettings r;
  r.autocycle_secs = 1;
  build(std::move(secs), {}, default_app_config(), r);
  engine_->build_takes();
  start_server();
  auto doc = [&] {
    auto d = json::parse_strict(http(port_, "GET", "/api/state").body);
    EXPECT_TRUE(d);
    return d ? *d : json::Value();
  };

  EXPECT_EQ(post_acting("/api/action", R"({"action":"autoplay","cmd":"start","sec":0})").status, 200);
  json::Value d = doc();
  ASSERT_TRUE(d.find("autoplay") && d.find("autoplay")->is_object()) << json::dump_compact(d);
  EXPECT_EQ(d.find("autoplay")->find("item")->as_int64(), 0);
  clock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(doc().find("autoplay")->find("item")->as_int64(), 1);

  EXPECT_EQ(post_acting("/api/action", R"({"action":"autoplay","cmd":"pause_soft"})").status, 200);
  EXPECT_TRUE(doc().find("autoplay")->find("deferred")->as_bool());

  // The insert is stored in its main-thread turn.
  EXPECT_EQ(post_acting("/api/action", R"({"action":"insert","cmd":"start","s":1,"i":0,"deferred":true})").status,
            200);
  EXPECT_EQ(doc().find("insert_status")->as_string(), "queued");
  EXPECT_EQ(post_acting("/api/action", R"({"action":"insert","cmd":"start","s":1,"i":0})").status, 200);
  EXPECT_EQ(doc().find("insert_status")->as_string(), "playing");
  EXPECT_TRUE(host_.windows().at("overlay-1-0").visible);
  EXPECT_TRUE(engine_->autoplay_cursor().paused);

  EXPECT_EQ(post_acting("/api/action", R"({"action":"take","op":"set","index":1})").status, 200);
  auto lock = state_->lock_main();
  EXPECT_FALSE(state_->room.sections[2].enabled);
  EXPECT_TRUE(state_->room.sections[3].enabled);
}

// The pointer pad through the real server and PointerLayerAdapter: the record
// changes on the request thread, the window work waits for the main thread,
// and a hide ends real control and wipes the drawing.
TEST_F(RemoteEngineAdapterTest, PointerPadDrivesThePointerLayerAndItsWindow) {
  build({section("s0", {item("pic.png", "k1")})});
  start_server();
  server_->set_pointer_layer(std::make_shared<PointerLayerAdapter>(engine_->overlays()));
  const overlay::PointerState before = overlay::pointer_layer().snapshot();

  EXPECT_EQ(post(port_, "/api/pointer", R"({"action":"move","x":0.25,"y":0.75,"draw":true,"color":"#00ff00"})")
                .status,
            200);
  overlay::PointerState s = overlay::pointer_layer().snapshot();
  EXPECT_DOUBLE_EQ(s.x, 0.25);
  EXPECT_DOUBLE_EQ(s.y, 0.75);
  EXPECT_TRUE(s.draw);
  EXPECT_EQ(s.color, "#00ff00");
  EXPECT_TRUE(s.visible);

  EXPECT_EQ(post(port_, "/api/pointer", R"({"action":"clear"})").status, 200);
  EXPECT_EQ(overlay::pointer_layer().snapshot().clear_gen, before.clear_gen + 1);

  EXPECT_EQ(post_acting("/api/pointer", R"({"action":"show"})").status, 200);
  ASSERT_FALSE(host_.calls_starting("create pointer-overlay").empty());
  EXPECT_TRUE(host_.windows().at("pointer-overlay").visible);

  EXPECT_EQ(post(port_, "/api/pointer", R"({"action":"real_on"})").status, 200);
  EXPECT_TRUE(overlay::pointer_layer().snapshot().real_control);
  EXPECT_EQ(post_acting("/api/pointer", R"({"action":"hide"})").status, 200);
  s = overlay::pointer_layer().snapshot();
  EXPECT_FALSE(s.visible);
  EXPECT_FALSE(s.real_control);
  EXPECT_EQ(s.clear_gen, before.clear_gen + 2);
  EXPECT_FALSE(host_.windows().at("pointer-overlay").visible);
}

}  // namespace
}  // namespace velmora::startup
