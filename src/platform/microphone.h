#pragma once
// The default capture device's mute switch through the sound server
// (PulseAudio or PipeWire's pulse service): `pactl get-source-mute
// @DEFAULT_SOURCE@` and `pactl set-source-mute @DEFAULT_SOURCE@ 1|0`, started
// from argument lists. Blocks while pactl runs, at most `limit`: a sound server
// that takes the connection and never answers would hold pactl for libpulse's
// own 30 s. At the limit pactl is killed and reaped before the call answers.
// Any thread; call it without holding a lock that another thread waits on.
#include <chrono>
#include <optional>

namespace velmora::platform {

inline constexpr std::chrono::milliseconds kSoundServerLimit{5000};

struct SourceMute {
  std::optional<bool> muted;  // none: pactl missing, refused, unreadable answer or no answer in time
  bool timed_out = false;     // the limit passed and pactl was killed
};

// The mute state; none when pactl is missing, no sound server answers in time
// or the answer is not "Mute: yes" / "Mute: no".
SourceMute default_source_muted(std::chrono::milliseconds limit = kSoundServerLimit);

struct SourceMuteSet {
  bool done = false;       // pactl ran and the sound server took the change
  bool timed_out = false;  // the limit passed and pactl was killed; the change may or may not have been made
};
SourceMuteSet set_default_source_muted(bool muted, std::chrono::milliseconds limit = kSoundServerLimit);

}  // namespace velmora::platform
