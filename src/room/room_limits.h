#pragma once
// The largest room the program takes on. Every room operation runs on the main
// thread (the room answer, loading, hotkey registration) and is linear in the
// room's size; these limits bound that size, so a room made by mistake or
// arriving from outside cannot hold the console up for seconds or exhaust its
// memory. A room beyond them is refused when it is loaded, before anything
// reads its lines (the byte count comes from the file's size) or writes: it is
// shown empty with the reason, and save_room refuses to write over its outline
// until the file has been made smaller outside the program.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/result.h"
#include "room/room.h"

namespace velmora::room {

inline constexpr uintmax_t kMaxOutlineBytes = 4u << 20;  // 4 MiB
inline constexpr size_t kMaxSections = 1000;
inline constexpr size_t kMaxItems = 10000;               // in the whole room
inline constexpr size_t kMaxFilesPerItem = 100;

// The outline's size against kMaxOutlineBytes; fails with the reason, e.g.
// "大纲有 5242880 字节，超过上限 4194304 字节（4 MiB）".
Status check_outline_bytes(uintmax_t bytes);
// Sections, items and files per item against their limits; fails with the
// first reason, e.g. "第2节「开场」第7个素材列了 250 个文件，超过上限 100 个".
Status check_room_size(const std::vector<Section>& sections);

}  // namespace velmora::room
