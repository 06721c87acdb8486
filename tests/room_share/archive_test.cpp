// Packing, the checked extractor and the atomic import, on real archives.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "fakes/eventually.h"
#include "controller/quick_open.h"
#include "fakes/dead_pid.h"
#include "fakes/test_paths.h"
#include "lib/json_value.h"
#include "room/file_io.h"
#include "room/material_state_file.h"
#include "room/run_confirm.h"
#include "room_share/deflate_source.h"
#include "room_share/zip_error_text.h"
#include "room_share/zip_extract.h"
#include "room_share/zip_pack.h"
#include "room_share_fixture.h"
#include "workspace/room_ops.h"

namespace velmora::room_share {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::tree;
using testing::write;
using Tree = std::map<std::string, std::string>;

Item item(std::string file, bool enabled = true) {
  Item i;
  i.files = {std::move(file)};
  i.enabled = enabled;
  return i;
}

// The room "演示" in `ws`: section 开场 (enabled) with 片头.mp4, the stem pair
// a.png (disabled) / a.mp4 (enabled), b.png (disabled); section 备用 (disabled);
// an empty folder, a shared folder no section names, a recording, a state file.
Room make_demo_room(const std::string& ws) {
  Section open;
  open.title = "开场";
  open.path = "开场";
  open.items = {item("片头.mp4"), item("a.png", false), item("a.mp4"), item("b.png", false)};
  Section spare;
  spare.title = "备用";
  spare.path = "备用";
  spare.enabled = false;
  spare.items = {item("x.png")};
  const fs::path d = room::room_dir(ws, "演示");
  fs::create_directories(d);
  write(room::outline_path(ws, "演示"), room::render_room_outline("演示", {open, spare}));
  for (const char* f : {"片头.mp4", "a.png", "a.mp4", "a.txt", "b.png", "b.txt", "b2.png", ".mouserec.json"})
    write(d / "开场" / f, std::string("data of ") + f);
  write(d / "备用" / "x.png", "x");
  fs::create_directories(d / "空文件夹");
  write(d / "共享图" / "c.png", "c");
  write(d / "room_settings.json", "{}");
  write(d / "cue_geometry.json", "{\"k\":1}");
  write(d / ".state.json",
        "{\"开场/片头.mp4\":{\"visible\":true,\"pos\":[1,2],\"orig\":\"/home/x/y.mp4\"},"
        "\"开场/a.png\":{\"visible\":false,\"size\":[3,4]},"
        "\"备用/x.png\":{\"pos\":[5,6]},"
        "\"开场/a.mp4\":{\"visible\":true}}");
  return room::parse_room_outline(ws, "演示");
}

std::string state_text(std::initializer_list<std::pair<std::string, MaterialState>> states) {
  MaterialStates m;
  for (auto& [k, v] : states) m.emplace(k, v);
  return room::render_material_states(m);
}

class Archives : public testing::WorkspaceFixture {
 protected:
  fs::path src_ws() const { return tmp.path() / "src"; }
  fs::path zip(const std::string& name) const { return tmp.path() / name; }
};

TEST_F(Archives, RoundTripBothWaysMatchesTheExpectedTree) {
  Room demo = make_demo_room(src_ws().string());
  const fs::path folder = room::room_dir(src_ws().string(), "演示");
  MaterialState pos_only;
  pos_only.pos = std::make_pair(1, 2);
  MaterialState size_only;
  size_only.size = std::make_pair(3, 4);
  MaterialState spare_pos;
  spare_pos.pos = std::make_pair(5, 6);

  Tree common = {{"开场", "<dir>"},
                 {"开场/片头.mp4", "data of 片头.mp4"},
                 {"开场/a.mp4", "data of a.mp4"},
                 {"开场/a.txt", "data of a.txt"},
                 {"开场/b2.png", "data of b2.png"},
                 {"空文件夹", "<dir>"},
                 {"共享图", "<dir>"},
                 {"共享图/c.png", "c"},
                 {"room_settings.json", "{}"},
                 {"cue_geometry.json", "{\"k\":1}"}};
  Tree enabled = common;
  enabled["直播间_演示_大纲.md"] = room::render_room_outline("演示", collect_enabled_items(demo.sections));
  enabled[".state.json"] = state_text({{"开场/片头.mp4", pos_only}});
  Tree all = common;
  all["直播间_演示_大纲.md"] = slurp(room::outline_path(src_ws().string(), "演示"));
  all[".state.json"] = state_text({{"开场/片头.mp4", pos_only}, {"开场/a.png", size_only}, {"备用/x.png", spare_pos}});
  for (const char* f : {"开场/a.png", "开场/b.png", "开场/b.txt"}) all[f] = std::string("data of ") + fs::path(f).filename().string();
  all["备用"] = "<dir>";
  all["备用/x.png"] = "x";

  ASSERT_TRUE(pack_room_zip_enabled(folder, demo, zip("enabled.zip")));
  ASSERT_TRUE(pack_room_zip_all(folder, zip("all.zip")));
  ASSERT_TRUE(pack_room_zip_all(folder, zip("all2.zip")));
  EXPECT_EQ(slurp(zip("all.zip")), slurp(zip("all2.zip")));

  auto first = import_room_zip(*state, ws, zip("enabled.zip"), hooks);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, "演示");
  EXPECT_EQ(tree(room::room_dir(ws, "演示")), enabled);
  auto second = import_room_zip(*state, ws, zip("all.zip"), hooks);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, "演示-副本");
  Tree all_renamed = all;
  all_renamed["直播间_演示-副本_大纲.md"] = all_renamed["直播间_演示_大纲.md"];
  all_renamed.erase("直播间_演示_大纲.md");
  EXPECT_EQ(tree(room::room_dir(ws, "演示-副本")), all_renamed);
  EXPECT_EQ(rooms(), (std::vector<std::string>{"直播间1", "演示", "演示-副本"}));
  EXPECT_EQ(list_changed.load(), 2);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Archives, PythonZipfileReadsThePackInOrderWith1980Times) {
  Room demo = make_demo_room(src_ws().string());
  const fs::path folder = room::room_dir(src_ws().string(), "演示");
  ASSERT_TRUE(pack_room_zip_all(folder, zip("all.zip")));
  const std::string cmd =
      "python3 -c \"import zipfile,sys,json; z=zipfile.ZipFile(sys.argv[1]); "
      "print(json.dumps({'bad': z.testzip(), 'names': z.namelist(), "
      "'times': sorted(set(str(i.date_time) for i in z.infolist())), "
      "'methods': sorted(set(i.compress_type for i in z.infolist()))}))\" '" +
      zip("all.zip").string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ASSERT_EQ(::pclose(p), 0) << out;
  auto v = json::parse_strict(out);
  ASSERT_TRUE(v) << out;
  EXPECT_TRUE(v->find("bad")->is_null());
  std::vector<std::string> names;
  for (auto& n : v->find("names")->items()) names.push_back(n.as_string());
  const std::string t = "直播间_演示/";
  EXPECT_EQ(names, (std::vector<std::string>{
                       t + ".state.json", t + "cue_geometry.json", t + "room_settings.json", t + "共享图/",
                       t + "共享图/c.png", t + "备用/", t + "备用/x.png", t + "开场/", t + "开场/a.mp4",
                       t + "开场/a.png", t + "开场/a.txt", t + "开场/b.png", t + "开场/b.txt", t + "开场/b2.png",
                       t + "开场/片头.mp4", t + "直播间_演示_大纲.md", t + "空文件夹/"}));
  ASSERT_EQ(v->find("times")->items().size(), 1u);
  EXPECT_EQ(v->find("times")->items()[0].as_string(), "(1980, 1, 1, 0, 0, 0)");
  // Folder entries too: an empty Deflate stream.
  ASSERT_EQ(v->find("methods")->items().size(), 1u);
  EXPECT_EQ(v->find("methods")->items()[0].as_int64(), 8);  // Deflate
}

