#pragma once
// The pixel size a picture file is drawn at, read from its header alone (a
// few hundred bytes; a JPEG's segments are skipped by their lengths), so a
// new overlay window can be given its final rectangle before it is mapped.
// PNG, GIF, BMP, WebP and JPEG; a JPEG whose Exif orientation turns it by a
// quarter gives its width and height swapped, as a browser draws it. Anything
// else (SVG, video, a truncated or unknown file) gives none. Any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace velmora::overlay {

struct PictureSize {
  uint32_t width = 0, height = 0;
  bool operator==(const PictureSize&) const = default;
};

std::optional<PictureSize> read_picture_size(const std::filesystem::path& file);
// The same from the file's first bytes; a JPEG needs every segment before its
// frame header.
std::optional<PictureSize> picture_size_of(std::string_view bytes);

}  // namespace velmora::overlay
