/*
 * Covers the JSON file that holds each item's visibility, position, size, origin and layouts,
 * keyed by item key. Parsing and rendering are tested on strings first, then loading and saving in
 * a temporary workspace. Loading can also write: absolute origins are made relative to the room
 * folder and the file is saved again. A golden file pins the rendered bytes, so a change of member
 * order, indentation or escaping shows up as a failure.
 */
#include "room/material_state_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <limits>

#include "fakes/test_paths.h"
#include "room/room_paths.h"
#include "fakes/temp_dir.h"

namespace velmora::room {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TempDir;
using testing::write;

TEST(MaterialStateFile, LenientMembersStrictValues) {
  // Members left out keep their defaults and an unknown member is ignored, so a partial entry
  // still loads.
  auto only_visible = read_material_state(R"({"开场/a.png": {"visible": true, "extra": 1}})");
  ASSERT_TRUE(only_visible);
  const MaterialState& s = only_visible->at("开场/a.png");
  EXPECT_TRUE(s.visible);
  EXPECT_FALSE(s.pos || s.size || s.orig);
  EXPECT_TRUE(s.layouts.empty());

  // One bad value fails the whole text. A layout needs four numbers and a position two, and each
  // must be an integer that fits 32 bits: 4294967296 is 2^32, so it is refused. A repeated member
  // is refused too, since either value could be meant.
  for (const char* bad : {R"({"k": {"layouts": {"L": [1, 2, 3]}}})", R"({"k": {"pos": [1, 2, 3]}})",
                          R"({"k": {"size": [1, 2.5]}})", R"({"k": {"pos": [1, 4294967296]}})",
                          R"({"k": {"visible": true, "visible": false}})", R"([])", R"({"k": 1})"})
    EXPECT_FALSE(read_material_state(bad)) << bad;
}

TEST(MaterialStateFile, WritesEveryMemberAndReadsBack) {
  MaterialStates states;
  MaterialState full;
  full.visible = true;
  full.pos = {{-10, 20}};
  full.size = {{640, 360}};
  full.orig = "开场/a.png";
  full.layouts["x|y"] = {1, 2, 3, 4};
  states["开场/a.png"] = full;
  // A state with nothing set still gets an entry with each member written out, which the search
  // below looks for.
  states["开场/§状态"] = MaterialState{};
  const std::string text = render_material_states(states);
  EXPECT_NE(text.find("\"visible\": false,\n    \"pos\": null,\n    \"size\": null,\n    \"orig\": null,\n    "
                      "\"layouts\": {}"),
            std::string::npos)
      << text;
  auto back = read_material_state(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, states);
  EXPECT_EQ(render_material_states({}), "{}");
}

TEST(MaterialStateFile, LoadRebasesAbsoluteOriginsOnce) {
  TempDir ws;
  const auto room = room_dir(ws.str(), "r");
  const auto file = state_json_path(ws.str(), "r");
  const std::string inside = (room / "开场" / "a.png").string();
  // This lies outside the workspace, so the relative form needs two steps up: one out of the room
  // folder and one out of the workspace.
  const std::string beside = (ws.path().parent_path() / "Videos" / "v.mp4").string();
  // The raw strings break off just inside the JSON quotes, so each path lands between them. The
  // third origin is relative already and has to stay as it is.
  write(file, R"({"a": {"orig": ")" + inside + R"("}, "b": {"orig": ")" + beside +
                  R"("}, "c": {"orig": "../x.png"}})");
  auto states = load_room_state(ws.str(), "r");
  EXPECT_EQ(states["a"].orig, "开场/a.png");
  EXPECT_EQ(states["b"].orig, "../../Videos/v.mp4");
  EXPECT_EQ(states["c"].orig, "../x.png");
  const std::string saved = slurp(file);
  // The rebased states must be on disk already, as nothing but the load has run since the file was
  // written.
  EXPECT_EQ(*read_material_state(saved), states);

  // Nothing absolute left: a second load writes nothing.
  auto before = std::filesystem::last_write_time(file);
  write(file, saved);
  // Moving the time back an hour makes a rewrite visible even if the file system keeps coarse
  // times. The stamp is then read back, because the stored time may be rounded.
  std::filesystem::last_write_time(file, before - std::chrono::hours(1));
  auto stamp = std::filesystem::last_write_time(file);
  EXPECT_EQ(load_room_state(ws.str(), "r"), states);
  EXPECT_EQ(std::filesystem::last_write_time(file), stamp);
}

