#pragma once
// GET /api/material?s=&i=[&a=1]: a material item's picture, video or sound,
// streamed from the room folder; only a regular file whose real path lies
// inside the room folder is served (a symbolic link out of it answers 404).
// Answers Range requests (one range) with 206, so phones can seek and play
// videos; the file is never read whole into memory and is sent by the network
// thread in pieces.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "web_server/http_types.h"

namespace velmora::web_server {

class WebServer;

struct MaterialQuery {
  uint64_t s = 0;
  uint64_t i = 0;
  bool audio = false;
  // "k", percent-decoded: the item's cue key as the page knows it (section
  // path, "/", first file); the item must still have it (outline_claim.h).
  std::optional<std::string> item_key;
};

MaterialQuery parse_material_query(std::string_view target);
// MIME type by the lower-cased extension; "application/octet-stream" otherwise.
std::string material_mime(std::string_view file_name);

struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive
};
// The single range of a "Range: bytes=..." value against a file of `size`
// bytes: none when the header is not one byte range (the whole file is sent);
// an empty optional inside when the range cannot be satisfied (416).
std::optional<std::optional<ByteRange>> parse_byte_range(std::string_view value, uint64_t size);

void serve_material(WebServer& server, Exchange& ex);

}  // namespace velmora::web_server
