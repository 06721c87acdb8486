// The long writers (dubbing, subtitle generation, microphone recording, room
// downloads, sample materials) are held by what they wait on (the loopback
// speech service, the language model, ffmpeg, the sharing and download
// service) while the operator moves on through the program's own commands:
// the editor's save deletes the writer's section (its folder stays on disk,
// named by no section), the room is switched, or the workspace is changed. A
// writer answers ok only for files in a folder a section of its own room
// names, in the workspace the settings name; otherwise it answers the error
// and nothing of it is on disk. The quick writers of the editor (texts,
// quick-open files, copies) run on the main thread, where nothing moves while
// they run: a call that names a section the room on air no longer has (a
// dialog opened before the save, the switch) is refused the same way.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "command_fixture.h"
#include "controller/engine.h"
#include "fakes/mock_http_server.h"
#include "fakes/joined_thread.h"
#include "fakes/temp_dir.h"
#include "fakes/test_paths.h"
#include "lib/base64.h"
#include "lib/hex.h"
#include "lib/json_record.h"
#include "lib/json_value.h"
#include "lib/scheduler.h"
#include "lib/task_pool.h"
#include "platform/process.h"
#include "room/file_io.h"
#include "room/room_dto.h"
#include "room/section_place.h"
#include "room/set_move.h"
#include "room/outline.h"
#include "room/room_paths.h"
#include "room/state_file_writer.h"
#include "commands/arrival_env.h"
#include "example/example_room.h"
#include "room/run_confirm.h"
#include "room_share/room_import.h"
#include "room_share/zip_pack.h"
#include "settings/settings_file.h"
#include "workspace/room_ops.h"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmora::testing::MockHttpServer;
using velmora::testing::MockResponse;

// One section per writer, each with one item.
struct Writer {
  const char* section;
  const char* main_file;
  const char* command;
  std::vector<std::string> outputs;  // what it writes into the section folder
};

