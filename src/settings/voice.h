#pragma once
// A synthesis voice and the per-provider synthesis parameters, all nested in
// the AI-services settings. Unlike the other settings records these have
// required keys: a voice needs `id`, `name` and `source`; a present parameter
// record needs every one of its keys (the record defaults below are what the
// AI-services settings take when the whole parameter record is missing).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json_record.h"

namespace velmora {

// Which provider a voice belongs to; written as its text. Any other text
// (letter case included) fails the read.
enum class VoiceSource { kMinimax, kAliyun, kVolcano, kEdgeTts, kCustomApi, kRecording };

// "minimax", "aliyun", "volcano", "edge_tts", "custom_api", "recording".
std::string_view voice_source_text(VoiceSource s);
std::optional<VoiceSource> parse_voice_source(std::string_view text);

// Codecs used by the record reader and writer (found by argument lookup).
Status read_value(const json::Value& v, VoiceSource& out);
json::Value write_value(VoiceSource s);

struct Voice {
  std::string id;    // required: the provider's voice id
  std::string name;  // required: display name (the view shows the id when empty)
  VoiceSource source = VoiceSource::kMinimax;  // required
  bool is_english = false;
  std::optional<std::string> preview_path;  // stored and returned only
  std::optional<std::string> sample_hash;   // lowercase hex SHA-256 of a cloned voice's sample

  bool operator==(const Voice&) const = default;
};

template <class V, class R>
  requires json::same_record<R, Voice>
void describe(V& v, R& r) {
  v.required("id", r.id);
  v.required("name", r.name);
  v.required("source", r.source);
  v.field("is_english", r.is_english);
  v.field("preview_path", r.preview_path);
  v.field("sample_hash", r.sample_hash);
}

struct MinimaxParams {
  std::string model = "speech-2.8-hd";
  double speed = 1.0;
  double vol = 1.0;
  double pitch = 0.0;

  bool operator==(const MinimaxParams&) const = default;
};

template <class V, class R>
  requires json::same_record<R, MinimaxParams>
void describe(V& v, R& r) {
  v.required("model", r.model);
  v.required("speed", r.speed);
  v.required("vol", r.vol);
  v.required("pitch", r.pitch);
}

// Stored and returned; Aliyun synthesis does not use them.
struct AliyunParams {
  int32_t speed = 50;
  int32_t pitch = 50;
  int32_t volume = 50;

  bool operator==(const AliyunParams&) const = default;
};

template <class V, class R>
  requires json::same_record<R, AliyunParams>
void describe(V& v, R& r) {
  v.required("speed", r.speed);
  v.required("pitch", r.pitch);
  v.required("volume", r.volume);
}

struct VolcanoParams {
  std::string emotion;
  double emotion_scale = 1.0;
  double speech_rate = 1.0;
  double loudness_rate = 1.0;
  double pitch = 1.0;
  std::string context_text;

  bool operator==(const VolcanoParams&) const = default;
};

template <class V, class R>
  requires json::same_record<R, VolcanoParams>
void describe(V& v, R& r) {
  v.required("emotion", r.emotion);
  v.required("emotion_scale", r.emotion_scale);
  v.required("speech_rate", r.speech_rate);
  v.required("loudness_rate", r.loudness_rate);
  v.required("pitch", r.pitch);
  v.required("context_text", r.context_text);
}

struct EdgeParams {
  double speed = 1.0;
  double pitch = 0.0;
  double volume = 0.0;

  bool operator==(const EdgeParams&) const = default;
};

template <class V, class R>
  requires json::same_record<R, EdgeParams>
void describe(V& v, R& r) {
  v.required("speed", r.speed);
  v.required("pitch", r.pitch);
  v.required("volume", r.volume);
}

// Compact JSON of one voice (six keys, absent optional texts as null).
std::string write_voice_compact(const Voice& v);

}  // namespace velmora
