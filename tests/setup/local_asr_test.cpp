#include "fakes/eventually.h"
#include "setup/local_asr.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "fakes/fake_host.h"
#include "fakes/python_env.h"
#include "lib/file_io.h"

namespace velmora::setup {
namespace {

namespace fs = std::filesystem;
using testing::FakeHost;
using testing::PythonEnv;

class LocalAsrEnv : public PythonEnv {
 protected:
  fs::path venv_py() const { return app_dir() / "pyenv" / "bin" / "python"; }
  // The fixed candidates outside the private folder that the probe also tries.
  static std::vector<fs::path> fixed() {
    return {"/opt/homebrew/bin/python3", "/usr/local/bin/python3", "/usr/bin/python3"};
  }
};

TEST_F(LocalAsrEnv, CandidatesComeInTheirOrder) {
  plain_python(bin() / "python3");
  plain_python(bin() / "python");
  set_env("QORN_PYTHON", "  /q/python ");
  set_env("VELMORA_PYTHON", "   ");  // blank: not a candidate
  for (const char* conda : {"miniconda3", "anaconda3", "miniforge3"}) {
    fs::create_directories(home() / conda / "envs" / "asr");
    // Folders under envs give candidates; a plain file there must not.
    testing::write(home() / conda / "envs" / "notes.txt", "not a folder");
  }
  // The order is preference, private venv, variable, PATH, fixed folders, pyenv, then each conda
  // root before its environments: 15 entries here. Entries such as /my/python need not exist,
  // since the probe passes over what cannot start. The preference is trimmed, but the value of
  // QORN_PYTHON is not.
  std::vector<fs::path> expected = {"/my/python", venv_py(), "  /q/python ", bin() / "python3", bin() / "python"};
  for (const auto& p : fixed()) expected.push_back(p);
  expected.push_back(home() / ".pyenv/shims/python3");
  for (const char* conda : {"miniconda3", "anaconda3", "miniforge3"}) {
    expected.push_back(home() / conda / "bin/python3");
    expected.push_back(home() / conda / "envs" / "asr" / "bin/python3");
  }
  EXPECT_EQ(python_candidate_paths(std::string(" /my/python\t")), expected);
  expected.erase(expected.begin());
  EXPECT_EQ(python_candidate_paths(std::nullopt), expected);
  EXPECT_EQ(preferred_python("  \t"), std::nullopt);
  // preferred_python rejects blank text and returns the rest untrimmed; the trimming seen above
  // happens when the list is built.
  EXPECT_EQ(preferred_python(" /p "), std::optional<std::string>(" /p "));
}

TEST_F(LocalAsrEnv, ProbeTriesEveryCandidateUntilFasterWhisperImports) {
  plain_python(root() / "preferred" / "python3");
  whisper_python(root() / "qorn" / "python3");
  set_env("QORN_PYTHON", (root() / "qorn" / "python3").string());
  auto found = probe_faster_whisper((root() / "preferred" / "python3").string());
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, root() / "qorn" / "python3");
  // The preference was run first, with the probe's arguments; the missing venv
  // interpreter could not start and was passed over.
  auto log = runs();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], (root() / "preferred" / "python3").string() + " -c import faster_whisper; print('PYWOK')");
  EXPECT_EQ(log[1], (root() / "qorn" / "python3").string() + " -c import faster_whisper; print('PYWOK')");
}

TEST_F(LocalAsrEnv, AHangingInterpreterIsCutOffAndTheNextOneTried) {
  stand_in(root() / "hang" / "python3", "exec /bin/sleep 600");
  whisper_python(bin() / "python3");
  set_env("QORN_PYTHON", (root() / "hang" / "python3").string());
  // The limit holds every probe, the healthy one's too: far longer than a
  // shell script takes to answer on a busy machine (a sanitized build forks
  // slowly), far below the hang, which waits it out.
  ProbeLimits limits;
  limits.probe = std::chrono::seconds(20);
  auto t0 = std::chrono::steady_clock::now();
  auto found = probe_faster_whisper(std::nullopt, limits);
  // One cut-off probe costs 20 s and the sleep lasts 600 s, so a time under 300 s shows that the
  // hang was not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(300));
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, bin() / "python3");
}

