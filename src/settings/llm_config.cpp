/*
 * Builds the default AI-services record with its preset voices, and copies, reads and writes such
 * records. The defaults start from the member initialisers, then gain the voice list and the
 * current voice of four services. Reading does not go through these defaults: keys missing from a
 * present object take the plain initialisers instead.
 */
#include "settings/llm_config.h"

namespace velmora {

namespace {

// Sets just these three members; the others keep the defaults of Voice.
Voice preset(std::string id, std::string name, VoiceSource source) {
  Voice v;
  v.id = std::move(id);
  v.name = std::move(name);
  v.source = source;
  return v;
}

// Deployment data of the voice accounts the defaults point to.
constexpr const char* kNicknameA = "星河";
constexpr const char* kNicknameB = "晨曦";
constexpr const char* kNicknameC = "松风";
constexpr const char* kCloneMark = "（我的克隆）";

constexpr const char* kMinimaxPresetA = "clone_3f9a1c7e";
constexpr const char* kMinimaxPresetB = "clone_8b2d4e61";
constexpr const char* kMinimaxPresetC = "clone_c05f7a93";
constexpr const char* kAliyunPreset = "cosyvoice-v3.5-plus-bailian-7e4c1a9b2d6f4083a5c9e1b7d3f20a68";
constexpr const char* kVolcanoPreset = "S_Vm7kQ2xR9";

}  // namespace

std::vector<Voice> preset_voices() {
  return {
      preset(kMinimaxPresetA, std::string(kNicknameA) + kCloneMark, VoiceSource::kMinimax),
      preset(kMinimaxPresetB, std::string(kNicknameB) + kCloneMark, VoiceSource::kMinimax),
      preset(kMinimaxPresetC, std::string(kNicknameC) + kCloneMark, VoiceSource::kMinimax),
      preset(kAliyunPreset, std::string(kNicknameA) + kCloneMark, VoiceSource::kAliyun),
      preset(kVolcanoPreset, std::string(kNicknameA) + kCloneMark, VoiceSource::kVolcano),
  };
}

LlmConfig default_llm_config() {
  LlmConfig c;
  c.custom_voices = preset_voices();
  // The indexes rely on the order in preset_voices(): 0 is the first MiniMax voice, 3 the Aliyun
  // one. Reordering or shortening that list means changing them too.
  c.minimax_current = c.custom_voices[0].id;
  c.aliyun_current = c.custom_voices[3].id;
  // Unlike the two above, the Volcano and Edge ids are written out here rather than taken from the
  // list.
  c.volcano_current = "zh_male_shaonianzixin_uranus_bigtts";
  c.edge_voice = "zh-CN-XiaoxiaoNeural";
  return c;
}

LlmConfig clone_llm_config(const LlmConfig& c) { return c; }

Result<LlmConfig> read_llm_config(const json::Value& v) { return json::read_as<LlmConfig>(v); }

std::string write_llm_config_compact(const LlmConfig& c) { return json::write_compact(c); }

}  // namespace velmora