TEST(MaterialStateFile, BrokenOrMissingFileIsEmptyAndStays) {
  TempDir ws;
  EXPECT_TRUE(load_room_state(ws.str(), "r").empty());
  write(state_json_path(ws.str(), "r"), "{broken");
  EXPECT_TRUE(load_room_state(ws.str(), "r").empty());
  // The load answers with no states but must not save that answer, or the unreadable text would be
  // lost.
  EXPECT_EQ(slurp(state_json_path(ws.str(), "r")), "{broken");
}

TEST(MaterialStateFile, RelativePaths) {
  struct Case {
    const char* base;
    const char* path;
    const char* want;
  };
  // With two absolute paths the result climbs out of the base as far as needed: from /w/r to /v/a
  // takes two steps. Single dots, doubled slashes and a trailing slash do not count as parts. If
  // the base is absolute and the path relative, or the reverse, the path comes back unchanged.
  for (const Case& c : std::initializer_list<Case>{{"/w/r", "/w/r/s/a.png", "s/a.png"},
                                                  {"/w/r", "/w/x/a.png", "../x/a.png"},
                                                  {"/w/r", "/w", ".."},
                                                  {"/w/r", "/v/a", "../../v/a"},
                                                  {"/w/r", "rel/a", "rel/a"},
                                                  {"w/r", "/abs", "/abs"},
                                                  {"a/../b", "a/c/d", "a/c/d"},
                                                  {"./r", "x/y", "x/../y"},
                                                  {"/w/r", "/w/./r/s/a.png", "s/a.png"},
                                                  {"/w/r/.", "/w//r/s/", "s"}})
    EXPECT_EQ(relative_path(c.base, c.path), c.want) << c.base << " " << c.path;
}

// The states of a room that saw every kind of entry: item keys in Chinese,
// with "§", quotes, control characters and bytes that are not UTF-8; 32-bit
// extremes; several layouts. The file's bytes stay as they were written.
MaterialStates golden_states() {
  MaterialStates states;
  MaterialState full;
  full.visible = true;
  full.pos = {{std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()}};
  full.size = {{1920, 1080}};
  full.orig = "../素材库/片头 \"终版\".mp4";
  full.layouts["开场/a.png|开场/b.png"] = {-1, 0, 640, 360};
  full.layouts["开场/a.png"] = {10, 20, 30, 40};
  states["0001 开场/片头.mp4"] = full;
  states["0001 开场/§只有说明"] = MaterialState{};
  MaterialState odd;
  // Two bytes that never occur in UTF-8, then a control character and a tab, so the writer has to
  // deal with each inside a value.
  odd.orig = std::string("bad\xff\xfe utf8\x01\t");
  odd.size = {{0, -5}};
  // The key ends in a byte that starts a two-byte character whose second byte is absent.
  states[std::string("怪\"名\\\n\x7f\xc3")] = odd;
  // Thirty plain entries spread over four folders: k = 7 gives 段落3/素材7.png, visible, at (7, -7).
  for (int k = 0; k < 30; ++k) {
    MaterialState s;
    s.visible = k % 2;
    s.pos = {{k, -k}};
    states["段落" + std::to_string(k % 4) + "/素材" + std::to_string(k) + ".png"] = s;
  }
  return states;
}

TEST(MaterialStateFile, RenderedTextIsTheGoldenBytes) {
  const std::string text = render_material_states(golden_states());
  const auto path = fs::path(velmora::testing::data_dir()) / "state_golden.json";
  // Setting the variable, even to an empty value, rewrites the golden file. The stream is a
  // temporary that closes at the end of the statement, so the comparison below reads the new bytes
  // and passes; the changed file itself then has to be checked by eye.
  if (std::getenv("VELMORA_REGENERATE_GOLDEN")) std::ofstream(path, std::ios::binary) << text;
  EXPECT_EQ(text, slurp(path));
}

TEST(MaterialStateFile, SaveCreatesTheRoomFolder) {
  TempDir ws;
  // The test makes no room folder first, so the save has to create it.
  save_state_json(ws.str(), "新", {});
  EXPECT_EQ(slurp(state_json_path(ws.str(), "新")), "{}");
}

}  // namespace
}  // namespace velmora::room