TEST_F(LocalAsrEnv, ReportsWhatIsFound) {
  // venv interpreter with faster-whisper.
  whisper_python(venv_py());
  // any_python is null once faster-whisper was found. The J delimiter is needed because the text
  // holds a bracket followed by a quote, which would end a plain raw string.
  EXPECT_EQ(asr_env_json(detect_local_asr(std::nullopt, "small")),
            R"({"whisper":{"found":true,"path":")" + venv_py().string() +
                R"J(","kind":"faster-whisper (python)"},"model":{"found":false,"path":null,"kind":null},"any_python":null})J");
  // faster-whisper nowhere, python3 on PATH: that is any_python.
  fs::remove_all(app_dir() / "pyenv");
  plain_python(bin() / "python3");
  EXPECT_EQ(asr_env_json(detect_local_asr(std::nullopt, "small")),
            R"J({"whisper":{"found":false,"path":null,"kind":"faster-whisper (python)"},)J"
            R"("model":{"found":false,"path":null,"kind":null},"any_python":")" +
                (bin() / "python3").string() + R"("})");
  // A candidate whose name lacks "python" is never any_python.
  set_env("QORN_PYTHON", (root() / "py3").string());
  plain_python(root() / "py3");
  // QORN_PYTHON comes before PATH in the candidate order, so py3 would win if its name were not
  // looked at.
  EXPECT_EQ(first_usable_python(), bin() / "python3");
}

TEST_F(LocalAsrEnv, ModelLookupSearchesTheCacheRootsInOrder) {
  const fs::path hf = root() / "hf";
  set_env("HF_HOME", hf.string());
  const fs::path large = hf / "hub" / "models--Systran--faster-whisper-large-v3" / "snapshots" / "abc123" / "model.bin";
  testing::write(large, "weights");
  testing::write(root() / "elsewhere" / "models--Systran--faster-whisper-small" / "snapshots" / "s" / "model.bin", "w");
  fs::create_directories(hf / "hub" / "models--Systran--faster-whisper-medium" / "snapshots" / "empty");
  EXPECT_EQ(find_whisper_model("large-v3"), large);
  EXPECT_EQ(find_whisper_model("small"), std::nullopt);
  EXPECT_EQ(find_whisper_model("medium"), std::nullopt);
  // HF_HUB_CACHE is a root of its own; the profile's cache comes last.
  set_env("HF_HUB_CACHE", (root() / "elsewhere").string());
  // HF_HUB_CACHE names the folder that holds the models directly, while HF_HOME has a hub folder
  // in between.
  EXPECT_EQ(find_whisper_model("small"),
            root() / "elsewhere" / "models--Systran--faster-whisper-small" / "snapshots" / "s" / "model.bin");
  // An empty size is not replaced by a default: it is joined to the folder name as it is, leaving
  // the hyphen at the end.
  const fs::path blank = home() / ".cache/huggingface/hub" / "models--Systran--faster-whisper-" / "snapshots" / "x" /
                         "model.bin";
  testing::write(blank, "w");
  EXPECT_EQ(find_whisper_model(""), blank);
  auto report = detect_local_asr(std::nullopt, "large-v3");
  EXPECT_TRUE(report.model.found);
  EXPECT_EQ(report.model.path, large.string());
  EXPECT_EQ(report.model.kind, std::nullopt);
}

