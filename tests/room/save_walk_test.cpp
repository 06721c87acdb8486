// A random walk of the editor's edits over one room, saved after each edit as
// save_room saves: delete a section (its folder stays on disk), retitle a
// section onto a deleted section's title or onto another section's, add a
// section whose title names a folder in use (two sections share it), retitle
// one of a folder's sections (it splits off with copies), swap titles, add
// sections and items. No save may fail, and after each one a fresh load finds
// every item's file in its section's folder with its state under its key, no
// scratch folder, and no file ever written lost; saving the loaded room again
// moves nothing.
//
// A fixed set of seeds runs here; VELMORA_SAVE_WALK_SEEDS and
// VELMORA_SAVE_WALK_STEPS make a longer run by hand.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "fakes/temp_dir.h"
#include "room/item_key.h"
#include "room/material_state_file.h"
#include "room/outline.h"
#include "room/room_paths.h"
#include "room/room_save.h"

namespace velmora::room {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TempDir;
using testing::tree;
using testing::write;

const std::vector<std::string> kTitles = {"开场", "1. 开场", "产品", "互动", "结尾", "抽奖", "开场_2", "2. 产品"};

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

class RoomWalk {
 public:
  RoomWalk(const std::string& ws, unsigned seed) : ws_(ws), rng_(seed), room_(room_dir(ws, "r")) {
    std::vector<Section> secs;
    for (int s = 0; s < 3; ++s) {
      secs.push_back(new_section(kTitles[2 + s]));
      add_item(secs.back());
    }
    MaterialStates states = states_;
    Status st = save_room_files(ws_, "r", secs, states);
    EXPECT_TRUE(st) << st.error();
    states_ = states;
  }

  // One edit, its save and the checks; false once a check failed.
  bool step(int n) {
    auto secs = parse_room_outline(ws_, "r").sections;
    MaterialStates states = load_room_state(ws_, "r");
    const std::string edit = apply_edit(secs, states);
    log_ << n << ": " << edit << "\n";
    ++kinds_[edit.substr(0, edit.find(' '))];
    Status st = save_room_files(ws_, "r", secs, states);
    if (!st) {
      ADD_FAILURE() << "unsaveable after " << edit << ": " << st.error() << "\n" << log_.str();
      return false;
    }
    if (!check(secs, states, edit)) return false;
    // The room as loaded saves again without moving anything.
    auto loaded = parse_room_outline(ws_, "r").sections;
    MaterialStates loaded_states = load_room_state(ws_, "r");
    const auto files = tree(room_);
    Status again = save_room_files(ws_, "r", loaded, loaded_states);
    if (!again || tree(room_) != files || loaded != secs) {
      ADD_FAILURE() << "a second save after " << edit << " changed the room: " << (again ? "" : again.error()) << "\n"
                    << log_.str();
      return false;
    }
    return true;
  }

 private:
  Section new_section(const std::string& title) {
    Section s;
    s.title = title;
    s.path = desired_section_dir(title);  // as the editor sends a new section
    return s;
  }

  // A new item whose file lands in the section's folder, as a copied
  // material does, with a saved position of its own.
  void add_item(Section& sec) {
    const int n = ++items_;
    Item it;
    it.id = sec.items.size() + 1;
    it.desc = "i" + std::to_string(n);
    it.files = {"f" + std::to_string(n) + ".png"};
    write(room_ / sec.path / it.files[0], it.desc);
    written_.insert(it.desc);
    states_[sec.path + "/" + it.files[0]].pos = {{n, 0}};
    sec.items.push_back(it);
  }

  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  const std::string& pick_title() { return kTitles[pick(kTitles.size())]; }

