#include "fakes/eventually.h"
#include "asr/local_whisper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "fakes/python_env.h"
#include "fakes/test_paths.h"
#include "platform/process.h"

namespace velmora::asr {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using subtitle::SubWord;
using testing::PythonEnv;
using testing::slurp;

constexpr const char* kRealPython = "/usr/bin/python3";

// True while `pid` runs (a zombie waiting for its reaper counts as ended).
bool running(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

// The real python3 (named by VELMORA_PYTHON) with the stub faster_whisper on PYTHONPATH.
class SidecarTest : public PythonEnv {
 protected:
  void SetUp() override {
    PythonEnv::SetUp();
    set_env("VELMORA_PYTHON", kRealPython);
    set_env("PYTHONPATH", (fs::path(velmora::testing::data_dir()) / "stub").string());
    set_env("STUB_LOG", (root() / "stub.log").string());
    set_env("STUB_PIDS", (root() / "stub.pids").string());
    testing::write(audio(), "ID3 not really audio");
  }
  fs::path audio() const { return root() / "录音 1.mp3"; }
  // The sidecar and the sleep it started, once the hanging stub wrote them.
  std::pair<pid_t, pid_t> hanging_pids() const {
    (void)velmora::testing::eventually([&] { return fs::exists(root() / "stub.pids"); });
    std::istringstream pids(slurp(root() / "stub.pids"));
    pid_t sidecar = 0, child = 0;
    pids >> sidecar >> child;
    return {sidecar, child};
  }
  std::vector<json> stub_log() const {
    std::vector<json> out;
    std::ifstream in(root() / "stub.log");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
};

TEST_F(SidecarTest, RealPythonRunsTheEmbeddedScriptWithTheTranscriptionSettings) {
  auto words = recognize_local_whisper(audio(), std::nullopt, "large-v3");
  ASSERT_TRUE(words) << words.error();
  EXPECT_EQ(*words, (std::vector<SubWord>{{"你好", 0, 0.5}, {"世界", 0.5, 1.2}, {"", 1.2, 1.2}, {"没有词", 2.0, 3.5}}));
  EXPECT_EQ(slurp(app_dir() / "whisper_sidecar.py"), sidecar_script());
  auto log = stub_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], json::parse(R"({"call":"load","model":"large-v3","device":"auto","compute_type":"auto","kmp":"TRUE"})"));
  EXPECT_EQ(log[1], json::parse(R"({"call":"transcribe","audio":")" + audio().string() +
                                R"(","language":"zh","beam_size":5,"word_timestamps":true,"vad_filter":true,)"
                                R"("vad_parameters":{"min_silence_duration_ms":200}})"));
}

TEST_F(SidecarTest, BlankModelAsksForSmallAndAnOldScriptIsReplaced) {
  testing::write(app_dir() / "whisper_sidecar.py", "raise SystemExit(3)\n");
  ASSERT_TRUE(recognize_local_whisper(audio(), std::nullopt, "  "));
  EXPECT_EQ(stub_log()[0]["model"], "small");
  EXPECT_EQ(sidecar_request("/a b.wav", ""), "{\"audio\":\"/a b.wav\",\"language\":\"zh\",\"model\":\"small\"}\n");
  EXPECT_EQ(sidecar_request("/x", " medium "), "{\"audio\":\"/x\",\"language\":\"zh\",\"model\":\" medium \"}\n");
}

