#pragma once
// The bridge's framework calls (`windowCall`, docs/bridge.md) as a table: one
// row per op with its name, its argument kinds and its body, decoded exactly as
// the command table decodes a program command (command_table.h): in row order,
// stopping at the first failure with the same rejection texts. Window numbers
// are checked here, where they enter: positions are whole numbers within i32,
// sizes whole numbers from 1 to u32's maximum; NaN, infinities, fractions and
// out-of-range values are refused, never converted.
//
// The rows that need nothing but the host seam live here (add_host_window_ops);
// the shell adds the rows that need Qt (dialogs, clipboard, dragging) from its
// own file. Threads: a table is built once and then only read; `run` runs on
// the main thread (the bridge's), and an op answers exactly once, at once or
// later from the main thread (dialogs).
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "commands/command_table.h"
#include "host/host.h"
#include "lib/json_record.h"

namespace velmora::commands {

// Receives the one answer of an op.
using AnswerFn = std::function<void(Answer)>;

// --- numbers -------------------------------------------------------------------------
// A whole number that fits T, or the reason it does not: "invalid value:
// floating point `NaN`, expected i32", "invalid type: floating point `1.5`,
// expected i32", "invalid value: integer `2147483648`, expected i32", ...
Status read_whole_number(const json::Value& v, int32_t& out);
Status read_whole_number(const json::Value& v, uint32_t& out);

// --- argument kinds (see command_table.h for the shape of a kind) -------------------

// The window an op acts on: the string under "label", or the calling window when
// the key is absent or null.
struct WindowLabel {
  using value = std::string;
  Result<value> take(Call& call) const;
  static std::string&& pass(std::string& v) { return std::move(v); }
  void params(Params& out) const { out.push_back({"label", kJsonNull | kJsonString}); }
};

// The calling window itself (parent of the dialogs it opens); takes no key.
struct CallingWindow {
  using value = std::string;
  Result<value> take(Call& call) const { return call.window_label(); }
  static std::string&& pass(std::string& v) { return std::move(v); }
  void params(Params&) const {}
};

// "x" and "y", physical pixels, both required.
struct Position {
  using value = host::PhysicalPosition;
  Result<value> take(Call& call) const;
  static value pass(value v) { return v; }
  void params(Params& out) const {
    out.push_back({"x", kJsonNumber});
    out.push_back({"y", kJsonNumber});
  }
};

// "width" and "height", physical pixels, both required and at least 1.
struct Size {
  using value = host::PhysicalSize;
  Result<value> take(Call& call) const;
  static value pass(value v) { return v; }
  void params(Params& out) const {
    out.push_back({"width", kJsonNumber});
    out.push_back({"height", kJsonNumber});
  }
};

// One entry of a file dialog's type list: "Video (*.mp4 *.webm)".
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

template <class V, class R>
requires json::same_record<R, FileFilter>
void describe(V& v, R& r) {
  v.field("name", r.name);
  v.field("extensions", r.extensions);
}

// The options of `openDialog` / `saveDialog`; every key optional.
struct FileDialogOptions {
  std::string title;
  std::string default_path;  // "defaultPath"
  bool multiple = false;     // open only: several files
  bool directory = false;    // open only: a folder
  std::vector<FileFilter> filters;
};

// Reads the options from the call's top-level keys.
struct DialogOptions {
  using value = FileDialogOptions;
  Result<value> take(Call& call) const;
  static value&& pass(value& v) { return std::move(v); }
  void params(Params& out) const {
    out.push_back({"title", kJsonNull | kJsonString});
    out.push_back({"defaultPath", kJsonNull | kJsonString});
    out.push_back({"multiple", kJsonNull | kJsonBool});
    out.push_back({"directory", kJsonNull | kJsonBool});
    out.push_back({"filters", kJsonNull | kJsonArray});
  }
};

// --- rows ----------------------------------------------------------------------------

struct WindowOp {
  std::string name;
  // Decodes the arguments and runs the body; `done` is called exactly once.
  std::function<void(Call&, AnswerFn done)> run;
  Params params;  // the keys it reads, in decoding order
};

// A row whose body answers at once: the body takes the kinds' values and
// returns what a command body returns (void, Status, T, Result<T>, JsonText).
template <class Body, class... Kinds>
WindowOp window_op(std::string name, Body body, Kinds... kinds) {
  Command c = command(name, Runs::kMainThread, std::move(body), std::move(kinds)...);
  return WindowOp{std::move(name), [run = std::move(c.run)](Call& call, AnswerFn done) { done(run(call)); },
                  std::move(c.params)};
}

// A row whose body answers later: the body takes the AnswerFn first, then the
// kinds' values, and must see that the AnswerFn is called once. A refused
// argument is answered at once and the body does not run.
template <class Body, class... Kinds>
WindowOp window_op_later(std::string name, Body body, Kinds... kinds) {
  Params params;
  (kinds.params(params), ...);
  return WindowOp{std::move(name),
                  [body = std::move(body), kinds...](Call& call, AnswerFn done) {
                    auto taken = take_args(call, kinds...);
                    if (!taken) return done(Answer{false, taken.error()});
                    std::apply([&](auto&... value) { body(std::move(done), Kinds::pass(*value)...); },
                               *taken);
                  },
                  std::move(params)};
}

// The whole table, keyed by the exact, case-sensitive op name.
class WindowOpTable {
 public:
  // A name added twice is a programming error: throws std::logic_error.
  void add(WindowOp op);
  const WindowOp* find(std::string_view name) const;
  std::vector<std::string> names() const;  // sorted

  // Runs the op `name` with `args_json` for the window `window_label` (the
  // caller). An unknown name is answered with "Command {name} not found"; a body
  // that throws is answered with "command {name} failed: {what}".
  void run(const std::string& name, const std::string& args_json, const std::string& window_label,
           host::Host& host, AnswerFn done) const;

 private:
  std::map<std::string, WindowOp, std::less<>> rows_;
};

// hide, show, close, setFocus, unminimize, outerPosition, innerSize,
// scaleFactor, isVisible, setPosition, setSize, setRect (position and size in
// one step), setIgnoreCursorEvents, emit.
void add_host_window_ops(WindowOpTable& table);

}  // namespace velmora::commands
