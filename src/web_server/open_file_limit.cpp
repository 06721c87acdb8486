/*
 * Lifts the soft descriptor limit to the smaller of target and hard limit, counting an unlimited
 * value as the largest 64-bit number; soft 1024, hard 4096, target 65536 gives 4096.
 */
#include "web_server/open_file_limit.h"

#include <sys/resource.h>

#include <algorithm>

namespace velmora::web_server {

uint64_t raise_open_file_limit(uint64_t target) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  auto as_u64 = [](rlim_t v) { return v == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(v); };
  uint64_t soft = as_u64(rl.rlim_cur);
  uint64_t want = std::min(as_u64(rl.rlim_max), target);
  if (want <= soft) return soft;
  rl.rlim_cur = static_cast<rlim_t>(want);
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return soft;
  return want;
}

}  // namespace velmora::web_server
