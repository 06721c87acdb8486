#pragma once
// Synthesis voices: the built-in catalogue per voice source, the checks for a
// voice id the user adds, and the preview of any voice. Pure functions on
// plain values; the commands (commands/tts_commands.cpp) add the AppState
// locking and the saving of the settings. `preview_voice` blocks (network):
// run it on the task pool.
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "settings/llm_config.h"
#include "settings/voice.h"
#include "tts/engine.h"

namespace velmora::tts {

// The source's presets in catalogue order: MiniMax 9, Aliyun 37, read-aloud 12,
// Volcano 49; none for "custom_api" and "recording".
std::vector<Voice> list_preset_voices(VoiceSource source);

// The Volcano display name of a categorised preset: label + " (" + short id + ")".
std::string volcano_short_name(std::string_view id);

struct VoiceToAdd {
  std::string id;    // trimmed
  std::string name;  // trimmed
  VoiceSource source = VoiceSource::kMinimax;
};
// Checks the arguments of `add_voice_id` (`source` compared byte for byte).
Result<VoiceToAdd> check_voice_to_add(std::string_view source, std::string_view voice_id, std::string_view name);
// Renames the voice holding this id (whatever its source), else appends it.
void add_or_rename_voice(std::vector<Voice>& voices, const VoiceToAdd& v);

inline constexpr const char* kPreviewDefaultText = "你好，这是语音试听。Hello, this is a voice preview.";

// The sample spoken by `voice_id` of `source` (byte for byte) as base64 MP3,
// or the engine's error text. `engines` empty: make_engine.
Result<std::string> preview_voice(std::string_view source, const std::string& voice_id, const std::string& text,
                                  const LlmConfig& cfg, const EngineFactory& engines = {});

}  // namespace velmora::tts
