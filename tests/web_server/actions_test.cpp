// POST /api/action: each action kind reaches the right engine operation, with
// its answer; the frames the actions push.
#include "web_server/remote_actions.h"
#include "web_test_support.h"
#include "fakes/joined_thread.h"

namespace velmora::web_server::testing {
namespace {

// Starts a server over a room with three sections and a configuration with two room names, so that
// a scene change has somewhere to go. The state is made before start() because the server serves
// it.
class ActionsTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    Room room;
    room.name = "演示";
    room.sections.resize(3);
    AppConfig config;
    config.rooms = {"演示", "第二场"};
    make_state(room, config);
    start();
  }
};

// Each row posts one body and compares status, reply and the complete list of engine calls. An
// empty list therefore means that the request never reached the engine, even where the reply is
// ok.
TEST_F(ActionsTest, EachActionReachesItsEngineOperation) {
  const std::string ok = "{\"ok\":true,\"msg\":\"ok\"}";
  struct Case {
    std::string body;
    long status;
    std::string reply;
    // One line per engine call, the operation followed by its arguments, in call order; booleans
    // appear as 1 and 0.
    std::vector<std::string> calls;
  };
  // Keys are trimmed, scene targets are not. A sound wins over hide and skips the cue key. Section
  // and item must be non-negative integers: 2.0 and -1 are refused, while an insert without them
  // uses 0 and 0. An autoplay section of 1.5 also falls back to 0. Flags that are missing or not
  // boolean take their default, so "resume":"no" still counts as true. An unknown take op just
  // applies, and section index 99 is passed on although the room has three. Valid JSON without a
  // known action is answered differently from text that does not parse.
  const std::vector<Case> cases = {
      {R"({"action":"key","key":"  ctrl+shift+1 "})", 200, R"({"ok":true,"msg":"已触发 ctrl+shift+1"})",
       {"trigger_cue_on_main ctrl+shift+1"}},
      {R"({"action":"key","key":"a/b.png","cue_key":"k1"})", 200, R"({"ok":true,"msg":"已触发 a/b.png"})",
       {"set_pending_cue_key k1", "trigger_cue_on_main a/b.png"}},
      {R"({"action":"key","key":"a/b.png","sound":"on","hide":true,"cue_key":"k"})", 200,
       R"({"ok":true,"msg":"已触发 a/b.png/on"})", {"play_item_sound a/b.png on"}},
      {R"({"action":"key","key":"   "})", 400, R"({"ok":false,"msg":"缺少 key"})", {}},
      {R"({"action":"key","key":5})", 400, R"({"ok":false,"msg":"缺少 key"})", {}},
      {R"({"action":"play","s":1,"i":2,"cmd":"pause"})", 200, ok, {"pause_item 1 2"}},
      {R"({"action":"play","s":1,"i":2,"cmd":"resume"})", 200, ok, {"overlay_resume 1 2"}},
      {R"({"action":"play","s":1,"i":2,"cmd":"stop"})", 200, ok, {}},
      {R"({"action":"play","s":1,"i":2.0,"cmd":"pause"})", 400, R"({"ok":false,"msg":"缺少 s/i"})", {}},
      {R"({"action":"play","s":-1,"i":2,"cmd":"pause"})", 400, R"({"ok":false,"msg":"缺少 s/i"})", {}},
      {R"({"action":"scene","target":"第二场"})", 200, R"({"ok":true,"msg":"已切换直播间"})",
       {"post_switch_room 第二场"}},
      {R"({"action":"scene","target":"第二场 "})", 404, R"({"ok":false,"msg":"直播间不存在"})", {}},
      {R"({"action":"insert","cmd":"start","s":1,"i":2})", 200, ok, {"post_insert_start 1 2 1 0 0"}},
      {R"({"action":"insert","cmd":"start","resume":false,"keep_visible":true})", 200, ok,
       {"post_insert_start 0 0 0 0 1"}},
      {R"({"action":"insert","cmd":"start","s":2,"i":1,"deferred":true,"resume":"no"})", 200, ok,
       {"set_deferred_insert 2 1 1 0"}},
      {R"({"action":"insert","cmd":"end"})", 200, ok, {"post_insert_end"}},
      {R"({"action":"insert","cmd":"resume"})", 200, ok, {"post_insert_resume"}},
      {R"({"action":"insert","cmd":"cancel"})", 200, ok, {"cancel_deferred_insert"}},
      {R"({"action":"insert","cmd":"other"})", 200, ok, {}},
      {R"({"action":"autoplay","cmd":"start","sec":2})", 200, ok, {"post_autoplay_start 2"}},
      {R"({"action":"autoplay","cmd":"start","sec":1.5})", 200, ok, {"post_autoplay_start 0"}},
      {R"({"action":"autoplay","cmd":"stop"})", 200, ok, {"post_autoplay_stop 0"}},
      {R"({"action":"autoplay","cmd":"stop_clear"})", 200, ok, {"post_autoplay_stop 1"}},
      {R"({"action":"autoplay","cmd":"pause"})", 200, ok, {"post_autoplay_pause 1"}},
      {R"({"action":"autoplay","cmd":"pause_soft"})", 200, ok, {"post_autoplay_pause 0"}},
      {R"({"action":"autoplay","cmd":"resume"})", 200, ok, {"post_autoplay_resume"}},
      {R"({"action":"take","op":"set","index":4})", 200, ok, {"takes_set_combo 4", "post_take_apply"}},
      {R"({"action":"take","op":"next"})", 200, ok, {"takes_next_combo", "post_take_apply"}},
      {R"({"action":"take","op":"random"})", 200, ok, {"takes_random_combo now", "post_take_apply"}},
      {R"({"action":"take","op":"cancel"})", 200, ok, {"post_take_cancel"}},
      {R"({"action":"take"})", 200, ok, {"post_take_apply"}},
      {R"({"action":"take","op":"whatever"})", 200, ok, {"post_take_apply"}},
      {R"({"action":"set_section","index":99})", 200, ok, {"set_current_section 99"}},
      {R"({"action":"section_link","sec":2})", 200, ok, {"apply_section_linked 2 1"}},
      {R"({"action":"section_link","sec":1,"linked":false})", 200, ok, {"apply_section_linked 1 0"}},
      {R"({"action":"mic_toggle"})", 200, R"({"ok":true,"muted":true})", {"toggle_mic_mute"}},
      {R"({"action":"fly"})", 400, R"({"ok":false,"msg":"未知动作"})", {}},
      {R"({})", 400, R"({"ok":false,"msg":"未知动作"})", {}},
      {R"([1,2])", 400, R"({"ok":false,"msg":"未知动作"})", {}},
      {"", 400, R"({"ok":false,"msg":"invalid json"})", {}},
      {"{\"action\":", 400, R"({"ok":false,"msg":"invalid json"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The engine is shared by all rows, so its log is emptied to leave just this row's calls.
    engine->clear_calls();
    HttpResult r = post_with_main("/api/action", c.body);
    host.run_pending();  // the engine's work is done on the main thread
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content_type, "application/json; charset=utf-8");
    EXPECT_EQ(r.body, c.reply);
    EXPECT_EQ(engine->calls(), c.calls);
  }
}

