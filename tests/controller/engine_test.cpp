// Timers, media reports, sounds, the microphone, link flags, the overlay
// record and the room sequences of the engine.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine_fixture.h"
#include "fakes/env_guard.h"
#include "fakes/eventually.h"
#include "fakes/hanging_tool.h"
#include "fakes/joined_thread.h"
#include "fakes/mock_http_server.h"
#include "fakes/temp_dir.h"
#include "fakes/test_paths.h"
#include "lib/hex.h"
#include "overlay/cue_geometry.h"
#include "platform/process.h"
#include "room/outline.h"
#include "room/material_state_file.h"
#include "settings/settings_file.h"

namespace velmora::controller::testing {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A hotkey whose item's files are not on disk (the default room's samples,
// never fetched without a service address) says so in the diagnostics, with
// the reason when the address is unset; an item whose files are there says
// nothing.
TEST_F(EngineTest, ShowingAnItemWithoutItsFilesSaysWhichAndWhy) {
  Item both = item("logo.png", "ctrl+shift+a");
  both.files.push_back("logo.mp3");
  build({section("开场", {both, item("here.png", "ctrl+shift+b")})});
  fs::remove(room_dir() / "开场" / "logo.mp3");
  fs::remove(room_dir() / "开场" / "logo.png");
  const std::string line = "[缺文件] 开场/logo.png 显示不出来：直播间目录里没有 logo.png、logo.mp3";
  for (const char* url : {static_cast<const char*>(nullptr), "http://127.0.0.1:9"}) {
    SCOPED_TRACE(url ? url : "no service address");
    ::velmora::testing::EnvGuard env("VELMORA_SERVICE_URL", url);
    diag_.clear();
    engine_->hide_all_overlays();
    engine_->cue_show_on_main("ctrl+shift+b");
    EXPECT_EQ(diag_, Strings{});
    engine_->cue_show_on_main("ctrl+shift+a");
    EXPECT_EQ(diag_, Strings{url ? line : line + "（未设置服务地址（VELMORA_SERVICE_URL），示例素材没有下载）"});
    // Nothing of it on screen (no window): it is not called shown.
    EXPECT_FALSE(visible("开场/logo.png"));
    EXPECT_FALSE(host_.window_exists("overlay-0-0"));
  }
}

// A window kept from an earlier show whose file went since (renamed away
// behind the program) is not shown again, as a window that cannot be made:
// the item is not called shown, the "[缺文件]" line names the file, and the
// picture on air it replaces goes at once (its hide names no successor).
TEST_F(EngineTest, AKeptWindowWhoseFileWentIsNotShownAgain) {
  ::velmora::testing::EnvGuard env("VELMORA_SERVICE_URL", "http://127.0.0.1:9");
  build({section("开场", {item("片头.png", "ctrl+shift+a"), item("here.png", "ctrl+shift+b")})});
  engine_->cue_show_on_main("ctrl+shift+a");
  engine_->cue_show_on_main("ctrl+shift+b");
  ASSERT_TRUE(host_.window_exists("overlay-0-0"));  // hidden, kept for its next show
  ASSERT_TRUE(visible("开场/here.png"));
  fs::rename(room_dir() / "开场" / "片头.png", room_dir() / "开场" / "片头.png.改名");
  diag_.clear();
  host_.clear_calls();
  engine_->cue_show_on_main("ctrl+shift+a");
  EXPECT_EQ(diag_, Strings{"[缺文件] 开场/片头.png 显示不出来：直播间目录里没有 片头.png"});
  EXPECT_FALSE(visible("开场/片头.png"));
  EXPECT_FALSE(visible("开场/here.png"));
  EXPECT_FALSE(host_.windows().at("overlay-0-0").visible);
  const Strings calls = host_.calls();
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "show overlay-0-0"), calls.end()) << ::testing::PrintToString(calls);
  const auto departures = host_.departures();
  EXPECT_NE(std::find(departures.begin(), departures.end(), ::velmora::testing::Departure{"hide", "overlay-0-1", {}}),
            departures.end())
      << ::testing::PrintToString(departures);
}

