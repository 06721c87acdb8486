#pragma once
// Media kinds by file name alone. Pure; any thread.
//   video: webm mp4 mov mkv avi m4v    audio: flac mp3 wav m4a aac ogg
//   quick-open item: open
// Picture extensions (jpg, png, ...) are neither video nor audio.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora::ffprobe {

// The extension of the last name component, lower-cased by full Unicode rules:
// the text after the last "." unless that "." is the name's first character
// ("" when there is none; a name ending in "." has the empty extension).
std::string lower_extension(const std::filesystem::path& path);

bool is_video_file(const std::filesystem::path& path);
bool is_audio_file(const std::filesystem::path& path);
bool is_open_file(const std::filesystem::path& path);

// What an item's overlay plays as a video: the video kinds above and wmv.
// The overlay's page decides by the same list (overlay_geometry.js
// `mediaKind`), so an item is shown, timed and stepped past as what its page
// plays. is_video_file stays without wmv: folder import's choice of an item's
// file and the stored link flags rely on it.
bool is_shown_video_file(const std::filesystem::path& path);

// folder / the first name that is a video file; when there is none, the first
// audio file; none otherwise. The files need not exist.
std::optional<std::filesystem::path> first_media_path(const std::filesystem::path& folder,
                                                      const std::vector<std::string>& names);
// The same choice with is_shown_video_file: the medium whose duration is an
// overlay item's clock.
std::optional<std::filesystem::path> first_shown_media_path(const std::filesystem::path& folder,
                                                            const std::vector<std::string>& names);

}  // namespace velmora::ffprobe
