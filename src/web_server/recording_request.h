#pragma once
// Reading a POST /api/mouserec body without building a document: the body is
// checked as one JSON value and only what the route needs is kept, `actions`
// as its compact text. A recording of 100,000 records (15 MB) thus takes about
// its own size once more in memory, not a tree of hundreds of megabytes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::web_server {

// A member named twice: the last one wins.
struct RecordingRequest {
  std::string cmd;   // the member "cmd" when it is a JSON string, else empty
  uint64_t sec = 0;  // the member "sec" when it is a whole number ≥ 0, else 0
  // The members "sec_path" and "outline_rev" when they are JSON strings: what
  // the page took section `sec` to be (outline_claim.h).
  std::optional<std::string> sec_path, outline_rev;
  // The member "actions" written compactly (no white space), the members of
  // every object in the byte order of their UTF-8 names, a name given twice
  // with its last value; none when the body has no such member.
  std::optional<std::string> actions;
};

// A body that is not one JSON value (empty, not UTF-8, a byte-order mark, a
// NUL byte anywhere, nesting deeper than json::kMaxDepth, anything after the
// value) reads as an empty request; so does a value that is not an object.
RecordingRequest read_recording_request(std::string_view body);

}  // namespace velmora::web_server
