// The microphone clean-up's command row. It runs on the task pool's blocking
// side (ffmpeg may take seconds), never on the main thread that drives the
// overlays; the body in src/mic_rec keeps recordings apart with its own lock.
#include "commands/all_commands.h"
#include "mic_rec/record_audio.h"
#include "state/app_state.h"
#include "workspace/section_folders.h"

namespace velmora::commands {

namespace {

// `room` (optional) names the room the editor's view shows; the take lands in
// that room's section even when another room is on air by then.
Result<std::string> record_audio(AppState& state, const std::string& section_path, const std::string& filename,
                                 const std::string& audio_base64, const std::optional<std::string>& room) {
  mic_rec::RecordPlace place;
  {
    auto lock = state.lock_main();
    place.workspace = state.config.workspace;
    place.room = room.value_or(state.room.name);
  }
  mic_rec::RecordOptions options;
  options.folders = room::section_folders(state, place.room);
  return mic_rec::record_audio(place, section_path, filename, audio_base64, options);
}

}  // namespace

void add_mic_rec_commands(CommandTable& t) {
  t.add(command("record_audio", Runs::kBlocking, record_audio, State{}, Text{"sectionPath"}, Text{"filename"},
                Text{"audioBase64"}, Arg<std::optional<std::string>>{"room"}));
}

}  // namespace velmora::commands
