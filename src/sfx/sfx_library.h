#pragma once
// The per-user sound-effect library: the folder "sfx" in the per-user folder,
// its manifest "sfx_manifest.json", the download of the library from the
// download server (endpoints::sfx_base_url()), the merged list, the path
// lookup, adding and deleting sounds.
//
// Files: sounds and the manifest are written to a temporary name in the same
// folder ("." + name + ".part"), flushed and renamed, so an interrupted
// download never leaves a truncated sound that later counts as present.
// Names: every `file` (from a manifest or a command) passes `sfx_name_allowed`
// before it is joined onto the folder.
// Threads: any thread; the download blocks on the network (run it as a task).
// Downloads (the start-up one and `setup_sfx`) take one process-wide lock, so
// they run one after the other; the other operations take no lock.
// Events: "sfx-setup://progress" to every window, {done, msg, ok, stage}.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"
#include "lib/file_io.h"
#include "lib/json_record.h"
#include "lib/result.h"

namespace velmora::sfx {

inline constexpr std::string_view kProgressEvent = "sfx-setup://progress";
inline constexpr std::string_view kManifestName = "sfx_manifest.json";

struct SfxItem {
  std::string file;
  std::string name;
  std::string category = "any";  // "in", "out" or "any"
  uint32_t ms = 0;
  bool user = false;
  bool operator==(const SfxItem&) const = default;
};

template <class V, class R>
  requires json::same_record<R, SfxItem>
void describe(V& v, R& r) {
  v.required("file", r.file);
  v.required("name", r.name);
  v.field("category", r.category);
  v.field("ms", r.ms);
  v.field("user", r.user);
}

struct SfxManifest {
  uint32_t version = 0;
  std::vector<SfxItem> sounds;
  bool operator==(const SfxManifest&) const = default;
};

template <class V, class R>
  requires json::same_record<R, SfxManifest>
void describe(V& v, R& r) {
  v.field("version", r.version);
  v.required("sounds", r.sounds);
}

// The library folder, created with its parents when missing (a failure is ignored).
std::filesystem::path sfx_dir();

// A sound's file name that may be joined onto the library folder: not empty,
// not ".", no NUL, no "/" or "\", no "..".
bool sfx_name_allowed(std::string_view file);

// Strict JSON, strict record (a repeated member is invalid), and every `file`
// allowed. The error is the reason alone (callers add their prefix).
Result<SfxManifest> parse_sfx_manifest(std::string_view text);

// Downloads the library into sfx_dir(): without `force`, answers 0 at once
// when the manifest exists. Fetches the manifest, then each missing sound
// ("下载音效" event before each), then stores the manifest text unchanged and
// sends "完成". Answers the number of sounds present, or the error text.
// Blocks; takes the library's download lock.
Result<uint64_t> download_sfx_library(host::Host& host, bool force);

// Runs download_sfx_library without force; a failure becomes a "失败" event.
void sfx_setup_task(host::Host& host);
// Starts sfx_setup_task on the task pool and returns at once. `host` must
// outlive the task (the program's host lives for the whole run).
void spawn_sfx_setup(host::Host& host);

// An SfxItem for a library entry not named in the manifest whose name ends in
// a sound extension (case-insensitive); none otherwise.
std::optional<SfxItem> scan_sfx_folder(const std::filesystem::directory_entry& entry,
                                       const std::set<std::string>& manifest_files);
// The manifest's sounds, then the other sound files sorted by name (bytes).
SfxManifest sfx_list_helper();
// sfx_dir() / file when the name is allowed and something exists there.
std::optional<std::filesystem::path> sfx_file_helper(std::string_view file);
// Copies `src` into the library under a free name; answers that name. The
// copy lands by a move that never replaces and needs no hard links
// (files::move_no_replace with `calls`), so a name taken meanwhile moves on
// to the next number.
Result<std::string> add_sfx(const std::string& src, const files::FileCalls& calls = files::system_file_calls());
// Removes the file (when allowed and present) and its manifest entries.
Status del_sfx(const std::string& file);

}  // namespace velmora::sfx
