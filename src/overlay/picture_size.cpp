/*
 * Finds the pixel dimensions of a picture from its leading bytes, without decoding it.
 * read_picture_size loads a small head and hands it to picture_size_of, which recognises the
 * format by its signature and reads the fields itself or passes on to the WebP or JPEG parser.
 * Only a JPEG with no answer yet gets a second, longer read. Sizes found go through sized, and no
 * result means unknown, damaged, cut short or out of range.
 */
#include "overlay/picture_size.h"

#include <fstream>
#include <string>

namespace velmora::overlay {

namespace {

// What is read of a file: the header of every format but JPEG is in its first
// bytes; a JPEG's frame header may follow an Exif block with its thumbnail
// (up to 64 KiB) and colour profiles.
constexpr std::size_t kHeadBytes = 16 * 1024;
constexpr std::size_t kJpegHeadBytes = 512 * 1024;
// A side longer than this is not a picture anyone cues.
constexpr uint32_t kMaxSide = 1u << 16;

// The byte readers do not check bounds, so callers must first prove the bytes exist. The uint8_t
// casts keep a byte such as 0xFF from being sign-extended where char is signed.
uint32_t be16(std::string_view b, std::size_t at) {
  return (uint32_t(uint8_t(b[at])) << 8) | uint8_t(b[at + 1]);
}
uint32_t le16(std::string_view b, std::size_t at) {
  return (uint32_t(uint8_t(b[at + 1])) << 8) | uint8_t(b[at]);
}
uint32_t be32(std::string_view b, std::size_t at) { return (be16(b, at) << 16) | be16(b, at + 2); }
uint32_t le32(std::string_view b, std::size_t at) { return (le16(b, at + 2) << 16) | le16(b, at); }
uint32_t le24(std::string_view b, std::size_t at) {
  return uint32_t(uint8_t(b[at])) | (uint32_t(uint8_t(b[at + 1])) << 8) |
         (uint32_t(uint8_t(b[at + 2])) << 16);
}

std::optional<PictureSize> sized(uint32_t w, uint32_t h) {
  if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide) return std::nullopt;
  return PictureSize{w, h};
}

// Exif orientation 5-8 turns the picture by a quarter. `tiff`: the TIFF
// block after "Exif\0\0".
bool turned_by_quarter(std::string_view tiff) {
  if (tiff.size() < 8) return false;
  const bool little = tiff.substr(0, 2) == "II";
  if (!little && tiff.substr(0, 2) != "MM") return false;
  auto u16 = [&](std::size_t at) { return little ? le16(tiff, at) : be16(tiff, at); };
  auto u32 = [&](std::size_t at) { return little ? le32(tiff, at) : be32(tiff, at); };
  const std::size_t ifd = u32(4);
  // Subtracting after the first comparison avoids overflow from a huge offset read from the file.
  if (ifd > tiff.size() || tiff.size() - ifd < 2) return false;
  const std::size_t count = u16(ifd);
  for (std::size_t n = 0; n < count; ++n) {
    const std::size_t entry = ifd + 2 + n * 12;
    if (entry > tiff.size() || tiff.size() - entry < 12) return false;
    if (u16(entry) != 0x0112) continue;
    // A 16-bit value sits in the first two bytes of the entry's four-byte value field, in either
    // byte order.
    const uint32_t orientation = u16(entry + 8);
    return orientation >= 5 && orientation <= 8;
  }
  return false;
}

std::optional<PictureSize> jpeg_size(std::string_view b) {
  bool turned = false;
  std::size_t at = 2;
  while (at + 4 <= b.size()) {
    if (uint8_t(b[at]) != 0xFF) return std::nullopt;
    const uint8_t marker = uint8_t(b[at + 1]);
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
      at += 2;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // end, or scan data before a frame header
    const std::size_t length = be16(b, at + 2);
    if (length < 2) return std::nullopt;
    const std::size_t body = at + 4;
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      // After one precision byte come height, then width: 08 04 38 07 80 gives 1080 high and 1920
      // wide.
      if (body + 5 > b.size()) return std::nullopt;
      const uint32_t h = be16(b, body + 1), w = be16(b, body + 3);
      return turned ? sized(h, w) : sized(w, h);
    }
    // An Exif block cut off by the head is not parsed, but the jump below then passes the end, so
    // no unturned size is returned and the longer read can try again.
    if (marker == 0xE1 && body + length - 2 <= b.size() && length >= 8 &&
        b.substr(body, 6) == std::string_view("Exif\0\0", 6))
      turned = turned_by_quarter(b.substr(body + 6, length - 8));
    // The length counts its own two bytes, hence the minus 2; the check for at least 2 keeps the
    // walk moving forward.
    at = body + length - 2;
  }
  return std::nullopt;
}

std::optional<PictureSize> webp_size(std::string_view b) {
  if (b.size() < 30) return std::nullopt;
  const std::string_view chunk = b.substr(12, 4);
  // Sides are stored minus one in 24 bits; the last one ends at byte 29, hence the 30-byte
  // minimum.
  if (chunk == "VP8X") return sized(le24(b, 24) + 1, le24(b, 27) + 1);
  if (chunk == "VP8L") {
    if (uint8_t(b[20]) != 0x2F) return std::nullopt;
    const uint32_t bits = le32(b, 21);
    // Two 14-bit fields, each minus one: a stored 1919 means 1920.
    return sized((bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
  }
  if (chunk == "VP8 ") {
    if (uint8_t(b[23]) != 0x9D || uint8_t(b[24]) != 0x01 || uint8_t(b[25]) != 0x2A) return std::nullopt;
    // The top two bits are a scaling hint, not part of the side.
    return sized(le16(b, 26) & 0x3FFF, le16(b, 28) & 0x3FFF);
  }
  return std::nullopt;
}

}  // namespace

std::optional<PictureSize> picture_size_of(std::string_view b) {
  if (b.size() >= 24 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8) &&
      b.substr(12, 4) == "IHDR")
    return sized(be32(b, 16), be32(b, 20));
  if (b.size() >= 10 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a"))
    return sized(le16(b, 6), le16(b, 8));
  if (b.size() >= 26 && b.substr(0, 2) == "BM") {
    const uint32_t header = le32(b, 14);
    if (header == 12) return sized(le16(b, 18), le16(b, 20));
    const int32_t h = int32_t(le32(b, 22));
    // A negative height marks rows stored top-down; widening first lets even the lowest int32_t be
    // negated, and sized then rejects it.
    return sized(le32(b, 18), h < 0 ? uint32_t(-int64_t(h)) : uint32_t(h));
  }
  if (b.size() >= 16 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return webp_size(b);
  if (b.size() >= 4 && uint8_t(b[0]) == 0xFF && uint8_t(b[1]) == 0xD8) return jpeg_size(b);
  return std::nullopt;
}

std::optional<PictureSize> read_picture_size(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string head;
  for (std::size_t want : {kHeadBytes, kJpegHeadBytes}) {
    const std::size_t had = head.size();
    head.resize(want);
    // The second pass appends after the bytes already held, so nothing is read twice.
    in.read(head.data() + had, static_cast<std::streamsize>(want - had));
    head.resize(had + static_cast<std::size_t>(in.gcount()));
    if (auto size = picture_size_of(head)) return size;
    const bool jpeg = head.size() >= 2 && uint8_t(head[0]) == 0xFF && uint8_t(head[1]) == 0xD8;
    // A short read sets the stream's fail state: the file has ended, and another pass could add
    // nothing.
    if (!jpeg || !in) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace velmora::overlay
