// A LAN server in a process of its own, for the tests that need a descriptor
// table of a given size (test_web_server starts it; see limits_test.cpp).
//
// Usage: lan_server_child <open-file limit>[:<hard limit>] [<max connections> <max event streams>]
//                         [--token=<t>] [--header-timeout=<ms>] [--pressure-timeout=<ms>]
// Sets the soft open-file limit (and the hard one when given, as
// prlimit --nofile=soft:hard does), serves a one-section room on an ephemeral
// loopback port, writes "port {n}\n" to standard output and runs until its
// standard input ends. Omitted limits take the server's defaults (the budget
// from the open-file limit); --token sets the control token (none unless
// told), --header-timeout the time a request head may take (30 s unless told),
// --pressure-timeout the time it may take while the server is under pressure
// (2 s unless told).
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fakes/fake_host.h"
#include "fakes/temp_dir.h"
#include "state/app_state.h"
#include "web_server/web_server.h"

using namespace velmora;

int main(int argc, char** argv) {
  std::string token;
  long header_timeout_ms = 0;
  long pressure_timeout_ms = 0;
  while (argc > 1 && std::string_view(argv[argc - 1]).starts_with("--")) {
    std::string_view flag = argv[argc - 1];
    if (flag.starts_with("--token="))
      token = std::string(flag.substr(8));
    else if (flag.starts_with("--header-timeout="))
      header_timeout_ms = std::strtol(argv[argc - 1] + 17, nullptr, 10);
    else if (flag.starts_with("--pressure-timeout="))
      pressure_timeout_ms = std::strtol(argv[argc - 1] + 19, nullptr, 10);
    --argc;
  }
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr,
                 "usage: %s <open-file limit>[:<hard limit>] [<max connections> <max event streams>] [--token=<t>]"
                 " [--header-timeout=<ms>] [--pressure-timeout=<ms>]\n",
                 argv[0]);
    return 2;
  }
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  char* rest = nullptr;
  rl.rlim_cur = std::strtoull(argv[1], &rest, 10);
  if (*rest == ':') rl.rlim_max = std::strtoull(rest + 1, nullptr, 10);
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) {
    std::perror("setrlimit");
    return 2;
  }

  testing::TempDir tmp;
  Room room;
  room.name = "演示";
  Section sec;
  sec.title = sec.path = "开场";
  room.sections = {sec};
  AppConfig config;
  config.workspace = tmp.str();
  config.current_room = room.name;
  config.rooms = {room.name};
  config.control_token = token;
  auto app = std::make_unique<AppState>(config, room, RoomSettings{}, MaterialStates{});

  testing::FakeHost host;
  web_server::ServerOptions o;
  o.http.bind_address = "127.0.0.1";
  o.http.port = 0;
  o.data_dir = tmp.path();
  o.lan_address = [] { return std::string("127.0.0.1"); };
  if (header_timeout_ms > 0) o.http.header_timeout = std::chrono::milliseconds(header_timeout_ms);
  if (pressure_timeout_ms > 0) o.http.idle_timeout_under_pressure = std::chrono::milliseconds(pressure_timeout_ms);
  if (argc == 4) {
    o.http.max_connections = std::strtoull(argv[2], nullptr, 10);
    o.http.max_event_streams = std::strtoull(argv[3], nullptr, 10);
  }
  web_server::WebServer server(web_server::ServerDeps{&host, [&] { return app.get(); }, nullptr, nullptr, nullptr}, o);
  auto url = server.start();
  if (!url) {
    std::fprintf(stderr, "%s\n", url.error().c_str());
    return 1;
  }
  std::printf("port %u\n", static_cast<unsigned>(server.bound_port()));
  std::fflush(stdout);
  char buf[64];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  server.stop();
  return 0;
}