// data/demo_room_folders_stored.zip: the room make_demo_room builds, packed
// whole by the packer of the time that stored folder entries (method 0).
// Rooms kept in such archives import as the same rooms packed today.
TEST_F(Archives, ArchivesWithStoredFolderEntriesImportAsTheNewOnes) {
  make_demo_room(src_ws().string());
  const fs::path stored = fs::path(testing::data_dir()) / "demo_room_folders_stored.zip";
  ASSERT_TRUE(pack_room_zip_all(room::room_dir(src_ws().string(), "演示"), zip("new.zip")));
  ASSERT_NE(slurp(stored), slurp(zip("new.zip")));  // the folder entries differ

  auto before = import_room_zip(*state, ws, stored, hooks);
  ASSERT_TRUE(before) << before.error();
  auto now = import_room_zip(*state, ws, zip("new.zip"), hooks);
  ASSERT_TRUE(now) << now.error();
  Tree got_before = tree(room::room_dir(ws, *before));
  Tree got_now = tree(room::room_dir(ws, *now));
  got_now["直播间_演示_大纲.md"] = got_now["直播间_" + *now + "_大纲.md"];
  got_now.erase("直播间_" + *now + "_大纲.md");
  EXPECT_EQ(got_before, got_now);
  EXPECT_EQ(got_before.count("空文件夹"), 1u);
}

TEST_F(Archives, PackToPathNeverLeavesAPartialFileNorDamagesTheOldOne) {
  make_demo_room(src_ws().string());
  const fs::path dest = tmp.path() / "out" / "room.zip";
  write(dest, "previous archive");
  // An unreadable room folder: the pack fails and the old file stays whole.
  EXPECT_FALSE(pack_room_to_path(tmp.path() / "missing" / "直播间_x", nullptr, dest));
  EXPECT_EQ(slurp(dest), "previous archive");
  // A link inside the room is never followed.
  const fs::path folder = room::room_dir(src_ws().string(), "演示");
  fs::create_directory_symlink("/etc", folder / "开场" / "etc");
  fs::create_symlink("/etc/hostname", folder / "host.txt");
  ASSERT_TRUE(pack_room_to_path(folder, nullptr, dest));
  auto r = import_room_zip(*state, ws, dest, hooks);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(fs::exists(fs::symlink_status(room::room_dir(ws, "演示") / "开场" / "etc")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(room::room_dir(ws, "演示") / "host.txt")));
  std::vector<std::string> in_out;
  for (auto& e : fs::directory_iterator(dest.parent_path())) in_out.push_back(e.path().filename().string());
  EXPECT_EQ(in_out, std::vector<std::string>{"room.zip"});
}

// Bytes that Deflate cannot shrink (like clips and pictures) and bytes it can,
// in turns of `run`, so pieces of a file mix both.
std::string mixed_bytes(size_t size, size_t run, uint64_t seed) {
  std::string out;
  out.reserve(size);
  for (size_t i = 0; out.size() < size; ++i) {
    const size_t n = std::min(run, size - out.size());
    if (i % 2 == 0) {
      for (size_t k = 0; k < n; ++k) {
        seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
        out.push_back(static_cast<char>(seed));
      }
    } else {
      for (size_t k = 0; k < n; ++k) out.push_back("第一节 开场白\n"[k % 19]);
    }
  }
  return out;
}

std::string repeated_text(size_t size) {
  std::string out;
  while (out.size() < size) out += "第一节 开场白：欢迎来到直播间\n";
  out.resize(size);
  return out;
}

