#pragma once
// A workspace with one current room "直播间1" (the new-room outline), an
// AppState over it with a private settings folder, arrival hooks that count
// "list changed", and helpers to craft ZIP archives byte by byte with libzip.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fakes/env_guard.h"
#include "fakes/temp_dir.h"
#include "room/outline.h"
#include "room/room_paths.h"
#include "room_share/room_import.h"
#include "settings/settings_file.h"
#include "state/app_state.h"

namespace velmora::testing {

namespace fs = std::filesystem;

// One crafted entry: a folder when the name ends in "/".
struct ZipEntry {
  std::string name;
  std::string data;
  bool stored = false;
  std::optional<uint32_t> unix_mode;  // e.g. S_IFLNK | 0777
};

// Writes the entries, in order, to a new archive at `out`.
inline void make_zip(const fs::path& out, const std::vector<ZipEntry>& entries) {
  int err = 0;
  zip_t* z = zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  std::vector<std::unique_ptr<std::string>> keep;
  for (const ZipEntry& e : entries) {
    zip_int64_t idx;
    if (!e.name.empty() && e.name.back() == '/') {
      idx = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      keep.push_back(std::make_unique<std::string>(e.data));
      zip_source_t* src = zip_source_buffer(z, keep.back()->data(), keep.back()->size(), 0);
      idx = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
      if (idx >= 0) zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), e.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
    }
    ASSERT_GE(idx, 0) << e.name << ": " << zip_strerror(z);
    if (e.unix_mode)
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX, *e.unix_mode << 16);
  }
  ASSERT_EQ(zip_close(z), 0) << zip_strerror(z);
}

// Patches fields of the entry named `name` in both its local header and its
// central-directory record. Offsets are those of the local header; the
// central record's field sits 2 bytes further (its "version made by").
struct ZipPatch {
  enum Field { kFlags = 6, kMethod = 8, kCrc = 14, kCompSize = 18, kSize = 22 };
  Field field;
  uint32_t value;
};
inline void patch_zip(const fs::path& file, const std::string& name, const ZipPatch& p) {
  std::string b = slurp(file);
  auto put = [&](size_t at, uint32_t v, int width) {
    for (int i = 0; i < width; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  const int width = (p.field == ZipPatch::kFlags || p.field == ZipPatch::kMethod) ? 2 : 4;
  int patched = 0;
  for (size_t at = 0; (at = b.find("PK", at)) != std::string::npos; ++at) {
    if (at + 46 > b.size()) break;
    if (b[at + 2] == 3 && b[at + 3] == 4) {  // local header
      uint16_t n = static_cast<uint8_t>(b[at + 26]) | (static_cast<uint8_t>(b[at + 27]) << 8);
      if (b.compare(at + 30, n, name) == 0 && n == name.size()) put(at + p.field, p.value, width), ++patched;
    } else if (b[at + 2] == 1 && b[at + 3] == 2) {  // central record
      uint16_t n = static_cast<uint8_t>(b[at + 28]) | (static_cast<uint8_t>(b[at + 29]) << 8);
      if (b.compare(at + 46, n, name) == 0 && n == name.size()) put(at + p.field + 2, p.value, width), ++patched;
    }
  }
  ASSERT_EQ(patched, 2) << name;
  std::ofstream(file, std::ios::binary | std::ios::trunc) << b;
}

// Replaces every occurrence of `from` by `to` (same length) in the archive's
// bytes: names libzip would not write (duplicates) are made this way.
inline void patch_bytes(const fs::path& file, const std::string& from, const std::string& to) {
  ASSERT_EQ(from.size(), to.size());
  std::string b = slurp(file);
  for (size_t at = 0; (at = b.find(from, at)) != std::string::npos; at += to.size()) b.replace(at, from.size(), to);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << b;
}

class WorkspaceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ws = (tmp.path() / "home" / "ws").string();
    AppConfig cfg = default_app_config();
    cfg.workspace = ws;
    cfg.rooms = {"直播间1"};
    cfg.current_room = "直播间1";
    room::ensure_room_outline(ws, "直播间1");
    state = std::make_unique<AppState>(cfg, room::parse_room_outline(ws, "直播间1"), RoomSettings{}, MaterialStates{});
    {
      auto lock = state->lock_main();
      EXPECT_TRUE(state::save_app_config(state->config));
    }
    hooks.list_changed = [this] { ++list_changed; };
  }
  std::string app_json() const { return slurp(state::app_json_path()); }
  std::vector<std::string> rooms() {
    auto lock = state->lock_main();
    return state->config.rooms;
  }
  // Dot-folders the importer or the example room leave behind, if any.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(ws))
      if (e.path().filename().string().front() == '.') out.push_back(e.path().filename().string());
    return out;
  }

  TempDir tmp;
  EnvGuard config_home{"XDG_CONFIG_HOME", (tmp.path() / "config").c_str()};
  std::string ws;
  std::unique_ptr<AppState> state;
  room_share::ArrivalHooks hooks;
  std::atomic<int> list_changed{0};
};

}  // namespace velmora::testing
