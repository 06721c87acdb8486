// Packs and imports a generated room (by default 1 GiB in 2,000 files of
// incompressible bytes, like pictures and clips) and prints the times, the
// peak resident memory after each step and the load average before and after
// (times on a busy machine say little without it). Not a test: the figures
// are for reading. Usage: room_archive_bench [total MiB] [files]. The room is
// built under $TMPDIR (or /tmp) and removed afterwards.
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "room/outline.h"
#include "room/room_paths.h"
#include "room_share/room_import.h"
#include "room_share/zip_pack.h"
#include "settings/app_config.h"
#include "state/app_state.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

long peak_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void print_load(const char* when) {
  double l[3] = {0, 0, 0};
  if (::getloadavg(l, 3) == 3)
    std::printf("load average %s: %.2f %.2f %.2f (%u hardware threads)\n", when, l[0], l[1], l[2],
                std::thread::hardware_concurrency());
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t total_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const uint64_t files = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2000;
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp ? tmp : "/tmp") + "/velmora-bench-XXXXXX";
  if (!::mkdtemp(templ.data())) return 1;
  const fs::path root(templ);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  const std::string src_ws = (root / "src").string();
  const std::string dst_ws = (root / "dst").string();

  print_load("before");
  // The room: 20 section folders, files of equal size, xorshift bytes.
  auto t = Clock::now();
  const fs::path folder = velmora::room::room_dir(src_ws, "压测");
  const uint64_t per_file = total_mib * 1024 * 1024 / files;
  std::vector<char> buf(per_file);
  uint64_t s = 88172645463325252ull;
  for (uint64_t i = 0; i < files; ++i) {
    const fs::path dir = folder / ("段" + std::to_string(i % 20));
    fs::create_directories(dir);
    for (size_t k = 0; k + 8 <= buf.size(); k += 8) {
      s ^= s << 13, s ^= s >> 7, s ^= s << 17;
      std::memcpy(buf.data() + k, &s, 8);
    }
    std::ofstream(dir / ("素材" + std::to_string(i) + ".bin"), std::ios::binary).write(buf.data(), buf.size());
  }
  buf.clear();
  buf.shrink_to_fit();
  std::printf("generated %llu MiB in %llu files: %.1f s, peak %ld MiB\n", (unsigned long long)total_mib,
              (unsigned long long)files, seconds_since(t), peak_mib());

  const fs::path zip = root / "room.zip";
  t = Clock::now();
  velmora::Status packed = velmora::room_share::pack_room_to_path(folder, nullptr, zip);
  if (!packed) {
    std::printf("pack failed: %s\n", packed.error().c_str());
    return 1;
  }
  std::printf("pack: %.1f s, archive %llu MiB, peak %ld MiB\n", seconds_since(t),
              (unsigned long long)(fs::file_size(zip) >> 20), peak_mib());

  velmora::AppConfig cfg = velmora::default_app_config();
  cfg.workspace = dst_ws;
  auto state = std::make_unique<velmora::AppState>(cfg, velmora::Room{}, velmora::RoomSettings{},
                                                   velmora::MaterialStates{});
  t = Clock::now();
  auto imported = velmora::room_share::import_room_zip(*state, dst_ws, zip, {});
  if (!imported) {
    std::printf("import failed: %s\n", imported.error().c_str());
    return 1;
  }
  std::printf("import: %.1f s, peak %ld MiB\n", seconds_since(t), peak_mib());
  print_load("after");
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
