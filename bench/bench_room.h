#pragma once
// What the room benches share: a scratch workspace (removed at the end), the
// machine's load average (the figures mean little without it) and an
// AppState whose current room "r" lives in that workspace.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "room/room_paths.h"
#include "settings/app_config.h"
#include "state/app_state.h"

namespace velmora::bench {

class Workspace {
 public:
  Workspace() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
    double load[3] = {0, 0, 0};
    if (::getloadavg(load, 3) == 3) std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  }
  ~Workspace() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;
  bool ok() const { return !path_.empty(); }
  const std::string& str() const { return path_; }

  // The state of a run whose current room "r" (its folder made) holds these.
  std::unique_ptr<AppState> state(std::vector<Section> sections, MaterialStates states) const {
    AppConfig config = default_app_config();
    config.workspace = path_;
    config.rooms = {"r"};
    config.current_room = "r";
    Room room;
    room.name = "r";
    room.sections = std::move(sections);
    std::filesystem::create_directories(room::room_dir(path_, "r"));
    return std::make_unique<AppState>(config, std::move(room), RoomSettings{}, std::move(states));
  }

 private:
  std::string path_;
};

}  // namespace velmora::bench
