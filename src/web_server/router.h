#pragma once
// Request routing of the LAN server: the route table, the control token, the
// Host and Origin checks, the remote page and the event stream. Runs on the
// server's request thread, one request at a time.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web_server/http_types.h"

namespace velmora {
struct AppState;
}

namespace velmora::web_server {

class WebServer;

// Exactly these 124 bytes open every event stream.
inline constexpr std::string_view kEventStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
    "Connection: keep-alive\r\nX-Accel-Buffering: no\r\n\r\n";
inline constexpr const char* kOverridePageName = "web_index_override.html";

using RouteFn = void (*)(WebServer& server, const ExchangePtr& ex);

struct Route {
  std::string_view method;
  std::string_view path;   // compared exactly, case-sensitively, to the URL before "?"
  bool token = false;      // the control token is checked before the route runs
  RouteFn run = nullptr;
  bool input = false;      // the page's input: judged by its age (input_age.h) before the route runs
};

// Every route of the server, in table order.
const std::vector<Route>& routes();

// Answers the request or hands it on. Order: Host check (403 for a Host that is
// not an IP literal, "localhost" or this machine's name), route lookup (404
// {"error":"not found"}), for POST routes the Origin check and the control
// token (403 {"ok":false,"msg":"控制口令不正确"}), on input routes another
// copy of an identified input answered as the first (input_ledger.h), the
// age of relayed input (410 when too old, 412 when its sender's clock is not
// proven here; relay_age.h) and of the page's input (410, 400 for an
// unreadable stamp; input_age.h), then the route.
void handle_request(WebServer& server, const ExchangePtr& ex);
// The refusal handle_request answers from the request head alone (Host,
// route, Origin, control token), none when the request may go on. Any thread;
// takes the AppState main lock for the token.
std::optional<HttpResponse> refusal_from_head(WebServer& server, const HttpRequest& head);

// Passes when the setting `control_token` is empty, or when the first header
// named x-control-token (any case) carries exactly the same bytes, plainly or
// in the encoded form of control_token.h. Trailer fields of a chunked body
// never count: the connection layer hands on the head's fields only. Takes the
// AppState main lock for the copy; without a state there is no token: passes.
bool check_control_token(AppState* state, const HttpRequest& req);

// A Host header value (with or without port) that names this machine without
// a DNS lookup: an IPv4 or bracketed IPv6 literal, "localhost", or this
// machine's host name with or without ".local" (ASCII case ignored).
bool host_header_allowed(std::string_view host, std::string_view machine_name);
// The Origin of a POST is acceptable when absent or equal to
// "http://" + the Host header (ASCII case ignored).
bool origin_allowed(const HttpRequest& req);

// The built-in remote page.
const std::string& builtin_remote_page();

}  // namespace velmora::web_server
