#include "shell/picture_renditions.h"

#include <QCryptographicHash>
#include <QFile>
#include <QImage>
#include <QImageIOHandler>
#include <QImageReader>
#include <QImageWriter>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <string_view>
#include <system_error>

#include "lib/log.h"
#include "lib/task_pool.h"

namespace velmora::shell {

namespace fs = std::filesystem;

namespace {

// A rendition not used for this long goes at the next clean-up.
constexpr auto kUnusedFor = std::chrono::hours(24 * 30);
constexpr const char* kPartSuffix = ".part";
// An animated PNG's own chunk sits before its first image data.
constexpr qint64 kAnimationChunkWithin = 64 * 1024;

struct Identity {
  fs::path file;  // canonical
  std::string key;
};

std::optional<Identity> identity_of(const fs::path& picture, ScreenBound bound) {
  std::error_code ec;
  fs::path file = fs::canonical(picture, ec);
  if (ec || !fs::is_regular_file(file, ec)) return std::nullopt;
  const uintmax_t size = fs::file_size(file, ec);
  if (ec) return std::nullopt;
  const auto mtime = fs::last_write_time(file, ec);
  if (ec) return std::nullopt;
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
  std::string key = PictureRenditions::key_of(file, size, ns, bound);
  return Identity{std::move(file), std::move(key)};
}

// What the reader's decoders said while this thread read a picture: a
// decoder that meets damaged data (a JPEG cut short, corrupt entropy data)
// warns and goes on, and the reader then returns an image whose missing part
// is filled grey, with no error of its own. The warnings are Qt's messages of
// its image I/O categories, so they are caught on their way out (and still
// passed on to the handler before).
thread_local std::vector<std::string>* t_decoder_warnings = nullptr;
std::atomic<QtMessageHandler> g_next_handler{nullptr};

void decoder_messages(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (t_decoder_warnings && (type == QtWarningMsg || type == QtCriticalMsg) && context.category &&
      std::string_view(context.category).starts_with("qt.gui.imageio"))
    t_decoder_warnings->push_back(text.toStdString());
  if (const QtMessageHandler next = g_next_handler.load()) next(type, context, text);
  else std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, text)));
}

void catch_decoder_warnings() {
  static std::once_flag once;
  std::call_once(once, [] { g_next_handler = qInstallMessageHandler(decoder_messages); });
}

// Reads `reader`'s image; `warnings` gets what its decoder said meanwhile.
QImage read_noting_warnings(QImageReader& reader, std::vector<std::string>& warnings) {
  struct Noting {
    explicit Noting(std::vector<std::string>& w) { t_decoder_warnings = &w; }
    ~Noting() { t_decoder_warnings = nullptr; }
  } noting(warnings);
  return reader.read();
}

bool animated_png(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return false;
  const QByteArray head = f.read(kAnimationChunkWithin);
  return head.startsWith("\x89PNG\r\n\x1a\n") && head.contains("acTL");
}

