// The room answer (get_room, on the main thread) and the loading of an outline,
// by room size: within the room limits (room/room_limits.h) and, for the
// answer, ten times beyond them (such a room is refused at load; built here
// directly to show that the answer's cost grows with the room and no faster).
// Not a test: the figures are for reading.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "room/outline.h"
#include "room/room_limits.h"
#include "room/room_paths.h"
#include "workspace/room_ops.h"
#include "bench_room.h"

namespace {

namespace fs = std::filesystem;
using namespace velmora;

template <class Fn>
double median_ms(int runs, Fn&& fn) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

std::vector<Section> sections_of(size_t sections, size_t items, size_t files) {
  std::vector<Section> out(sections);
  for (size_t s = 0; s < sections; ++s) {
    out[s].title = "第" + std::to_string(s) + "节";
    out[s].path = out[s].title;
    for (size_t i = 0; i < items / sections; ++i) {
      Item it;
      it.id = i + 1;
      it.desc = "素材" + std::to_string(i);
      it.hotkey = "ctrl+shift+" + std::to_string(i % 10);
      for (size_t f = 0; f < files; ++f) it.files.push_back("素材" + std::to_string(i) + "_" + std::to_string(f) + ".png");
      it.pull = {out[s].path + "/素材0_0.png"};
      out[s].items.push_back(std::move(it));
    }
  }
  return out;
}

}  // namespace

int main() {
  bench::Workspace workspace;
  if (!workspace.ok()) return 1;
  const std::string& ws = workspace.str();
  struct Shape {
    size_t sections, items, files;
    const char* what;
  };
  for (const Shape& shape : {Shape{10, 1000, 2, "a large room"}, Shape{100, room::kMaxItems, 2, "at the item limit"},
                             Shape{20, 2000, room::kMaxFilesPerItem, "at the file limit"},
                             Shape{1000, 100000, 2, "10x beyond the item limit"}}) {
    auto owned = workspace.state(sections_of(shape.sections, shape.items, shape.files), {});
    AppState& state = *owned;
    const std::string outline = room::render_room_outline("r", state.room.sections);
    size_t bytes = 0;
    const double answer = median_ms(5, [&] { bytes = room::get_room(state).size(); });
    std::printf("%-26s %4zu sections %6zu items x %3zu files: get_room %9.2f ms (%.1f MB answer)",
                shape.what, shape.sections, shape.items, shape.files, answer, bytes / 1e6);
    std::ofstream(room::outline_path(ws, "r"), std::ios::binary) << outline;
    Room loaded;
    const double load_ms = median_ms(5, [&] { loaded = room::load_room_outline(ws, "r"); });
    std::printf("   load %8.2f ms (%.1f MB outline%s)\n", load_ms, outline.size() / 1e6,
                loaded.over_limits ? ", refused" : "");
  }
  // The largest outline by bytes: a refusal reads nothing.
  std::ofstream(room::outline_path(ws, "r"), std::ios::binary) << std::string(50u << 20, 'x');
  Room refused;
  const double refuse_ms = median_ms(5, [&] { refused = room::load_room_outline(ws, "r"); });
  std::printf("a 50 MB outline: refused in %.3f ms (%s)\n", refuse_ms, refused.over_limits ? "refused" : "loaded");
  return 0;
}
