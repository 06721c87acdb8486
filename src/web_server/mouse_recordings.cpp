#include "web_server/mouse_recordings.h"

#include "lib/file_io.h"
#include "room/file_io.h"
#include "room/room_paths.h"
#include "state/app_state.h"
#include "web_server/replies.h"
#include "web_server/request_fields.h"
#include "web_server/web_server.h"

namespace velmora::web_server {

namespace {

constexpr std::string_view kOutlineUpdatedFrame = "data: {\"type\":\"outline_updated\"}\n\n";

}  // namespace

std::optional<std::filesystem::path> mouserec_path(const std::string& workspace, const std::string& room_name,
                                                   const std::string& section_path) {
  if (!section_path.empty() && !room::is_safe_component(section_path)) return std::nullopt;
  return room::room_file_path(workspace, room_name, section_path) / kMouseRecName;
}

void handle_mouserec(WebServer& server, Exchange& ex) {
  json::Value body = parse_body(ex.request().body).value_or(json::Value::object());
  std::string cmd = text_field(body, "cmd");
  uint64_t sec = index_field(body, "sec").value_or(0);

  std::optional<std::filesystem::path> path;
  {
    AppState* state = server.find_state();
    if (!state) return respond_json(ex, 404, json_reply(false, "小节不存在"));
    auto lock = state->lock_main();
    if (sec >= state->room.sections.size()) {
      lock.unlock();
      return respond_json(ex, 404, json_reply(false, "小节不存在"));
    }
    path = mouserec_path(state->config.workspace, state->config.current_room, state->room.sections[sec].path);
  }

  if (cmd == "get") {
    std::optional<std::string> text;
    if (path) text = files::read_regular_file(*path);
    ex.respond(typed_response(200, "application/json", text ? std::move(*text) : std::string("[]")));
    return;
  }
  if (cmd == "save") {
    const json::Value* actions = body.is_object() ? body.find("actions") : nullptr;
    std::string text = actions ? json::dump_compact(*actions) : std::string("[]");
    bool saved = false;
    if (path) {
      std::error_code ec;
      std::filesystem::create_directories(path->parent_path(), ec);
      saved = static_cast<bool>(room::write_file_atomic(*path, text));
    }
    server.push_all(std::string(kOutlineUpdatedFrame));
    respond_json(ex, 200, saved ? json_reply(true, "已保存录制") : json_reply(false, "保存失败"));
    return;
  }
  if (cmd == "clear") {
    if (path) {
      std::error_code ec;
      std::filesystem::remove(*path, ec);
    }
    server.push_all(std::string(kOutlineUpdatedFrame));
    respond_json(ex, 200, json_reply(true, "已清除录制"));
    return;
  }
  respond_json(ex, 400, json_reply(false, "未知命令"));
}

}  // namespace velmora::web_server
