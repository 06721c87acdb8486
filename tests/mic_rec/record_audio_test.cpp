// Microphone clean-up with the real ffmpeg: WAV recordings made with lavfi at
// test time, a zero-weight model generated from the shipped one's layout (and
// one run of the real model), a per-user folder whose path needs escaping in
// ffmpeg's filter syntax, names, collisions and every failure's leftovers.
#include "mic_rec/record_audio.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>

#include "commands/all_commands.h"
#include "commands/table_dispatcher.h"
#include "fakes/fake_host.h"
#include "fakes/env_guard.h"
#include "fakes/eventually.h"
#include "fakes/exfat_volume.h"
#include "fakes/hanging_tool.h"
#include "lib/base64.h"
#include "lib/file_io.h"
#include "platform/process.h"
#include "state/app_state.h"

namespace velmora::mic_rec {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The shipped model's layout with every weight 0: header and layer-size lines
// are kept, every longer line of numbers becomes zeros.
std::string zero_weight_model() {
  std::istringstream in{std::string(builtin_noise_model())};
  std::string line, out;
  bool first = true;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    if (first || w.size() <= 5) {
      out += line + "\n";
    } else {
      for (size_t i = 0; i < w.size(); ++i) out += i ? " 0" : "0";
      out += "\n";
    }
    first = false;
  }
  return out;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

struct Probe {
  std::string sample_rate, channels, codec;
  double seconds = -1;
};

Probe probe(const fs::path& p) {
  auto r = platform::run_process({"ffprobe", "-v", "error", "-show_entries",
                                  "stream=sample_rate,channels,codec_name:format=duration", "-of",
                                  "default=noprint_wrappers=1", p.string()});
  Probe out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "sample_rate") out.sample_rate = v;
    if (k == "channels") out.channels = v;
    if (k == "codec_name") out.codec = v;
    if (k == "duration") out.seconds = std::stod(v);
  }
  return out;
}

class RecordAudio : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tone_ = new std::string(make_wav("if(between(t\\,1\\,2)\\,0.5*sin(2*PI*440*t)\\,0)"));
    silence_ = new std::string(make_wav("0"));
  }
  static void TearDownTestSuite() {
    delete tone_;
    delete silence_;
  }
  // Three seconds of mono 16-bit WAV at 44.1 kHz, as base64.
  static std::string make_wav(const std::string& expr) {
    std::string tmpl = (fs::temp_directory_path() / "velmora-wav-XXXXXX").string();
    fs::path dir = ::mkdtemp(tmpl.data());
    auto r = platform::run_process({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                    "aevalsrc=" + expr + ":s=44100:d=3", "-ac", "1", "-c:a", "pcm_s16le",
                                    (dir / "a.wav").string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string bytes = slurp(dir / "a.wav");
    fs::remove_all(dir);
    return base64_encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }

  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "velmora-rec-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    // A per-user folder whose path needs ffmpeg's escaping.
    env_.set("XDG_CONFIG_HOME", (root_ / "cfg :,'\\ [x]").string());
    env_.set("PATH", "/usr/bin:/bin");
    place_ = {(root_ / "ws").string(), "直播间1"};
    section_ = root_ / "ws/直播间_直播间1/s1";
    model_ = zero_weight_model();
  }
  void TearDown() override { fs::remove_all(root_); }

  Result<std::string> record(const std::string& name, const std::string& audio) {
    return record_audio(place_, "s1", name, audio, RecordOptions{model_});
  }

  static std::string* tone_;
  static std::string* silence_;
  testing::EnvGuard env_;
  fs::path root_;
  RecordPlace place_;
  fs::path section_;
  std::string model_;
};

std::string* RecordAudio::tone_ = nullptr;
std::string* RecordAudio::silence_ = nullptr;

TEST_F(RecordAudio, ToneBetweenSilencesBecomesACleanMonoMp3UnderAFreeName) {
  fs::create_directories(section_);
  std::ofstream(section_ / "abcd.mp3") << "taken";
  std::ofstream(section_ / "abcd-2.mp3") << "taken";
  auto r = record(" a?b:c,d ", *tone_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "abcd-3.mp3");
  Probe p = probe(section_ / *r);
  EXPECT_EQ(p.codec, "mp3");
  EXPECT_EQ(p.sample_rate, "44100");
  EXPECT_EQ(p.channels, "1");
  EXPECT_GE(p.seconds, 0.9);
  EXPECT_LE(p.seconds, 1.8);
  EXPECT_EQ(names_in(section_), (std::vector<std::string>{"abcd-2.mp3", "abcd-3.mp3", "abcd.mp3"}));
  EXPECT_EQ(slurp(section_ / "abcd.mp3"), "taken");
  // The model went to the per-user folder, whose path holds : , ' \ [ ].
  EXPECT_EQ(slurp(noise_model_path()), model_);
  EXPECT_NE(noise_model_path().string().find(":,'\\ [x]"), std::string::npos);
}

