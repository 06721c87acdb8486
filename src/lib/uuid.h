#pragma once
// Random (version 4) UUIDs from OpenSSL's generator. Any thread.
#include <string>

namespace velmora {

// A fresh version 4 UUID as 32 lower-case hex digits, no hyphens.
std::string random_uuid_hex();

}  // namespace velmora
