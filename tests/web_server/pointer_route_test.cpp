// POST /api/pointer with a recording pointer layer and injector: each action
// reaches its operation, the answer never changes, the injection log keeps the
// newest lines, and nothing stays pressed once real control ends.
#include "fakes/fake_pointer.h"
#include "web_server/input_age.h"
#include "web_server/input_ledger.h"
#include "web_server/pointer_input.h"
#include "web_server/relay_age.h"
#include "web_test_support.h"

namespace velmora::web_server::testing {
namespace {

using velmora::testing::FakeInputInjector;
using velmora::testing::FakePointerLayer;

class PointerRouteTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    clear_injection_log();
    Room room;
    room.name = "演示";
    make_state(room);
    start();
    server->set_pointer_layer(layer);
    server->set_input_injector(injector);
  }
  void TearDown() override {
    ServerFixture::TearDown();
    clear_injection_log();
  }
  HttpResult pointer(const std::string& body) { return post(port, "/api/pointer", body); }

  std::shared_ptr<FakePointerLayer> layer = std::make_shared<FakePointerLayer>();
  std::shared_ptr<FakeInputInjector> injector = std::make_shared<FakeInputInjector>();
};

TEST_F(PointerRouteTest, EveryBodyIsAnsweredOkAsPlainText) {
  for (const std::string body : {R"({"action":"nope"})", "not json", "", R"([1,2])", R"({"action":5})"}) {
    HttpResult r = pointer(body);
    EXPECT_EQ(r.status, 200) << body;
    EXPECT_EQ(r.body, "{\"ok\":true}") << body;
    EXPECT_EQ(r.content_type, "text/plain; charset=UTF-8") << body;
  }
  EXPECT_TRUE(layer->calls().empty());
  EXPECT_TRUE(injector->batches().empty());
}

TEST_F(PointerRouteTest, LayerActionsReachTheirOperations) {
  struct Case {
    std::string body;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {R"({"action":"move","x":0.25,"y":0.75,"draw":true,"color":"#fff","width":5,"acolor":"#0f0","asize":2,"tool":"pen"})",
       {"pointer_draw_update 0.25 0.75 1 #fff 5 #0f0 2 pen"}},
      // Wrong types take the defaults.
      {R"({"action":"move","x":"1","draw":1,"color":7})", {"pointer_draw_update 0.5 0.5 0 #ff3b30 3  0 "}},
      {R"({"action":"text_edit","x":0.1,"y":0.2,"text":"你好","editing":true})",
       {"pointer_text_edit 0.1 0.2 你好 1"}},
      {R"({"action":"text_commit","text":"终稿"})", {"pointer_text_commit 0.5 0.5 终稿"}},
      {R"({"action":"clear"})", {"pointer_clear"}},
      {R"({"action":"show"})", {"pointer_show_on_main"}},
      {R"({"action":"real_on"})", {"pointer_real_on"}},
      {R"({"action":"real_off"})", {"pointer_real_off"}},
      {R"({"action":"hide"})", {"pointer_real_off", "pointer_hide_on_main"}},
  };
  for (const Case& c : cases) {
    layer->clear_calls();
    EXPECT_EQ(post_with_main("/api/pointer", c.body).status, 200);
    EXPECT_EQ(layer->calls(), c.calls) << c.body;
  }
  EXPECT_TRUE(injector->batches().empty());
}

TEST_F(PointerRouteTest, RealInputReachesTheInjectorAndTheLog) {
  struct Case {
    std::string body;
    size_t events;     // 0: no batch sent
    std::string line;  // empty: no log line
  };
  const std::vector<Case> cases = {
      {R"({"action":"rmove","x":0.25,"y":0.5})", 1, ""},
      {R"({"action":"rdown","x":-0.2,"y":1.7})", 2, "btn Ldown: inputs=2 ret=2 err=0"},
      {R"({"action":"rdown","right":true})", 2, "btn Rdown: inputs=2 ret=2 err=0"},
      {R"({"action":"rup","right":true})", 2, "btn Rup: inputs=2 ret=2 err=0"},
      // A release with nothing held does nothing: no warp of the pointer.
      {R"({"action":"rup","right":true,"x":0.9})", 0, "btn Rup: 没有对应的按下，已忽略"},
      {R"({"action":"rscroll","dy":240})", 5, "scroll: inputs=5 ret=5 err=0"},
      {R"({"action":"rscroll","dy":"3"})", 1, "scroll: inputs=1 ret=1 err=0"},
      {R"({"action":"rtext","text":"你好😀"})", 6, "text: inputs=6 ret=6 err=0"},
      {R"({"action":"rtext","text":""})", 0, ""},
      {R"({"action":"rkey","code":"KeyA","shift":true})", 4, "key KeyA: inputs=4 ret=4 err=0"},
      {R"({"action":"rkey","code":"KeyA","ctrl":true,"cmd":true,"shift":true})", 6, "key KeyA: inputs=6 ret=6 err=0"},
      {R"({"action":"rkey","code":"F5"})", 0, ""},
  };
  for (const Case& c : cases) {
    clear_injection_log();
    size_t before = injector->batches().size();
    EXPECT_EQ(pointer(c.body).status, 200);
    auto batches = injector->batches();
    if (c.events == 0) {
      EXPECT_EQ(batches.size(), before) << c.body;
    } else {
      ASSERT_EQ(batches.size(), before + 1) << c.body;
      EXPECT_EQ(batches.back().size(), c.events) << c.body;
    }
    auto log = injection_log_lines();
    if (c.line.empty())
      EXPECT_TRUE(log.empty()) << c.body;
    else
      EXPECT_EQ(log, std::vector<std::string>{c.line}) << c.body;
  }
  // rdown at (-0.2, 1.7) pressed at the left and bottom edges of 1920×1080.
  auto rdown = injector->batches()[1];
  EXPECT_EQ(rdown[0].x, 0);
  EXPECT_EQ(rdown[0].y, 1079);
}

