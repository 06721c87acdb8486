#pragma once
// A seeded random-kill campaign over the operator's commands: rounds of the
// program (command_child) each start, then run a few random commands (rooms
// added, renamed, deleted, the workspace moved between three folders, one on
// another file system when there is one, the room on air saved with a section
// retitled, a material copied in), killed with SIGKILL at a random
// file-system change of any thread. The start of every next round must show
// what the operator's commands left: the commands that answered, and the one
// cut off either not at all or whole; every listed room once, in the
// workspace the settings name, as the editor shows it. Between a kill and the
// next start, one time in two, the operator edits by hand (hand_edit below
// says what each edit is and what the operator then expects). After every
// start, whatever the kills and edits were: every material that stood whole
// somewhere after the kill and the edit still stands whole somewhere, byte
// for byte; a folder the operator made is never filled nor removed; a move's
// record the start cannot settle refuses no later set_workspace. Header-only:
// the short run in tests/workspace and the long one in
// bench/kill_campaign_bench.cpp.
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/command_child_run.h"
#include "lib/json_record.h"
#include "lib/json_value.h"
#include "room/item_key.h"
#include "room/outline.h"
#include "room/room_dto.h"
#include "room/room_paths.h"
#include "room/room_folders.h"
#include "room/workspace_move.h"
#include "settings/settings_file.h"

namespace velmora::testing {

struct CampaignFigures {
  int rounds = 0;
  int kills = 0;            // rounds that ended by the kill
  int commands = 0;         // commands answered
  int cut_off_done = 0;     // cut-off commands the next start showed done
  int cut_off_undone = 0;   // ... and not done
  int start_kills = 0;      // rounds whose start was killed
  int hand_edits = 0;       // hand edits between a kill and the next start
  std::map<std::string, int> edit_kinds;  // ... by kind
  std::vector<std::string> faults;  // what a start showed that it must not
};

class KillCampaign {
 public:
  // `workspaces`: three folders (none existing yet); the per-user folder is
  // `config_home`/velmora, the home folder `home`; `src` a file to copy in.
  KillCampaign(std::string child, std::filesystem::path config_home, std::filesystem::path home,
               std::vector<std::string> workspaces, std::filesystem::path src, unsigned seed)
      : child_(std::move(child)), config_home_(std::move(config_home)), home_(std::move(home)),
        workspaces_(std::move(workspaces)), src_(std::move(src)), rng_(seed) {}

