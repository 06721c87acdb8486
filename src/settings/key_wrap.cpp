/*
 * Turns a provider key into text for the settings file and back, with OpenSSL's AES-256-GCM. Both
 * directions derive the same wrapping key from the derivation text and the machine identifier, so
 * a value opens only where both are unchanged. Wrapping lays out nonce, ciphertext and tag in one
 * buffer before encoding it; unwrapping cuts the decoded bytes at the same offsets. Failures end
 * as empty text in the convenience functions, while try_wrap_api_key() reports them.
 */
#include "settings/key_wrap.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "lib/base64.h"
#include "lib/log.h"
#include "lib/utf8.h"
#include "platform/desktop.h"

namespace velmora::state {

namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// Default derivation text; files written by earlier versions depend on it.
constexpr std::string_view kDefaultDerivation = "zephyrum-sealings-k9:";

// A variable that is set but empty counts as unset. A different text gives a different wrapping
// key, so values wrapped before the change then unwrap to the empty text.
std::string derivation_text() {
  const char* v = std::getenv("VELMORA_KEY_DERIVATION");
  if (v && *v) return v;
  return std::string(kDefaultDerivation);
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// The first 12 bytes of a version-4 UUID in its standard byte order.
bool make_nonce(uint8_t* nonce) {
  uint8_t uuid[16];
  if (RAND_bytes(uuid, sizeof uuid) != 1) return false;
  // Both fixed fields lie within the 12 bytes kept, so 6 of the nonce's 96 bits are constant and
  // 90 are random; a byte 6 of 0xAB, for example, becomes 0x4B.
  uuid[6] = static_cast<uint8_t>((uuid[6] & 0x0F) | 0x40);  // version 4
  uuid[8] = static_cast<uint8_t>((uuid[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::copy(uuid, uuid + kNonceSize, nonce);
  return true;
}

}  // namespace

WrapKey key_wrap_key_for(std::string_view machine_id) {
  // The two parts are joined without a separator, and their order is part of the stored format:
  // changing either makes existing wrapped values unreadable.
  std::string material = derivation_text();
  material.append(machine_id);
  WrapKey key{};
  SHA256(reinterpret_cast<const unsigned char*>(material.data()), material.size(), key.data());
  OPENSSL_cleanse(material.data(), material.size());
  return key;
}

WrapKey key_wrap_key() { return key_wrap_key_for(platform::machine_id()); }

Result<std::string> try_wrap_api_key(std::string_view key_text, const WrapKey& key) {
  if (key_text.empty()) return std::string();
  // A 20-byte key text needs 12 + 20 + 16 = 48 bytes, which base64 turns into 64 characters, 71
  // with the prefix.
  std::vector<uint8_t> out(kNonceSize + key_text.size() + kTagSize);
  if (!make_nonce(out.data())) return fail("random generator failed");
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce set. GCM adds no padding, so the update yields the whole ciphertext and the final
  // step nothing; the tag exists only after that step.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), out.data()) == 1 &&
            EVP_EncryptUpdate(ctx.get(), out.data() + kNonceSize, &len,
                              reinterpret_cast<const unsigned char*>(key_text.data()),
                              static_cast<int>(key_text.size())) == 1 &&
            static_cast<size_t>(len) == key_text.size() &&
            EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceSize + len, &len) == 1 && len == 0 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                                out.data() + kNonceSize + key_text.size()) == 1;
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return fail("AES-256-GCM encryption failed");
  }
  return std::string(kWrappedPrefix) + base64_encode(out);
}

std::string wrap_api_key(std::string_view key_text) {
  auto r = try_wrap_api_key(key_text, key_wrap_key());
  if (r) return std::move(r).value();
  log_line("[velmora] 密钥加密失败，该密钥未写入设置文件: " + r.error());
  return {};
}

std::string unwrap_api_key_with(std::string_view stored, const WrapKey& key) {
  if (!stored.starts_with(kWrappedPrefix)) return std::string(stored);
  auto bytes = base64_decode_strict(stored.substr(kWrappedPrefix.size()));
  // Exactly 28 bytes passes as an empty ciphertext; anything shorter would make the subtraction
  // below wrap around.
  if (!bytes || bytes->size() < kNonceSize + kTagSize) return {};
  const size_t text_size = bytes->size() - kNonceSize - kTagSize;
  const uint8_t* nonce = bytes->data();
  const uint8_t* cipher = nonce + kNonceSize;
  uint8_t* tag = bytes->data() + kNonceSize + text_size;
  std::string plain(text_size, '\0');
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The update writes plaintext before anything is verified. The tag has to be set before the
  // final step, which compares it and fails on a mismatch, so `plain` counts only when the whole
  // chain succeeds.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, cipher,
                              static_cast<int>(text_size)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
  // Wipes text that failed authentication or is not UTF-8, so that none of it reaches the caller
  // or lingers in freed memory.
  if (!ok || !valid_utf8(plain)) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return {};
  }
  return plain;
}

std::string unwrap_api_key(std::string_view stored) {
  // A value that is not wrapped needs no key (deriving one starts OpenSSL).
  if (!stored.starts_with(kWrappedPrefix)) return std::string(stored);
  return unwrap_api_key_with(stored, key_wrap_key());
}

}  // namespace velmora::state
