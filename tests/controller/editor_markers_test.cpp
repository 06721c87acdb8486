// Markers as the editor writes them (data/editor_markers.tsv, written by the
// editor's own modules in ui/src/lib/editor_markers.test.js from
// data/marker_room.json) fired through the cue engine the way the program
// fires them: from a playing item's dubbing text, whose overlay record hands
// each marker to `trigger_cue`, from the cue-position preview and from the
// peek of the dubbing dialog.
#include <nlohmann/json.hpp>

#include "engine_fixture.h"
#include "fakes/test_paths.h"

namespace velmora::controller::testing {
namespace {

struct Row {
  std::string how, marker, key;
  bool hide = false;
};

std::vector<Row> editor_rows() {
  std::ifstream in(velmora::testing::data_dir() + "/editor_markers.tsv", std::ios::binary);
  EXPECT_TRUE(in) << "editor_markers.tsv";
  std::vector<Row> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> cols;
    for (size_t start = 0;;) {
      size_t tab = line.find('\t', start);
      cols.push_back(line.substr(start, tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    EXPECT_EQ(cols.size(), 4u) << line;
    if (cols.size() == 4) rows.push_back({cols[0], cols[1], cols[2], cols[3] == "hide"});
  }
  return rows;
}

std::vector<Section> marker_room() {
  std::ifstream in(velmora::testing::data_dir() + "/marker_room.json", std::ios::binary);
  const auto room = nlohmann::json::parse(in);
  std::vector<Section> sections;
  for (const auto& s : room.at("sections")) {
    std::vector<Item> items;
    for (const auto& i : s.at("items")) {
      Item it;
      it.desc = i.at("desc").get<std::string>();
      it.hotkey = i.at("hotkey").get<std::string>();
      it.files = i.at("files").get<std::vector<std::string>>();
      items.push_back(std::move(it));
    }
    Section sec = section(s.at("path").get<std::string>(), std::move(items));
    sec.title = s.at("title").get<std::string>();
    sections.push_back(std::move(sec));
  }
  return sections;
}

class EditorMarkers : public EngineTest {
 protected:
  // The item a key names, by its address.
  ItemAddress address_of(const std::string& key) {
    auto lock = state_->lock_main();
    auto at = room::find_item_by_exact_key(state_->room.sections, key);
    EXPECT_TRUE(at) << key;
    return at.value_or(ItemAddress{99, 99});
  }
  bool on_screen(ItemAddress at) const {
    auto w = host_.windows();
    auto it = w.find(overlay::overlay_label(at.first, at.second));
    return it != w.end() && it->second.visible;
  }
  bool is_state_item(const std::string& key) const { return key.find("/§") != std::string::npos; }
  // Shown: its flag set and, for an item with files, its window on screen.
  bool shown(const std::string& key) {
    return visible(key) && (is_state_item(key) || on_screen(address_of(key)));
  }
  // Nothing on screen but the playing item (0, 0), whose text holds the markers.
  void reset() {
    engine_->hide_all_overlays();
    engine_->cue_show_on_main(kPlaying);
    ASSERT_TRUE(shown(kPlaying));
  }
  static constexpr const char* kPlaying = "旁白/讲解.mp4";
};

TEST_F(EditorMarkers, EveryMarkerTheEditorWritesFiresItsItem) {
  build(marker_room());
  const auto rows = editor_rows();
  ASSERT_FALSE(rows.empty());
  const fs::path dub_text = room_dir() / "旁白" / "讲解.txt";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.how + " " + row.marker + " -> " + row.key);
    const bool self = row.key == kPlaying;  // a marker naming the playing item itself
    reset();
    if (row.hide) {
      if (!self) engine_->cue_show_on_main(row.key);  // the full item key, as a hotkey's cue gives it
      ASSERT_TRUE(shown(row.key));
    } else if (!self) {
      ASSERT_FALSE(shown(row.key));
    }
    // The playing item's dubbing text holds the marker; its overlay record
    // carries it as the overlay view reads it.
    std::ofstream(dub_text, std::ios::binary | std::ios::trunc) << "大家好，" << row.marker << "欢迎来到直播间。";
    const auto record = engine_->get_item_overlay(0, 0);
    ASSERT_TRUE(record);
    const auto cues = nlohmann::json::parse(*record).at("cue_triggers");
    ASSERT_EQ(cues.size(), 1u) << *record;
    const auto& cue = cues[0];
    EXPECT_EQ(cue.at("hide").get<bool>(), row.hide);

    // The view fires it: trigger_cue with the marker's reference.
    engine_->cue_show_or_hide(cue.at("hotkey").get<std::string>(), cue.at("hide").get<bool>(), 0, 0, 0);
    host_.run_pending();
    EXPECT_EQ(shown(row.key), !row.hide);
    if (row.hide || self) continue;  // previewing what plays would toggle it off

    // The cue-position preview of that timed cue and the dialog's peek show it too.
    const std::string cue_key = format_cue_key("旁白", "讲解.mp4", cue.at("hotkey").get<std::string>(), 0);
    for (const bool peek : {false, true}) {
      SCOPED_TRACE(peek ? "peek" : "cue preview");
      reset();
      ASSERT_FALSE(shown(row.key));
      if (peek) engine_->preview_hotkey_start(cue.at("hotkey").get<std::string>());
      else ASSERT_TRUE(engine_->preview_cue_start(cue_key, false));
      host_.run_pending();
      EXPECT_TRUE(visible(row.key));
      if (!is_state_item(row.key)) {
        EXPECT_TRUE(on_screen(address_of(row.key)));
        if (peek) EXPECT_EQ(engine_->peek_state().shown, address_of(row.key));
        else EXPECT_EQ(engine_->cue_adjust_state().shown, address_of(row.key));
      }
      if (peek) engine_->preview_hotkey_stop();
      else engine_->preview_cue_stop();
    }
  }
}

// Markers in files written before (a full item key, a hotkey) fire as they did.
TEST_F(EditorMarkers, OlderMarkersWithKeysAndHotkeysStillFire) {
  build(marker_room());
  for (const char* ref : {"开场/logo.png", "开场/LOGO.PNG", "f5", "ctrl+alt+1", "开场/§抽奖"}) {
    SCOPED_TRACE(ref);
    reset();
    engine_->cue_show_or_hide(ref, false, 0, 0, 0);
    host_.run_pending();
    auto lock = state_->lock_main();
    auto at = room::find_item_by_key(state_->room.sections, ref);
    ASSERT_TRUE(at);
    const std::string key = room::item_key_at(state_->room.sections, at->first, at->second);
    auto it = state_->material_states.find(key);
    EXPECT_TRUE(it != state_->material_states.end() && it->second.visible) << key;
  }
}

}  // namespace
}  // namespace velmora::controller::testing