  std::string apply_edit(std::vector<Section>& secs, MaterialStates& states) {
    states_ = states;
    std::string what;
    switch (pick(8)) {
      case 0:
        if (secs.size() > 1) {
          const size_t s = pick(secs.size());
          deleted_.push_back(secs[s].title);
          what = "delete " + secs[s].title + " (" + secs[s].path + ")";
          secs.erase(secs.begin() + static_cast<long>(s));
          break;
        }
        [[fallthrough]];
      case 1:
        if (!deleted_.empty()) {
          Section& sec = secs[pick(secs.size())];
          sec.title = deleted_[pick(deleted_.size())];
          what = "retitle " + sec.path + " onto the deleted " + sec.title;
          break;
        }
        [[fallthrough]];
      case 2: {
        Section& sec = secs[pick(secs.size())];
        sec.title = pick_title();
        what = "retitle " + sec.path + " to " + sec.title;
        break;
      }
      case 3: {  // share: a new section with the title of one in use
        secs.push_back(new_section(secs[pick(secs.size())].title));
        add_item(secs.back());
        what = "share " + secs.back().path;
        break;
      }
      case 4: {  // split: retitle one of a folder's sections
        std::map<std::string, std::vector<size_t>> users;
        for (size_t s = 0; s < secs.size(); ++s) users[secs[s].path].push_back(s);
        std::vector<size_t> shared;
        for (const auto& [path, list] : users)
          if (list.size() > 1) shared.insert(shared.end(), list.begin(), list.end());
        if (!shared.empty()) {
          Section& sec = secs[shared[pick(shared.size())]];
          sec.title = pick_title();
          what = "split " + sec.path + " as " + sec.title;
          break;
        }
        [[fallthrough]];
      }
      case 5: {
        const bool old = !deleted_.empty() && pick(2) == 0;
        secs.push_back(new_section(old ? deleted_[pick(deleted_.size())] : pick_title()));
        add_item(secs.back());
        what = "add " + secs.back().title;
        break;
      }
      case 6:
        if (secs.size() > 1) {
          const size_t a = pick(secs.size()), b = pick(secs.size());
          std::swap(secs[a].title, secs[b].title);
          what = "swap " + secs[a].path + " and " + secs[b].path;
          break;
        }
        [[fallthrough]];
      default: {
        Section& sec = secs[pick(secs.size())];
        add_item(sec);
        what = "add an item to " + sec.path;
        break;
      }
    }
    states = states_;
    return what;
  }

  bool check(const std::vector<Section>& secs, const MaterialStates& states, const std::string& edit) {
    auto fail_with = [&](const std::string& why) {
      ADD_FAILURE() << why << " after " << edit << "\n" << log_.str();
      return false;
    };
    if (parse_room_outline(ws_, "r").sections != secs) return fail_with("the outline reads back differently");
    if (load_room_state(ws_, "r") != states) return fail_with("the state file reads back differently");
    for (const auto& sec : secs)
      for (const auto& it : sec.items) {
        const std::string key = sec.path + "/" + it.files[0];
        if (slurp(room_ / sec.path / it.files[0]) != it.desc) return fail_with("missing file " + key);
        auto found = states.find(key);
        if (found == states.end() || !found->second.pos || found->second.pos->first != std::stoi(it.desc.substr(1)))
          return fail_with("no state under " + key);
      }
    std::set<std::string> present;
    for (const auto& e : fs::recursive_directory_iterator(room_)) {
      const std::string name = e.path().filename().string();
      if (is_save_scratch_name(name)) return fail_with("scratch folder " + name);
      if (e.is_regular_file()) present.insert(slurp(e.path()));
    }
    for (const auto& content : written_)
      if (!present.count(content)) return fail_with("lost the file of " + content);
    if (fs::exists(save_journal_path(ws_, "r"))) return fail_with("journal left");
    return true;
  }

  std::string ws_;
  std::mt19937 rng_;
  fs::path room_;
  MaterialStates states_;
  int items_ = 0;
  std::vector<std::string> deleted_;
  std::set<std::string> written_;
  std::ostringstream log_;

 public:
  std::map<std::string, int> kinds_;  // edits made, by their first word
};

fs::path walk_scratch_base() {
  if (::access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return fs::temp_directory_path();
}

TEST(SaveWalk, EditsNeverMakeTheRoomUnsaveable) {
  const int seeds = env_int("VELMORA_SAVE_WALK_SEEDS", 16);
  const int steps = env_int("VELMORA_SAVE_WALK_STEPS", 60);
  std::map<std::string, int> kinds;
  for (int seed = 1; seed <= seeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempDir ws(walk_scratch_base());
    RoomWalk walk(ws.str(), static_cast<unsigned>(seed));
    for (int n = 0; n < steps; ++n)
      if (!walk.step(n)) return;
    for (const auto& [kind, count] : walk.kinds_) kinds[kind] += count;
  }
  std::ostringstream line;
  line << seeds << " seeds x " << steps << " edits, each saved twice:";
  for (const auto& [kind, count] : kinds) line << " " << kind << " " << count;
  std::cout << "[ figures  ] " << line.str() << std::endl;
}

}  // namespace
}  // namespace velmora::room
