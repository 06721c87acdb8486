/*
 * Sets up an engine on folders and fakes that a test can inspect. SetUp only names the workspace
 * under a new temporary root, so a test calls build before it touches engine_ or state_, and sets
 * mic_ before that because build hands it over. The seams lead back into the fixture: diagnostics
 * and blocking tasks collect in vectors, while sound files and lengths are looked up on request
 * and may be added after build.
 */
#pragma once
// An engine on a fixture room: a fresh workspace with the room "演示" whose
// section folders hold every file the items name, the recording fake host,
// a virtual clock, and counters for the broadcasts and diagnostics lines.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "controller/engine.h"
#include "fakes/env_guard.h"
#include "fakes/fake_host.h"
#include "fakes/virtual_clock.h"
#include "room/state_file_writer.h"
#include "state/app_state.h"

namespace velmora::controller::testing {

namespace fs = std::filesystem;

inline Item item(std::string file, std::string hotkey = {}) {
  Item it;
  if (!file.empty()) it.files = {std::move(file)};
  it.hotkey = std::move(hotkey);
  return it;
}

inline Item state_item(std::string desc, std::string hotkey = {}) {
  Item it;
  it.desc = std::move(desc);
  it.hotkey = std::move(hotkey);
  return it;
}

inline Section section(std::string path, std::vector<Item> items, uint8_t self_control = 0) {
  Section s;
  // Copied before path is moved from on the next line; in the other order the title would lose its
  // text.
  s.title = path;
  s.path = std::move(path);
  s.items = std::move(items);
  s.self_control = self_control;
  return s;
}

class EngineTest : public ::testing::Test {
 protected:
  // mkdtemp overwrites the X characters in place, so the template must be a writable string.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "velmora-engine-XXXXXX").string();
    root_ = fs::path(::mkdtemp(tmpl.data()));
    workspace_ = root_ / "ws";
  }
  // The engine works on *state_, so it is destroyed before the state.
  void TearDown() override {
    engine_.reset();
    state_.reset();
    room::flush_state_files();  // no saved state lands while the folder goes
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path room_dir() const { return workspace_ / "直播间_演示"; }
  // The room's ".state.json" as the cues so far left it on disk.
  static std::string saved_state_file(const fs::path& room) {
    // Saves are written on another thread, so they are flushed before reading; a missing file
    // reads as an empty string.
    room::flush_state_files();
    std::ifstream in(room / ".state.json", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Creates the files the sections name, then the AppState and the engine.
  void build(std::vector<Section> sections, MaterialStates states = {}, AppConfig config = default_app_config(),
             RoomSettings settings = {}) {
    for (const auto& sec : sections) {
      fs::create_directories(room_dir() / sec.path);
      // A name holding a slash, or "..", gets no file, so an item can name a path outside its
      // section without the fixture writing there.
      for (const auto& it : sec.items)
        for (const auto& f : it.files)
          if (!f.empty() && f.find('/') == std::string::npos && f != "..") std::ofstream(room_dir() / sec.path / f) << "x";
    }
    // The workspace and room replace whatever the caller's config held.
    config.workspace = workspace_.string();
    config.rooms = {"演示"};
    config.current_room = "演示";
    Room room;
    room.name = "演示";
    room.sections = std::move(sections);
    state_ = std::make_unique<AppState>(config, room, settings, std::move(states));
    EngineSeams seams;
    seams.diag_log = [this](std::string line) { diag_.push_back(std::move(line)); };
    // Queued, not run: the test calls the task itself, on the thread it chooses.
    seams.spawn_blocking = [this](std::function<void()> fn) { blocking_.push_back(std::move(fn)); };
    seams.mic = mic_;
    seams.sfx_file = [this](const std::string& name) -> std::optional<fs::path> {
      fs::path p = root_ / "sfx" / name;
      if (!fs::is_regular_file(p)) return std::nullopt;
      return p;
    };
    seams.sfx_ms = [this](const std::string& name) -> uint32_t {
      auto it = sfx_ms_.find(name);
      return it == sfx_ms_.end() ? 0 : it->second;
    };
    seams.register_hotkeys = [this] {
      ++hotkey_registrations_;
      return std::vector<std::string>{};
    };
    engine_ = std::make_unique<Engine>(host_, *state_, clock_, std::move(seams));
    engine_->set_broadcaster([this] { ++broadcasts_; });
  }

  // The key is section path and first file, such as "s0/a.png"; an unknown key counts as hidden.
  bool visible(const std::string& key) {
    auto lock = state_->lock_main();
    auto it = state_->material_states.find(key);
    return it != state_->material_states.end() && it->second.visible;
  }

  std::vector<std::string> window_calls(const std::string& label) const {
    std::vector<std::string> out;
    for (const auto& c : host_.calls())
      if (c.size() > label.size() && c.compare(c.size() - label.size(), label.size(), label) == 0) out.push_back(c);
      else if (c.find(" " + label + " ") != std::string::npos) out.push_back(c);
    return out;
  }

  size_t count_calls(const std::string& line) const {
    auto calls = host_.calls();
    return std::count(calls.begin(), calls.end(), line);
  }

  fs::path root_, workspace_;
  ::velmora::testing::FakeHost host_;
  ::velmora::testing::VirtualClock clock_;
  // Left null, the engine answers that the microphone control is not available.
  std::shared_ptr<MicControl> mic_;
  std::unique_ptr<AppState> state_;
  std::unique_ptr<Engine> engine_;
  std::map<std::string, uint32_t> sfx_ms_;
  std::vector<std::string> diag_;
  std::vector<std::function<void()>> blocking_;
  int broadcasts_ = 0;
  int hotkey_registrations_ = 0;
};

// The engine with the settings file a room switch saves going to a private
// per-user folder of the test's own.
class RoomSwitchTest : public EngineTest {
 protected:
  // The base runs first because root_ is needed for the path.
  void SetUp() override {
    EngineTest::SetUp();
    env_.set("XDG_CONFIG_HOME", (root_ / "config").string());
  }
  // Restored first, so the variable does not outlast the folder it names.
  void TearDown() override {
    env_.restore();
    EngineTest::TearDown();
  }
  ::velmora::testing::EnvGuard env_;
};

}  // namespace velmora::controller::testing
