#pragma once
// Media kinds of material files by their extension, as the state document,
// the outline fragment and the material route need them. A private stand-in
// for the media-kind tests of the ffprobe module; same rules: the text after
// the last "." of the last component, when that "." is not its first
// character, compared in lower case. Pure; any thread.
#include <string>
#include <string_view>

namespace velmora::web_server::media {

std::string lower_extension(std::string_view path);
bool is_video_file(std::string_view path);  // webm mp4 mov mkv avi m4v
bool is_audio_file(std::string_view path);  // flac mp3 wav m4a aac ogg
bool is_open_file(std::string_view path);   // open

// ASCII lower case of a whole name.
std::string ascii_lower(std::string_view s);
// Whether the lower-cased name ends with one of the given endings.
bool ends_with_any(std::string_view lower_name, std::initializer_list<std::string_view> endings);

}  // namespace velmora::web_server::media
