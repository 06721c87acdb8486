// Each input of the page acts at most once and while it is fresh, or its
// sender is told: copies of one identified input (a retry after a lost answer,
// a resend with another stamp) are answered as the first and do nothing, and
// every action the engine does on the main thread is judged there, in the turn
// that does it.
#include "web_server/input_ledger.h"

#include <condition_variable>

#include "fakes/fake_pointer.h"
#include "web_server/input_age.h"
#include "web_server/pointer_input.h"
#include "web_server/replies.h"
#include "web_test_support.h"

namespace velmora::web_server::testing {
namespace {

class InputLedgerTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    Room room;
    room.name = "晚场";
    room.sections.resize(2);
    room.sections[0].title = room.sections[0].path = "开场";
    room.sections[1].title = room.sections[1].path = "带货";
    AppConfig config;
    config.rooms = {"晚场", "午场"};
    make_state(room, config);
    ServerOptions o = options();
    o.http.clock = [this] { return now.load(); };
    start(o);
  }
  std::vector<std::string> stamped(const std::string& id, int64_t age_ms = 0) {
    return {std::string(kInputIdHeader) + ": " + id, std::string(kInputClockHeader) + ": " + std::to_string(now - age_ms)};
  }
  std::atomic<int64_t> now{5'000'000};
};

struct Route {
  const char* what;
  std::string path, body;
  std::vector<std::string> calls;  // what the engine is asked, once
};

// Every route of the page's input that acts, and what it asks of the engine.
const std::vector<Route>& input_routes() {
  static const std::vector<Route> routes = {
      {"cue key", "/api/action", R"({"action":"key","key":"上链接"})", {"trigger_cue_on_main 上链接"}},
      {"cue key with its window", "/api/action", R"({"action":"key","key":"a/b.png","cue_key":"c1"})",
       {"set_pending_cue_key c1", "trigger_cue_on_main a/b.png"}},
      {"key hide", "/api/action", R"({"action":"key","key":"a/b.png","hide":true})", {"cue_hide_on_main a/b.png"}},
      {"sound", "/api/action", R"({"action":"key","key":"a/b.png","sound":"on"})", {"play_item_sound a/b.png on"}},
      {"scene", "/api/action", R"({"action":"scene","target":"午场"})", {"post_switch_room 午场"}},
      {"insert end", "/api/action", R"({"action":"insert","cmd":"end"})", {"post_insert_end"}},
      {"insert resume", "/api/action", R"({"action":"insert","cmd":"resume"})", {"post_insert_resume"}},
      {"insert cancel", "/api/action", R"({"action":"insert","cmd":"cancel"})", {"cancel_deferred_insert"}},
      {"insert start", "/api/action", R"({"action":"insert","cmd":"start","s":1,"i":0})",
       {"post_insert_start 1 0 1 0 0"}},
      {"auto-play start", "/api/action", R"({"action":"autoplay","cmd":"start","sec":1,"sec_path":"带货"})",
       {"post_autoplay_start 1"}},
      {"auto-play stop", "/api/action", R"({"action":"autoplay","cmd":"stop"})", {"post_autoplay_stop 0"}},
      {"auto-play pause", "/api/action", R"({"action":"autoplay","cmd":"pause_soft"})", {"post_autoplay_pause 0"}},
      {"auto-play resume", "/api/action", R"({"action":"autoplay","cmd":"resume"})", {"post_autoplay_resume"}},
      {"take next", "/api/action", R"({"action":"take","op":"next"})", {"takes_next_combo", "post_take_apply"}},
      {"take set", "/api/action", R"({"action":"take","op":"set","index":2})", {"takes_set_combo 2", "post_take_apply"}},
      {"take cancel", "/api/action", R"({"action":"take","op":"cancel"})", {"post_take_cancel"}},
      {"play pause", "/api/action", R"({"action":"play","s":0,"i":0,"cmd":"pause"})", {"pause_item 0 0"}},
      {"section shown", "/api/action", R"({"action":"set_section","index":1})", {"set_current_section 1"}},
      {"section link", "/api/action", R"({"action":"section_link","sec":1})", {"apply_section_linked 1 1"}},
  };
  return routes;
}

