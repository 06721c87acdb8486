#pragma once
// One speech engine behind one interface: a voice id and a text in, MP3 bytes
// or the engine's own Chinese error text out. The four implementations (MiniMax,
// Aliyun, Volcano, read-aloud) are chosen by the settings' `voice_source` and
// carry the keys and parameters of one settings copy; dubbing and preview take
// an EngineFactory so a test can hand in a fake.
//
// An engine object is used by one thread at a time; `synthesize` blocks.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"
#include "settings/llm_config.h"

namespace velmora::tts {

class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;
  // MP3 bytes (possibly none: see synthesize_audio) or the engine's error text.
  virtual Result<std::string> synthesize(const std::string& voice_id, const std::string& text) = 0;
  // The text for an answer without audio: the engine's own where it has one.
  virtual std::string no_audio_text() const = 0;
};

// Limits the services' exchanges get; tests shorten them.
struct EngineLimits {
  std::chrono::milliseconds volcano_total{300000};
  std::chrono::milliseconds edge_receive{60000};
};

// The engine of `source` ("minimax", "aliyun", "volcano", "edge_tts") with the
// keys and parameters of `cfg`; nullptr for any other source.
std::unique_ptr<SpeechEngine> make_engine(std::string_view source, const LlmConfig& cfg,
                                          const EngineLimits& limits = {});

using EngineFactory = std::function<std::unique_ptr<SpeechEngine>(std::string_view source, const LlmConfig& cfg)>;

// `engine.synthesize`, with an answer of zero bytes turned into the engine's
// no-audio text: an empty clip is never a success.
Result<std::string> synthesize_audio(SpeechEngine& engine, const std::string& voice_id, const std::string& text);

// The voice id the settings choose for `source` (empty when unset); none for
// a source without an engine.
std::optional<std::string> current_voice(std::string_view source, const LlmConfig& cfg);

// The parameter signature of `source`'s clips: "mm|{model}|{speed}|{vol}|{pitch}",
// "al", "vo|{emotion}|{emotion_scale}|{speech_rate}|{loudness_rate}|{pitch}|{context_text}",
// "edge|{speed}|{pitch}|{volume}"; empty for a source without an engine.
std::string parameter_signature(std::string_view source, const LlmConfig& cfg);

// The shortest decimal that reads back to `v`, without exponent, without a
// fraction when whole: 1 -> "1", 0.5 -> "0.5", -3 -> "-3", 1e21 -> "1000000000000000000000".
std::string shortest_decimal(double v);

}  // namespace velmora::tts
