// The sound-effect library against the loopback mock server and a private
// per-user folder: download order and events, refusals that leave nothing
// behind, and the list, lookup, add and delete rules.
#include "sfx/sfx_library.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fakes/fake_host.h"
#include "fakes/mock_http_server.h"
#include "fakes/operator_text.h"
#include "fakes/temp_dir.h"
#include "fakes/env_guard.h"
#include "fakes/disk_full.h"
#include "fakes/exfat_volume.h"
#include "lib/file_io.h"
#include "lib/json_value.h"

namespace velmora::sfx {
namespace {

namespace fs = std::filesystem;
using testing::MockHttpServer;
using testing::MockResponse;

using testing::slurp;
// Writes `bytes` to `p`, creating its folders.
void put(const fs::path& p, const std::string& bytes) { testing::write(p, bytes); }

// Sorting makes listings comparable, since directory order is unspecified. The order is by bytes,
// so "-1.mp3" comes before ".mp3" after the same stem. Hidden files are listed too, so a part file
// left behind breaks an exact match. A missing folder throws instead of giving an empty list.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Gives each test its own root folder and points the library at it through the environment,
// because the calls under test take no folder argument. The server runs for the whole test, and
// host_ collects the events that progress() turns into text.
class SfxLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into this buffer, so it has to be a mutable string and not a
    // literal.
    std::string tmpl = (fs::temp_directory_path() / "velmora-sfx-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    env_.set("XDG_CONFIG_HOME", (root_ / "config").string());
    env_.set("VELMORA_DOWNLOAD_SERVER", server_.url());
    env_.set("VELMORA_CA_FILE", nullptr);
    // Only the path is set here; the folder appears when put() or the library first writes into
    // it.
    dir_ = root_ / "config/velmora/sfx";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Stage and message of every progress event, in order.
  std::vector<std::string> progress() const {
    std::vector<std::string> out;
    for (const auto& e : host_.events()) {
      EXPECT_EQ(e.event, "sfx-setup://progress");
      auto v = json::parse_strict(e.payload);
      EXPECT_TRUE(v.has_value());
      std::string line;
      // A payload {"done":true,"msg":"x"} becomes "done=true;msg=x;". A member that is not a
      // string is read as a bool, so a numeric member would need a branch of its own.
      for (const auto& [k, m] : v->members()) {
        line += k + "=";
        line += m.is_string() ? m.as_string() : (m.as_bool() ? "true" : "false");
        line += ";";
      }
      out.push_back(line);
    }
    return out;
  }

  // Members are destroyed in reverse order, so the environment guard goes last, after the server
  // and the host.
  testing::EnvGuard env_;
  MockHttpServer server_;
  testing::FakeHost host_;
  fs::path root_;
  fs::path dir_;
};

// The second entry leaves out category and ms, and the third has a space in its file name to
// exercise URL escaping. The two raw strings join without a line break, which matters because the
// stored manifest is compared byte for byte.
const std::string kManifest =
    R"({"version":3,"sounds":[{"file":"a.mp3","name":"甲","category":"in","ms":120},)"
    R"({"file":"b.mp3","name":"乙"},{"file":"c d.wav","name":"丙","category":"out","ms":9}]})";

TEST_F(SfxLibrary, DownloadsMissingFilesThenTheManifestWithEventsInOrder) {
  // No route is set for a.mp3, and its content is unlike anything the server sends. The file has
  // to be skipped because it exists, without a look at its bytes.
  put(dir_ / "a.mp3", "already here");
  server_.on("/download/sfx/sfx_manifest.json", MockResponse::text(200, kManifest));
  server_.on("/download/sfx/b.mp3", MockResponse::text(200, "BBB"));
  server_.on("/download/sfx/c%20d.wav", MockResponse::text(200, "CCC"));

  auto r = download_sfx_library(host_, false);
  ASSERT_TRUE(r) << r.error();
  // The result counts the manifest's sounds, not the files fetched: two are downloaded here and
  // a.mp3 was already present. The progress numbers follow manifest positions in the same way, so
  // the first message is 2/3.
  EXPECT_EQ(*r, 3u);
  EXPECT_EQ(progress(), (std::vector<std::string>{
                            "done=false;msg=2/3 乙;ok=true;stage=下载音效;",
                            "done=false;msg=3/3 丙;ok=true;stage=下载音效;",
                            "done=true;msg=音效库就绪（3 个）;ok=true;stage=完成;",
                        }));
  std::vector<std::string> targets;
  for (const auto& rq : server_.requests()) targets.push_back(rq.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/download/sfx/sfx_manifest.json", "/download/sfx/b.mp3",
                                               "/download/sfx/c%20d.wav"}));
  EXPECT_EQ(slurp(dir_ / "a.mp3"), "already here");
  EXPECT_EQ(slurp(dir_ / "b.mp3"), "BBB");
  EXPECT_EQ(slurp(dir_ / "c d.wav"), "CCC");
  EXPECT_EQ(slurp(dir_ / "sfx_manifest.json"), kManifest);
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"a.mp3", "b.mp3", "c d.wav", "sfx_manifest.json"}));

  // With the manifest in place only a forced download asks again, and then
  // only for the manifest.
  server_.clear_requests();
  host_.clear_calls();
  // Zero means the call ended at the manifest on disk without counting its sounds; a forced call
  // over the same folder returns 3.
  ASSERT_EQ(*download_sfx_library(host_, false), 0u);
  EXPECT_EQ(server_.request_count(), 0u);
  auto again = download_sfx_library(host_, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 3u);
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(SfxLibrary, FailuresStopWhereTheyAreAndStoreNothingBroken) {
  // The header promises 1000 bytes but only the four of "half" arrive before the connection
  // closes, so the status is 200 and only the length shows the loss.
  MockResponse cut = MockResponse::text(200, "half");
  cut.content_length = 1000;
  cut.close_early = true;
  MockResponse moved = MockResponse::text(302, "<html>moved</html>");  // no Location
  MockResponse not_modified = MockResponse::text(304, "");
  // A null error means the text is checked by its prefix instead of in full. The files member is
  // the exact folder content expected after the failure.
  struct Case {
    const char* what;
    MockResponse manifest;
    MockResponse third;
    const char* error;
    std::vector<std::string> files;
  };
  const std::string three = R"({"sounds":[{"file":"1.mp3","name":"一"},{"file":"2.mp3","name":"二"},)"
                            R"({"file":"3.mp3","name":"三"}]})";
  const Case cases[] = {
      {"404 on the third", MockResponse::text(200, three), MockResponse::text(404, "gone"),
       "下载 3.mp3 失败：HTTP 404 Not Found", {"1.mp3", "2.mp3"}},
      {"302 without Location", MockResponse::text(200, three), moved, "下载 3.mp3 失败：HTTP 302 Found",
       {"1.mp3", "2.mp3"}},
      {"304", MockResponse::text(200, three), not_modified, "下载 3.mp3 失败：HTTP 304 Not Modified",
       {"1.mp3", "2.mp3"}},
      {"body cut short", MockResponse::text(200, three), cut, nullptr, {"1.mp3", "2.mp3"}},
      {"manifest 500", MockResponse::text(500, "x"), MockResponse::text(200, "x"),
       "下载音效清单失败：HTTP 500 Internal Server Error", {}},
      {"manifest 302", moved, MockResponse::text(200, "x"), "下载音效清单失败：HTTP 302 Found", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Sounds already on disk are skipped and would also show up in the listing, so the 1.mp3 and
    // 2.mp3 of one case must not reach the next.
    fs::remove_all(dir_);
    server_.on("/download/sfx/sfx_manifest.json", c.manifest);
    server_.on("/download/sfx/1.mp3", MockResponse::text(200, "one"));
    server_.on("/download/sfx/2.mp3", MockResponse::text(200, "two"));
    server_.on("/download/sfx/3.mp3", c.third);
    auto r = download_sfx_library(host_, true);
    ASSERT_FALSE(r);
    if (c.error) {
      EXPECT_EQ(r.error(), c.error);
    } else {
      // A broken download: the network's failure told in Chinese after the sound's name.
      EXPECT_TRUE(r.error().starts_with("下载 3.mp3 失败：下载中途断开了")) << r.error();
      EXPECT_FALSE(testing::has_english_word(testing::outside_brackets(r.error()))) << r.error();
    }
    // Finished sounds stay, but sfx_manifest.json must be absent. Its presence makes an unforced
    // download return at once, so storing it before the last sound would leave the library
    // incomplete with no retry.
    EXPECT_EQ(names_in(sfx_dir()), c.files);
  }
}

TEST_F(SfxLibrary, ManifestNamesThatLeaveTheFolderRefuseTheManifest) {
  const fs::path outside = root_ / "outside.mp3";
  // The raw string holds two backslashes, which JSON decodes to one, giving a\b.mp3. The last name
  // has no separator at all: two dots in a row are refused even inside a plain file name.
  const std::string bad_names[] = {"../x.mp3", outside.string(), R"(a\\b.mp3)", "", ".", "a..b.mp3"};
  // Any other path answers 200, so a sound wrongly requested would be stored and noticed instead
  // of failing with a 404.
  server_.set_fallback([](const testing::MockRequest&) { return MockResponse::text(200, "sound"); });
  for (const std::string& name : bad_names) {
    SCOPED_TRACE(name);
    // The valid ok.mp3 comes first to show that names are checked for the whole manifest before
    // any sound is fetched; one bad entry refuses the good one too.
    server_.on("/download/sfx/sfx_manifest.json",
               MockResponse::text(200, R"({"sounds":[{"file":"ok.mp3","name":"好"},{"file":")" + name +
                                           R"(","name":"坏"}]})"));
    server_.clear_requests();
    auto r = download_sfx_library(host_, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("清单解析失败：", 0), 0u) << r.error();
    EXPECT_EQ(server_.request_count(), 1u);  // nothing fetched beyond the manifest
    EXPECT_TRUE(names_in(sfx_dir()).empty());
  }
  EXPECT_FALSE(fs::exists(outside));
  // This is where "../x.mp3" would land when joined to the sfx folder.
  EXPECT_FALSE(fs::exists(root_ / "config/velmora/x.mp3"));

  // A repeated member is invalid too.
  server_.on("/download/sfx/sfx_manifest.json",
             MockResponse::text(200, R"({"sounds":[{"file":"a.mp3","file":"b.mp3","name":"x"}]})"));
  auto r = download_sfx_library(host_, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "清单解析失败：duplicate field `file`");
}

