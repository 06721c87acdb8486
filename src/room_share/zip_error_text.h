#pragma once
// libzip's refusals in the operator's words: what happened to the archive and
// what to do. libzip's own texts are English; a system error inside one is
// told by its errno (files::os_reason_text).
#include <zip.h>

#include <string>

namespace velmora::room_share {

// The text of `error` (a zip_t's, a zip_file_t's, or one made from a code).
std::string zip_reason_text(zip_error_t* error);
// The text of a bare libzip code, as zip_open reports it.
std::string zip_code_text(int code);

}  // namespace velmora::room_share
