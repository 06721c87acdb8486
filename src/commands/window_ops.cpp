/*
 * Turns a named call from a page into one operation on a host window, and its outcome into one
 * answer. Running a name looks up its row, builds a Call from the JSON arguments and the calling
 * window, and lets the row's argument kinds read their keys before the body talks to the host. The
 * number readers share one path, from finding the key through strict parsing to the extra check on
 * sizes, so a body starts only once its arguments have been decoded. Answers pass through a
 * wrapper that forwards the first and drops the rest, which is how a throwing body still yields
 * one.
 */
#include "commands/window_ops.h"

#include <cmath>
#include <exception>
#include <stdexcept>

#include "lib/log.h"

namespace velmora::commands {

namespace {

// `expected` is only text for the refusal below and takes no part in the parsing, so each caller
// has to keep it in step with T.
template <class T>
Status read_whole(const json::Value& v, T& out, std::string_view expected) {
  // NaN and the infinities have no JSON spelling, but a Value built in code may
  // hold them; name them rather than print them as null.
  if (v.kind() == json::Value::Kind::kReal && !std::isfinite(v.as_double())) {
    const double d = v.as_double();
    // NaN is tested first because `d > 0` is false for it: the sign test alone would spell it
    // "-inf".
    const char* spelled = std::isnan(d) ? "NaN" : (d > 0 ? "inf" : "-inf");
    return fail(std::string("invalid value: floating point `") + spelled + "`, expected " +
                std::string(expected));
  }
  return json::read_value(v, out);
}

// A required whole number under `key`, refused with the dispatcher's texts.
template <class T>
Result<T> take_whole(Call& call, std::string_view key) {
  auto found = call.arg(key);
  if (!found) return fail(found.error());
  // A null pointer means that the key is absent, which is refused with a different text from a
  // value that is there but does not fit.
  if (*found == nullptr) return fail(missing_key_text(call.name(), key));
  T out{};
  if (Status s = read_whole_number(**found, out); !s)
    return fail(invalid_args_text(call.name(), key, s.error()));
  return out;
}

Result<uint32_t> take_extent(Call& call, std::string_view key) {
  auto n = take_whole<uint32_t>(call, key);
  // Zero fits a uint32_t, so the general reader accepts it and it is refused here. A failed `n`
  // skips this test and keeps its own error text.
  if (n && *n == 0)
    return fail(
        invalid_args_text(call.name(), key, "invalid value: integer `0`, expected a size of at least 1"));
  return n;
}

template <class T>
Status take_optional(Call& call, std::string_view key, T& out) {
  auto r = Arg<std::optional<T>>{key}.take(call);
  if (!r) return fail(r.error());
  // Without a value `out` is left untouched, so its default stands: a call without "multiple"
  // keeps false.
  if (*r) out = std::move(**r);
  return ok();
}

using OptText = Arg<std::optional<std::string>>;

}  // namespace

Status read_whole_number(const json::Value& v, int32_t& out) { return read_whole(v, out, "i32"); }
Status read_whole_number(const json::Value& v, uint32_t& out) { return read_whole(v, out, "u32"); }

Result<WindowLabel::value> WindowLabel::take(Call& call) const {
  auto label = OptText{"label"}.take(call);
  if (!label) return fail(label.error());
  // An empty string under "label" counts as given and is used as it is; it does not fall back to
  // the calling window.
  return label->value_or(call.window_label());
}

Result<Position::value> Position::take(Call& call) const {
  // x is settled before y is read, so when both are wrong the caller hears about x alone.
  auto x = take_whole<int32_t>(call, "x");
  if (!x) return fail(x.error());
  auto y = take_whole<int32_t>(call, "y");
  if (!y) return fail(y.error());
  return host::PhysicalPosition{*x, *y};
}

Result<Size::value> Size::take(Call& call) const {
  auto w = take_extent(call, "width");
  if (!w) return fail(w.error());
  auto h = take_extent(call, "height");
  if (!h) return fail(h.error());
  return host::PhysicalSize{*w, *h};
}

Result<DialogOptions::value> DialogOptions::take(Call& call) const {
  FileDialogOptions o;
  if (Status s = take_optional(call, "title", o.title); !s) return fail(s.error());
  if (Status s = take_optional(call, "defaultPath", o.default_path); !s) return fail(s.error());
  if (Status s = take_optional(call, "multiple", o.multiple); !s) return fail(s.error());
  if (Status s = take_optional(call, "directory", o.directory); !s) return fail(s.error());
  if (Status s = take_optional(call, "filters", o.filters); !s) return fail(s.error());
  return o;
}

void WindowOpTable::add(WindowOp op) {
  std::string name = op.name;
  // The message uses the separate copy in `name`, because `op` and the name inside it may already
  // have been moved from when the insertion is refused.
  if (!rows_.emplace(name, std::move(op)).second) throw std::logic_error("window op added twice: " + name);
}

// The result points into a map node, which stays in place when further rows are added. It is null
// for an unknown name.
const WindowOp* WindowOpTable::find(std::string_view name) const {
  auto it = rows_.find(name);
  return it == rows_.end() ? nullptr : &it->second;
}

std::vector<std::string> WindowOpTable::names() const {
  std::vector<std::string> out;
  out.reserve(rows_.size());
  for (const auto& [name, row] : rows_) out.push_back(name);
  return out;
}

void WindowOpTable::run(const std::string& name, const std::string& args_json,
                        const std::string& window_label, host::Host& host, AnswerFn done) const {
  const WindowOp* row = find(name);
  if (!row) return done(Answer{false, not_found_text(name)});
  const CommandEnv env{&host, {}};
  Call call(name, args_json, window_label, env);
  // A body that throws has a bug; the page still gets its one answer, unless
  // the body already handed `done` on (it answers then).
  auto answered = std::make_shared<bool>(false);
  // The flag is shared, not a local variable, because a body may keep a copy of `once` and answer
  // after `run` has returned; every copy must see the same flag.
  AnswerFn once = [answered, done](Answer a) {
    // The flag is set before `done` runs, so a second answer made from inside `done`, or after
    // `done` has thrown, is dropped too.
    if (std::exchange(*answered, true)) return;
    done(std::move(a));
  };
  try {
    // `once` is passed as a copy and stays usable in the handlers below. If a body stores its copy
    // and then throws, the failure is answered first and the stored copy's later answer is
    // dropped.
    row->run(call, once);
  } catch (const std::exception& e) {
    log_line("[velmora] window op " + name + " failed: " + e.what());
    once(Answer{false, "command " + name + " failed: " + e.what()});
  } catch (...) {
    log_line("[velmora] window op " + name + " failed");
    once(Answer{false, "command " + name + " failed"});
  }
}

void add_host_window_ops(WindowOpTable& t) {
  using host::Host;
  t.add(window_op(
      "hide", [](Host& h, const std::string& label) { return h.hide_window(label); }, App{}, WindowLabel{}));
  t.add(window_op(
      "show", [](Host& h, const std::string& label) { return h.show_window(label); }, App{}, WindowLabel{}));
  t.add(window_op(
      "close", [](Host& h, const std::string& label) { return h.close_window(label); }, App{},
      WindowLabel{}));
  t.add(window_op(
      "setFocus", [](Host& h, const std::string& label) { return h.focus_window(label); }, App{},
      WindowLabel{}));
  t.add(window_op(
      "unminimize", [](Host& h, const std::string& label) { return h.unminimize_window(label); }, App{},
      WindowLabel{}));
  t.add(window_op(
      "outerPosition",
      [](Host& h, const std::string& label) -> Result<json::Value> {
        auto p = h.outer_position(label);
        if (!p) return fail(p.error());
        return json::Value::object({{"x", json::write_value(p->x)}, {"y", json::write_value(p->y)}});
      },
      App{}, WindowLabel{}));
  t.add(window_op(
      "innerSize",
      [](Host& h, const std::string& label) -> Result<json::Value> {
        auto s = h.inner_size(label);
        if (!s) return fail(s.error());
        return json::Value::object(
            {{"width", json::write_value(s->width)}, {"height", json::write_value(s->height)}});
      },
      App{}, WindowLabel{}));
  t.add(window_op(
      "scaleFactor", [](Host& h, const std::string& label) { return h.scale_factor(label); }, App{},
      WindowLabel{}));
  t.add(window_op(
      "isVisible", [](Host& h, const std::string& label) { return h.is_visible(label); }, App{},
      WindowLabel{}));
  t.add(window_op(
      "setPosition",
      [](Host& h, const std::string& label, host::PhysicalPosition p) {
        return h.set_outer_position(label, p);
      },
      App{}, WindowLabel{}, Position{}));
  t.add(window_op(
      "setSize",
      [](Host& h, const std::string& label, host::PhysicalSize s) { return h.set_inner_size(label, s); },
      App{}, WindowLabel{}, Size{}));
  // All four numbers are decoded before the body runs, so a bad "height" leaves the position
  // unchanged as well.
  t.add(window_op(
      "setRect",
      [](Host& h, const std::string& label, host::PhysicalPosition p, host::PhysicalSize s) {
        return h.set_outer_rect(label, p, s);
      },
      App{}, WindowLabel{}, Position{}, Size{}));
  t.add(window_op(
      "setIgnoreCursorEvents",
      [](Host& h, const std::string& label, bool ignore) {
        return h.set_ignore_cursor_events(label, ignore);
      },
      App{}, WindowLabel{}, Flag{"ignore"}));
  t.add(window_op(
      "emit",
      [](Host& h, const std::string& event, std::optional<json::Value> payload,
         std::optional<std::string> target) -> Status {
        if (event.empty()) return fail(invalid_args_text("emit", "event", "an empty event name"));
        // The host takes the payload as JSON text, so a missing payload is sent as the literal
        // null and not as an empty string.
        const std::string text = payload ? json::dump_compact(*payload) : "null";
        // With a target, the host's own status becomes the answer; without one, the event goes to
        // all windows and the op answers ok.
        if (target) return h.emit_to(*target, event, text);
        h.emit_all(event, text);
        return ok();
      },
      App{}, Text{"event"}, Arg<std::optional<json::Value>>{"payload"}, OptText{"target"}));
}

}  // namespace velmora::commands
