#include "web_server/mouse_recordings.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "lib/file_io.h"
#include "lib/log.h"
#include "room/file_io.h"
#include "room/room_paths.h"
#include "state/app_state.h"
#include "web_server/contained_file.h"
#include "web_server/outline_claim.h"
#include "web_server/recording_request.h"
#include "web_server/replies.h"
#include "web_server/web_server.h"

namespace velmora::web_server {

namespace {

constexpr std::string_view kOutlineUpdatedFrame = "data: {\"type\":\"outline_updated\"}\n\n";
// Freed memory is handed back to the system once the recordings handled since
// it last was carried this many body bytes and nothing else waits for the
// worker (a burst of small saves is over), or at once after this many more:
// neither one 15 MB recording nor hundreds of 1 MB ones may leave the program
// tens of megabytes larger.
constexpr size_t kTrimAfter = size_t{1} << 20;
constexpr size_t kTrimDuringBurst = size_t{32} << 20;
// Body bytes since the last trim; process-wide, as the heap is.
std::atomic<size_t> g_untrimmed{0};

// Recording worker: the job that just ended carried `body` bytes; `waiting`
// jobs follow it.
void give_memory_back(size_t body, size_t waiting) {
  size_t total = g_untrimmed.fetch_add(body) + body;
  if (total < kTrimAfter || (waiting > 0 && total < kTrimDuringBurst)) return;
  g_untrimmed.store(0);
  ::malloc_trim(0);
}

void run_mouserec(WebServer& server, Exchange& ex) {
  RecordingRequest rq = read_recording_request(ex.request().body);

  AppState* state = server.find_state();
  if (!state) return respond_json(ex, 404, json_reply(false, "小节不存在"));
  // A page whose outline is older than the room's names another section by this index.
  if (!section_claim_holds(state, rq.sec, OutlineClaim{rq.sec_path, rq.outline_rev, std::nullopt, std::nullopt}))
    return refuse_stale_claim(ex, "mouserec " + rq.cmd);
  std::optional<std::filesystem::path> path;
  std::filesystem::path room_folder;
  Result<room::SectionFolderAt> section = fail("");
  {
    auto lock = state->lock_main();
    if (rq.sec >= state->room.sections.size()) {
      lock.unlock();
      return respond_json(ex, 404, json_reply(false, "小节不存在"));
    }
    const std::string& section_path = state->room.sections[rq.sec].path;
    path = mouserec_path(state->config.workspace, state->config.current_room, section_path);
    room_folder = room::room_dir(state->config.workspace, state->config.current_room);
    // The section's folder for a save (made when missing, as a save makes it);
    // nothing lands while set_workspace brings the rooms to another workspace.
    if (rq.cmd == "save")
      section = !path                   ? Result<room::SectionFolderAt>(fail("非法小节目录：" + section_path))
                : state->workspace_moving ? Result<room::SectionFolderAt>(fail(room::kSectionGoneText))
                                          : room::find_section_folder(state->config.workspace, state->room.name,
                                                                      state->room.sections, section_path);
  }

  if (rq.cmd == "get") {
    auto span = std::make_shared<FileSpan>();
    struct stat st {};
    if (path) span->fd = open_inside(room_folder, *path);
    if (span->fd < 0 || ::fstat(span->fd, &st) != 0)
      return ex.respond(typed_response(200, "application/json", std::string("[]")));
    span->length = static_cast<uint64_t>(st.st_size);
    HttpResponse r = typed_response(200, "application/json", {});
    r.file = std::move(span);
    return ex.respond(std::move(r));
  }
  if (rq.cmd == "save") {
    // The recording (up to megabytes) is written beside the section folder
    // without the lock, then moved in under it, into the folder the section
    // has then: a save may have renamed it meanwhile.
    // Refused: "保存失败"; why (the section gone, the disk full) goes to the log.
    Status saved = section ? Status() : Status(fail(section.error()));
    if (section) {
      const std::filesystem::path staged = room::staging_path(*section, "json");
      saved = room::write_file_atomic(staged, rq.actions ? *rq.actions : std::string("[]"));
      if (saved) {
        std::filesystem::path placed_in;
        saved = server.section_folders(*state).place(*section, [&](const std::filesystem::path& folder) -> Status {
          // The section's folder where the room is now (renamed, or carried by a workspace move).
          if (const int err = room::move_file_across(staged, folder / kMouseRecName, true); err != 0)
            return fail(room::os_error_text(err));
          placed_in = folder;
          return ok();
        });
        ::unlink(staged.c_str());
        if (!placed_in.empty()) files::fsync_dir(placed_in);
      }
    }
    server.push_all(std::string(kOutlineUpdatedFrame));
    server.host().emit_all("velmora://links-updated", "null");  // the editor's 🎬 已录制
    if (!saved) log_line("[web] 保存录制失败: " + saved.error());
    respond_json(ex, 200, saved ? json_reply(true, "已保存录制") : json_reply(false, "保存失败"));
    return;
  }
  if (rq.cmd == "clear") {
    // A recording that is still there after the answer must not be answered
    // as cleared (a read-only workspace): "清除失败：" and why. A missing one is cleared.
    Status cleared;
    if (path) {
      // Under the lock, by the section's name as it is now.
      auto lock = state->lock_main();
      if (rq.sec < state->room.sections.size())
        if (auto now = mouserec_path(state->config.workspace, state->config.current_room,
                                     state->room.sections[rq.sec].path);
            now && folder_inside(room_folder, now->parent_path())) {
          if (::unlink(now->c_str()) == 0)
            files::fsync_dir(now->parent_path());
          else if (errno != ENOENT && errno != ENOTDIR)
            cleared = fail(room::os_error_text(errno));
        }
    }
    server.push_all(std::string(kOutlineUpdatedFrame));
    server.host().emit_all("velmora://links-updated", "null");  // the editor's 🎬 已录制
    respond_json(ex, 200, cleared ? json_reply(true, "已清除录制") : json_reply(false, "清除失败：" + cleared.error()));
    return;
  }
  respond_json(ex, 400, json_reply(false, "未知命令"));
}

}  // namespace

std::optional<std::filesystem::path> mouserec_path(const std::string& workspace, const std::string& room_name,
                                                   const std::string& section_path) {
  if (!section_path.empty() && !room::is_safe_component(section_path)) return std::nullopt;
  return room::room_file_path(workspace, room_name, section_path) / kMouseRecName;
}

void handle_mouserec(WebServer& server, const ExchangePtr& ex) {
  // The worker, not `server.recordings()`: the server object's pointer to it is
  // already empty while its destructor finishes the jobs.
  SerialWorker& worker = server.recordings();
  worker.post([&server, &worker, ex = ExchangePtr(ex)]() mutable {
    size_t body = ex->request().body.size();
    run_mouserec(server, *ex);
    ex.reset();  // the body goes with the exchange
    give_memory_back(body, worker.pending() - 1);
  });
}

}  // namespace velmora::web_server
