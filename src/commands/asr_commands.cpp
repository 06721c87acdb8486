// Command rows of speech recognition: the local recogniser's environment report
// and set-up, and subtitle generation. Bodies live in src/setup and
// src/semantic. All four wait on interpreters, recognisers or language models
// (each run has its own time limit) and so run on the task pool's workers,
// never on the main thread; the settings are copied under the main lock,
// which is released before any process or request starts.
#include "commands/all_commands.h"
#include "commands/material_events.h"
#include "commands/settings_edits.h"
#include "semantic/generate_subtitle.h"
#include "setup/local_asr.h"
#include "lib/utf8.h"
#include "state/app_state.h"
#include "workspace/section_folders.h"

namespace velmora::commands {

namespace {

JsonText report(const std::string& whisper_python, const std::string& whisper_model) {
  return {setup::asr_env_json(setup::detect_local_asr(setup::preferred_python(whisper_python), whisper_model))};
}

JsonText detect_env(AppState& state) {
  std::string python, model;
  {
    auto lock = state.lock_main();
    python = state.config.llm.whisper_python;
    model = state.config.llm.whisper_model;
  }
  return report(python, model);
}

Result<JsonText> set_whisper_python(AppState& state, const std::string& path) {
  std::string python, model;
  Status saved = change_settings(state, [&](AppConfig& c) {
    c.llm.whisper_python = std::string(trim_unicode_space(path));
    python = c.llm.whisper_python;
    model = c.llm.whisper_model;
  });
  if (!saved) return fail(saved.error());
  return report(python, model);
}

Status setup_local_asr(host::Host& host, AppState& state) {
  std::string python;
  {
    auto lock = state.lock_main();
    python = state.config.llm.whisper_python;
  }
  return setup::setup_local_asr(host, python);
}

// `room` (optional) names the room the editor's view shows; the subtitles land
// in that room's section even when another room is on air by then.
Result<JsonText> generate_subtitle(host::Host& host, AppState& state, const std::string& section_path, const std::string& primary_file,
                                   const std::string& text, const std::string& audio_file,
                                   const std::optional<std::string>& room) {
  semantic::SubtitleSettings settings;
  {
    auto lock = state.lock_main();
    settings.workspace = state.config.workspace;
    settings.current_room = room.value_or(state.room.name);
    settings.llm = state.config.llm;
  }
  semantic::SubtitleOptions options;
  options.folders = room::section_folders(state, settings.current_room);
  auto answer = semantic::generate_subtitle(settings, {section_path, primary_file, text, audio_file}, options);
  if (!answer) return fail(answer.error());
  tell_material_changed(host, settings.current_room, section_path, primary_file);
  return JsonText{semantic::subtitle_answer_json(*answer)};
}

}  // namespace

void add_asr_commands(CommandTable& t) {
  t.add(command("detect_env", Runs::kBlocking, detect_env, State{}));
  t.add(command("set_whisper_python", Runs::kBlocking, set_whisper_python, State{}, Text{"path"}));
  t.add(command("setup_local_asr", Runs::kBlocking, setup_local_asr, App{}, State{}));
  t.add(command("generate_subtitle", Runs::kBlocking, generate_subtitle, App{}, State{}, Text{"sectionPath"},
                Text{"primaryFile"}, Text{"text"}, Text{"audioFile"}, Arg<std::optional<std::string>>{"room"}));
}

}  // namespace velmora::commands
