/*
 * Gives callers one function for reading VELMORA_BUILD_ID as a string view.
 */
#include "startup/build_info.h"

namespace velmora::startup {

std::string_view build_id() { return VELMORA_BUILD_ID; }

}  // namespace velmora::startup
