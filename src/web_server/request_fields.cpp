/*
 * Parses a request body into a JSON value and reads single fields from it; the readers look a key
 * up in an object only, so an array, a missing key and a wrong type end alike in the default or in
 * none.
 */
#include "web_server/request_fields.h"

#include "lib/utf8.h"

namespace velmora::web_server {

std::optional<json::Value> parse_body(std::string_view body) {
  if (!valid_utf8(body)) return std::nullopt;
  auto parsed = json::parse_strict(body);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::string text_field(const json::Value& body, std::string_view key, std::string_view def) {
  const json::Value* v = body.is_object() ? body.find(key) : nullptr;
  return v && v->is_string() ? v->as_string() : std::string(def);
}

bool flag_field(const json::Value& body, std::string_view key, bool def) {
  const json::Value* v = body.is_object() ? body.find(key) : nullptr;
  return v && v->is_bool() ? v->as_bool() : def;
}

std::optional<uint64_t> index_field(const json::Value& body, std::string_view key) {
  const json::Value* v = body.is_object() ? body.find(key) : nullptr;
  if (!v) return std::nullopt;
  if (v->kind() == json::Value::Kind::kUnsigned) return v->as_uint64();
  // The sign is checked before the cast: -1 would otherwise wrap to 18446744073709551615 and pass
  // as a huge index.
  if (v->kind() == json::Value::Kind::kInteger && v->as_int64() >= 0) return static_cast<uint64_t>(v->as_int64());
  return std::nullopt;
}

}  // namespace velmora::web_server