// Runs Python's zipfile over `archive`: CRC check, and per file entry its
// method, flag bits and sizes.
std::string python_zip_report(const fs::path& archive) {
  const std::string cmd =
      "python3 -c \"import zipfile,sys,json; z=zipfile.ZipFile(sys.argv[1]); "
      "print(json.dumps({'bad': z.testzip(), 'files': {i.filename: [i.compress_type, i.flag_bits, "
      "i.compress_size, i.file_size] for i in z.infolist() if not i.is_dir()}}))\" '" +
      archive.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  return ::pclose(p) == 0 ? out : std::string();
}

TEST_F(Archives, FilesOfManyPiecesComeBackWholeAtTheDefaultLevel) {
  const std::string ws_src = src_ws().string();
  const fs::path folder = room::room_dir(ws_src, "大件");
  const size_t piece = DeflatePipeline::kPieceBytes;
  const Tree files = {{"s/mixed.mp4", mixed_bytes(4 * piece + 7, 100'000, 1)},
                      {"s/two_pieces.png", mixed_bytes(2 * piece, 40'000, 2)},
                      {"s/one_piece.mp3", mixed_bytes(piece, 70'000, 3)},
                      {"s/text.txt", repeated_text(3 * piece + 1)},
                      {"s/empty.txt", ""},
                      {"a.txt", "a"}};
  Tree expected = {{"s", "<dir>"}};
  for (const auto& [name, data] : files) {
    write(folder / name, data);
    expected[name] = data;
  }
  // The rewritten state file is compressed by libzip itself.
  write(folder / ".state.json", "{\"s/mixed.mp4\":{\"pos\":[1,2]}}");
  MaterialState pos;
  pos.pos = std::make_pair(1, 2);
  expected[".state.json"] = state_text({{"s/mixed.mp4", pos}});
  ASSERT_TRUE(pack_room_zip_all(folder, zip("big.zip")));
  ASSERT_TRUE(pack_room_zip_all(folder, zip("big2.zip")));
  EXPECT_TRUE(slurp(zip("big.zip")) == slurp(zip("big2.zip")));

  auto r = import_room_zip(*state, ws, zip("big.zip"), hooks);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(tree(room::room_dir(ws, "大件")), expected);

  auto v = json::parse_strict(python_zip_report(zip("big.zip")));
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->find("bad")->is_null());
  for (const auto& [name, data] : expected) {
    if (data == "<dir>") continue;
    SCOPED_TRACE(name);
    const json::Value* e = v->find("files")->find("直播间_大件/" + name);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->items()[0].as_int64(), 8);         // Deflate
    EXPECT_EQ(e->items()[1].as_int64() & 6, 0);     // neither "maximum" nor "fast": the default level
    EXPECT_EQ(e->items()[3].as_int64(), static_cast<int64_t>(data.size()));
  }
  // Compressed, not merely stored: the text shrinks to a small part.
  EXPECT_LT(v->find("files")->find("直播间_大件/s/text.txt")->items()[2].as_int64(), 64 * 1024);
}

// Where the compressed bytes of entry `name` lie in the archive `zip`
// (libzip writes the sizes into the local header): their offset and length.
std::pair<size_t, size_t> entry_data(const std::string& zip, const std::string& name) {
  auto u16 = [&](size_t at) { return static_cast<size_t>(static_cast<uint8_t>(zip[at]) | static_cast<uint8_t>(zip[at + 1]) << 8); };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  for (size_t at = 0; (at = zip.find(std::string("PK\3\4", 4), at)) != std::string::npos; ++at)
    if (u16(at + 26) == name.size() && zip.compare(at + 30, name.size(), name) == 0)
      return {at + 30 + name.size() + u16(at + 28), u32(at + 18)};
  return {0, 0};
}

// Runs `f` with every file this process writes limited to `bytes`: a write
// past it fails with EFBIG, as a full disk fails it with ENOSPC.
template <class F>
auto with_file_size_limit(rlim_t bytes, F&& f) {
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit lower = old;
  lower.rlim_cur = bytes;
  auto old_signal = ::signal(SIGXFSZ, SIG_IGN);
  ::setrlimit(RLIMIT_FSIZE, &lower);
  auto result = f();
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_signal);
  return result;
}

// A failure while libzip writes the entries says at which step it came: the
// reading of a file, the writing of a file's bytes or of the outline's, or the
// finish after the last entry. Nothing is left at the archive's place.
TEST_F(Archives, FailuresWhileTheEntriesAreWrittenSayTheirStep) {
  const std::string ws_src = src_ws().string();
  const size_t piece = DeflatePipeline::kPieceBytes;
  // Section s: a clip of three pieces Deflate cannot shrink, then a small file;
  // an outline of many items whose names do not shrink much either.
  Section sec;
  sec.title = "s";
  sec.path = "s";
  uint64_t seed = 7;
  for (int i = 0; i < 3000; ++i) {
    Item it = item("m" + std::to_string(i) + ".png");
    for (int k = 0; k < 12; ++k) {
      seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
      it.desc += "0123456789abcdef"[seed % 16];
    }
    sec.items.push_back(std::move(it));
  }
  Room room;
  room.name = "大件";
  room.sections = {sec};
  const fs::path folder = room::room_dir(ws_src, "大件");
  write(room::outline_path(ws_src, "大件"), "stored outline");
  write(folder / "s" / "clip.mp4", mixed_bytes(3 * piece, 3 * piece, 5));
  write(folder / "s" / "z.txt", "z");
  const std::string top = "直播间_大件/";

  ASSERT_TRUE(pack_room_zip_enabled(folder, room, zip("whole.zip")));
  const std::string whole = slurp(zip("whole.zip"));
  const auto [clip_at, clip_len] = entry_data(whole, top + "s/clip.mp4");
  const auto [outline_at, outline_len] = entry_data(whole, top + "直播间_大件_大纲.md");
  ASSERT_GT(clip_len, 2 * piece);
  ASSERT_GT(outline_len, 32u * 1024);  // several writes of libzip's

  // Reads past the first piece of the clip (the only file that has them).
  auto failing_read = [](ssize_t answer, int err) {
    return [=](int fd, void* buf, size_t len, off_t offset) -> ssize_t {
      if (offset >= static_cast<off_t>(DeflatePipeline::kPieceBytes)) {
        errno = err;
        return answer;
      }
      return ::pread(fd, buf, len, offset);
    };
  };
  struct Case {
    const char* label;
    rlim_t limit;  // 0: none
    DeflatePipeline::ReadAt read_at;
    std::string error;
  };
  const Case cases[] = {
      {"a read error", 0, failing_read(-1, EIO), "读文件失败: " + room::os_error_text(EIO)},
      {"a file that shrank while it was read", 0, failing_read(0, 0), "读文件失败: " + zip_code_text(ZIP_ER_CHANGED)},
      // The archive itself not written: the operator's file, whatever step.
      {"the disk full in a file's bytes", clip_at + clip_len / 2, {}, "写文件失败: " + room::os_error_text(EFBIG)},
      {"the disk full in the outline's bytes", outline_at + outline_len / 2, {},
       "写文件失败: " + room::os_error_text(EFBIG)},
      {"the disk full after the last entry", whole.size() - 8, {}, "写文件失败: " + room::os_error_text(EFBIG)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path out = tmp.path() / "out" / "x.zip";
    fs::create_directories(out.parent_path());
    Status s = c.limit ? with_file_size_limit(c.limit, [&] { return pack_room_zip_enabled(folder, room, out); })
                       : pack_room_zip_enabled(folder, room, out, c.read_at);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), c.error);
    EXPECT_TRUE(fs::is_empty(out.parent_path()));
  }
}

// A destination whose folder is gone, and one on a disk that fills up: the
// answer is the file that was not written and why, in the operator's words.
TEST_F(Archives, PackToPathThatCannotBeWrittenSaysSo) {
  make_demo_room(src_ws().string());
  const fs::path folder = room::room_dir(src_ws().string(), "演示");
  const fs::path gone = tmp.path() / "gone" / "room.zip";
  Status no_folder = pack_room_to_path(folder, nullptr, gone);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), "写文件失败: 保存位置的文件夹不存在：" + room::path_text(gone.parent_path()));
  EXPECT_FALSE(fs::exists(gone.parent_path()));
  const fs::path full = tmp.path() / "full" / "room.zip";
  fs::create_directories(full.parent_path());
  Status no_space = with_file_size_limit(512, [&] { return pack_room_to_path(folder, nullptr, full); });
  ASSERT_FALSE(no_space);
  EXPECT_EQ(no_space.error(), "写文件失败: " + room::os_error_text(EFBIG));
  EXPECT_TRUE(fs::is_empty(full.parent_path()));
}

