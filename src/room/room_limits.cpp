/*
 * Measures a room against its fixed limits without touching the disk, giving ok or a message with
 * the count found and the limit; a count equal to its limit passes.
 */
#include "room/room_limits.h"

#include "lib/utf8.h"

namespace velmora::room {

namespace {

std::string n(uintmax_t v) { return std::to_string(v); }

// A title as a message shows it: at most 30 characters (a line may be megabytes).
std::string shown_title(std::string_view title) {
  constexpr size_t kShown = 30;
  // A UTF-8 character takes at most 4 bytes, so 124 bytes of a longer title hold at least 31 whole
  // characters; one split by the cut lies past the 30 kept.
  std::u32string chars = decode_utf8(title.substr(0, kShown * 4 + 4));
  if (chars.size() <= kShown) return encode_utf8(chars);
  chars.resize(kShown);
  return encode_utf8(chars) + "…";
}

}  // namespace

Status check_outline_bytes(uintmax_t bytes) {
  if (bytes <= kMaxOutlineBytes) return ok();
  return fail("大纲有 " + n(bytes) + " 字节，超过上限 " + n(kMaxOutlineBytes) + " 字节（4 MiB）");
}

Status check_room_size(const std::vector<Section>& sections) {
  if (sections.size() > kMaxSections)
    return fail("共 " + n(sections.size()) + " 个小节，超过上限 " + n(kMaxSections) + " 个");
  size_t items = 0;
  for (size_t s = 0; s < sections.size(); ++s) {
    items += sections[s].items.size();
    for (size_t i = 0; i < sections[s].items.size(); ++i) {
      const size_t files = sections[s].items[i].files.size();
      if (files > kMaxFilesPerItem)
        return fail("第" + n(s + 1) + "节「" + shown_title(sections[s].title) + "」第" + n(i + 1) + "个素材列了 " + n(files) +
                    " 个文件，超过上限 " + n(kMaxFilesPerItem) + " 个");
    }
  }
  // Checked after the loop, so an item with too many files is reported first.
  if (items > kMaxItems) return fail("共 " + n(items) + " 个素材，超过上限 " + n(kMaxItems) + " 个");
  return ok();
}

}  // namespace velmora::room