// A copy of an input whose answer was lost (the browser's or libcurl's retry
// on a fresh connection) is answered as the first was and asks nothing more
// of the engine; the page's next input, with its own identity, acts again.
TEST_F(InputLedgerTest, ACopyOfAnAnsweredInputIsAnsweredAsTheFirstAndDoesNothing) {
  int n = 0;
  for (const Route& r : input_routes()) {
    SCOPED_TRACE(r.what);
    engine->clear_calls();
    const std::string id = "p7k2:" + std::to_string(++n);
    HttpResult first = post_with_main(r.path, r.body, stamped(id));
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(engine->calls(), r.calls);
    HttpResult copy = post_with_main(r.path, r.body, stamped(id));
    EXPECT_EQ(copy.status, first.status);
    EXPECT_EQ(copy.body, first.body);
    EXPECT_EQ(engine->calls(), r.calls);
    HttpResult next = post_with_main(r.path, r.body, stamped(id + ".next"));
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(engine->calls().size(), 2 * r.calls.size());
  }
}

// A copy that arrives while the first is still held on the main thread waits
// for the first's answer: both are answered alike, and it is done once.
TEST_F(InputLedgerTest, ACopyWhileTheFirstIsHeldGetsTheFirstsAnswer) {
  const std::string body = R"({"action":"take","op":"next"})";
  HttpResult copy;
  std::atomic<bool> copy_done{false};
  std::thread copier;
  HttpResult first = post_with_main("/api/action", body, stamped("q1:1"), [&] {
    copier = std::thread([&] {
      copy = post(port, "/api/action", body, stamped("q1:1"));
      copy_done = true;
    });
    // The copy is in the server's hands before the first's turn comes.
    HttpRequest named;
    named.target = "/api/action";
    named.headers = {{"X-Input-Id", "q1:1"}};
    ASSERT_TRUE(eventually([&] { return server->input_ledger().waiting(named) == 1; }));
    EXPECT_FALSE(copy_done.load());
  });
  copier.join();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(copy.status, 200);
  EXPECT_EQ(copy.body, first.body);
  EXPECT_EQ(engine->calls(), (std::vector<std::string>{"takes_next_combo", "post_take_apply"}));
}

// Every route, held on the main thread past the bound (a stopped main thread,
// a display server that does not answer): refused 410 there, the engine never
// asked; a copy afterwards, stamped anew as a page whose clock stood still
// would, is refused alike and never played late.
TEST_F(InputLedgerTest, EveryMainThreadActionHeldPastTheBoundIsRefusedAndStaysRefused) {
  int n = 0;
  for (const Route& r : input_routes()) {
    if (r.path != "/api/action" || r.body.find("set_section") != std::string::npos ||
        r.body.find("section_link") != std::string::npos)
      continue;  // these act on the request thread, judged as they arrive
    SCOPED_TRACE(r.what);
    engine->clear_calls();
    const std::string id = "zz9:" + std::to_string(++n);
    HttpResult held = post_with_main(r.path, r.body, stamped(id, 1000), [&] { now += 2500; });
    EXPECT_EQ(held.status, 410);
    EXPECT_EQ(held.body, json_reply(false, kInputExpiredText));
    HttpResult restamped = post_with_main(r.path, r.body, stamped(id));
    EXPECT_EQ(restamped.status, 410);
    EXPECT_TRUE(engine->calls().empty());
  }
}