// Packs `files` (entry name, path) with `threads` workers as the packers do,
// every entry dated 1980-01-01.
std::string pack_with_workers(unsigned threads, const std::vector<std::pair<std::string, fs::path>>& files,
                              const fs::path& out, std::string* error = nullptr) {
  DeflatePipeline pipeline(threads);
  int err = 0;
  zip_t* z = zip_open(out.c_str(), ZIP_CREATE | ZIP_EXCL, &err);
  if (!z) return {};
  for (const auto& [name, path] : files) {
    zip_source_t* src = pipeline.add_file(z, path);
    zip_int64_t idx = src ? zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8) : -1;
    if (idx < 0 || zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 6) != 0 ||
        zip_file_set_dostime(z, static_cast<zip_uint64_t>(idx), 0, (1 << 5) | 1, 0) != 0) {
      zip_discard(z);
      return {};
    }
  }
  if (zip_close(z) != 0) {
    if (error) *error = zip_strerror(z);
    zip_discard(z);
    return {};
  }
  return slurp(out);
}

TEST(DeflatePipeline, TheArchiveDoesNotDependOnTheWorkerCount) {
  testing::TempDir tmp;
  const size_t piece = DeflatePipeline::kPieceBytes;
  std::vector<std::pair<std::string, fs::path>> files;
  for (int i = 0; i < 12; ++i) {
    const fs::path p = tmp.path() / ("f" + std::to_string(i));
    write(p, mixed_bytes((i % 4) * piece + static_cast<size_t>(i) * 1000, 30'000 + 7'000 * i, i + 1));
    files.emplace_back("r/f" + std::to_string(i), p);
  }
  const std::string one = pack_with_workers(1, files, tmp.path() / "1.zip");
  ASSERT_FALSE(one.empty());
  // Compared as a flag: a difference would print megabytes.
  EXPECT_TRUE(pack_with_workers(4, files, tmp.path() / "4.zip") == one);
  EXPECT_TRUE(pack_with_workers(3, files, tmp.path() / "3.zip") == one);
}

