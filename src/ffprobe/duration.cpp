#include "ffprobe/duration.h"

#include <chrono>
#include <cmath>
#include <charconv>
#include <system_error>

#include "ffmpeg/provision.h"
#include "lib/utf8.h"
#include "platform/process.h"

namespace velmora::ffprobe {

namespace fs = std::filesystem;

std::optional<double> DurationCache::get(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void DurationCache::put(const std::string& key, double seconds) {
  if (!std::isfinite(seconds) || seconds <= 0) return;
  std::lock_guard lock(mu_);
  map_[key] = seconds;
}

size_t DurationCache::size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

std::chrono::milliseconds DurationCache::probe_limit() const {
  std::lock_guard lock(mu_);
  return probe_limit_;
}

void DurationCache::set_probe_limit(std::chrono::milliseconds limit) {
  std::lock_guard lock(mu_);
  probe_limit_ = limit;
}

std::string duration_cache_key(const fs::path& path) {
  int64_t secs = 0;
  std::error_code ec;
  auto t = fs::last_write_time(path, ec);
  if (!ec) {
    auto sys = std::chrono::file_clock::to_sys(t);
    int64_t s = std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
    secs = s < 0 ? 0 : s;
  }
  return to_valid_utf8(path.string()) + ":" + std::to_string(secs);
}

std::optional<double> ffprobe_cached_duration(const DurationCache& cache, const fs::path& path) {
  return cache.get(duration_cache_key(path));
}

namespace {

// One decimal real number after trimming, nothing else; read without the
// user's locale (a GUI toolkit may have set one with a decimal comma).
std::optional<double> parse_seconds(const std::string& out) {
  std::string text = std::string(trim_unicode_space(to_valid_utf8(out)));
  if (!text.empty() && text.front() == '+') text.erase(text.begin());
  if (text.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<double> ffprobe_duration(DurationCache& cache, const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  const std::string key = duration_cache_key(path);
  if (auto cached = cache.get(key)) return cached;
  auto exe = locate_ffprobe();
  if (!exe) return std::nullopt;
  // A file on a stalled share (or a damaged one ffprobe chews on) would hold
  // the blocking worker for good: killed at the bound, it has no duration,
  // even when it had printed one (a run that did not end is no answer).
  platform::ChildOptions options;
  options.discard_stdin = true;
  options.time_limit = cache.probe_limit();
  auto r = platform::run_child({exe->string(), "-v", "error", "-show_entries", "format=duration", "-of",
                                "default=noprint_wrappers=1:nokey=1", path.string()},
                               options);
  if (!r.started || r.timed_out || r.cancelled) return std::nullopt;
  auto v = parse_seconds(r.out);
  if (!v || !std::isfinite(*v) || *v <= 0) return std::nullopt;
  cache.put(key, *v);
  return v;
}

// PATH first, then the per-user bin folder; never downloads.
std::optional<fs::path> locate_ffprobe() { return ffmpeg::find_installed(ffmpeg::Tool::kFfprobe); }

}  // namespace velmora::ffprobe
