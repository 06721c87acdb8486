#pragma once
// The LAN server: the remote page's HTTP routes and event streams on every
// interface of this machine (port 9876 unless configured otherwise).
//
// WebServer is one server instance with everything it needs handed in (the
// desktop host, the AppState lookup, the cue engine seam), so tests run
// several on loopback ports of their own. The program uses one process-wide
// instance through the free functions at the end of this header.
//
// Threads: see http_server.h (a network thread and a request thread per
// running server). The router runs on the request thread, one request at a
// time in arrival order; it takes the AppState main lock only for short copies
// and never posts to the main thread while holding it. Per server object, in
// addition: the relay's workers (one per peer, peer_relay.h), the peer-state
// workers (one per peer, peer_state.h), the mouse-recording worker
// (mouse_recordings.h) and the microphone worker (the switch waits on the
// sound server); each is started by its first job.
// `start` and `stop` are called on the main thread (or a test's thread); every
// other method may be called from any thread, any lock held, except
// build_state_json and broadcast_state, which take the AppState locks
// themselves (call them holding none).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"
#include "lib/result.h"
#include "lib/scheduler.h"
#include "room/section_place.h"
#include "web_server/http_server.h"
#include "web_server/input_ledger.h"
#include "web_server/lan_address.h"
#include "web_server/peer_relay.h"
#include "web_server/peer_state.h"
#include "web_server/pointer_input.h"
#include "web_server/relay_age.h"
#include "web_server/relay_losses.h"
#include "web_server/remote_engine.h"
#include "web_server/serial_worker.h"

namespace velmora {
struct AppState;
}

namespace velmora::web_server {

inline constexpr uint16_t kDefaultPort = 9876;
// The environment variable that moves the program's server off port 9876.
inline constexpr const char* kPortEnv = "VELMORA_WEB_PORT";

struct ServerOptions {
  HttpServerOptions http;  // bind address, port, limits, timeouts, ping period
  // Folder of "web_index_override.html"; empty: the per-user folder, looked up
  // on every request.
  std::filesystem::path data_dir;
  // The LAN address shown in addresses; empty: best_lan_address(), listed
  // again only after the system reported an address change (LanAddressWatch).
  std::function<std::string()> lan_address;
  // The relay's queues: per peer at most 256 waiting, none older than kRelayMaxAge.
  PeerRelay::Options relay = relay_defaults();
  // While running, the configured peers are told this machine's relay clock
  // at the start and every period after (tell_peers_clock); 0: never.
  std::chrono::milliseconds relay_clock_period = kRelayClockPeriod;
  // Where that period is timed; null: real_scheduler().
  Scheduler* scheduler = nullptr;
};

struct ServerDeps {
  host::Host* host = nullptr;
  std::function<AppState*()> find_state;  // nullptr answers while no state exists
  std::shared_ptr<RemoteEngine> engine;   // none: an idle engine
  std::shared_ptr<PointerLayer> pointer;  // none: a layer that does nothing
  std::shared_ptr<InputInjector> injector;  // none: every injection fails (err 5)
};

class WebServer {
 public:
  WebServer(ServerDeps deps, ServerOptions options);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Starts, or restarts when running: the old server's threads end and its
  // event-stream clients are disconnected first. Answers the remote page's
  // address, or "启动 HTTP 服务失败: {error}（端口 {port}）" (then no server runs).
  Result<std::string> start();
  // Ends the server and disconnects every client; no-op when stopped.
  void stop();
  bool running() const { return running_.load(); }
  // The bound port while running, else 0.
  uint16_t bound_port() const;

  // Offers one framed event-stream text to every open event stream; never
  // waits; nothing happens while stopped.
  void push_all(std::string text);
  // While running: copies the state document's data (under the AppState
  // locks, on the caller's thread) and pushes "data: {doc}\n\n", the text
  // written from that copy on the network thread, in order with the other
  // pushes.
  void broadcast_state();
  std::string build_state_json();

  // "http://{lan}:{port}", the port as configured (the bound one for port 0).
  std::string remote_url() const;
  std::string lan_address() const;
  // The state document's "lan_url": "http://{lan}:{port}".
  std::string lan_url() const;
  size_t event_stream_clients() const;

