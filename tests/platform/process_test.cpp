#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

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
  o.time_limit = std::chrono::seconds(20);
  auto r = run_child({"/bin/sh", "-c",
                      "n=0; t=$(readlink /proc/$$/fd/3); "
                      "for f in /proc/$$/fd/*; do [ \"$(readlink $f)\" = \"$t\" ] && n=$((n+1)); done; "
                      "echo \"$VELMORA_TEST_LIFELINE $t $n\""},
                     o);
  EXPECT_FALSE(r.timed_out);
  EXPECT_TRUE(r.out.starts_with("3 pipe:[")) << r.out;
  EXPECT_TRUE(r.out.ends_with("] 1\n")) << r.out;
  o.lifeline_env.clear();
  r = run_child({"/bin/sh", "-c", "echo \"[$VELMORA_TEST_LIFELINE]\""}, o);
  EXPECT_EQ(r.out, "[]\n");
}

}  // namespace
}  // namespace velmora::platform
