#pragma once
// Finding ffmpeg and ffprobe, and downloading them once when the machine has
// neither on PATH nor in the per-user bin folder.
//
// Look-up order for both tools: PATH first (Debian's ffmpeg package brings
// both), then bin_dir()'s "ffmpeg"/"ffprobe" when it is a regular file, then
// the download.
//
// Download: address and SHA-256 come from endpoints (VELMORA_FFMPEG_URL /
// _SHA256, VELMORA_FFPROBE_URL / _SHA256); with either unset no request is
// made and the download fails at once with kNotConfiguredText. The body is
// streamed into "{dest}.part" (created 0600), resumed with "Range: bytes=N-"
// when a partial file exists; its SHA-256 is compared before anything runs;
// then it is renamed into place, made 0700 and tested with "-version".
// Progress: "ffprobe://progress" / "ffmpeg://progress" to every window,
// {"done","total"} while the body arrives (throttled: 300 ms / 200 ms on
// ProvisionOptions::now), then {"done","ok","total"} or {"done","err","total"}.
//
// Threads: every call blocks (network, processes): run it on a
// task pool worker, never on the main thread. One download per tool at a time,
// process-wide: a flag per tool behind its own lock, held only to test-and-set
// or clear it, never during the download.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"
#include "lib/result.h"

namespace velmora::ffmpeg {

enum class Tool { kFfprobe, kFfmpeg };

// While a download of ffmpeg runs, or after one failed (the next call downloads again).
inline constexpr std::string_view kFfmpegBusyText = "需要音频处理组件 ffmpeg（正在自动下载，请下载完成后重试）";
// No ffmpeg and no download address: nothing will download, the operator installs it.
inline constexpr std::string_view kFfmpegMissingText = "需要音频处理组件 ffmpeg（本机未安装，请先安装：sudo apt install ffmpeg）";
inline constexpr std::string_view kNotConfiguredText =
    "未配置下载地址或校验值，不会自动下载；请安装 Debian 的 ffmpeg：sudo apt install ffmpeg";

struct ProvisionOptions {
  // The clock that throttles progress events; steady_clock::now when empty.
  std::function<std::chrono::steady_clock::time_point()> now;
  // How long the downloaded tool's "-version" run may take; one that has not
  // ended by then is killed (with what it started) and the file is corrupt.
  std::chrono::milliseconds version_check_limit{std::chrono::seconds(30)};
};

// The per-user folder joined with "bin". Only builds the path.
std::filesystem::path bin_dir();

// Where the tool is now, without downloading: PATH, then bin_dir()'s file.
// (ffprobe::locate_ffprobe answers the same as find_installed(kFfprobe).)
std::optional<std::filesystem::path> find_installed(Tool tool);

// The download procedure for one tool (no flag, no stderr line, no failure
// event: the ensure_* callers add those). Answers the installed path or the
// error text.
Result<std::filesystem::path> download_tool(host::Host& host, Tool tool, const ProvisionOptions& options = {});

// The installed ffprobe, else a download unless one is running already (then
// none at once). A failed download: "[ffprobe] 下载失败: {err}" on stderr, the
// failure event, none.
std::optional<std::filesystem::path> ensure_ffprobe(host::Host& host, const ProvisionOptions& options = {});
// The installed ffmpeg, else a download; while one runs, fails at once with
// kFfmpegBusyText; a failed download fails with the same text (the cause goes
// to stderr and the event). Without a download address (or digest) it fails
// with kFfmpegMissingText: nothing is downloading.
Result<std::filesystem::path> ensure_ffmpeg(host::Host& host, const ProvisionOptions& options = {});

}  // namespace velmora::ffmpeg