  host::Host& host() { return *deps_.host; }
  AppState* find_state() const { return deps_.find_state ? deps_.find_state() : nullptr; }
  // The section-folder seam over `state` that a mouse recording's save uses
  // (room::section_folders unless replaced). Replace it only while stopped
  // (tests put a save of the room between the start and the end of a write).
  room::SectionFolders section_folders(AppState& state) const;
  void set_section_folders(std::function<room::SectionFolders(AppState&)> seam) { section_folders_ = std::move(seam); }
  std::shared_ptr<RemoteEngine> engine() const;
  void set_engine(std::shared_ptr<RemoteEngine> engine);
  // Only while stopped: the host that later requests act through.
  void set_host(host::Host* host) { deps_.host = host; }
  std::shared_ptr<PointerLayer> pointer_layer() const;
  void set_pointer_layer(std::shared_ptr<PointerLayer> layer);
  std::shared_ptr<InputInjector> input_injector() const;
  void set_input_injector(std::shared_ptr<InputInjector> injector);
  // The pointer route's own state; request thread only.
  PointerInputState& pointer_input_state() { return pointer_state_; }
  // The peer relay's workers; live as long as the server object.
  PeerRelay& relay() { return *relay_; }
  // Where relayed input lost on its way is told (to the log and this server's
  // pages); shared with the relay's jobs.
  const std::shared_ptr<RelayLosses>& relay_losses() const { return relay_losses_; }
  // What this machine, as a peer, knows of its controllers' clocks: the age
  // of what they relay (relay_age.h). Any thread.
  RelayAgeCheck& relay_age() { return relay_age_; }
  // What each identified input was answered (input_ledger.h). Any thread.
  InputLedger& input_ledger() { return *input_ledger_; }
  // Peer-state reads, apart from the relay; live as long as the server object.
  PeerStateReader& peer_states() { return *peer_states_; }
  // The mouse-recording worker: every /api/mouserec request runs on it, in
  // arrival order. It lives as long as the server object and finishes what
  // was handed to it, also across a stop.
  SerialWorker& recordings() { return *recordings_; }
  // The microphone worker: every microphone tap runs on it, one after the
  // other, so the request thread never waits on the sound server.
  SerialWorker& microphone() { return *microphone_; }
  // The port this machine's own relay target uses: the configured one, or the
  // bound one for port 0.
  uint16_t self_port() const;
  const ServerOptions& options() const { return options_; }
  // The clock of the page's input (HttpServerOptions::clock): relay_clock_ms
  // unless a test set another. Any thread.
  int64_t clock_ms() const { return options_.http.clock(); }
  std::filesystem::path data_dir() const;

 private:
  ServerDeps deps_;
  ServerOptions options_;
  std::function<room::SectionFolders(AppState&)> section_folders_;
  mutable std::mutex mu_;  // http_, deps_.engine, deps_.pointer, deps_.injector
  std::mutex broadcast_mu_;  // taken holding no AppState lock; the state copy takes those inside
  PointerInputState pointer_state_;
  RelayAgeCheck relay_age_;
  std::shared_ptr<InputLedger> input_ledger_;
  std::shared_ptr<RelayLosses> relay_losses_ = std::make_shared<RelayLosses>();
  std::unique_ptr<PeerRelay> relay_;
  std::unique_ptr<PeerStateReader> peer_states_;
  std::unique_ptr<SerialWorker> recordings_;
  std::unique_ptr<SerialWorker> microphone_;
  std::unique_ptr<LanAddressWatch> lan_watch_;  // without options_.lan_address
  std::shared_ptr<HttpServer> http_;
  std::atomic<bool> running_{false};
  // The clock posts' timer chain: a chain runs while its generation is the
  // current one; the destructor clears `server` under `mu`.
  struct ClockBeat {
    std::mutex mu;
    WebServer* server = nullptr;
    uint64_t generation = 0;
  };
  static void beat_relay_clock(const std::weak_ptr<ClockBeat>& beat, uint64_t generation);
  std::shared_ptr<ClockBeat> clock_beat_ = std::make_shared<ClockBeat>();
};

// --- the program's one server ------------------------------------------------------

// The engine the program's server calls; set once by the program when it wires
// the cue engine (before or after the server started).
void set_remote_engine(std::shared_ptr<RemoteEngine> engine);
// The pointer layer and the input injector of the program's server; set once
// by the program when it wires the engine and the display.
void set_pointer_layer(std::shared_ptr<PointerLayer> layer);
void set_input_injector(std::shared_ptr<InputInjector> injector);
// Starts or restarts the program's server on the port of VELMORA_WEB_PORT
// (default 9876). Main thread.
Result<std::string> start_web_server(host::Host& host);
// Ends the program's server (tests, and a clean process end); start_web_server
// starts it again.
void stop_web_server();
// The server-running flag: true while the program's server runs.
bool server_running();
// Offers a framed text ("data: {...}\n\n") to every open event stream of the
// program's server; never waits; nothing while stopped. Any thread, any lock.
void sse_push_all(std::string_view text);
// Pushes the state document while the program's server runs; does nothing,
// builds nothing, while it is stopped. Call it holding no AppState lock.
void broadcast_state(host::Host& host);
// "http://{best_lan_address}:{port}", whether or not the server runs.
std::string web_remote_url();
// The addresses, as stored, of the configured peers whose last answer to a
// request relayed with this machine's control token was a refusal (403).
// Any thread; takes the AppState main lock for a copy.
std::vector<std::string> peers_refusing_token();

}  // namespace velmora::web_server