class WriterPlacement : public CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    {
      auto lock = state_->lock_main();
      state_->config.rooms = {"直播间1", "直播间2"};
      auto& llm = state_->config.llm;
      llm.voice_source = "minimax";
      llm.minimax_key = "sk-1";
      llm.minimax_current = "voice-1";
      llm.asr_provider = "whisper";
      llm.whisper_model = "small";
      llm.semantic_provider = "deepseek";
      llm.deepseek_key = "sk-deep";
    }
    fs::create_directories(workspace_ / "直播间_直播间2");
    fs::create_directories(home_.path() / "home");
    set_env("HOME", (home_.path() / "home").c_str());
    set_env("VELMORA_MINIMAX_URL", server_.url().c_str());
    set_env("VELMORA_LLM_DEEPSEEK_URL", server_.url().c_str());
    set_env("VELMORA_SERVICE_URL", server_.url().c_str());  // room sharing, sample materials, example room
    // The stub local recogniser (tests/asr/data/stub) answers at once.
    set_env("VELMORA_PYTHON", "/usr/bin/python3");
    set_env("PYTHONPATH", (fs::path(velmora::testing::source_dir()) / "tests/asr/data/stub").c_str());
    set_env("STUB_LOG", (home_.path() / "stub.log").c_str());
    // ffmpeg on PATH is Debian's behind a gate: its first run waits for "go".
    const fs::path bin = home_.path() / "bin";
    fs::create_directories(bin);
    velmora::testing::write(bin / "ffmpeg",
                            "#!/bin/sh\nif [ ! -e '" + gate("asked").string() + "' ]; then : > '" +
                                gate("asked").string() + "'; while [ ! -e '" + gate("go").string() +
                                "' ]; do sleep 0.05; done; fi\nexec /usr/bin/ffmpeg \"$@\"\n");
    fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
    set_env("PATH", (bin.string() + ":/usr/bin:/bin").c_str());

    mp3_ = make_mp3();
    // A shared room as the sharing service sends it: the program's own archive of a room.
    const fs::path shared = home_.path() / "shared";
    velmora::testing::write(room::room_dir(shared.string(), "分享") / "开场" / "a.png", "PNG");
    velmora::testing::write(room::outline_path(shared.string(), "分享"),
                            "# 直播间_分享 大纲\n\n## 开场\n@path:开场\n@keys:\n\t1=甲,,a.png\n");
    Status packed = room_share::pack_room_zip_all(room::room_dir(shared.string(), "分享"), home_.path() / "shared.zip");
    ASSERT_TRUE(packed) << packed.error();
    shared_zip_ = velmora::testing::slurp(home_.path() / "shared.zip");
    velmora::testing::write(room::outline_path(shared.string(), "Velmora示例"), "# 直播间_Velmora示例 大纲\n");
    packed = room_share::pack_room_zip_all(room::room_dir(shared.string(), "Velmora示例"), home_.path() / "example.zip");
    ASSERT_TRUE(packed) << packed.error();
    example_zip_ = velmora::testing::slurp(home_.path() / "example.zip");
    // The speech service and the language model hold their first answer.
    server_.set_fallback([this](const velmora::testing::MockRequest& rq) {
      // The example room a workspace change looks for is not there (but the
      // one a test holds, once).
      if (rq.target.find("example-room") != std::string::npos && !hold_example_.exchange(false))
        return MockResponse::text(404, "none");
      if (!held_.exchange(true)) {
        asked_.set_value();
        go_.wait();
      }
      if (rq.target.find("/download/sample/") != std::string::npos) return MockResponse::text(200, "SAMPLE");
      if (rq.target.find("example-room") != std::string::npos) return MockResponse::text(200, example_zip_);
      if (rq.target.find("/api/v1/rooms/") != std::string::npos) return MockResponse::text(200, shared_zip_);
      if (rq.target.find("chat") != std::string::npos) return MockResponse::text(503, "down");
      return MockResponse::text(
          200, R"({"data":{"audio":")" + hex_lower(reinterpret_cast<const unsigned char*>(mp3_.data()), mp3_.size()) + R"("},"base_resp":{"status_code":0,"status_msg":"success"}})");
    });

    CommandEnv env;
    env.host = &host_;
    env.find_state = [this] { return state_.get(); };
    env.find_engine = [this] { return engine_.get(); };
    dispatcher_ = make_program_dispatcher(std::move(env));
    engine_ = std::make_unique<controller::Engine>(host_, *state_, *scheduler_);

    for (const Writer& w : writers()) dtos_.push_back(section_dto(w.section, w.main_file));
    save(dtos_);
    for (const Writer& w : writers()) {
      velmora::testing::write(room1() / w.section / w.main_file, "PNG");
      velmora::testing::write(room1() / w.section / "clip.mp3", std::string("ID3 audio of ") + w.section);
    }
  }

  void TearDown() override {
    release();
    pool_.stop();
    engine_.reset();
    room::flush_state_files();
    CommandFixture::TearDown();
  }

  static std::vector<Writer> writers() {
    return {{"配音", "尾图.png", "generate_dubbing", {"尾图.mp3", "尾图.srt"}},
            {"字幕", "讲解.png", "generate_subtitle", {"讲解.srt"}},
            {"录音", "旁白.png", "record_audio", {"录音6.mp3"}}};
  }

  static SectionDto section_dto(const std::string& title, const std::string& file) {
    SectionDto s;
    s.title = s.path = title;
    s.self_control = "点击显示";
    s.when_next_show = "仍然显示";
    ItemDto item;
    item.id = 1;
    item.desc = "图";
    item.files = {file};
    s.items.push_back(item);
    return s;
  }

  void save(const std::vector<SectionDto>& sections) {
    Answered a = call("save_room", R"({"sections":)" + json::write_compact(sections) + "}");
    ASSERT_TRUE(a.ok) << a.payload;
  }

  fs::path room1() const { return workspace_ / "直播间_直播间1"; }
  fs::path gate(const char* name) const { return home_.path() / name; }

  std::string make_mp3() {
    const fs::path out = home_.path() / "tone.mp3";
    auto r = platform::run_process({"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                    "sine=frequency=440:duration=1", "-c:a", "libmp3lame", "-b:a", "32k", out.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return velmora::testing::slurp(out);
  }

  std::string wav_base64() {
    const fs::path out = home_.path() / "take.wav";
    auto r = platform::run_process({"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                    "aevalsrc=0.5*sin(2*PI*440*t):s=44100:d=2", "-ac", "1", "-c:a", "pcm_s16le",
                                    out.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string bytes = velmora::testing::slurp(out);
    return base64_encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }

  // `dub_text`: the dubbing's sentence (a new one is not in the speech cache, so the service holds it).
  std::string args_of(const Writer& w, const std::string& dub_text = "欢迎。") {
    using json::Value;
    std::vector<std::pair<std::string, Value>> members = {{"sectionPath", Value::string(w.section)}};
    if (std::string(w.command) == "record_audio") {
      members.push_back({"filename", Value::string("录音6")});
      members.push_back({"audioBase64", Value::string(wav_base64())});
    } else {
      members.push_back({"primaryFile", Value::string(w.main_file)});
      members.push_back({"text", Value::string(std::string(w.command) == "generate_dubbing" ? dub_text : "")});
      if (std::string(w.command) == "generate_subtitle") members.push_back({"audioFile", Value::string("clip.mp3")});
    }
    return json::dump_compact(Value::object(std::move(members)));
  }

  // The next request to the mock (or ffmpeg's first run) waits for release().
  void hold_next() {
    asked_ = std::promise<void>();
    held_ = false;
    fs::remove(gate("asked"));
    fs::remove(gate("go"));
    go_promise_ = std::promise<void>();
    go_ = go_promise_.get_future().share();
  }
  // Starts the writer and comes back once it is held (by the service or by ffmpeg).
  std::future<Answered> start_held(const Writer& w) { return start_held(w.command, args_of(w)); }
  std::future<Answered> start_held(const std::string& command, const std::string& args) {
    hold_next();
    auto answered = std::make_shared<std::promise<Answered>>();
    auto f = answered->get_future();
    EXPECT_TRUE(dispatcher_->invoke(command, args, "settings", [answered](bool ok, std::string payload) {
      answered->set_value({ok, std::move(payload)});
    }));
    auto service = asked_.get_future();
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end && !fs::exists(gate("asked")) &&
           service.wait_for(20ms) != std::future_status::ready) {
    }
    EXPECT_TRUE(fs::exists(gate("asked")) || service.wait_for(0s) == std::future_status::ready)
        << command << " was never held";
    return f;
  }

  void release() {
    velmora::testing::write(gate("go"), "");
    try {
      go_promise_.set_value();
    } catch (const std::future_error&) {
    }
  }

  static Answered wait(std::future<Answered>& f) {
    if (f.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    return f.get();
  }

  // Names in the room and workspace folders the program made and left behind.
  std::vector<std::string> temporaries() const { return temporaries_in(room1()); }
  std::vector<std::string> temporaries_in(const fs::path& room) const {
    std::vector<std::string> out;
    for (const fs::path& folder : {room, workspace_})
      for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(room::kWriteTempPrefix) || name.starts_with(room::kMoveSetPrefix)) out.push_back(name);
      }
    return out;
  }

  // The workspace a change moves everything to.
  fs::path moved_ws() const { return home_.path() / "moved" / "ws"; }
  void change_workspace(const fs::path& to) {
    Answered a = call("set_workspace", json::dump_compact(json::Value::object({{"path", json::Value::string(to.string())}})));
    ASSERT_TRUE(a.ok) << a.payload;
  }
  // Every entry below `root`, relative name -> content ("<dir>" for folders).
  static std::map<std::string, std::string> tree_of(const fs::path& root) {
    if (!fs::exists(root)) return {};
    return velmora::testing::tree(root);
  }

  velmora::testing::TempDir home_;
  MockHttpServer server_;
  std::string mp3_;
  std::string shared_zip_;
  std::string example_zip_;
  std::atomic<bool> hold_example_{false};
  std::atomic<bool> held_{false};
  std::promise<void> asked_;
  std::promise<void> go_promise_;
  std::shared_future<void> go_;
  TaskPool pool_{2};
  std::unique_ptr<Scheduler> scheduler_ = make_pool_scheduler(pool_);
  std::unique_ptr<controller::Engine> engine_;
  std::vector<SectionDto> dtos_;
};

TEST_F(WriterPlacement, ASectionDeletedByTheEditorsSaveWhileTheWriterIsHeldGetsNothingAndTheAnswerSaysSo) {
  std::vector<SectionDto> kept = dtos_;
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.command);
    auto answer = start_held(w);
    kept.erase(kept.begin());  // the writer's own section, first of those left
    save(kept);
    release();
    Answered a = wait(answer);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.payload, room::kSectionGoneText);
    // The deleted section's folder stays on disk with only what it had.
    EXPECT_TRUE(fs::is_regular_file(room1() / w.section / w.main_file));
    for (const std::string& out : w.outputs) EXPECT_FALSE(fs::exists(room1() / w.section / out)) << out;
    EXPECT_TRUE(temporaries().empty()) << temporaries()[0];
  }
}

