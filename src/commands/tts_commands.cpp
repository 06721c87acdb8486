// The speech-synthesis command rows: dubbing, the voice catalogue, adding,
// previewing and cloning voices. Bodies live in src/tts; each row here copies
// what it needs from AppState under the main lock and releases it before any
// network or process work. add_voice_id and the two settings updates of
// clone_voice_minimax save the settings while still holding the lock and
// answer "设置无法保存：…" when the file could not be written.
#include "commands/all_commands.h"
#include "commands/material_events.h"
#include "commands/settings_edits.h"
#include "controller/engine.h"
#include "lib/utf8.h"
#include "settings/settings_file.h"
#include "state/app_state.h"
#include "tts/clone.h"
#include "tts/dubbing.h"
#include "tts/voices.h"
#include "workspace/section_folders.h"

namespace velmora {
// list_preset_voices takes the engine as its name.
constexpr unsigned json_kinds(std::type_identity<VoiceSource>) { return commands::kJsonString; }
}  // namespace velmora

namespace velmora::commands {

namespace {

// Durations measured before the cue engine exists (never in the program).
ffprobe::DurationCache& fallback_durations() {
  static ffprobe::DurationCache cache;
  return cache;
}

// `room` (optional) names the room the editor's view shows; the pair lands in
// that room's section even when another room is on air by then.
Result<JsonText> generate_dubbing(host::Host& host, AppState& st, controller::Engine* engine,
                                  const std::string& section_path, const std::string& primary_file,
                                  const std::string& text, const std::optional<std::string>& room) {
  tts::DubbingSettings settings;
  {
    auto lock = st.lock_main();
    settings.workspace = st.config.workspace;
    settings.room = room.value_or(st.room.name);
    settings.llm = clone_llm_config(st.config.llm);
  }
  tts::DubbingEnv env;
  env.host = &host;
  env.durations = engine ? &engine->duration_cache() : &fallback_durations();
  env.folders = room::section_folders(st, settings.room);
  auto r = tts::generate_dubbing(settings, {section_path, primary_file, text}, env);
  if (!r) return fail(r.error());
  tell_material_changed(host, settings.room, section_path, primary_file);
  return JsonText{tts::dubbing_answer_json(*r)};
}

std::vector<Voice> list_preset_voices(VoiceSource source) { return tts::list_preset_voices(source); }

Status add_voice_id(AppState& st, const std::string& source, const std::string& voice_id, const std::string& name) {
  auto v = tts::check_voice_to_add(source, voice_id, name);
  if (!v) return fail(v.error());
  return change_settings(st, [&](AppConfig& c) { tts::add_or_rename_voice(c.llm.custom_voices, *v); });
}

Result<std::string> preview_voice(AppState& st, const std::string& source, const std::string& voice_id,
                                  const std::string& text) {
  LlmConfig cfg;
  {
    auto lock = st.lock_main();
    cfg.minimax_key = st.config.llm.minimax_key;
    cfg.aliyun_key = st.config.llm.aliyun_key;
    cfg.volcano_key = st.config.llm.volcano_key;
    cfg.minimax_params = st.config.llm.minimax_params;
    cfg.volcano_params = st.config.llm.volcano_params;
    cfg.edge_params = st.config.llm.edge_params;
  }
  return tts::preview_voice(source, voice_id, text, cfg);
}

Result<std::string> clone_voice_minimax(AppState& st, const std::string& sample_path, const std::string& name) {
  auto sample = tts::read_clone_sample(sample_path, name);
  if (!sample) return fail(sample.error());
  std::string key;
  {
    auto lock = st.lock_main();
    for (const Voice& v : st.config.llm.custom_voices) {
      if (v.sample_hash && *v.sample_hash == sample->hash) {
        const std::string id = v.id;
        lock.unlock();
        if (Status s = change_settings(st, [&](AppConfig& c) { c.llm.minimax_current = id; }); !s)
          return fail(s.error());
        return id;
      }
    }
    key = st.config.llm.minimax_key;
  }
  auto id = tts::minimax_clone(key, *sample);
  if (!id) return fail(id.error());
  auto lock = st.lock_main();
  // The voice exists at the provider now (and was paid for): it stays in
  // memory even when the settings cannot be saved, so that cloning the same
  // sample again only selects it and saves (no second clone), and any later
  // successful save writes it.
  st.config.llm.custom_voices.push_back(
      {*id, std::string(trim_unicode_space(name)), VoiceSource::kMinimax, false, std::nullopt, sample->hash});
  st.config.llm.minimax_current = *id;
  if (Status s = state::save_app_config(st.config); !s) return fail(s.error());
  return *id;
}

}  // namespace

void add_tts_commands(CommandTable& t) {
  t.add(command("generate_dubbing", Runs::kBlocking, generate_dubbing, App{}, State{}, MaybeEngine{},
                Text{"sectionPath"}, Text{"primaryFile"}, Text{"text"}, Arg<std::optional<std::string>>{"room"}));
  t.add(command("list_preset_voices", Runs::kMainThread, list_preset_voices, Arg<VoiceSource>{"source"}));
  t.add(command("add_voice_id", Runs::kMainThread, add_voice_id, State{}, Text{"source"}, Text{"voiceId"},
                Text{"name"}));
  t.add(command("preview_voice", Runs::kBlocking, preview_voice, State{}, Text{"source"}, Text{"voiceId"}, Text{"text"}));
  t.add(command("clone_voice_minimax", Runs::kBlocking, clone_voice_minimax, State{}, Text{"samplePath"}, Text{"name"}));
}

}  // namespace velmora::commands
