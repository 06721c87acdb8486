#pragma once
// POST /api/action: the remote page's taps carried into the cue engine. Runs
// on the request thread after the router checked the token and the input's
// age; every action that works through the engine's windows, sounds, rooms,
// inserts, auto-play or takes acts on the main thread, in the turn that
// judges its age there again (and its claim, when it names a section or item
// by the outline the page shows). Every such input, identified or not, is
// answered in that turn, after the checks: refused 410 when it grew too old,
// 409 when its claim no longer holds; refused 410 when its bound passes before
// the main thread comes to it (input_age.h HeldTurn).
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "host/host.h"
#include "web_server/http_types.h"
#include "web_server/remote_engine.h"
#include "web_server/replies.h"

namespace velmora::web_server {

class WebServer;

// Posts the engine's hide of `cue_key` to the main thread; a failed post
// writes "[velmora] run_on_main_thread(hide) 失败: {error}" to standard error.
void main_thread_hide(host::Host& host, std::shared_ptr<RemoteEngine> engine, const std::string& cue_key);

// Answers `ex`; an action answered on the main thread is answered there,
// after its checks (remote_actions.cpp act_on_main).
void handle_action(WebServer& server, const ExchangePtr& ex);

// Runs `act` on the main thread, in a turn that judges the input of `ex` there
// again (input_age.h): grown too old meanwhile, it is refused 410 and not
// done; `reply` of `type` is answered in that turn once done. Refused 410 when
// the bound passes before the turn comes (HeldTurn), and then never done.
// `what` names the action in the log.
void act_on_main(WebServer& server, const ExchangePtr& ex, std::string what, std::function<void()> act,
                 std::string reply = json_reply(true, "ok"), std::string_view type = kJsonType);

// Nanoseconds since 1970 as the random take's seed (1 before 1970).
uint64_t take_seed_now();

}  // namespace velmora::web_server
