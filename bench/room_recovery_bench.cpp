// Missing-folder recovery of a save: every section's folder was renamed
// outside the program, so each one is found again by its first file. Prints
// the time of one sync_section_dir_names for 1000 and 4000 sections.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "room/room_paths.h"
#include "room/section_dirs.h"

namespace {

namespace fs = std::filesystem;
using namespace velmora;

void BM_RecoverMissingFolders(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  std::string tmpl = (fs::temp_directory_path() / "velmora-bench-XXXXXX").string();
  const fs::path ws = ::mkdtemp(tmpl.data());
  const fs::path room = room::room_dir(ws.string(), "r");
  std::vector<Section> sections(n);
  for (int s = 0; s < n; ++s) {
    const std::string name = "节" + std::to_string(s);
    sections[s].title = name;
    sections[s].path = name + "_旧";  // gone: the folder on disk is named after the title
    sections[s].items.resize(1);
    sections[s].items[0].files = {"f" + std::to_string(s) + ".png"};
    fs::create_directories(room / name);
    std::ofstream(room / name / sections[s].items[0].files[0]) << "x";
  }
  for (auto _ : st) {
    auto copy = sections;
    MaterialStates states;
    auto plan = room::sync_section_dir_names(ws.string(), "r", copy, states);
    benchmark::DoNotOptimize(plan);
  }
  fs::remove_all(ws);
}
BENCHMARK(BM_RecoverMissingFolders)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
