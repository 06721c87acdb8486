/*
 * Compresses files on worker threads, piece by piece and ahead of need, while libzip reads the
 * results in order. add_file only records a path and wraps its index in a source; the first read
 * starts the planning, which opens files and cuts them into pieces. Each planned piece enters two
 * queues: workers take from `jobs` and may finish in any order, while the reader waits at the
 * front of `window`, which keeps the output in file order. Taking a piece frees a slot for further
 * planning. One mutex guards the queues and file records; reading and compressing run outside it.
 */
#include "room_share/deflate_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace velmora::room_share {

namespace fs = std::filesystem;

namespace {

constexpr int kLevel = 6;  // zlib's default level
constexpr int kMemLevel = 9;
// Deflate matches reach back at most 32 KiB, so a longer dictionary would gain nothing.
constexpr uint64_t kDictBytes = 32 * 1024;

// One piece of one file. Written by the worker that compresses it until
// `done`, then read by the consumer; guarded by the pipeline's mutex.
struct Piece {
  size_t entry = 0;
  uint64_t offset = 0;
  uint64_t len = 0;
  bool last = false;
  // Set for failed pieces too, so the reader does not wait forever on one; `zip_err` then tells
  // the two cases apart.
  bool done = false;
  int zip_err = 0;  // ZIP_ER_* or 0
  int sys_err = 0;  // errno for zip_err, or the zlib code
  std::vector<unsigned char> out;
  uLong crc = 0;
};

struct FileState {
  fs::path path;
  bool attempted = false;     // the pipeline tried to open it
  bool opened = false;        // ... and it was a plain file of `size` bytes
  bool planned_all = false;   // every piece is planned (or the file was skipped)
  int fd = -1;
  uint64_t size = 0;
  int open_zip_err = 0;
  int open_sys_err = 0;
  size_t outstanding = 0;     // planned pieces not yet compressed
};

// Opens without following a link and checks for a plain file.
int open_plain(const fs::path& path, uint64_t& size, int& zip_err, int& sys_err) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the file type check below
  // then refuses it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    zip_err = ZIP_ER_OPEN;
    sys_err = errno;
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    sys_err = S_ISREG(st.st_mode) ? errno : EINVAL;
    zip_err = ZIP_ER_OPEN;
    ::close(fd);
    return -1;
  }
  size = static_cast<uint64_t>(st.st_size);
  return fd;
}

using ReadAt = DeflatePipeline::ReadAt;

void compress_piece_unguarded(const ReadAt& read_at, int fd, Piece& p, z_stream& zs, bool zs_ok,
                              std::vector<unsigned char>& in) {
  if (!zs_ok) {
    p.zip_err = ZIP_ER_ZLIB;
    p.sys_err = Z_MEM_ERROR;
    return;
  }
  // The first piece has no dictionary. A full piece at offset 262144 gets 32768 bytes of it, so
  // 294912 bytes are read, starting at 229376.
  const uint64_t dict = std::min(p.offset, kDictBytes);
  const uint64_t need = dict + p.len;
  in.resize(need);
  uint64_t got = 0;
  while (got < need) {
    void* at = in.data() + got;
    const off_t from = static_cast<off_t>(p.offset - dict + got);
    ssize_t r = read_at ? read_at(fd, at, need - got, from) : ::pread(fd, at, need - got, from);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      p.zip_err = ZIP_ER_READ;
      p.sys_err = errno;
      return;
    }
    if (r == 0) {  // the file shrank while it was packed
      p.zip_err = ZIP_ER_CHANGED;
      return;
    }
    got += static_cast<uint64_t>(r);
  }
  // The stream is reused, so the reset drops what the previous piece left in it, whichever worker
  // ran that one. It clears the window too, so the dictionary must be set after it.
  int rc = deflateReset(&zs);
  if (rc == Z_OK && dict > 0) rc = deflateSetDictionary(&zs, in.data(), static_cast<uInt>(dict));
  if (rc != Z_OK) {
    p.zip_err = ZIP_ER_ZLIB;
    p.sys_err = rc;
    return;
  }
  // deflateBound does not allow for the bytes a sync flush adds; if the spare 64 are not enough,
  // the loop below grows the buffer.
  p.out.resize(deflateBound(&zs, static_cast<uLong>(p.len)) + 64);
  zs.next_in = in.data() + dict;
  zs.avail_in = static_cast<uInt>(p.len);
  zs.next_out = p.out.data();
  zs.avail_out = static_cast<uInt>(p.out.size());
  const int flush = p.last ? Z_FINISH : Z_SYNC_FLUSH;
  for (;;) {
    rc = deflate(&zs, flush);
    // A sync flush is known to be complete only when output space is left over. A full buffer may
    // leave bytes pending in the stream, and dropping them would break the join with the next
    // piece.
    if (p.last ? rc == Z_STREAM_END : (rc == Z_OK && zs.avail_in == 0 && zs.avail_out > 0)) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      p.zip_err = ZIP_ER_ZLIB;
      p.sys_err = rc;
      return;
    }
    if (zs.avail_out == 0) {
      const size_t used = p.out.size();
      p.out.resize(used + 64 * 1024);
      // The resize may move the buffer, so `next_out` is set again from its new start.
      zs.next_out = p.out.data() + used;
      zs.avail_out = static_cast<uInt>(p.out.size() - used);
    } else if (rc == Z_BUF_ERROR) {
      p.zip_err = ZIP_ER_ZLIB;
      p.sys_err = rc;
      return;
    }
  }
  p.out.resize(p.out.size() - zs.avail_out);
  // The dictionary bytes are left out: they belong to the piece before and would be counted twice
  // when the CRCs are combined.
  p.crc = crc32(0L, in.data() + dict, static_cast<uInt>(p.len));
}

