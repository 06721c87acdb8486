/*
 * Runs the LAN HTTP server and the one instance of it that the whole program shares. WebServer
 * wires the engine, pointer layer, injector, relay and workers together, passes requests to
 * handle_request and pushes event frames to connected pages. mu_ guards http_ and the replaceable
 * parts: methods copy the shared pointer under it and work on the copy after letting go. The free
 * functions at the end reach the shared instance through g_mu and remember parts that are set
 * before the first start.
 */
#include "web_server/web_server.h"

#include <cstdlib>
#include <charconv>
#include <cstring>

#include "lib/log.h"
#include "settings/app_paths.h"
#include "state/app_state.h"
#include "web_server/lan_address.h"
#include "web_server/replies.h"
#include "web_server/router.h"
#include "web_server/state_document.h"
#include "workspace/section_folders.h"

namespace velmora::web_server {

WebServer::WebServer(ServerDeps deps, ServerOptions options) : deps_(std::move(deps)), options_(std::move(options)) {
  if (!deps_.engine) deps_.engine = std::make_shared<IdleRemoteEngine>();
  if (!deps_.pointer) deps_.pointer = std::make_shared<NoPointerLayer>();
  if (!deps_.injector) deps_.injector = std::make_shared<NoInputInjector>();
  relay_losses_->attach([this](std::string frame) { push_all(std::move(frame)); });
  // The callback holds its own copy of relay_losses_ and not this, so it does not reach into the
  // server directly; the destructor cuts the link with detach.
  if (!options_.relay.on_drops)
    options_.relay.on_drops = [losses = relay_losses_](const std::string& target, size_t count,
                                                       const std::string& why) { losses->lost(target, count, why); };
  relay_ = std::make_unique<PeerRelay>(options_.relay);
  peer_states_ = std::make_unique<PeerStateReader>();
  recordings_ = std::make_unique<SerialWorker>("鼠标录制请求处理");
  microphone_ = std::make_unique<SerialWorker>("麦克风开关");
  // Made only when no address function was given, which is exactly the case in which lan_address
  // reads it.
  if (!options_.lan_address) lan_watch_ = std::make_unique<LanAddressWatch>();
  options_.http.too_large_body = json_reply(false, kBodyTooLargeText);
  options_.http.busy_body = json_reply(false, kBusyText);
  options_.http.late_body = json_reply(false, kLateBodyText);
  // The pages learn this clock from every answer and stamp their input on it (input_age.h).
  if (!options_.http.clock) options_.http.clock = relay_clock_ms;
  // Must follow the clock default above, because the ledger is handed that same clock.
  input_ledger_ = std::make_shared<InputLedger>(options_.http.clock);
  // A recording's head without the token (or for no route) is refused before
  // it takes a slot of the route.
  options_.http.large_path_gate = [this](const HttpRequest& head) { return refusal_from_head(*this, head); };
  if (!options_.scheduler) options_.scheduler = &real_scheduler();
  clock_beat_->server = this;
}

WebServer::~WebServer() {
  relay_losses_->detach();
  {
    // Waits for a beat that is running now; later beats find the null pointer and return.
    std::lock_guard lock(clock_beat_->mu);
    clock_beat_->server = nullptr;
  }
  // The HTTP server is stopped while the workers and the relay still exist, and only then are they
  // taken down.
  stop();
  recordings_.reset();  // writes what it was given before the server object goes
  microphone_.reset();  // answers the taps it was given (each bounded by the sound server's limit)
  peer_states_.reset();
  relay_.reset();
}

Result<std::string> WebServer::start() {
  // Makes start a restart as well: a server that is already listening is closed before the port is
  // bound again.
  stop();
  auto started = HttpServer::start(
      options_.http, [this](ExchangePtr ex) { handle_request(*this, ex); });
  if (!started)
    return fail("启动 HTTP 服务失败: " + started.error() + "（端口 " + std::to_string(options_.http.port) + "）");
  {
    std::lock_guard lock(mu_);
    http_ = std::shared_ptr<HttpServer>(std::move(*started));
  }
  running_ = true;
  std::string url = remote_url();
  log_line("[web] HTTP 服务已启动 " + url);
  // A period of zero or less turns the clock beats off.
  if (options_.relay_clock_period.count() > 0) {
    uint64_t generation;
    {
      std::lock_guard lock(clock_beat_->mu);
      // Ends the chain of beats from an earlier start. After a restart the number goes from 1 to
      // 2, and a pending beat that carries 1 returns without scheduling another; otherwise two
      // chains would run side by side.
      generation = ++clock_beat_->generation;
    }
    options_.scheduler->schedule_after(
        std::chrono::milliseconds(0),
        [beat = std::weak_ptr(clock_beat_), generation] { beat_relay_clock(beat, generation); });
  }
  return url;
}

// On the scheduler's thread. The server object is used only under the beat's
// lock, which its destructor takes before it ends.
void WebServer::beat_relay_clock(const std::weak_ptr<ClockBeat>& beat, uint64_t generation) {
  auto b = beat.lock();
  if (!b) return;
  std::lock_guard lock(b->mu);
  WebServer* server = b->server;
  if (!server || b->generation != generation || !server->running()) return;
  tell_peers_clock(*server);
  // Each beat schedules the next one only after telling the peers, so the period counts from the
  // end of that call and the chain stops by itself when a beat returns early.
  server->options_.scheduler->schedule_after(server->options_.relay_clock_period,
                                             [beat, generation] { beat_relay_clock(beat, generation); });
}

void WebServer::stop() {
  std::shared_ptr<HttpServer> old;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock but stopped outside it, so callers that need mu_ do not wait for
    // the shutdown. A second stop finds null and returns without logging.
    old = std::move(http_);
  }
  running_ = false;
  if (!old) return;
  old->stop();
  log_line("[web] HTTP 服务已停止");
}

