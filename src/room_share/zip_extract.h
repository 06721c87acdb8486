#pragma once
// The one ZIP extractor for everything that arrives from outside: imported
// and downloaded rooms, the example room. libzip reads; this file decides
// what may be written. Before anything is written the whole central directory
// is checked, and the extraction is refused ("解压失败: " + reason) for:
// absolute names, "\" anywhere, a drive prefix ("C:"), empty, "." or ".."
// components, duplicate names (also a file and a folder of one name), links
// and anything but plain files and folders, encryption, methods other than
// stored and Deflate, more than `max_entries` entries, and a declared unpacked
// total above the cap. While writing, each entry's bytes are counted (more
// than declared, or the running total above the cap, is refused) and libzip
// checks each CRC. Files get mode 0644, folders 0755: no execute bits arrive.
//
// Only the top folder's tree is written; entries outside it and every
// dot-entry below it (recordings replay input) are skipped, except the top
// folder's ".state.json".
//
// Threads: any; nothing shared. Blocking file work: run on a task.
#include <cstdint>
#include <filesystem>
#include <string>

#include "lib/result.h"

namespace velmora::room_share {

struct ExtractLimits {
  uint64_t max_archive_bytes = uint64_t{4} << 30;     // 4 GiB
  uint64_t max_entries = 10000;
  uint64_t max_unpacked_bytes = uint64_t{8} << 30;    // 8 GiB
  uint64_t min_unpacked_cap = uint64_t{64} << 20;     // 64 MiB
  uint64_t max_ratio = 100;                           // unpacked <= ratio x archive
  // The unpacked cap for an archive of `archive_bytes`.
  uint64_t unpacked_cap(uint64_t archive_bytes) const;
};

struct ExtractedArchive {
  std::string top_folder;  // first "/" piece of the first entry that has one
};

// Opens `archive` ("打开 zip 失败: …"), finds the top folder ("空压缩包",
// "读 zip 项失败: …") and gives it without writing anything.
Result<ExtractedArchive> read_top_folder(const std::filesystem::path& archive, const ExtractLimits& limits = {});

// Checks and extracts `archive` into `dest`, which must not exist yet (it is
// created, mode 0700). Gives the top folder. On failure `dest` may hold part
// of the tree: the caller removes it.
Result<ExtractedArchive> extract_archive(const std::filesystem::path& archive, const std::filesystem::path& dest,
                                         const ExtractLimits& limits = {});

}  // namespace velmora::room_share
