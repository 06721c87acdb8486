#pragma once
// The AI-services settings, the `llm` key of the settings. Held in memory with
// the provider keys in plain text; only the settings file holds them wrapped
// (settings/key_wrap.h). Every key is optional when read; the nested voice and
// parameter records have required keys (settings/voice.h).
//
// Two sets of defaults: `LlmConfig{}` is what a present `llm` object takes for
// its missing keys (no voices, no current voices); `default_llm_config()` is
// the built-in record used when the settings have no `llm` at all (five preset
// voices, current voices chosen among them).
#include <optional>
#include <string>
#include <vector>

#include "lib/json_record.h"
#include "settings/voice.h"

namespace velmora {

struct LlmConfig {
  std::string deepseek_key;
  std::string minimax_key;
  std::string aliyun_key;
  std::string volcano_key;
  std::string zhipu_key;
  std::string mimo_key;
  std::string asr_provider = "whisper";     // "whisper", "aliyun", "volcano"
  std::string whisper_model = "large-v3";   // "small", "medium", "large-v3"
  std::string whisper_python;               // empty: look the interpreter up
  std::string semantic_provider = "deepseek";
  std::string semantic_custom_base;
  std::string semantic_custom_model;
  std::string semantic_custom_key;
  std::string voice_source = "minimax";     // one of the six voice source texts
  std::optional<std::string> minimax_current;
  std::optional<std::string> aliyun_current;
  std::optional<std::string> volcano_current;
  std::optional<std::string> edge_voice;
  std::optional<std::string> custom_api_current;
  std::optional<std::string> custom_api_base;
  std::vector<Voice> custom_voices;
  MinimaxParams minimax_params;
  AliyunParams aliyun_params;
  VolcanoParams volcano_params;
  EdgeParams edge_params;

  bool operator==(const LlmConfig&) const = default;
};

template <class V, class R>
  requires json::same_record<R, LlmConfig>
void describe(V& v, R& r) {
  v.field("deepseek_key", r.deepseek_key);
  v.field("minimax_key", r.minimax_key);
  v.field("aliyun_key", r.aliyun_key);
  v.field("volcano_key", r.volcano_key);
  v.field("zhipu_key", r.zhipu_key);
  v.field("mimo_key", r.mimo_key);
  v.field("asr_provider", r.asr_provider);
  v.field("whisper_model", r.whisper_model);
  v.field("whisper_python", r.whisper_python);
  v.field("semantic_provider", r.semantic_provider);
  v.field("semantic_custom_base", r.semantic_custom_base);
  v.field("semantic_custom_model", r.semantic_custom_model);
  v.field("semantic_custom_key", r.semantic_custom_key);
  v.field("voice_source", r.voice_source);
  v.field("minimax_current", r.minimax_current);
  v.field("aliyun_current", r.aliyun_current);
  v.field("volcano_current", r.volcano_current);
  v.field("edge_voice", r.edge_voice);
  v.field("custom_api_current", r.custom_api_current);
  v.field("custom_api_base", r.custom_api_base);
  v.field("custom_voices", r.custom_voices);
  v.field("minimax_params", r.minimax_params);
  v.field("aliyun_params", r.aliyun_params);
  v.field("volcano_params", r.volcano_params);
  v.field("edge_params", r.edge_params);
}

// The five preset voices, in order: three MiniMax clones, one Aliyun, one Volcano.
std::vector<Voice> preset_voices();
// The built-in AI-services settings (see above).
LlmConfig default_llm_config();

// Field-by-field copy; callers take it under the main lock.
LlmConfig clone_llm_config(const LlmConfig& c);

// Reads the `cfg` argument of the AI-services settings command by the record rules.
Result<LlmConfig> read_llm_config(const json::Value& v);
// Compact JSON, keys in declared order, provider keys in plain text.
std::string write_llm_config_compact(const LlmConfig& c);

}  // namespace velmora