uint16_t WebServer::bound_port() const {
  std::lock_guard lock(mu_);
  return http_ ? http_->port() : 0;
}

void WebServer::push_all(std::string text) {
  std::shared_ptr<HttpServer> http;
  {
    std::lock_guard lock(mu_);
    // The copy keeps the HTTP server object alive through the push even if stop runs meanwhile.
    http = http_;
  }
  if (http) http->push_all(std::move(text));
}

void WebServer::broadcast_state() {
  if (!running_) return;
  std::shared_ptr<HttpServer> http;
  {
    std::lock_guard lock(mu_);
    http = http_;
  }
  if (!http) return;
  // lan_url stays empty here and is filled in by the closure below.
  StateDocumentInputs in;
  in.state = find_state();
  in.engine = engine();
  // Copy and push as one step: of two broadcasts from two threads, the later
  // copy is the later frame.
  std::lock_guard order(broadcast_mu_);
  std::shared_ptr<StateSnapshot> snapshot = take_state_snapshot(in);
  // The address lookup and the writing happen on the network thread.
  http->push_all_made([this, snapshot] {
    snapshot->lan_url = lan_url();
    // One server-sent event: the blank line ends it. The JSON is compact and escapes line breaks
    // inside strings, so it fits on a single data line.
    return "data: " + render_state_json(*snapshot) + "\n\n";
  });
}

std::string WebServer::lan_url() const {
  // A configured port of 0 lets the system choose, so the address then needs the port that was
  // really bound.
  return "http://" + lan_address() + ":" + std::to_string(options_.http.port ? options_.http.port : bound_port());
}

std::string WebServer::build_state_json() {
  StateDocumentInputs in;
  in.state = find_state();
  in.engine = engine();
  in.lan_url = lan_url();
  return web_server::build_state_json(in);
}

std::string WebServer::lan_address() const {
  return options_.lan_address ? options_.lan_address() : lan_watch_->get();
}

std::string WebServer::remote_url() const {
  uint16_t port = options_.http.port ? options_.http.port : bound_port();
  return "http://" + lan_address() + ":" + std::to_string(port);
}

size_t WebServer::event_stream_clients() const {
  std::shared_ptr<HttpServer> http;
  {
    std::lock_guard lock(mu_);
    http = http_;
  }
  return http ? http->event_stream_clients() : 0;
}

room::SectionFolders WebServer::section_folders(AppState& state) const {
  return section_folders_ ? section_folders_(state) : room::section_folders(state);
}

std::shared_ptr<RemoteEngine> WebServer::engine() const {
  std::lock_guard lock(mu_);
  return deps_.engine;
}

void WebServer::set_engine(std::shared_ptr<RemoteEngine> engine) {
  std::lock_guard lock(mu_);
  // Passing null goes back to the idle engine instead of storing a null pointer.
  deps_.engine = engine ? std::move(engine) : std::make_shared<IdleRemoteEngine>();
}

std::shared_ptr<PointerLayer> WebServer::pointer_layer() const {
  std::lock_guard lock(mu_);
  return deps_.pointer;
}

