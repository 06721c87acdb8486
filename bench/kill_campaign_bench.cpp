// The random-kill campaign (tests/fakes/kill_campaign.h) at length: hundreds
// of rounds of the operator's commands, each killed at a random file-system
// change, often followed by a hand edit of the settings or the room folders,
// then by a real start, the rooms compared with what the editor shows. Prints the seed (give it back with --seed to replay a run),
// the figures and every fault; exits 1 on a fault.
//
//   kill_campaign_bench [--rounds N] [--seed S] [--child PATH]
//
// The child defaults to tests/command_child beside this program's build folder.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include "fakes/kill_campaign.h"

namespace fs = std::filesystem;

namespace {

fs::path fresh_dir(const fs::path& base) {
  std::string tmpl = (base / "velmora-campaign-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return {};
  return tmpl;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 400;
  unsigned seed = std::random_device{}();
  fs::path child = fs::read_symlink("/proc/self/exe").parent_path() / "tests" / "command_child";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--seed") == 0) seed = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    if (std::strcmp(argv[i], "--child") == 0) child = argv[i + 1];
  }
  if (::access(child.c_str(), X_OK) != 0) {
    std::cerr << "no command_child at " << child << " (build the tests, or give --child)\n";
    return 2;
  }
  const fs::path root = fresh_dir(fs::temp_directory_path());
  // A third workspace on another file system when there is one: its moves copy.
  struct stat a {}, b {};
  fs::path other;
  if (::stat(root.c_str(), &a) == 0 && ::stat("/dev/shm", &b) == 0 && a.st_dev != b.st_dev &&
      ::access("/dev/shm", W_OK) == 0)
    other = fresh_dir("/dev/shm");
  const fs::path config = root / "config";
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  fs::create_directories(root / "外部");
  std::ofstream(root / "外部" / "图.png") << "PNG";
  const std::vector<std::string> workspaces = {(root / "甲工作区").string(), (root / "乙" / "工作区").string(),
                                               ((other.empty() ? root : other) / "丙工作区").string()};
  std::cout << "kill campaign: seed " << seed << ", " << rounds << " rounds, third workspace "
            << (other.empty() ? "on the same file system" : "on another file system (moves copy)") << std::endl;
  const auto began = std::chrono::steady_clock::now();
  velmora::testing::KillCampaign campaign(child.string(), config, root / "home", workspaces, root / "外部" / "图.png",
                                          seed);
  const velmora::testing::CampaignFigures f = campaign.run(rounds);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::cout << "rounds            " << f.rounds << "\n"
            << "kills in commands " << f.kills << "\n"
            << "kills in starts   " << f.start_kills << "\n"
            << "hand edits        " << f.hand_edits << "\n"
            << "commands answered " << f.commands << "\n"
            << "cut off, done     " << f.cut_off_done << "\n"
            << "cut off, not done " << f.cut_off_undone << "\n"
            << "faults            " << f.faults.size() << "\n"
            << "seconds           " << seconds << " (" << (f.rounds ? seconds * 1000 / f.rounds : 0)
            << " ms a round)" << std::endl;
  for (const auto& [kind, n] : f.edit_kinds) std::cout << "  by hand: " << kind << " " << n << "\n";
  for (const std::string& fault : f.faults) std::cout << "FAULT " << fault << std::endl;
  std::error_code ec;
  if (f.faults.empty()) {
    fs::remove_all(root, ec);
    if (!other.empty()) fs::remove_all(other, ec);
  } else {
    std::cout << "kept for a look: " << root << (other.empty() ? "" : " and " + other.string()) << std::endl;
  }
  return f.faults.empty() ? 0 : 1;
}
