/*
 * Hands out the VELMORA_BUILD_ID text, which is fixed at compile time.
 */
#include "lib/build_info.h"

namespace velmora::build {

std::string_view build_id() { return VELMORA_BUILD_ID; }

}  // namespace velmora::build