  // Runs `rounds` rounds; a fault ends the campaign early.
  CampaignFigures run(int rounds) {
    CampaignFigures f;
    // The first start makes the workspace and its first room; the model begins from what it shows.
    ChildRun first = run_command_child(child_, config_home_, home_, "0",
                                       {{"set_workspace", path_args(workspaces_[0])}, {"add_room", name_args("乙")}},
                                       workspaces_);
    if (!first.finished || first.views.size() != 2) {
      f.faults.push_back("the first run did not finish: " + first.err);
      return f;
    }
    model_ = model_of(first.views.back());
    for (int r = 0; r < rounds && f.faults.empty(); ++r) {
      ++f.rounds;
      // The operator picks commands from what the editor shows: after a cut-off
      // command, only once a start has shown whether it was done.
      std::vector<Op> ops;
      const int n = pending_.empty() ? std::uniform_int_distribution<int>(1, 4)(rng_) : 0;
      for (int i = 0; i < n; ++i) ops.push_back(pick_op_after(ops));
      ChildCommands script;
      for (const Op& op : ops) script.emplace_back(op.command, op.args);
      // One round in eight kills the start itself (its recovery of the round before).
      const bool in_start = n == 0 || std::uniform_int_distribution<int>(0, 7)(rng_) == 0;
      // A move makes steps for every room: the kill may fall anywhere in it,
      // its last steps (the old copies' removal) included.
      long span = 15L * n;
      for (const Op& op : ops)
        if (op.command == "set_workspace") span += 12L * static_cast<long>(model_.rooms.size());
      const long kill_at = std::uniform_int_distribution<long>(1, in_start ? 12 : span)(rng_);
      // A start with more to finish than the kills let it (a room copied
      // across file systems) runs to its end after three killed in a row.
      const std::string kill = n == 0 && starts_killed_ >= 3 ? "0" : (in_start ? "s" : "a") + std::to_string(kill_at);
      ChildRun run = run_command_child(child_, config_home_, home_, kill, script, folders());
      const std::string where = "round " + std::to_string(r) + " (" + describe(ops) + ", kill " + kill + ")";
      if (!run.start) {
        if (in_start && !run.finished) {
          ++f.start_kills;
          ++starts_killed_;
          continue;  // the next start shows what this one was to show
        }
        f.faults.push_back(where + ": no start: " + no_start(run));
        break;
      }
      // This start shows the end of the round before.
      starts_killed_ = 0;
      if (!shows(*run.start, pending_, f, where)) break;
      pending_.clear();
      for (size_t i = 0; i < run.answers.size(); ++i) {
        ++f.commands;
        if (run.answers[i].ok) model_ = ops[i].apply(model_);
        std::string why;
        if (!untouched_by_the_program(why)) {
          f.faults.push_back(where + ": after " + ops[i].command + ": " + why);
          break;
        }
        if (i < run.views.size() && !matches(run.views[i], model_)) {
          f.faults.push_back(where + ": after " + ops[i].command + " the editor shows " + text_of(model_of(run.views[i])) +
                             " but the commands left " + text_of(model_) + "; before it the room held " +
                             json::dump_compact(*(i == 0 ? run.start : std::optional<json::Value>(run.views[i - 1]))->find("room_folders")));
          break;
        }
      }
      if (!f.faults.empty()) break;
      if (!run.finished) {
        ++f.kills;
        if (run.begun > static_cast<int>(run.answers.size())) pending_.push_back(ops[run.begun - 1]);
      }
      std::string answers;
      for (const auto& a : run.answers) answers += (a.ok ? " ok" : " err:") + (a.ok ? "" : a.payload.substr(0, 80));
      history_.push_back(where + " answers" + answers + (run.finished ? ", ran to its end" : ", killed"));
      if (!run.finished) {
        // What stands whole now must stand whole after the next start.
        if (std::uniform_int_distribution<int>(0, 1)(rng_) == 0) {
          ++f.hand_edits;
          if (!hand_edit(f, where)) break;
        } else {
          snapshot_ = materials();
        }
      }
    }
    if (!f.faults.empty()) {
      // The rounds before the fault, for the report.
      std::string before;
      for (size_t i = history_.size() > 6 ? history_.size() - 6 : 0; i < history_.size(); ++i)
        before += "\n  " + history_[i];
      f.faults.back() += "\nthe rounds before:" + before;
    }
    if (f.faults.empty()) {
      ChildRun last = run_command_child(child_, config_home_, home_, "0", {}, folders());
      if (!last.start)
        f.faults.push_back("the last start failed: " + last.err);
      else
        shows(*last.start, pending_, f, "the last start");
    }
    return f;
  }

 private:
  struct SectionView {
    std::string title, path;
    std::vector<std::string> files;
    bool operator==(const SectionView&) const = default;
  };
  struct Model {
    std::string workspace;
    std::vector<std::string> rooms;
    std::string current;
    std::map<std::string, std::vector<SectionView>> sections;
    bool operator==(const Model&) const = default;
  };
  struct Op {
    std::string command, args;
    std::function<Model(Model)> apply;
    std::string target = {};  // set_workspace: the folder it names; delete_room: the room
  };

  static std::string path_args(const std::string& p) {
    return json::dump_compact(json::Value::object({{"path", json::Value::string(p)}}));
  }
  static std::string name_args(const std::string& n) {
    return json::dump_compact(json::Value::object({{"name", json::Value::string(n)}}));
  }
  static std::string no_start(const ChildRun& run) {
    return "exit " + std::to_string(run.exit_code) + (run.timed_out ? ", hung" : "") +
           (run.start_error ? ", not started (errno " + std::to_string(run.start_error) + ")" : "") + ", after " +
           std::to_string(run.answers.size()) + " answers: " + run.err;
  }
  static std::string describe(const std::vector<Op>& ops) {
    std::string out;
    for (const Op& op : ops) out += (out.empty() ? "" : ", ") + op.command + " " + op.args.substr(0, 70);
    return out;
  }

