#pragma once
// The command table: for every command name, which parameters it takes in which
// order, which body runs them, on which thread, and how the body's result
// becomes the answer. A module adds its commands from its own file:
//
//   // room_commands.cpp
//   void add_room_commands(CommandTable& t) {
//     t.add(command("add_room", Runs::kMainThread, add_room, App{}, State{}, Text{"name"}));
//     t.add(command("get_room_list", Runs::kBlocking, get_room_list_task));
//   }
//
// declared in all_commands.h, and one line in all_commands.cpp calls it. A body is a plain
// function (or lambda) whose parameters are the kinds' values in the same order:
// App -> host::Host&, State -> AppState&, EngineRef -> controller::Engine&, Text -> std::string, Index/U64 ->
// uint64_t, I32 -> int32_t, I64 -> int64_t, Real -> double, Flag -> bool,
// OptIndex -> std::optional<uint64_t>, Any -> json::Value, Arg<T> -> T read by
// json::read_value (records through their `describe`), ArgWith<T> -> T read by
// a given reader (Result<T>(const Value&) or Status(const Value&, T&)).
// It returns one of:
//   void, Status                 -> null, or the error text
//   T, Result<T>                 -> compact JSON of json::write_value(T)
//   JsonText, Result<JsonText>   -> the body's own JSON text (fixed key order)
//   json::Value, Result<Value>   -> compact JSON of that value
//
// Decoding follows the table order and stops at the first failure with the
// rejection texts below; keys the command does not name are ignored.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <array>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/json_record.h"
#include "lib/json_value.h"
#include "lib/result.h"

namespace velmora {
struct AppState;
}
namespace velmora::host {
class Host;
}
namespace velmora::controller {
class Engine;
}

namespace velmora::commands {

// Where a command's body runs: on the main thread (it answers before the call
// returns; it must not wait on the network, a child process or a long disk
// job), or on the task pool's workers (kBlocking: every command that answers
// later: it may wait on anything, and no timer or cue ever waits for it;
// lib/task_pool.h). There is no third place: nothing a command does can hold
// up the cue engine's timers.
enum class Runs { kMainThread, kBlocking };

// --- rejection texts of the dispatch path ---------------------------------------
std::string not_found_text(std::string_view command);
std::string missing_key_text(std::string_view command, std::string_view key);
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason);
std::string bytes_payload_text(std::string_view command, std::string_view key);
std::string state_not_managed_text(std::string_view command);

// What the dispatcher lends every call.
struct CommandEnv {
  host::Host* host = nullptr;
  // The state manager's lookup of the one AppState; empty or answering nullptr
  // while no state is registered.
  std::function<AppState*()> find_state;
  // The cue engine (registered by start-up); empty or answering nullptr
  // before it exists.
  std::function<controller::Engine*()> find_engine;
};

// One call while its parameters are taken. Lives on the thread that decodes it.
class Call {
 public:
  Call(std::string name, std::string args_json, std::string window_label, const CommandEnv& env);

  const std::string& name() const { return name_; }
  const std::string& window_label() const { return window_label_; }
  host::Host& host() const { return *env_.host; }
  AppState* find_state() const { return env_.find_state ? env_.find_state() : nullptr; }
  controller::Engine* find_engine() const { return env_.find_engine ? env_.find_engine() : nullptr; }

  // The value under `key`: nullptr when absent; fails with the bytes-payload
  // text when the arguments are not a JSON document at all. An empty text and
  // any JSON that is not an object count as an object without keys.
  Result<const json::Value*> arg(std::string_view key);

 private:
  std::string name_;
  std::string args_json_;
  std::string window_label_;
  const CommandEnv& env_;
  bool parsed_ = false;
  bool parse_failed_ = false;
  std::optional<std::string> too_deep_;  // the member a well-formed object nests too deep in
  json::Value args_;
};

// --- what a command takes ----------------------------------------------------------
// The JSON kinds an argument may be given as (a set of bits): a row lists its
// keys with theirs, so that a test can send every command each kind it does
// not take and see it refused before anything changes.
enum JsonKinds : unsigned {
  kJsonNull = 1,
  kJsonBool = 2,
  kJsonNumber = 4,
  kJsonString = 8,
  kJsonArray = 16,
  kJsonObject = 32,
  kJsonAny = 63,
};
struct ParamInfo {
  std::string key;
  unsigned accepts = 0;  // JsonKinds; with kJsonNull the key may be left out too
};
using Params = std::vector<ParamInfo>;

