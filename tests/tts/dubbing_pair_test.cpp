// The dubbing's MP3 and SRT go into their section as one pair: after any
// refusal of the file system (no hard links on vfat and exFAT: EPERM; EXDEV;
// ENOSPC at each step) and after a kill at any step, a real start
// (startup::remove_crash_leftovers) finds the old pair or the new one, whole,
// and nothing of the run left in the room. Runs generate_dubbing itself with
// a speech engine that answers at once, the real ffprobe measuring, and the
// pair's moves through room::MoveSeams; the kills are SIGKILLs of a child
// process at step n, as the save's kill tests do. Then the same on a real exFAT
// volume (fusefat), where the first re-dubbing used to fail.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <iostream>

#include "fakes/fake_host.h"
#include "fakes/settings_env.h"
#include "fakes/temp_dir.h"
#include "fakes/exfat_volume.h"
#include "platform/process.h"
#include "room/file_io.h"
#include "room/room_paths.h"
#include "room/set_move.h"
#include "startup/leftovers.h"
#include "tts/dubbing.h"

namespace velmora::tts {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::write;

constexpr const char* kRoom = "r";
constexpr const char* kSection = "配音";

class OneClipEngine : public SpeechEngine {
 public:
  explicit OneClipEngine(std::string mp3) : mp3_(std::move(mp3)) {}
  Result<std::string> synthesize(const std::string&, const std::string&) override { return mp3_; }
  std::string no_audio_text() const override { return "no audio"; }

