// The random-kill campaign (fakes/kill_campaign.h), short: a fixed seed and
// a few dozen rounds, so that every run of the suite kills the operator's
// commands, and edits their files and settings by hand, at new places of the
// same sequence. The long run with a seed of
// its own is bench/kill_campaign_bench.cpp.
#include <gtest/gtest.h>

#include <iostream>

#include "fakes/kill_campaign.h"
#include "fakes/env_guard.h"
#include "fakes/temp_dir.h"
#include "fakes/test_paths.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

TEST(KillCampaign, ARandomKillOfTheOperatorsCommandsAndHandEditsNeverLoseHideOrDoubleARoom) {
  TempDir root;
  std::optional<TempDir> other;
  struct stat a {}, b {};
  if (::stat(root.path().c_str(), &a) == 0 && ::stat("/dev/shm", &b) == 0 && a.st_dev != b.st_dev &&
      ::access("/dev/shm", W_OK) == 0)
    other.emplace("/dev/shm");
  const fs::path config = root.path() / "config";
  EnvGuard env{"XDG_CONFIG_HOME", config.c_str()};  // where the campaign looks for a move's record
  write(root.path() / "外部" / "图.png", "PNG");
  std::vector<std::string> workspaces = {(root.path() / "甲工作区").string(), (root.path() / "乙" / "工作区").string(),
                                         ((other ? other->path() : root.path()) / "丙工作区").string()};
  const unsigned seed = 20270317;
  KillCampaign campaign(command_child(), config, root.path() / "home", workspaces, root.path() / "外部" / "图.png", seed);
  const CampaignFigures f = campaign.run(100);
  for (const std::string& fault : f.faults) ADD_FAILURE() << fault;
  std::cout << "[ figures  ] seed " << seed << ": " << f.rounds << " rounds, " << f.kills << " kills, "
            << f.start_kills << " starts killed, " << f.hand_edits << " hand edits, " << f.commands
            << " commands answered; cut off: " << f.cut_off_done << " done, " << f.cut_off_undone << " not" << std::endl;
  for (const auto& [kind, n] : f.edit_kinds) std::cout << "[ figures  ] by hand: " << kind << " " << n << std::endl;
  EXPECT_GT(f.kills + f.start_kills, 30);
  EXPECT_GT(f.hand_edits, 5);
}

}  // namespace
}  // namespace velmora::testing
