/*
 * Builds the JSON text and the HTTP answers that the routes send: json_reply quotes its message
 * through json_quote, a wrapper around append_json_quoted, and respond_json hands its body to
 * typed_response before answering.
 */
#include "web_server/replies.h"

namespace velmora::web_server {

void append_json_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string json_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_json_quoted(out, text);
  return out;
}

std::string json_reply(bool ok, std::string_view msg) {
  return std::string("{\"ok\":") + (ok ? "true" : "false") + ",\"msg\":" + json_quote(msg) + "}";
}

HttpResponse typed_response(unsigned status, std::string_view content_type, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::string(content_type));
  r.body = std::move(body);
  return r;
}

void respond_json(Exchange& ex, unsigned status, std::string body) {
  ex.respond(typed_response(status, kJsonType, std::move(body)));
}

}  // namespace velmora::web_server
