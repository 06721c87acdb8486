/*
 * Maps a voice source to the code that speaks for it. make_engine wraps one of four service
 * functions in a SpeechEngine holding its own key and parameters, and synthesize_audio calls it
 * and rejects empty audio. current_voice and parameter_signature read the same settings for the
 * same source names, and dubbing combines their results into the cache path of a clip. The source
 * names are therefore repeated in three functions that have to agree.
 */
#include "tts/engine.h"

#include <charconv>
#include <cmath>

#include "edge/read_aloud.h"
#include "tts/engines.h"

namespace velmora::tts {

namespace {

// Key and parameters are held by value, so the engine does not depend on the LlmConfig it was
// built from staying alive.
class MinimaxEngine final : public SpeechEngine {
 public:
  MinimaxEngine(std::string key, MinimaxParams p) : key_(std::move(key)), p_(std::move(p)) {}
  Result<std::string> synthesize(const std::string& voice_id, const std::string& text) override {
    return minimax_tts_synthesize(key_, voice_id, text, p_.model, p_.speed, p_.vol, p_.pitch);
  }
  std::string no_audio_text() const override { return "MiniMax 未返回音频"; }

 private:
  std::string key_;
  MinimaxParams p_;
};

// Takes no parameters besides the key, which is why the signature for this source is the constant
// "al".
class AliyunEngine final : public SpeechEngine {
 public:
  explicit AliyunEngine(std::string key) : key_(std::move(key)) {}
  Result<std::string> synthesize(const std::string& voice_id, const std::string& text) override {
    return aliyun_tts_synthesize(key_, voice_id, text);
  }
  std::string no_audio_text() const override { return "阿里云 未返回音频"; }

 private:
  std::string key_;
};

// limit_ is handed on with each call and bounds that one exchange, not the lifetime of the engine.
class VolcanoEngine final : public SpeechEngine {
 public:
  VolcanoEngine(std::string key, VolcanoParams p, std::chrono::milliseconds limit)
      : key_(std::move(key)), p_(std::move(p)), limit_(limit) {}
  Result<std::string> synthesize(const std::string& voice_id, const std::string& text) override {
    return volcano_tts_synthesize(key_, voice_id, text, p_, limit_);
  }
  std::string no_audio_text() const override { return "火山 TTS 未返回音频"; }

 private:
  std::string key_;
  VolcanoParams p_;
  std::chrono::milliseconds limit_;
};

class ReadAloudEngine final : public SpeechEngine {
 public:
  // There is no key to store; the receive limit travels in the seams object passed to each call.
  ReadAloudEngine(EdgeParams p, std::chrono::milliseconds receive) : p_(p) { seams_.receive_timeout = receive; }
  Result<std::string> synthesize(const std::string& voice_id, const std::string& text) override {
    return edge::edge_tts_synthesize(voice_id, text, p_, seams_);
  }
  std::string no_audio_text() const override {
    return "Edge 未返回音频，可能：①客户端签名版本过旧被微软拒绝（更新软件）②音色 ID 不支持 ③网络/代理问题。"
           "也可在「配音·音色」改用其它引擎。";
  }

 private:
  EdgeParams p_;
  edge::ReadAloudSeams seams_;
};

}  // namespace

// A new source needs a branch here, in current_voice and in parameter_signature. Without the last,
// its signature would be empty and clips made with different parameters would share a cache path.
std::unique_ptr<SpeechEngine> make_engine(std::string_view source, const LlmConfig& cfg, const EngineLimits& limits) {
  if (source == "minimax") return std::make_unique<MinimaxEngine>(cfg.minimax_key, cfg.minimax_params);
  if (source == "aliyun") return std::make_unique<AliyunEngine>(cfg.aliyun_key);
  if (source == "volcano")
    return std::make_unique<VolcanoEngine>(cfg.volcano_key, cfg.volcano_params, limits.volcano_total);
  if (source == "edge_tts") return std::make_unique<ReadAloudEngine>(cfg.edge_params, limits.edge_receive);
  return nullptr;
}

Result<std::string> synthesize_audio(SpeechEngine& engine, const std::string& voice_id, const std::string& text) {
  auto r = engine.synthesize(voice_id, text);
  // Only a success with zero bytes is rewritten; an engine's own error passes through unchanged.
  if (r && r->empty()) return fail(engine.no_audio_text());
  return r;
}

std::optional<std::string> current_voice(std::string_view source, const LlmConfig& cfg) {
  if (source == "minimax") return cfg.minimax_current.value_or("");
  if (source == "aliyun") return cfg.aliyun_current.value_or("");
  if (source == "volcano") return cfg.volcano_current.value_or("");
  if (source == "edge_tts") return cfg.edge_voice.value_or("");
  return std::nullopt;
}

std::string shortest_decimal(double v) {
  // NaN and the infinities get fixed spellings here, so the conversion below sees finite values
  // only.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Fixed notation needs 309 digits for the largest double and fewer than 330 characters for the
  // smallest ones, so the buffer cannot run out.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  // to_chars writes no terminating zero, so the length has to come from r.ptr.
  return std::string(buf, r.ptr);
}

// The text is part of each clip's cache key, so changing its format or field order makes existing
// clips unreachable. Model "speech-2.8-hd" with speed 1, vol 1 and pitch 0 gives
// "mm|speech-2.8-hd|1|1|0".
std::string parameter_signature(std::string_view source, const LlmConfig& cfg) {
  const auto d = shortest_decimal;
  if (source == "minimax") {
    const auto& p = cfg.minimax_params;
    return "mm|" + p.model + "|" + d(p.speed) + "|" + d(p.vol) + "|" + d(p.pitch);
  }
  if (source == "aliyun") return "al";
  if (source == "volcano") {
    const auto& p = cfg.volcano_params;
    return "vo|" + p.emotion + "|" + d(p.emotion_scale) + "|" + d(p.speech_rate) + "|" + d(p.loudness_rate) + "|" +
           d(p.pitch) + "|" + p.context_text;
  }
  if (source == "edge_tts") {
    const auto& p = cfg.edge_params;
    return "edge|" + d(p.speed) + "|" + d(p.pitch) + "|" + d(p.volume);
  }
  return {};
}

}  // namespace velmora::tts