TEST_F(SfxLibrary, StartUpTaskReportsFailureAsEventAndNeedsAServer) {
  env_.set("VELMORA_DOWNLOAD_SERVER", nullptr);
  // The task returns no result, so the event is the only report of the failure. The mock server is
  // running, yet with the variable unset it must get no request.
  sfx_setup_task(host_);
  EXPECT_EQ(server_.request_count(), 0u);
  ASSERT_EQ(host_.events().size(), 1u);
  EXPECT_EQ(host_.events()[0].payload,
            R"({"done":true,"msg":"下载音效清单失败：未设置下载服务器（VELMORA_DOWNLOAD_SERVER）","ok":false,"stage":"失败"})");
}

TEST_F(SfxLibrary, ListMergesManifestAndFolder) {
  put(dir_ / "sfx_manifest.json", R"({"sounds":[{"file":"m.mp3","name":"清单"},{"file":"gone.mp3","name":"无"}]})");
  for (const char* f : {"m.mp3", "b.mp3", "A.wav", "a.ogg", "Boom.MP3", "notes.txt", ".x.mp3.part"}) put(dir_ / f, "x");
  SfxManifest m = sfx_list_helper();
  EXPECT_EQ(m.version, 0u);
  std::vector<std::string> files;
  for (const auto& s : m.sounds) files.push_back(s.file);
  // Manifest entries come first in their own order, even gone.mp3, which has no file. The
  // remaining sound files follow in byte order, capitals before small letters: A.wav, Boom.MP3,
  // a.ogg, b.mp3. The extension test ignores case, and m.mp3 is not listed twice.
  EXPECT_EQ(files, (std::vector<std::string>{"m.mp3", "gone.mp3", "A.wav", "Boom.MP3", "a.ogg", "b.mp3"}));
  EXPECT_EQ(m.sounds[0].category, "any");
  EXPECT_FALSE(m.sounds[0].user);
  EXPECT_EQ(m.sounds[3], (SfxItem{"Boom.MP3", "Boom", "any", 0, true}));
  EXPECT_EQ(json::dump_compact(json::write_value(m.sounds[3])),
            R"({"file":"Boom.MP3","name":"Boom","category":"any","ms":0,"user":true})");

  // An unreadable manifest: every sound file is a user sound.
  put(dir_ / "sfx_manifest.json", "{not json");
  m = sfx_list_helper();
  EXPECT_EQ(m.version, 0u);
  // The five are m.mp3, now a user sound, and the four found only in the folder; gone.mp3 existed
  // only in the manifest and drops out.
  ASSERT_EQ(m.sounds.size(), 5u);
  for (const auto& s : m.sounds) EXPECT_TRUE(s.user) << s.file;
}

