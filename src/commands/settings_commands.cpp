#include "commands/all_commands.h"

namespace velmora::commands {

void add_settings_commands(CommandTable&) {}

}  // namespace velmora::commands
