#pragma once
// How the control token travels in the X-Control-Token header. A token is
// whatever text the operator typed (any UTF-8), but a header value carries
// only visible ASCII safely: a browser refuses to send a character beyond
// U+00FF (the request never leaves) and sends U+0080..U+00FF as single
// Latin-1 bytes, and a CR or LF would end the field.
//
// Wire form (the remote page's logic.js tokenHeaderValue writes the same):
//   - a token of printable ASCII only (U+0020..U+007E) goes as it is, so
//     pages and peers that send it plainly keep working;
//   - any other token goes as "utf-8''" followed by its UTF-8 bytes, each
//     byte other than A-Z a-z 0-9 - . _ ~ written as %XX (upper-case hex).
//
// The server takes an offered value as the token itself, and, when it starts
// with "utf-8''" (the label in any case), as the percent-decoding of the rest
// too: either reading equal to the setting passes. Pure functions, any thread.
#include <optional>
#include <string>
#include <string_view>

namespace velmora::web_server {

inline constexpr std::string_view kTokenEncodedPrefix = "utf-8''";

// The header value that carries `token`.
std::string control_token_header_value(std::string_view token);

// The text an encoded value names: the bytes after the "utf-8''" label,
// percent-decoded; none when `value` has no label or a % is not followed by
// two hex digits.
std::optional<std::string> decoded_control_token(std::string_view value);

// Whether the offered header value carries `stored` in either form; never
// for an empty `stored`. Every offered byte is looked at whatever matches, so the answer's
// time tells a caller nothing about how much of a guess was right.
bool offered_token_matches(std::string_view offered, std::string_view stored);

}  // namespace velmora::web_server
