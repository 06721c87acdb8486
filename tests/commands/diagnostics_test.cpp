/*
 * Checks the report builder and the diagnostic line log directly, without a dispatcher or
 * settings. The builder gets a filled-in record of facts, and its text is compared with stored
 * files byte for byte. The log is shared by the whole process, so its tests clear it on both
 * sides.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "commands/diag_log.h"
#include "commands/diagnostics_report.h"
#include "fakes/test_paths.h"

namespace velmora::commands {
namespace {

// Reads in binary so that line ends are compared as stored. A file that cannot be opened gives an
// empty text, which shows up as a mismatch in the comparison.
std::string read_golden(const std::string& name) {
  std::ifstream f(velmora::testing::data_dir() + "/" + name, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

DiagnosticsFacts sample_facts() {
  DiagnosticsFacts f;
  f.version = "0.1.0";
  f.os = "linux";
  f.arch = "x86_64";
  f.config_dir = "/home/op/.config/velmora";
  f.asr_provider = "whisper";
  f.voice_source = "minimax";
  return f;
}

TEST(DiagnosticsReport, MatchesTheGoldenTexts) {
  DiagnosticsFacts empty = sample_facts();
  EXPECT_EQ(build_diagnostics_report(empty), read_golden("diagnostics_empty.golden.txt"));

  DiagnosticsFacts full = sample_facts();
  // The second report differs from the first only by three key flags and the two logs.
  full.minimax_key = full.volcano_key = full.mimo_key = true;
  full.injection_log = {"move ret=1", "type ret=0 err=5"};
  full.frontend_log = {"line a", "line b"};
  EXPECT_EQ(build_diagnostics_report(full), read_golden("diagnostics_full.golden.txt"));
}

TEST(DiagnosticsReport, NamesThisSystem) {
  EXPECT_EQ(system_name(), "linux");
  EXPECT_FALSE(system_arch().empty());
#if defined(__x86_64__)
  EXPECT_EQ(system_arch(), "x86_64");
#endif
}

class DiagLogTest : public ::testing::Test {
 protected:
  void SetUp() override { diag_log_clear(); }
  void TearDown() override { diag_log_clear(); }
};

TEST_F(DiagLogTest, KeepsTheNewestEightyLinesExactlyAsGiven) {
  // Blanks at the ends and a wholly empty line must both survive, so the log may neither trim nor
  // skip.
  diag_log_push("  spaced \t");
  diag_log_push("");
  EXPECT_EQ(diag_log_lines(), (std::vector<std::string>{"  spaced \t", ""}));
  diag_log_clear();
  for (int i = 1; i <= 81; ++i) diag_log_push("push " + std::to_string(i));
  auto lines = diag_log_lines();
  ASSERT_EQ(lines.size(), 80u);
  EXPECT_EQ(lines.front(), "push 2");
  EXPECT_EQ(lines.back(), "push 81");
}

TEST_F(DiagLogTest, TakesPushesFromManyThreads) {
  std::vector<std::thread> threads;
  // Four threads push 500 lines each, 2000 in all, and 80 must remain. Which threads they come
  // from is left open.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) diag_log_push(std::to_string(t) + ":" + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  auto lines = diag_log_lines();
  ASSERT_EQ(lines.size(), 80u);
  // Each thread's lines keep their order inside the list.
  std::map<std::string, int> last;
  for (const auto& l : lines) {
    auto colon = l.find(':');
    int n = std::stoi(l.substr(colon + 1));
    auto key = l.substr(0, colon);
    // The first line seen of a thread is only recorded. Without this test, `last[key]` would start
    // at 0 and a first line numbered 0 would fail the comparison.
    if (last.count(key)) {
      EXPECT_GT(n, last[key]);
    }
    last[key] = n;
  }
}

}  // namespace
}  // namespace velmora::commands