// The rendition of `picture` written to `folder` under `key`; none when the
// picture is shown whole. Runs on a pool thread.
std::optional<fs::path> make_rendition(const fs::path& picture, const std::string& key, ScreenBound bound,
                                       const fs::path& folder) {
  const QString path = QString::fromStdString(picture.string());
  QImageReader reader(path);
  reader.setAutoTransform(true);
  if (!reader.canRead()) return std::nullopt;
  if (reader.supportsAnimation() && reader.imageCount() != 1) return std::nullopt;
  if (reader.format() == "png" && animated_png(path)) return std::nullopt;
  const QSize raw = reader.size();
  if (!raw.isValid() || uint64_t(raw.width()) * uint64_t(raw.height()) > PictureRenditions::kMaxPixels)
    return std::nullopt;
  const bool turned = reader.transformation().testFlag(QImageIOHandler::TransformationRotate90);
  const auto target = turned ? rendition_size(raw.height(), raw.width(), bound)
                             : rendition_size(raw.width(), raw.height(), bound);
  if (!target) return std::nullopt;
  reader.setScaledSize(turned ? QSize(target->height, target->width) : QSize(target->width, target->height));
  std::vector<std::string> warnings;
  QImage image = read_noting_warnings(reader, warnings);
  if (image.isNull()) {
    log_line("[velmora] 图片无法预先缩放（按原图显示）: " + picture.string() + ": " + reader.errorString().toStdString());
    return std::nullopt;
  }
  // Damaged data read anyway: the image has grey (or garbage) where the file
  // is damaged, and served as a clean rendition the page would draw it as if
  // whole and never tell. The file goes to the page as it is, as for any
  // picture the reader fails on: the page then does what it does with the
  // same file at any size (the web engine draws a cut JPEG's decoded part,
  // and the page's own check of the file tells it cannot be decoded, ends the
  // item and does not call it shown). Nothing is served instead of the file:
  // its judgement stays the page's alone, so a warning the web engine would
  // pass over costs only a slower show, never a picture wrongly refused.
  if (!warnings.empty()) {
    log_line("[velmora] 图片数据有损（按原图显示）: " + picture.string() + ": " + warnings.front());
    return std::nullopt;
  }
  const bool alpha = image.hasAlphaChannel();
  const fs::path out = folder / (key + (alpha ? ".png" : ".jpg"));
  const fs::path part = folder / (key + kPartSuffix);
  std::error_code ec;
  fs::create_directories(folder, ec);
  QImageWriter writer(QString::fromStdString(part.string()), alpha ? "png" : "jpeg");
  // PNG: quality 80 is zlib's fastest level but one; JPEG: close to the source.
  writer.setQuality(alpha ? 80 : 92);
  if (!writer.write(image)) {
    fs::remove(part, ec);
    log_line("[velmora] 图片缩放结果无法写入（按原图显示）: " + out.string() + ": " + writer.errorString().toStdString());
    return std::nullopt;
  }
  fs::rename(part, out, ec);
  if (ec) {
    fs::remove(part, ec);
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<ScreenBound> rendition_size(int width, int height, ScreenBound bound) {
  if (width <= 0 || height <= 0 || bound.width <= 0 || bound.height <= 0) return std::nullopt;
  if (width <= bound.width && height <= bound.height) return std::nullopt;
  const double scale = std::min(double(bound.width) / width, double(bound.height) / height);
  return ScreenBound{std::max(1, int(width * scale + 0.5)), std::max(1, int(height * scale + 0.5))};
}

std::string PictureRenditions::key_of(const fs::path& picture, uintmax_t size, int64_t mtime_ns, ScreenBound bound) {
  QCryptographicHash hash(QCryptographicHash::Sha256);
  hash.addData(QByteArray::fromStdString(picture.string()));
  // The last part names how renditions are made: a change of it makes every
  // rendition anew (one kept from a reader that let a damaged picture's grey
  // through is not served again).
  const std::string rest = "|" + std::to_string(size) + "|" + std::to_string(mtime_ns) + "|" +
                           std::to_string(bound.width) + "x" + std::to_string(bound.height) + "|whole-data-only";
  hash.addData(QByteArray::fromStdString(rest));
  return hash.result().toHex().left(40).toStdString();
}

struct PictureRenditions::Job {
  fs::path picture;
  std::string key;
  ScreenBound bound;
};

struct PictureRenditions::Shared {
  enum class State { making, whole, made };
  struct Entry {
    State state = State::making;
    fs::path file;  // made: the rendition
    std::vector<Served> waiting;
  };

  fs::path folder;
  uint64_t max_bytes;
  std::mutex mu;
  std::condition_variable idle;
  std::map<std::string, Entry> entries;
  std::deque<Job> queue;
  bool running = false;
  bool cleaned = false;

  // The rendition on disk under `key`, made by an earlier run.
  std::optional<fs::path> on_disk(const std::string& key) {
    std::error_code ec;
    for (const char* ext : {".jpg", ".png"}) {
      fs::path file = folder / (key + ext);
      if (fs::is_regular_file(file, ec)) return file;
    }
    return std::nullopt;
  }

  static void touch(const fs::path& file) {
    std::error_code ec;
    fs::last_write_time(file, fs::file_time_type::clock::now(), ec);
  }

  // Known without reading the picture. The caller holds `mu`.
  std::optional<fs::path> known(const Identity& id) {
    auto it = entries.find(id.key);
    if (it != entries.end()) {
      if (it->second.state == State::whole) return id.file;
      if (it->second.state == State::made) {
        std::error_code ec;
        if (fs::is_regular_file(it->second.file, ec)) return it->second.file;
        entries.erase(it);  // cleaned away: made again
      } else {
        return std::nullopt;
      }
    }
    if (auto file = on_disk(id.key)) {
      entries[id.key] = Entry{State::made, *file, {}};
      return file;
    }
    return std::nullopt;
  }

  // Starts the drain when it is not running. The caller holds `mu`; false
  // when the pool takes no work (its end).
  bool kick(const std::shared_ptr<Shared>& self) {
    if (running) return true;
    running = true;
    if (core_tasks().spawn_blocking([self] { self->drain(); })) return true;
    running = false;
    return false;
  }

  void drain() {
    clean_up({});
    for (;;) {
      Job job;
      {
        std::lock_guard lock(mu);
        if (queue.empty()) {
          running = false;
          idle.notify_all();
          return;
        }
        job = std::move(queue.front());
        queue.pop_front();
      }
      std::optional<fs::path> made;
      try {
        made = make_rendition(job.picture, job.key, job.bound, folder);
      } catch (const std::exception& e) {
        log_line("[velmora] 图片缩放失败（按原图显示）: " + job.picture.string() + ": " + e.what());
      }
      std::vector<Served> waiting;
      {
        std::lock_guard lock(mu);
        Entry& entry = entries[job.key];
        entry.state = made ? State::made : State::whole;
        if (made) entry.file = *made;
        waiting = std::exchange(entry.waiting, {});
      }
      for (const Served& served : waiting) served(made ? *made : job.picture);
      if (made) clean_up(*made);
    }
  }

  // Keeps the folder under `max_bytes` and without renditions unused for
  // kUnusedFor, the oldest going first, never `keep` (the one just made);
  // the first pass also removes parts a run ended during their write left.
  // Runs on the drain's thread.
  void clean_up(const fs::path& keep) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return;
    struct File {
      fs::path path;
      fs::file_time_type used;
      uintmax_t size;
    };
    std::vector<File> files;
    uint64_t total = 0;
    const auto now = fs::file_time_type::clock::now();
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      if (!e.is_regular_file(ec)) continue;
      const fs::path p = e.path();
      if (p.extension() == kPartSuffix) {
        if (!cleaned) fs::remove(p, ec);
        continue;
      }
      File f{p, e.last_write_time(ec), e.file_size(ec)};
      if (now - f.used > kUnusedFor) {
        fs::remove(p, ec);
        continue;
      }
      total += f.size;
      files.push_back(std::move(f));
    }
    cleaned = true;
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.used < b.used; });
    for (const File& f : files) {
      if (total <= max_bytes) break;
      if (f.path != keep && fs::remove(f.path, ec)) total -= f.size;
    }
  }
};