namespace detail {
template <class U>
inline constexpr bool is_optional_v = false;
template <class U>
inline constexpr bool is_optional_v<std::optional<U>> = true;
template <class U>
inline constexpr bool is_sequence_v = false;
template <class U>
inline constexpr bool is_sequence_v<std::vector<U>> = true;
template <class U, size_t N>
inline constexpr bool is_sequence_v<std::array<U, N>> = true;
template <class U>
inline constexpr bool is_map_v = false;
template <class U>
inline constexpr bool is_map_v<std::map<std::string, U>> = true;
}  // namespace detail

// The JSON kinds a T read by json::read_value takes. A type the reader takes
// as text of its own (an enum written as a name) says so with a
// `json_kinds(std::type_identity<T>)` found by lookup.
template <class T>
constexpr unsigned json_kinds_of() {
  if constexpr (detail::is_optional_v<T>) {
    return kJsonNull | json_kinds_of<typename T::value_type>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return kJsonString;
  } else if constexpr (std::is_same_v<T, bool>) {
    return kJsonBool;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return kJsonNumber;
  } else if constexpr (std::is_same_v<T, json::Value>) {
    return kJsonAny;
  } else if constexpr (detail::is_sequence_v<T>) {
    return kJsonArray;
  } else if constexpr (detail::is_map_v<T>) {
    return kJsonObject;
  } else if constexpr (json::Record<T>) {
    return kJsonObject | kJsonArray;  // the record rules: an object, or its values in key order
  } else {
    return json_kinds(std::type_identity<T>{});
  }
}

// Fails, with the reader's text ("invalid type: sequence, expected a map"),
// when `v` is of none of the kinds in `accepts`.
Status require_kinds(const json::Value& v, unsigned accepts);

// --- parameter kinds ---------------------------------------------------------------
// Each kind: `value` (what decoding stores), take(Call&) -> Result<value>,
// pass(value&) (what the body receives), and params(Params&) (the keys it
// reads, with the JSON kinds each takes; none for the lent ones).

struct App {
  using value = host::Host*;
  Result<value> take(Call& call) const { return &call.host(); }
  static host::Host& pass(value v) { return *v; }
  void params(Params&) const {}
};

struct State {
  using value = AppState*;
  Result<value> take(Call& call) const;
  static AppState& pass(value v) { return *v; }
  void params(Params&) const {}
};

// The cue engine; rejected like State while it does not exist.
struct EngineRef {
  using value = controller::Engine*;
  Result<value> take(Call& call) const;
  static controller::Engine& pass(value v) { return *v; }
  void params(Params&) const {}
};

// The cue engine when it exists, else nullptr (never rejects).
struct MaybeEngine {
  using value = controller::Engine*;
  Result<value> take(Call& call) const { return call.find_engine(); }
  static controller::Engine* pass(value v) { return v; }
  void params(Params&) const {}
};

// A key read with json::read_value(const Value&, T&). std::optional<T> keys
// may be absent or null.
template <class T>
struct Arg {
  std::string_view key;
  using value = T;
  Result<T> take(Call& call) const {
    auto found = call.arg(key);
    if (!found) return fail(found.error());
    T out{};
    if (*found == nullptr) {
      if constexpr (detail::is_optional_v<T>) return out;
      return fail(missing_key_text(call.name(), key));
    }
    using json::read_value;
    if (Status s = read_value(**found, out); !s) return fail(invalid_args_text(call.name(), key, s.error()));
    return out;
  }
  static T&& pass(T& v) { return std::move(v); }
  void params(Params& out) const { out.push_back({std::string(key), json_kinds_of<T>()}); }
};

// A required key read by a reader of its own: one that answers Result<T>
// (read_substyle, read_peer_list, ...) or one that fills T and answers Status.
// `accepts` narrows the JSON kinds the key takes below what the reader would
// (set_llm_config's `cfg` is an object, never a record's sequence form); a
// value of another kind is refused before the reader sees it.
template <class T>
class ArgWith {
 public:
  using value = T;
  using ResultReader = Result<T> (*)(const json::Value&);
  using StatusReader = Status (*)(const json::Value&, T&);
  ArgWith(std::string_view key, ResultReader read, unsigned accepts = json_kinds_of<T>())
      : key_(key), read_result_(read), accepts_(accepts & ~unsigned(kJsonNull)),
        narrowed_(accepts != json_kinds_of<T>()) {}
  ArgWith(std::string_view key, StatusReader read, unsigned accepts = json_kinds_of<T>())
      : key_(key), read_status_(read), accepts_(accepts & ~unsigned(kJsonNull)),
        narrowed_(accepts != json_kinds_of<T>()) {}

