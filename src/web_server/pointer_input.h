#pragma once
// POST /api/pointer: the remote page's pointer pad. It drives the cue
// engine's on-screen pointer layer and, in real-control mode, this machine's
// own mouse and keyboard through an InputInjector.
//
// Seams (wired by the program; tests use recording fakes):
// - PointerLayer: the cue engine's pointer-layer record and window. Its
//   operations lock the record themselves; *_on_main are the main thread's
//   (the route posts them in a turn that judges the input's age there).
// - InputInjector: the display's synthetic input. Called only from the LAN
//   server's request thread, one batch at a time, so injected events keep the
//   order in which the page's requests arrived.
//
// The input-injection log is process-wide: the newest 50 lines, behind its own
// lock, taken only to append and to read (the diagnostics report).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"
#include "web_server/http_types.h"
#include "web_server/input_batch.h"

namespace velmora::web_server {

class WebServer;

class PointerLayer {
 public:
  virtual ~PointerLayer() = default;
  virtual void pointer_draw_update(double x, double y, bool draw, const std::string& color, double width,
                                   const std::string& acolor, double asize, const std::string& tool) = 0;
  virtual void pointer_text_edit(double x, double y, const std::string& text, bool editing) = 0;
  virtual void pointer_text_commit(double x, double y, const std::string& text) = 0;
  // Clears the drawings and shows the layer.
  virtual void pointer_clear(host::Host& host) = 0;
  // Main thread: shows / hides the layer's window.
  virtual void pointer_show_on_main(host::Host& host) = 0;
  virtual void pointer_hide_on_main(host::Host& host) = 0;
  virtual void pointer_real_on() = 0;
  virtual void pointer_real_off() = 0;
};

// A layer that does nothing: what the server uses until the program wires one.
class NoPointerLayer : public PointerLayer {
 public:
  void pointer_draw_update(double, double, bool, const std::string&, double, const std::string&, double,
                           const std::string&) override {}
  void pointer_text_edit(double, double, const std::string&, bool) override {}
  void pointer_text_commit(double, double, const std::string&) override {}
  void pointer_clear(host::Host&) override {}
  void pointer_show_on_main(host::Host&) override {}
  void pointer_hide_on_main(host::Host&) override {}
  void pointer_real_on() override {}
  void pointer_real_off() override {}
};

using host::InjectResult;
using host::InputInjector;
using host::kInjectUnavailable;

// An injector without a display: every batch fails with kInjectUnavailable.
class NoInputInjector : public InputInjector {
 public:
  MonitorRect monitor() override { return {}; }
  InjectResult send(const std::vector<InputEvent>&, const host::InjectGate&) override { return {0, kInjectUnavailable}; }
};

// What the pointer route keeps between requests of one server: the buttons the
// injector holds down, the press each came from, and the wheel remainder.
// Request thread only.
struct PointerInputState {
  std::vector<unsigned> held_buttons;  // 1 and/or 3, in press order
  // Per held button, the identity of the press ("rdown"'s X-Input-Id,
  // input_ledger.h; empty when it carried none); same order as held_buttons.
  std::vector<std::string> held_presses;
  int wheel_carry = 0;
};

// The route: control token and age checked before. Answers 200 {"ok":true}
// as text/plain whatever the action did, except input refused for its age
// where it acts (410 kInputExpiredText): the layer's show and hide, judged in
// their main-thread turn (remote_actions.h act_on_main), and injected input,
// judged right before each piece of its batch reaches the display
// (host::InjectGate): a batch held back at its first piece sends nothing, and
// a press held back is not held; one held back part-way (a display that
// stalled in the middle of a long text) stops there and is refused 410 with
// how far it got (partly_typed_text for typed text, else
// kInputPartlyDoneText).
//
// A button release ("rup") acts only on the press it belongs to: it releases
// the button when this server holds that button down, from the press its
// `press` field names (any press, for a release naming none: a replayed
// recording, an older page); otherwise it does nothing at all, neither moves
// the pointer nor ends a press made after it. It is played whatever its age
// (a held button must not stay down).
void handle_pointer(WebServer& server, const ExchangePtr& ex);

// The refusal of typed text cut part-way, naming how many characters went.
std::string partly_typed_text(uint32_t typed);
// The refusal of other injected input cut part-way (wheel steps).
inline constexpr const char* kInputPartlyDoneText = "这一下只执行了一部分，其余已过时，导播机没有再执行";

// --- the input-injection log -------------------------------------------------------
inline constexpr size_t kInjectionLogLines = 50;
void append_injection_log(std::string line);
// Oldest first.
std::vector<std::string> injection_log_lines();
// Tests only.
void clear_injection_log();

}  // namespace velmora::web_server