TEST_F(WriterPlacement, AWriterFinishingAfterARoomSwitchLandsInItsOwnRoomsSection) {
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.command);
    auto answer = start_held(w);
    Answered switched = call("switch_room_cmd", R"({"name":"直播间2"})");
    ASSERT_TRUE(switched.ok) << switched.payload;
    release();
    Answered a = wait(answer);
    ASSERT_TRUE(a.ok) << a.payload;
    for (const std::string& out : w.outputs)
      EXPECT_TRUE(fs::is_regular_file(room1() / w.section / out)) << out;
    EXPECT_TRUE(temporaries().empty()) << temporaries()[0];
    {
      auto lock = state_->lock_main();
      EXPECT_EQ(state_->room.name, "直播间2");
    }
    Answered back = call("switch_room_cmd", R"({"name":"直播间1"})");
    ASSERT_TRUE(back.ok) << back.payload;
  }
}

// Set_workspace moves every room while the writer is held (a dubbing paid
// for at the speech service, a subtitle, a microphone take): on one file
// system the folders keep their identity; to another one (tmpfs) the rooms
// are copied, the folders get new identities and the result staged in the old
// workspace must be copied over. Either way the result lands in the writer's
// section of the room where the move took it, and nothing is left in either
// workspace or in the section folder.
TEST_F(WriterPlacement, AWriterHeldWhileTheWorkspaceIsChangedLandsInTheMovedRoom) {
  const fs::path old_ws = workspace_;
  std::optional<velmora::testing::TempDir> shm;
  struct stat here {}, there {};
  if (::stat("/dev/shm", &there) == 0 && ::access("/dev/shm", W_OK) == 0 && ::stat(old_ws.c_str(), &here) == 0 &&
      here.st_dev != there.st_dev)
    shm.emplace("/dev/shm");
  // Each target's dubbing says a sentence the speech cache does not hold yet.
  struct Target {
    const char* kind;
    fs::path ws;
    const char* sentence;
  };
  std::vector<Target> targets = {{"same file system", moved_ws(), "欢迎。"}};
  if (shm) targets.push_back({"another file system", shm->path() / "ws", "欢迎光临。"});
  else ADD_FAILURE() << "no second file system (/dev/shm) for the copying move";
  for (const auto& [kind, target, sentence] : targets)
    for (const Writer& w : writers()) {
      SCOPED_TRACE(std::string(kind) + " " + w.command);
      auto answer = start_held(w.command, args_of(w, sentence));
      change_workspace(target);
      release();
      Answered a = wait(answer);
      EXPECT_TRUE(a.ok) << a.payload;
      const fs::path moved_section = room::room_dir(target.string(), "直播间1") / w.section;
      EXPECT_TRUE(fs::is_regular_file(moved_section / w.main_file));
      for (const std::string& out : w.outputs) {
        std::error_code ec;
        EXPECT_GT(fs::file_size(moved_section / out, ec), 0u) << out << " " << ec.message();
      }
      if (std::string(w.command) == "generate_dubbing")
        EXPECT_TRUE(fs::is_regular_file(moved_section / "尾图.mp3") &&
                    velmora::testing::slurp(moved_section / "尾图.mp3") == mp3_);  // the paid synthesis, whole
      EXPECT_FALSE(fs::exists(room1()));  // the room went with the workspace, and nothing came back
      for (const fs::path& folder : {old_ws, target, moved_section})
        for (const auto& e : fs::directory_iterator(folder))
          EXPECT_FALSE(e.path().filename().string().starts_with(room::kWriteTempPrefix) ||
                       e.path().filename().string().starts_with(room::kMoveSetPrefix))
              << e.path();
      for (const std::string& out : w.outputs) fs::remove(moved_section / out);
      change_workspace(old_ws);
    }
}