// The cue key in the request is not passed on when hiding: the log holds the hide and no
// set_pending_cue_key.
TEST_F(ActionsTest, HideIsPostedToTheMainThread) {
  HttpResult r = post_with_main("/api/action", R"({"action":"key","key":"a/b.png","hide":true,"cue_key":"k"})");
  EXPECT_EQ(r.body, R"({"ok":true,"msg":"已触发 a/b.png"})");
  // Answered in the main-thread turn that hid it.
  EXPECT_EQ(engine->calls(), (std::vector<std::string>{"cue_hide_on_main a/b.png"}));
  // A closed event loop drops the hide.
  host.stop_accepting_posts();
  main_thread_hide(host, engine, "x");
  // Zero means that no task was left waiting to run.
  EXPECT_EQ(host.run_pending(), 0u);
}

// The microphone switch waits on the sound server (a server that takes the
// connection and never answers holds it to its bound): the other actions and
// the state are answered meanwhile, and the tap is answered when it ends.
TEST_F(ActionsTest, AMicrophoneTapWaitingOnTheSoundServerHoldsUpNoOtherRequest) {
  // These form a gate that holds the microphone call inside the engine until let_go opens it. They
  // are declared before the threads that use them and so outlive them.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // Written on the thread that makes the engine call and read by the test thread, hence atomic.
  std::atomic<bool> inside{false};
  // Sets the flag under the mutex, so the waiter cannot miss the wake-up between testing `open`
  // and going to sleep. Calling it more than once does no harm.
  auto let_go = [&] {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  };
  engine->before_call = [&](const std::string& line) {
    // Other engine calls pass straight through; otherwise the section change below would be caught
    // at the same gate.
    if (line != "toggle_mic_mute") return;
    inside = true;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  };
  std::string mic_reply;
  {
    // let_go is handed over with the work because a failed ASSERT leaves the test early, and the
    // tap would then still sit at the closed gate.
    velmora::testing::JoinedThread tap([&] { mic_reply = post(port, "/api/action", R"({"action":"mic_toggle"})").body; }, let_go);
    // The other requests start only when the tap is known to be inside the engine. Sent earlier,
    // they might be answered before it and prove nothing.
    ASSERT_TRUE(eventually([&] { return inside.load(); }));
    std::atomic<bool> answered{false};
    std::string section_reply, state_reply;
    velmora::testing::JoinedThread others(
        [&] {
          section_reply = post(port, "/api/action", R"({"action":"set_section","index":1})").body;
          state_reply = http(port, "GET", "/api/state").body;
          // Set last, so a true value means both replies have arrived.
          answered = true;
        },
        let_go);
    // Checked while the gate is still closed, which is the point of the test. A failure here does
    // not return, so let_go is still reached.
    EXPECT_TRUE(eventually([&] { return answered.load(); }));
    let_go();
    // The two reply strings are plain variables written by that thread and may be read only after
    // the join.
    others.join();
    EXPECT_EQ(section_reply, R"({"ok":true,"msg":"ok"})");
    // The state was read during the wait, so it still shows the microphone as it was before the
    // tap.
    EXPECT_NE(state_reply.find("\"mic_muted\":false"), std::string::npos);
  }
  EXPECT_EQ(mic_reply, R"({"ok":true,"muted":true})");
}