  static std::vector<SectionView> sections_of(const json::Value& room) {
    std::vector<SectionView> out;
    const json::Value* secs = room.find("sections");
    if (!secs || !secs->is_array()) return out;
    for (const json::Value& s : secs->items()) {
      SectionView v{s.find("title")->as_string(), s.find("path")->as_string(), {}};
      for (const json::Value& f : s.find("files")->items()) v.files.push_back(f.as_string());
      out.push_back(std::move(v));
    }
    return out;
  }

  static Model model_of(const json::Value& view) {
    Model m;
    m.workspace = view.find("workspace")->as_string();
    for (const json::Value& r : view.find("rooms")->items()) m.rooms.push_back(r.as_string());
    m.current = view.find("current")->as_string();
    for (const auto& [name, room] : view.find("listed")->members()) m.sections[name] = sections_of(room);
    return m;
  }

  static std::string text_of(const Model& m) {
    std::ostringstream out;
    out << m.workspace << " [";
    for (const auto& r : m.rooms) out << r << (r == m.current ? "*" : "") << " ";
    out << "]";
    for (const auto& [name, secs] : m.sections) {
      out << " " << name << ":";
      for (const auto& s : secs) out << s.title << "/" << s.path << "(" << s.files.size() << ")";
    }
    return out.str();
  }

  // The view is the model: the room list, the room on air as its get_room
  // answer shows it, every listed room as it loads, no room with a problem.
  static bool matches(const json::Value& view, const Model& m) {
    Model seen = model_of(view);
    const json::Value* shown = view.find("shown");
    if (!shown || !shown->is_object() || !shown->find("load_problem")->is_null()) return false;
    if (shown->find("name")->as_string() != m.current || sections_of(*shown) != m.sections.at(m.current)) return false;
    for (const auto& [name, room] : view.find("listed")->members())
      if (!room.find("load_problem")->is_null()) return false;
    return seen == m;
  }

  // Every listed room's folder in the workspace the settings name, and in no
  // other, as the view lists the folders; no workspace move's record.
  bool rooms_once(const json::Value& view, const Model& m, std::string& why) const {
    for (const auto& [ws, names] : view.find("folders")->members())
      for (const std::string& r : m.rooms) {
        bool there = false;
        for (const json::Value& n : names.items()) there = there || n.as_string() == "直播间_" + r;
        // A folder of that name the operator made is not the room's.
        if (there && ws != m.workspace && foreign_.contains(room::room_dir(ws, r))) continue;
        if (there != (ws == m.workspace)) {
          why = "room " + r + (there ? " also in " : " missing from ") + ws;
          return false;
        }
      }
    if (view.find("move_record")->as_bool()) {
      why = "a workspace move's record is left";
      return false;
    }
    // No folder in the room on air that none of its sections names (what a
    // command cut off left half made).
    for (const json::Value& entry : view.find("room_folders")->items()) {
      const std::string& name = entry.as_string();
      bool named = !name.ends_with("/");
      for (const SectionView& s : m.sections.at(m.current)) named = named || s.path + "/" == name;
      if (!named) {
        why = "the folder " + name + " of room " + m.current + " is no section's";
        return false;
      }
    }
    return true;
  }

  // The start shows the model, or, when commands were cut off, the model
  // with the cut-off one done; the model then becomes what was shown.
  bool shows(const json::Value& view, const std::vector<Op>& cut_off, CampaignFigures& f, const std::string& where) {
    std::string why;
    if (!untouched_by_the_program(why) || !materials_kept(cut_off, why)) {
      f.faults.push_back(where + ": " + why);
      return false;
    }
    snapshot_.reset();
    // After a hand edit of the settings the cut-off move is done or undone
    // as the settings now say.
    const After expect = expect_;
    expect_ = After::kEither;
    if (expect != After::kEither) {
      const Model want = expect == After::kDone ? cut_off.back().apply(model_) : model_;
      if (!matches(view, want)) {
        f.faults.push_back(where + ": the start shows " + text_of(model_of(view)) + " but the settings edited by hand ask for " +
                           text_of(want));
        return false;
      }
      model_ = want;
      if (expect == After::kDone) ++f.cut_off_done; else ++f.cut_off_undone;
    } else if (matches(view, model_)) {
      if (!cut_off.empty()) ++f.cut_off_undone;
    } else if (!cut_off.empty() && matches(view, cut_off.back().apply(model_))) {
      model_ = cut_off.back().apply(model_);
      ++f.cut_off_done;
    } else {
      f.faults.push_back(where + ": the start shows " + text_of(model_of(view)) + " but the commands left " +
                         text_of(model_) + (cut_off.empty() ? "" : " (or that with " + cut_off.back().command + " done)"));
      return false;
    }
    if (!rooms_once(view, model_, why)) {
      f.faults.push_back(where + ": " + why);
      return false;
    }
    return true;
  }

