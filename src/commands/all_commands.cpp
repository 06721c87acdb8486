/*
 * Fills the command table by passing it through each module in turn; a name that two modules share
 * makes CommandTable::add throw.
 */
#include "commands/all_commands.h"

namespace velmora::commands {

void add_all_commands(CommandTable& t) {
  add_settings_commands(t);
  add_diagnostics_commands(t);
  add_room_commands(t);
  add_app_commands(t);
  add_web_commands(t);
  add_engine_commands(t);
  add_sfx_commands(t);
  add_mic_rec_commands(t);
  add_asr_commands(t);
  add_tts_commands(t);
  add_take_cue_commands(t);
  add_overlay_view_commands(t);
  add_room_share_commands(t);
}

}  // namespace velmora::commands
