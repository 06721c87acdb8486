/*
 * Takes a request through its refusals and then to one function of the route table.
 * refusal_from_head judges the head alone (Host, route, Origin, token); handle_request calls it
 * first, so its later steps can rely on a route that exists. A POST then passes the input ledger
 * where it applies, the relay age check and, for page input, the page's own age check; the first
 * refusal ends it. A GET skips these and at most teaches the relay clock. The AppState main lock
 * is held here just while the token is copied.
 */
#include "web_server/router.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>

#include "lib/file_io.h"
#include "lib/log.h"
#include "lib/utf8.h"
#include "state/app_state.h"
#include "web_server/control_token.h"
#include "web_server/input_age.h"
#include "web_server/input_ledger.h"
#include "web_server/material_route.h"
#include "web_server/mouse_recordings.h"
#include "web_server/outline_fragment.h"
#include "web_server/peer_relay.h"
#include "web_server/peer_state.h"
#include "web_server/pointer_input.h"
#include "web_server/relay_age.h"
#include "web_server/remote_actions.h"
#include "web_server/replies.h"
#include "web_server/request_fields.h"
#include "web_server/web_server.h"

namespace velmora::web_server {

namespace {

std::string machine_host_name() {
  // The buffer starts zeroed and gethostname gets one byte less than its size, so a name that is
  // cut short still ends in a null byte.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

void serve_remote_page(WebServer& server, const ExchangePtr& ex) {
  std::string page;
  // The override is read again for each request, so an edited file shows at the next page load. A
  // file that cannot be read or is not valid UTF-8 falls back to the built-in page.
  auto text = files::read_regular_file(server.data_dir() / kOverridePageName);
  if (text && valid_utf8(*text))
    page = std::move(*text);
  else
    page = builtin_remote_page();
  HttpResponse r = typed_response(200, kHtmlType, std::move(page));
  r.headers.emplace_back("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
  r.headers.emplace_back("Pragma", "no-cache");
  ex->respond(std::move(r));
}

void serve_state(WebServer& server, const ExchangePtr& ex) { respond_json(*ex, 200, server.build_state_json()); }

void serve_events(WebServer&, const ExchangePtr& ex) { ex->start_event_stream(std::string(kEventStreamHead)); }

void serve_outline(WebServer& server, const ExchangePtr& ex) { outline_html(server, *ex); }
void serve_material_route(WebServer& server, const ExchangePtr& ex) { serve_material(server, *ex); }
void serve_action(WebServer& server, const ExchangePtr& ex) { handle_action(server, ex); }
void serve_mouserec(WebServer& server, const ExchangePtr& ex) { handle_mouserec(server, ex); }
void serve_pointer(WebServer& server, const ExchangePtr& ex) { handle_pointer(server, ex); }
void serve_relay(WebServer& server, const ExchangePtr& ex) { relay_to_peers(server, *ex, "/api/action"); }
void serve_relay_ptr(WebServer& server, const ExchangePtr& ex) { relay_to_peers(server, *ex, "/api/pointer"); }
void serve_peer_state_route(WebServer& server, const ExchangePtr& ex) { serve_peer_state(server, ex); }
// Learns the controller's clock (a proof when it echoes this machine's nonce)
// and answers a nonce to echo and whether its clock is proven here.
void serve_relay_clock(WebServer& server, const ExchangePtr& ex) {
  HttpResponse r = typed_response(200, kJsonType, "{\"ok\":true}");
  // Without an answer from clock_post the reply is still 200 with the same body, just without the
  // nonce and proven headers.
  if (auto a = server.relay_age().clock_post(ex->request())) {
    r.headers.emplace_back(std::string(kRelayNonceHeader), a->nonce);
    r.headers.emplace_back(std::string(kRelayProvenHeader), a->proven ? "1" : "0");
  }
  ex->respond(std::move(r));
}

}  // namespace

// Built once and kept for the life of the program: find_route hands out pointers into this table,
// so it must not change after the first call. Routes that leave out the last flag are not treated
// as page input.
const std::vector<Route>& routes() {
  static const std::vector<Route> table = {
      {"GET", "/", false, serve_remote_page},
      {"GET", "/index.html", false, serve_remote_page},
      {"GET", "/api/state", false, serve_state},
      {"GET", "/api/events", false, serve_events},
      {"GET", "/api/outline", false, serve_outline},
      {"GET", "/api/material", false, serve_material_route},
      {"POST", "/api/action", true, serve_action, true},
      {"POST", "/api/mouserec", true, serve_mouserec},
      {"POST", "/api/pointer", true, serve_pointer, true},
      {"POST", "/api/relay", true, serve_relay, true},
      {"POST", "/api/relay_ptr", true, serve_relay_ptr, true},
      {"GET", "/api/peer_state", false, serve_peer_state_route},
      {"POST", kRelayClockPath, true, serve_relay_clock},
  };
  return table;
}

bool check_control_token(AppState* state, const HttpRequest& req) {
  std::string token;
  // The token is copied under the lock and compared after its release, so the main lock is not
  // held during the comparison.
  if (state) {
    auto lock = state->lock_main();
    token = state->config.control_token;
  }
  if (token.empty()) return true;
  const std::string* offered = req.header("x-control-token");
  return offered && offered_token_matches(*offered, token);
}

bool host_header_allowed(std::string_view host, std::string_view machine_name) {
  std::string_view name = host;
  if (!name.empty() && name.front() == '[') {
    // "[::1]:8080" gives the literal "::1" and the rest ":8080"; after the bracket only nothing or
    // a colon followed by digits is accepted.
    size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = name.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || rest.find_first_not_of("0123456789", 1) != std::string_view::npos))
      return false;
    std::string literal(name.substr(1, close - 1));
    in6_addr a6;
    return ::inet_pton(AF_INET6, literal.c_str(), &a6) == 1;
  }
  if (size_t colon = name.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = name.substr(colon + 1);
    if (port.find_first_not_of("0123456789") != std::string_view::npos) return false;
    name = name.substr(0, colon);
  }
  if (name.empty()) return false;
  // inet_pton reads up to a null byte, which a string_view does not promise, hence the copy.
  std::string literal(name);
  in_addr a4;
  if (::inet_pton(AF_INET, literal.c_str(), &a4) == 1) return true;
  if (ascii_iequals(name, "localhost")) return true;
  // An unknown machine name must stop here: with an empty one, the suffix test below would accept
  // the bare Host ".local".
  if (machine_name.empty()) return false;
  if (ascii_iequals(name, machine_name)) return true;
  // 6 is the length of ".local". The size test comes first so that both substr calls stay within
  // the name.
  return name.size() == machine_name.size() + 6 && ascii_iequals(name.substr(0, machine_name.size()), machine_name) &&
         ascii_iequals(name.substr(machine_name.size()), ".local");
}

bool origin_allowed(const HttpRequest& req) {
  const std::string* origin = req.header("origin");
  if (!origin) return true;
  const std::string* host = req.header("host");
  if (!host) return false;
  return ascii_iequals(*origin, "http://" + *host);
}

namespace {

// A page of another site that a rebinding name points at this machine still
// sends its own name as Host: such requests never reach a route.
bool host_allowed(const HttpRequest& req) {
  const std::string* host = req.header("host");
  // An address or "localhost" (the remote page's usual Host) needs no system call.
  return !host || host_header_allowed(*host, {}) || host_header_allowed(*host, machine_host_name());
}

// With an empty token any web page could post here; the remote page and peer
// relays never send a foreign Origin.
bool post_allowed(WebServer& server, const HttpRequest& req, bool token) {
  return origin_allowed(req) && (!token || check_control_token(server.find_state(), req));
}

// What becomes of a request that passed the token check, by the age of what
// it relays (relay_age.h). What releases earlier input is played whatever
// its age and whoever sent it.
RelayAgeCheck::Verdict relay_verdict(WebServer& server, const HttpRequest& req) {
  RelayAgeCheck::Verdict v = server.relay_age().judge(req);
  if (v.kind == RelayAgeCheck::Verdict::Kind::kPlay) return v;
  // The body is parsed only once a refusal is due; one that is not JSON cannot claim the exception
  // and keeps the verdict.
  auto body = parse_body(req.body);
  if (body && relay_keeps_when_stale(req.path(), *body)) return {};
  return v;
}

void refuse_relayed(const ExchangePtr& ex, const RelayAgeCheck::Verdict& v) {
  if (v.kind == RelayAgeCheck::Verdict::Kind::kUnproven) {
    log_line("[relay] 丢弃一个转发方时钟未经确认的转发请求 " + std::string(ex->request().path()));
    HttpResponse r = typed_response(412, kJsonType, json_reply(false, kRelayUnprovenText));
    r.headers.emplace_back(std::string(kRelayProvenHeader), "0");
    return ex->respond(std::move(r));
  }
  char age[32];
  // Age in seconds with one decimal: 2340 ms is logged as 2.3.
  std::snprintf(age, sizeof age, "%.1f", static_cast<double>(v.age_ms) / 1000.0);
  log_line("[relay] 丢弃一个过时 " + std::string(age) + " 秒的转发请求 " + std::string(ex->request().path()));
  respond_json(*ex, 410, json_reply(false, kRelayExpiredText));
}

const Route* find_route(const HttpRequest& req) {
  std::string_view path = req.path();
  for (const Route& route : routes())
    if (route.method == req.method && route.path == path) return &route;
  return nullptr;
}

// A read that carries a controller's clock moves that clock's baseline to a
// quicker delivery, when the caller may control this machine.
void learn_relay_clock(WebServer& server, const HttpRequest& req) {
  // GET routes do not go through post_allowed, so the token is checked here before the caller's
  // clock may change anything. The verdict is dropped because a read is not refused for its age.
  if (req.header(kRelayClockHeader) && check_control_token(server.find_state(), req))
    (void)server.relay_age().judge(req);  // a read has no bound
}

}  // namespace

std::optional<HttpResponse> refusal_from_head(WebServer& server, const HttpRequest& head) {
  if (!host_allowed(head)) return typed_response(403, kJsonType, std::string(kForbiddenHostBody));
  const Route* route = find_route(head);
  if (!route) return typed_response(404, kJsonType, std::string(kNotFoundBody));
  // A foreign Origin and a wrong token get the same 403 text, so the reply does not tell which
  // check failed.
  if (route->method == "POST" && !post_allowed(server, head, route->token))
    return typed_response(403, kJsonType, json_reply(false, kTokenRefusedText));
  return std::nullopt;
}

void handle_request(WebServer& server, const ExchangePtr& first) {
  if (auto refusal = refusal_from_head(server, first->request())) return first->respond(std::move(*refusal));
  // refusal_from_head has already found a route for this same request, so the pointer is not null
  // here.
  const Route& route = *find_route(first->request());
  ExchangePtr ex = first;
  if (route.method == "POST") {
    // Another copy of an input already in hand is answered as that one is.
    if (route.input || route.path == "/api/mouserec") ex = server.input_ledger().admit(first);
    // Null means there is nothing left to run for this request. Otherwise the ledger may have
    // returned a different exchange than `first`, so everything below must read from and answer
    // through `ex`.
    if (!ex) return;
    const HttpRequest& req = ex->request();
    // The clock route learns in its own way.
    if (route.path != kRelayClockPath) {
      // Relayed input is judged before the page's own stamp, so a request that fails both gets the
      // relay's refusal.
      RelayAgeCheck::Verdict v = relay_verdict(server, req);
      if (v.kind != RelayAgeCheck::Verdict::Kind::kPlay) return refuse_relayed(ex, v);
    }
    if (route.input) {
      if (auto refusal = page_input_refusal(req, server.clock_ms())) return ex->respond(std::move(*refusal));
    }
  } else {
    learn_relay_clock(server, ex->request());
  }
  // Reached by a GET, or by a POST that no check above has answered; from here the route function
  // is in charge of the reply.
  route.run(server, ex);
}

}  // namespace velmora::web_server
