#pragma once
// The browser read-aloud speech service: one websocket connection per call,
// one configuration message, one SSML document, binary audio messages until
// the service ends the turn ("turn.end"). No account and no key.
//
// Protocol constants (token epoch, tick and interval, version, user agent,
// output format) live in read_aloud.cpp only. The service address, the
// extension origin and the client token are endpoint settings
// (lib/endpoints.h). The clock and the ids are injectable, so a test can pin
// the query, the headers and both messages.
//
// No state; any number of calls may run at once, each on its own thread (the
// call blocks: run it on the task pool, never the main thread).
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "lib/result.h"
#include "settings/voice.h"

namespace velmora::edge {

struct ReadAloudSeams {
  // The current time (UTC). Default: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
  // A fresh random version 4 UUID as 32 lower-case hex digits. Default: random.
  std::function<std::string()> uuid_hex;
  // Longest wait for each message after the SSML went out.
  std::chrono::milliseconds receive_timeout{60000};
  // Longest time for connecting (TCP, TLS and handshake).
  std::chrono::milliseconds connect_timeout{15000};
};

// MP3 bytes of `text` spoken by `voice_id`, or one of the service's error texts.
Result<std::string> edge_tts_synthesize(const std::string& voice_id, const std::string& text,
                                        const EdgeParams& params, const ReadAloudSeams& seams = {});

// --- pieces of the exchange (public for tests) --------------------------------

// Nearest whole number, halves away from zero; NaN 0; out of range the nearest limit.
int64_t round_half_away(double v);
// "+25%", "-4Hz", "+0%": sign always written.
std::string signed_with_unit(int64_t v, std::string_view unit);
// The voice's long service name, or the id unchanged.
std::string long_voice_name(std::string_view voice_id);
// Control characters (but tab, LF, CR) to spaces, then & < > escaped.
std::string escape_text(std::string_view text);
// & < > ' " escaped, for an attribute in single quotes.
std::string escape_attribute(std::string_view text);
std::string build_ssml(std::string_view voice_id, std::string_view text, const EdgeParams& params);
// 64 upper-case hex digits of the time-based token for `now` and `client_token`.
std::string time_token(std::chrono::system_clock::time_point now, std::string_view client_token);
// "Mon Dec 14 2026 19:56:27 GMT+0000 (Coordinated Universal Time)", English names in any locale.
std::string timestamp_text(std::chrono::system_clock::time_point now);
std::string config_message(std::string_view timestamp);
std::string ssml_message(std::string_view request_id, std::string_view timestamp, std::string_view ssml);
// `Path` of a message header; empty when none.
std::string header_path(std::string_view header);

}  // namespace velmora::edge
