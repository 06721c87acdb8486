/*
 * Holds the command rows by name and the shared part of decoding a call: rejection texts, the JSON
 * kind check and the parsed arguments. A row's run asks each parameter kind in turn for its value,
 * and most kinds go through Call::arg, which parses the text on the first request and reuses the
 * outcome afterwards. State and EngineRef read no key; they look their object up through the
 * CommandEnv at the time of the call.
 */
#include "commands/command_table.h"

#include <stdexcept>

namespace velmora::commands {

std::string not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " expected a value for key " + std::string(key) +
         " but the IPC call used a bytes payload";
}

// EngineRef answers with this text too, so a missing cue engine is also reported as field `state`.
std::string state_not_managed_text(std::string_view command) {
  return "state not managed for field `state` on command `" + std::string(command) +
         "`. You must call `.manage()` before using this command";
}

Status require_kinds(const json::Value& v, unsigned accepts) {
  const unsigned kind = v.is_null() ? kJsonNull : v.is_bool() ? kJsonBool : v.is_number() ? kJsonNumber
                        : v.is_string() ? kJsonString : v.is_array() ? kJsonArray : kJsonObject;
  if (accepts & kind) return ok();
  // The reader's words for what it expected, the first kind taken.
  const std::pair<unsigned, const char*> words[] = {{kJsonObject, "a map"},  {kJsonArray, "a sequence"},
                                                    {kJsonString, "a string"}, {kJsonNumber, "a number"},
                                                    {kJsonBool, "a boolean"}, {kJsonNull, "null"}};
  // The order of the list picks the word: a record accepts objects and arrays (32 + 16), so a
  // string given for it is told "a map" was expected.
  for (const auto& [bit, text] : words)
    if (accepts & bit) return json::invalid_type(v, text);
  // Reached only when `accepts` holds none of the six kinds.
  return json::invalid_type(v, "nothing");
}

// env_ is a reference, so the environment must outlive the call.
Call::Call(std::string name, std::string args_json, std::string window_label, const CommandEnv& env)
    : name_(std::move(name)), args_json_(std::move(args_json)), window_label_(std::move(window_label)), env_(env) {}

// The returned pointer leads into args_, so it is valid only while this Call lives.
Result<const json::Value*> Call::arg(std::string_view key) {
  if (!parsed_) {
    // Set before parsing, so a failed parse is remembered and not tried again for the next key.
    parsed_ = true;
    // Blank text skips the parser without counting as a failure; a required key is then reported
    // as missing.
    if (args_json_.find_first_not_of(" \t\r\n") != std::string::npos) {
      auto v = json::parse_strict(args_json_);
      if (v) {
        args_ = std::move(*v);
      } else {
        // Set for too deep nesting as well, which is why too_deep_ is tested first below.
        parse_failed_ = true;
        too_deep_ = json::too_deep_member(args_json_);
      }
    }
  }
  // Well-formed arguments nested too deep to be read: the member at fault is
  // named, whichever key the command asked for first.
  if (too_deep_) return fail("invalid args `" + *too_deep_ + "` for command `" + name_ + "`: recursion limit exceeded");
  // Arguments that are not JSON at all are the nearest thing here to a raw
  // byte payload, which no command accepts.
  if (parse_failed_) return fail(bytes_payload_text(name_, key));
  if (!args_.is_object()) return static_cast<const json::Value*>(nullptr);
  // The last of duplicate keys wins, as in the page's own JSON.parse.
  const json::Value* found = nullptr;
  for (const auto& [k, v] : args_.members())
    if (k == key) found = &v;
  return found;
}

Result<State::value> State::take(Call& call) const {
  AppState* state = call.find_state();
  if (!state) return fail(state_not_managed_text(call.name()));
  return state;
}

Result<EngineRef::value> EngineRef::take(Call& call) const {
  controller::Engine* engine = call.find_engine();
  if (!engine) return fail(state_not_managed_text(call.name()));
  return engine;
}

void CommandTable::add(Command c) {
  // Copied first because the row is moved from in the next statement, while its name is still
  // needed as the key and in the error text.
  std::string name = c.name;
  // emplace never overwrites, so the row added first stays in place when this throws.
  if (!rows_.emplace(name, std::move(c)).second) throw std::logic_error("command added twice: " + name);
}

const Command* CommandTable::find(std::string_view name) const {
  // The map's std::less<> compares a string_view directly, without building a std::string for the
  // lookup.
  auto it = rows_.find(name);
  return it == rows_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(rows_.size());
  // Walking the map gives the names in sorted order.
  for (const auto& [name, row] : rows_) out.push_back(name);
  return out;
}

}  // namespace velmora::commands