  // A command that makes sense after `before` ran on the model (the model as
  // it will be then is not known; the commands are chosen to work either way
  // where they can, and a refusal changes nothing).
  Op pick_op_after(const std::vector<Op>& before) {
    Model m = model_;
    for (const Op& op : before) m = op.apply(m);
    // Moves a little more often than the rest: what most hand edits are about.
    int kind = std::uniform_int_distribution<int>(0, 11)(rng_);
    if (kind >= 10) kind = 5;
    auto fresh = [&] { return "房" + std::to_string(++names_); };
    auto any_room = [&] { return m.rooms[std::uniform_int_distribution<size_t>(0, m.rooms.size() - 1)(rng_)]; };
    if (kind <= 1) {
      const std::string name = fresh();
      return {"add_room", name_args(name), [name](Model x) {
                x.rooms.push_back(name);
                x.sections[name] = default_sections(name);
                return x;
              }};
    }
    if (kind <= 3) {
      const std::string from = any_room(), to = fresh();
      return {"rename_room",
              json::dump_compact(json::Value::object({{"old", json::Value::string(from)}, {"new", json::Value::string(to)}})),
              [from, to](Model x) {
                for (auto& r : x.rooms)
                  if (r == from) r = to;
                if (x.current == from) x.current = to;
                auto node = x.sections.extract(from);
                node.key() = to;
                x.sections.insert(std::move(node));
                return x;
              }};
    }
    if (kind == 4 && m.rooms.size() > 2) {
      const std::string gone = any_room();
      return {"delete_room", name_args(gone),
              [gone](Model x) {
                std::erase(x.rooms, gone);
                x.sections.erase(gone);
                if (x.current == gone) x.current = x.rooms.front();
                return x;
              },
              gone};
    }
    if (kind <= 6) {
      std::vector<std::string> others;
      for (const auto& ws : workspaces_)
        if (ws != m.workspace) others.push_back(ws);
      const std::string to = others[std::uniform_int_distribution<size_t>(0, others.size() - 1)(rng_)];
      return {"set_workspace", path_args(to),
              [to](Model x) {
                x.workspace = to;
                return x;
              },
              to};
    }
    // A copy names the section by its folder as the editor shows it: not
    // after a save in the same round, which may rename that folder (a copy
    // into a name no section has makes the folder of a section not saved yet).
    bool saved_before = false;
    for (const Op& op : before) saved_before = saved_before || op.command == "save_room";
    if ((kind <= 8 || saved_before) && !m.sections.at(m.current).empty()) {
      // The room on air saved with its first section retitled back and forth: its folder is renamed.
      std::vector<SectionDto> dtos;
      std::vector<SectionView> after = m.sections.at(m.current);
      for (SectionView& s : after) {
        SectionDto d;
        d.title = s.title;
        d.path = s.path;
        d.self_control = "点击显示";
        d.when_next_show = "不再显示";
        for (const std::string& file : s.files) {
          ItemDto it;
          it.desc = file;
          it.files = {file};
          d.items.push_back(it);
        }
        dtos.push_back(std::move(d));
      }
      const std::string mark = "·改";
      std::string& title = after[0].title;
      title = title.ends_with(mark) ? title.substr(0, title.size() - mark.size()) : title + mark;
      after[0].path = room::desired_section_dir(title);
      dtos[0].title = title;
      const std::string room = m.current;
      return {"save_room",
              "{\"room\":" + json::dump_compact(json::Value::string(room)) + ",\"sections\":" + json::write_compact(dtos) + "}",
              [room, after](Model x) {
                if (x.current == room) x.sections[room] = after;
                return x;
              }};
    }
    const std::string section = m.sections.at(m.current).empty() ? "" : m.sections.at(m.current)[0].path;
    // Each material of its own name and bytes, so that each can be found again.
    const std::string picture = "图" + std::to_string(++materials_made_);
    const std::filesystem::path src = src_.parent_path() / (picture + ".png");
    std::ofstream(src, std::ios::binary) << material_text(picture);
    return {"copy_material",
            json::dump_compact(json::Value::object({{"src", json::Value::string(src.string())},
                                                    {"sectionPath", json::Value::string(section)},
                                                    {"room", json::Value::string(m.current)}})),
            [](Model x) { return x; }};
  }