TEST_F(EngineTest, TimersFollowTheCachedDurationAndTheProbeAnswerOnlyForVisibleWindows) {
  build({section("s0", {item("clip.mp4", "kv"), item("pic.png", "kp")}, 2)});
  engine_->cue_show_on_main("kp");
  EXPECT_TRUE(engine_->item_timers().empty()) << "a picture gets no timer";
  EXPECT_TRUE(blocking_.empty());

  engine_->cue_show_on_main("kv");
  EXPECT_TRUE(engine_->item_timers().empty()) << "no cached duration: no timer yet";
  ASSERT_EQ(blocking_.size(), 1u);
  // The probe's answer (here: as ffprobe would give it) only lands on a visible window.
  engine_->apply_probed_duration("overlay-0-0", 0, 0, 12.5);
  ASSERT_EQ(engine_->item_timers().size(), 1u);
  EXPECT_EQ(engine_->item_timers()[0].duration, 12.5);
  host_.hide_window("overlay-0-0");
  engine_->remove_item_timer(0, 0);
  engine_->apply_probed_duration("overlay-0-0", 0, 0, 12.5);
  EXPECT_TRUE(engine_->item_timers().empty());

  const fs::path clip = room_dir() / "s0" / "clip.mp4";
  engine_->duration_cache().put(ffprobe::duration_cache_key(clip), 30);
  EXPECT_EQ(engine_->item_media_duration(0, 0), 30);
  engine_->cue_show_on_main("kv");  // hides
  engine_->cue_show_on_main("kv");  // shows: the cached duration starts the timer at once
  ASSERT_EQ(engine_->item_timers().size(), 1u);
  EXPECT_EQ(engine_->item_timers()[0].duration, 30);
  EXPECT_EQ(blocking_.size(), 1u) << "a cached duration starts no probe";
  engine_->media_ended(0, 0);
  EXPECT_TRUE(engine_->item_timers().empty());
}

// A machine without ffprobe whose download address is set (here the loopback
// mock, serving a stand-in that prints 12.5): each duration probe fetches
// ffprobe first, then measures. The shown video gets its timer; the start of
// auto-play probes every media item of its section.
TEST_F(EngineTest, DurationProbesFetchAMissingFfprobeFirst) {
  const std::string stand_in = "#!/bin/sh\necho 12.5\n";
  for (const bool autoplay : {false, true}) {
    SCOPED_TRACE(autoplay ? "auto-play start" : "item shown");
    ::velmora::testing::TempDir home;
    ::velmora::testing::EnvGuard env;
    ::velmora::testing::MockHttpServer server;
    fs::create_directories(home.path() / "empty-path");
    env.set("PATH", (home.path() / "empty-path").c_str());
    env.set("XDG_CONFIG_HOME", (home.path() / "config").c_str());
    server.on("/ffprobe", ::velmora::testing::MockResponse::text(200, stand_in));
    env.set("VELMORA_FFPROBE_URL", server.url("/ffprobe").c_str());
    env.set("VELMORA_FFPROBE_SHA256", sha256_hex(stand_in).c_str());
    blocking_.clear();
    build({section("s0", {item("clip.mp4", "kv"), item("voice.mp3"), item("pic.png")})});
    if (autoplay) engine_->autoplay_start_on_main(0);
    else engine_->cue_show_on_main("kv");
    ASSERT_FALSE(blocking_.empty()) << "no probe started";
    for (auto& task : std::vector(std::move(blocking_))) task();
    EXPECT_EQ(server.request_count(), 1u);
    ASSERT_EQ(engine_->item_timers().size(), 1u);
    EXPECT_EQ(engine_->item_timers()[0].duration, 12.5);
    EXPECT_EQ(engine_->item_media_duration(0, 1), autoplay ? 12.5 : 0.0);
    engine_.reset();
    room::flush_state_files();
  }
}

// One task the engine queued for the blocking side, run on a thread of its
// own; if the test gives up first, the program's way out ends its children.
struct QueuedTask {
  explicit QueuedTask(std::function<void()> task)
      : thread([this, task = std::move(task)] {
          task();
          done = true;
        },
        [] { platform::kill_running_children(); }) {}
  std::atomic<bool> done{false};
  ::velmora::testing::JoinedThread thread;
};

