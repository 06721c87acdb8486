/*
 * Reads and sets the mute state of the default audio source by running pactl as a child process
 * with a time limit. Both functions go through run_pactl and report a timeout separately from the
 * result.
 */
#include "platform/microphone.h"

#include <string>

#include "platform/process.h"

namespace velmora::platform {

namespace {

ProcessOutput run_pactl(std::vector<std::string> args, std::chrono::milliseconds limit) {
  ChildOptions options;
  options.discard_stdin = true;
  options.discard_stderr = true;
  // pactl translates "Mute: yes"; the C locale keeps the words it is read by.
  options.env = {{"LC_ALL", "C"}};
  options.time_limit = limit;
  args.insert(args.begin(), "pactl");
  return run_child(args, options);
}

}  // namespace

SourceMute default_source_muted(std::chrono::milliseconds limit) {
  SourceMute answer;
  auto r = run_pactl({"get-source-mute", "@DEFAULT_SOURCE@"}, limit);
  // Copied before the early returns, so a caller can tell a timeout from other failures.
  answer.timed_out = r.timed_out;
  if (!r.started || r.exit_code != 0) return answer;
  const auto colon = r.out.find(':');
  if (colon == std::string::npos) return answer;
  // "Mute: yes\n" leaves " yes\n" here and "yes" after trimming. Any word but yes or no leaves
  // muted at its initial value.
  std::string value = r.out.substr(colon + 1);
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ' || value.back() == '\r')) value.pop_back();
  while (!value.empty() && value.front() == ' ') value.erase(value.begin());
  if (value == "yes") answer.muted = true;
  if (value == "no") answer.muted = false;
  return answer;
}

SourceMuteSet set_default_source_muted(bool muted, std::chrono::milliseconds limit) {
  auto r = run_pactl({"set-source-mute", "@DEFAULT_SOURCE@", muted ? "1" : "0"}, limit);
  return {r.started && r.exit_code == 0, r.timed_out};
}

}  // namespace velmora::platform
