// The LAN server's command row.
#include <gtest/gtest.h>

#include "command_fixture.h"
#include "web_server/lan_address.h"

namespace velmora::commands {
namespace {

using WebCommands = CommandFixture;

// Checks the two LAN commands through the shared fixture with no server running: replies are JSON
// text, so the address comes as a quoted string and the refusals as an empty array.
TEST_F(WebCommands, LanUrlNamesTheBestAddressAndThePort) {
  auto a = call("get_lan_url", "{}");
  ASSERT_TRUE(a.ok) << a.payload;
  EXPECT_EQ(a.payload, "\"http://" + web_server::best_lan_address() + ":9876\"");
}

TEST_F(WebCommands, PeerRefusalsWithoutAServerAreNone) {
  auto a = call("get_peer_refusals", "{}");
  ASSERT_TRUE(a.ok) << a.payload;
  EXPECT_EQ(a.payload, "[]");
}

}  // namespace
}  // namespace velmora::commands