TEST(DeflatePipeline, AFileTurnedIntoALinkAfterTheWalkFailsThePack) {
  testing::TempDir tmp;
  write(tmp.path() / "secret", "outside the room");
  std::vector<std::pair<std::string, fs::path>> files;
  for (int i = 0; i < 6; ++i) {
    const fs::path p = tmp.path() / "room" / ("f" + std::to_string(i));
    write(p, mixed_bytes(DeflatePipeline::kPieceBytes + 5, 50'000, i + 1));
    files.emplace_back("r/f" + std::to_string(i), p);
  }
  // The walk saw plain files; one becomes a link before its bytes are read.
  DeflatePipeline pipeline(2);
  const fs::path out = tmp.path() / "out" / "x.zip";
  fs::create_directories(out.parent_path());
  int err = 0;
  zip_t* z = zip_open(out.c_str(), ZIP_CREATE | ZIP_EXCL, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, path] : files) {
    zip_int64_t idx = zip_file_add(z, name.c_str(), pipeline.add_file(z, path), ZIP_FL_ENC_UTF_8);
    ASSERT_GE(idx, 0);
    ASSERT_EQ(zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 6), 0);
  }
  fs::remove(files[3].second);
  fs::create_symlink(tmp.path() / "secret", files[3].second);
  ASSERT_NE(zip_close(z), 0);
  EXPECT_TRUE(std::string(zip_strerror(z)).starts_with("Can't open file")) << zip_strerror(z);
  zip_discard(z);
  EXPECT_TRUE(fs::is_empty(out.parent_path()));
}

struct Refusal {
  const char* label;
  std::vector<testing::ZipEntry> entries;
  std::optional<std::pair<std::string, testing::ZipPatch>> patch;
  std::string error_start;
  std::vector<std::string> must_not_exist;  // relative to the temporary root
  ExtractLimits limits = {};
  std::pair<std::string, std::string> rename = {};  // bytes replaced after writing
};

std::vector<Refusal> refusals() {
  using testing::ZipPatch;
  const std::string ok = "直播间_N/ok.txt";
  ExtractLimits small;
  small.min_unpacked_cap = 1 << 20;
  std::vector<testing::ZipEntry> many;
  for (int i = 0; i < 10001; ++i) many.push_back({"直播间_N/f" + std::to_string(i), ""});
  return {
      {"dotdot", {{ok, "a"}, {"直播间_N/../x", "evil"}}, {}, "解压失败: 路径段非法", {"home/ws/x", "home/x"}},
      {"absolute", {{ok, "a"}, {"/etc/x", "evil"}}, {}, "解压失败: 绝对路径", {}},
      {"drive", {{ok, "a"}, {"C:/x", "evil"}}, {}, "解压失败: 含盘符", {"home/ws/C:"}},
      {"backslash", {{ok, "a"}, {"a\\..\\x", "evil"}}, {}, "解压失败: 文件名含反斜杠", {"home/ws/x"}},
      {"empty component", {{ok, "a"}, {"直播间_N//x", "evil"}}, {}, "解压失败: 路径段非法", {}},
      {"dot component", {{ok, "a"}, {"直播间_N/./x", "evil"}}, {}, "解压失败: 路径段非法", {}},
      {"link then file through it",
       {{ok, "a"}, {"直播间_N/l", "..", true, S_IFLNK | 0777}, {"直播间_N/l/x", "evil"}},
       {},
       "解压失败: 不支持链接或特殊文件",
       {"home/ws/x"}},
      {"fifo", {{ok, "a"}, {"直播间_N/p", "", true, S_IFIFO | 0644}}, {}, "解压失败: 不支持链接或特殊文件", {}},
      {"duplicate (libzip refuses it on open)", {{ok, "a"}, {"直播间_N/ok.tx2", "b"}}, {}, "打开 zip 失败: ", {}, {}, {"ok.tx2", "ok.txt"}},
      {"file and folder", {{ok, "a"}, {"直播间_N/ok.txt/x", "b"}}, {}, "解压失败: 同名文件与目录", {}},
      {"folder then file", {{"直播间_N/d/", ""}, {"直播间_N/d", "b"}}, {}, "解压失败: 同名文件与目录", {}},
      {"encrypted", {{ok, "secret", true}}, std::make_pair(ok, ZipPatch{ZipPatch::kFlags, 1}), "解压失败: 不支持加密项", {}},
      {"method", {{ok, "data"}}, std::make_pair(ok, ZipPatch{ZipPatch::kMethod, 12}), "解压失败: 不支持的压缩方法", {}},
      {"checksum", {{ok, "some data", true}}, std::make_pair(ok, ZipPatch{ZipPatch::kCrc, 0x12345678}), "解压失败: 直播间_N/ok.txt: 压缩包已损坏", {}},
      {"longer than declared", {{ok, "0123456789", true}}, std::make_pair(ok, ZipPatch{ZipPatch::kSize, 4}), "解压失败: 数据超出声明长度", {}},
      {"too many entries", many, {}, "解压失败: 项数过多", {}},
      {"zeros past the cap", {{ok, std::string(2 << 20, '\0')}}, {}, "解压失败: 解压后过大", {}, small},
  };
}

TEST_F(Archives, RefusedArchivesLeaveNothingBehind) {
  const std::string before_json = app_json();
  const Tree before_ws = tree(ws);
  for (Refusal& r : refusals()) {
    SCOPED_TRACE(r.label);
    const fs::path z = zip(std::string(r.label) + ".zip");
    testing::make_zip(z, r.entries);
    if (r.patch) testing::patch_zip(z, r.patch->first, r.patch->second);
    if (!r.rename.first.empty()) testing::patch_bytes(z, r.rename.first, r.rename.second);
    hooks.limits = r.limits;
    auto got = import_room_zip(*state, ws, z, hooks);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with(r.error_start)) << got.error();
    EXPECT_EQ(tree(ws), before_ws);
    EXPECT_EQ(app_json(), before_json);
    EXPECT_EQ(rooms(), std::vector<std::string>{"直播间1"});
    EXPECT_EQ(list_changed.load(), 0);
    for (const std::string& p : r.must_not_exist) EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path() / p))) << p;
    EXPECT_FALSE(fs::exists("/etc/x"));
  }
}