TEST_F(RecordAudio, FailuresLeaveNothingInTheSection) {
  struct Case {
    const char* what;
    std::string section;
    std::string name;
    std::string audio;
    std::string error;  // prefix
  };
  const Case cases[] = {
      {"silence throughout", "s1", "静", *silence_, "处理后为空（可能整段静音）"},
      {"not a recording", "s1", "坏", "aGVsbG8gd29ybGQ=", "ffmpeg 处理录音失败: "},
      {"not base64", "s1", "x", "@@@", "录音解码失败: "},
      {"empty recording", "s1", "x", "", "录音为空"},
      {"forbidden characters only", "s1", " ?*: ", *tone_, "文件名不能为空"},
      {"only an ending", "s1", ".mp3", *tone_, "文件名不能为空"},
      {"section outside the room", "../s1", "x", *tone_, "非法小节目录："},
      // Never made here: a folder no section names yet is refused.
      {"section folder missing", "s2", "x", *tone_, "小节目录「s2」不存在：请先保存直播间再试。"},
  };
  fs::create_directories(section_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = record_audio(place_, c.section, c.name, c.audio, RecordOptions{model_});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
    EXPECT_TRUE(names_in(section_).empty());
    EXPECT_EQ(names_in(section_.parent_path()), std::vector<std::string>{"s1"});  // no temporary left
    EXPECT_EQ(names_in(root_ / "ws"), std::vector<std::string>{"直播间_直播间1"});
  }
  EXPECT_FALSE(fs::exists(root_ / "ws/直播间_直播间1/x"));
  EXPECT_FALSE(fs::exists(root_ / "ws/s1"));

  // ffmpeg is looked up on PATH only; the download folder does not count.
  fs::create_directories(root_ / "empty");
  env_.set("PATH", (root_ / "empty").string());
  auto r = record("x", *tone_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "未找到 ffmpeg（录音降噪需要它）；请安装 sudo apt install ffmpeg");
}

// An ffmpeg that does not end, in the clean-up or in the check of its result
// (the real ffmpeg does the clean-up): killed with its child at the bound,
// the recording fails and leaves nothing in the section or running.
TEST_F(RecordAudio, AnFfmpegThatDoesNotEndFailsTheRecordingAtItsBound) {
  fs::create_directories(section_);
  testing::HangingTool tool(root_ / "hang", "ffmpeg");
  struct Case {
    const char* what;
    std::string others;  // what the stand-in runs for every run but the check ("-progress")
    int limit_ms;        // room for the real clean-up where it runs
  };
  const std::string hang = "'" + tool.path().string() + "'";
  const Case cases[] = {
      {"the clean-up", "exec " + hang, 300},
      {"the check of its result", "exec /usr/bin/ffmpeg \"$@\"", 20000},
  };
  fs::create_directories(root_ / "bin");
  env_.set("PATH", (root_ / "bin").string() + ":/usr/bin:/bin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tool.reset();
    std::ofstream(root_ / "bin" / "ffmpeg") << "#!/bin/sh\ncase \"$*\" in\n*-progress*) exec " << hang
                                            << " ;;\n*) " << c.others << " ;;\nesac\n";
    fs::permissions(root_ / "bin" / "ffmpeg", fs::perms::owner_all);
    RecordOptions options{model_};
    options.ffmpeg_limit = std::chrono::milliseconds(c.limit_ms);
    auto run = std::async(std::launch::async, [&] { return record_audio(place_, "s1", "挂起", *tone_, options); });
    const bool ended = testing::eventually(
        [&] { return run.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    if (!ended) platform::kill_running_children();
    ASSERT_TRUE(ended) << "the recording waited past its bound";
    auto r = run.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(testing::eventually([&] { return tool.gone(); })) << "ffmpeg or its child is left";
    EXPECT_TRUE(names_in(section_).empty());
    EXPECT_EQ(names_in(section_.parent_path()), std::vector<std::string>{"s1"});
  }
}

TEST_F(RecordAudio, RealModelCleansTheTone) {
  fs::create_directories(section_);
  auto r = record_audio(place_, "s1", "真模型.wav.mp3", *tone_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "真模型.mp3");
  Probe p = probe(section_ / *r);
  EXPECT_GE(p.seconds, 0.9);
  EXPECT_LE(p.seconds, 1.8);
  EXPECT_EQ(slurp(noise_model_path()), builtin_noise_model());
}

// A save renames the section's folder (or the section goes with its folder)
// while ffmpeg runs: the recording lands in the folder under its new name, or
// the command fails saying so; the old name is never made again and nothing
// is left in the room folder.
TEST_F(RecordAudio, ASaveWhileFfmpegRunsMovesTheRecordingWithTheSection) {
  struct Case {
    const char* name;
    bool delete_section;
  };
  for (const Case& c : {Case{"renamed", false}, Case{"deleted", true}}) {
    SCOPED_TRACE(c.name);
    fs::create_directories(section_);
    std::vector<Section> sections(1);
    sections[0].path = "s1";
    RecordOptions o{model_};
    o.folders.find = [&](const std::string& p) {
      return room::find_section_folder(place_.workspace, place_.room, sections, p);
    };
    o.folders.place = [&](const room::SectionFolderAt& at, const room::PlaceFn& fn) -> Status {
      // The save, between the start and the end.
      if (c.delete_section) {
        fs::remove_all(section_);
        sections.clear();
      } else {
        fs::rename(section_, section_.parent_path() / "s1改");
        sections[0].path = "s1改";
      }
      auto now = room::section_folder_now(place_.workspace, place_.room, sections, at);
      if (!now) return fail(now.error());
      return fn(*now);
    };
    auto r = record_audio(place_, "s1", "录", *tone_, o);
    EXPECT_FALSE(fs::exists(section_));
    if (c.delete_section) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), room::kSectionGoneText);
      EXPECT_TRUE(names_in(section_.parent_path()).empty());
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(names_in(section_.parent_path() / "s1改"), std::vector<std::string>{"录.mp3"});
      EXPECT_EQ(names_in(section_.parent_path()), std::vector<std::string>{"s1改"});
      fs::remove_all(section_.parent_path() / "s1改");
    }
  }
}

