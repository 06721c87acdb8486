#include "lib/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <future>
#include <fstream>

#include "fakes/operator_text.h"
#include "fakes/temp_dir.h"

namespace velmora::files {
namespace {

namespace fs = std::filesystem;

TEST(FileIo, ReadsOnlyRegularFiles) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path();
  fs::create_directories(dir / "folder");
  std::ofstream(dir / "text.md", std::ios::binary) << "大纲\n";
  fs::create_symlink(dir / "text.md", dir / "link.md");
  ASSERT_EQ(::mkfifo((dir / "pipe.md").c_str(), 0600), 0);

  EXPECT_EQ(read_regular_file(dir / "text.md"), "大纲\n");
  EXPECT_EQ(read_regular_file(dir / "link.md"), "大纲\n");
  EXPECT_EQ(read_regular_file(dir / "folder"), std::nullopt);
  EXPECT_EQ(read_regular_file(dir / "missing.md"), std::nullopt);
  // A pipe standing where a room file belongs must not block the reader.
  EXPECT_EQ(read_regular_file(dir / "pipe.md"), std::nullopt);
}


// A move that never replaces, without hard links: what each answer of the
// file system leads to. Where renameat2 lacks RENAME_NOREPLACE (EINVAL on
// exFAT, vfat and some network shares; ENOSYS, ENOTSUP elsewhere) a file
// claims the name and is renamed over its claim; a folder is renamed after a
// check (a rename only ever replaces an empty folder).
TEST(FileIo, MoveNoReplaceTable) {
  struct Case {
    const char* what;
    bool folder;      // the source is a folder
    bool taken;       // something stands at the target
    int noreplace;    // what renameat2 answers (0: the real call)
    int rename_err;   // what rename answers (0: the real call)
    int expected;
  };
  const Case cases[] = {
      {"file, renameat2 works", false, false, 0, 0, 0},
      {"file, target taken", false, true, 0, 0, EEXIST},
      {"file, renameat2 unsupported (EINVAL)", false, false, EINVAL, 0, 0},
      {"file, renameat2 unsupported (ENOSYS)", false, false, ENOSYS, 0, 0},
      {"file, renameat2 unsupported (ENOTSUP)", false, false, ENOTSUP, 0, 0},
      {"file, unsupported, target taken", false, true, EINVAL, 0, EEXIST},
      {"file, unsupported, the rename over the claim finds no space", false, false, EINVAL, ENOSPC, ENOSPC},
      {"file, another refusal is answered as it is", false, false, EXDEV, 0, EXDEV},
      {"folder, unsupported", true, false, EINVAL, 0, 0},
      {"folder, unsupported, target taken by an empty folder", true, true, EINVAL, 0, EEXIST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir tmp;
    const fs::path from = tmp.path() / "from", to = tmp.path() / "to";
    if (c.folder) {
      fs::create_directories(from / "inside");
      if (c.taken) fs::create_directories(to);
    } else {
      std::ofstream(from) << "new";
      if (c.taken) std::ofstream(to) << "theirs";
    }
    FileCalls calls = system_file_calls();
    const FileCalls& real = system_file_calls();
    if (c.noreplace) calls.rename_noreplace = [&](const fs::path&, const fs::path&) { return c.noreplace; };
    if (c.rename_err) calls.rename = [&](const fs::path&, const fs::path&) { return c.rename_err; };
    else calls.rename = real.rename;
    EXPECT_EQ(move_no_replace(from, to, calls), c.expected);
    if (c.expected == 0) {
      EXPECT_FALSE(fs::exists(from));
      EXPECT_TRUE(c.folder ? fs::is_directory(to / "inside") : testing::slurp(to) == "new");
    } else {
      EXPECT_TRUE(fs::exists(from));  // nothing moved
      if (c.taken) EXPECT_TRUE(c.folder ? fs::is_empty(to) : testing::slurp(to) == "theirs");
      else EXPECT_FALSE(fs::exists(fs::symlink_status(to)));  // no claim left behind
    }
  }
}


// Every errno the system can answer is told in Chinese, with what to do, and
// never as the platform's bare English (a save refused with "Invalid
// argument", a copy with "No such file or directory"). The ones an operator
// meets on a file have a text of their own; any other keeps the platform's
// words in brackets after a system-error text. Texts are embedded in the
// callers' sentences: no full stop at the end.
TEST(FileIo, EveryErrnoIsToldInChineseWithWhatToDo) {
  using testing::has_cjk, testing::has_english_word, testing::outside_brackets;
  const int own[] = {EIO,    EROFS,  ENOSPC,    EDQUOT, EACCES,   EPERM,   ENOENT,       ENOTDIR,
                     EISDIR, ENAMETOOLONG, EEXIST, ENOTEMPTY, EXDEV, EMFILE, ENFILE, ELOOP,
                     EBUSY,  ETXTBSY, EFBIG,   ESTALE, ETIMEDOUT, ENOTCONN, EINVAL, ENODEV,
                     ENXIO,  ENOMEM, ENOTSUP, EAGAIN, EINTR,  EMLINK, ECONNRESET, ECONNABORTED,
                     ENETDOWN, ENETUNREACH, EHOSTUNREACH, EHOSTDOWN};
  std::vector<int> all;
  for (int err = 0; err < 200; ++err) all.push_back(err);
  all.push_back(-1);
  all.push_back(100000);
  for (int err : all) {
    const std::string text = os_reason_text(err);
    SCOPED_TRACE("errno " + std::to_string(err) + ": " + text);
    EXPECT_TRUE(has_cjk(text));
    EXPECT_FALSE(has_english_word(outside_brackets(text)));
    EXPECT_NE(text.find("请"), std::string::npos);  // what to do
    EXPECT_FALSE(text.ends_with("。"));
    EXPECT_EQ(os_reason_text(std::error_code(err, std::generic_category())), text);
    const bool specific = std::find(std::begin(own), std::end(own), err) != std::end(own);
    if (specific) {
      EXPECT_FALSE(text.starts_with("系统错误"));
      EXPECT_FALSE(has_english_word(text));
    } else {
      EXPECT_TRUE(text.starts_with("系统错误"));
      EXPECT_NE(text.find(std::string("（") + std::strerror(err)), std::string::npos);
    }
  }
  // A code of another kind than the system's.
  const std::string other = os_reason_text(std::make_error_code(std::future_errc::broken_promise));
  EXPECT_TRUE(has_cjk(other)) << other;
  EXPECT_FALSE(has_english_word(outside_brackets(other))) << other;
  // Through the core reader, as an operator meets them.
  testing::TempDir tmp;
  fs::create_directories(tmp.path() / "folder");
  for (const fs::path& p : {tmp.path() / "missing.md", tmp.path() / "folder"}) {
    auto read = read_regular_file_or_error(p);
    ASSERT_FALSE(read);
    EXPECT_TRUE(has_cjk(read.error())) << read.error();
    EXPECT_FALSE(has_english_word(outside_brackets(read.error()))) << read.error();
  }
}

}  // namespace
}  // namespace velmora::files