// The system interpreter stand-in: "-m venv DIR" makes DIR/bin/python from
// `venv_body`; it never has faster-whisper itself.
void system_python(const fs::path& path, const std::string& venv_exit, const std::string& venv_body) {
  // The quoted 'PY' keeps $0 and $* unexpanded while the file is written; they get their values
  // when the venv interpreter runs. venv_exit comes after the file is complete, so a case can take
  // its execute bit away. Other arguments, the import probe among them, end in exit 1.
  PythonEnv::stand_in(path, "if [ \"$1\" = -m ] && [ \"$2\" = venv ]; then\n"
                            "  /bin/mkdir -p \"$3/bin\"\n"
                            "  /bin/cat > \"$3/bin/python\" <<'PY'\n#!/bin/sh\necho \"$0 $*\" >> \"$RUN_LOG\"\n" +
                                venv_body + "\nPY\n  /bin/chmod 755 \"$3/bin/python\"\n" + venv_exit +
                                "\nfi\nexit 1");
}

// One run of the set-up: how the venv step ends, what the venv interpreter does, and the error and
// stages that must follow. The event for a step comes before its work, so on failure the list ends
// with the step that failed.
struct SetupCase {
  const char* name;
  std::string venv_exit;  // after making the venv
  std::string venv_body;  // the venv interpreter
  std::string error;      // empty: done
  std::vector<std::string> stages;
  bool system_python = true;  // false: no interpreter on PATH nor in the fixed folders
};

TEST_F(LocalAsrEnv, SetUpEventsAndErrors) {
  // Body of the venv interpreter, which chooses by its arguments. The import probe exits 0 either
  // way, so PYWOK in the output decides, not the status; it is printed once a file named ok lies
  // beside the interpreter. The run with -i is the mirror, the one without is the default index,
  // and exit 9 answers other commands.
  const std::string installs =
      "case \"$*\" in\n"
      "  *'-c import faster_whisper'*) [ -f \"${0%/*}/ok\" ] && echo PYWOK; exit 0 ;;\n"
      "  *' -i '*) %MIRROR% ;;\n"
      "  *'pip install -U faster-whisper') %PLAIN% ;;\n"
      "esac\nexit 9";
  auto body = [&](const std::string& mirror, const std::string& plain) {
    std::string b = installs;
    b.replace(b.find("%MIRROR%"), 8, mirror);
    b.replace(b.find("%PLAIN%"), 7, plain);
    return b;
  };
  const std::string mark = "/bin/touch \"${0%/*}/ok\"; exit 0";
  // Longer than the 400 characters of pip output that the message keeps. The venv step keeps 300,
  // which its case shows with 350.
  const std::string long_err = std::string(500, 'e');
  const std::vector<SetupCase> cases = {
      {"mirror installs", "exit 0", body(mark, "exit 1"), "", {"venv", "pip", "done"}},
      {"mirror fails, default index installs", "exit 0", body("echo down >&2; exit 1", mark), "",
       {"venv", "pip", "done"}},
      {"both fail", "exit 0", body("exit 1", "echo '" + long_err + "' >&2; exit 1"),
       "安装 faster-whisper 失败：" + std::string(400, 'e'), {"venv", "pip"}},
      {"installed but not importable", "exit 0", body("exit 0", "exit 0"),
       "装完仍未检测到 faster-whisper（venv 异常）；可改用火山/阿里云端识别", {"venv", "pip"}},
      {"venv interpreter cannot start", "/bin/chmod 644 \"$3/bin/python\"; exit 0", body(mark, mark),
       "安装失败：" + files::os_reason_text(EACCES), {"venv", "pip"}},
      {"venv fails", "echo '" + std::string(350, 'v') + "' >&2; exit 3", body(mark, mark),
       "创建 venv 失败：" + std::string(300, 'v'), {"venv"}},
      {"no system Python", "exit 0", body(mark, mark),
       "没找到系统 Python 3。请先装 Python 3（https://www.python.org/downloads/），"
       "或到「语音识别」改用火山/阿里云端识别（无需本地）",
       {}, false},
  };
  // The fixed folders stand in private and empty: this machine's own python3
  // must not count.
  ProbeLimits limits;
  limits.python_dirs = {root() / "opt", root() / "usr-local", root() / "usr"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The ok file lies inside pyenv, so an install from the case before goes away with it.
    fs::remove_all(app_dir() / "pyenv");
    fs::remove(bin() / "python3");
    if (c.system_python) system_python(bin() / "python3", c.venv_exit, c.venv_body);
    FakeHost host;
    Status s = setup_local_asr(host, "", limits);
    if (c.error.empty()) EXPECT_TRUE(s) << s.error();
    else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error(), c.error);
    }
    std::vector<std::string> stages;
    for (const auto& e : host.events()) {
      EXPECT_EQ(e.target, "*");
      EXPECT_EQ(e.event, "asr-setup://progress");
      // The searched text is 9 characters long with its quotes, so the cut starts at the stage's
      // value, and the resize ends it at the next quote, leaving venv, pip or done.
      stages.push_back(e.payload.substr(e.payload.find("\"stage\":\"") + 9));
      stages.back().resize(stages.back().find('"'));
    }
    EXPECT_EQ(stages, c.stages);
    if (c.error.empty()) {
      EXPECT_EQ(host.events().back().payload,
                R"({"stage":"done","msg":"本地识别引擎装好了！首次识别会自动下模型（之后离线免费）","done":true,"ok":true})");
    }
  }
  // The mirror run carries the index address.
  bool mirror_seen = false;
  // The log holds the runs of the cases together, so one matching line is enough. The script looks
  // for -i alone, so the address is checked here.
  for (const auto& line : runs())
    if (line.find("pip install -U faster-whisper -i https://") != std::string::npos && line.ends_with("/simple"))
      mirror_seen = true;
  EXPECT_TRUE(mirror_seen);
}

