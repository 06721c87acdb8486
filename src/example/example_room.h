#pragma once
// The example room, seeded once into every workspace from the maker's
// download server ("/download/example-room.zip"), and the sample materials
// that a new room's outline names ("/download/sample/{section}/{file}").
//
// Everything that arrives goes through the room-archive extractor and lands
// by no-replace renames; "#!run" quick-open files among it are listed as
// unconfirmed before they appear (room/run_confirm.h).
//
// Threads: ensure_example_room returns at once and downloads on a task;
// the switch to the example room and the adoption of the default room run on
// the main thread (posted), where their conditions are checked again.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"
#include "room_share/room_import.h"

namespace velmora {
struct AppState;
}

namespace velmora::example {

// The example room's name; the archive's top folder is "直播间_" + this.
inline constexpr std::string_view kExampleRoomName = "Velmora示例";
// download_sample_materials' answer when no service address is set and the
// room misses files: nothing can be fetched, which is no failed download.
inline constexpr const char* kNoSampleService = "没有设置下载服务，没有可下载的示例素材";
inline constexpr std::string_view kDefaultRoomName = "直播间1";

struct ExampleEnv {
  AppState* state = nullptr;
  std::string base_url;  // the download server, no trailing "/"; empty: none
  std::chrono::milliseconds connect_timeout{15000};
  uint32_t stall_bytes_per_second = 1024;
  uint32_t stall_seconds = 60;
  std::optional<std::chrono::milliseconds> total_timeout;
  std::optional<std::string> extra_ca_file;
  room_share::ArrivalHooks arrival;
  // Runs a closure on the main thread (no lock held by the caller).
  std::function<void(std::function<void()>)> post_main;
  // Makes the named room current (main thread).
  std::function<void(const std::string&)> switch_room;
  // Starts a task; false when it cannot.
  std::function<bool(std::function<void()>)> spawn;
};

bool example_room_exists(const std::string& workspace);
bool find_example_room(const std::vector<std::string>& rooms);

// No download server (empty base_url), blank workspace or outline present:
// nothing. Otherwise download_example_room on a task.
void ensure_example_room(const ExampleEnv& env, const std::string& workspace);

// The task's body. Never fills the folder of the room on air when that room
// was loaded without its folder (the operator's room went away: they are
// told, and decide). Logs "[example] 示例直播间已下载到: {}" on success and
// "[example] 示例直播间获取失败（忽略，下次再试）: {}" on failure, which it
// also gives back.
Status download_example_room(const ExampleEnv& env, const std::string& workspace);

// What a killed download leaves in the workspace: the archive on its way
// (kExampleDownloadPrefix + … + ".zip") and the folder it is unpacked in
// (kExampleImportFolder). Removed at start-up, before any download starts
// (startup::remove_crash_leftovers); failures are ignored.
inline constexpr std::string_view kExampleDownloadPrefix = ".example_download_";
inline constexpr std::string_view kExampleImportFolder = ".example_import_tmp";
void remove_example_leftovers(const std::string& workspace);

// The default room counts as untouched for `room` (the current room): an
// empty name; or "直播间1" whose outline is unreadable; or "直播间1" whose
// outline is the new-room outline and whose folder holds nothing but that
// outline and the files it names (in their section folders).
bool is_default_room_untouched(const std::string& workspace, const std::string& room);

// Drops "直播间1" from the room list and removes its folder, when it is
// untouched, the workspace is still `workspace` and it is no longer current.
// Main thread; takes the main lock.
void adopt_example_room(AppState& state, const std::string& workspace, const std::function<void()>& list_changed);

struct SampleOptions {
  std::string base_url;  // the download server
  std::chrono::milliseconds per_file_timeout{30000};
  uint64_t max_file_bytes = uint64_t{4} << 30;
  std::optional<std::string> extra_ca_file;
};

// download_sample_materials: fetches every file the room's outline names that
// is missing from its section folder; gives how many were written. Each file
// arrives in a temporary file and lands by a no-replace rename; a failed,
// empty or cut-off answer leaves nothing and is not counted.
Result<uint64_t> download_sample_materials(AppState& state, const std::string& room, const SampleOptions& options);

}  // namespace velmora::example
