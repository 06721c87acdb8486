#pragma once
// The local recogniser's environment: the search for Python interpreters, the
// faster-whisper probe, the model lookup in the Hugging Face cache, the
// environment report of `detect_env` / `set_whisper_python`, and the set-up
// that makes the private virtual environment "pyenv" in the per-user folder and
// installs faster-whisper into it.
//
// Linux places: the venv interpreter is "pyenv/bin/python", the profile folder
// is $HOME, the program lookup is the PATH search (paths::where_executable).
// Interpreters run from argument lists, with standard input closed and a time
// limit per run (ProbeLimits); a run over its limit is killed with its children.
//
// Everything here blocks on processes or the disk: call it on a task pool
// worker, never the main thread. No lock is taken except the set-up's
// one-at-a-time flag (a process-wide atomic). Reads no settings: callers copy
// `whisper_python` and `whisper_model` beforehand.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

namespace velmora::host {
class Host;
}

namespace velmora::setup {

namespace fs = std::filesystem;

inline constexpr std::string_view kWhisperKind = "faster-whisper (python)";
inline constexpr std::string_view kSetupEvent = "asr-setup://progress";
inline constexpr std::string_view kSetupBusy = "本地识别引擎正在安装，请等这一次装完";

struct AsrProbe {
  bool found = false;
  std::optional<std::string> path;
  std::optional<std::string> kind;
  bool operator==(const AsrProbe&) const = default;
};

struct AsrEnvStatus {
  AsrProbe whisper;  // the interpreter in which faster-whisper imports
  AsrProbe model;    // the downloaded model.bin
  // Some usable interpreter; only when whisper.found is false.
  std::optional<std::string> any_python;
  bool operator==(const AsrEnvStatus&) const = default;
};

// Compact JSON: {"whisper":{found,path,kind},"model":{found,path,kind},"any_python":..}.
std::string asr_env_json(const AsrEnvStatus& status);

// The fixed folders whose "python3" is a candidate after the PATH lookups.
inline const std::vector<std::filesystem::path>& default_python_dirs() {
  static const std::vector<std::filesystem::path> dirs = {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"};
  return dirs;
}

// Time limits of the interpreter runs, and the fixed folders searched (tests
// point them into a private folder to stand for a machine without Python).
struct ProbeLimits {
  std::chrono::milliseconds probe{20000};   // one "-c import faster_whisper" run
  std::chrono::milliseconds venv{300000};   // "-m venv"
  std::chrono::milliseconds pip{1800000};   // each "-m pip install" attempt
  std::vector<std::filesystem::path> python_dirs = default_python_dirs();
};

// The preference as the probe takes it: `whisper_python` when its trimmed text
// is not empty, else none.
std::optional<std::string> preferred_python(std::string_view whisper_python);

// per-user folder / "pyenv" and its interpreter "pyenv/bin/python".
fs::path venv_dir();
fs::path venv_python();

// The interpreter candidates in search order: the preference (trimmed), the
// venv interpreter, $QORN_PYTHON and $VELMORA_PYTHON (untrimmed, when their
// trimmed text is not empty), the PATH lookups of python3 and python, three
// fixed python3 paths (`python_dirs`), then below $HOME: .pyenv/shims/python3 and for
// miniconda3, anaconda3, miniforge3 "bin/python3" and every "envs/*/bin/python3".
std::vector<fs::path> python_candidate_paths(const std::optional<std::string>& preferred,
                                             const std::vector<fs::path>& python_dirs = default_python_dirs());

// The first candidate (no preference) whose file name holds "python" and which
// exists or is found by the PATH lookup; none when there is none.
std::optional<fs::path> first_usable_python(const std::vector<fs::path>& python_dirs = default_python_dirs());

// The first candidate whose output of `-c "import faster_whisper; print('PYWOK')"`
// holds "PYWOK" (exit code not looked at); candidates that cannot start or run
// over the limit are passed over.
std::optional<fs::path> probe_faster_whisper(const std::optional<std::string>& preferred,
                                             const ProbeLimits& limits = {});

// The first "<root>/models--Systran--faster-whisper-<model>/snapshots/*/model.bin"
// over the roots $HF_HOME/hub, $HF_HUB_CACHE, $HOME/.cache/huggingface/hub.
std::optional<fs::path> find_whisper_model(std::string_view model);

AsrEnvStatus detect_local_asr(const std::optional<std::string>& preferred, std::string_view model,
                              const ProbeLimits& limits = {});

// Makes faster-whisper importable: nothing when the probe already finds it,
// else "pyenv" through the first usable interpreter and pip (the mirror of
// endpoints::pip_index_url(), then the default index). Progress events go to
// every window on kSetupEvent. Fails with the user's text; a second call while
// one runs fails at once with kSetupBusy.
Status setup_local_asr(host::Host& host, std::string_view whisper_python, const ProbeLimits& limits = {});

}  // namespace velmora::setup
