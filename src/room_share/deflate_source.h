#pragma once
// Parallel Deflate for the packers. Every registered file is cut into pieces
// of kPieceBytes; worker threads compress the pieces ahead of libzip, each at
// zlib's default level (6; window 32 KiB and memLevel 9, as libzip sets them)
// with the 32 KiB before it as preset dictionary, every piece but a file's
// last ending in a sync flush and the last in the final block. The pieces of
// one file joined are one raw Deflate stream that every reader inflates; for
// a file of one piece it is byte for byte what libzip writes at level 6. The
// output depends only on the bytes, never on the worker count or the timing,
// so one room still gives the same archive every time.
//
// Files: each is opened once, with O_NOFOLLOW, when the workers reach it and
// must be a plain file then (a link put in its place after the walk fails the
// pack); its size at that moment is what is packed, and a file that shrinks
// while it is read fails the pack with ZIP_ER_CHANGED.
// Memory: at most 2 × workers + 2 pieces are read or held at a time (with the
// zlib states a few MiB in all), whatever the room's size.
// Threads: the pipeline starts its own workers (half the hardware threads,
// 1 to 4, leaving the rest to playback) and joins them when destroyed; when
// none can be started the reading thread compresses. The sources it makes are
// read by the one thread that closes the archive.
// Failures reach libzip as errors of the source (ZIP_ER_OPEN, ZIP_ER_READ,
// ZIP_ER_CHANGED, ZIP_ER_ZLIB, ZIP_ER_MEMORY, with the errno where there is
// one); the packers tell them by their step (zip_pack.h).
#include <sys/types.h>
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace velmora::room_share {

class DeflatePipeline {
 public:
  static constexpr uint64_t kPieceBytes = 256 * 1024;

  // Reads a file's bytes as pread(2) does: a count, 0 at the end, or -1 with
  // errno set. Called from the workers. Tests give what a failing disk answers.
  using ReadAt = std::function<ssize_t(int fd, void* buf, size_t len, off_t offset)>;

  // 0 threads picks the default count; no `read_at` reads with pread(2).
  explicit DeflatePipeline(unsigned threads = 0, ReadAt read_at = {});
  ~DeflatePipeline();
  DeflatePipeline(const DeflatePipeline&) = delete;
  DeflatePipeline& operator=(const DeflatePipeline&) = delete;

  // A source giving `file` Deflate-compressed (its stat reports ZIP_CM_DEFLATE,
  // so libzip copies the bytes as they are). Files must be added in the order
  // libzip writes their entries; the pipeline must outlive the archive.
  // Null (with the archive's error set) when libzip cannot make a source.
  zip_source_t* add_file(zip_t* z, const std::filesystem::path& file);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  std::vector<std::thread> workers_;
};

}  // namespace velmora::room_share
