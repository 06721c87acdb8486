/*
 * Finds ffprobe or ffmpeg on this machine, or downloads it into the bin folder of the app data
 * directory. The ensure functions look for an installed program first, then take the tool's
 * in-process flag, so a second caller is turned away instead of writing the same partial file. A
 * download goes into a ".part" file, is checked against the configured SHA-256, renamed into
 * place, made executable and run once with -version. Progress, success and failure go to the host
 * as events, and failures are also logged.
 */
#include "ffmpeg/provision.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "lib/endpoints.h"
#include "lib/file_io.h"
#include "lib/hex.h"
#include "lib/http_client.h"
#include "lib/json_record.h"
#include "lib/log.h"
#include "platform/process.h"
#include "settings/app_paths.h"

namespace velmora::ffmpeg {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// What differs between the two tools. interval is the shortest gap between progress events, and
// start_event adds one as soon as the response head arrives, before a first chunk.
struct ToolInfo {
  const char* file;
  const char* event;
  bool start_event;
  std::chrono::milliseconds interval;
  const char* corrupt;
  const char* log_prefix;
};

const ToolInfo& info(Tool tool) {
  static const ToolInfo probe{"ffprobe", "ffprobe://progress", false, std::chrono::milliseconds(300),
                              "下载的 ffprobe 无法运行(可能损坏)，已删除、下次重下", "[ffprobe] 下载失败: "};
  static const ToolInfo mpeg{"ffmpeg", "ffmpeg://progress", true, std::chrono::milliseconds(200),
                             "下载的 ffmpeg 无法运行(可能损坏)，已删除、下次重下", "[ffmpeg] 下载失败: "};
  return tool == Tool::kFfprobe ? probe : mpeg;
}

// The one-download-at-a-time flag of a tool.
struct Flag {
  std::mutex mu;
  bool downloading = false;
  // Never waits for a running download: the second caller gets false at once. Whoever gets true
  // must call clear(), or the tool stays blocked until the process ends.
  bool try_set() {
    std::lock_guard lock(mu);
    if (downloading) return false;
    downloading = true;
    return true;
  }
  void clear() {
    std::lock_guard lock(mu);
    downloading = false;
  }
};

Flag& flag(Tool tool) {
  // One flag per tool, so an ffmpeg download does not hold up an ffprobe one.
  static Flag probe, mpeg;
  return tool == Tool::kFfprobe ? probe : mpeg;
}

std::string errno_text(int err) { return files::os_reason_text(err); }

void emit(host::Host& host, Tool tool, json::Value payload) {
  host.emit_all(info(tool).event, json::dump_compact(payload));
}

json::Value progress_payload(uint64_t done, uint64_t total) {
  return json::Value::object({{"done", json::write_value(done)}, {"total", json::write_value(total)}});
}

// Uses the same event name as progress; the "err" key tells a failure apart, as "ok" does for
// success.
void emit_failure(host::Host& host, Tool tool, const std::string& err) {
  emit(host, tool,
       json::Value::object({{"done", json::write_value(uint64_t{0})},
                            {"err", json::Value::string(err)},
                            {"total", json::write_value(uint64_t{0})}}));
}

// Lowercase hex SHA-256 of a file, read in blocks.
Result<std::string> file_sha256(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      return fail(errno_text(err));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return hex_lower(md, len);
}

// One GET of the body into the partial file. `resend_fresh` is set when the
// server answered 416 to a range: the caller deletes the file and asks again.
struct Transfer {
  uint64_t done = 0;
  uint64_t total = 0;
  bool range_refused = false;
};

Result<Transfer> fetch_body(host::Host& host, Tool tool, const endpoints::ToolDownload& source, const fs::path& part,
                            const ProvisionOptions& options, bool allow_range) {
  const ToolInfo& ti = info(tool);
  auto now = [&] { return options.now ? options.now() : Clock::now(); };
  std::error_code ec;
  uint64_t on_disk = 0;
  if (allow_range && fs::is_regular_file(part, ec)) on_disk = fs::file_size(part, ec);
  // A failed file_size returns the largest value, not 0, so the offset is reset and the whole file
  // is requested.
  if (ec) on_disk = 0;

  http::Request rq;
  rq.url = source.url;
  rq.connect_timeout = std::chrono::seconds(15);
  if (on_disk > 0) rq.range_from = on_disk;

  Transfer t;
  int fd = -1;
  Clock::time_point last{};
  http::Handlers h;
  h.on_head = [&](const http::Response& head) -> Status {
    // A server may ignore the range and answer 200 with the whole body. Appending that would
    // duplicate the start of the file, so anything but 206 truncates.
    const bool resume = head.status == 206 && on_disk > 0;
    // The length of a 206 answer covers the remaining bytes alone: 400 on disk and 600 still to
    // come make a total of 1000. Without an announced length the response adds 0.
    t.total = head.content_length.value_or(0) + (resume ? on_disk : 0);
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (resume ? O_APPEND : O_TRUNC);
    fd = ::open(part.c_str(), flags, 0600);
    if (fd < 0) return fail(errno_text(errno));
    (void)::fchmod(fd, 0600);
    t.done = resume ? on_disk : 0;
    last = now();
    if (ti.start_event) emit(host, tool, progress_payload(t.done, t.total));
    return ok();
  };
  h.on_chunk = [&](std::string_view chunk) -> Status {
    if (!files::write_all(fd, chunk)) return fail(errno_text(errno));
    t.done += chunk.size();
    Clock::time_point n = now();
    // Limits events by time, not by chunk. The last bytes may therefore pass without a progress
    // event; the success event closes the count.
    if (n - last >= ti.interval) {
      last = n;
      emit(host, tool, progress_payload(t.done, t.total));
    }
    return ok();
  };
  http::Outcome o = http::send(rq, h);
  auto close_fd = [&]() -> Status {
    if (fd < 0) return ok();
    // Written data can still fail to reach the disk, so both fsync and close count. The first
    // error is the one reported, and close runs either way.
    int rc = ::fsync(fd);
    int err = errno;
    if (::close(fd) != 0 && rc == 0) {
      rc = -1;
      err = errno;
    }
    fd = -1;
    return rc == 0 ? ok() : fail(errno_text(err));
  };
  // The bytes received so far stay in the partial file, so the next call can ask for the rest.
  if (!o.ok()) {
    (void)close_fd();
    return fail(http::failure_reason_text(o));
  }
  if (!o.response.ok()) {
    if (o.response.status == 416 && on_disk > 0) {
      t.range_refused = true;
      return t;
    }
    return fail(http::status_text(o.response.status));
  }
  if (Status s = close_fd(); !s) return fail(s.error());
  return t;
}

}  // namespace