TEST_F(SfxLibrary, LookupAddAndDelete) {
  put(dir_ / "ok.mp3", "x");
  put(dir_ / "a..b.mp3", "x");
  EXPECT_EQ(sfx_file_helper("ok.mp3"), dir_ / "ok.mp3");
  // a..b.mp3 exists, and ../sfx/ok.mp3 resolves to a real file, so those two are refused for their
  // names. missing.mp3 is a valid name that fails only because there is no such file.
  for (const char* bad : {"a..b.mp3", "../sfx/ok.mp3", "x/ok.mp3", "x\\ok.mp3", "", ".", "missing.mp3"})
    EXPECT_EQ(sfx_file_helper(bad), std::nullopt) << bad;

  put(root_ / "in/Ding.WAV", "ding");
  put(dir_ / "Ding.wav", "old");
  put(dir_ / "Ding-1.wav", "old");
  auto added = add_sfx((root_ / "in/Ding.WAV").string());
  ASSERT_TRUE(added) << added.error();
  // The extension is lowered to .wav before the search for a free name. Ding.wav and Ding-1.wav
  // are taken, so the number goes on to 2.
  EXPECT_EQ(*added, "Ding-2.wav");
  EXPECT_EQ(slurp(dir_ / "Ding-2.wav"), "ding");
  EXPECT_EQ(slurp(dir_ / "Ding.wav"), "old");
  put(root_ / "in/x.flac", "f");
  EXPECT_EQ(add_sfx((root_ / "in/x.flac").string()).error(), "请选音频文件（mp3/wav/m4a/ogg/aac）");
  // std::filesystem treats ".mp3" as a stem without an extension. The file was never created, so
  // the type check comes before the source is opened.
  EXPECT_EQ(add_sfx((root_ / "in/.mp3").string()).error(), "请选音频文件（mp3/wav/m4a/ogg/aac）");
  auto missing = add_sfx((root_ / "in/none.mp3").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("复制失败：", 0), 0u);
  EXPECT_FALSE(fs::exists(dir_ / "none.mp3"));

  // Deleting a name that is not in the folder still removes its entries.
  put(dir_ / "sfx_manifest.json",
      R"({"version":2,"sounds":[{"file":"ghost.mp3","name":"鬼"},{"file":"ok.mp3","name":"好","extra":1}]})");
  ASSERT_TRUE(del_sfx("ghost.mp3"));
  // The list is written anew from the parsed entries: missing fields gain their defaults, and the
  // unknown "extra" is dropped.
  EXPECT_EQ(slurp(dir_ / "sfx_manifest.json"),
            "{\n  \"version\": 2,\n  \"sounds\": [\n    {\n      \"file\": \"ok.mp3\",\n      \"name\": \"好\",\n"
            "      \"category\": \"any\",\n      \"ms\": 0,\n      \"user\": false\n    }\n  ]\n}");
  ASSERT_TRUE(del_sfx("ok.mp3"));
  EXPECT_FALSE(fs::exists(dir_ / "ok.mp3"));
  // A full disk: the list cannot drop the sound, and the answer says so.
  put(dir_ / "sfx_manifest.json", R"({"version":2,"sounds":[{"file":"full.mp3","name":"满"}]})");
  put(dir_ / "full.mp3", "f");
  {
    testing::DiskFull full;
    auto refused = del_sfx("full.mp3");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "删除失败：" + files::os_reason_text(EFBIG));
  }
  // A failed rewrite must leave the previous list readable with its entry still in it.
  EXPECT_NE(slurp(dir_ / "sfx_manifest.json").find("full.mp3"), std::string::npos);
  // A name that is not allowed removes nothing outside the folder.
  put(root_ / "config/velmora/keep.mp3", "keep");
  // The call succeeds even for a refused name, so only the surviving file shows that nothing
  // outside was touched.
  ASSERT_TRUE(del_sfx("../keep.mp3"));
  EXPECT_TRUE(fs::exists(root_ / "config/velmora/keep.mp3"));
}


