#pragma once
// Cue markers in dubbing texts and section scripts: "%ref%", "%关:ref%",
// "%ref@1:30%". Pure; any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::room {

struct ScriptCue {
  std::optional<double> time_on;  // seconds into the media; none without a valid time
  std::string ref;                // trimmed, never empty
  double frac = 0;                // text characters before the marker / all text characters, 0..1
  bool hide = false;
};

std::vector<ScriptCue> parse_script_time_cues(std::string_view text);

}  // namespace velmora::room