// Every route that acts on the main thread, identified or not (a tool, an
// older page), is answered only in the turn that acts, after its judgment:
// nothing is answered while the main thread has not come to it, a fresh one is
// done and answered there, and one that grew too old there is refused 410 and
// not done.
TEST_F(InputLedgerTest, EveryMainThreadActionIdentifiedOrNotIsAnsweredWhereItActs) {
  int n = 0;
  for (const Route& r : input_routes()) {
    if (r.path != "/api/action" || r.body.find("set_section") != std::string::npos ||
        r.body.find("section_link") != std::string::npos)
      continue;  // these act on the request thread
    for (const bool identified : {true, false}) {
      SCOPED_TRACE(std::string(r.what) + (identified ? ", identified" : ", without an identity"));
      auto headers = [&](int64_t age_ms) {
        std::vector<std::string> h = stamped("u3:" + std::to_string(++n), age_ms);
        if (!identified) h.erase(h.begin());
        return h;
      };
      engine->clear_calls();
      HttpResult fresh;
      std::atomic<bool> done{false};
      std::thread client([&, h = headers(0)] {
        fresh = post(port, r.path, r.body, h);
        done = true;
      });
      EXPECT_TRUE(eventually([&] { return host.pending() > 0 || done; }));
      // The turn is queued and not run; only a fixed wait can show that no answer comes before it.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_FALSE(done.load()) << "answered before the main thread acted";
      EXPECT_TRUE(engine->calls().empty());
      EXPECT_TRUE(eventually([&] {
        host.run_pending();
        return done.load();
      }));
      client.join();
      EXPECT_EQ(fresh.status, 200) << fresh.body;
      EXPECT_EQ(engine->calls(), r.calls);

      engine->clear_calls();
      HttpResult held = post_with_main(r.path, r.body, headers(1000), [&] { now += 2500; });
      EXPECT_EQ(held.status, 410) << held.body;
      EXPECT_EQ(held.body, json_reply(false, kInputExpiredText));
      EXPECT_TRUE(engine->calls().empty());
    }
  }
}

// A main thread (or microphone worker) that does not come to an input at all
// (a stopped process, a display or sound server that never answers) does not
// keep its sender waiting: once the input's bound has passed it is refused
// 410, identified or not, and the held thread, when it comes, does nothing.
TEST_F(InputLedgerTest, AThreadThatNeverComesLeavesNoSenderWaitingAndActsOnNothingLater) {
  struct Case {
    const char* what;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"cue key", R"({"action":"key","key":"上链接"})"},
      {"scene", R"({"action":"scene","target":"午场"})"},
      {"take next", R"({"action":"take","op":"next"})"},
      {"microphone", R"({"action":"mic_toggle"})"},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (const bool identified : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (identified ? ", identified" : ", without an identity"));
      const bool mic = std::string(c.what) == "microphone";
      engine->clear_calls();
      std::vector<std::string> headers = stamped("v8:" + std::to_string(++n), 500);
      if (!identified) headers.erase(headers.begin());
      // The microphone worker stays busy until the test ends the case.
      std::mutex mu;
      std::condition_variable cv;
      bool go = false;
      if (mic)
        server->microphone().post([&] {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return go; });
        });
      HttpResult r;
      std::atomic<bool> done{false};
      std::thread client([&] {
        r = post(port, "/api/action", c.body, headers);
        done = true;
      });
      if (mic)
        EXPECT_TRUE(eventually([&] { return server->microphone().pending() == 2; }));
      else
        EXPECT_TRUE(eventually([&] { return host.pending() > 0; }));
      EXPECT_FALSE(done.load());
      // The bound passes while the thread is held; the server's scheduler is told the time.
      now += 3000;
      clock.advance(std::chrono::seconds(4));
      EXPECT_TRUE(eventually([&] { return done.load(); })) << "the sender was left waiting";
      client.join();
      EXPECT_EQ(r.status, 410) << r.body;
      EXPECT_EQ(r.body, json_reply(false, kInputExpiredText));
      // The held thread comes at last, with a clock that says the input is fresh.
      now -= 3000;
      host.run_pending();
      if (mic) {
        {
          std::lock_guard lock(mu);
          go = true;
        }
        cv.notify_all();
        EXPECT_TRUE(eventually([&] { return server->microphone().pending() == 0; }));
      }
      EXPECT_TRUE(engine->calls().empty());
    }
  }
}