// The editor's quick writers: a companion text or subtitle, a quick-open file
// edited or created, a copied file. Each is called for a section after the
// editor's save deleted it, after a switch to a room without it, and after the
// workspace changed: refused the first two times, nothing written anywhere;
// written into the moved room's section the third time.
TEST_F(WriterPlacement, TheEditorsQuickWritersWriteOnlyWhereASectionOfTheRoomOnAirIs) {
  velmora::testing::write(home_.path() / "素材" / "图.png", "PICTURE");
  const std::string section = "字幕";
  struct Row {
    const char* command;
    std::string args;
    std::string output;
  };
  // As the editor calls them: with the room its view shows.
  auto args = [&](std::vector<std::pair<std::string, json::Value>> extra) {
    extra.insert(extra.begin(), {"sectionPath", json::Value::string(section)});
    extra.push_back({"room", json::Value::string("直播间1")});
    return json::dump_compact(json::Value::object(std::move(extra)));
  };
  const std::vector<Row> rows = {
      {"save_material_text",
       args({{"primaryFile", json::Value::string("讲解.png")}, {"text", json::Value::string("配音稿")}}), "讲解.txt"},
      {"save_material_file",
       args({{"primaryFile", json::Value::string("讲解.png")}, {"ext", json::Value::string("srt")},
             {"content", json::Value::string("1\n00:00:00,000 --> 00:00:01,000\n字幕\n")}}),
       "讲解.srt"},
      {"write_open_material",
       args({{"filename", json::Value::string("网页.open")}, {"content", json::Value::string("https://example.invalid")}}),
       "网页.open"},
      {"create_open_material",
       args({{"name", json::Value::string("程序")}, {"content", json::Value::string("#!run\necho hi")}}), "程序.open"},
      {"copy_material", args({{"src", json::Value::string((home_.path() / "素材" / "图.png").string())}}), "图.png"},
  };
  std::vector<SectionDto> without = dtos_;
  std::erase_if(without, [&](const SectionDto& d) { return d.path == section; });
  const fs::path old_ws = workspace_;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.command);
    // The editor's save deletes the section; its folder stays on disk.
    save(without);
    const auto leftover = tree_of(room1() / section);
    Answered a = call(r.command, r.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.payload, room::no_section_folder_text(section));
    EXPECT_EQ(tree_of(room1() / section), leftover);
    save(dtos_);

    // Another room is on air (switched from the tray or the phone).
    Answered switched = call("switch_room_cmd", R"({"name":"直播间2"})");
    ASSERT_TRUE(switched.ok) << switched.payload;
    const auto room1_before = tree_of(room1());
    a = call(r.command, r.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.payload, room::room_not_current_text("直播间1", "直播间2"));
    EXPECT_EQ(tree_of(room1()), room1_before);
    EXPECT_FALSE(fs::exists(workspace_ / "直播间_直播间2" / section));
    // Without the room named (an older view) the call is the room on air's,
    // which has no such section: refused; a copy makes it a section not saved
    // yet of that room (its folder, nothing in the other room).
    std::string bare = r.args;
    bare.replace(bare.find(R"(,"room":"直播间1")"), std::string(R"(,"room":"直播间1")").size(), "");
    a = call(r.command, bare);
    if (std::string(r.command) == "copy_material") {
      EXPECT_TRUE(a.ok) << a.payload;
      EXPECT_TRUE(fs::is_regular_file(workspace_ / "直播间_直播间2" / section / r.output));
    } else {
      EXPECT_FALSE(a.ok) << a.payload;
      EXPECT_EQ(a.payload, room::no_section_folder_text(section));
    }
    EXPECT_EQ(tree_of(room1()), room1_before);
    fs::remove_all(workspace_ / "直播间_直播间2" / section);
    ASSERT_TRUE(call("switch_room_cmd", R"({"name":"直播间1"})").ok);

    // The workspace moved: the room on air is there, and so is the file.
    change_workspace(moved_ws());
    a = call(r.command, r.args);
    EXPECT_TRUE(a.ok) << a.payload;
    EXPECT_TRUE(fs::is_regular_file(room::room_dir(moved_ws().string(), "直播间1") / section / r.output));
    EXPECT_FALSE(fs::exists(room1()));
    fs::remove(room::room_dir(moved_ws().string(), "直播间1") / section / r.output);
    change_workspace(old_ws);
  }
}

