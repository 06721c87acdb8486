// What a cue pays to save the material states, by the number of states a room
// holds (a save drops the states of deleted items; a room saved long ago, or
// never, still holds them until its next save): the cue's own
// share (main lock, snapshot, post), what the state-file writer's thread does
// with it afterwards (render and write), and the rendering alone, which a cue
// used to do under the main lock. Not a test: the figures are for reading.
// Target: the cue's share at 20,000 states stays within a millisecond or two,
// so a cue's round trip (2 ms with no states) at most doubles. Last, the first
// save of rooms still holding 20,000 and 646,595 stale states: the longest
// wait of a cue for the main lock during it, and a cue's share afterwards.
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "overlay/overlays.h"
#include "room/material_state_file.h"
#include "room/room_paths.h"
#include "room/state_file_writer.h"
#include "room/room_dto.h"
#include "room/state_prune.h"
#include "workspace/room_ops.h"
#include "bench_room.h"

namespace {

namespace fs = std::filesystem;
using namespace velmora;

// Wall time and the calling thread's processor time (which a loaded machine
// disturbs less: it leaves out the time other processes had the core).
struct Figures {
  double median, p95, cpu_median;
};

double thread_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

template <class Fn>
Figures measure(int runs, Fn&& fn) {
  std::vector<double> ms, cpu;
  for (int i = 0; i < runs; ++i) {
    const double c0 = thread_cpu_ms();
    const auto t0 = std::chrono::steady_clock::now();
    fn(i);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    cpu.push_back(thread_cpu_ms() - c0);
  }
  std::sort(ms.begin(), ms.end());
  std::sort(cpu.begin(), cpu.end());
  return {ms[ms.size() / 2], ms[ms.size() * 95 / 100], cpu[cpu.size() / 2]};
}

void print(const char* what, size_t n, Figures f) {
  std::printf("%6zu states  %-38s wall median %8.3f ms  p95 %8.3f ms   cpu median %8.3f ms\n", n, what, f.median,
              f.p95, f.cpu_median);
}

MaterialStates states_of(size_t n) {
  MaterialStates states;
  for (size_t i = 0; i < n; ++i) {
    auto& s = states["旧节" + std::to_string(i / 50) + "/素材" + std::to_string(i) + ".png"];
    s.pos = std::pair{int32_t(i), int32_t(i)};
    s.size = std::pair{640, 360};
    s.orig = "../素材库/素材" + std::to_string(i) + ".png";
    s.layouts["旧节/a.png|旧节/b.png"] = {1, 2, 3, 4};
  }
  return states;
}

// A room of 50 × 40 items, each with its file's state.
std::vector<Section> live_sections() {
  std::vector<Section> sections(50);
  for (size_t s = 0; s < sections.size(); ++s) {
    sections[s].title = sections[s].path = "节" + std::to_string(s);
    sections[s].items.resize(40);
    for (size_t i = 0; i < 40; ++i) sections[s].items[i].files = {"素材" + std::to_string(i) + ".png"};
  }
  return sections;
}

// The first save of a room that still holds `stale` states of deleted items
// beside its 2,000 live ones, with or without a section renamed: how long the
// save keeps the main lock, as a cue waiting for it sees it (a probe takes
// the lock every 0.2 ms and keeps its longest wait), and a cue's share after it.
void first_save(const bench::Workspace& ws, size_t stale, bool rename) {
  std::vector<Section> sections = live_sections();
  MaterialStates states = states_of(stale);
  for (const Section& section : sections)
    for (const Item& item : section.items) states[section.path + "/" + item.files[0]].size = std::pair{1, 1};
  const fs::path room = room::room_dir(ws.str(), "r");
  fs::remove_all(room);
  auto owned = ws.state(sections, std::move(states));
  AppState& state = *owned;
  std::vector<SectionDto> dtos;
  for (const Section& section : sections) {
    fs::create_directories(room / section.path);
    dtos.push_back(room::section_to_dto(room, section, state.material_states));
  }
  if (rename) dtos[0].title = "改名后的节";  // the folder follows the title
  std::atomic<bool> done{false};
  double longest_wait = 0;
  std::thread probe([&] {
    while (!done.load()) {
      const auto t0 = std::chrono::steady_clock::now();
      { auto lock = state.lock_main(); }
      longest_wait = std::max(
          longest_wait, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto saved = room::save_room(state, dtos, room::RoomHooks{});
  const double save_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  done = true;
  probe.join();
  room::flush_state_files();
  const char* what = rename ? "first save, a section renamed" : "first save, no rename";
  std::printf("%6zu stale   %-38s %s wall %8.3f ms  longest lock wait %8.3f ms  states left %zu\n", stale, what,
              saved ? "ok  " : "FAIL", save_ms, longest_wait, state.material_states.size());
  print("cue after it: lock, snapshot, post", stale, measure(100, [&](int i) {
          {
            auto lock = state.lock_main();
            state.material_states["节1/素材1.png"].visible = i % 2;
          }
          overlay::save_material_states(state);
        }));
  room::flush_state_files();
}

}  // namespace

int main() {
  bench::Workspace ws;
  if (!ws.ok()) return 1;
  for (size_t n : {size_t(0), size_t(300), size_t(3000), size_t(10000), size_t(20000)}) {
    auto owned = ws.state({}, states_of(n));
    AppState& state = *owned;
    const int runs = n >= 10000 ? 40 : 200;
    print("cue: lock, snapshot, post", n, measure(runs, [&](int i) {
            {
              auto lock = state.lock_main();
              state.material_states["新/a.png"].visible = i % 2;
            }
            overlay::save_material_states(state);
          }));
    const auto t0 = std::chrono::steady_clock::now();
    room::flush_state_files();
    std::printf("%6zu states  %-38s wall %8.3f ms\n", n, "writer: the posts on disk (flush)",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    room::StateSnapshot snapshot;
    print("snapshot alone", n, measure(runs, [&](int) { snapshot = room::StateSnapshot(state.material_states); }));
    print("writer: render the snapshot", n, measure(runs / 4 + 1, [&](int) { (void)snapshot.render(); }));
    print("render the map (a cue's share before)", n,
          measure(runs / 4 + 1, [&](int) { (void)room::render_material_states(state.material_states); }));
    // A save of a room of 50 × 40 items that names none of these states.
    std::vector<Section> sections(50);
    for (size_t s = 0; s < sections.size(); ++s) {
      sections[s].path = "节" + std::to_string(s);
      sections[s].items.resize(40);
      for (size_t i = 0; i < 40; ++i) sections[s].items[i].files = {"素材" + std::to_string(i) + ".png"};
    }
    print("save: copy map, drop the stale states", n, measure(runs / 4 + 1, [&](int) {
            MaterialStates copy = state.material_states;
            (void)room::prune_material_states(copy, sections, {});
          }));
  }
  for (size_t stale : {size_t(20000), size_t(646595)})
    for (bool rename : {false, true}) first_save(ws, stale, rename);
  return 0;
}