PictureRenditions::PictureRenditions(fs::path folder, uint64_t max_bytes) : shared_(std::make_shared<Shared>()) {
  // Qt refuses images above 256 MB by default: a 12000 x 12000 picture is
  // read whole before it is scaled (PNG has no scaled decode).
  QImageReader::setAllocationLimit(int(kMaxPixels * 4 >> 20));
  catch_decoder_warnings();
  shared_->folder = std::move(folder);
  shared_->max_bytes = max_bytes;
}

PictureRenditions::~PictureRenditions() = default;

std::optional<fs::path> PictureRenditions::ready(const fs::path& picture, ScreenBound bound) {
  const auto id = identity_of(picture, bound);
  if (!id) return picture;
  std::optional<fs::path> file;
  {
    std::lock_guard lock(shared_->mu);
    file = shared_->known(*id);
  }
  if (file && *file != id->file) Shared::touch(*file);
  return file;
}

void PictureRenditions::serve(const fs::path& picture, ScreenBound bound, Served served) {
  const auto id = identity_of(picture, bound);
  if (!id) return served(picture);
  std::optional<fs::path> file;
  {
    std::lock_guard lock(shared_->mu);
    file = shared_->known(*id);
    if (!file) {
      auto [at, fresh] = shared_->entries.try_emplace(id->key);
      at->second.waiting.push_back(served);
      // Asked for now: ahead of every prepared picture (a rendition being
      // made already is waited for).
      auto queued = std::find_if(shared_->queue.begin(), shared_->queue.end(),
                                 [&](const Job& j) { return j.key == id->key; });
      if (fresh) {
        shared_->queue.push_front(Job{id->file, id->key, bound});
      } else if (queued != shared_->queue.end()) {
        Job job = std::move(*queued);
        shared_->queue.erase(queued);
        shared_->queue.push_front(std::move(job));
      }
      if (shared_->kick(shared_)) return;
      file = id->file;
      shared_->entries.erase(id->key);
    }
  }
  if (*file != id->file) Shared::touch(*file);
  served(*file);
}

void PictureRenditions::prepare(const std::vector<fs::path>& pictures, ScreenBound bound) {
  std::lock_guard lock(shared_->mu);
  bool queued = false;
  for (const fs::path& picture : pictures) {
    const auto id = identity_of(picture, bound);
    if (!id || shared_->entries.count(id->key) || shared_->known(*id)) continue;
    shared_->entries[id->key] = Shared::Entry{};
    shared_->queue.push_back(Job{id->file, id->key, bound});
    queued = true;
  }
  if (queued && !shared_->kick(shared_)) {
    for (const Job& j : shared_->queue) shared_->entries.erase(j.key);
    shared_->queue.clear();
  }
}

bool PictureRenditions::wait_idle(int limit_ms) {
  std::unique_lock lock(shared_->mu);
  return shared_->idle.wait_for(lock, std::chrono::milliseconds(limit_ms),
                                [this] { return !shared_->running && shared_->queue.empty(); });
}

}  // namespace velmora::shell
