/*
 * Runs settings loads and saves against a real folder, with SettingsEnv supplying paths, file
 * helpers and environment variables. Three names matter: app.json, app.json.tmp, which a save
 * writes before renaming it, and app.json.bad, which takes a file that could not be used. A load
 * falls back to the defaults when the file is no good and puts environment keys over stored ones;
 * a save wraps the API keys. The tests read the raw file with read_app_config to see what was
 * stored, because load_app_config unwraps the keys.
 */
#include "settings/settings_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "fakes/disk_full.h"
#include "fakes/read_only_mount.h"
#include "fakes/settings_env.h"
#include "lib/file_io.h"

namespace velmora::state {
namespace {

namespace fs = std::filesystem;
using SettingsFile = velmora::testing::SettingsEnv;

mode_t mode_of(const fs::path& p) {
  // EXPECT is used because ASSERT cannot return from a function that has a value; after a failed
  // stat the zeroed struct gives mode 0. The mask drops the file type and keeps the permission
  // bits.
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(SettingsFile, UndecodableFileIsSetAsideReplacingAnOlderOne) {
  const char* texts[] = {"", "\xEF\xBB\xBF{}", "{} trailing", R"({"subtitle_on":"yes"})",
                         R"({"rooms":[],"rooms":[]})", "{"};
  for (const char* text : texts) {
    put("app.json.bad", "older");
    put("app.json", text);
    EXPECT_EQ(load_app_config(), default_app_config()) << text;
    EXPECT_FALSE(fs::exists(file("app.json"))) << text;
    EXPECT_EQ(get("app.json.bad"), text);
  }
  // A set-aside that cannot be replaced: the move fails quietly, the defaults are used.
  fs::remove(file("app.json.bad"));
  fs::create_directories(file("app.json.bad") / "occupied");
  put("app.json", "{");
  EXPECT_EQ(load_app_config(), default_app_config());
  EXPECT_EQ(get("app.json"), "{");
}

TEST_F(SettingsFile, MissingUnreadableOrNonUtf8FileGivesDefaultsAndStays) {
  EXPECT_EQ(load_app_config(), default_app_config());
  EXPECT_FALSE(fs::exists(dir()));  // reading creates nothing

  // 0xE9 opens a three-byte UTF-8 sequence, but a quote follows, so the text is not valid UTF-8. A
  // load leaves such a file in place, unlike one that is UTF-8 but does not decode; moving it
  // waits until a save needs the name.
  const std::string latin1 = "{\"workspace\":\"caf\xE9\"}";
  put("app.json", latin1);
  EXPECT_EQ(load_app_config(), default_app_config());
  EXPECT_EQ(get("app.json"), latin1);
  EXPECT_FALSE(fs::exists(file("app.json.bad")));

  fs::remove(file("app.json"));
  fs::create_directories(file("app.json") / "inner");  // cannot be read as a file
  EXPECT_EQ(load_app_config(), default_app_config());
  EXPECT_TRUE(fs::is_directory(file("app.json")));
  EXPECT_FALSE(fs::exists(file("app.json.bad")));
}

// A save never writes over a settings file the reader could not read: the file
// is set aside as app.json.bad first, byte for byte.
TEST_F(SettingsFile, SaveSetsAnUnreadableFileAsideBeforeWriting) {
  const std::string latin1 = "{\"workspace\":\"/home/u/caf\xE9\",\"rooms\":[\"A\"]}";
  struct Case {
    const char* what;
    std::function<void()> make;
    std::function<void()> kept;
  };
  // The first case compares bytes. The pipe and the link have none to compare, so their type is
  // checked instead: the rename must move the link itself, not follow it.
  const Case cases[] = {
      {"one Latin-1 byte", [&] { put("app.json", latin1); },
       [&] { EXPECT_EQ(get("app.json.bad"), latin1); }},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(file("app.json").c_str(), 0600), 0); },
       [&] { EXPECT_TRUE(fs::is_fifo(file("app.json.bad"))); }},
      {"a dangling link", [&] { fs::create_symlink(dir() / "nowhere", file("app.json")); },
       [&] { EXPECT_TRUE(fs::is_symlink(file("app.json.bad"))); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir());
    fs::create_directories(dir());
    c.make();
    // The load has to come back for the pipe as well, though a plain blocking open for reading
    // would wait for a writer that does not exist.
    EXPECT_EQ(load_app_config(), default_app_config());
    AppConfig saved = default_app_config();
    saved.workspace = "/ws";
    ASSERT_TRUE(write_app_config_file(saved));
    c.kept();
    auto read = read_app_config(get("app.json"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->workspace, "/ws");
  }
  // A readable file is simply replaced; no set-aside appears.
  fs::remove_all(dir());
  ASSERT_TRUE(save_app_config(default_app_config()));
  ASSERT_TRUE(save_app_config(default_app_config()));
  EXPECT_FALSE(fs::exists(file("app.json.bad")));
}

TEST_F(SettingsFile, SaveFailsAndKeepsTheFileWhenItCannotBeSetAside) {
  const std::string latin1 = "{\"workspace\":\"caf\xE9\"}";
  put("app.json", latin1);
  fs::create_directories(file("app.json.bad") / "occupied");  // a rename cannot replace it
  EXPECT_FALSE(write_app_config_file(default_app_config()));
  EXPECT_EQ(get("app.json"), latin1);
  EXPECT_FALSE(fs::exists(file("app.json.tmp")));
}

// Standard error into a pipe while it lives: a full disk (a file-size limit)
// does not stop its lines, as it would stop a capture into a file.
class StderrPipe {
 public:
  StderrPipe() {
    EXPECT_EQ(::pipe(fds_), 0);
    // Descriptor 2 has to be copied before it is pointed at the pipe, or take() could not put it
    // back.
    saved_ = ::dup(2);
    ::dup2(fds_[1], 2);
  }
  // The text written so far (less than the pipe holds); ends the capture.
  std::string take() {
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(fds_[1]);
    std::string out;
    char buf[4096];
    // Descriptor 2 and fds_[1] were the two write ends. With both gone the read meets the end of
    // the text; with one still open it would wait for more.
    for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fds_[0]);
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

// A full disk: the save fails, each failure is one log line, and neither a
// temporary file nor a changed settings file is left.
TEST_F(SettingsFile, AFullDiskIsLoggedAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(save_app_config(default_app_config()));
  const std::string before = get("app.json");
  AppConfig changed = default_app_config();
  changed.workspace = "/elsewhere";
  StderrPipe captured;
  {
    testing::DiskFull full;
    EXPECT_FALSE(save_app_config(changed));
    auto r = write_app_config_file(changed);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("设置无法保存：")) << r.error();
  }
  const std::string err = captured.take();
  // Two failed saves, one through each function, give two lines, so neither function logs twice.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  EXPECT_EQ(err.rfind("[velmora] 设置未保存: ", 0), 0u) << err;
  EXPECT_EQ(get("app.json"), before);
  EXPECT_FALSE(fs::exists(file("app.json.tmp")));
  ASSERT_TRUE(save_app_config(changed));  // room again: the next save goes through
  EXPECT_EQ(read_app_config(get("app.json"))->workspace, "/elsewhere");
}

// The first start on a read-only home: the per-user folder cannot be made,
// and the log names that, not a missing file.
TEST_F(SettingsFile, AFolderThatCannotBeMadeIsTheCauseLogged) {
  // The parent is made read-only because dir() does not exist yet, and the save must fail at
  // creating it.
  testing::ReadOnlyMount read_only(dir().parent_path());
  if (!read_only.skip_reason().empty()) GTEST_SKIP() << read_only.skip_reason();
  StderrPipe captured;
  auto r = write_app_config_file(default_app_config());
  // Taken before the ASSERT below, so standard error is back in place even if that one returns
  // early.
  const std::string err = captured.take();
  ASSERT_FALSE(r);
  const std::string why = "建不了设置文件夹 " + dir().string() + "：" + files::os_reason_text(EROFS);
  EXPECT_EQ(r.error(), "设置无法保存：" + why);
  EXPECT_EQ(err, "[velmora] 设置未保存: " + why + "\n");
}

TEST_F(SettingsFile, EmptyObjectIsKeptAndReadsAsDefaults) {
  put("app.json", "{}");
  EXPECT_EQ(load_app_config(), default_app_config());
  EXPECT_EQ(get("app.json"), "{}");
}

TEST_F(SettingsFile, SavedKeysAreWrappedAndReadBack) {
  AppConfig c = default_app_config();
  c.workspace = "/ws/直播间";
  c.llm.deepseek_key = "sk-deep";
  c.llm.zhipu_key = "zp";
  c.llm.semantic_custom_key = "custom";
  ASSERT_TRUE(save_app_config(c));
  auto stored = read_app_config(get("app.json"));
  ASSERT_TRUE(stored);
  const LlmConfig& l = stored->llm;
  // read_app_config does not unwrap, so the stored form shows here. A blank key stays blank and is
  // not wrapped.
  for (const std::string* k : {&l.deepseek_key, &l.zhipu_key, &l.semantic_custom_key})
    EXPECT_EQ(k->rfind("enc:v1:", 0), 0u) << *k;
  for (const std::string* k : {&l.minimax_key, &l.aliyun_key, &l.volcano_key, &l.mimo_key}) EXPECT_EQ(*k, "");
  EXPECT_EQ(get("app.json").find("sk-deep"), std::string::npos);
  EXPECT_EQ(load_app_config(), c);
}

TEST_F(SettingsFile, HandTypedKeyIsUsedAndWrittenBackWrapped) {
  // A key without the enc:v1: prefix is taken as plain text, so a hand-edited file works, and the
  // next save replaces it with the wrapped form.
  put("app.json", R"({"llm":{"minimax_key":"typed-by-hand"}})");
  AppConfig c = load_app_config();
  EXPECT_EQ(c.llm.minimax_key, "typed-by-hand");
  ASSERT_TRUE(save_app_config(c));
  EXPECT_EQ(get("app.json").find("typed-by-hand"), std::string::npos);
  EXPECT_EQ(load_app_config().llm.minimax_key, "typed-by-hand");
}

TEST_F(SettingsFile, EnvironmentKeyReplacesInMemoryAndIsSavedBlank) {
  AppConfig stored = default_app_config();
  stored.llm.deepseek_key = "from-file";
  stored.llm.minimax_key = "mm-file";
  ASSERT_TRUE(save_app_config(stored));

  // Blanks around a value are kept, so the key in memory is exactly what the variable holds. A
  // value of blanks alone, the wide space U+3000 included, counts as not given, and the stored key
  // stays.
  set_env("DEEPSEEK_API_KEY", "  sk-env  ");
  set_env("MINIMAX_API_KEY", " \t\u3000");  // blanks only: not given
  AppConfig c = load_app_config();
  EXPECT_EQ(c.llm.deepseek_key, "  sk-env  ");
  EXPECT_EQ(c.llm.minimax_key, "mm-file");
  // A key that came from the environment is saved as an empty text, so once the variable is gone
  // the next load finds no key, not the older one.
  ASSERT_TRUE(save_app_config(c));
  auto file_config = read_app_config(get("app.json"));
  ASSERT_TRUE(file_config);
  EXPECT_EQ(file_config->llm.deepseek_key, "");  // the stored key is erased too
  EXPECT_EQ(file_config->llm.minimax_key.rfind("enc:v1:", 0), 0u);
  EXPECT_EQ(get("app.json").find("sk-env"), std::string::npos);
}

TEST_F(SettingsFile, EnvironmentVariableRules) {
  struct Case {
    const char* value;
    bool given;
  };
  // A lone 0xFF byte is not valid UTF-8 and counts as not given, like an unset or blank variable.
  const Case cases[] = {{nullptr, false}, {"", false}, {"  \n", false}, {"\u00A0\u3000", false},
                        {"k", true},      {" k ", true}, {"\xFF", false}};
  for (const auto& c : cases) {
    set_env("ZHIPU_API_KEY", c.value);
    EXPECT_EQ(env_var_nonempty("ZHIPU_API_KEY"), c.given) << (c.value ? c.value : "(unset)");
    std::string key = "stored";
    apply_api_key_env(key, "ZHIPU_API_KEY");
    EXPECT_EQ(key, c.given ? c.value : "stored");
  }
}

TEST_F(SettingsFile, SavedFileIsPrivateWhateverTheUmaskOrLeftovers) {
  // With no umask to take bits away, 0600 can come only from the save itself. The stale temporary
  // file matters because a mode passed to open applies to a newly created file and would leave an
  // existing one at 0666.
  const mode_t old_umask = ::umask(0);
  put("app.json", "{}");
  ::chmod(file("app.json").c_str(), 0644);
  put("app.json.tmp", "stale leftover");
  ::chmod(file("app.json.tmp").c_str(), 0666);
  ASSERT_TRUE(save_app_config(default_app_config()));
  EXPECT_EQ(mode_of(file("app.json")), 0600u);
  EXPECT_FALSE(fs::exists(file("app.json.tmp")));

  // A failed rename leaves the temporary file behind: it was created private too.
  fs::remove(file("app.json"));
  // A folder that is not empty makes the last rename fail after the temporary file has been
  // written in full, so its mode and text can be looked at.
  fs::create_directories(file("app.json") / "blocker");
  put("app.json.tmp", "stale leftover");
  ::chmod(file("app.json.tmp").c_str(), 0666);
  EXPECT_FALSE(write_app_config_file(default_app_config()));
  EXPECT_EQ(mode_of(file("app.json.tmp")), 0600u);
  EXPECT_TRUE(read_app_config(get("app.json.tmp")));
  ::umask(old_umask);
}

TEST_F(SettingsFile, FailedWrapStoresTheEmptyTextNeverTheKey) {
  AppConfig c = default_app_config();
  c.llm.aliyun_key = "secret-aliyun";
  // The plus turns the lambda into a plain function pointer, which is passed in as the wrap
  // function.
  auto failing = +[](std::string_view, const WrapKey&) -> Result<std::string> { return fail("no cipher"); };
  ::testing::internal::CaptureStderr();
  // A failed wrap does not fail the save: the key is stored blank, and the one log line names the
  // field without its value.
  ASSERT_TRUE(write_app_config_file(c, failing));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(get("app.json").find("secret-aliyun"), std::string::npos);
  auto back = read_app_config(get("app.json"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->llm.aliyun_key, "");
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("aliyun_key"), std::string::npos);
  EXPECT_EQ(err.find("secret-aliyun"), std::string::npos);
}

TEST_F(SettingsFile, SaveCreatesTheMissingPerUserFolder) {
  ASSERT_FALSE(fs::exists(dir()));
  ASSERT_TRUE(save_app_config(default_app_config()));
  EXPECT_EQ(get("app.json"), write_app_config_pretty(default_app_config()));
  EXPECT_EQ(app_json_path(), file("app.json"));
}

}  // namespace
}  // namespace velmora::state
