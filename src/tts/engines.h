#pragma once
// The three HTTP speech-synthesis services: MiniMax, Aliyun DashScope
// (CosyVoice) and Volcano. Each call checks its arguments, makes its
// request(s) through lib/http_client.h to the address of lib/endpoints.h and
// answers the MP3 bytes or a Chinese error text meant for the user. Keys go
// into header lines only: never into an error text or a log line; a key
// holding CR, LF or another control character is refused before sending with
// a text that names the setting.
//
// No state; every call blocks its thread (run on the task pool) and any number
// may run at once. The read-aloud service is edge/read_aloud.h.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/json_value.h"
#include "lib/result.h"
#include "settings/voice.h"

namespace velmora::tts {

Result<std::string> minimax_tts_synthesize(const std::string& api_key, const std::string& voice_id,
                                           const std::string& text, const std::string& model, double speed,
                                           double vol, double pitch);

Result<std::string> aliyun_tts_synthesize(const std::string& api_key, const std::string& voice_id,
                                          const std::string& text);

// `limit`: the whole exchange, reading the answer included.
Result<std::string> volcano_tts_synthesize(const std::string& api_key, const std::string& voice_id,
                                           const std::string& text, const VolcanoParams& params,
                                           std::chrono::milliseconds limit = std::chrono::seconds(300));

// --- pieces (public for tests and for cloning) ----------------------------------

// Toward zero; NaN 0; beyond the range the nearest limit.
int64_t truncate_to_i64(double v);
// `base_resp.status_code` as a signed integer; absent, not a whole number, or
// beyond the signed range: 0.
int64_t minimax_status_code(const json::Value& answer);
// `base_resp.status_msg` when a string, else empty.
std::string minimax_status_msg(const json::Value& answer);
// Hex text to bytes: "Odd number of digits", or "Invalid character 'x' at position n".
Result<std::string> decode_hex(std::string_view hex);
// The first 300 characters and "…" when longer, else the whole text.
std::string shorten_300(std::string_view text);

std::string minimax_request_body(const std::string& voice_id, const std::string& text, const std::string& model,
                                 double speed, double vol, double pitch);
// The model a voice id selects ("cosyvoice-v3-flash" unless a cloned id names one).
std::string aliyun_model_for(std::string_view voice_id);
std::string aliyun_request_body(const std::string& voice_id, const std::string& text);
std::string volcano_resource_id(std::string_view voice_id);
std::string volcano_request_body(const std::string& voice_id, const std::string& text, const VolcanoParams& params);

}  // namespace velmora::tts