TEST_F(Archives, OnlyTheTopFolderArrivesWithoutDotEntriesAndWithoutExecuteBits) {
  const fs::path z = zip("mixed.zip");
  testing::make_zip(z, {{"直播间_N/a.sh", "#!/bin/sh\n", false, S_IFREG | 0755},
                        {"直播间_N/.mouserec.json", "[]"},
                        {"直播间_N/s/.hidden/x", "x"},
                        {"直播间_N/.state.json", "{}"},
                        {"other/b.txt", "b"},
                        {"loose.txt", "c"}});
  auto r = import_room_zip(*state, ws, z, hooks);
  ASSERT_TRUE(r) << r.error();
  const fs::path d = room::room_dir(ws, "N");
  EXPECT_EQ(tree(d), (Tree{{"a.sh", "#!/bin/sh\n"}, {".state.json", "{}"}}));
  EXPECT_EQ(fs::status(d / "a.sh").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_FALSE(fs::exists(fs::path(ws) / "other"));
  EXPECT_FALSE(fs::exists(fs::path(ws) / "loose.txt"));
}

TEST_F(Archives, RoomNamesFromTheTopFolder) {
  struct Case {
    std::vector<testing::ZipEntry> entries;
    std::string answer;  // the room name or the error
  };
  const std::vector<Case> cases = {
      {{{"直播间_甲/a", "a"}}, "甲"},
      {{{"乙/a", "a"}}, "乙"},
      {{{"/abs", "a"}}, "空压缩包"},
      {{{"loose.txt", "a"}}, "压缩包结构异常（无顶层直播间目录）"},
      {{{"直播间_ /a", "a"}}, "直播间名不能为空"},
  };
  for (const Case& c : cases) {
    const fs::path z = zip("case.zip");
    testing::make_zip(z, c.entries);
    auto r = import_room_zip(*state, ws, z, hooks);
    EXPECT_EQ(r ? *r : r.error(), c.answer);
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Archives, ThreeImportsGiveCopiesWithRenamedOutlines) {
  const fs::path z = zip("n.zip");
  testing::make_zip(z, {{"直播间_N/直播间_N_大纲.md", "outline"}, {"直播间_N/s/a.png", "a"}});
  EXPECT_EQ(*import_room_zip(*state, ws, z, hooks), "N");
  EXPECT_EQ(*import_room_zip(*state, ws, z, hooks), "N-副本");
  EXPECT_EQ(*import_room_zip(*state, ws, z, hooks), "N-副本3");
  EXPECT_EQ(slurp(room::outline_path(ws, "N-副本")), "outline");
  EXPECT_EQ(slurp(room::outline_path(ws, "N-副本3")), "outline");
  EXPECT_FALSE(fs::exists(room::room_dir(ws, "N-副本") / "直播间_N_大纲.md"));
  EXPECT_EQ(rooms(), (std::vector<std::string>{"直播间1", "N", "N-副本", "N-副本3"}));
  // A file at a room folder's path counts as taken too.
  write(room::room_dir(ws, "M"), "a file");
  testing::make_zip(z, {{"直播间_M/x", "x"}});
  EXPECT_EQ(*import_room_zip(*state, ws, z, hooks), "M-副本");
}

TEST_F(Archives, AFolderAppearingAtTheTargetStaysIntact) {
  const fs::path z = zip("n.zip");
  testing::make_zip(z, {{"直播间_N/a.txt", "from archive"}});
  const std::string before_json = app_json();
  hooks.rename_dir = [](const fs::path& from, const fs::path& to) {
    write(to / "mine.txt", "the operator's");
    return room::rename_dir(from, to);
  };
  auto r = import_room_zip(*state, ws, z, hooks);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("移动目录失败: ")) << r.error();
  EXPECT_EQ(tree(room::room_dir(ws, "N")), (Tree{{"mine.txt", "the operator's"}}));
  EXPECT_EQ(app_json(), before_json);
  EXPECT_EQ(list_changed.load(), 0);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Archives, ConcurrentImportsGiveTwoWholeRooms) {
  const fs::path z = zip("n.zip");
  std::vector<testing::ZipEntry> entries;
  for (int i = 0; i < 200; ++i) entries.push_back({"直播间_N/f" + std::to_string(i), std::string(1000, 'a' + i % 26)});
  testing::make_zip(z, entries);
  Result<std::string> a = fail(""), b = fail("");
  std::thread t1([&] { a = import_room_zip(*state, ws, z, hooks); });
  std::thread t2([&] { b = import_room_zip(*state, ws, z, hooks); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const std::string& name : {*a, *b}) EXPECT_EQ(tree(room::room_dir(ws, name)).size(), 200u) << name;
  EXPECT_EQ(rooms().size(), 3u);
}

TEST_F(Archives, AnImportedRunFileWaitsForConfirmation) {
  const fs::path marker = tmp.path() / "ran";
  const std::string script = "#!run\ntouch '" + marker.string() + "'\n";
  const fs::path z = zip("run.zip");
  testing::make_zip(z, {{"直播间_R/s/go.open", script}, {"直播间_R/s/plain.open", "https://example.org\n"}});
  ASSERT_TRUE(import_room_zip(*state, ws, z, hooks));
  const fs::path folder = room::room_dir(ws, "R");
  std::vector<std::string> diag;
  auto log = [&](std::string l) { diag.push_back(std::move(l)); };
  EXPECT_FALSE(controller::run_quick_open_file(folder, "go.open", script, log));
  ASSERT_EQ(diag.size(), 1u);
  EXPECT_NE(diag[0].find("go.open"), std::string::npos);
  auto list = room::read_run_list(folder);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].section, "s");
  EXPECT_EQ((*list)[0].file, "go.open");

  // A list that cannot be read holds every run file of the room.
  write(folder / std::string(room::kRunListName), "{broken");
  EXPECT_TRUE(room::run_held(folder, "#!run\necho other\n"));
  ASSERT_TRUE(room::write_run_list(folder, *list));

  ASSERT_TRUE(room::confirm_run_file(folder, "s", "go.open"));
  EXPECT_TRUE(controller::run_quick_open_file(folder, "go.open", script, log));
  EXPECT_TRUE(velmora::testing::eventually([&] { return fs::exists(marker); }));
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(folder / std::string(room::kRunListName)));
}

}  // namespace
}  // namespace velmora::room_share

