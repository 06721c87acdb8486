/*
 * Turns each lost relayed request into a log line and, while a push function is attached, an
 * event-stream frame.
 */
#include "web_server/relay_losses.h"

#include <nlohmann/json.hpp>

#include "lib/log.h"

namespace velmora::web_server {

std::string relay_lost_frame(const std::string& target, size_t count, const std::string& why) {
  nlohmann::json frame = {{"type", "relay_lost"}, {"peer", target}, {"count", count}, {"why", why}};
  // Compact dump escapes newlines, so the frame stays one data line; invalid UTF-8 is replaced,
  // where the default handler would throw.
  return "data: " + frame.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n\n";
}

void RelayLosses::attach(std::function<void(std::string)> push) {
  std::lock_guard lock(mu_);
  push_ = std::move(push);
}

void RelayLosses::lost(const std::string& target, size_t count, const std::string& why) {
  if (count == 0) return;
  log_line("[relay] 受控机 " + target + " 丢弃 " + std::to_string(count) + " 个转发请求（" + why + "）");
  // Held through the push, so detach returns only after a running push ends; a push calling back
  // into this object would deadlock.
  std::lock_guard lock(mu_);
  if (push_) push_(relay_lost_frame(target, count, why));
}

}  // namespace velmora::web_server
