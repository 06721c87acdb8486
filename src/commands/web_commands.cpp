// The LAN server's command: the address of the remote page.
#include "commands/all_commands.h"
#include "web_server/web_server.h"

namespace velmora::commands {

namespace {

std::string get_lan_url() { return web_server::web_remote_url(); }

}  // namespace

void add_web_commands(CommandTable& t) { t.add(command("get_lan_url", Runs::kMainThread, get_lan_url)); }

}  // namespace velmora::commands
