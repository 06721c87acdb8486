/*
 * Checks how API keys are encrypted for storage and read back. A wrapped value is a prefix and
 * base64 of a 12-byte nonce, the AES-256-GCM ciphertext and a 16-byte tag; the wrapping key is a
 * SHA-256 digest that includes the machine id. Values without the prefix pass through unchanged,
 * and those that fail to open come back empty. The layout is checked against OpenSSL directly, so
 * that wrapping and unwrapping cannot agree on a wrong format.
 */
#include "settings/key_wrap.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdlib>

#include "fakes/env_guard.h"
#include "lib/base64.h"

namespace velmora::state {
namespace {

// Takes off the seven characters of the prefix and decodes the rest. A failed decode gives an
// empty vector, so callers must check the size before they index.
std::vector<uint8_t> payload(const std::string& wrapped) {
  EXPECT_EQ(wrapped.rfind("enc:v1:", 0), 0u) << wrapped;
  auto bytes = base64_decode_strict(wrapped.substr(7));
  EXPECT_TRUE(bytes) << wrapped;
  return bytes.value_or(std::vector<uint8_t>{});
}

TEST(KeyWrap, TwoWrapsOfOneKeyDifferAndBothUnwrap) {
  const std::string key = "sk-测试-0123456789";
  std::string a = wrap_api_key(key), b = wrap_api_key(key);
  EXPECT_NE(a, b);
  EXPECT_EQ(unwrap_api_key(a), key);
  EXPECT_EQ(unwrap_api_key(b), key);
  EXPECT_EQ(payload(a).size(), 12 + key.size() + 16);
}

TEST(KeyWrap, StoredValuesThatDoNotUnwrapBecomeEmpty) {
  // A fixed machine id makes the result independent of the computer the test runs on.
  const WrapKey here = key_wrap_key_for("machine-a");
  const std::string good = *try_wrap_api_key("abc", here);
  std::string tampered = good;
  // Character 12 is the sixth after the prefix and carries bits 30 to 35, so the change falls in
  // the nonce. The text is still valid base64; it is the tag check that refuses it.
  tampered[12] = tampered[12] == 'A' ? 'B' : 'A';
  struct Case {
    std::string stored;
    std::string want;
  };
  // The key abc gives 12 + 3 + 16 = 31 bytes, so its base64 ends in two equals signs. Putting B=
  // in their place leaves two unused bits with the value 01, which strict decoding refuses. The
  // row with 27 bytes is one short of the 28 that nonce and tag need.
  const Case cases[] = {
      {"", ""},
      {"plain-key", "plain-key"},                 // typed in by hand: used as it stands
      {"enc:v1", "enc:v1"},                       // shorter than the prefix
      {"ENC:v1:AAAA", "ENC:v1:AAAA"},             // the prefix is case-sensitive
      {"enc:v1:", ""},
      {"enc:v1:" + base64_encode(std::vector<uint8_t>(27, 1)), ""},  // shorter than nonce + tag
      {good.substr(0, good.size() - 1), ""},      // final "=" missing
      {good.substr(0, good.size() - 2) + "B=", ""},  // unused bits not zero
      {"enc:v1:!!!!", ""},
      {tampered, ""},
      {good, "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(unwrap_api_key_with(c.stored, here), c.want) << c.stored;
  EXPECT_EQ(unwrap_api_key_with(good, key_wrap_key_for("machine-b")), "");
}

TEST(KeyWrap, WrappedBytesCarryAUuidV4Nonce) {
  std::string one = wrap_api_key("x");
  EXPECT_EQ(one.size(), 7u + 40u);  // 12 + 1 + 16 = 29 bytes -> 40 base64 characters
  EXPECT_EQ(one.back(), '=');
  // A random nonce would pass both bit checks once in 64 tries, so one round would prove little.
  for (int i = 0; i < 64; ++i) {
    auto bytes = payload(wrap_api_key("key"));
    ASSERT_GE(bytes.size(), 12u);
    EXPECT_EQ(bytes[6] & 0xF0, 0x40);
    EXPECT_EQ(bytes[8] & 0xC0, 0x80);
  }
}

// AES-256-GCM with OpenSSL directly: the ciphertext followed by the 16-byte tag.
std::vector<uint8_t> gcm(bool encrypt, const WrapKey& key, const uint8_t* nonce, const std::vector<uint8_t>& in,
                         const uint8_t* tag_in = nullptr) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> out(in.size() + 16);
  int len = 0;
  // The order matters to OpenSSL: the nonce length is set before key and nonce, and for decryption
  // the tag is set before the final step that verifies it. For encryption the tag exists only
  // after that step.
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nonce, encrypt) == 1 &&
            EVP_CipherUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size())) == 1 &&
            (encrypt || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(tag_in)) == 1) &&
            EVP_CipherFinal_ex(ctx, out.data() + len, &len) == 1 &&
            (!encrypt || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + in.size()) == 1);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_TRUE(ok);
  out.resize(encrypt ? in.size() + 16 : in.size());
  return out;
}

