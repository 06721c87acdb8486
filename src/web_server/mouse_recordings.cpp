#include "web_server/mouse_recordings.h"

#include <malloc.h>
#include <sys/stat.h>

#include "room/file_io.h"
#include "room/room_paths.h"
#include "state/app_state.h"
#include "web_server/contained_file.h"
#include "web_server/recording_request.h"
#include "web_server/replies.h"
#include "web_server/web_server.h"

namespace velmora::web_server {

namespace {

constexpr std::string_view kOutlineUpdatedFrame = "data: {\"type\":\"outline_updated\"}\n\n";
// After a request with a body this large, freed memory is handed back to the
// system: a 15 MB recording must not leave the program tens of megabytes larger.
constexpr size_t kTrimAbove = size_t{1} << 20;

void run_mouserec(WebServer& server, Exchange& ex) {
  RecordingRequest rq = read_recording_request(ex.request().body);

  std::optional<std::filesystem::path> path;
  std::filesystem::path room_folder;
  {
    AppState* state = server.find_state();
    if (!state) return respond_json(ex, 404, json_reply(false, "小节不存在"));
    auto lock = state->lock_main();
    if (rq.sec >= state->room.sections.size()) {
      lock.unlock();
      return respond_json(ex, 404, json_reply(false, "小节不存在"));
    }
    path = mouserec_path(state->config.workspace, state->config.current_room, state->room.sections[rq.sec].path);
    room_folder = room::room_dir(state->config.workspace, state->config.current_room);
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
    bool saved = false;
    if (path) {
      std::error_code ec;
      std::filesystem::create_directories(path->parent_path(), ec);
      if (folder_inside(room_folder, path->parent_path()))
        saved = static_cast<bool>(room::write_file_atomic(*path, rq.actions ? *rq.actions : std::string("[]")));
    }
    server.push_all(std::string(kOutlineUpdatedFrame));
    respond_json(ex, 200, saved ? json_reply(true, "已保存录制") : json_reply(false, "保存失败"));
    return;
  }
  if (rq.cmd == "clear") {
    if (path && folder_inside(room_folder, path->parent_path())) {
      std::error_code ec;
      std::filesystem::remove(*path, ec);
    }
    server.push_all(std::string(kOutlineUpdatedFrame));
    respond_json(ex, 200, json_reply(true, "已清除录制"));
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
  server.recordings().post([&server, ex = ExchangePtr(ex)]() mutable {
    bool large = ex->request().body.size() > kTrimAbove;
    run_mouserec(server, *ex);
    ex.reset();  // the body goes with the exchange
    if (large) ::malloc_trim(0);
  });
}

}  // namespace velmora::web_server
