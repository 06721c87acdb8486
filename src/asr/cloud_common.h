#pragma once
// Pieces the cloud recognisers share: random task ids, the MP3 form of the
// audio they are sent, and the sample rate read from MP3 bytes. Any thread.
#include <filesystem>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace velmora::asr {

// A random (version 4) UUID: 36 lower-case characters with hyphens, or the
// same 32 hexadecimal digits without them.
std::string uuid_v4();
std::string uuid_v4_simple();

// True when `bytes` look like MP3: an ID3 tag or an MPEG audio frame header at
// the start.
bool looks_like_mp3(std::string_view bytes);

// `bytes` (the content of `source`) as MP3: MP3 bytes as they are; anything
// else (WAV, M4A, a video) converted by ffmpeg from PATH into a temporary MP3
// (mono, removed again before the call answers). Blocks on the child process.
Result<std::string> audio_as_mp3(const std::filesystem::path& source, std::string bytes);

// The sample rate of MP3 bytes: the first MPEG frame header after an ID3 tag
// (reserved versions and rate indexes passed over); 16000 when none is found.
int mp3_sample_rate(std::string_view bytes);

}  // namespace velmora::asr