// An ffprobe that does not end, asked for a shown video's duration: while it
// runs, the main lock is free and another item's key shows its picture at
// once; killed with its child at the bound (an answer it printed is not
// taken), it leaves the video without a timer; the program's way out ends one
// under a long bound.
TEST_F(EngineTest, AHangingDurationProbeHoldsUpNoKeyAndEndsAtItsBound) {
  ::velmora::testing::TempDir bin;
  ::velmora::testing::HangingTool tool(bin.path(), "ffprobe", "echo 12.5");
  ::velmora::testing::EnvGuard env("PATH", bin.str().c_str());
  build({section("s0", {item("clip.mp4", "kv"), item("pic.png", "kp")}, 2)});
  engine_->duration_cache().set_probe_limit(std::chrono::minutes(10));
  engine_->cue_show_on_main("kv");
  ASSERT_EQ(blocking_.size(), 1u);
  {
    QueuedTask probe(std::move(blocking_[0]));
    blocking_.clear();
    ASSERT_TRUE(::velmora::testing::eventually([&] { return tool.started(); }));
    {
      std::unique_lock main(state_->main_mutex, std::try_to_lock);
      EXPECT_TRUE(main.owns_lock()) << "the probe holds the main lock";
    }
    const int before = broadcasts_;
    engine_->cue_show_on_main("kp");
    EXPECT_TRUE(visible("s0/pic.png"));
    EXPECT_GT(broadcasts_, before);
    EXPECT_FALSE(probe.done.load());
    platform::kill_running_children();
    ASSERT_TRUE(::velmora::testing::eventually([&] { return probe.done.load(); }));
  }
  EXPECT_TRUE(::velmora::testing::eventually([&] { return tool.gone(); }));
  EXPECT_TRUE(engine_->item_timers().empty());

  tool.reset();
  engine_->duration_cache().set_probe_limit(std::chrono::milliseconds(300));
  engine_->cue_show_on_main("kv");  // hides
  engine_->cue_show_on_main("kv");  // shows: probed again
  ASSERT_EQ(blocking_.size(), 1u);
  {
    QueuedTask probe(std::move(blocking_[0]));
    blocking_.clear();
    ASSERT_TRUE(::velmora::testing::eventually([&] { return probe.done.load(); })) << "the probe waited past its bound";
  }
  EXPECT_TRUE(::velmora::testing::eventually([&] { return tool.gone(); }));
  EXPECT_TRUE(engine_->item_timers().empty());
  EXPECT_EQ(engine_->item_media_duration(0, 0), 0.0);
}

TEST_F(EngineTest, PictureWithAudioHasATimerOnlyWhileItsSoundIsOn) {
  Item it;
  it.files = {"p.png", "p.mp3"};
  it.hotkey = "kp";
  it.linked = false;
  build({section("s0", {it})});
  engine_->duration_cache().put(ffprobe::duration_cache_key(room_dir() / "s0" / "p.mp3"), 8);
  engine_->cue_show_on_main("kp");
  EXPECT_TRUE(engine_->item_timers().empty());
  host_.clear_calls();
  engine_->play_item_sound("kp", "sound");  // shown: sound on without a new cue
  EXPECT_EQ(host_.calls(), (Strings{"emit overlay-0-0 velmora://overlay-sound"}));
  EXPECT_EQ(host_.events().back().payload, "true");
  EXPECT_EQ(engine_->item_sound_override(0, 0), true);
  EXPECT_EQ(engine_->item_timers().size(), 1u);
  engine_->play_item_sound("kp", "sound");
  EXPECT_EQ(engine_->item_sound_override(0, 0), false);
  EXPECT_TRUE(engine_->item_timers().empty());
  engine_->play_item_sound("kp", "louder");  // unknown mode: nothing
  EXPECT_EQ(engine_->item_sound_override(0, 0), false);
}

TEST_F(EngineTest, SoundModesOnAHiddenItemSetTheChoiceAndShowIt) {
  build({section("s0", {item("a.png", "ka")})});
  engine_->play_item_sound("ka", "image");
  EXPECT_EQ(engine_->item_sound_override(0, 0), false);
  EXPECT_TRUE(visible("s0/a.png"));
  engine_->play_item_sound("ka", "both");  // visible: the choice is cleared and the key toggles
  EXPECT_FALSE(engine_->item_sound_override(0, 0).has_value());
  EXPECT_FALSE(visible("s0/a.png"));
  engine_->play_item_sound("ka", "sound");
  EXPECT_EQ(engine_->item_sound_override(0, 0), true);
  EXPECT_TRUE(visible("s0/a.png"));
}

