/*
 * Runs the embedded faster-whisper script as a child process and turns its reply into a word list.
 * recognize_local_whisper finds a Python, writes the script out, passes it the line built by
 * sidecar_request and waits for the child to end. It then searches the collected output for the
 * reply and has read_sidecar_out decode it. Failures of the child are sorted out before its output
 * is looked at.
 */
#include "asr/local_whisper.h"

#include <system_error>

#include "lib/file_io.h"
#include "lib/json_value.h"
#include "lib/utf8.h"
#include "platform/process.h"
#include "settings/app_paths.h"
#include "subtitle/speech_cache.h"

namespace velmora::json {
Status read_value(const Value& v, asr::SidecarWord& out) { return read_record(v, out, "struct SidecarWord"); }
}  // namespace velmora::json

namespace velmora::asr {

namespace fs = std::filesystem;

Result<SidecarOut> read_sidecar_out(std::string_view line) {
  auto doc = json::parse_strict(line);
  if (!doc) return fail(doc.error());
  SidecarOut out;
  // Valid JSON of the wrong shape fails here, apart from the syntax errors caught above; the
  // caller puts the same prefix before both texts.
  if (Status s = json::read_record(*doc, out, "struct SidecarOut"); !s) return fail(s.error());
  return out;
}

std::string sidecar_request(const fs::path& audio, std::string_view whisper_model) {
  std::string model = trim_unicode_space(whisper_model).empty() ? "small" : std::string(whisper_model);
  using json::Value;
  // Linux file names are plain bytes and need not be UTF-8, while JSON text must be, hence the
  // conversion of the path.
  return json::dump_compact(Value::object({{"audio", Value::string(to_valid_utf8(audio.string()))},
                                           {"language", Value::string("zh")},
                                           {"model", Value::string(model)}})) +
         "\n";
}

Result<std::vector<subtitle::SubWord>> recognize_local_whisper(const fs::path& audio,
                                                               const std::optional<std::string>& whisper_python,
                                                               std::string_view whisper_model,
                                                               const LocalOptions& options) {
  auto python = setup::probe_faster_whisper(whisper_python ? setup::preferred_python(*whisper_python) : std::nullopt,
                                            options.probe);
  if (!python)
    return fail(
        "未找到本地识别引擎（含 faster-whisper 的 Python）。装了Trelvik就自带；"
        "或到「大模型设置 → 语音识别」改用火山/阿里云端识别（无需本地）");

  const fs::path dir = paths::app_data_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("建不了文件夹 " + dir.string() + "：" + files::os_reason_text(ec));
  const fs::path script = dir / std::string(kSidecarFile);
  // Written again on each run, so the script that is started matches the one built into the
  // program.
  if (Status s = subtitle::write_cache_file(script, sidecar_script()); !s) return fail(s.error());

  platform::ChildOptions opts;
  opts.input = sidecar_request(audio, whisper_model);
  opts.discard_stderr = true;
  // Intel's OpenMP runtime aborts the process when it finds a second copy of itself loaded; this
  // setting lets it go on.
  opts.env = {{"KMP_DUPLICATE_LIB_OK", "TRUE"}};
  opts.time_limit = options.time_limit;
  opts.cancel = options.cancel;
  opts.lifeline_env = std::string(kLifelineEnv);
  auto run = platform::run_child({python->string(), script.string()}, opts);
  if (!run.started) return fail("启动本地识别失败：" + files::os_reason_text(run.start_error));
  // A run cut short by the time limit or by cancel returns here, so its partial output is never
  // taken for a reply.
  if (run.timed_out) return fail("本地识别超时（可能在下模型，稍后重试）");
  if (run.cancelled) return fail("本地识别已取消");
  if (!valid_utf8(run.out)) return fail("stream did not contain valid UTF-8");

  // A view into run.out, which has to stay alive and unchanged until the reply is parsed.
  std::optional<std::string_view> reply;
  std::string_view rest = run.out;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Other output before the reply is skipped: of "loading" and then {"words":[]}, the second
    // line is taken. A last line without a newline counts too.
    if (trim_unicode_space(line).starts_with('{')) {
      reply = trim_unicode_space(line);
      break;
    }
  }
  if (!reply) return fail("本地识别无输出（faster-whisper 未就绪或首次在下模型，稍后重试）");
  auto out = read_sidecar_out(*reply);
  if (!out) return fail("解析本地识别输出失败：" + out.error());
  // An error in the reply wins even if words came with it.
  if (out->error) return fail("本地识别：" + *out->error);
  if (!out->words || out->words->empty()) return fail("本地识别无词级结果（音频静音/过短）");
  std::vector<subtitle::SubWord> words;
  words.reserve(out->words->size());
  for (auto& w : *out->words) words.push_back({std::move(w.text), w.start, w.end});
  return words;
}

}  // namespace velmora::asr