TEST_F(SidecarTest, FailuresOfTheRecognitionAreTheUsersTexts) {
  struct Case {
    const char* mode;
    std::string error;
  };
  const Case cases[] = {{"raise", "本地识别：RuntimeError: boom"}, {"empty", "本地识别无词级结果（音频静音/过短）"}};
  for (const auto& c : cases) {
    set_env("STUB_MODE", c.mode);
    auto r = recognize_local_whisper(audio(), std::nullopt, "small");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(SidecarTest, TimeOutKillsTheSidecarAndWhatItStarted) {
  set_env("STUB_MODE", "hang");
  // The limit must pass while the sidecar hangs with its child started. On a
  // loaded machine python may not get that far within a short limit (no
  // pids written): the call is then made again with a limit twice as long.
  for (std::chrono::milliseconds limit{2000};; limit *= 2) {
    fs::remove(root() / "stub.pids");
    LocalOptions opts;
    opts.time_limit = limit;
    auto r = recognize_local_whisper(audio(), std::nullopt, "small", opts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "本地识别超时（可能在下模型，稍后重试）");
    if (fs::exists(root() / "stub.pids")) break;
    ASSERT_LT(limit, std::chrono::seconds(60)) << "the sidecar never started its child";
  }
  std::istringstream pids(slurp(root() / "stub.pids"));
  pid_t sidecar = 0, child = 0;
  pids >> sidecar >> child;
  ASSERT_GT(sidecar, 0);
  ASSERT_GT(child, 0);
  EXPECT_FALSE(running(sidecar));  // reaped before the call answered
  // The sleep it started was killed with it; a killed orphan ends (and is
  // reaped by init) a moment after the signal, so give it that moment.
  EXPECT_TRUE(velmora::testing::eventually([&] { return !running(child); }));
}

// A killed orphan ends (and is reaped by init) a moment after the signal.
bool ends_soon(pid_t pid) {
  return velmora::testing::eventually([&] { return !running(pid); });
}

// The program ending in any way closes the lifeline's write end, and the
// sidecar takes its whole group down at once, whatever it was doing. Here the
// test is the parent: it lets go of the lifeline without killing anything.
TEST_F(SidecarTest, AnAbandonedSidecarEndsWithWhatItStarted) {
  ASSERT_TRUE(recognize_local_whisper(audio(), std::nullopt, "small"));  // writes the script
  set_env("STUB_MODE", "hang");
  set_env(std::string(kLifelineEnv).c_str(), "3");
  int request[2], lifeline[2];
  ASSERT_EQ(::pipe2(request, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(lifeline, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, request[0], 0);
  posix_spawn_file_actions_adddup2(&actions, lifeline[0], 3);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  const std::string script = (app_dir() / "whisper_sidecar.py").string();
  char* argv[] = {const_cast<char*>(kRealPython), const_cast<char*>(script.c_str()), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, kRealPython, &actions, &attr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(request[0]);
  ::close(lifeline[0]);
  const std::string line = sidecar_request(audio(), "small");
  ASSERT_EQ(::write(request[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ::close(request[1]);  // the request is all there is, as the product sends it

  auto [sidecar, child] = hanging_pids();
  ASSERT_EQ(sidecar, pid);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(running(child));
  ::close(lifeline[1]);
  int status = 0;
  pid_t reaped = 0;
  (void)velmora::testing::eventually([&] { return (reaped = ::waitpid(pid, &status, WNOHANG)) != 0; });
  if (reaped == 0) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the sidecar outlived its lifeline";
  }
  EXPECT_TRUE(WIFSIGNALED(status) || WEXITSTATUS(status) != 0);
  EXPECT_TRUE(ends_soon(child));
}

// The program's way out kills the children running now: the recognition
// answers at once and leaves nothing behind.
TEST_F(SidecarTest, TheProgramsWayOutKillsARunningRecognition) {
  set_env("STUB_MODE", "hang");
  auto recognition = std::async(std::launch::async, [&] { return recognize_local_whisper(audio(), std::nullopt, "small"); });
  auto [sidecar, child] = hanging_pids();
  ASSERT_GT(sidecar, 0);
  ASSERT_GT(child, 0);
  platform::kill_running_children();
  ASSERT_EQ(recognition.wait_for(std::chrono::seconds(60)), std::future_status::ready);  // only a kill that missed waits this long
  auto r = recognition.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "本地识别已取消");
  EXPECT_FALSE(running(sidecar));  // reaped before the call answered
  EXPECT_TRUE(ends_soon(child));
  // Only the children running then: the next recognition runs.
  set_env("STUB_MODE", "words");
  EXPECT_TRUE(recognize_local_whisper(audio(), std::nullopt, "small"));
}

TEST_F(SidecarTest, TheScriptSpeaksItsLineProtocol) {
  ASSERT_TRUE(recognize_local_whisper(audio(), std::nullopt, "small"));  // writes the script
  const std::string input =
      "\n   \n{not json\n{\"cmd\":\"load\"}\n{\"cmd\":\"load\",\"model\":null}\n{\"model\":\"small\"}\n"
      "{\"audio\":\"\"}\n{\"audio\":\"" + audio().string() + "\",\"model\":\"\"}\n";
  auto run = platform::run_process({kRealPython, (app_dir() / "whisper_sidecar.py").string()}, input);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::vector<std::string> lines;
  std::istringstream out(run.out);
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 6u) << run.out;
  EXPECT_TRUE(lines[0].starts_with(R"({"error": "bad request json: )")) << lines[0];
  EXPECT_EQ(lines[1], R"({"ok": true})");
  EXPECT_EQ(lines[2], R"({"ok": true})");
  EXPECT_EQ(lines[3], R"({"error": "缺少 audio 参数"})");
  EXPECT_EQ(lines[4], R"({"error": "缺少 audio 参数"})");
  EXPECT_TRUE(lines[5].starts_with("{\"words\": [{\"text\": \"你好")) << lines[5];
  EXPECT_EQ(run.out.find('\r'), std::string::npos);
  // One load for the whole run: the model stays while its size does not change.
  size_t loads = 0;
  for (const auto& e : stub_log()) loads += e["call"] == "load";
  EXPECT_EQ(loads, 2u);  // the recognition above, then this process's first load
  EXPECT_NE(run.err.find("[whisper_sidecar] 加载模型 small …（device/compute=auto）"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("[whisper_sidecar] 模型 small 就绪，常驻内存"), std::string::npos);
}

// Stand-in interpreters that print canned output: the reply reading.
class ReplyTest : public PythonEnv {};

TEST_F(ReplyTest, TheFirstBraceLineIsTheReply) {
  struct Case {
    const char* name;
    std::string output;
    std::string error;  // empty: the two words
  };
  const Case cases[] = {
      {"log then words", "loading…\n  {\"words\":[{\"text\":\"a\",\"start\":0,\"end\":1},{\"text\":\"b\",\"start\":1,\"end\":2.5}],\"x\":1}  \n{\"error\":\"later\"}\n", ""},
      {"log only", "[whisper_sidecar] 加载模型\nDownloading…\n", "本地识别无输出（faster-whisper 未就绪或首次在下模型，稍后重试）"},
      {"nothing", "", "本地识别无输出（faster-whisper 未就绪或首次在下模型，稍后重试）"},
      {"empty words", "log\n{\"words\":[]}\n", "本地识别无词级结果（音频静音/过短）"},
      {"no words member", "{\"other\":1}\n", "本地识别无词级结果（音频静音/过短）"},
      {"words and error", "{\"words\":[{\"text\":\"a\",\"start\":0,\"end\":1}],\"error\":\"显存不足\"}\n", "本地识别：显存不足"},
      {"bad JSON", "{\"words\": [\n", "解析本地识别输出失败："},
      {"word without end", "{\"words\":[{\"text\":\"a\",\"start\":0}]}\n", "解析本地识别输出失败："},
      {"not UTF-8", "\xff\xfe{\"words\":[]}\n", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write(root() / "out.txt", c.output);
    stand_in(bin() / "python3", "[ \"$1\" = -c ] && echo PYWOK && exit 0\n/bin/cat > /dev/null\n/bin/cat \"" +
                                    (root() / "out.txt").string() + "\"");
    auto r = recognize_local_whisper(root() / "a.wav", std::nullopt, "small");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, (std::vector<SubWord>{{"a", 0, 1}, {"b", 1, 2.5}}));
    } else {
      ASSERT_FALSE(r);
      if (c.error.ends_with("："))
        EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
      else
        EXPECT_EQ(r.error(), c.error);
    }
  }
  // The request went to standard input as one line.
  stand_in(bin() / "python3", "[ \"$1\" = -c ] && echo PYWOK && exit 0\nread line\necho \"{\\\"error\\\":$line}\"");
  auto echoed = recognize_local_whisper("/x/a.wav", std::nullopt, "tiny");
  ASSERT_FALSE(echoed);
  EXPECT_EQ(echoed.error(), "解析本地识别输出失败：" + read_sidecar_out("{\"error\":{\"audio\":\"/x/a.wav\",\"language\":\"zh\",\"model\":\"tiny\"}}").error());
}

TEST_F(ReplyTest, NoInterpreterWithFasterWhisper) {
  plain_python(bin() / "python3");
  auto r = recognize_local_whisper(root() / "a.wav", std::string("   "), "small");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "未找到本地识别引擎（含 faster-whisper 的 Python）。装了Trelvik就自带；或到「大模型设置 → 语音识别」改用火山/阿里云端识别（无需本地）");
  EXPECT_FALSE(fs::exists(app_dir() / "whisper_sidecar.py"));
}

}  // namespace
}  // namespace velmora::asr