  // --- hand edits ------------------------------------------------------------

  // What the start after an edit of the settings shows of the cut-off move.
  enum class After { kEither, kDone, kUndone };
  using Tree = std::map<std::string, std::string>;  // path inside → bytes, "<dir>" for a folder

  static std::string material_text(const std::string& name) { return "<素材 " + name + ">"; }

  // Where the views list room folders, and where materials are looked for.
  std::vector<std::string> folders() const {
    std::vector<std::string> out = workspaces_;
    out.insert(out.end(), thirds_.begin(), thirds_.end());
    return out;
  }

  static std::optional<Tree> tree_of(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(dir, ec))) return std::nullopt;
    Tree t;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const std::string rel = it->path().lexically_relative(dir).string();
      if (it->is_directory()) {
        t[rel] = "<dir>";
      } else {
        std::ifstream in(it->path(), std::ios::binary);
        t[rel] = std::string(std::istreambuf_iterator<char>(in), {});
      }
    }
    return t;
  }

  // Every material that stands whole ("<素材 …>", as the campaign writes
  // them), by its bytes, with where it stands: in every folder the views
  // list and the folder the copies come from.
  std::map<std::string, std::vector<std::string>> materials() const {
    namespace fs = std::filesystem;
    std::map<std::string, std::vector<std::string>> out;
    std::vector<std::string> roots = folders();
    roots.push_back(src_.parent_path().string());
    for (const std::string& root : roots) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file() || it->is_symlink() || it->file_size() > 256) continue;
        std::ifstream in(it->path(), std::ios::binary);
        const std::string bytes(std::istreambuf_iterator<char>(in), {});
        if (bytes.starts_with("<素材 ") && bytes.ends_with(">")) out[bytes].push_back(it->path().string());
      }
    }
    return out;
  }

  // Every material of the snapshot still stands whole somewhere; only a
  // cut-off delete_room may take those that stood only in that room.
  bool materials_kept(const std::vector<Op>& cut_off, std::string& why) const {
    if (!snapshot_) return true;
    const auto now = materials();
    for (const auto& [bytes, where] : *snapshot_) {
      if (now.contains(bytes)) continue;
      bool deleted_room = !cut_off.empty() && cut_off.back().command == "delete_room";
      for (const std::string& p : where)
        deleted_room = deleted_room && (p.find("/直播间_" + cut_off.back().target + "/") != std::string::npos ||
                                        p.find(std::string(room::kWorkspaceCopyPrefix) + cut_off.back().target + "/") !=
                                            std::string::npos);
      if (deleted_room) continue;
      why = "the material " + bytes + ", whole at " + where.front() + " before the start, is nowhere now";
      return false;
    }
    return true;
  }

  // Every folder the operator made by hand holds what they put in it.
  bool untouched_by_the_program(std::string& why) const {
    for (const auto& [dir, tree] : foreign_) {
      const std::optional<Tree> now = tree_of(dir);
      if (!now) {
        why = "the folder " + dir.string() + " the operator made is gone";
        return false;
      }
      if (*now != tree) {
        why = "the folder " + dir.string() + " the operator made was changed (" + std::to_string(now->size()) +
              " entries, were " + std::to_string(tree.size()) + ")";
        return false;
      }
    }
    return true;
  }

  std::optional<room::WorkspaceMove> move_record() const {
    std::ifstream in(room::workspace_move_journal_path(), std::ios::binary);
    if (!in) return std::nullopt;
    auto move = json::read_text<room::WorkspaceMove>(std::string(std::istreambuf_iterator<char>(in), {}));
    if (!move) return std::nullopt;
    return *move;
  }

  static bool edit_settings(const std::string& workspace) {
    AppConfig config = state::load_app_config();
    config.workspace = workspace;
    return static_cast<bool>(state::save_app_config(config));
  }

  // Some of the files of `from` copied by hand to `to` (made, with the folders the files need).
  void copy_some(const std::filesystem::path& from, const std::filesystem::path& to) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(to, ec);
    for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file() || std::uniform_int_distribution<int>(0, 1)(rng_) == 0) continue;
      const fs::path dest = to / it->path().lexically_relative(from);
      fs::create_directories(dest.parent_path(), ec);
      fs::copy_file(it->path(), dest, fs::copy_options::overwrite_existing, ec);
    }
  }

  // One hand edit between a kill and the next start, picked among those that
  // make sense for what the kill left, and what the operator then expects:
  //
  // With a workspace move cut off (from the old workspace S to the new one T):
  // - settings named S by hand: the next start shows the move undone, every
  //   room whole in S only (the model as before the move);
  // - settings named T once the move's record stands: the move done, every
  //   room whole in T only; before the record nothing has moved and T holds
  //   no room: as with a third folder (below), the move back to S undoes it;
  // - settings named a third folder (made empty, or not made): the start
  //   keeps both workspaces as they are and its record; the operator's
  //   set_workspace back to S (or T, once recorded) is answered ok and shows
  //   the move undone (done) with every room whole there only;
  // - settings named S or T on a disk too small for a room (each file write
  //   past zero bytes fails, as the room tables make a full disk): that start
  //   deletes nothing; the next one, with room enough, shows the move
  //   undone (S) or done (T).
  // Any time:
  // - a folder added by hand that the program did not make, with a room
  //   file or without, under a name no room has, or under a listed room's
  //   name in a workspace neither the settings nor a move name: the rooms
  //   show as the commands left them (the cut-off command done or not);
  //   the folder is never filled, changed or removed (a move into its
  //   workspace is refused for the name it holds);
  // - some of a room's files copied by hand into another workspace: with a
  //   move's record, into the workspace of the record that lacks the room
  //   (the start takes the part copy for what it is and keeps the whole one);
  //   without, into a workspace no one names (then the operator's own folder);
  // - a folder removed by hand: a room's copy of the cut-off move that the
  //   other copy holds all of, or a folder the operator made.
  // The materials every start must keep are those standing whole after the edit.
  bool hand_edit(CampaignFigures& f, const std::string& where) {
    namespace fs = std::filesystem;
    const Op* cut = pending_.empty() ? nullptr : &pending_.back();
    const bool moving = cut && cut->command == "set_workspace";
    std::optional<room::WorkspaceMove> record = moving ? move_record() : std::nullopt;
    if (record && (record->from != model_.workspace || record->to != cut->target)) record.reset();
    const std::string S = model_.workspace, T = moving ? cut->target : "";
    // Workspaces that neither the settings nor a move name.
    std::vector<std::string> unnamed;
    for (const std::string& ws : workspaces_)
      if (ws != S && ws != T) unnamed.push_back(ws);
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); };
    auto present = [](const fs::path& p) {
      std::error_code ec;
      return fs::is_directory(fs::symlink_status(p, ec));
    };
    std::vector<std::string> kinds = {"add"};
    if (moving) kinds.insert(kinds.end(), {"settings old", "settings third", "settings small"});
    if (moving) kinds.push_back("settings new");
    if (record) kinds.insert(kinds.end(), {"settings third", "settings small"});
    // Rooms of the record with a folder on one side only, and with one on both.
    std::vector<std::string> one_side, both_sides;
    if (record)
      for (const std::string& r : record->rooms) {
        const bool a = present(room::room_dir(record->from, r)), b = present(room::room_dir(record->to, r));
        if (a != b) one_side.push_back(r);
        if (a && b) both_sides.push_back(r);
      }
    std::vector<std::string> on_disk;  // listed rooms with their folder where the settings name
    for (const std::string& r : model_.rooms)
      if (present(room::room_dir(S, r))) on_disk.push_back(r);
    if (!unnamed.empty() && !model_.rooms.empty()) kinds.push_back("add listed");
    if (!one_side.empty() || (!record && !moving && !unnamed.empty() && !on_disk.empty())) kinds.push_back("half copy");
    if (!both_sides.empty() || !foreign_.empty()) kinds.push_back("remove");
    // A cut-off move is what an edit of the settings is about: two times in three.
    std::string kind = kinds[pick(kinds.size())];
    if (moving && !kind.starts_with("settings") && std::uniform_int_distribution<int>(0, 2)(rng_) != 0)
      while (!kind.starts_with("settings")) kind = kinds[pick(kinds.size())];
    ++f.edit_kinds[kind];
    auto nothing_edited = [&] {
      snapshot_ = materials();
      return true;
    };
    std::string did = kind;

    if (kind.starts_with("settings")) {
      // Before the move's record nothing has moved: settings naming T name
      // a folder without the rooms, as a third one does.
      const bool like_third = kind == "settings third" || (kind == "settings new" && !record);
      const bool to_new = record && kind != "settings old" &&
                          (kind == "settings new" || std::uniform_int_distribution<int>(0, 1)(rng_) == 0);
      const std::string back = to_new ? T : S;
      if (like_third) {
        std::string third = T;
        bool made = true;
        if (kind == "settings third") {
          third = (fs::path(workspaces_[0]).parent_path() / ("第三工作区" + std::to_string(++edits_made_))).string();
          made = std::uniform_int_distribution<int>(0, 1)(rng_) == 0;
          if (made) fs::create_directories(third);
          thirds_.push_back(third);
        }
        if (!edit_settings(third)) return edit_failed(f, where, kind);
        snapshot_ = materials();
        did += " " + third + (made ? "" : " (not made)") + ", then set_workspace back to " + back;
        ChildRun run = run_command_child(child_, config_home_, home_, "0", {{"set_workspace", path_args(back)}}, folders());
        std::string why;
        if (!run.start || !untouched_by_the_program(why) || !materials_kept(pending_, why)) {
          f.faults.push_back(where + ", " + did + ": " + (run.start ? why : "no start: " + no_start(run)));
          return false;
        }
        if (run.answers.size() != 1 || !run.answers[0].ok || run.views.empty()) {
          f.faults.push_back(where + ", " + did + ": the move back was not done: " +
                             (run.answers.empty() ? run.err : run.answers[0].payload));
          return false;
        }
        const Model want = to_new ? cut->apply(model_) : model_;
        if (!matches(run.views.back(), want) || !rooms_once(run.views.back(), want, why) ||
            !untouched_by_the_program(why) || !materials_kept(pending_, why)) {
          f.faults.push_back(where + ", " + did + ": it shows " + text_of(model_of(run.views.back())) + " but " +
                             text_of(want) + " was asked for " + why);
          return false;
        }
        model_ = want;
        pending_.clear();
        snapshot_.reset();
      } else if (kind == "settings small") {
        if (!edit_settings(back)) return edit_failed(f, where, kind);
        snapshot_ = materials();
        did += " to " + back;
        // No file grows past zero bytes, for that start only.
        ChildRun small = run_command_child(child_, config_home_, home_, "0", {}, folders(),
                                           {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" \"$@\""});
        std::string why;
        if (!small.start || !untouched_by_the_program(why) || !materials_kept(pending_, why)) {
          f.faults.push_back(where + ", " + did + ": the start on the full disk: " +
                             (small.start ? why : "no start: " + no_start(small)));
          return false;
        }
        ChildRun roomy = run_command_child(child_, config_home_, home_, "0", {}, folders());
        expect_ = to_new ? After::kDone : After::kUndone;
        if (!roomy.start) {
          f.faults.push_back(where + ", " + did + ": no start once there was room: " + no_start(roomy));
          return false;
        }
        if (!shows(*roomy.start, pending_, f, where + ", " + did + ", the start once there was room")) return false;
        pending_.clear();
      } else {
        if (!edit_settings(back)) return edit_failed(f, where, kind);
        expect_ = to_new ? After::kDone : After::kUndone;
        did = "settings to " + back;
      }
    } else if (kind == "add" || kind == "add listed") {
      const std::string n = "手放" + std::to_string(++edits_made_);
      const bool listed = kind == "add listed";
      const std::string ws = listed ? unnamed[pick(unnamed.size())] : workspaces_[pick(workspaces_.size())];
      const std::string name = listed ? model_.rooms[pick(model_.rooms.size())] : n;
      const fs::path dir = room::room_dir(ws, name);
      if (present(dir)) return nothing_edited();  // that name is taken there
      fs::create_directories(dir / "手放的小节");
      std::ofstream(dir / "手放的小节" / (n + ".png"), std::ios::binary) << material_text(n);
      const bool with_outline = std::uniform_int_distribution<int>(0, 1)(rng_) == 0;
      if (with_outline)
        std::ofstream(room::outline_path(ws, name)) << "# 直播间_" << name << " 大纲\n\n## 手放的小节\n@path:手放的小节\n";
      foreign_[dir] = *tree_of(dir);
      did += " " + dir.string() + (with_outline ? " with a room file" : " without a room file");
    } else if (kind == "half copy") {
      if (!one_side.empty()) {
        const std::string r = one_side[pick(one_side.size())];
        const bool in_from = present(room::room_dir(record->from, r));
        const fs::path from = room::room_dir(in_from ? record->from : record->to, r),
                       to = room::room_dir(in_from ? record->to : record->from, r);
        copy_some(from, to);
        did += " of " + from.string() + " to " + to.string();
      } else {
        const std::string r = on_disk[pick(on_disk.size())], ws = unnamed[pick(unnamed.size())];
        const fs::path to = room::room_dir(ws, r);
        if (present(to)) return nothing_edited();
        copy_some(room::room_dir(S, r), to);
        foreign_[to] = *tree_of(to);
        did += " of " + r + " to " + to.string();
      }
    } else {  // remove
      if (!both_sides.empty() && (foreign_.empty() || std::uniform_int_distribution<int>(0, 1)(rng_) == 0)) {
        const std::string r = both_sides[pick(both_sides.size())];
        const fs::path a = room::room_dir(record->from, r), b = room::room_dir(record->to, r);
        // Only a copy the other one holds all of.
        const fs::path gone = room::verify_copy(a, b) ? a : room::verify_copy(b, a) ? b : fs::path();
        if (gone.empty()) return nothing_edited();
        fs::remove_all(gone);
        did += " " + gone.string();
      } else {
        auto it = std::next(foreign_.begin(), static_cast<long>(pick(foreign_.size())));
        fs::remove_all(it->first);
        did += " " + it->first.string();
        foreign_.erase(it);
      }
    }
    if (!kind.starts_with("settings") || did.starts_with("settings to")) snapshot_ = materials();
    history_.push_back(where + ": by hand, " + did);
    return true;
  }

  bool edit_failed(CampaignFigures& f, const std::string& where, const std::string& kind) {
    f.faults.push_back(where + ": the settings could not be edited by hand (" + kind + ")");
    return false;
  }

  static std::vector<SectionView> default_sections(const std::string& name) {
    std::vector<SectionView> out;
    for (const Section& s : room::parse_outline_text(room::new_room_outline(name))) {
      SectionView v{s.title, s.path, {}};
      for (const Item& it : s.items) v.files.insert(v.files.end(), it.files.begin(), it.files.end());
      out.push_back(std::move(v));
    }
    return out;
  }

  std::string child_;
  std::filesystem::path config_home_, home_;
  std::vector<std::string> workspaces_;
  std::filesystem::path src_;
  std::mt19937 rng_;
  Model model_;
  std::vector<Op> pending_;
  std::vector<std::string> history_;
  int names_ = 0;
  int materials_made_ = 0, edits_made_ = 0;
  int starts_killed_ = 0;  // starts killed in a row
  After expect_ = After::kEither;
  // The materials standing whole after a kill (and a hand edit), until a start has shown.
  std::optional<std::map<std::string, std::vector<std::string>>> snapshot_;
  std::map<std::filesystem::path, Tree> foreign_;  // folders the operator made, with what they hold
  std::vector<std::string> thirds_;                // folders the settings were edited to name
};

}  // namespace velmora::testing
