/*
 * Turns a token into header text and checks offered header text against the stored token. Encoding
 * happens only when a byte falls outside printable ASCII. Matching tries both the raw and the
 * decoded text, so the sender need not say which form it used.
 */
#include "web_server/control_token.h"

#include "lib/http_client.h"
#include "lib/utf8.h"

namespace velmora::web_server {

namespace {

bool plain_token_byte(unsigned char c) { return c >= 0x20 && c <= 0x7e; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Equality in a time that depends on the offered text's length only.
bool same_secret(std::string_view offered, std::string_view stored) {
  // The length goes in first because the index below wraps: without it, "abab" would match a
  // stored "ab".
  unsigned char diff = offered.size() != stored.size() ? 1 : 0;
  const size_t n = stored.size();
  for (size_t i = 0; i < offered.size(); ++i)
    diff |= static_cast<unsigned char>(offered[i]) ^ (n ? static_cast<unsigned char>(stored[i % n]) : 0xff);
  return diff == 0;
}

}  // namespace

std::string control_token_header_value(std::string_view token) {
  bool plain = true;
  for (unsigned char c : token) plain = plain && plain_token_byte(c);
  // A printable token that itself begins with utf-8'' also goes unchanged; offered_token_matches
  // still accepts it through its raw reading.
  if (plain) return std::string(token);
  return std::string(kTokenEncodedPrefix) + http::percent_encode(token);
}

std::optional<std::string> decoded_control_token(std::string_view value) {
  if (value.size() < kTokenEncodedPrefix.size() ||
      !ascii_iequals(value.substr(0, kTokenEncodedPrefix.size()), kTokenEncodedPrefix))
    return std::nullopt;
  value.remove_prefix(kTokenEncodedPrefix.size());
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out += value[i];
      continue;
    }
    if (i + 2 >= value.size()) return std::nullopt;
    int hi = hex_value(value[i + 1]), lo = hex_value(value[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For %C3, hi is 12 and lo is 3, giving byte 195.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool offered_token_matches(std::string_view offered, std::string_view stored) {
  if (stored.empty()) return false;  // an empty setting is no token: check_control_token lets all pass before
  bool plain = same_secret(offered, stored);
  std::optional<std::string> decoded = decoded_control_token(offered);
  bool encoded = decoded && same_secret(*decoded, stored);
  // Both readings are computed beforehand, so a raw match does not skip the decoding.
  return plain | encoded;
}

}  // namespace velmora::web_server
