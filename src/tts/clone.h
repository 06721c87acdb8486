#pragma once
// Cloning a MiniMax voice from a recording: reading the sample, the
// hand-built multipart upload to the file service and the clone request. The
// command (commands/tts_commands.cpp) looks the sample's hash up among the
// user's voices and stores the new voice, each under the main lock; nothing
// here touches AppState. `minimax_clone` blocks (network): run it on the task pool.
#include <functional>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace velmora::tts {

struct CloneSample {
  std::string bytes;
  std::string hash;         // SHA-256, 64 lower-case hex digits
  std::string upload_name;  // the file's last component, or "sample.mp3"
};

// Steps before any lock: the name is checked, the file read and hashed.
Result<CloneSample> read_clone_sample(const std::string& sample_path, const std::string& name);

// "clone_" + the first 8 hex digits of a fresh UUID.
std::string new_clone_voice_id(const std::string& uuid_hex);

// The upload body; `"`, CR and LF in the file name are written %22, %0D, %0A.
std::string clone_multipart_body(std::string_view boundary, std::string_view upload_name, std::string_view bytes);

// Uploads the sample and asks for a clone under a fresh voice id; answers that
// id. `uuid_hex` empty: random_uuid_hex (used for the boundary, then the id).
Result<std::string> minimax_clone(const std::string& api_key, const CloneSample& sample,
                                  const std::function<std::string()>& uuid_hex = {});

}  // namespace velmora::tts