class FakeMic : public MicControl {
 public:
  Result<bool> muted() override {
    if (!available) return fail("no server");
    return state;
  }
  Status set_muted(bool m) override {
    if (!available || refuse_set) return fail("refused");
    state = m;
    return ok();
  }
  bool available = true, refuse_set = false, state = false;
};

TEST_F(EngineTest, MicrophoneSwitchAnswersTheNewStateOrTheUnavailableTexts) {
  auto mic = std::make_shared<FakeMic>();
  mic_ = mic;
  build({});
  auto r = engine_->toggle_mic_mute();
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(host_.events().back().event, "velmora://status");
  EXPECT_EQ(host_.events().back().payload, "\"麦克风已静音\"");
  mic->refuse_set = true;
  r = engine_->toggle_mic_mute();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "麦克风控制不可用");
  mic->refuse_set = false;
  EXPECT_FALSE(*engine_->toggle_mic_mute());
  EXPECT_EQ(host_.events().back().payload, "\"麦克风已开\"");
  mic->available = false;
  EXPECT_EQ(engine_->toggle_mic_mute().error(), "麦克风控制不可用（本设备 / 平台暂不支持）");
}

// A device call that waits on a sound server which never answers: the switch
// stays inside it until the test opens the gate.
class GatedMic : public MicControl {
 public:
  Result<bool> muted() override {
    entered = true;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
    return false;
  }
  Status set_muted(bool) override { return ok(); }
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  std::atomic<bool> entered{false};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The state document takes the microphone lock, then the main lock, on every
// broadcast (the main thread's included): neither may wait on the sound server.
TEST_F(EngineTest, AMicrophoneTapWaitingOnTheSoundServerHoldsNoStateLock) {
  auto mic = std::make_shared<GatedMic>();
  mic_ = mic;
  build({});
  Result<bool> answer = fail("");
  {
    ::velmora::testing::JoinedThread tap([&] { answer = engine_->toggle_mic_mute(); }, [&] { mic->open(); });
    ASSERT_TRUE(::velmora::testing::eventually([&] { return mic->entered.load(); }));
    {
      std::unique_lock flag(state_->mic_mutex, std::try_to_lock);
      EXPECT_TRUE(flag.owns_lock());
    }
    {
      std::unique_lock main(state_->main_mutex, std::try_to_lock);
      EXPECT_TRUE(main.owns_lock());
    }
    mic->open();
  }
  ASSERT_TRUE(answer);
  EXPECT_TRUE(*answer);
  auto lock = state_->lock_mic();
  EXPECT_TRUE(state_->mic_muted);
}

TEST_F(EngineTest, NoMicrophoneServiceAnswersNotAvailable) {
  build({});
  EXPECT_EQ(engine_->toggle_mic_mute().error(), "麦克风控制不可用（本设备 / 平台暂不支持）");
}

TEST_F(EngineTest, OverlayHiddenSavesBroadcastsThenRunsOnHideLinks) {
  Item a = item("a.png", "ka");
  a.pull_on_hide = {"kb"};
  build({section("s0", {a, item("b.png", "kb")}, 2)});
  engine_->cue_show_on_main("ka");
  const int before = broadcasts_;
  engine_->overlay_hidden(0, 0);
  EXPECT_FALSE(visible("s0/a.png"));
  EXPECT_TRUE(visible("s0/b.png"));
  EXPECT_GE(broadcasts_, before + 2);
  auto saved = room::load_room_state(workspace_.string(), "演示");
  EXPECT_TRUE(saved.at("s0/b.png").visible);
  // An address outside the room touches no flag and no window; the states are
  // still saved and broadcast.
  MaterialStates states_before;
  {
    auto lock = state_->lock_main();
    states_before = state_->material_states;
  }
  const int broadcasts_before = broadcasts_;
  host_.clear_calls();
  engine_->overlay_hidden(9, 9);
  {
    auto lock = state_->lock_main();
    EXPECT_EQ(state_->material_states, states_before);
  }
  EXPECT_EQ(broadcasts_, broadcasts_before + 1);
  EXPECT_EQ(host_.calls(), Strings{});
  EXPECT_TRUE(room::load_room_state(workspace_.string(), "演示").at("s0/b.png").visible);
}

TEST_F(EngineTest, LoopAndLinkFlagsRewriteTheOutline) {
  Item mix;
  mix.files = {"p.png", "p.mp3"};
  Item video = item("v.mp4");
  build({section("s0", {mix, video})});
  EXPECT_TRUE(engine_->set_item_loop(0, 1, true));
  EXPECT_TRUE(state_->room.sections[0].items[1].loop_play);
  EXPECT_EQ(room::parse_room_outline(workspace_.string(), "演示").sections[0].items[1].loop_play, true);
  EXPECT_TRUE(engine_->apply_section_linked(0, false));
  EXPECT_FALSE(state_->room.sections[0].items[0].linked);
  EXPECT_TRUE(state_->room.sections[0].items[1].linked) << "a pure video keeps its flag";
  std::vector<std::string> pushed;
  EXPECT_TRUE(engine_->set_item_linked(7, 7, true));  // out of range: outline still written, event still sent
  EXPECT_EQ(host_.events().back().event, "velmora://links-updated");
  EXPECT_TRUE(item_media_flags({"p.png", "p.mp3"}));
  EXPECT_FALSE(item_media_flags({"p.mp4", "p.mp3"}));
  EXPECT_FALSE(item_media_flags({"p.png"}));
}

TEST_F(EngineTest, ItemOverlayRecordMatchesTheGoldenOne) {
  Item a;
  a.files = {"a.png", "a.mp3"};
  a.hotkey = "ka";
  a.linked = false;
  a.anim_id = 7;
  a.sfx_in = "in.mp3";
  a.sfx_out = "out.mp3";
  Item v = item("clip.mp4");
  v.subtitle = false;
  AppConfig config = default_app_config();
  AnimTemplate t;
  t.id = 7;
  t.name = "弹入";
  config.anim_templates = {t};
  RoomSettings settings;
  settings.autocycle_secs = 0;
  MaterialStates states;
  states["s0/a.png"].size = std::pair{10, 10};
  build({section("s0", {a, v, state_item("灯")})}, states, config, settings);
  std::ofstream(room_dir() / "s0" / "a.txt") << "ab%关:k1@1:05%cd";
  std::ofstream(room_dir() / "s0" / "a.srt") << "1\n00:00:00,000 --> 00:00:01,000\n字幕\n";
  std::ofstream(room_dir() / "s0" / "clip.srt") << "unused";
  fs::create_directories(root_ / "sfx");
  std::ofstream(root_ / "sfx" / "in.mp3") << "x";
  sfx_ms_["out.mp3"] = 640;
  engine_->set_item_sound_override(0, 0, true);

  std::string got;
  for (size_t i = 0; i < 3; ++i) got += *engine_->get_item_overlay(0, i) + "\n";
  for (size_t pos; (pos = got.find(root_.string())) != std::string::npos;) got.replace(pos, root_.string().size(), "{ROOT}");
  const fs::path golden = fs::path(velmora::testing::data_dir()) / "item_overlay.golden.txt";
  if (getenv("VELMORA_UPDATE_GOLDEN")) std::ofstream(golden, std::ios::binary) << got;
  EXPECT_EQ(got, read(golden));
  EXPECT_FALSE(engine_->get_item_overlay(1, 0).has_value());
  EXPECT_FALSE(engine_->get_item_overlay(0, 3).has_value());
}

// The overlay record names each file as what the overlay's page shows it as
// (the page's own list: overlay_geometry.js mediaKind), so a WMV is a video
// with its sound, not a picture.
TEST_F(EngineTest, ItemOverlayRecordNamesEachFileAsThePageShowsIt) {
  struct Case {
    const char* file;
    const char* field;  // "image" | "video" | "audio"
    bool muted;
  };
  const std::vector<Case> cases = {
      {"clip.wmv", "video", false}, {"CLIP.WMV", "video", false}, {"clip.mkv", "video", false},
      {"clip.m4v", "video", false}, {"clip.avi", "video", false},  {"clip.mov", "video", false},
      {"a.png", "image", true},     {"a.tiff", "image", true},     {"a.svg", "image", true},
      {"a.avif", "image", true},    {"a.ico", "image", true},      {"a.flac", "audio", false},
      {"a.aac", "audio", false},
  };
  std::vector<Item> items;
  for (const auto& c : cases) items.push_back(item(c.file));
  build({section("s0", items)});
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].file);
    const auto rec = nlohmann::json::parse(*engine_->get_item_overlay(0, i));
    const std::string path = (room_dir() / "s0" / cases[i].file).string();
    for (const char* field : {"image", "video", "audio"})
      EXPECT_EQ(rec[field], std::string(field) == cases[i].field ? path : "") << field;
    EXPECT_EQ(rec["muted"], cases[i].muted);
  }
}

