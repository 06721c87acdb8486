// The LAN server's commands: the address of the remote page, and the peers
// that refuse this machine's control token.
#include "commands/all_commands.h"
#include "web_server/web_server.h"

namespace velmora::commands {

namespace {

std::string get_lan_url() { return web_server::web_remote_url(); }
std::vector<std::string> get_peer_refusals() { return web_server::peers_refusing_token(); }

}  // namespace

void add_web_commands(CommandTable& t) {
  t.add(command("get_lan_url", Runs::kMainThread, get_lan_url));
  t.add(command("get_peer_refusals", Runs::kMainThread, get_peer_refusals));
}

}  // namespace velmora::commands
