#include "platform/process.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velmora::platform
