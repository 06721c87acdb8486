// A program of the crash tests' own: it starts as the program starts (steps 2
// to 5, startup::load_start_state, with the leftovers of a killed run dealt
// with), prints what the editor shows, then runs the commands it is given
// through the program's dispatcher, as the editor sends them, with the
// file-system kill shim (fs_kill_shim.h) armed.
//
//   command_child <kill> [<command> <JSON arguments>]...
//
// <kill>: "0" none; "N" SIGKILL at the N-th file-system change the main
// thread makes once the start is over; "sN" the same counted from before the
// start (the start's own recovery is killed); "aN" counted on every thread
// once the start is over. The per-user folder comes from XDG_CONFIG_HOME.
//
// Standard output, one line each:
//   START <view>            after the start
//   BEGIN <i>               before command i (from 1)
//   ANSWER <i> ok|err <payload>
//   VIEW <i> <view>         after command i
//   STEPS <i> <n>           the changes command i made
// <view>: compact JSON {"workspace", "rooms", "current", "shown", "listed"}:
// "shown" is the room on air as the editor's get_room answers it, "listed"
// each listed room's outline as a switch to it would load it; each room as
// {"name", "load_problem", "sections": [{"title", "path", "files": [...]}]};
// "folders" the room folders ("直播间_…") in each folder the environment
// variable COMMAND_CHILD_FOLDERS names (a line each), "move_record" whether
// a workspace move's record stands, "room_folders" the entries in the room
// on air's folder (a folder's name ends in "/").
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <algorithm>
#include <filesystem>

#include "commands/table_dispatcher.h"
#include "fakes/fake_host.h"
#include "fakes/fs_kill_shim.h"
#include "lib/json_record.h"
#include "lib/json_value.h"
#include "room/outline.h"
#include "room/room_answer.h"
#include "room/room_paths.h"
#include "room/state_file_writer.h"
#include "room/workspace_move.h"
#include "startup/setup.h"
#include "state/app_state.h"

namespace {

using namespace velmora;
using json::Value;

Value strings(const std::vector<std::string>& list) {
  std::vector<Value> items;
  for (const auto& s : list) items.push_back(Value::string(s));
  return Value::array(std::move(items));
}

Value room_view(const std::string& name, const std::optional<std::string>& problem,
                const std::vector<std::tuple<std::string, std::string, std::vector<std::string>>>& sections) {
  std::vector<Value> secs;
  for (const auto& [title, path, files] : sections)
    secs.push_back(Value::object({{"title", Value::string(title)}, {"path", Value::string(path)}, {"files", strings(files)}}));
  return Value::object({{"name", Value::string(name)},
                        {"load_problem", problem ? Value::string(*problem) : Value::null()},
                        {"sections", Value::array(std::move(secs))}});
}

struct Child {
  testing::FakeHost host;
  std::unique_ptr<AppState> state;
  std::unique_ptr<commands::TableDispatcher> dispatcher;

  std::pair<bool, std::string> call(const std::string& name, const std::string& args) {
    auto done = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    if (!dispatcher->invoke(name, args, "settings",
                            [done](bool ok, std::string payload) { done->set_value({ok, std::move(payload)}); }))
      return {false, "(no such command)"};
    auto f = done->get_future();
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return {false, "(no answer)"};
    return f.get();
  }

