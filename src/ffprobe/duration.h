#pragma once
// Media durations measured by ffprobe, cached per file and modification second.
//
// The cache is one object per run: start-up builds it inside the cue engine,
// which hands it to every prober (cue engine, dubbing). It only grows: a file
// rewritten in place gets a new key and the old entry stays. Its lock is held
// for a look-up or an insertion, never while ffprobe runs, so two callers may
// probe the same file at once (the later insertion wins). Any thread.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace velmora::ffprobe {

// How long one ffprobe run may take before it is killed (with what it
// started) and its file has no duration.
inline constexpr std::chrono::milliseconds kProbeLimit{std::chrono::seconds(30)};

class DurationCache {
 public:
  std::optional<double> get(const std::string& key) const;
  // Stores only finite values above 0.
  void put(const std::string& key, double seconds);
  size_t size() const;
  // The bound of every ffprobe run made for this cache (kProbeLimit unless
  // set; tests shorten it).
  std::chrono::milliseconds probe_limit() const;
  void set_probe_limit(std::chrono::milliseconds limit);

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, double> map_;
  std::chrono::milliseconds probe_limit_ = kProbeLimit;
};

// "{path as text}:{modification time, whole seconds since 1970}"; 0 seconds
// for a time before 1970 or a file whose metadata cannot be read.
std::string duration_cache_key(const std::filesystem::path& path);

// The cached duration for the file as it is now; never runs ffprobe.
std::optional<double> ffprobe_cached_duration(const DurationCache& cache, const std::filesystem::path& path);

// Cache first, else runs `ffprobe -v error -show_entries format=duration -of
// default=noprint_wrappers=1:nokey=1 <path>` and caches a finite answer above 0.
// None for a path that is not a regular file, without ffprobe, when ffprobe
// has not ended within the cache's probe_limit (what it printed by then is not
// taken), or when the output is not one decimal number (the exit status is
// not consulted).
// Blocks while ffprobe runs: call it on a task pool worker.
std::optional<double> ffprobe_duration(DurationCache& cache, const std::filesystem::path& path);

// Where ffprobe is found now, without downloading: the first "ffprobe" on PATH,
// else the per-user bin folder's (ffmpeg/provision.h).
std::optional<std::filesystem::path> locate_ffprobe();

}  // namespace velmora::ffprobe
