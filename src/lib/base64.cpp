/*
 * Converts bytes to base64 text and back, three bytes to four characters at a time. Both
 * directions gather a group into a 24-bit number and cut it from the top into pieces of 6 or 8
 * bits. The decoder accepts only the text the encoder would write for the same bytes; an empty
 * text gives an empty vector, not none.
 */
#include "lib/base64.h"

namespace velmora {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string base64_encode(const uint8_t* data, size_t size) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    uint32_t n = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (size - i == 1) {
    uint32_t n = uint32_t(data[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (size - i == 2) {
    uint32_t n = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::vector<uint8_t>> base64_decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    if (last) {
      if (text[i + 3] == '=') pad = 1;
      // A "=" in third place counts only before another one; "AB=C" keeps pad at 0 and fails in
      // sextet().
      if (pad && text[i + 2] == '=') pad = 2;
    }
    int s[4] = {0, 0, 0, 0};
    for (int k = 0; k < 4 - pad; ++k) {
      s[k] = sextet(text[i + k]);
      if (s[k] < 0) return std::nullopt;
    }
    uint32_t n = (uint32_t(s[0]) << 18) | (uint32_t(s[1]) << 12) | (uint32_t(s[2]) << 6) | uint32_t(s[3]);
    out.push_back(uint8_t(n >> 16));
    if (pad == 2) {
      // "QQ==" has the values 16 and 16 and gives byte 65; "QR==" ends in 17, whose low four bits
      // are not zero, and is refused.
      if (s[1] & 0x0F) return std::nullopt;  // unused bits must be zero
      continue;
    }
    out.push_back(uint8_t(n >> 8));
    if (pad == 1) {
      if (s[2] & 0x03) return std::nullopt;
      continue;
    }
    out.push_back(uint8_t(n));
  }
  return out;
}

}  // namespace velmora