fs::path bin_dir() { return paths::app_data_dir() / "bin"; }

std::optional<fs::path> find_installed(Tool tool) {
  // A copy found here wins over the one in the bin folder, and nothing is downloaded.
  if (auto on_path = paths::where_executable(info(tool).file)) return on_path;
  fs::path candidate = bin_dir() / info(tool).file;
  std::error_code ec;
  if (fs::is_regular_file(candidate, ec)) return candidate;
  return std::nullopt;
}

// Does not take the tool's flag itself. The caller must hold it, since two runs for one tool would
// share the same partial file.
Result<fs::path> download_tool(host::Host& host, Tool tool, const ProvisionOptions& options) {
  const ToolInfo& ti = info(tool);
  const endpoints::ToolDownload source =
      tool == Tool::kFfprobe ? endpoints::ffprobe_download() : endpoints::ffmpeg_download();
  if (!source.configured()) return fail(std::string(kNotConfiguredText));

  const fs::path dir = bin_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("建不了文件夹 " + dir.string() + "：" + files::os_reason_text(ec));
  const fs::path dest = dir / ti.file;
  const fs::path part = fs::path(dest.string() + ".part");

  auto transfer = fetch_body(host, tool, source, part, options, true);
  if (transfer && transfer->range_refused) {
    // The partial file is as large as the program (or larger): start afresh, once.
    ::unlink(part.c_str());
    transfer = fetch_body(host, tool, source, part, options, false);
    if (transfer && transfer->range_refused) return fail(http::status_text(416));
  }
  if (!transfer) return fail(transfer.error());

  // Hashes the file from its first byte, because a resumed download may hold bytes from an earlier
  // call.
  auto digest = file_sha256(part);
  if (!digest) return fail(digest.error());
  // The partial file must go: otherwise the next call would resume after the wrong bytes and fail
  // again.
  if (*digest != source.sha256) {
    ::unlink(part.c_str());
    return fail(ti.corrupt);
  }
  // Both paths are in the same folder, so the rename puts the complete file in place in one step.
  // Syncing the folder afterwards makes the new name last through a crash.
  if (::rename(part.c_str(), dest.c_str()) != 0) return fail(errno_text(errno));
  files::fsync_dir(dir);
  // The partial file was created with mode 0600; without the execute bit the test run below could
  // not start.
  if (::chmod(dest.c_str(), 0700) != 0) return fail(errno_text(errno));

  // ETXTBSY: a child another thread is spawning may still hold a copy of the
  // partial file's descriptor until its exec; that passes in a moment.
  platform::ProcessOutput test;
  // Up to 20 tries with 50 ms pauses, so about one second of waiting in all. Any other start error
  // ends the loop at once.
  for (int attempt = 0; attempt < 20; ++attempt) {
    platform::ChildOptions child;
    child.discard_stdin = true;
    child.time_limit = options.version_check_limit;  // a binary that hangs is as corrupt as one that fails
    test = platform::run_child({dest.string(), "-version"}, child);
    if (test.started || test.start_error != ETXTBSY) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Removed because find_installed accepts any regular file at this path and would return the
  // broken program on the next call.
  if (!test.started || test.exit_code != 0) {
    ::unlink(dest.c_str());
    return fail(ti.corrupt);
  }
  emit(host, tool,
       json::Value::object({{"done", json::write_value(transfer->total)},
                            {"ok", json::Value::boolean(true)},
                            {"total", json::write_value(transfer->total)}}));
  return dest;
}

std::optional<fs::path> ensure_ffprobe(host::Host& host, const ProvisionOptions& options) {
  if (auto found = find_installed(Tool::kFfprobe)) return found;
  // Another download is running: no event and no log line, just no path for now.
  if (!flag(Tool::kFfprobe).try_set()) return std::nullopt;
  auto r = download_tool(host, Tool::kFfprobe, options);
  // Cleared before the result is examined, so success and failure both release the tool for a
  // later try.
  flag(Tool::kFfprobe).clear();
  if (r) return *r;
  log_line(info(Tool::kFfprobe).log_prefix + r.error());
  emit_failure(host, Tool::kFfprobe, r.error());
  return std::nullopt;
}

Result<fs::path> ensure_ffmpeg(host::Host& host, const ProvisionOptions& options) {
  if (auto found = find_installed(Tool::kFfmpeg)) return *found;
  if (!flag(Tool::kFfmpeg).try_set()) return fail(std::string(kFfmpegBusyText));
  auto r = download_tool(host, Tool::kFfmpeg, options);
  flag(Tool::kFfmpeg).clear();
  if (r) return *r;
  log_line(info(Tool::kFfmpeg).log_prefix + r.error());
  emit_failure(host, Tool::kFfmpeg, r.error());
  // The caller gets one of two fixed texts, chosen by whether a download source is configured. The
  // actual reason is in the log line and the failure event above.
  if (!endpoints::ffmpeg_download().configured()) return fail(std::string(kFfmpegMissingText));
  return fail(std::string(kFfmpegBusyText));
}

}  // namespace velmora::ffmpeg
