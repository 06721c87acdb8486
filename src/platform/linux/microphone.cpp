#include "platform/microphone.h"

#include <string>

#include "platform/process.h"

namespace velmora::platform {

std::optional<bool> default_source_muted() {
  // pactl translates "Mute: yes"; the C locale keeps the words it is read by.
  auto r = run_process({"env", "LC_ALL=C", "pactl", "get-source-mute", "@DEFAULT_SOURCE@"});
  if (!r.started || r.exit_code != 0) return std::nullopt;
  const auto colon = r.out.find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string value = r.out.substr(colon + 1);
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ' || value.back() == '\r')) value.pop_back();
  while (!value.empty() && value.front() == ' ') value.erase(value.begin());
  if (value == "yes") return true;
  if (value == "no") return false;
  return std::nullopt;
}

bool set_default_source_muted(bool muted) {
  auto r = run_process({"env", "LC_ALL=C", "pactl", "set-source-mute", "@DEFAULT_SOURCE@", muted ? "1" : "0"});
  return r.started && r.exit_code == 0;
}

}  // namespace velmora::platform