// The take lands by a move that never replaces and needs no hard links: what
// each answer of the file system leads to, then the real thing on exFAT.
TEST_F(RecordAudio, TheTakeMovesInWithoutHardLinksAndNeverReplaces) {
  struct Case {
    const char* what;
    std::function<int(int n)> noreplace;  // renameat2's answer for its call n (0: the real call)
    std::function<int(int n)> rename;     // rename's answer for its call n (0: the real call)
    std::string answer;                   // the file, or the error's beginning
  };
  const Case cases[] = {
      {"renameat2 works", nullptr, nullptr, "录.mp3"},
      {"renameat2 unsupported (EINVAL): the name is claimed, then renamed over",
       [](int) { return EINVAL; }, nullptr, "录.mp3"},
      {"the name taken meanwhile: the next number", [](int n) { return n == 1 ? EEXIST : 0; }, nullptr, "录-2.mp3"},
      {"unsupported, and the rename finds no space", [](int) { return EINVAL; }, [](int) { return ENOSPC; },
       "保存录音失败: " + files::os_reason_text(ENOSPC)},
      {"the move refused", [](int) { return EPERM; }, nullptr, "保存录音失败: " + files::os_reason_text(EPERM)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(section_);
    fs::create_directories(section_);
    RecordOptions o{model_};
    int noreplace_calls = 0, rename_calls = 0;
    const files::FileCalls& real = files::system_file_calls();
    o.calls.rename_noreplace = [&](const fs::path& from, const fs::path& to) {
      const int err = c.noreplace ? c.noreplace(++noreplace_calls) : 0;
      return err ? err : real.rename_noreplace(from, to);
    };
    o.calls.rename = [&](const fs::path& from, const fs::path& to) {
      const int err = c.rename ? c.rename(++rename_calls) : 0;
      return err ? err : real.rename(from, to);
    };
    auto r = record_audio(place_, "s1", "录", *tone_, o);
    if (c.answer.ends_with(".mp3")) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.answer);
      EXPECT_EQ(names_in(section_), std::vector<std::string>{c.answer});
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.answer);
      EXPECT_TRUE(names_in(section_).empty());  // no claim, no take
    }
    EXPECT_EQ(names_in(section_.parent_path()), std::vector<std::string>{"s1"});  // nothing staged is left
    EXPECT_EQ(names_in(root_ / "ws"), std::vector<std::string>{"直播间_直播间1"});
  }

  testing::ExfatVolume exfat;
  if (!exfat.skip_reason().empty()) GTEST_SKIP() << exfat.skip_reason();
  place_.workspace = (exfat.path() / "ws").string();
  const fs::path section = exfat.path() / "ws/直播间_直播间1/s1";
  fs::create_directories(section);
  for (const char* expected : {"录.mp3", "录-2.mp3"}) {
    auto r = record("录", *tone_);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, expected);
  }
  EXPECT_EQ(names_in(section), (std::vector<std::string>{"录-2.mp3", "录.mp3"}));
  EXPECT_EQ(names_in(section.parent_path()), std::vector<std::string>{"s1"});
  EXPECT_EQ(names_in(exfat.path() / "ws"), std::vector<std::string>{"直播间_直播间1"});
}

