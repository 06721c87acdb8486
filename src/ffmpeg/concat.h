#pragma once
// Joining audio clips into one file with ffmpeg's concat filter (dubbing).
// Blocks while ffmpeg runs: call it on a task pool worker.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/result.h"

namespace velmora::ffmpeg {

// "[0:a][1:a]...concat=n={N}:v=0:a=1[a]" for N clips.
std::string concat_filter(size_t clips);

// How long one join may take: far past any dubbing's clips.
inline constexpr std::chrono::milliseconds kConcatLimit{std::chrono::minutes(10)};

// Runs `ffmpeg -y -i c0 -i c1 ... -filter_complex <concat_filter> -map [a] output`.
// Fails with "拼接输入为空" (no clips), "启动 ffmpeg 失败：{system text}" (not
// started) or "ffmpeg 拼接失败：{last 4 lines of its standard error}" (also
// when it has not ended within `limit`: it is killed with what it started;
// tests shorten the bound). The output is whatever ffmpeg wrote; it is not checked.
Status concat_audio_ffmpeg(const std::filesystem::path& ffmpeg, const std::vector<std::filesystem::path>& clips,
                           const std::filesystem::path& output, std::chrono::milliseconds limit = kConcatLimit);

}  // namespace velmora::ffmpeg
