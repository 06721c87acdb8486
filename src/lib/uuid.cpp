/*
 * Draws 16 bytes from OpenSSL, or from std::random_device if that fails, and prints them as hex.
 */
#include "lib/uuid.h"

#include <openssl/rand.h>

#include <array>
#include <random>

namespace velmora {

std::string random_uuid_hex() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  // The top nibble becomes 4 (version) and byte 8's top two bits 10 (variant): 0xAB becomes 0x4B.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char x : b) {
    out.push_back(kHex[x >> 4]);
    out.push_back(kHex[x & 0x0F]);
  }
  return out;
}

}  // namespace velmora