// An unlinked picture's audio is still in its record: the window outlives the
// sound choice, and the remote page may switch the audio on later.
TEST_F(EngineTest, ItemOverlayRecordKeepsTheAudioOfASilentPicture) {
  Item a;
  a.files = {"a.png", "a.mp3"};
  a.linked = false;
  build({section("s0", {a})});
  const auto audio = (room_dir() / "s0" / "a.mp3").string();
  for (std::optional<bool> choice : {std::optional<bool>{}, std::optional<bool>{false}, std::optional<bool>{true}}) {
    if (choice) engine_->set_item_sound_override(0, 0, *choice);
    const auto rec = nlohmann::json::parse(*engine_->get_item_overlay(0, 0));
    EXPECT_EQ(rec.at("audio"), audio);
    EXPECT_EQ(rec.at("sound_auto"), choice.value_or(false));
  }
}

// --- rooms ---------------------------------------------------------------------------------


TEST_F(RoomSwitchTest, SwitchClosesOverlaysResetsPlaybackAndRecreatesTheVisibleOnes) {
  Section s = section("s0", {item("a.png", "ka"), item("b.png", "kb")}, 1);
  s.come_in_key = "go";
  build({s});
  // The second room on disk, with one visible item.
  Room other;
  other.name = "二";
  other.sections = {section("t0", {item("x.png", "kx"), item("y.png", "ky")})};
  fs::create_directories(workspace_ / "直播间_二" / "t0");
  std::ofstream(workspace_ / "直播间_二" / "t0" / "x.png") << "x";
  std::ofstream(workspace_ / "直播间_二" / "t0" / "y.png") << "x";
  ASSERT_TRUE(room::write_room_outline(workspace_.string(), "二", other.sections));
  MaterialStates st;
  st["t0/y.png"].visible = true;
  room::save_state_json(workspace_.string(), "二", st);
  host_.create_window({.label = "pointer-overlay"});

  engine_->cue_show_on_main("go");
  ASSERT_EQ(engine_->autoplay_cursor().state, 0);
  engine_->cue_show_on_main("ctrl+shift+9");
  ASSERT_TRUE(state_->toggled_off.has_value());
  const int regs = hotkey_registrations_;
  host_.clear_calls();

  ASSERT_TRUE(engine_->switch_room("二"));
  // Retired (its label free for the new room's windows) and, as nothing is
  // shown in its place, gone by the switch's end.
  EXPECT_EQ(host_.calls_starting("retire "), (Strings{"retire overlay-0-0"}));
  EXPECT_EQ(host_.retired(), Strings{});
  EXPECT_EQ(engine_->autoplay_cursor().state, 2);
  EXPECT_EQ(state_->config.current_room, "二");
  EXPECT_FALSE(state_->toggled_off.has_value());
  EXPECT_FALSE(state_->entered_section.has_value());
  EXPECT_EQ(hotkey_registrations_, regs + 1);
  EXPECT_EQ(host_.calls_starting("create "), (Strings{"create overlay-0-1 index.html?view=overlay&s=0&i=1"}));
  EXPECT_TRUE(host_.window_exists("pointer-overlay"));
  EXPECT_EQ(host_.events().back().payload, "\"已切换到直播间：二\"");
  // Open editors learn which room is current now.
  const auto events = host_.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2].event, "velmora://room-switched");
  EXPECT_EQ(events[events.size() - 2].payload, "\"二\"");
}

