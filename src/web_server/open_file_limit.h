#pragma once
// The process's soft limit on open descriptors. A desktop session usually
// starts programs with 1,024, which a handful of phones, their event streams
// and the program's own files can come close to; the hard limit is usually far
// higher and may be taken without privileges.
#include <cstdint>

namespace velmora::web_server {

// Highest soft limit the program asks for: enough for every connection the
// LAN server allows, small enough that child processes which close every
// possible descriptor before they run stay quick.
inline constexpr uint64_t kOpenFileTarget = 65536;

// Raises the soft limit of RLIMIT_NOFILE toward the hard one, to at most
// `target` (never lowers it). Answers the soft limit in force afterwards.
// Call once at program start, before threads that open descriptors.
uint64_t raise_open_file_limit(uint64_t target = kOpenFileTarget);

}  // namespace velmora::web_server
