// Dubs a 100-sentence text once to fill the speech cache, then re-dubs it
// twice in the same process with every clip cached, and prints the three
// times (the durations measured while filling stay in the duration cache).
// The engine is a stand-in that hands back one short MP3 made by Debian's
// ffmpeg; the join is real ffmpeg. Not a test: the figures are for reading.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ffmpeg/provision.h"
#include "ffprobe/duration.h"
#include "tts/dubbing.h"

namespace {

namespace fs = std::filesystem;
using namespace velmora;

class CannedEngine final : public tts::SpeechEngine {
 public:
  explicit CannedEngine(std::string mp3) : mp3_(std::move(mp3)) {}
  Result<std::string> synthesize(const std::string&, const std::string&) override { return mp3_; }
  std::string no_audio_text() const override { return "no audio"; }

 private:
  std::string mp3_;
};

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / ("velmora-dub-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "workspace" / "直播间_bench" / "s1");
  const fs::path sample = root / "clip.mp3";
  const std::string make = "ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=0.5 -c:a libmp3lame -b:a 32k '" +
                           sample.string() + "'";
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "ffmpeg could not make the sample clip\n");
    return 1;
  }
  std::ifstream in(sample, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string mp3 = ss.str();

  std::string text;
  for (int i = 0; i < 100; ++i) text += "第" + std::to_string(i) + "句台词。";

  tts::DubbingSettings settings;
  settings.workspace = (root / "workspace").string();
  settings.room = "bench";
  settings.llm.voice_source = "minimax";
  settings.llm.minimax_current = "hunyin_6";
  ffprobe::DurationCache durations;
  tts::DubbingEnv env;
  env.durations = &durations;
  env.cache_dir = root / "tts_cache";
  env.engines = [&](std::string_view, const LlmConfig&) { return std::make_unique<CannedEngine>(mp3); };
  env.ensure_ffprobe = [] { return ffprobe::locate_ffprobe(); };
  env.ensure_ffmpeg = []() -> Result<fs::path> {
    auto p = ffmpeg::find_installed(ffmpeg::Tool::kFfmpeg);
    if (!p) return fail("no ffmpeg");
    return *p;
  };

  auto run = [&](const char* label) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = tts::generate_dubbing(settings, {"s1", "item.png", text}, env);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!r) {
      std::printf("%s: failed: %s\n", label, r.error().c_str());
      return;
    }
    std::printf("%-34s %8.1f ms (cached: %s)\n", label, ms, r->cached ? "yes" : "no");
  };
  run("fill the cache (100 clips)");
  run("fully cached re-dub, first run");
  run("fully cached re-dub, second run");
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
