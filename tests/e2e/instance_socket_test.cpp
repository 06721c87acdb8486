// Where the single-instance socket and start-up lock live: a folder only this
// user can write. What another user made or opened up in the shared folders
// (a folder, a socket, a file, a link) is passed over, never used.
#include "shell/instance_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "fakes/env_guard.h"
#include "fakes/temp_dir.h"

namespace velmora::shell {
namespace {

namespace fs = std::filesystem;

// The tests run as root, so any other uid would do to make a folder count as foreign.
constexpr uid_t kOtherUser = 65534;  // nobody

// A listening socket at `path`, as a program of that user would leave it.
void bind_socket(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // At most size - 1 bytes are copied into the zeroed struct, so the path always ends in a null
  // byte.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  ::listen(fd, 4);
  ::close(fd);  // the file stays: a socket nobody answers on
}

// Each case prepares a runtime folder and a shared folder, and names the folder instance_paths
// should settle on. The order shown by the cases is the runtime folder, then velmora-run-<uid> in
// the shared folder, then run below the user's config folder.
TEST(InstancePaths, AFolderOnlyThisUserCanWriteIsChosen) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's files need root to be made here";
  const std::string uid = std::to_string(::geteuid());
  struct Case {
    const char* what;
    // Makes the case's runtime folder and shared folder; answers the folder expected.
    std::function<fs::path(const fs::path& runtime, const fs::path& shared, const fs::path& user)> arrange;
  };
  const Case cases[] = {
      {"the runtime folder of this user",
       [](const fs::path& runtime, const fs::path&, const fs::path&) { return runtime; }},
      {"the runtime folder of another user",
       [&](const fs::path& runtime, const fs::path& shared, const fs::path&) {
         // The mode stays 0700, so the foreign owner is the only reason to pass this folder over.
         EXPECT_EQ(::chown(runtime.c_str(), kOtherUser, kOtherUser), 0);
         return shared / ("velmora-run-" + uid);
       }},
      {"a runtime folder others may enter",
       [&](const fs::path& runtime, const fs::path& shared, const fs::path&) {
         // Mode 0755 gives others no right to write, yet the folder is passed over: entering and
         // reading are already too much.
         fs::permissions(runtime, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
         return shared / ("velmora-run-" + uid);
       }},
      {"a runtime folder that is a link to a private folder",
       [&](const fs::path& runtime, const fs::path& shared, const fs::path&) {
         // The folder behind the link is private and owned by this user, so the link itself is
         // what rules it out.
         fs::rename(runtime, runtime.string() + "-real");
         fs::create_directory_symlink(runtime.string() + "-real", runtime);
         return shared / ("velmora-run-" + uid);
       }},
      {"another user's folder at the shared place, with a socket and a lock in it",
       [&](const fs::path& runtime, const fs::path& shared, const fs::path& user) {
         // Without a runtime folder the shared place is tried next, and what stands there decides
         // the outcome.
         fs::remove_all(runtime);
         const fs::path squat = shared / ("velmora-run-" + uid);
         fs::create_directory(squat);
         fs::permissions(squat, fs::perms::all);
         bind_socket(squat / "velmora-甲");
         testing::write(squat / "velmora-甲.start-lock", "1\n");
         // lchown changes the entry itself and would not follow a link.
         for (const fs::path& p : {squat / "velmora-甲", squat / "velmora-甲.start-lock", squat})
           EXPECT_EQ(::lchown(p.c_str(), kOtherUser, kOtherUser), 0);
         return user / "run";
       }},
      {"another user's socket at the shared place",
       [&](const fs::path& runtime, const fs::path& shared, const fs::path& user) {
         fs::remove_all(runtime);
         const fs::path squat = shared / ("velmora-run-" + uid);
         // Here the socket sits at the very name the folder would need, so no folder can be made
         // there.
         bind_socket(squat);
         EXPECT_EQ(::lchown(squat.c_str(), kOtherUser, kOtherUser), 0);
         return user / "run";
       }},
      {"a file of this user's at the shared place",
       [&](const fs::path& runtime, const fs::path& shared, const fs::path& user) {
         fs::remove_all(runtime);
         // The owner is right this time, but a regular file cannot hold the socket and the lock.
         testing::write(shared / ("velmora-run-" + uid), "");
         return user / "run";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    // The config folder is only named, not created, so in the cases that end at user/run
    // instance_paths has to make the whole chain of folders itself.
    const fs::path runtime = dir.path() / "runtime", shared = dir.path() / "tmp", config = dir.path() / "config";
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    fs::create_directory(shared);
    // Mode 1777, as on a usual /tmp: everyone may create entries, but only the owner of an entry
    // or of the folder, or root, may remove it. Set explicitly because the umask trims what
    // create_directory grants.
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    testing::EnvGuard env;
    env.set("XDG_RUNTIME_DIR", runtime.c_str());
    env.set("TMPDIR", shared.c_str());
    env.set("XDG_CONFIG_HOME", config.c_str());
    // Must run before instance_paths, which looks at the folders as arrange leaves them.
    const fs::path expected = c.arrange(runtime, shared, config / "velmora");
    auto paths = instance_paths("velmora-甲");
    ASSERT_TRUE(paths) << paths.error();
    EXPECT_EQ(paths->folder, expected.string());
    EXPECT_EQ(paths->socket, (expected / "velmora-甲").string());
    EXPECT_EQ(paths->lock, (expected / "velmora-甲.start-lock").string());
    // lstat does not follow links, so a link to a good folder would fail the S_ISDIR check.
    struct stat st{};
    ASSERT_EQ(::lstat(paths->folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    // 077 covers all rights of group and others: 0700 leaves 0, while 0755 would leave 055.
    EXPECT_EQ(st.st_mode & 077, 0u);
  }
}

// All three places are blocked at once: the runtime variable is unset, the shared name belongs to
// another user, and the config path is a regular file, so nothing can be created below it.
TEST(InstancePaths, NoPrivateFolderAnywhereSaysWhy) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's files need root to be made here";
  testing::TempDir dir;
  const fs::path shared = dir.path() / "tmp";
  fs::create_directory(shared);
  const fs::path squat = shared / ("velmora-run-" + std::to_string(::geteuid()));
  fs::create_directory(squat);
  EXPECT_EQ(::chown(squat.c_str(), kOtherUser, kOtherUser), 0);
  testing::write(dir.path() / "config", "");  // the per-user folder cannot be made
  testing::EnvGuard env;
  env.clear("XDG_RUNTIME_DIR");
  env.set("TMPDIR", shared.c_str());
  env.set("XDG_CONFIG_HOME", (dir.path() / "config").c_str());
  auto paths = instance_paths("velmora-甲");
  ASSERT_FALSE(paths);
  // The error has to name the refused folder together with the reason, so a user can tell which
  // one to put right.
  EXPECT_NE(paths.error().find(squat.string() + ": 属于另一个用户"), std::string::npos) << paths.error();
}

}  // namespace
}  // namespace velmora::shell
