/*
 * Runs a closure inline or queues it, depending on the calling thread.
 */
#include "state/main_thread.h"

#include <string>

#include "lib/log.h"

namespace velmora::state {

Status run_on_main_thread(host::Host& host, std::function<void()> fn) {
  if (host.is_main_thread()) {
    fn();
    return ok();
  }
  if (!host.queue_on_main(std::move(fn))) return fail("event loop closed");
  return ok();
}

Status run_on_main_thread(host::Host& host, std::function<void()> fn, std::string_view log_prefix) {
  Status s = run_on_main_thread(host, std::move(fn));
  // An inline run always yields ok, so only a post the host refused is logged.
  if (!s) log_line(std::string(log_prefix) + s.error());
  return s;
}

}  // namespace velmora::state