  Result<T> take(Call& call) const {
    auto found = call.arg(key_);
    if (!found) return fail(found.error());
    if (*found == nullptr) return fail(missing_key_text(call.name(), key_));
    if (narrowed_)
      if (Status s = require_kinds(**found, accepts_); !s) return fail(invalid_args_text(call.name(), key_, s.error()));
    if (read_status_) {
      T out{};
      if (Status s = read_status_(**found, out); !s) return fail(invalid_args_text(call.name(), key_, s.error()));
      return out;
    }
    auto r = read_result_(**found);
    if (!r) return fail(invalid_args_text(call.name(), key_, r.error()));
    return std::move(*r);
  }
  static T&& pass(T& v) { return std::move(v); }
  void params(Params& out) const { out.push_back({std::string(key_), accepts_}); }

 private:
  std::string_view key_;
  ResultReader read_result_ = nullptr;
  StatusReader read_status_ = nullptr;
  unsigned accepts_ = kJsonAny;
  bool narrowed_ = false;  // otherwise the reader's own texts refuse what it does not take
};

using Text = Arg<std::string>;
using Index = Arg<uint64_t>;
using U64 = Arg<uint64_t>;
using I32 = Arg<int32_t>;
using I64 = Arg<int64_t>;
using Real = Arg<double>;
using Flag = Arg<bool>;
using OptIndex = Arg<std::optional<uint64_t>>;
using Any = Arg<json::Value>;

// --- answers -----------------------------------------------------------------------

// JSON text a body wrote itself.
struct JsonText {
  std::string text;
};

struct Answer {
  bool ok = true;
  std::string payload;  // compact JSON, or the error text
};

namespace detail {

template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<Result<T>> : std::true_type {};

template <class T>
Answer answer_of_value(const T& v) {
  if constexpr (std::is_same_v<T, JsonText>) {
    return {true, v.text};
  } else if constexpr (std::is_same_v<T, json::Value>) {
    return {true, json::dump_compact(v)};
  } else {
    using json::write_value;
    return {true, json::dump_compact(write_value(v))};
  }
}

template <class R>
Answer answer_of(R&& r) {
  using T = std::decay_t<R>;
  if constexpr (std::is_same_v<T, Status>) {
    return r ? Answer{true, "null"} : Answer{false, r.error()};
  } else if constexpr (is_result<T>::value) {
    return r ? answer_of_value(*r) : Answer{false, r.error()};
  } else {
    return answer_of_value(r);
  }
}

}  // namespace detail

// --- rows --------------------------------------------------------------------------

struct Command {
  std::string name;
  Runs runs = Runs::kMainThread;
  Params params;  // the keys it reads, in decoding order
  // Decodes the parameters from the call, runs the body and converts its result.
  std::function<Answer(Call&)> run;
};

// Decodes `kinds` from the call in table order and stops at the first failure,
// whose rejection text it answers. Every element of the tuple is set on success.
template <class... Kinds>
Result<std::tuple<std::optional<typename Kinds::value>...>> take_args(Call& call, const Kinds&... kinds) {
  std::tuple<std::optional<typename Kinds::value>...> taken;
  std::string error;
  // (No identifier named `slots`, `signals` or `emit` here: Qt defines them as macros.)
  auto take_one = [&](auto& out, const auto& kind) {
    auto r = kind.take(call);
    if (!r) {
      error = r.error();
      return false;
    }
    out.emplace(std::move(*r));
    return true;
  };
  bool all = std::apply([&](auto&... value) { return (take_one(value, kinds) && ...); }, taken);
  if (!all) return fail(std::move(error));
  return taken;
}

template <class Body, class... Kinds>
Command command(std::string name, Runs runs, Body body, Kinds... kinds) {
  Command c;
  c.name = std::move(name);
  c.runs = runs;
  (kinds.params(c.params), ...);
  c.run = [body = std::move(body), kinds...](Call& call) -> Answer {
    auto taken = take_args(call, kinds...);
    if (!taken) return Answer{false, std::move(taken.error())};
    return std::apply(
        [&](auto&... value) -> Answer {
          using R = decltype(body(Kinds::pass(*value)...));
          if constexpr (std::is_void_v<R>) {
            body(Kinds::pass(*value)...);
            return Answer{true, "null"};
          } else {
            return detail::answer_of(body(Kinds::pass(*value)...));
          }
        },
        *taken);
  };
  return c;
}

// The whole table, keyed by the exact, case-sensitive name.
class CommandTable {
 public:
  // A name added twice is a programming error: throws std::logic_error.
  void add(Command c);
  const Command* find(std::string_view name) const;
  std::vector<std::string> names() const;  // sorted
  size_t size() const { return rows_.size(); }

 private:
  std::map<std::string, Command, std::less<>> rows_;
};

}  // namespace velmora::commands