namespace velmora::room_share {
namespace {

// Holds an exclusive flock on a path, as a living import holds its folder.
class Held {
 public:
  explicit Held(const fs::path& p) : fd_(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) { ::flock(fd_, LOCK_EX); }
  ~Held() { ::close(fd_); }

 private:
  int fd_;
};

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// A kill during packing leaves our temporary archive and libzip's hidden one
// beside it; the next pack into that folder removes those of ended processes
// only.
TEST_F(Archives, PackTemporariesOfEndedProcessesGoBeforeTheNextPack) {
  make_demo_room(src_ws().string());
  const fs::path out = tmp.path() / "out";
  const std::string dead = std::to_string(testing::dead_pid());
  const std::string self = std::to_string(::getpid());
  for (const std::string& name : std::vector<std::string>{".velmora-pack-" + dead + "-abcdefghij.zip", ".velmora-pack-" + dead + "-abcdefghij.zip.Xy12Z9",
                                  ".velmora-pack-" + self + "-klmnopqrst.zip", ".velmora-pack-abcdefghij.zip", "mine.zip"})
    write(out / name, "left");
  ASSERT_TRUE(pack_room_to_path(room::room_dir(src_ws().string(), "演示"), nullptr, out / "room.zip"));
  EXPECT_EQ(names_in(out), (std::set<std::string>{".velmora-pack-" + self + "-klmnopqrst.zip",
                                                  ".velmora-pack-abcdefghij.zip", "mine.zip", "room.zip"}));

  // Killed packs at random moments leave nothing once the next pack ran.
  const fs::path dest = tmp.path() / "kills" / "room.zip";
  fs::create_directories(dest.parent_path());
  std::mt19937 rng(7);
  for (int k = 0; k < 20; ++k) {
    pid_t pid = ::fork();
    if (pid == 0) {
      for (;;) (void)pack_room_to_path(room::room_dir(src_ws().string(), "演示"), nullptr, dest);
    }
    ::usleep(std::uniform_int_distribution<useconds_t>(0, 20000)(rng));  // the kill's moment, at random
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ASSERT_TRUE(pack_room_to_path(room::room_dir(src_ws().string(), "演示"), nullptr, dest));
  EXPECT_EQ(names_in(dest.parent_path()), std::set<std::string>{"room.zip"});
}

// An import's temporary folder that no living import holds goes before the
// next import; a held one stays.
TEST_F(Archives, StaleImportFoldersGoBeforeTheNextImport) {
  write(fs::path(ws) / ".vl_room_import_旧" / "unpacked" / "直播间_旧" / "a.png", "left by a kill");
  write(fs::path(ws) / ".vl_room_import_忙" / "unpacked" / "x", "an import under way");
  Held busy(fs::path(ws) / ".vl_room_import_忙");
  const fs::path z = zip("n.zip");
  testing::make_zip(z, {{"直播间_N/a.txt", "a"}});
  ASSERT_TRUE(import_room_zip(*state, ws, z, hooks));
  EXPECT_EQ(leftovers(), std::vector<std::string>{".vl_room_import_忙"});
  EXPECT_EQ(tree(room::room_dir(ws, "N")), (Tree{{"a.txt", "a"}}));
}

// A room whose import was cut off after its folder appeared (its marker left,
// held by nobody) joins the room list at the next start or import; a listed
// one only loses its marker; one whose import is under way is left alone.
TEST_F(Archives, AnImportCutOffBeforeTheRoomListJoinsItLater) {
  for (const char* name : {"K", "L", "直播间1", "M"})
    write(room::room_dir(ws, name) / kImportPendingName, "");
  write(room::room_dir(ws, "K") / "a.txt", "k");
  Held busy(room::room_dir(ws, "M") / kImportPendingName);
  AppConfig config = state::load_app_config();
  finish_cut_off_imports(config);
  EXPECT_EQ(config.rooms, (std::vector<std::string>{"直播间1", "K", "L"}));
  EXPECT_EQ(state::load_app_config().rooms, config.rooms);
  for (const char* name : {"K", "L", "直播间1"}) EXPECT_FALSE(fs::exists(room::room_dir(ws, name) / kImportPendingName));
  EXPECT_TRUE(fs::exists(room::room_dir(ws, "M") / kImportPendingName));
  EXPECT_EQ(slurp(room::room_dir(ws, "K") / "a.txt"), "k");

  // The next import does the same with the AppState's list.
  write(room::room_dir(ws, "P") / kImportPendingName, "");
  const fs::path z = zip("n.zip");
  testing::make_zip(z, {{"直播间_N/a.txt", "a"}});
  ASSERT_TRUE(import_room_zip(*state, ws, z, hooks));
  EXPECT_EQ(rooms(), (std::vector<std::string>{"直播间1", "P", "N"}));
  EXPECT_EQ(state::load_app_config().rooms, rooms());
}

// When the room list cannot be saved, the arrived room goes again and the
// import fails: nothing is left that the list does not name.
TEST_F(Archives, AnImportWhoseRoomListCannotBeSavedLeavesNothing) {
  const fs::path z = zip("n.zip");
  testing::make_zip(z, {{"直播间_N/a.txt", "a"}});
  const fs::path per_user = state::app_json_path().parent_path();
  fs::remove_all(per_user);
  write(per_user, "a file where the per-user folder should be");
  auto r = import_room_zip(*state, ws, z, hooks);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("导入失败，设置无法保存：")) << r.error();
  EXPECT_FALSE(fs::exists(room::room_dir(ws, "N")));
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(rooms(), std::vector<std::string>{"直播间1"});
  EXPECT_EQ(list_changed.load(), 0);
}

// The workspace changes while an archive is unpacked (set_workspace run at the
// moment the room would appear), or is being moved then, or had changed
// before the unpacking began: the import answers why, no room of it is in
// either workspace, and the room list and app.json are as they were.
TEST_F(Archives, AnImportLandingAfterTheWorkspaceChangedLeavesNothingInEither) {
  const fs::path z = zip("n.zip");
  testing::make_zip(z, {{"直播间_N/直播间_N_大纲.md", "outline"}, {"直播间_N/s/a.png", "a"}});
  const std::string before_json = app_json();
  const std::string other = (tmp.path() / "other" / "ws").string();
  struct Case {
    const char* what;
    std::function<void()> meanwhile;  // at the landing rename
    std::function<void()> before;     // before the import starts
  };
  const Case cases[] = {
      {"changed while unpacking",
       [&] {
         auto moved = room::set_workspace(*state, other, room::default_room_hooks(*state));
         ASSERT_TRUE(moved) << moved.error();
       },
       nullptr},
      {"being moved then",
       [&] {
         auto lock = state->lock_main();
         state->workspace_moving = true;
       },
       nullptr},
      {"changed before", nullptr,
       [&] {
         auto moved = room::set_workspace(*state, other, room::default_room_hooks(*state));
         ASSERT_TRUE(moved) << moved.error();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.before) c.before();
    hooks.rename_dir = [&](const fs::path& from, const fs::path& to) {
      if (c.meanwhile) c.meanwhile();
      return room::rename_dir(from, to);
    };
    auto r = import_room_zip(*state, ws, z, hooks);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), room_share::kWorkspaceChangedText);
    for (const std::string& w : {ws, other}) {
      EXPECT_FALSE(fs::exists(room::room_dir(w, "N"))) << w;
      if (fs::exists(w))
        for (const auto& e : fs::directory_iterator(w))
          EXPECT_NE(e.path().filename().string().front(), '.') << e.path();  // no import folder left
    }
    EXPECT_EQ(rooms(), std::vector<std::string>{"直播间1"});
    auto saved = json::parse_strict(app_json());
    ASSERT_TRUE(saved);
    EXPECT_EQ(json::dump_compact(*saved->find("rooms")), R"(["直播间1"])");
    EXPECT_EQ(list_changed.load(), 0);
    // Back to the first workspace for the next case.
    {
      auto lock = state->lock_main();
      state->workspace_moving = false;
    }
    auto back = room::set_workspace(*state, ws, room::default_room_hooks(*state));
    ASSERT_TRUE(back) << back.error();
  }
  EXPECT_EQ(app_json(), before_json);
}

// Imports killed at the moment their room folder appeared and at random
// moments: after start-up's clean-up every room folder of the workspace is in
// the saved room list, whole, and no temporary folder is left.
TEST_F(Archives, AKilledImportEndsListedOrWithoutTrace) {
  const fs::path z = zip("n.zip");
  std::vector<testing::ZipEntry> entries;
  for (int i = 0; i < 50; ++i) entries.push_back({"直播间_N/s/f" + std::to_string(i), std::string(5000, 'a' + i % 26)});
  testing::make_zip(z, entries);
  std::mt19937 rng(11);
  int listed_after_kill = 0;
  for (int k = 0; k < 60; ++k) {
    const bool at_rename = k % 3 == 0;
    pid_t pid = ::fork();
    if (pid == 0) {
      ArrivalHooks dying = hooks;
      dying.rename_dir = [at_rename](const fs::path& from, const fs::path& to) -> Status {
        Status s = room::rename_dir(from, to);
        if (at_rename) ::kill(::getpid(), SIGKILL);
        return s;
      };
      (void)import_room_zip(*state, ws, z, dying);
      ::_exit(0);
    }
    if (!at_rename) {
      ::usleep(std::uniform_int_distribution<useconds_t>(0, 30000)(rng));  // the kill's moment, at random
      ::kill(pid, SIGKILL);
    }
    ::waitpid(pid, nullptr, 0);

    // Start-up.
    AppConfig config = state::load_app_config();
    remove_stale_import_folders(ws);
    const size_t before = config.rooms.size();
    finish_cut_off_imports(config);
    listed_after_kill += config.rooms.size() > before;
    EXPECT_TRUE(leftovers().empty()) << k;
    std::set<std::string> folders;
    for (auto& e : fs::directory_iterator(ws)) folders.insert(e.path().filename().string());
    std::set<std::string> listed;
    for (const auto& name : config.rooms) listed.insert("直播间_" + name);
    EXPECT_EQ(folders, listed) << k;
    for (const auto& name : config.rooms) {
      if (name == "直播间1") continue;
      EXPECT_EQ(tree(room::room_dir(ws, name) / "s").size(), 50u) << name;
      EXPECT_FALSE(fs::exists(room::room_dir(ws, name) / kImportPendingName)) << name;
    }
    auto lock = state->lock_main();
    state->config.rooms = config.rooms;
  }
  EXPECT_GT(listed_after_kill, 10);
}

}  // namespace
}  // namespace velmora::room_share