// A companion save that carries the file as its caller read it ("loaded":
// what the 文字 dialog opened with, or wrote itself since) is refused when the
// file holds something else by now, and the file keeps what the other writer
// put there. Without it (an older caller) the file is written whatever it
// holds. Text and subtitles alike.
TEST_F(WriterPlacement, ACompanionSaveOfAFileChangedSinceItWasReadIsRefused) {
  struct Case {
    const char* name;
    const char* ext;
    std::optional<std::string> on_disk;  // none: no file
    std::optional<std::string> loaded;   // none: not sent
    bool written;
  };
  const std::vector<Case> cases = {
      {"read as it is", "srt", "旧字幕\n", "旧字幕\n", true},
      {"rewritten since", "srt", "新生成的字幕\n", "旧字幕\n", false},
      {"made since it was read as missing", "srt", "新生成的字幕\n", "", false},
      {"deleted since", "srt", std::nullopt, "旧字幕\n", false},
      {"still missing", "srt", std::nullopt, "", true},
      {"an older caller", "srt", "新生成的字幕\n", std::nullopt, true},
      {"text read as it is", "txt", "旧稿", "旧稿", true},
      {"text rewritten since", "txt", "别处改的稿", "旧稿", false},
      {"text of an older caller", "txt", "别处改的稿", std::nullopt, true},
  };
  const fs::path folder = room1() / "字幕";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = folder / (std::string("讲解.") + c.ext);
    fs::remove(file);
    if (c.on_disk) velmora::testing::write(file, *c.on_disk);
    using json::Value;
    std::vector<std::pair<std::string, Value>> members = {{"sectionPath", Value::string("字幕")},
                                                          {"primaryFile", Value::string("讲解.png")},
                                                          {"room", Value::string("直播间1")}};
    const bool text = std::string(c.ext) == "txt";
    if (text) {
      members.push_back({"text", Value::string("我的改动")});
    } else {
      members.push_back({"ext", Value::string(c.ext)});
      members.push_back({"content", Value::string("我的改动")});
    }
    if (c.loaded) members.push_back({"loaded", Value::string(*c.loaded)});
    Answered a = call(text ? "save_material_text" : "save_material_file", json::dump_compact(Value::object(members)));
    EXPECT_EQ(a.ok, c.written) << a.payload;
    if (c.written) {
      EXPECT_EQ(velmora::testing::slurp(file), "我的改动");
    } else {
      EXPECT_EQ(a.payload, room::companion_changed_text(file.filename().string()));
      EXPECT_EQ(a.payload, std::string("没有保存：文件「") + file.filename().string() + "」已在别处改动，请重新打开后再改");
      if (c.on_disk)
        EXPECT_EQ(velmora::testing::slurp(file), *c.on_disk);
      else
        EXPECT_FALSE(fs::exists(file));
    }
  }
}

