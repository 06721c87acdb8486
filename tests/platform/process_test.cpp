#include "fakes/eventually.h"
#include "platform/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "fakes/temp_dir.h"

namespace velmora::platform {
namespace {

TEST(Process, FeedsInputCollectsBothOutputsAndTheExitCode) {
  std::string big(1 << 20, 'x');  // more than a pipe holds: input and output must interleave
  auto r = run_process({"sh", "-c", "cat; echo oops >&2; exit 3"}, big);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, big);
  EXPECT_EQ(r.err, "oops\n");
}

TEST(Process, ArgumentsAreNeverReadByAShell) {
  auto r = run_process({"printf", "%s|", "a b", "$(echo x)", ";rm -rf /"});
  EXPECT_EQ(r.out, "a b|$(echo x)|;rm -rf /|");
}

TEST(Process, AMissingProgramIsNotStarted) {
  auto r = run_process({"velmora-no-such-program"});
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.exit_code, -1);
}

TEST(Process, ChildrenStartWithSigpipeAtItsDefault) {
  run_process({"true"});  // the first run makes this process ignore SIGPIPE
  auto r = run_process({"grep", "SigIgn", "/proc/self/status"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  unsigned long long mask = std::stoull(r.out.substr(r.out.find(':') + 1), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (13 - 1)), 0u) << r.out;
}

// The lifeline is descriptor 3 of the child, named in its environment; the
// child holds no other end of that pipe (a leaked write end would keep it from
// ever ending).
TEST(Process, TheLifelineIsTheChildsDescriptor3Alone) {
  ChildOptions o;
  o.discard_stdin = true;
  o.lifeline_env = "VELMORA_TEST_LIFELINE";
  // No time limit: the child ends by itself, however long its forks take.
  auto r = run_child({"/bin/sh", "-c",
                      "n=0; t=$(readlink /proc/$$/fd/3); "
                      "for f in /proc/$$/fd/*; do [ \"$(readlink $f)\" = \"$t\" ] && n=$((n+1)); done; "
                      "echo \"$VELMORA_TEST_LIFELINE $t $n\""},
                     o);
  EXPECT_TRUE(r.out.starts_with("3 pipe:[")) << r.out;
  EXPECT_TRUE(r.out.ends_with("] 1\n")) << r.out;
  o.lifeline_env.clear();
  r = run_child({"/bin/sh", "-c", "echo \"[$VELMORA_TEST_LIFELINE]\""}, o);
  EXPECT_EQ(r.out, "[]\n");
}


// A child keeps no descriptor of this process but those its spawn gives it,
// whichever way it is started: a listening socket and a file opened without
// close-on-exec (as the network library opens its sockets) stay behind. A
// browser started on the remote page would otherwise hold the LAN port after
// the program ended.
TEST(Process, ChildrenKeepNoDescriptorOfTheProgram) {
  velmora::testing::TempDir tmp;
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);  // no SOCK_CLOEXEC
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  const std::string file = (tmp / "held").string();
  int held = ::open(file.c_str(), O_CREAT | O_WRONLY, 0600);  // no O_CLOEXEC
  ASSERT_GE(held, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(listener, &st), 0);
  const std::string socket_name = "socket:[" + std::to_string(st.st_ino) + "]";

  // Each child lists the targets of its descriptors, one a line.
  const std::string list = "for f in /proc/$$/fd/*; do readlink \"$f\"; done";
  const std::string listed = (tmp / "listed").string();
  struct Case {
    const char* name;
    std::function<std::string()> targets;
  };
  const Case cases[] = {
      {"run_process", [&] { return run_process({"/bin/sh", "-c", list}).out; }},
      {"run_child", [&] { return run_child({"/bin/sh", "-c", list}, ChildOptions{}).out; }},
      {"run_child with a lifeline",
       [&] {
         ChildOptions o;
         o.lifeline_env = "VELMORA_TEST_LIFELINE";
         return run_child({"/bin/sh", "-c", list}, o).out;
       }},
      {"spawn_detached",
       [&] {
         const std::string script = list + " > '" + listed + ".tmp'; mv '" + listed + ".tmp' '" + listed + "'";
         if (!spawn_detached({"/bin/sh", "-c", script})) return std::string("not started");
         (void)velmora::testing::eventually([&] { return std::filesystem::exists(listed); });
         return velmora::testing::slurp(listed);
       }},
  };
  for (const Case& c : cases) {
    const std::string out = c.targets();
    EXPECT_FALSE(out.empty()) << c.name;
    EXPECT_EQ(out.find(socket_name), std::string::npos) << c.name << " kept the listening socket:\n" << out;
    EXPECT_EQ(out.find(file), std::string::npos) << c.name << " kept the file:\n" << out;
  }
  ::close(held);
  ::close(listener);
}

}  // namespace
}  // namespace velmora::platform

namespace velmora::platform {
namespace {

// A process that is gone or only waits to be reaped.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(Process, KillDescendantsEndsChildrenAndWhatTheyStarted) {
  velmora::testing::TempDir dir;
  const auto file = dir.path() / "孙进程";
  ASSERT_TRUE(spawn_detached({"sh", "-c", "sleep 1000 & echo $! > \"$1.part\" && mv \"$1.part\" \"$1\"; wait", "sh",
                              file.string()}));
  ASSERT_TRUE(velmora::testing::eventually([&] { return std::filesystem::exists(file); }));
  pid_t grandchild = 0;
  {
    std::ifstream in(file);
    in >> grandchild;
  }
  ASSERT_GT(grandchild, 0);
  EXPECT_FALSE(ended(grandchild));
  kill_descendants();
  EXPECT_TRUE(velmora::testing::eventually([&] { return ended(grandchild); }));
}

}  // namespace
}  // namespace velmora::platform
