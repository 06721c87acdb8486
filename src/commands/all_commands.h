#pragma once
// Every module's rows of the command table. A module that owns commands offers
// `void add_<module>_commands(CommandTable&)` in its own file (declared here)
// and adds one call to add_all_commands.
#include "commands/command_table.h"

namespace velmora::commands {

void add_settings_commands(CommandTable& t);     // settings_commands.cpp
void add_diagnostics_commands(CommandTable& t);  // diagnostics_commands.cpp
void add_room_commands(CommandTable& t);         // room_commands.cpp
void add_app_commands(CommandTable& t);          // app_commands.cpp
void add_web_commands(CommandTable& t);          // web_commands.cpp
void add_engine_commands(CommandTable& t);       // engine_commands.cpp
void add_sfx_commands(CommandTable& t);          // sfx_commands.cpp
void add_mic_rec_commands(CommandTable& t);      // mic_rec_commands.cpp
void add_asr_commands(CommandTable& t);          // asr_commands.cpp
void add_tts_commands(CommandTable& t);          // tts_commands.cpp
void add_take_cue_commands(CommandTable& t);    // take_cue_commands.cpp
void add_overlay_view_commands(CommandTable& t); // overlay_view_commands.cpp
void add_room_share_commands(CommandTable& t);   // room_share_commands.cpp

// Fills `t` with every command of the program.
void add_all_commands(CommandTable& t);

// Names the load problem of the room on air, if it has one (a folder gone, an
// outline unreadable or too large), in the diagnostics list and the log; after
// every switch and reload that a command makes (room_commands.cpp). Takes the
// main lock itself.
void report_load_problem(AppState& state);

}  // namespace velmora::commands