// A long text whose display stalls part-way stops where it stood once it is
// older than its bound: the rest is not typed, and the sender hears how many
// characters were; a text typed whole is answered ok.
TEST_F(InputLedgerTest, ATextStalledPartWayStopsAndSaysHowFarItGot) {
  auto injector = std::make_shared<velmora::testing::FakeInputInjector>();
  server->set_pointer_layer(std::make_shared<velmora::testing::FakePointerLayer>());
  server->set_input_injector(injector);
  const std::string text = "欢迎来到晚场直播间";  // 9 characters
  struct Case {
    const char* what;
    std::string body;
    int stall_before;  // the piece before which the display stalls; -1: none
    size_t events;     // what went to the display
    int status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"whole", R"({"action":"rtext","text":")" + text + "\"}", -1, 18, 200, R"({"ok":true})"},
      {"stalled after 4", R"({"action":"rtext","text":")" + text + "\"}", 4, 8, 410,
       json_reply(false, partly_typed_text(4))},
      {"stalled at once", R"({"action":"rtext","text":")" + text + "\"}", 0, 0, 410,
       json_reply(false, kInputExpiredText)},
      {"wheel stalled after 1 step", R"({"action":"rscroll","x":0.5,"y":0.5,"dy":360})", 1, 3, 410,
       json_reply(false, kInputPartlyDoneText)},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = injector->batches().size();
    injector->before_piece = [&, stall = c.stall_before](uint32_t done) {
      if (static_cast<int>(done) == stall) now += 2500;
    };
    HttpResult r = post(port, "/api/pointer", c.body, stamped("t6:" + std::to_string(++n), 1000));
    injector->before_piece = nullptr;
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.body, c.answer);
    size_t went = 0;
    for (size_t b = before; b < injector->batches().size(); ++b) went += injector->batches()[b].size();
    EXPECT_EQ(went, c.events);
  }
}

// A page's input refused as it arrives is not played by a copy either, however
// fresh the copy's stamp.
TEST_F(InputLedgerTest, ARefusedInputsCopyWithAFreshStampIsRefused) {
  const std::string body = R"({"action":"key","key":"上链接"})";
  EXPECT_EQ(post_with_main("/api/action", body, stamped("s1:1", 4000)).status, 410);
  EXPECT_EQ(post_with_main("/api/action", body, stamped("s1:1")).status, 410);
  EXPECT_EQ(post_with_main("/api/pointer", R"({"action":"rmove","x":0.5,"y":0.5})", stamped("s1:2", 4000)).status,
            410);
  EXPECT_EQ(post_with_main("/api/pointer", R"({"action":"rmove","x":0.5,"y":0.5})", stamped("s1:2")).status, 410);
  EXPECT_TRUE(engine->calls().empty());
}

// The pointer layer's window and the microphone act on their own threads
// (the main thread, the microphone worker): held there past the bound (a
// stopped main thread, a sound server that does not answer), each is refused
// 410 in the turn that would act, and nothing is done.
TEST_F(InputLedgerTest, LayerWindowAndMicrophoneHeldPastTheBoundAreRefusedWhereTheyAct) {
  auto layer = std::make_shared<velmora::testing::FakePointerLayer>();
  server->set_pointer_layer(layer);
  server->set_input_injector(std::make_shared<velmora::testing::FakeInputInjector>());
  struct Case {
    const char* what;
    std::string path, body;
    std::vector<std::string> layer_calls, engine_calls;  // when fresh
  };
  const std::vector<Case> cases = {
      {"pointer show", "/api/pointer", R"({"action":"show"})", {"pointer_show_on_main"}, {}},
      {"pointer hide", "/api/pointer", R"({"action":"hide"})", {"pointer_real_off", "pointer_hide_on_main"}, {}},
      {"microphone", "/api/action", R"({"action":"mic_toggle"})", {}, {"toggle_mic_mute"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool mic = c.engine_calls.size() == 1;
    for (const bool held : {false, true}) {
      layer->clear_calls();
      engine->clear_calls();
      const std::string id = "w4:" + std::to_string(++n);
      HttpResult r;
      if (mic) {
        // The microphone worker is busy until the tap waits behind it.
        std::mutex mu;
        std::condition_variable cv;
        bool go = false;
        server->microphone().post([&] {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return go; });
        });
        std::thread client([&] { r = post(port, c.path, c.body, stamped(id, 1000)); });
        EXPECT_TRUE(eventually([&] { return server->microphone().pending() == 2; }));
        if (held) now += 2500;
        {
          std::lock_guard lock(mu);
          go = true;
        }
        cv.notify_all();
        client.join();
      } else {
        r = post_with_main(c.path, c.body, stamped(id, 1000), [&] {
          if (held) now += 2500;
        });
      }
      if (held) {
        EXPECT_EQ(r.status, 410) << r.body;
        EXPECT_EQ(r.body, json_reply(false, kInputExpiredText));
        // Ending real control is a release: it is done whatever the age.
        std::vector<std::string> released;
        for (const std::string& call : c.layer_calls)
          if (call == "pointer_real_off") released.push_back(call);
        EXPECT_EQ(layer->calls(), released);
        EXPECT_TRUE(engine->calls().empty());
      } else {
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(layer->calls(), c.layer_calls);
        EXPECT_EQ(engine->calls(), c.engine_calls);
      }
    }
  }
}

