/*
 * Sorts file names into media kinds by extension and picks one file to play from a list of names.
 * Each kind test compares the result of lower_extension with fixed text, and the two pickers run
 * those tests over the names in the caller's order.
 */
#include "ffprobe/media_kinds.h"

#include <array>
#include <string_view>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace velmora::ffprobe {

namespace {

// Matching is exact, so entries must be lower case and without the dot.
constexpr std::array<std::string_view, 6> kVideo = {"webm", "mp4", "mov", "mkv", "avi", "m4v"};
constexpr std::array<std::string_view, 6> kAudio = {"flac", "mp3", "wav", "m4a", "aac", "ogg"};

template <size_t N>
bool in(const std::array<std::string_view, N>& list, const std::string& ext) {
  for (std::string_view e : list)
    if (e == ext) return true;
  return false;
}

}  // namespace

std::string lower_extension(const std::filesystem::path& path) {
  // Bytes that are not UTF-8 become U+FFFD through ICU's conversion.
  const std::string name = path.filename().string();
  if (name.empty() || name == "..") return {};
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  icu::UnicodeString ext = icu::UnicodeString::fromUTF8(name.substr(dot + 1));
  // The root locale keeps the result independent of the user's language: under Turkish rules "AVI"
  // would get a dotless i and miss "avi".
  ext.toLower(icu::Locale::getRoot());
  std::string out;
  ext.toUTF8String(out);
  return out;
}

bool is_video_file(const std::filesystem::path& path) { return in(kVideo, lower_extension(path)); }
bool is_audio_file(const std::filesystem::path& path) { return in(kAudio, lower_extension(path)); }
bool is_open_file(const std::filesystem::path& path) { return lower_extension(path) == "open"; }
bool is_shown_video_file(const std::filesystem::path& path) {
  return is_video_file(path) || lower_extension(path) == "wmv";
}

std::optional<std::filesystem::path> first_media_path(const std::filesystem::path& folder,
                                                      const std::vector<std::string>& names) {
  // Two passes let a video beat an audio file listed earlier: {"a.mp3", "b.mp4"} gives
  // folder/b.mp4.
  for (const auto& n : names)
    if (is_video_file(n)) return folder / n;
  for (const auto& n : names)
    if (is_audio_file(n)) return folder / n;
  return std::nullopt;
}

std::optional<std::filesystem::path> first_shown_media_path(const std::filesystem::path& folder,
                                                            const std::vector<std::string>& names) {
  // For {"a.wmv", "b.mp4"} this picks a.wmv, where first_media_path picks b.mp4.
  for (const auto& n : names)
    if (is_shown_video_file(n)) return folder / n;
  for (const auto& n : names)
    if (is_audio_file(n)) return folder / n;
  return std::nullopt;
}

}  // namespace velmora::ffprobe
