/*
 * Turns bytes, or their SHA-256 digest from OpenSSL, into hex text through a digit table.
 */
#include "lib/hex.h"

#include <openssl/sha.h>

namespace velmora {

std::string hex_lower(const unsigned char* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // The high half comes first: 0xA5 gives index 10, "a", then index 5, "5".
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return hex_lower(digest, sizeof digest);
}

}  // namespace velmora
