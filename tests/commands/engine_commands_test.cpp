// The engine's command rows through the program's dispatcher: argument
// decoding, answers, and the window work they start.
#include "command_fixture.h"
#include "controller/engine.h"
#include "fakes/virtual_clock.h"

namespace velmora::commands {
namespace {

class EngineCommandsTest : public CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    Section sec;
    sec.path = "s0";
    Item a;
    a.files = {"a.png"};
    a.hotkey = "ka";
    sec.items = {a};
    state_->room.sections = {sec};
    std::filesystem::create_directories(workspace_ / "直播间_直播间1" / "s0");
    std::ofstream(workspace_ / "直播间_直播间1" / "s0" / "a.png") << "x";
    engine_ = std::make_unique<controller::Engine>(host_, *state_, clock_);
    CommandEnv env;
    env.host = &host_;
    env.find_state = [this] { return state_.get(); };
    env.find_engine = [this] { return engine_.get(); };
    dispatcher_ = make_program_dispatcher(std::move(env));
  }
  void TearDown() override {
    dispatcher_.reset();
    engine_.reset();
    CommandFixture::TearDown();
  }
  testing::VirtualClock clock_;
  std::unique_ptr<controller::Engine> engine_;
};

TEST_F(EngineCommandsTest, TriggerCueShowsTheItemAndGetItemOverlayAnswersItsRecord) {
  auto r = call("trigger_cue", R"({"hotkey":" ka ","hide":false})");
  ASSERT_TRUE(r.ok) << r.payload;
  EXPECT_EQ(r.payload, "null");
  EXPECT_TRUE(host_.window_exists("overlay-0-0"));
  r = call("get_item_overlay", R"({"s":0,"i":0})");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.payload.rfind("{\"image\":\"", 0), 0u) << r.payload;
  EXPECT_EQ(call("get_item_overlay", R"({"s":1,"i":0})").payload, "null");
  EXPECT_FALSE(call("get_item_overlay", R"({"s":-1,"i":0})").ok);
  r = call("trigger_cue", R"({"hotkey":"ka","hide":true})");
  ASSERT_TRUE(r.ok);
  EXPECT_FALSE(host_.windows().at("overlay-0-0").visible);
}

TEST_F(EngineCommandsTest, FlyCommandsAnswerBeforeTheWindowMoves) {
  ASSERT_TRUE(call("trigger_cue", R"({"hotkey":"ka","hide":false})").ok);
  host_.clear_calls();
  auto r = call("overlay_fly_in", R"({"s":0,"i":0,"anchor":"left","durMs":160})");
  ASSERT_TRUE(r.ok) << r.payload;
  EXPECT_TRUE(host_.calls().empty());
  host_.run_pending();
  EXPECT_FALSE(host_.calls_starting("move overlay-0-0").empty());
}

TEST_F(EngineCommandsTest, OpenUrlAcceptsOnlyHttpAndHttps) {
  for (const char* bad : {"HTTPS://a.b", "ftp://a.b", "https:/a.b", "javascript:alert(1)"}) {
    auto r = call("open_url", std::string(R"({"url":")") + bad + "\"}");
    EXPECT_FALSE(r.ok) << bad;
    EXPECT_EQ(r.payload, "只允许 http/https 链接");
  }
}

TEST_F(EngineCommandsTest, SectionUiFlagsRewriteTheOutlineAndMaterialTextIsTheDubText) {
  ASSERT_TRUE(call("set_section_ui", R"({"si":0,"locked":true,"collapsed":false})").ok);
  EXPECT_TRUE(state_->room.sections[0].locked);
  EXPECT_FALSE(room_file("直播间_直播间1_大纲.md").empty());
  ASSERT_TRUE(call("set_section_ui", R"({"si":9,"locked":true,"collapsed":false})").ok);
  std::ofstream(workspace_ / "直播间_直播间1" / "s0" / "a.txt") << "台词 %ka%";
  auto r = call("get_material_text", R"({"sectionPath":"s0","primaryFile":"a.png"})");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.payload, "\"台词 %ka%\"");
  EXPECT_EQ(call("get_material_text", R"({"sectionPath":"s0","primaryFile":"b.png"})").payload, "\"\"");
  EXPECT_EQ(call("tray_icon_pos").payload, "null");
}

TEST_F(CommandFixture, EngineCommandsAreRejectedWhileNoEngineExists) {
  auto r = call("media_ended", R"({"s":0,"i":0})");
  EXPECT_FALSE(r.ok);
}

// The process-wide subtitle record ends empty again, as every test must leave it.
TEST_F(EngineCommandsTest, ScreenSubtitleCommandsDecodeTheStyleAndTheOwnerClearsTheLine) {
  EXPECT_EQ(call("get_screen_subtitle", "{}").payload, "null");
  auto r = call("set_screen_subtitle", R"({"s":0,"i":0,"text":"字幕行","style":{"font_size":40}})");
  ASSERT_TRUE(r.ok) << r.payload;
  EXPECT_EQ(r.payload, "null");
  r = call("get_screen_subtitle", "{}");
  EXPECT_EQ(r.payload,
            R"({"style":{"bg_color":"#000000","bg_enabled":false,"bg_opacity":0.5,"font_size":40,"line_offset":0.0,)"
            R"("outline_color":"#000000","outline_enabled":true,"outline_width":2,"text_color":"#FFEB3B"},"text":"字幕行"})");
  EXPECT_TRUE(host_.windows().at("subtitle-overlay").visible);
  EXPECT_FALSE(call("set_screen_subtitle", R"({"s":0,"i":0,"text":"x","style":{"font_size":"big"}})").ok);
  EXPECT_FALSE(call("set_screen_subtitle", R"({"s":0,"i":0,"text":"x"})").ok);
  EXPECT_EQ(call("set_screen_subtitle", R"({"s":0,"i":1,"text":"","style":{}})").payload, "null");
  EXPECT_NE(call("get_screen_subtitle", "{}").payload, "null");  // not the owner
  ASSERT_TRUE(call("set_screen_subtitle", R"({"s":0,"i":0,"text":" ","style":{}})").ok);
  EXPECT_EQ(call("get_screen_subtitle", "{}").payload, "null");
  EXPECT_FALSE(host_.windows().at("subtitle-overlay").visible);
}

TEST_F(EngineCommandsTest, GetPointerStateAnswersTheRecordWithoutAnEngineToo) {
  auto r = call("get_pointer_state", "{}");
  ASSERT_TRUE(r.ok) << r.payload;
  EXPECT_EQ(r.payload.rfind(R"({"x":)", 0), 0u) << r.payload;
  EXPECT_NE(r.payload.find(R"("text_commit_gen":)"), std::string::npos);
  engine_.reset();
  EXPECT_TRUE(call("get_pointer_state", "{}").ok);
  EXPECT_TRUE(host_.pending() == 0);
}

}  // namespace
}  // namespace velmora::commands