void WebServer::set_pointer_layer(std::shared_ptr<PointerLayer> layer) {
  std::lock_guard lock(mu_);
  deps_.pointer = layer ? std::move(layer) : std::make_shared<NoPointerLayer>();
}

std::shared_ptr<InputInjector> WebServer::input_injector() const {
  std::lock_guard lock(mu_);
  return deps_.injector;
}

void WebServer::set_input_injector(std::shared_ptr<InputInjector> injector) {
  std::lock_guard lock(mu_);
  deps_.injector = injector ? std::move(injector) : std::make_shared<NoInputInjector>();
}

uint16_t WebServer::self_port() const { return options_.http.port ? options_.http.port : bound_port(); }

std::filesystem::path WebServer::data_dir() const {
  return options_.data_dir.empty() ? paths::app_data_dir() : options_.data_dir;
}

// --- the program's one server ------------------------------------------------------

namespace {

std::mutex g_mu;  // g_engine, g_server creation
std::shared_ptr<RemoteEngine> g_engine;
std::shared_ptr<PointerLayer> g_pointer;
std::shared_ptr<InputInjector> g_injector;
// Created by the first start and never destroyed: threads of the program may
// push to it until the process ends.
WebServer* g_server = nullptr;

WebServer* program_server() {
  std::lock_guard lock(g_mu);
  // The pointer may be used after the lock is released, because the server is never destroyed.
  return g_server;
}

uint16_t configured_port() {
  const char* text = std::getenv(kPortEnv);
  if (!text || !*text) return kDefaultPort;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text, text + std::strlen(text), value);
  // The whole text must be a number: "8080x", "-1" and "70000" all give the default port. "0" is
  // accepted and leaves the choice to the system.
  if (ec != std::errc() || *end != '\0' || value > 65535) return kDefaultPort;
  return static_cast<uint16_t>(value);
}

}  // namespace

void set_remote_engine(std::shared_ptr<RemoteEngine> engine) {
  std::lock_guard lock(g_mu);
  // Kept even when no server exists yet; the first start passes it to the constructor.
  g_engine = std::move(engine);
  if (g_server) g_server->set_engine(g_engine);
}

void set_pointer_layer(std::shared_ptr<PointerLayer> layer) {
  std::lock_guard lock(g_mu);
  g_pointer = std::move(layer);
  if (g_server) g_server->set_pointer_layer(g_pointer);
}

void set_input_injector(std::shared_ptr<InputInjector> injector) {
  std::lock_guard lock(g_mu);
  g_injector = std::move(injector);
  if (g_server) g_server->set_input_injector(g_injector);
}

Result<std::string> start_web_server(host::Host& host) {
  WebServer* server = nullptr;
  {
    std::lock_guard lock(g_mu);
    if (!g_server) {
      ServerOptions options;
      // The environment is read only when the server is created, so later starts keep the same
      // port setting.
      options.http.port = configured_port();
      g_server = new WebServer(ServerDeps{&host, [] { return state::find_app_state(); }, g_engine, g_pointer, g_injector}, options);
    }
    server = g_server;
  }
  // The program has one host; tests hand a new one to each start.
  server->stop();
  // The host is swapped between stop and start, while the server is not listening.
  server->set_host(&host);
  return server->start();
}

void stop_web_server() {
  if (WebServer* s = program_server()) s->stop();
}

bool server_running() {
  WebServer* s = program_server();
  return s && s->running();
}

void sse_push_all(std::string_view text) {
  if (WebServer* s = program_server()) s->push_all(std::string(text));
}

void broadcast_state(host::Host&) {
  if (WebServer* s = program_server()) s->broadcast_state();
}

std::string web_remote_url() {
  if (WebServer* s = program_server()) return s->remote_url();
  // Before the first start there is no server to ask, so the address is put together from the
  // configured port.
  return "http://" + best_lan_address() + ":" + std::to_string(configured_port());
}

std::vector<std::string> peers_refusing_token() {
  std::vector<std::string> out;
  WebServer* s = program_server();
  // Without a server there are no recorded answers, so the list is empty.
  if (!s) return out;
  PeerSettings c = copy_peer_settings(*s);
  const auto& answers = s->peer_states().token_answers();
  for (const PeerCfg& p : c.peers)
    if (answers->refuses(p.addr, c.token)) out.push_back(p.addr);
  return out;
}

}  // namespace velmora::web_server
