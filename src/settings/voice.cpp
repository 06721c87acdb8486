/*
 * Maps voice sources to their texts and back through one table, which the JSON codecs also use, so
 * a source reads back from the very text it was written as.
 */
#include "settings/voice.h"

#include <array>
#include <utility>

namespace velmora {

namespace {
constexpr std::array<std::pair<VoiceSource, std::string_view>, 6> kSources{{
    {VoiceSource::kMinimax, "minimax"},
    {VoiceSource::kAliyun, "aliyun"},
    {VoiceSource::kVolcano, "volcano"},
    {VoiceSource::kEdgeTts, "edge_tts"},
    {VoiceSource::kCustomApi, "custom_api"},
    {VoiceSource::kRecording, "recording"},
}};
}  // namespace

std::string_view voice_source_text(VoiceSource s) {
  for (const auto& [src, text] : kSources)
    if (src == s) return text;
  // Reached only by a value outside the enum, since the table holds all six enumerators.
  return "minimax";
}

std::optional<VoiceSource> parse_voice_source(std::string_view text) {
  for (const auto& [src, name] : kSources)
    if (name == text) return src;
  return std::nullopt;
}

Status read_value(const json::Value& v, VoiceSource& out) {
  if (!v.is_string()) return json::invalid_type(v, "a voice source");
  auto s = parse_voice_source(v.as_string());
  // The message spells out the texts by hand; a new table row must be added here too.
  if (!s)
    return fail("unknown variant `" + v.as_string() +
                "`, expected one of `minimax`, `aliyun`, `volcano`, `edge_tts`, `custom_api`, `recording`");
  // Assigned only after a match, so a failed read leaves out unchanged.
  out = *s;
  return ok();
}

json::Value write_value(VoiceSource s) { return json::Value::string(std::string(voice_source_text(s))); }

std::string write_voice_compact(const Voice& v) { return json::write_compact(v); }

}  // namespace velmora