TEST(KeyWrap, StoredLayoutIsNonceThenCiphertextThenTag) {
  const WrapKey key = key_wrap_key_for("machine-a");
  const std::string text = "sk-层-1";
  const std::vector<uint8_t> plain(text.begin(), text.end());

  // A value written by hand in the stored layout unwraps.
  const uint8_t nonce[12] = {1, 2, 3, 4, 5, 6, 0x47, 8, 0x89, 10, 11, 12};
  // The bytes 0x47 and 0x89 give this nonce the version and variant bits of a version 4 UUID, like
  // the ones the wrapper makes.
  std::vector<uint8_t> stored(nonce, nonce + 12);
  const auto sealed = gcm(true, key, nonce, plain);
  stored.insert(stored.end(), sealed.begin(), sealed.end());
  EXPECT_EQ(unwrap_api_key_with("enc:v1:" + base64_encode(stored), key), text);

  // A wrapped value opens by the same layout.
  const auto bytes = payload(*try_wrap_api_key(text, key));
  ASSERT_EQ(bytes.size(), 12 + plain.size() + 16);
  const std::vector<uint8_t> cipher(bytes.begin() + 12, bytes.end() - 16);
  EXPECT_EQ(gcm(false, key, bytes.data(), cipher, bytes.data() + 12 + plain.size()), plain);
}

TEST(KeyWrap, WrappingKeyIsTheDigestOfTheDerivationTextAndMachineId) {
  auto digest = [](const std::string& s) {
    WrapKey k{};
    SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), k.data());
    return k;
  };
  velmora::testing::EnvGuard env;
  env.clear("VELMORA_KEY_DERIVATION");
  EXPECT_EQ(key_wrap_key_for("m-1"), digest("zephyrum-sealings-k9:m-1"));
  EXPECT_EQ(key_wrap_key_for(""), digest("zephyrum-sealings-k9:"));
  // Wrapped under the built-in text. It must not open while another text is set, and must open
  // again once that is cleared, so the variable has to be read at each call and not remembered.
  const std::string wrapped_default = *try_wrap_api_key("k", key_wrap_key_for("m-1"));
  env.set("VELMORA_KEY_DERIVATION", "other-secret:");
  EXPECT_EQ(key_wrap_key_for("m-1"), digest("other-secret:m-1"));
  EXPECT_EQ(unwrap_api_key_with(wrapped_default, key_wrap_key_for("m-1")), "");
  env.set("VELMORA_KEY_DERIVATION", "");  // set but empty: the built-in text
  EXPECT_EQ(key_wrap_key_for("m-1"), digest("zephyrum-sealings-k9:m-1"));
  env.clear("VELMORA_KEY_DERIVATION");
  EXPECT_EQ(unwrap_api_key_with(wrapped_default, key_wrap_key_for("m-1")), "k");
}

}  // namespace
}  // namespace velmora::state