TEST_F(RoomSwitchTest, ReloadKeepsTheStatesInMemoryAndShowsVisibleItemsAgain) {
  build({section("s0", {item("a.png", "ka")})});
  ASSERT_TRUE(room::write_room_outline(workspace_.string(), "演示", state_->room.sections));
  engine_->cue_show_on_main("ka");
  host_.clear_calls();
  EXPECT_TRUE(engine_->reload_room().empty());
  EXPECT_EQ(host_.calls_starting("retire "), (Strings{"retire overlay-0-0"}));
  EXPECT_EQ(host_.calls_starting("close-retired "), (Strings{"close-retired overlay-0-0"}));
  EXPECT_EQ(host_.retired(), Strings{});
  EXPECT_EQ(host_.calls_starting("create ").size(), 1u);
  EXPECT_TRUE(visible("s0/a.png"));
}

TEST_F(EngineTest, HideAllOverlaysPausesHidesAndMarksEverythingHidden) {
  MaterialStates states;
  states["gone/x.png"].visible = true;  // its window was swept long ago
  build({section("s0", {item("a.png", "ka")}, 2)}, states);
  engine_->cue_show_on_main("ka");
  host_.clear_calls();
  engine_->hide_all_overlays();
  EXPECT_EQ(host_.calls(), (Strings{"emit overlay-0-0 velmora://overlay-pause", "hide overlay-0-0"}));
  EXPECT_FALSE(visible("s0/a.png"));
  EXPECT_FALSE(visible("gone/x.png"));
}

