#pragma once
// Wrapping of the provider API keys stored in the settings file.
//
// A wrapped value is "enc:v1:" + base64(nonce[12] | ciphertext | tag[16]),
// AES-256-GCM without associated data, under the wrapping key
// SHA-256(derivation text | per-machine identifier). The derivation text is
// read from the environment variable VELMORA_KEY_DERIVATION (its default keeps
// the files of earlier versions readable); it is never logged. The nonce is the
// first 12 bytes of a fresh version-4 UUID.
//
// Any thread; no shared state. Nothing is cached: every call derives the key anew.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace velmora::state {

using WrapKey = std::array<uint8_t, 32>;

inline constexpr std::string_view kWrappedPrefix = "enc:v1:";

// The wrapping key of this machine (platform::machine_id(); the empty text when unknown).
WrapKey key_wrap_key();
// The wrapping key for a given machine identifier.
WrapKey key_wrap_key_for(std::string_view machine_id);

// The empty text for the empty text, else the wrapped value. A failure (random
// generator or cipher) is an error; the key text never appears in it.
Result<std::string> try_wrap_api_key(std::string_view key_text, const WrapKey& key);
// As above with this machine's key. On failure answers the empty text (the key
// is then not stored at all, never stored in the clear) and logs one line
// without the key.
std::string wrap_api_key(std::string_view key_text);

// The key text of a stored value: the empty text for the empty text; the value
// itself when it does not begin with "enc:v1:" (a key typed in by hand); the
// decrypted text of a valid wrapped value; the empty text for a wrapped value
// that does not decode, is too short, fails authentication (another machine,
// damaged) or does not decrypt to UTF-8. Never logs.
std::string unwrap_api_key(std::string_view stored);
std::string unwrap_api_key_with(std::string_view stored, const WrapKey& key);

}  // namespace velmora::state