// An exception leaving a worker's thread function would end the process. Turned into a piece
// error, it lets the piece be marked done as usual, and the reader reports it.
void compress_piece(const ReadAt& read_at, int fd, Piece& p, z_stream& zs, bool zs_ok,
                    std::vector<unsigned char>& in) {
  try {
    compress_piece_unguarded(read_at, fd, p, zs, zs_ok, in);
  } catch (const std::bad_alloc&) {
    p.out = {};
    p.zip_err = ZIP_ER_MEMORY;
    p.sys_err = 0;
  }
}

// A deflate stream set up as every piece needs it; ended by its destructor.
struct Deflater {
  z_stream zs{};
  // Negative window bits give raw Deflate without zlib's header and trailer, as a zip entry stores
  // it. `zs` must stay declared before `ok`, since members are initialised in that order.
  bool ok = deflateInit2(&zs, kLevel, Z_DEFLATED, -MAX_WBITS, kMemLevel, Z_DEFAULT_STRATEGY) == Z_OK;
  Deflater() = default;
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  ~Deflater() {
    if (ok) deflateEnd(&zs);
  }
};

}  // namespace

struct DeflatePipeline::Impl {
  ReadAt read_at;  // empty: pread(2)
  std::mutex m;
  std::condition_variable work_cv;
  std::condition_variable done_cv;
  std::vector<FileState> files;               // by the order of add_file
  // Pointers are shared because skip_before can drop a piece from here while a worker is still
  // writing to it.
  std::deque<std::shared_ptr<Piece>> window;  // planned, not yet consumed, in order
  std::deque<std::shared_ptr<Piece>> jobs;    // planned, not yet started
  size_t plan_file = 0;                       // next file to plan pieces of
  uint64_t plan_offset = 0;
  size_t window_cap = 8;
  bool stop = false;
  bool no_workers = false;  // no thread could be started: the reader compresses

  ~Impl() {
    for (FileState& f : files)
      if (f.fd >= 0) ::close(f.fd);
  }

  // Both conditions are needed: `outstanding` also falls to 0 when workers catch up with a file
  // that has pieces left to plan. Workers read through `fd` without the lock, so an earlier close
  // could let its number be reused for another file. Lock held.
  void close_if_finished(FileState& f) {
    if (f.planned_all && f.outstanding == 0 && f.fd >= 0) {
      ::close(f.fd);
      f.fd = -1;
    }
  }

  // Plans pieces in file order until the window is full. Lock held.
  void fill() {
    bool added = false;
    // Finished pieces that the reader has not taken count as well, so a slow reader holds back the
    // planning.
    while (window.size() < window_cap && plan_file < files.size()) {
      FileState& f = files[plan_file];
      if (!f.attempted) {
        f.attempted = true;
        f.fd = open_plain(f.path, f.size, f.open_zip_err, f.open_sys_err);
        f.opened = f.fd >= 0;
      }
      if (f.fd < 0) {  // failed to open, or never handed to libzip
        f.planned_all = true;
        ++plan_file;
        plan_offset = 0;
        continue;
      }
      auto p = std::make_shared<Piece>();
      p->entry = plan_file;
      p->offset = plan_offset;
      // A file of 614400 bytes gives lengths 262144, 262144 and 90112, the third being last. One
      // of exactly 524288 bytes gives two pieces. An empty file still gives one, of length 0 and
      // last, which produces the final block.
      p->len = std::min(kPieceBytes, f.size - plan_offset);
      p->last = plan_offset + p->len >= f.size;
      ++f.outstanding;
      window.push_back(p);
      jobs.push_back(p);
      added = true;
      if (p->last) {
        f.planned_all = true;
        ++plan_file;
        plan_offset = 0;
      } else {
        plan_offset += p->len;
      }
    }
    if (added) work_cv.notify_all();
  }