TEST_F(PointerRouteTest, RefusedBatchesAreLoggedWithTheError) {
  injector->sent = 0;
  injector->error = kInjectUnavailable;
  EXPECT_EQ(pointer(R"({"action":"rkey","code":"Enter"})").body, "{\"ok\":true}");
  EXPECT_EQ(injection_log_lines(), std::vector<std::string>{"key Enter: inputs=2 ret=0 err=5"});
}

TEST_F(PointerRouteTest, TheLogKeepsTheNewestFiftyLines) {
  for (int i = 0; i < 60; ++i) pointer(R"({"action":"rkey","code":"Digit)" + std::to_string(i % 10) + "\"}");
  auto log = injection_log_lines();
  ASSERT_EQ(log.size(), 50u);
  EXPECT_EQ(log.front(), "key Digit0: inputs=2 ret=2 err=0");  // the 11th line
  EXPECT_EQ(log.back(), "key Digit9: inputs=2 ret=2 err=0");
}

TEST_F(PointerRouteTest, EndingRealControlReleasesHeldButtons) {
  struct Case {
    std::vector<std::string> bodies;
  };
  const std::vector<Case> cases = {
      {{R"({"action":"rdown"})", R"({"action":"hide"})"}},
      {{R"({"action":"rdown","right":true})", R"({"action":"rdown"})", R"({"action":"real_off"})"}},
  };
  for (const Case& c : cases) {
    for (const auto& b : c.bodies) pointer(b);
    EXPECT_TRUE(injector->buttons_down().empty()) << c.bodies.back();
  }
  // Nothing held: ending real control sends nothing.
  size_t before = injector->batches().size();
  pointer(R"({"action":"rdown"})");
  pointer(R"({"action":"rup"})");
  pointer(R"({"action":"hide"})");
  EXPECT_EQ(injector->batches().size(), before + 2);
}

// A release acts only on the press it names: a late release of an earlier
// press, arriving after the operator pressed again somewhere else, neither
// moves the pointer nor ends the later press; a release old beyond any bound
// with nothing held does nothing; the release of the press that holds the
// button lets it go, whatever its age.
TEST_F(PointerRouteTest, AReleaseActsOnlyOnThePressItBelongsTo) {
  auto press = [&](const std::string& id, const std::string& body) {
    return post(port, "/api/pointer", body, {std::string(kInputIdHeader) + ": " + id}).status;
  };
  ASSERT_EQ(press("pg:1", R"({"action":"rdown","x":0.1,"y":0.1})"), 200);
  ASSERT_EQ(press("pg:2", R"({"action":"rup","x":0.1,"y":0.1,"press":"pg:1"})"), 200);
  EXPECT_TRUE(injector->buttons_down().empty());
  ASSERT_EQ(press("pg:3", R"({"action":"rdown","x":0.7,"y":0.7})"), 200);
  const size_t before = injector->batches().size();
  // The first press's release, delivered once more late (another copy, another way).
  ASSERT_EQ(press("pg:2b", R"({"action":"rup","x":0.1,"y":0.1,"press":"pg:1"})"), 200);
  EXPECT_EQ(injector->batches().size(), before) << "a stale release moved the pointer or let go";
  EXPECT_EQ(injector->buttons_down(), std::vector<unsigned>{1});
  ASSERT_EQ(press("pg:4", R"({"action":"rup","x":0.7,"y":0.7,"press":"pg:3"})"), 200);
  EXPECT_TRUE(injector->buttons_down().empty());
  // Nothing held: a release 60 s old (stamped so) changes nothing.
  const size_t idle = injector->batches().size();
  EXPECT_EQ(post(port, "/api/pointer", R"({"action":"rup","x":0.9,"y":0.9})",
                 {std::string(kInputClockHeader) + ": " + std::to_string(relay_clock_ms() - 60'000)})
                .status,
            200);
  EXPECT_EQ(injector->batches().size(), idle);
}

TEST_F(PointerRouteTest, TheControlTokenGuardsTheRoute) {
  app->config.control_token = "s3";
  EXPECT_EQ(pointer(R"({"action":"show"})").status, 403);
  EXPECT_EQ(post_with_main("/api/pointer", R"({"action":"show"})", {"X-Control-Token: s3"}).status, 200);
  EXPECT_EQ(layer->calls(), std::vector<std::string>{"pointer_show_on_main"});
}

}  // namespace
}  // namespace velmora::web_server::testing
