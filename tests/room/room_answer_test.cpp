/*
 * Runs a fixture workspace through the outline, settings and state readers, builds the answer from
 * their results and compares its JSON with a golden file.
 */
#include "room/room_answer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "room/material_state_file.h"
#include "room/outline.h"
#include "room/room_paths.h"
#include "room/room_settings_file.h"
#include "fakes/temp_dir.h"
#include "fakes/test_paths.h"

namespace velmora::room {
namespace {

namespace fs = std::filesystem;
using testing::data_file;
using testing::TempDir;

TEST(RoomAnswer, FixtureWorkspaceAnswersTheGoldenJson) {
  TempDir ws;
  // The test works on a copy because loading the states can save the state file again.
  fs::copy(fs::path(velmora::testing::data_dir()) / "answer_ws", ws.path(), fs::copy_options::recursive);
  AppConfig cfg;
  RoomAnswerSource src;
  src.name = "演示";
  src.workspace = ws.str();
  src.rooms = {"直播间1", "演示"};
  src.sections = parse_room_outline(ws.str(), "演示").sections;
  src.settings = read_room_settings(ws.str(), "演示", cfg);
  src.toggle_all_hotkey = cfg.toggle_all_hotkey;
  src.toggle_shown_hotkey = cfg.toggle_shown_hotkey;
  const MaterialStates states = load_room_state(ws.str(), "演示");

  const std::string answer = write_room_answer(build_room_answer(src, states));
  if (std::getenv("VELMORA_REGENERATE_GOLDEN")) {
    std::string text = answer;
    // The temporary path differs between runs, so the golden file holds {WS} in its place.
    for (auto p = text.find(ws.str()); p != std::string::npos; p = text.find(ws.str())) text.replace(p, ws.str().size(), "{WS}");
    std::ofstream(fs::path(velmora::testing::data_dir()) / "answer_golden.json", std::ios::binary) << text << "\n";
  }
  // The stored text ends in a line break that the answer lacks, so it is stripped before
  // comparing.
  std::string golden = data_file("answer_golden.json");
  while (!golden.empty() && golden.back() == '\n') golden.pop_back();
  // The 4 is the length of the placeholder {WS}.
  for (auto p = golden.find("{WS}"); p != std::string::npos; p = golden.find("{WS}")) golden.replace(p, 4, ws.str());
  EXPECT_EQ(answer, golden);
}

}  // namespace
}  // namespace velmora::room