  // Forgets every file before `entry`: libzip never reads them now. Lock held.
  void skip_before(size_t entry) {
    while (!window.empty() && window.front()->entry < entry) {
      std::shared_ptr<Piece> p = window.front();
      window.pop_front();
      // A piece still queued will never reach finish_piece, so its count is taken back here. One
      // already started is counted down by finish_piece instead.
      auto it = std::find(jobs.begin(), jobs.end(), p);
      if (it != jobs.end()) {
        jobs.erase(it);
        FileState& f = files[p->entry];
        --f.outstanding;
        close_if_finished(f);
      }
    }
    if (plan_file < entry) {
      for (size_t i = plan_file; i < entry; ++i) {
        files[i].planned_all = true;
        files[i].attempted = true;
        close_if_finished(files[i]);
      }
      plan_file = entry;
      plan_offset = 0;
    }
  }

  // The size libzip is told before it reads the entry.
  bool entry_size(size_t entry, uint64_t& size, zip_error_t* error) {
    fs::path path;
    {
      std::lock_guard lk(m);
      FileState& f = files[entry];
      path = f.path;
      if (f.opened) {
        size = f.size;
        return true;
      }
      if (f.attempted && f.open_zip_err) {
        zip_error_set(error, f.open_zip_err, f.open_sys_err);
        return false;
      }
    }
    int zip_err = 0, sys_err = 0;
    int fd = open_plain(path, size, zip_err, sys_err);
    if (fd < 0) {
      zip_error_set(error, zip_err, sys_err);
      return false;
    }
    ::close(fd);
    return true;
  }

  // The next compressed piece of `entry`, waiting for it; null on failure.
  std::shared_ptr<Piece> next_piece(size_t entry, zip_error_t* error) {
    std::unique_lock lk(m);
    skip_before(entry);
    fill();
    // A file that failed to open has no pieces, so its stored error surfaces only here, when
    // libzip reaches that file.
    if (window.empty() || window.front()->entry != entry) {
      const FileState& f = files[entry];
      if (f.open_zip_err)
        zip_error_set(error, f.open_zip_err, f.open_sys_err);
      else
        zip_error_set(error, ZIP_ER_INTERNAL, 0);
      return nullptr;
    }
    std::shared_ptr<Piece> p = window.front();
    if (no_workers && !jobs.empty() && jobs.front() == p) {
      jobs.pop_front();
      const int fd = files[p->entry].fd;
      lk.unlock();
      {
        Deflater d;
        std::vector<unsigned char> in;
        compress_piece(read_at, fd, *p, d.zs, d.ok, in);
      }
      lk.lock();
      finish_piece(*p);
    }
    done_cv.wait(lk, [&] { return p->done || stop; });
    // A finished piece is still handed out after `stop`; only an unfinished one is cancelled.
    if (!p->done) {
      zip_error_set(error, ZIP_ER_CANCELLED, 0);
      return nullptr;
    }
    window.pop_front();
    fill();
    return p;
  }

  // Lock held.
  void finish_piece(Piece& p) {
    p.done = true;
    FileState& f = files[p.entry];
    --f.outstanding;
    close_if_finished(f);
  }

  void work() {
    Deflater d;
    std::vector<unsigned char> in;
    for (;;) {
      std::shared_ptr<Piece> p;
      int fd = -1;
      {
        std::unique_lock lk(m);
        work_cv.wait(lk, [&] { return stop || !jobs.empty(); });
        // Checked before the queue, so jobs still waiting at shutdown are abandoned.
        if (stop) break;
        p = jobs.front();
        jobs.pop_front();
        fd = files[p->entry].fd;
      }
      compress_piece(read_at, fd, *p, d.zs, d.ok, in);
      {
        std::lock_guard lk(m);
        finish_piece(*p);
      }
      done_cv.notify_all();
    }
  }
};

namespace {

// The libzip source of one file. Owned by libzip (freed on ZIP_SOURCE_FREE).
struct FileSource {
  std::shared_ptr<DeflatePipeline::Impl> impl;
  size_t entry = 0;
  zip_error_t error{};
  std::shared_ptr<Piece> cur;
  size_t cur_pos = 0;
  uLong crc = 0;
  uint64_t read_len = 0;
  bool finished = false;