// Watches the event stream as a page would and checks which actions push a frame and which do not.
TEST_F(ActionsTest, FramesOfMicSectionAndAutoRotate) {
  SseReader page(port);
  // The blank line ends the response headers. The client count is awaited as well, because a frame
  // pushed before the page is registered would not reach it.
  ASSERT_TRUE(page.wait_for("\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return server->event_stream_clients() == 1; }));
  post(port, "/api/action", R"({"action":"mic_toggle"})");
  post(port, "/api/action", R"({"action":"set_section","index":2})");
  // One search text for both frames, so they must arrive in this order with nothing between them.
  EXPECT_TRUE(page.wait_for("data: {\"type\":\"mic\",\"muted\":true}\n\ndata: {\"type\":\"section\",\"index\":2}\n\n"));

  // From here on the engine refuses the switch, and its message becomes the reply's msg.
  engine->mic_result = fail("麦克风控制不可用");
  EXPECT_EQ(post(port, "/api/action", R"({"action":"mic_toggle"})").body, R"({"ok":false,"msg":"麦克风控制不可用"})");

  post(port, "/api/action", R"({"action":"take","op":"auto"})");
  {
    auto lock = app->lock_main();
    EXPECT_TRUE(app->takes.auto_rotate);
  }
  // Waiting for this later frame comes before the search for an unwanted one: a frame pushed by
  // the failed switch would have been sent ahead of it.
  EXPECT_TRUE(page.wait_for("\"auto_rotate\":true"));
  EXPECT_EQ(page.data().find("\"muted\":false"), std::string::npos);  // a failed switch pushes nothing
  EXPECT_EQ(engine->calls().back(), "toggle_mic_mute");  // "auto" applies nothing
  // A link the outline could not keep (a full disk) is answered as refused.
  engine->link_result = fail("设置无法保存：No space left on device");
  EXPECT_EQ(post(port, "/api/action", R"({"action":"section_link","sec":1})").body,
            R"({"ok":false,"msg":"设置无法保存：No space left on device"})");
}


// A plain key tap, a sound and a hide each act in their main-thread turn and
// are answered there; a refused request asks nothing of the engine.
TEST_F(ActionsTest, KeyTapsActInTheirMainThreadTurnAndRefusalsNever) {
  // The key is trimmed before use, and the cue key is set before the trigger that it belongs to.
  HttpResult r = post_with_main("/api/action", R"({"action":"key","key":" a/b.png ","cue_key":"c1"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true,"msg":"已触发 a/b.png"})");
  EXPECT_EQ(engine->calls(), (std::vector<std::string>{"set_pending_cue_key c1", "trigger_cue_on_main a/b.png"}));

  struct Case {
    std::string body;
    // Complete header lines, added to the request as they stand.
    std::vector<std::string> headers;
    std::vector<std::string> calls;
  };
  {
    auto lock = app->lock_main();
    // The token is set only now, so the tap above needed no header; the requests below are checked
    // against it.
    app->config.control_token = "t0k";
  }
  // The first two rows present the right token and act. The third has a wrong token, and the
  // fourth has the right one but comes from a foreign Origin, which is refused all the same.
  const std::vector<Case> cases = {
      {R"({"action":"key","key":"k","sound":"on"})", {"X-Control-Token: t0k"}, {"play_item_sound k on"}},
      {R"({"action":"key","key":"k","hide":true})", {"X-Control-Token: t0k"}, {"cue_hide_on_main k"}},
      {R"({"action":"key","key":"k"})", {"X-Control-Token: wrong"}, {}},
      {R"({"action":"key","key":"k"})", {"X-Control-Token: t0k", "Origin: http://evil.example"}, {}},
  };
  for (const auto& c : cases) {
    // Naming the last header tells the rows apart in a failure message. back() needs a non-empty
    // list, so each row has to give at least one header.
    SCOPED_TRACE(c.body + " " + c.headers.back());
    engine->clear_calls();
    post_with_main("/api/action", c.body, c.headers);
    EXPECT_EQ(engine->calls(), c.calls);
  }
}

// A tap that arrives while the request thread is busy waits its turn: it never
// overtakes the request ahead of it.
TEST_F(ActionsTest, KeyTapBehindABusyRequestThreadKeepsItsPlace) {
  std::mutex mu;
  std::condition_variable cv;
  // `held` tells the test that the first request has reached the engine; `release` lets it
  // continue. Both are guarded by mu.
  bool held = false, release = false;
  engine->before_call = [&](const std::string& line) {
    // Compares only the start of the line, since the logged call also carries its arguments.
    if (line.rfind("apply_section_linked", 0) != 0) return;
    std::unique_lock lock(mu);
    held = true;
    // Wakes the test thread, which waits on the same condition variable for `held`.
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  auto let_go = [&] {
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
  };
  velmora::testing::JoinedThread first(
      [&] { post(port, "/api/action", R"({"action":"section_link","sec":0})"); }, let_go);
  {
    // The block ends this lock before let_go takes the same mutex on this thread, which would
    // otherwise deadlock. The time limit turns a request that never arrives into a failure instead
    // of a hang.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return held; }));
  }
  // The tap on a raw connection: the first is released only once the server
  // has read the whole tap, so the tap is decided while the first is held.
  const std::string tap_body = R"({"action":"key","key":"k"})";
  // A raw socket allows sending the tap without waiting for its answer, which cannot come while
  // the first request is held.
  int tap = connect_loopback(port);
  ASSERT_GE(tap, 0);
  const timeval bound{60, 0};  // only a server that never answers waits this long
  ::setsockopt(tap, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  // Connection: close makes the server end the connection after its answer, and that is how the
  // reader below knows it has everything.
  send_all(tap, "POST /api/action HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(tap_body.size()) + "\r\n\r\n" + tap_body);
  EXPECT_TRUE(eventually([&] { return server_took_everything(tap); })) << "the server never read the tap";
  // Reached even when the check above fails, so the first request can finish and be joined.
  let_go();
  first.join();
  // The tap is answered in its main-thread turn.
  std::string answer;
  std::atomic<bool> read{false};
  // Reading needs its own thread: recv blocks until the answer comes, and the answer comes only
  // when this thread runs the main-thread work.
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::recv(tap, buf, sizeof buf, 0)) > 0;) answer.append(buf, size_t(n));
    // Also set when recv fails or reaches its time limit, because the loop ends on any result that
    // is not positive.
    read = true;
  });
  EXPECT_TRUE(eventually([&] {
    // The test thread plays the main thread here and keeps running posted work until the reader is
    // done.
    host.run_pending();
    return read.load();
  }));
  // Joined before `answer` is read. The check above must not return early, as destroying a
  // std::thread that is still joinable ends the program.
  reader.join();
  ::close(tap);
  EXPECT_NE(answer.find("\r\n\r\n{\"ok\":true,\"msg\":\"已触发 k\"}"), std::string::npos) << answer;
  // The held request comes first and the tap second. The 1 is the default for a link request that
  // does not say "linked".
  EXPECT_EQ(engine->calls(), (std::vector<std::string>{"apply_section_linked 0 1", "trigger_cue_on_main k"}));
}

}  // namespace
}  // namespace velmora::web_server::testing