// Each writer of an item's text, subtitles or dubbing tells every page which
// item's files changed, once they have landed (an open 文字 dialog reads them
// again). A refused write tells nothing.
TEST_F(WriterPlacement, AnItemsCompanionWritersTellEveryPageWhichItemChanged) {
  const std::string kChanged = "velmora://material-changed";
  auto told_since = [&](size_t from) {
    std::vector<std::string> out;
    const auto events = host_.events();
    for (size_t k = from; k < events.size(); ++k)
      if (events[k].event == kChanged) {
        EXPECT_EQ(events[k].target, "*");
        out.push_back(events[k].payload);
      }
    return out;
  };
  const std::string talk = R"({"room":"直播间1","sectionPath":"字幕","primaryFile":"讲解.png"})";
  const std::string dub = R"({"room":"直播间1","sectionPath":"配音","primaryFile":"尾图.png"})";
  struct Row {
    const char* command;
    std::string args;
    bool held;  // a long writer, held by its service until released
    std::vector<std::string> told;
  };
  const std::vector<Row> rows = {
      {"save_material_text", R"({"sectionPath":"字幕","primaryFile":"讲解.png","text":"稿"})", false, {talk}},
      {"save_material_file",
       R"({"sectionPath":"字幕","primaryFile":"讲解.png","ext":"srt","content":"1\n00:00:00,000 --> 00:00:01,000\n字\n","room":"直播间1"})",
       false, {talk}},
      {"generate_dubbing", args_of(writers()[0]), true, {dub}},
      {"generate_subtitle", args_of(writers()[1]), true, {talk}},
      // Refused: nothing landed, nothing told.
      {"save_material_text", R"({"sectionPath":"没有这段","primaryFile":"讲解.png","text":"稿"})", false, {}},
      {"save_material_file",
       R"({"sectionPath":"字幕","primaryFile":"讲解.png","ext":"srt","content":"x","loaded":"不是磁盘上的"})", false,
       {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.command + (" " + r.args.substr(0, 60)));
    const size_t from = host_.events().size();
    Answered a;
    if (r.held) {
      auto answer = start_held(r.command, r.args);
      release();
      a = wait(answer);
    } else {
      a = call(r.command, r.args);
    }
    EXPECT_EQ(a.ok, !r.told.empty()) << a.payload;
    EXPECT_EQ(told_since(from), r.told);
  }
}

// A file copied into a section the editor has not saved yet lands in the
// folder its title gives, which the save then adopts; a deleted section's
// folder of that name takes nothing.
TEST_F(WriterPlacement, ACopyIntoASectionNotSavedYetLandsWhereItsSaveFindsIt) {
  velmora::testing::write(home_.path() / "素材" / "甲.png", "A");
  velmora::testing::write(home_.path() / "素材" / "乙.png", "B");
  auto copy = [&](const char* file) {
    return call("copy_material",
                json::dump_compact(json::Value::object(
                    {{"src", json::Value::string((home_.path() / "素材" / file).string())},
                     {"sectionPath", json::Value::string("新段")}})));
  };
  for (const char* file : {"甲.png", "乙.png"}) {
    Answered a = copy(file);
    ASSERT_TRUE(a.ok) << a.payload;
    EXPECT_EQ(a.payload, json::dump_compact(json::Value::string(file)));
  }
  std::vector<SectionDto> with = dtos_;
  SectionDto fresh = section_dto("新段", "甲.png");
  fresh.path = "";  // never saved
  fresh.items[0].files = {"甲.png", "乙.png"};
  with.push_back(fresh);
  save(with);
  const Room loaded = room::load_room_outline(workspace_.string(), "直播间1");
  ASSERT_EQ(loaded.sections.back().path, "新段");
  EXPECT_EQ(velmora::testing::slurp(room1() / "新段" / "乙.png"), "B");

  save(dtos_);  // deleted: its folder stays, named by no section
  const auto leftover = tree_of(room1() / "新段");
  velmora::testing::write(home_.path() / "素材" / "甲.png", "A2");
  Answered a = copy("甲.png");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.payload, room::no_section_folder_text("新段"));
  EXPECT_EQ(tree_of(room1() / "新段"), leftover);
}