  std::string view() {
    AppConfig config;
    {
      auto lock = state->lock_main();
      config = clone_app_config(state->config);
    }
    Value shown = Value::null();
    auto [ok, answer] = call("get_room", "{}");
    if (auto parsed = ok ? json::read_text<room::RoomAnswer>(answer) : Result<room::RoomAnswer>(fail(answer))) {
      std::vector<std::tuple<std::string, std::string, std::vector<std::string>>> secs;
      for (const auto& s : parsed->sections) {
        std::vector<std::string> files;
        for (const auto& it : s.items) files.insert(files.end(), it.files.begin(), it.files.end());
        secs.emplace_back(s.title, s.path, files);
      }
      shown = room_view(parsed->name, parsed->load_problem, secs);
    } else {
      shown = Value::string("get_room failed: " + parsed.error());
    }
    std::vector<Value::Member> listed;
    for (const std::string& name : config.rooms) {
      const Room room = room::load_room_outline(config.workspace, name);
      std::vector<std::tuple<std::string, std::string, std::vector<std::string>>> secs;
      for (const auto& s : room.sections) {
        std::vector<std::string> files;
        for (const auto& it : s.items) files.insert(files.end(), it.files.begin(), it.files.end());
        secs.emplace_back(s.title, s.path, files);
      }
      listed.emplace_back(name, room_view(name, room.load_problem, secs));
    }
    // The room folders in each folder COMMAND_CHILD_FOLDERS names (a line
    // each), and whether a workspace move's record stands.
    std::vector<Value::Member> folders;
    if (const char* list = std::getenv("COMMAND_CHILD_FOLDERS")) {
      std::istringstream lines(list);
      for (std::string folder; std::getline(lines, folder);) {
        std::vector<std::string> names;
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
             it.increment(ec))
          if (it->path().filename().string().starts_with("直播间_")) names.push_back(it->path().filename().string());
        std::sort(names.begin(), names.end());
        folders.emplace_back(folder, strings(names));
      }
    }
    std::error_code ec;
    const bool move_record = std::filesystem::exists(room::workspace_move_journal_path(), ec);
    // The folders in the room on air's folder.
    std::vector<std::string> room_folders;
    for (auto it = std::filesystem::directory_iterator(room::room_dir(config.workspace, config.current_room), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      room_folders.push_back(it->path().filename().string() + (it->is_directory() ? "/" : ""));
    std::sort(room_folders.begin(), room_folders.end());
    return json::dump_compact(Value::object({{"workspace", Value::string(config.workspace)},
                                             {"rooms", strings(config.rooms)},
                                             {"current", Value::string(config.current_room)},
                                             {"shown", std::move(shown)},
                                             {"listed", Value::object(std::move(listed))},
                                             {"folders", Value::object(std::move(folders))},
                                             {"move_record", Value::boolean(move_record)},
                                             {"room_folders", strings(room_folders)}}));
  }
};

void line(const std::string& text) {
  std::cout << text << '\n' << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc % 2 != 0) {
    std::cerr << "usage: command_child <kill> [<command> <JSON arguments>]...\n";
    return 2;
  }
  const std::string kill = argv[1];
  const bool in_start = kill.starts_with("s"), all_threads = kill.starts_with("a");
  const long kill_at = std::atol(kill.c_str() + (in_start || all_threads ? 1 : 0));
  if (in_start) fs_kill_shim_arm(kill_at, 0);

  Child child;
  startup::StartState start = startup::load_start_state();
  child.state = std::make_unique<AppState>(std::move(start.config), std::move(start.room),
                                           std::move(start.room_settings), std::move(start.material_states));
  commands::CommandEnv env;
  env.host = &child.host;
  AppState* state = child.state.get();
  env.find_state = [state] { return state; };
  child.dispatcher = commands::make_program_dispatcher(std::move(env));
  fs_kill_shim_arm(0, 0);  // the view reads only
  line("START " + child.view());

  if (!in_start) fs_kill_shim_arm(kill_at, all_threads ? 1 : 0);
  for (int i = 2, n = 1; i + 1 < argc; i += 2, ++n) {
    line("BEGIN " + std::to_string(n));
    auto [ok, payload] = child.call(argv[i], argv[i + 1]);
    const long counted = fs_kill_shim_count();
    line("ANSWER " + std::to_string(n) + (ok ? " ok " : " err ") + payload);
    fs_kill_shim_arm(0, 0);
    line("VIEW " + std::to_string(n) + " " + child.view());
    line("STEPS " + std::to_string(n) + " " + std::to_string(counted));
    // The next command's steps count on from where this one's ended.
    fs_kill_shim_arm(kill_at > counted ? kill_at - counted : -1, all_threads ? 1 : 0);
  }
  // Ends as the program quits: nothing torn down, the posted material states written.
  room::flush_state_files();
  std::_Exit(0);
}
