#pragma once
// The default capture device's mute switch through the sound server
// (PulseAudio or PipeWire's pulse service): `pactl get-source-mute
// @DEFAULT_SOURCE@` and `pactl set-source-mute @DEFAULT_SOURCE@ 1|0`, started
// from argument lists. Blocks while pactl runs; any thread.
#include <optional>

namespace velmora::platform {

// The mute state; none when pactl is missing, no sound server answers or the
// answer is not "Mute: yes" / "Mute: no".
std::optional<bool> default_source_muted();
// False when pactl is missing or the sound server refused.
bool set_default_source_muted(bool muted);

}  // namespace velmora::platform