// A shared room's download held by the sharing service: a save and a switch
// change nothing of it; a workspace change makes it answer why, with no room
// in either workspace and the room list as it was.
TEST_F(WriterPlacement, ARoomDownloadHeldWhileTheOperatorMovesOn) {
  const fs::path old_ws = workspace_;
  const std::string args = R"({"id":7})";
  // The editor's save deletes a section meanwhile.
  auto answer = start_held("download_room", args);
  save({dtos_.begin() + 1, dtos_.end()});
  release();
  Answered a = wait(answer);
  ASSERT_TRUE(a.ok) << a.payload;
  EXPECT_EQ(a.payload, R"("分享")");
  EXPECT_TRUE(fs::is_regular_file(room::room_dir(old_ws.string(), "分享") / "开场" / "a.png"));
  // A switch meanwhile.
  answer = start_held("download_room", args);
  ASSERT_TRUE(call("switch_room_cmd", R"({"name":"直播间2"})").ok);
  release();
  a = wait(answer);
  ASSERT_TRUE(a.ok) << a.payload;
  EXPECT_EQ(a.payload, R"("分享-副本")");
  EXPECT_TRUE(fs::is_directory(room::room_dir(old_ws.string(), "分享-副本")));
  // The workspace changes meanwhile.
  std::vector<std::string> rooms;
  {
    auto lock = state_->lock_main();
    rooms = state_->config.rooms;
  }
  answer = start_held("download_room", args);
  change_workspace(moved_ws());
  const std::string saved_settings = velmora::testing::slurp(state::app_json_path());
  release();
  a = wait(answer);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.payload, room_share::kWorkspaceChangedText);
  EXPECT_EQ(tree_of(old_ws), (std::map<std::string, std::string>{}));  // every room moved; nothing of the import
  EXPECT_FALSE(fs::exists(room::room_dir(moved_ws().string(), "分享-副本2")));
  EXPECT_FALSE(fs::exists(room::room_dir(old_ws.string(), "分享-副本3")));
  {
    auto lock = state_->lock_main();
    EXPECT_EQ(state_->config.rooms, rooms);
  }
  EXPECT_EQ(velmora::testing::slurp(state::app_json_path()), saved_settings);
}

// Sample materials held by the download server: a file of a section the
// editor's save deleted is dropped; one of a room switched away from lands in
// that room's section; a workspace change ends the download, nothing written.
TEST_F(WriterPlacement, SampleMaterialsHeldWhileTheOperatorMovesOn) {
  std::vector<SectionDto> with = dtos_;
  with.push_back(section_dto("样例", "缺.png"));  // a file the room names and lacks
  save(with);
  const std::string args = R"({"room":"直播间1"})";
  // The save deletes the section.
  auto answer = start_held("download_sample_materials", args);
  save(dtos_);
  release();
  Answered a = wait(answer);
  ASSERT_TRUE(a.ok) << a.payload;
  EXPECT_EQ(a.payload, "0");
  EXPECT_FALSE(fs::exists(room1() / "样例" / "缺.png"));
  save(with);
  // A switch meanwhile: the file lands in its own room.
  answer = start_held("download_sample_materials", args);
  ASSERT_TRUE(call("switch_room_cmd", R"({"name":"直播间2"})").ok);
  release();
  a = wait(answer);
  ASSERT_TRUE(a.ok) << a.payload;
  EXPECT_EQ(a.payload, "1");
  EXPECT_EQ(velmora::testing::slurp(room1() / "样例" / "缺.png"), "SAMPLE");
  fs::remove(room1() / "样例" / "缺.png");
  ASSERT_TRUE(call("switch_room_cmd", R"({"name":"直播间1"})").ok);
  // The workspace changes meanwhile.
  const fs::path old_ws = workspace_;
  answer = start_held("download_sample_materials", args);
  change_workspace(moved_ws());
  release();
  a = wait(answer);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.payload, "示例素材下载中断（下载期间直播间或工作目录已改变）：已下载 0 个");
  EXPECT_FALSE(fs::exists(room::room_dir(moved_ws().string(), "直播间1") / "样例" / "缺.png"));
  EXPECT_FALSE(fs::exists(room1()));
  for (const fs::path& ws : {old_ws, moved_ws()})
    for (const auto& e : fs::directory_iterator(ws))
      EXPECT_FALSE(e.path().filename().string().starts_with(".vl_sample_")) << e.path();
  change_workspace(old_ws);
}

}  // namespace
}  // namespace velmora::commands