// Injected input is judged right before it reaches the display: an input
// that waited there past the bound (a display server that stalled while the
// request thread waited on it) is refused 410 and none of its events are
// sent; a press held back leaves nothing held for a release to end.
TEST_F(InputLedgerTest, InjectionHeldBehindAStalledDisplayPastTheBoundIsRefusedAndNotInjected) {
  auto injector = std::make_shared<velmora::testing::FakeInputInjector>();
  server->set_pointer_layer(std::make_shared<velmora::testing::FakePointerLayer>());
  server->set_input_injector(injector);
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"move", R"({"action":"rmove","x":0.1,"y":0.1})"},
      {"press", R"({"action":"rdown","x":0.1,"y":0.1})"},
      {"scroll", R"({"action":"rscroll","x":0.1,"y":0.1,"dy":120})"},
      {"text", R"({"action":"rtext","text":"晚上好"})"},
      {"key", R"({"action":"rkey","code":"KeyA","ctrl":true})"},
  };
  int n = 0;
  for (const auto& [what, body] : cases) {
    SCOPED_TRACE(what);
    for (const bool stall : {false, true}) {
      const size_t before = injector->batches().size();
      injector->before_gate = [&, stall] {
        if (stall) now += 2500;
      };
      const std::string id = "d5:" + std::to_string(++n);
      HttpResult r = post(port, "/api/pointer", body, stamped(id, 1000));
      injector->before_gate = nullptr;
      if (stall) {
        EXPECT_EQ(r.status, 410) << r.body;
        EXPECT_EQ(r.body, json_reply(false, kInputExpiredText));
        EXPECT_EQ(injector->batches().size(), before);
        EXPECT_TRUE(injector->buttons_down().empty());
        // The held-back press is not the press a release may end.
        HttpResult up = post(port, "/api/pointer", R"({"action":"rup","x":0.9,"y":0.9,"press":")" + id + "\"}",
                             stamped(id + ".up"));
        EXPECT_EQ(up.status, 200);
        EXPECT_EQ(injector->batches().size(), before);
      } else {
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(injector->batches().size(), before + 1);
        if (std::string(what) == "press") {
          EXPECT_EQ(post(port, "/api/pointer", R"({"action":"rup","x":0.1,"y":0.1,"press":")" + id + "\"}",
                         stamped(id + ".up"))
                        .status,
                    200);
          EXPECT_TRUE(injector->buttons_down().empty());
        }
      }
    }
  }
}

// What the identity may be: a short token of letters, digits and : . _ -;
// anything else counts as none.
TEST(InputIdentity, OnlyAShortPlainTokenNamesAnInput) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"ab12:7", true},    {"a.b_c-d:1", true}, {std::string(64, 'x'), true}, {std::string(65, 'x'), false},
      {"", false},         {"a b", false},      {"设备:1", false},             {"a\tb", false},
  };
  for (const auto& [value, named] : cases) {
    HttpRequest req;
    req.headers = {{"x-input-id", value}};
    EXPECT_EQ(input_identity(req).has_value(), named) << value;
  }
  EXPECT_FALSE(input_identity(HttpRequest{}).has_value());
}

}  // namespace
}  // namespace velmora::web_server::testing
