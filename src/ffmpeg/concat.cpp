/*
 * Joins audio clips into one file with a single blocking ffmpeg run. The filter string names each
 * input by its position, so the -i arguments must follow the order of the clips. A failed run is
 * reported with the end of what ffmpeg wrote to standard error.
 */
#include "ffmpeg/concat.h"

#include <system_error>

#include "lib/file_io.h"
#include "lib/utf8.h"
#include "platform/process.h"

namespace velmora::ffmpeg {

std::string concat_filter(size_t clips) {
  // v=0 and a=1 ask for one audio stream and no video. Two clips give
  // "[0:a][1:a]concat=n=2:v=0:a=1[a]", whose last label is what -map picks.
  std::string f;
  for (size_t i = 0; i < clips; ++i) f += "[" + std::to_string(i) + ":a]";
  return f + "concat=n=" + std::to_string(clips) + ":v=0:a=1[a]";
}

Status concat_audio_ffmpeg(const std::filesystem::path& ffmpeg, const std::vector<std::filesystem::path>& clips,
                           const std::filesystem::path& output, std::chrono::milliseconds limit) {
  if (clips.empty()) return fail("拼接输入为空");
  std::vector<std::string> argv{ffmpeg.string(), "-y"};
  for (const auto& c : clips) {
    argv.push_back("-i");
    argv.push_back(c.string());
  }
  argv.insert(argv.end(), {"-filter_complex", concat_filter(clips.size()), "-map", "[a]", output.string()});
  platform::ChildOptions options;
  options.discard_stdin = true;
  options.time_limit = limit;  // a hung ffmpeg is killed
  platform::ProcessOutput run = platform::run_child(argv, options);
  if (!run.started) return fail("启动 ffmpeg 失败：" + files::os_reason_text(run.start_error));
  if (run.exit_code != 0) {
    std::vector<std::string> lines;
    const std::string text = to_valid_utf8(run.err);
    size_t start = 0;
    // With <=, empty text still gives one empty line, and a final line end gives an empty last
    // piece, dropped after the loop.
    while (start <= text.size()) {
      size_t nl = text.find('\n', start);
      std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(std::move(line));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    // A final line end does not start another line.
    if (!lines.empty() && lines.back().empty() && !text.empty() && text.back() == '\n') lines.pop_back();
    const size_t from = lines.size() > 4 ? lines.size() - 4 : 0;
    std::string tail;
    for (size_t i = from; i < lines.size(); ++i) {
      if (i > from) tail += "\n";
      tail += lines[i];
    }
    return fail("ffmpeg 拼接失败：" + tail);
  }
  return ok();
}

}  // namespace velmora::ffmpeg
