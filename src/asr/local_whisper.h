#pragma once
// One recognition by the local recogniser: the embedded sidecar script is
// written to the per-user folder ("whisper_sidecar.py", through a temporary
// name and a rename) and run under the first interpreter in which
// faster-whisper imports (setup/local_asr.h). One request line goes to its
// standard input, which is then closed; its first output line starting with
// "{" is the reply.
//
// Blocking (child process; call it on a task pool worker). The child
// leads its own process group: at the time limit, when `cancel` is asked or
// when platform::kill_running_children runs (the program's way out), the group
// is killed and reaped before the call answers. The sidecar also holds a
// lifeline pipe (kLifelineEnv names its descriptor): when this process lets
// go of it in any way, a crash included, the sidecar kills its own group.
// No lock, no state.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json_record.h"
#include "lib/result.h"
#include "setup/local_asr.h"
#include "subtitle/sub_records.h"

namespace velmora::asr {

inline constexpr std::string_view kSidecarFile = "whisper_sidecar.py";
inline constexpr std::string_view kLifelineEnv = "VELMORA_LIFELINE_FD";

// The script as built into the program.
std::string_view sidecar_script();

struct SidecarWord {
  std::string text;
  double start = 0;
  double end = 0;
};

// The sidecar's reply line.
struct SidecarOut {
  std::optional<std::vector<SidecarWord>> words;
  std::optional<std::string> error;
};

template <class V, class R>
  requires json::same_record<R, SidecarWord>
void describe(V& v, R& r) {
  v.required("text", r.text);
  v.required("start", r.start);
  v.required("end", r.end);
}

template <class V, class R>
  requires json::same_record<R, SidecarOut>
void describe(V& v, R& r) {
  v.field("words", r.words);
  v.field("error", r.error);
}

// Reads a reply line; errors name "struct SidecarOut".
Result<SidecarOut> read_sidecar_out(std::string_view line);

// The request line (with its "\n"): {"audio":..,"language":"zh","model":..},
// the model "small" when `whisper_model` is blank.
std::string sidecar_request(const std::filesystem::path& audio, std::string_view whisper_model);

struct LocalOptions {
  std::chrono::milliseconds time_limit{3600 * 1000};  // reading the sidecar's output
  setup::ProbeLimits probe;
  std::stop_token cancel;
};

// The words of `audio`, in the sidecar's order, or the user's error text.
Result<std::vector<subtitle::SubWord>> recognize_local_whisper(const std::filesystem::path& audio,
                                                               const std::optional<std::string>& whisper_python,
                                                               std::string_view whisper_model,
                                                               const LocalOptions& options = {});

}  // namespace velmora::asr

namespace velmora::json {
Status read_value(const Value& v, asr::SidecarWord& out);
}  // namespace velmora::json
