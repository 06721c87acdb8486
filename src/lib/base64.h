#pragma once
// Standard base64 (RFC 4648 alphabet with "+" and "/", "=" padding).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

std::string base64_encode(const uint8_t* data, size_t size);
inline std::string base64_encode(const std::vector<uint8_t>& bytes) {
  return base64_encode(bytes.data(), bytes.size());
}

// Strict decoding: length a multiple of four, padding only at the end and
// exactly where the length needs it, unused bits of the last character zero,
// no white space. None on any deviation.
std::optional<std::vector<uint8_t>> base64_decode_strict(std::string_view text);

}  // namespace velmora
