#pragma once
// Reading the fields of a request body the way the remote routes do: a field
// of the wrong JSON type counts as missing and takes the route's default.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json_value.h"

namespace velmora::web_server {

// The body parsed as one JSON value; none when it is not JSON (an empty or
// non-UTF-8 body included).
std::optional<json::Value> parse_body(std::string_view body);
// The field's text when it is a JSON string, else `def`.
std::string text_field(const json::Value& body, std::string_view key, std::string_view def = {});
// The field's value when it is a JSON boolean, else `def`.
bool flag_field(const json::Value& body, std::string_view key, bool def);
// The field when it is a non-negative integer written without fraction or
// exponent; none otherwise (1.0 and -1 count as missing).
std::optional<uint64_t> index_field(const json::Value& body, std::string_view key);

}  // namespace velmora::web_server
