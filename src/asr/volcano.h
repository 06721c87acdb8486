#pragma once
// Volcano's flash recognition: the whole MP3 in one HTTPS request
// (endpoints::volcano_asr_base() + "/api/v3/auc/bigmodel/recognize/flash"),
// answered with utterances and their words in milliseconds.
//
// Blocking (lib/http_client.h): call it on a task pool worker. The
// request may take 2 s per 4000 bytes of audio, never less than 120 s. No
// state, no lock.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "subtitle/sub_records.h"

namespace velmora::asr {

inline constexpr std::string_view kVolcanoFlashPath = "/api/v3/auc/bigmodel/recognize/flash";

// The request's time limit for `audio_bytes` bytes of audio.
std::chrono::seconds volcano_time_limit(size_t audio_bytes);

// The request body: members in alphabetical order at every level, the audio
// in standard base64 with padding, declared as "mp3".
std::string volcano_body(std::string_view mp3);

struct VolcanoOptions {
  std::optional<std::chrono::milliseconds> time_limit;  // none: volcano_time_limit
};

// The words of MP3 bytes, or the user's error text.
Result<std::vector<subtitle::SubWord>> recognize_volcano_flash(std::string_view volcano_key, std::string_view mp3,
                                                               const VolcanoOptions& options = {});

// Reads an answer body (any HTTP status) into words or the error text.
Result<std::vector<subtitle::SubWord>> read_volcano_answer(std::string_view body);

}  // namespace velmora::asr
