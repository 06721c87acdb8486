#pragma once
// The calls that give one key of a row a JSON kind it does not take (or leave
// a required key out), the keys before it given a kind they take: what the
// argument-type tests of the command table and the window ops send.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commands/command_table.h"
#include "lib/json_value.h"

namespace velmora::commands {

struct WrongCall {
  std::string key;   // the key given the wrong kind
  std::string what;  // "a list", "left out", ...
  std::string args;  // the whole argument object
};

// The text is a path inside `inside`, so that a call that wrongly got as far
// as its body could touch nothing else.
inline std::vector<WrongCall> wrong_calls(const Params& params, const std::filesystem::path& inside) {
  using json::Value;
  struct Kind {
    unsigned bit;
    const char* name;
    Value sample;
  };
  const std::vector<Kind> kinds = {{kJsonString, "a text", Value::string((inside / "样本").string())},
                                   {kJsonNumber, "a number", Value::integer(1)},
                                   {kJsonBool, "a flag", Value::boolean(false)},
                                   {kJsonArray, "a list", Value::array()},
                                   {kJsonObject, "an object", Value::object()},
                                   {kJsonNull, "null", Value::null()}};
  auto taken = [&](unsigned accepts) -> const Value& {
    for (const Kind& k : kinds)
      if (accepts & k.bit) return k.sample;
    return kinds.back().sample;
  };
  std::vector<WrongCall> out;
  for (size_t k = 0; k < params.size(); ++k) {
    std::vector<Value::Member> earlier;
    for (size_t j = 0; j < k; ++j) earlier.emplace_back(params[j].key, taken(params[j].accepts));
    std::vector<std::pair<std::string, std::optional<Value>>> wrong;
    for (const Kind& kind : kinds)
      if (!(params[k].accepts & kind.bit)) wrong.emplace_back(kind.name, kind.sample);
    if (!(params[k].accepts & kJsonNull)) wrong.emplace_back("left out", std::nullopt);
    for (auto& [what, value] : wrong) {
      std::vector<Value::Member> members = earlier;
      if (value) members.emplace_back(params[k].key, *value);
      out.push_back({params[k].key, what, json::dump_compact(Value::object(std::move(members)))});
    }
  }
  return out;
}

// The dispatcher's refusal of `key` (command_table.h): the invalid-arguments
// text or the missing-key text.
inline bool refuses_key(const std::string& payload, const std::string& command, const std::string& key) {
  return payload.starts_with("invalid args `" + key + "` for command `" + command + "`") ||
         payload == missing_key_text(command, key);
}

}  // namespace velmora::commands