// A cue saves the states from a snapshot: the text of a room with thousands of
// states (deleted items' states are kept) is rendered by the state-file
// writer's thread, never by the cue's, and the file holds every entry.
TEST_F(EngineTest, ACueSavesTheStatesWithoutRenderingThemOnItsThread) {
  MaterialStates states;
  for (int k = 0; k < 3000; ++k) states["旧节/素材" + std::to_string(k) + ".png"].pos = std::pair{k, -k};
  build({section("s0", {item("a.png", "ka")}, 2)}, states);
  const size_t rendered_before = room::material_state_renders_on_this_thread();
  engine_->cue_show_on_main("ka");
  engine_->cue_show_on_main("ka");
  engine_->cue_show_on_main("ka");
  EXPECT_EQ(room::material_state_renders_on_this_thread(), rendered_before);
  ASSERT_TRUE(visible("s0/a.png"));
  MaterialStates now;
  {
    auto lock = state_->lock_main();
    now = state_->material_states;
  }
  EXPECT_EQ(saved_state_file(room_dir()), room::render_material_states(now));
}

// What the engine hands to other threads, the scheduler or the main thread's
// queue never runs on an engine that is gone, and the engine's end waits for
// a task that is running.
TEST_F(EngineTest, TasksAndPostsNeverOutliveTheEngine) {
  build({section("s0", {item("a.png", "ka"), item("clip.mp4", "kv")}, 2)});
  engine_->cue_show_on_main("ka");
  engine_->overlays().overlay_animate("overlay-0-0", {1000, 0, 100, 100}, 200, 4);
  ASSERT_GT(clock_.pending(), 0u);
  std::thread([this] { engine_->post_switch_room("演示"); }).join();
  ASSERT_EQ(host_.pending(), 1u);
  engine_->probe_section_durations(0);
  ASSERT_EQ(blocking_.size(), 1u);

  // A task under way: its broadcast holds it until the test lets it go.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
  engine_->set_broadcaster([&] {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  });
  auto let_go = [&] {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  };
  velmora::testing::JoinedThread task(blocking_[0], let_go);
  {
    // The task probes the clip with ffprobe first: a media tool's bound.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10min, [&] { return entered; }));
  }
  std::atomic<bool> gone{false};
  std::thread end([&] {
    engine_.reset();
    gone = true;
  });
  std::this_thread::sleep_for(200ms);  // it does not go meanwhile
  EXPECT_FALSE(gone) << "the engine went while its task was running";
  let_go();
  task.join();
  end.join();
  ASSERT_TRUE(gone);

  // The post and the animation frames that were waiting do nothing now.
  host_.clear_calls();
  EXPECT_EQ(host_.run_pending(), 1u);
  clock_.advance(1s);
  EXPECT_EQ(host_.run_pending(), 0u);
  EXPECT_TRUE(host_.calls().empty()) << ::testing::PrintToString(host_.calls());
}

}  // namespace
}  // namespace velmora::controller::testing
