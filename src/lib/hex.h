#pragma once
// Lower-case hex text of bytes and of their SHA-256 digest. Pure; any thread.
#include <cstddef>
#include <string>
#include <string_view>

namespace velmora {

// Two lower-case hex digits per byte, in order.
std::string hex_lower(const unsigned char* bytes, size_t n);
// The SHA-256 digest of `bytes` as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace velmora