 private:
  std::string mp3_;
};

// What stands in the section before a run.
struct Before {
  const char* name;
  std::optional<std::string> mp3, srt;
};
const std::vector<Before>& befores() {
  static const std::vector<Before> b = {
      {"an older pair", "OLD MP3", "OLD SRT"},
      {"nothing dubbed yet", std::nullopt, std::nullopt},
      {"an MP3 without its SRT", "OLD MP3", std::nullopt},
  };
  return b;
}

// The seams of one run: call n of any kind (link, rename, rename_noreplace,
// the journal's write) is `hit`; `refuse` answers an errno for a call (0: made).
struct Steps {
  int calls = 0;
  std::function<int(int n, const char* kind)> refuse;
  room::MoveSeams seams() {
    room::MoveSeams s;
    const files::FileCalls& real = files::system_file_calls();
    auto wrap = [this](files::FileCalls::Call call, const char* kind) {
      return [this, call, kind](const fs::path& from, const fs::path& to) {
        if (int err = refuse ? refuse(++calls, kind) : (++calls, 0); err != 0) return err;
        return call(from, to);
      };
    };
    s.calls.link = wrap(real.link, "link");
    s.calls.rename = wrap(real.rename, "rename");
    s.calls.rename_noreplace = wrap(real.rename_noreplace, "rename_noreplace");
    s.write_journal = [this](const fs::path& p, std::string_view bytes) -> Status {
      if (int err = refuse ? refuse(++calls, "journal") : (++calls, 0); err != 0) return fail(room::os_error_text(err));
      return room::write_file_atomic(p, bytes);
    };
    return s;
  }
};

class DubbingPair : public testing::SettingsEnv {
 protected:
  void SetUp() override {
    SettingsEnv::SetUp();
    media_ = std::make_unique<testing::TempDir>();
    auto made = platform::run_process({"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                       "sine=frequency=440:duration=1", "-c:a", "libmp3lame", "-b:a", "32k",
                                       (media_->path() / "tone.mp3").string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    mp3_ = slurp(media_->path() / "tone.mp3");
    use_workspace(media_->path() / "ws");
  }

  void use_workspace(const fs::path& ws) {
    ws_ = ws;
    section_ = room::room_dir(ws_.string(), kRoom) / kSection;
    fs::create_directories(section_);
    write(section_ / "item.png", "PNG");
  }

  Result<DubbingAnswer> dub(const room::MoveSeams& seams) {
    return dub(seams, text_);
  }
  Result<DubbingAnswer> dub(const room::MoveSeams& seams, const std::string& text,
                            room::SectionFolders folders = {}) {
    DubbingSettings settings{ws_.string(), kRoom, {}};
    settings.llm.voice_source = "minimax";
    settings.llm.minimax_current = "voice-1";
    DubbingEnv env;
    env.host = &host_;
    env.durations = &durations_;
    env.cache_dir = media_->path() / "cache";
    env.engines = [this](std::string_view, const LlmConfig&) { return std::make_unique<OneClipEngine>(mp3_); };
    env.ensure_ffprobe = [] { return std::optional<fs::path>("/usr/bin/ffprobe"); };
    env.moves = seams;
    env.folders = std::move(folders);
    return generate_dubbing(settings, {kSection, "item.png", text}, env);
  }

  void set_before(const Before& b) {
    for (const char* f : {"item.mp3", "item.srt"}) fs::remove(section_ / f);
    if (b.mp3) write(section_ / "item.mp3", *b.mp3);
    if (b.srt) write(section_ / "item.srt", *b.srt);
  }

  // A start of the program on this workspace: what it does before anything reads the room.
  void real_start(const std::string& room = kRoom) {
    AppConfig config = default_app_config();
    config.workspace = ws_.string();
    config.rooms = {room};
    config.current_room = room;
    startup::remove_crash_leftovers(config);
  }

  static std::optional<std::string> content(const fs::path& p) {
    if (!fs::exists(fs::symlink_status(p))) return std::nullopt;
    return slurp(p);
  }

  // The section holds the old pair or the new one, whole, and nothing else of
  // the run; neither the room folder nor the workspace folder holds anything
  // of it. Gives true for the new pair.
  bool expect_whole(const Before& b, const std::string& where) {
    const auto mp3 = content(section_ / "item.mp3");
    const auto srt = content(section_ / "item.srt");
    const bool old_pair = mp3 == b.mp3 && srt == b.srt;
    const bool new_pair = mp3 == mp3_ && srt && srt->find(text_) != std::string::npos;
    EXPECT_TRUE(old_pair || new_pair) << where << ": mp3 " << (mp3 ? mp3->substr(0, 8) : "(none)") << ", srt "
                                      << (srt ? srt->substr(0, 20) : "(none)");
    for (const auto& e : fs::directory_iterator(section_)) {
      const std::string name = e.path().filename().string();
      EXPECT_TRUE(name == "item.png" || name == "item.mp3" || name == "item.srt") << where << ": " << name;
    }
    for (const fs::path& folder : {section_.parent_path(), ws_}) {
      for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        EXPECT_FALSE(name.starts_with(room::kMoveSetPrefix) || name.starts_with(room::kWriteTempPrefix))
            << where << ": " << name;
      }
    }
    return new_pair && !old_pair;
  }

  std::unique_ptr<testing::TempDir> media_;
  std::string mp3_;
  std::string text_ = "欢迎来到直播间。";  // the sentence of the next run
  fs::path ws_, section_;
  testing::FakeHost host_;
  ffprobe::DurationCache durations_;
};

// Without hard links (EPERM as vfat and exFAT answer, EXDEV as some network
// shares do) the replaced files are moved aside instead: re-dubbing works.
TEST_F(DubbingPair, WithoutHardLinksReDubbingStillReplacesThePair) {
  for (int err : {EPERM, EXDEV}) {
    for (const Before& b : befores()) {
      SCOPED_TRACE(std::string(b.name) + ", link answers " + room::os_error_text(err));
      set_before(b);
      Steps steps;
      steps.refuse = [err](int, const char* kind) { return std::string(kind) == "link" ? err : 0; };
      auto a = dub(steps.seams());
      ASSERT_TRUE(a) << a.error();
      EXPECT_TRUE(expect_whole(b, "answered"));
      real_start();
      EXPECT_TRUE(expect_whole(b, "after a start"));
    }
  }
}

// ENOSPC (or EPERM) at each step in turn: an answer that names the file, the
// old pair whole; a refused link alone falls back and succeeds.
TEST_F(DubbingPair, ARefusalAtEachStepLeavesTheOldPairWhole) {
  int refusals = 0;
  for (int err : {ENOSPC, EPERM}) {
    for (const Before& b : befores()) {
      for (int at = 1;; ++at) {
        SCOPED_TRACE(std::string(b.name) + ", " + room::os_error_text(err) + " at step " + std::to_string(at));
        set_before(b);
        Steps steps;
        std::string refused_kind;
        steps.refuse = [&](int n, const char* kind) {
          if (n != at) return 0;
          refused_kind = kind;
          return err;
        };
        auto a = dub(steps.seams());
        if (refused_kind.empty()) {
          ASSERT_TRUE(a) << a.error();  // past the last step
          break;
        }
        ++refusals;
        if (a) {
          EXPECT_EQ(refused_kind, "link");  // only a refused link has a way round
          EXPECT_TRUE(expect_whole(b, "answered"));
        } else {
          EXPECT_TRUE(a.error().starts_with("写配音文件失败：") || a.error().starts_with("写字幕失败："))
              << a.error();
          EXPECT_NE(a.error().find(room::os_error_text(err)), std::string::npos) << a.error();
          EXPECT_FALSE(expect_whole(b, "answered"));  // the old pair
        }
        real_start();
        EXPECT_EQ(expect_whole(b, "after a start"), static_cast<bool>(a));
      }
    }
  }
  std::cout << "[ figures  ] " << refusals << " refused steps" << std::endl;
}

// Forks a child that runs `body` and ends; gives its wait status.
template <typename F>
int run_child(F body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// A kill at step n of a run, for every n until a run completes; also with
// links refused (the moves aside), with step m refused first (the roll-back
// is killed), and with the recovery itself killed at each of its steps before
// the real start.
TEST_F(DubbingPair, AKillAtEachStepLeavesTheOldPairOrTheNewOneAfterARealStart) {
  int kills = 0, finished_by_start = 0;
  struct Mode {
    const char* name;
    bool links;
    int refuse_at;  // 0: none
  };
  for (const Mode& mode : {Mode{"links", true, 0}, Mode{"no hard links", false, 0}, Mode{"refused step 5", true, 5},
                           Mode{"no hard links, refused step 9", false, 9}}) {
    for (const Before& b : befores()) {
      for (int kill_at = 1;; ++kill_at) {
        const std::string where = std::string(mode.name) + ", " + b.name + ", kill at " + std::to_string(kill_at);
        SCOPED_TRACE(where);
        set_before(b);
        const int status = run_child([&] {
          Steps steps;
          steps.refuse = [&](int n, const char* kind) {
            if (n == kill_at) ::kill(::getpid(), SIGKILL);
            if (n == mode.refuse_at) return ENOSPC;
            return !mode.links && std::string(kind) == "link" ? EPERM : 0;
          };
          ::_exit(dub(steps.seams()) ? 0 : 1);
        });
        if (WIFEXITED(status)) break;  // the run ended before step kill_at
        ASSERT_TRUE(WIFSIGNALED(status));
        ++kills;
        real_start();
        if (expect_whole(b, where)) ++finished_by_start;
      }
    }
  }
  std::cout << "[ figures  ] " << kills << " kills, " << finished_by_start << " pairs finished by the start"
            << std::endl;
  EXPECT_GT(kills, 50);
  EXPECT_GT(finished_by_start, 10);
}

TEST_F(DubbingPair, AKillOfTheRecoveryItselfLeavesAPairTheNextStartFinishes) {
  int kills = 0;
  for (const Before& b : befores()) {
    for (int kill_at = 4;; ++kill_at) {  // a kill after the first move: the pair is half in
      set_before(b);
      int status = run_child([&] {
        Steps steps;
        steps.refuse = [&](int n, const char*) {
          if (n == kill_at) ::kill(::getpid(), SIGKILL);
          return 0;
        };
        ::_exit(dub(steps.seams()) ? 0 : 1);
      });
      if (WIFEXITED(status)) break;
      for (int recovery_kill = 1;; ++recovery_kill) {
        const std::string where =
            std::string(b.name) + ", run killed at " + std::to_string(kill_at) + ", recovery at " + std::to_string(recovery_kill);
        SCOPED_TRACE(where);
        status = run_child([&] {
          Steps steps;
          steps.refuse = [&](int n, const char*) {
            if (n == recovery_kill) ::kill(::getpid(), SIGKILL);
            return 0;
          };
          room::recover_interrupted_moves(ws_.string(), true, steps.seams());
        });
        if (WIFEXITED(status)) {
          expect_whole(b, where);
          break;
        }
        ++kills;
      }
      real_start();
      expect_whole(b, "after the start");
    }
  }
  std::cout << "[ figures  ] " << kills << " recoveries killed" << std::endl;
  EXPECT_GT(kills, 0);
}

// Where the room is when the pair lands: the run finds its section in the
// first workspace, and before the pair moves in the room is carried away.
struct Landing {
  const char* name;
  bool other_fs;        // the second workspace on /dev/shm (tmpfs)
  bool rename_only;     // the room renamed in its own workspace, not moved
};

// A kill at each step of a landing after the room moved (a rename into
// another workspace on the same file system, a copy onto another one) or was
// renamed: the real start in the workspace the settings name then finds the
// old pair or the new one, whole, in the room where it is now, and nothing of
// the run in either workspace but a set that never began. Before, the set's
// journal stayed in the first workspace: the start did not see it and the
// pair was left half in (an MP3 without its new SRT); and across file
// systems a re-dubbing failed outright (the replaced file could not be kept
// beside the set's other names).
TEST_F(DubbingPair, AKillAtEachStepOfALandingAfterTheRoomWentElsewhereLeavesAWholePair) {
  struct stat here {}, shm_st {};
  ASSERT_EQ(::stat(media_->path().c_str(), &here), 0);
  ASSERT_EQ(::stat("/dev/shm", &shm_st), 0) << "a second file system is needed: /dev/shm";
  ASSERT_NE(here.st_dev, shm_st.st_dev) << "/dev/shm is on the test folder's file system";
  testing::TempDir shm("/dev/shm");
  const fs::path first = media_->path() / "ws";
  int kills = 0, finished_by_start = 0;
  for (const Landing& landing : {Landing{"after a move, same file system", false, false},
                                 Landing{"after a move, across file systems", true, false},
                                 Landing{"after a rename of the room", false, true}}) {
    const fs::path second = landing.rename_only ? first : (landing.other_fs ? shm.path() : media_->path()) / "ws2";
    const std::string room_after = landing.rename_only ? "直播间改名" : kRoom;
    const fs::path from_room = room::room_dir(first.string(), kRoom);
    const fs::path to_room = room::room_dir(second.string(), room_after);
    for (const Before& b : befores()) {
      for (int kill_at = 1;; ++kill_at) {
        const std::string where = std::string(landing.name) + ", " + b.name + ", kill at " + std::to_string(kill_at);
        SCOPED_TRACE(where);
        fs::remove_all(from_room);
        fs::remove_all(to_room);
        fs::create_directories(second);
        use_workspace(first);
        set_before(b);
        const int status = run_child([&] {
          Steps steps;
          steps.refuse = [&](int n, const char*) {
            if (n == kill_at) ::kill(::getpid(), SIGKILL);
            return 0;
          };
          room::SectionFolders folders = room::section_folders_on_disk(first.string(), kRoom);
          folders.place = [&](const room::SectionFolderAt&, const room::PlaceFn& fn) -> Status {
            if (landing.other_fs) {
              fs::copy(from_room, to_room, fs::copy_options::recursive);
              fs::remove_all(from_room);
            } else {
              fs::rename(from_room, to_room);
            }
            return fn(to_room / kSection);
          };
          ::_exit(dub(steps.seams(), text_, folders) ? 0 : 1);
        });
        ws_ = second;
        section_ = to_room / kSection;
        if (WIFEXITED(status)) {
          EXPECT_EQ(WEXITSTATUS(status), 0) << "the landing was refused";
          EXPECT_TRUE(expect_whole(b, where + ", answered"));
          real_start(room_after);
          EXPECT_TRUE(expect_whole(b, where + ", after a start"));
          break;
        }
        ASSERT_TRUE(WIFSIGNALED(status));
        ++kills;
        // A kill before the room went: the start is in the first workspace.
        const bool went = fs::exists(section_);
        if (!went) use_workspace(first);
        real_start(went ? room_after : kRoom);
        if (expect_whole(b, where)) ++finished_by_start;
        // The first workspace keeps no set that began to move in.
        for (const auto& e : fs::directory_iterator(first)) {
          const std::string name = e.path().filename().string();
          EXPECT_FALSE(name.starts_with(room::kMoveSetPrefix) && name.ends_with(".old")) << where << ": " << name;
        }
      }
    }
  }
  std::cout << "[ figures  ] " << kills << " kills, " << finished_by_start << " pairs finished by the start"
            << std::endl;
  EXPECT_GT(finished_by_start, 10);
}

// The real thing: an exFAT volume, where link() answers EPERM. The second
// dubbing of the same file used to fail with "写配音文件失败：Operation not
// permitted"; a kill at each step of it is followed by a real start.
TEST_F(DubbingPair, ReDubbingOnAnExfatVolume) {
  testing::ExfatVolume exfat;
  if (!exfat.skip_reason().empty()) GTEST_SKIP() << exfat.skip_reason();
  use_workspace(exfat.path() / "ws");
  ASSERT_NE(::link((section_ / "item.png").c_str(), (section_ / "probe").c_str()), 0);
  EXPECT_EQ(errno, EPERM);
  for (int round = 0; round < 2; ++round) {
    auto a = dub({});
    ASSERT_TRUE(a) << "dubbing " << round + 1 << ": " << a.error();
    EXPECT_EQ(slurp(section_ / "item.mp3"), mp3_);
  }
  const Before pair{"the first dubbing's pair", slurp(section_ / "item.mp3"), slurp(section_ / "item.srt")};
  text_ = "第二次配音。";
  int kills = 0;
  for (int kill_at = 1;; ++kill_at) {
    SCOPED_TRACE("kill at " + std::to_string(kill_at));
    const int status = run_child([&] {
      Steps steps;
      steps.refuse = [&](int n, const char*) {
        if (n == kill_at) ::kill(::getpid(), SIGKILL);
        return 0;
      };
      ::_exit(dub(steps.seams()) ? 0 : 1);
    });
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
      break;
    }
    ++kills;
    real_start();
    expect_whole(pair, "after a start");
  }
  EXPECT_GT(kills, 5);
}

}  // namespace
}  // namespace velmora::tts