TEST(RecordingNames, CleaningTable) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  };
  const Case cases[] = {
      {" a?b:c,d ", "abcd"},   {"x.mp3", "x"},        {"x.wav.mp3", "x"},  {"x.MP3", "x.MP3"},
      {"x.mp3.wav", "x.mp3"},  {"\"*/<>|\\", nullptr}, {"  ", nullptr},    {".mp3", nullptr},
      {".wav.mp3", nullptr},   {"旁白 1", "旁白 1"},
  };
  for (const Case& c : cases) {
    auto r = clean_recording_name(c.in);
    if (c.out) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.out) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error(), "文件名不能为空");
    }
  }
}

TEST(NoiseModel, ShippedModelAndDigestComparison) {
  EXPECT_EQ(builtin_noise_model().size(), 296861u);
  EXPECT_EQ(builtin_noise_model().substr(0, 31), "rnnoise-nu model file version 1");

  std::string tmpl = (fs::temp_directory_path() / "velmora-model-XXXXXX").string();
  fs::path dir = ::mkdtemp(tmpl.data());
  const fs::path p = dir / "m.rnnn";
  const std::string model = "rnnoise-nu model file version 1\n1 2 3\n";
  ASSERT_TRUE(ensure_noise_model(p, model));
  EXPECT_EQ(slurp(p), model);
  // Same size, other content: rewritten.
  std::string other = model;
  other[33] = '9';
  std::ofstream(p, std::ios::binary) << other;
  ASSERT_TRUE(ensure_noise_model(p, model));
  EXPECT_EQ(slurp(p), model);
  // An intact file is reused as it is (same inode).
  auto inode = [&] {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_ino;
  };
  auto before = inode();
  ASSERT_TRUE(ensure_noise_model(p, model));
  EXPECT_EQ(inode(), before);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"m.rnnn"});
  fs::remove_all(dir);
}

TEST(NoiseModel, FilterPathEscaping) {
  struct Case {
    const char* path;
    const char* escaped;
  };
  const Case cases[] = {
      {"/plain/m.rnnn", "/plain/m.rnnn"},
      {"/a:b", R"(/a\\:b)"},
      {"/a'b", R"(/a\\\'b)"},
      {R"(/a\b)", R"(/a\\\\b)"},
      {"/a,b;c", R"(/a\,b\;c)"},
      {"/a[b]", R"(/a\[b\])"},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_filter_path(c.path), c.escaped) << c.path;
  EXPECT_EQ(filter_chain("/m"),
            "aresample=48000,highpass=f=80,arnndn=m=/m,afftdn=nr=25:nf=-30,"
            "silenceremove=start_periods=1:start_threshold=-40dB:start_silence=0.3:detection=peak,areverse,"
            "silenceremove=start_periods=1:start_threshold=-40dB:start_silence=0.3:detection=peak,areverse,"
            "loudnorm=I=-16:TP=-1.5:LRA=11");
}

// The command row runs on the workers, not the main thread, and takes (state) and its keys.
TEST(RecordAudioRow, RunsOnTheBlockingSide) {
  commands::CommandTable table;
  commands::add_all_commands(table);
  testing::FakeHost host;
  AppConfig config;
  config.workspace = "/nonexistent-workspace";
  Room room;
  room.name = "r";
  AppState state(config, room, RoomSettings{}, MaterialStates{});
  commands::CommandEnv env;
  env.host = &host;
  env.find_state = [&] { return &state; };
  std::vector<std::string> used;
  commands::TableDispatcher d(std::move(table), env, [&](std::function<void()> fn) {
    used.push_back("worker");
    fn();
    return true;
  });
  std::string answer;
  ASSERT_TRUE(d.invoke("record_audio", R"({"sectionPath":"s","filename":"x"})", "settings",
                       [&](bool, std::string payload) { answer = payload; }));
  EXPECT_EQ(used, std::vector<std::string>{"worker"});  // handed to the workers, not run on the main thread
  EXPECT_EQ(answer, commands::missing_key_text("record_audio", "audioBase64"));
  ASSERT_TRUE(d.invoke("record_audio", R"({"sectionPath":"s","filename":" ? ","audioBase64":""})", "settings",
                       [&](bool, std::string payload) { answer = payload; }));
  EXPECT_EQ(answer, "文件名不能为空");
}

}  // namespace
}  // namespace velmora::mic_rec