TEST_F(LocalAsrEnv, SetUpStopsAtOnceWhenFasterWhisperIsThere) {
  whisper_python(root() / "mine" / "python3");
  FakeHost host;
  // The blanks around the preference are trimmed before it is run.
  ASSERT_TRUE(setup_local_asr(host, "  " + (root() / "mine" / "python3").string() + " "));
  ASSERT_EQ(host.events().size(), 1u);
  EXPECT_EQ(host.events()[0].payload,
            R"({"stage":"done","msg":"本地识别引擎已就绪（检测到 faster-whisper）","done":true,"ok":true})");
  EXPECT_FALSE(fs::exists(app_dir() / "pyenv"));
}

TEST_F(LocalAsrEnv, SetUpThatCannotStartTheInterpreterAndASecondSetUpWhileOneRuns) {
  testing::write(root() / "python-noexec", "#!/bin/sh\n");  // exists, not executable
  set_env("QORN_PYTHON", (root() / "python-noexec").string());
  FakeHost host;
  Status s = setup_local_asr(host, "");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "创建 venv 失败：" + files::os_reason_text(EACCES));

  // The first set-up's venv step waits for the file `go`: the second call
  // meets it running, however slow the machine.
  const fs::path go = root() / "go";
  // Polling for a file holds the first set-up in its venv step for as long as the test needs. The
  // script then exits 1, which is why first.get() is false.
  system_python(bin() / "python3", "while [ ! -e '" + go.string() + "' ]; do /bin/sleep 0.02; done; exit 1", "exit 0");
  set_env("QORN_PYTHON", "");
  FakeHost first_host;
  auto first = std::async(std::launch::async, [&] { return setup_local_asr(first_host, ""); });
  ASSERT_TRUE(velmora::testing::eventually([&] { return !first_host.events().empty(); }));  // in its venv step
  FakeHost other;
  Status busy = setup_local_asr(other, "");
  // Written before the assertions: if one returned early, the future's destructor would wait for a
  // set-up that could not end.
  testing::write(go, "");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), kSetupBusy);
  EXPECT_TRUE(other.events().empty());
  EXPECT_FALSE(first.get());
  // Once the first one ended, a set-up runs again.
  EXPECT_NE(setup_local_asr(other, "").error(), kSetupBusy);
}

}  // namespace
}  // namespace velmora::setup
