/*
 * Sorts file names into kinds by their lower-cased extension; the is_ tests share lower_extension,
 * while ends_with_any compares plain endings of a name its caller has already lower-cased.
 */
#include "web_server/media_kind.h"

namespace velmora::web_server::media {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // Only A to Z change, so the other bytes of a UTF-8 name stay intact whatever the locale.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

bool ends_with_any(std::string_view lower_name, std::initializer_list<std::string_view> endings) {
  for (std::string_view e : endings)
    if (lower_name.ends_with(e)) return true;
  return false;
}

// "a/clip.MP4" gives "mp4"; ".mp4", "clip" and "clip." give an empty string, which none of the
// tests below accept.
std::string lower_extension(std::string_view path) {
  size_t slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "..") return {};
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return ascii_lower(name.substr(dot + 1));
}

bool is_video_file(std::string_view path) {
  std::string e = lower_extension(path);
  return e == "webm" || e == "mp4" || e == "mov" || e == "mkv" || e == "avi" || e == "m4v";
}

bool is_audio_file(std::string_view path) {
  std::string e = lower_extension(path);
  return e == "flac" || e == "mp3" || e == "wav" || e == "m4a" || e == "aac" || e == "ogg";
}

bool is_open_file(std::string_view path) { return lower_extension(path) == "open"; }

}  // namespace velmora::web_server::media
