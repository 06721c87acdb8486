#pragma once
// The room-sharing service client: submit a room (with an optional cover),
// read the catalogue and a room's detail, download a room and import it.
// Requests go through the one HTTP client (lib/http_client.h) with the
// address, limits and time-outs handed in; bodies are sent from files and
// downloads written to files, never a whole room in memory. No Content-Type,
// no Expect and no authorisation header is sent.
//
// Threads: blocking; run on a task. The main lock is taken only to copy the
// settings and the room, and by the import for its room-list append.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json_value.h"
#include "lib/result.h"
#include "room/room.h"
#include "room_share/room_import.h"

namespace velmora {
struct AppState;
}

namespace velmora::room_share {

struct ServiceOptions {
  std::string base_url;  // scheme and host, no trailing "/"
  std::chrono::milliseconds connect_timeout{15000};
  uint32_t stall_bytes_per_second = 1024;  // abort below this rate ...
  uint32_t stall_seconds = 60;             // ... for this long
  std::optional<std::chrono::milliseconds> total_timeout;  // none: no limit
  int max_redirects = 10;
  uint64_t max_archive_bytes = uint64_t{4} << 30;  // a download is stopped beyond this
  size_t max_answer_bytes = 16 << 20;              // JSON answers
  std::optional<std::string> extra_ca_file;        // none: the configured one
};

struct UploadForm {
  std::string title, author, wechat, intro, highlights;
  std::string cover_path;  // may be empty
  bool include_disabled = false;
};

// Lowercase hex HMAC-SHA256 keyed with the machine id over
// "velmora/room-share/v1"; empty when the machine id is empty.
std::string share_fingerprint(std::string_view machine_id);

// Form encoding of one query value (space as "+").
std::string form_encode(std::string_view text);

// The shared-room summary (`highlights` false) or detail (true) of a service
// element; `id` replaces the element's id when given.
json::Value map_room(const json::Value& element, const std::string& base_url, bool highlights,
                     std::optional<int64_t> id = std::nullopt);

// The open room: its name, its folder and a copy of its outline, taken under
// the main lock. Fails with "当前没有打开的直播间" or "直播间目录不存在".
struct OpenRoom {
  std::string name;
  std::filesystem::path folder;
  Room room;
  std::string workspace;
  std::string outline;  // render_room_outline of the copy, to compare later
};
Result<OpenRoom> open_room(AppState& state);
// Whether the room is still as `open` took it: the same workspace (not being
// moved), the same room on air, the same outline. A save, a switch or a
// workspace change since fails with kRoomChangedWhilePackingText. Takes the
// main lock.
inline constexpr const char* kRoomChangedWhilePackingText =
    "没有导出：打包期间直播间被保存、切换或移动了工作目录，请重试";
Status room_still_open(AppState& state, const OpenRoom& open);

// Packs the open room into a temporary archive and submits it (then the
// cover, when given). The folder is read without the lock; `still_whole`
// runs once the archive is complete and before anything is sent (the
// command's is room_still_open). When it fails nothing is sent and the answer
// is kRoomChangedWhileUploadingText: the archive may hold parts of two rooms.
inline constexpr const char* kRoomChangedWhileUploadingText =
    "没有上传：打包期间直播间被保存、切换或移动了工作目录，请重试";
Result<int64_t> upload_room(AppState& state, const UploadForm& form, const ServiceOptions& options,
                            const std::string& fingerprint,
                            const std::function<Status(AppState&, const OpenRoom&)>& still_whole = room_still_open);
Result<json::Value> get_room_list(const ServiceOptions& options);
Result<json::Value> get_room_detail(int64_t id, const ServiceOptions& options);
Result<std::string> download_room(AppState& state, int64_t id, const ServiceOptions& options,
                                  const ArrivalHooks& hooks);

}  // namespace velmora::room_share
