#pragma once
// The reply helpers every route uses, and the refusal texts they share.
#include <string>
#include <string_view>

#include "web_server/http_types.h"

namespace velmora::web_server {

inline constexpr std::string_view kJsonType = "application/json; charset=utf-8";
inline constexpr std::string_view kHtmlType = "text/html; charset=utf-8";
inline constexpr std::string_view kTextType = "text/plain; charset=UTF-8";
inline constexpr std::string_view kTokenRefusedText = "控制口令不正确";
inline constexpr std::string_view kNotFoundBody = "{\"error\":\"not found\"}";
inline constexpr std::string_view kForbiddenHostBody = "{\"error\":\"forbidden\"}";
inline constexpr std::string_view kBodyTooLargeText = "请求体过大";
inline constexpr std::string_view kBusyText = "服务器忙，请稍后重试";
inline constexpr std::string_view kLateBodyText = "请求发送过慢，已超时";

// `text` as a JSON string literal: quotation mark, backslash and control
// characters escaped, everything else kept as UTF-8.
std::string json_quote(std::string_view text);
// The same, appended to `out`.
void append_json_quoted(std::string& out, std::string_view text);
// {"ok":<true|false>,"msg":<msg>}
std::string json_reply(bool ok, std::string_view msg);
// Answers `status` with `body` and Content-Type "application/json; charset=utf-8".
void respond_json(Exchange& ex, unsigned status, std::string body);
// An answer with one Content-Type and the body.
HttpResponse typed_response(unsigned status, std::string_view content_type, std::string body);

}  // namespace velmora::web_server
