#pragma once
// Pictures prepared for the screen: a photo larger than the screen is shown
// through a rendition no larger than the screen (the largest one, in physical
// pixels), so that no show decodes a full-size photo in the overlay pages'
// shared renderer. A rendition is read by Qt's image reader at the scaled
// size (a JPEG is decoded scaled down by its own decoder), turned as its
// EXIF orientation says (as the page would draw it), and written as JPEG
// (from a JPEG) or PNG (keeping transparency) into the per-user cache folder.
//
// Kept by the file's identity: its canonical path, size and modification time
// and the screen bound; a file changed behind the program is a new picture.
// Left as they are (served whole): pictures within the bound, animations
// (GIF, animated PNG or WebP), types the reader cannot take, pictures the
// reader fails on (the page then judges the file itself) and pictures beyond
// kMaxPixels (the page refuses them as it would without this).
//
// Threads: every method may be called from any thread. Renditions are made on
// the core's task pool one at a time (a full decode of a 12000 x 12000 PNG
// holds 576 MB), never on the caller's thread; asked-for pictures go before
// prepared ones. The cache folder is kept under kMaxCacheBytes: the oldest
// renditions (by their last use) go first.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora::shell {

struct ScreenBound {
  int width = 0;
  int height = 0;
  bool operator==(const ScreenBound&) const = default;
};

class PictureRenditions {
 public:
  static constexpr uint64_t kMaxCacheBytes = 512ull << 20;
  // Pictures of more pixels than this are left to the page.
  static constexpr uint64_t kMaxPixels = 1ull << 28;

  // The file to show for a picture: `file` itself or its rendition.
  using Served = std::function<void(const std::filesystem::path& file)>;

  explicit PictureRenditions(std::filesystem::path folder, uint64_t max_bytes = kMaxCacheBytes);
  ~PictureRenditions();
  PictureRenditions(const PictureRenditions&) = delete;
  PictureRenditions& operator=(const PictureRenditions&) = delete;

  // The file to show now for the existing file `picture`, when that is known
  // without reading it (its rendition made, or known to need none); none
  // while it is unknown or being made.
  std::optional<std::filesystem::path> ready(const std::filesystem::path& picture, ScreenBound bound);
  // Calls `served` with the file to show for `picture` once that is known:
  // at once (on this thread) when ready() knows it, else on a pool thread
  // once its rendition is made (ahead of every prepared picture) or found
  // not to be needed. A failure serves `picture` itself.
  void serve(const std::filesystem::path& picture, ScreenBound bound, Served served);
  // Makes the renditions of `pictures` in the background (files that do not
  // exist are skipped). Returns at once.
  void prepare(const std::vector<std::filesystem::path>& pictures, ScreenBound bound);

  // Waits until nothing is queued or being made, at most `limit_ms`; true when
  // idle. For tests.
  bool wait_idle(int limit_ms);

  // The rendition's file name for a picture of this identity (for tests).
  static std::string key_of(const std::filesystem::path& picture, uintmax_t size, int64_t mtime_ns, ScreenBound bound);

 private:
  struct Job;
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// What a rendition of a picture of `width` x `height` (as drawn, after its
// orientation) is made at for `bound`: none when it fits (or a side is 0).
std::optional<ScreenBound> rendition_size(int width, int height, ScreenBound bound);

}  // namespace velmora::shell