// A sound lands by a move that never replaces and needs no hard links; the
// same on a real exFAT volume (the per-user folder on one).
TEST_F(SfxLibrary, AddingASoundNeedsNoHardLinks) {
  put(root_ / "in/叮.mp3", "ding");
  put(dir_ / "叮.mp3", "old");
  files::FileCalls unsupported = files::system_file_calls();
  // The replacements return the error number as their result. With this move and hard links both
  // refused, add_sfx has to fall back to the plain rename, which by itself would overwrite an
  // existing target; 叮.mp3 must still keep "old".
  unsupported.rename_noreplace = [](const fs::path&, const fs::path&) { return EINVAL; };
  unsupported.link = [](const fs::path&, const fs::path&) { return EPERM; };
  auto added = add_sfx((root_ / "in/叮.mp3").string(), unsupported);
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(*added, "叮-1.mp3");
  EXPECT_EQ(slurp(dir_ / "叮-1.mp3"), "ding");
  EXPECT_EQ(slurp(dir_ / "叮.mp3"), "old");
  // No space for the name: refused, nothing left behind (no claim, no part file).
  files::FileCalls full = unsupported;
  full.rename = [](const fs::path&, const fs::path&) { return ENOSPC; };
  auto refused = add_sfx((root_ / "in/叮.mp3").string(), full);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "复制失败：" + files::os_reason_text(ENOSPC));
  // 叮.mp3 and 叮-1.mp3 were taken before the refused call, so a claim left behind would appear here
  // as a third name.
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"叮-1.mp3", "叮.mp3"}));

  testing::ExfatVolume exfat;
  // The skip comes this late so that the checks with replaced file calls run even where no exFAT
  // volume can be had.
  if (!exfat.skip_reason().empty()) GTEST_SKIP() << exfat.skip_reason();
  fs::create_directories(exfat.path() / "config");
  // The library now works on the volume, while dir_ still names the old folder; hence the separate
  // dir below.
  env_.set("XDG_CONFIG_HOME", (exfat.path() / "config").string());
  const fs::path dir = exfat.path() / "config/velmora/sfx";
  fs::create_directories(dir);
  for (const char* expected : {"叮.mp3", "叮-1.mp3"}) {
    auto r = add_sfx((root_ / "in/叮.mp3").string());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, expected);
  }
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"叮-1.mp3", "叮.mp3"}));
}

}  // namespace
}  // namespace velmora::sfx