  // Fills `dst` across piece borders and returns fewer than `len` bytes only at the end of the
  // file, then 0. A failed piece makes the call return -1, with the cause kept in `error`.
  zip_int64_t read(unsigned char* dst, zip_uint64_t len) {
    zip_uint64_t n = 0;
    while (n < len) {
      if (cur && cur_pos < cur->out.size()) {
        const size_t k = static_cast<size_t>(std::min<zip_uint64_t>(len - n, cur->out.size() - cur_pos));
        std::copy_n(cur->out.data() + cur_pos, k, dst + n);
        cur_pos += k;
        n += k;
        continue;
      }
      cur.reset();
      if (finished) break;
      cur = impl->next_piece(entry, &error);
      if (!cur) return -1;
      if (cur->zip_err) {
        zip_error_set(&error, cur->zip_err, cur->sys_err);
        cur.reset();
        return -1;
      }
      // Joins the CRCs without rereading data; it needs the uncompressed length of the piece being
      // appended, and the pieces in file order.
      crc = crc32_combine(crc, cur->crc, static_cast<z_off_t>(cur->len));
      read_len += cur->len;
      cur_pos = 0;
      finished = cur->last;
    }
    return static_cast<zip_int64_t>(n);
  }

  zip_int64_t stat(void* data, zip_uint64_t len) {
    auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &error);
    if (!st) return -1;
    zip_stat_init(st);
    uint64_t size = read_len;
    // Until the last piece is taken, the size comes from the file and no CRC is given; afterwards
    // both come from what was read.
    if (!finished && !impl->entry_size(entry, size, &error)) return -1;
    st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
    st->size = size;
    st->comp_method = ZIP_CM_DEFLATE;
    st->encryption_method = ZIP_EM_NONE;
    if (finished) {
      st->valid |= ZIP_STAT_CRC;
      st->crc = static_cast<zip_uint32_t>(crc);
    }
    return sizeof(zip_stat_t);
  }
};

zip_int64_t file_source_cb_unguarded(FileSource* s, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      // Only this source's state starts over. The pipeline does not plan consumed pieces again, so
      // a second pass after a full read fails with ZIP_ER_INTERNAL.
      s->cur.reset();
      s->cur_pos = 0;
      s->crc = crc32(0L, Z_NULL, 0);
      s->read_len = 0;
      s->finished = false;
      return 0;
    case ZIP_SOURCE_READ:
      return s->read(static_cast<unsigned char*>(data), len);
    case ZIP_SOURCE_CLOSE:
      s->cur.reset();
      return 0;
    case ZIP_SOURCE_STAT:
      return s->stat(data, len);
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&s->error);
      delete s;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Called from libzip's C code: nothing may be thrown through it.
zip_int64_t file_source_cb(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<FileSource*>(ud);
  try {
    return file_source_cb_unguarded(s, data, len, cmd);
  } catch (const std::exception&) {
    zip_error_set(&s->error, ZIP_ER_MEMORY, 0);
    return -1;
  }
}

}  // namespace

DeflatePipeline::DeflatePipeline(unsigned threads, ReadAt read_at) : impl_(std::make_shared<Impl>()) {
  impl_->read_at = std::move(read_at);
  // 8 hardware threads give 4 workers and 6 give 3; 1, or 0 for unknown, is raised to 1.
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
  impl_->window_cap = 2 * threads + 2;
  for (unsigned i = 0; i < threads; ++i) {
    try {
      workers_.emplace_back([impl = impl_] { impl->work(); });
    } catch (const std::system_error&) {
      break;
    }
  }
  // Written without the lock while workers may be running, which works because only the reading
  // side looks at it.
  impl_->no_workers = workers_.empty();
}

DeflatePipeline::~DeflatePipeline() {
  {
    // Setting `stop` under the lock keeps a worker from missing the wake-up between testing its
    // condition and going to sleep.
    std::lock_guard lk(impl_->m);
    impl_->stop = true;
  }
  impl_->work_cv.notify_all();
  impl_->done_cv.notify_all();
  for (std::thread& t : workers_) t.join();
}

zip_source_t* DeflatePipeline::add_file(zip_t* z, const fs::path& file) {
  size_t entry;
  {
    std::lock_guard lk(impl_->m);
    entry = impl_->files.size();
    FileState f;
    f.path = file;
    impl_->files.push_back(std::move(f));
  }
  auto* s = new FileSource;
  s->impl = impl_;
  s->entry = entry;
  zip_error_init(&s->error);
  zip_source_t* src = zip_source_function(z, file_source_cb, s);
  if (!src) {
    zip_error_fini(&s->error);
    delete s;
    std::lock_guard lk(impl_->m);
    // The slot stays, because removing it would shift the indexes of later files; with no
    // descriptor, fill passes over it.
    impl_->files[entry].attempted = true;
    impl_->files[entry].planned_all = true;
  }
  return src;
}

}  // namespace velmora::room_share