namespace velmora::commands {
namespace {

// The example room of a workspace, downloading (as start-up starts it, with
// the program's own arrival hooks) while the workspace is changed: it is not
// left unlisted in the old workspace, where no later check would fetch it
// again; it goes, and the room list is as it was.
TEST_F(WriterPlacement, TheExampleRoomHeldWhileTheWorkspaceIsChangedIsNotLeftBehind) {
  const fs::path old_ws = workspace_;
  hold_next();
  hold_example_ = true;
  std::promise<Status> done;
  velmora::testing::JoinedThread download(
      [&] {
        done.set_value(example::download_example_room(example_env_for(host_, *state_, engine_.get()), old_ws.string()));
      },
      [&] { release(); });
  ASSERT_EQ(asked_.get_future().wait_for(60s), std::future_status::ready);
  change_workspace(moved_ws());
  release();
  download.join();
  Status s = done.get_future().get();
  EXPECT_FALSE(s);
  EXPECT_EQ(s.error(), "工作目录在下载期间已更改，示例直播间没有放进去");
  EXPECT_FALSE(fs::exists(room::room_dir(old_ws.string(), "Velmora示例")));
  EXPECT_FALSE(fs::exists(room::room_dir(moved_ws().string(), "Velmora示例")));
  {
    auto lock = state_->lock_main();
    EXPECT_EQ(state_->config.rooms, (std::vector<std::string>{"直播间1", "直播间2"}));
  }
  for (const auto& e : fs::directory_iterator(old_ws)) ADD_FAILURE() << "left in the old workspace: " << e.path();
}

}  // namespace
}  // namespace velmora::commands

namespace velmora::commands {
namespace {

// The editor's cue positions and its confirmation of an arrived "#!run" file
// name the room its view lists: after a switch from elsewhere they are
// refused and neither room's file changes.
TEST_F(WriterPlacement, CuePositionsAndRunConfirmationsOfAnotherRoomsViewAreRefused) {
  const fs::path room2 = workspace_ / "直播间_直播间2";
  ASSERT_TRUE(room::record_arrived_run_file(room2, "段", "go.open", "#!run\necho hi\n"));
  const std::string run_list = velmora::testing::slurp(room2 / ".run_unconfirmed.json");
  ASSERT_FALSE(run_list.empty());
  ASSERT_TRUE(call("switch_room_cmd", R"({"name":"直播间2"})").ok);
  const std::string refused = room::room_not_current_text("直播间1", "直播间2");
  Answered a = call("save_cue_geoms_merge",
                    R"({"entries":[{"cue_key":"配音/尾图.png","label":"","pos":[1,2],"size":[3,4]}],"room":"直播间1"})");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.payload, refused);
  a = call("save_cue_geometry_cmd",
           R"({"entries":[{"cue_key":"配音/尾图.png","label":"","pos":[1,2],"size":[3,4]}],"room":"直播间1"})");
  EXPECT_EQ(a.payload, refused);
  EXPECT_FALSE(fs::exists(room::cue_geometry_path(workspace_.string(), "直播间2")));
  EXPECT_FALSE(fs::exists(room::cue_geometry_path(workspace_.string(), "直播间1")));
  a = call("confirm_run_file", R"({"section":"段","file":"go.open","room":"直播间1"})");
  EXPECT_EQ(a.payload, refused);
  EXPECT_EQ(velmora::testing::slurp(room2 / ".run_unconfirmed.json"), run_list);
  // The view of the room on air: written.
  a = call("save_cue_geoms_merge",
           R"({"entries":[{"cue_key":"段/x.png","label":"","pos":[1,2],"size":[3,4]}],"room":"直播间2"})");
  EXPECT_TRUE(a.ok) << a.payload;
  EXPECT_TRUE(fs::exists(room::cue_geometry_path(workspace_.string(), "直播间2")));
}

}  // namespace
}  // namespace velmora::commands
