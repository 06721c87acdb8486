// What a cue pays to save the material states of a room with 300 items: the
// synchronous write (render, temporary file, fsync, rename) against the
// background writer's post (render and hand over). Not a test: the figures are
// for reading. Target: a post stays well under a millisecond.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "room/material_state_file.h"
#include "room/room_paths.h"
#include "room/state_file_writer.h"

namespace {

namespace fs = std::filesystem;
using velmora::MaterialStates;
namespace room = velmora::room;

template <class Fn>
void report(const char* what, int runs, Fn&& fn) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    fn(i);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-28s median %8.3f ms   p95 %8.3f ms   max %8.3f ms\n", what, ms[ms.size() / 2],
              ms[ms.size() * 95 / 100], ms.back());
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "velmora-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const std::string ws = tmpl;
  fs::create_directories(room::room_dir(ws, "r"));
  MaterialStates states;
  for (int i = 0; i < 300; ++i) {
    auto& s = states["段落" + std::to_string(i / 10) + "/素材" + std::to_string(i) + ".png"];
    s.pos = std::pair{i, i};
    s.size = std::pair{640, 360};
    s.layouts["a.png"] = {1, 2, 3, 4};
  }
  constexpr int kRuns = 200;
  report("synchronous save", kRuns, [&](int i) {
    states.begin()->second.visible = i % 2;
    room::save_state_json(ws, "r", states);
  });
  report("post to the writer", kRuns, [&](int i) {
    states.begin()->second.visible = i % 2;
    room::post_state_json(ws, "r", states);
  });
  const auto t0 = std::chrono::steady_clock::now();
  room::flush_state_files();
  std::printf("%-28s %8.3f ms\n", "flush after the posts",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  std::error_code ec;
  fs::remove_all(ws, ec);
  return 0;
}
