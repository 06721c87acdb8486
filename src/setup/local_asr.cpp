/*
 * Finds a Python that can import faster-whisper, and builds one in a private virtual environment
 * when none can. One ordered candidate list feeds two searches: the probe runs the candidates,
 * while the fallback search checks only their names and existence. The set-up probes, creates the
 * environment, installs with pip and probes again, because a working import is what counts as
 * success. Steps and success are announced as events; a failure comes back only as the returned
 * status.
 */
#include "setup/local_asr.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "host/host.h"
#include "lib/endpoints.h"
#include "lib/file_io.h"
#include "lib/json_value.h"
#include "lib/utf8.h"
#include "platform/process.h"
#include "settings/app_paths.h"

namespace velmora::setup {

namespace {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// An empty HOME counts as unset; otherwise the paths built on it would become relative to the
// working directory.
std::optional<fs::path> profile_dir() {
  auto home = env_text("HOME");
  if (!home || home->empty()) return std::nullopt;
  return fs::path(*home);
}

// Looks at the entry itself, so a dangling link counts as present, while exists_followed needs the
// link's target too.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

bool exists_followed(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The first `n` characters of `bytes` read as UTF-8 with invalid bytes replaced.
std::string first_chars(std::string_view bytes, size_t n) {
  // Repairing comes before decoding, and the cut counts code points, so no character is split: 300
  // Chinese characters stay whole although they take 900 bytes.
  std::u32string u = decode_utf8(to_valid_utf8(bytes));
  if (u.size() > n) u.resize(n);
  return encode_utf8(u);
}

std::string errno_text(int err) { return files::os_reason_text(err); }

json::Value opt_text(const std::optional<std::string>& s) {
  return s ? json::Value::string(*s) : json::Value::null();
}

json::Value probe_json(const AsrProbe& p) {
  return json::Value::object(
      {{"found", json::Value::boolean(p.found)}, {"path", opt_text(p.path)}, {"kind", opt_text(p.kind)}});
}

// The ok member is true in every event, as failures do not pass through here.
void emit_progress(host::Host& host, std::string_view stage, std::string_view msg, bool done) {
  using json::Value;
  Value v = Value::object({{"stage", Value::string(std::string(stage))},
                           {"msg", Value::string(std::string(msg))},
                           {"done", Value::boolean(done)},
                           {"ok", Value::boolean(true)}});
  host.emit_all(std::string(kSetupEvent), json::dump_compact(v));
}

// Whole seconds by integer division: 300000 ms reads as 300, and 1500 ms as 1.
std::string limit_text(std::chrono::milliseconds limit) {
  return "运行超过 " + std::to_string(limit.count() / 1000) + " 秒，已结束";
}

std::atomic<bool>& setup_running() {
  static std::atomic<bool> running{false};
  return running;
}

}  // namespace

std::string asr_env_json(const AsrEnvStatus& status) {
  return json::dump_compact(json::Value::object({{"whisper", probe_json(status.whisper)},
                                                 {"model", probe_json(status.model)},
                                                 {"any_python", opt_text(status.any_python)}}));
}

// Trims only for the blank test and returns the text untrimmed; python_candidate_paths does the
// trimming.
std::optional<std::string> preferred_python(std::string_view whisper_python) {
  if (trim_unicode_space(whisper_python).empty()) return std::nullopt;
  return std::string(whisper_python);
}

fs::path venv_dir() { return paths::app_data_dir() / "pyenv"; }
fs::path venv_python() { return venv_dir() / "bin" / "python"; }

// Lists paths without checking that they exist or dropping repeats. The interpreter found on the
// PATH may come up again from python_dirs, and the probe then runs it twice.
std::vector<fs::path> python_candidate_paths(const std::optional<std::string>& preferred,
                                             const std::vector<fs::path>& python_dirs) {
  std::vector<fs::path> out;
  if (preferred) {
    std::string_view t = trim_unicode_space(*preferred);
    if (!t.empty()) out.emplace_back(std::string(t));
  }
  // Stands ahead of the variables and the PATH, so that once the set-up has run, its environment
  // is tried before the system interpreters.
  out.push_back(venv_python());
  for (const char* var : {"QORN_PYTHON", "VELMORA_PYTHON"}) {
    auto v = env_text(var);
    if (v && valid_utf8(*v) && !trim_unicode_space(*v).empty()) out.emplace_back(*v);
  }
  for (const char* name : {"python3", "python"})
    if (auto p = paths::where_executable(name)) out.push_back(*p);
  for (const fs::path& dir : python_dirs) out.push_back(dir / "python3");
  if (auto home = profile_dir()) {
    out.push_back(*home / ".pyenv/shims/python3");
    for (const char* conda : {"miniconda3", "anaconda3", "miniforge3"}) {
      out.push_back(*home / conda / "bin/python3");
      std::error_code ec;
      fs::directory_iterator it(*home / conda / "envs", ec);
      // A conda folder that is absent or cannot be opened ends only this round; its bin/python3 is
      // already listed.
      if (ec) continue;
      for (const auto& entry : it) {
        std::error_code dir_ec;
        if (!entry.is_directory(dir_ec)) continue;
        out.push_back(entry.path() / "bin/python3");
      }
    }
  }
  return out;
}

// Starts no process, so the result may still fail to run; the set-up learns that when it creates
// the environment.
std::optional<fs::path> first_usable_python(const std::vector<fs::path>& python_dirs) {
  for (const fs::path& p : python_candidate_paths(std::nullopt, python_dirs)) {
    // Matters for the variables, which may hold any path: "/opt/run.sh" is passed over here,
    // although the probe would run it.
    if (p.filename().string().find("python") == std::string::npos) continue;
    // A bare name such as "python3.12" from a variable is usually no file in the working
    // directory, so the PATH lookup decides. The name itself is returned, not the path found.
    if (exists_followed(p) || paths::where_executable(p.string())) return p;
  }
  return std::nullopt;
}

// Candidates run one after another, each with its own limit, so hanging ones add up: three at the
// default 20 seconds take a minute.
std::optional<fs::path> probe_faster_whisper(const std::optional<std::string>& preferred, const ProbeLimits& limits) {
  for (const fs::path& p : python_candidate_paths(preferred, limits.python_dirs)) {
    platform::ChildOptions opts;
    opts.discard_stdin = true;
    opts.discard_stderr = true;
    opts.time_limit = limits.probe;
    auto run = platform::run_child({p.string(), "-c", "import faster_whisper; print('PYWOK')"}, opts);
    if (!run.started || run.timed_out) continue;
    // Searches within the output instead of comparing it whole, so the newline and anything
    // printed during the import do no harm.
    if (to_valid_utf8(run.out).find("PYWOK") != std::string::npos) return p;
  }
  return std::nullopt;
}

std::optional<fs::path> find_whisper_model(std::string_view model) {
  std::vector<fs::path> roots;
  // HF_HOME names the parent of the cache, hence the added "hub"; HF_HUB_CACHE names the cache
  // folder itself.
  if (auto v = env_text("HF_HOME")) roots.push_back(fs::path(*v) / "hub");
  if (auto v = env_text("HF_HUB_CACHE")) roots.emplace_back(*v);
  if (auto home = profile_dir()) roots.push_back(*home / ".cache/huggingface/hub");
  const std::string folder = "models--Systran--faster-whisper-" + std::string(model);
  for (const fs::path& root : roots) {
    std::error_code ec;
    fs::directory_iterator it(root / folder / "snapshots", ec);
    // A root without this model fails to open here, and the next root is tried.
    if (ec) continue;
    for (const auto& entry : it) {
      fs::path bin = entry.path() / "model.bin";
      if (entry_exists(bin)) return bin;
    }
  }
  return std::nullopt;
}

AsrEnvStatus detect_local_asr(const std::optional<std::string>& preferred, std::string_view model,
                              const ProbeLimits& limits) {
  AsrEnvStatus s;
  auto py = probe_faster_whisper(preferred, limits);
  // The kind is filled in even when no interpreter was found, while the model's kind stays null.
  s.whisper = {py.has_value(), py ? std::optional(py->string()) : std::nullopt, std::string(kWhisperKind)};
  auto bin = find_whisper_model(model);
  s.model = {bin.has_value(), bin ? std::optional(bin->string()) : std::nullopt, std::nullopt};
  if (!py) {
    if (auto any = first_usable_python(limits.python_dirs)) s.any_python = any->string();
  }
  return s;
}

Status setup_local_asr(host::Host& host, std::string_view whisper_python, const ProbeLimits& limits) {
  // The exchange tests and sets the flag in one step, so of two simultaneous calls only one goes
  // on.
  if (setup_running().exchange(true)) return fail(std::string(kSetupBusy));
  // Declared after the busy check, so a refused call cannot clear the flag of the running one. The
  // destructor frees it on every return below.
  struct Release {
    ~Release() { setup_running().store(false); }
  } release;

  if (probe_faster_whisper(preferred_python(whisper_python), limits)) {
    emit_progress(host, "done", "本地识别引擎已就绪（检测到 faster-whisper）", true);
    return ok();
  }
  auto python = first_usable_python(limits.python_dirs);
  if (!python)
    return fail(
        "没找到系统 Python 3。请先装 Python 3（https://www.python.org/downloads/），"
        "或到「语音识别」改用火山/阿里云端识别（无需本地）");

  emit_progress(host, "venv", "正在创建独立 Python 环境…", false);
  platform::ChildOptions venv_opts;
  venv_opts.discard_stdin = true;
  venv_opts.time_limit = limits.venv;
  auto venv = platform::run_child({python->string(), "-m", "venv", venv_dir().string()}, venv_opts);
  // The order matters: the exit code is looked at only for a run that started and ended within its
  // limit.
  if (!venv.started) return fail("创建 venv 失败：" + errno_text(venv.start_error));
  if (venv.timed_out) return fail("创建 venv 失败：" + limit_text(limits.venv));
  if (venv.exit_code != 0) return fail("创建 venv 失败：" + first_chars(venv.err, 300));

  // From here on pip runs through the environment's own interpreter, which makes it install there
  // and not into the system Python.
  const std::string py = venv_python().string();
  emit_progress(host, "pip", "正在安装 faster-whisper（首次约 200MB，请耐心等）…", false);
  platform::ChildOptions pip_opts;
  pip_opts.discard_stdin = true;
  pip_opts.time_limit = limits.pip;
  auto mirror = platform::run_child({py, "-m", "pip", "install", "-U", "faster-whisper", "-i", endpoints::pip_index_url()},
                                    pip_opts);
  // When the mirror run cannot start or exits with an error, its cause is dropped and the default
  // index is tried; only that second run's error reaches the user. Each run gets the full
  // limits.pip.
  if (!mirror.started || mirror.exit_code != 0) {
    auto plain = platform::run_child({py, "-m", "pip", "install", "-U", "faster-whisper"}, pip_opts);
    if (!plain.started) return fail("安装失败：" + errno_text(plain.start_error));
    if (plain.timed_out) return fail("安装 faster-whisper 失败：" + limit_text(limits.pip));
    if (plain.exit_code != 0) return fail("安装 faster-whisper 失败：" + first_chars(plain.err, 400));
  }
  // A zero exit code from pip is not taken as proof; the import has to work. Without a preference
  // the new environment is probed first, but a later candidate that has the package would pass
  // too.
  if (!probe_faster_whisper(std::nullopt, limits))
    return fail("装完仍未检测到 faster-whisper（venv 异常）；可改用火山/阿里云端识别");
  emit_progress(host, "done", "本地识别引擎装好了！首次识别会自动下模型（之后离线免费）", true);
  return ok();
}

}  // namespace velmora::setup
