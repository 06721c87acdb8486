#pragma once
// A seeded random-kill campaign over the operator's commands: rounds of the
// program (command_child) each start, then run a few random commands (rooms
// added, renamed, deleted, the workspace moved between three folders, one on
// another file system when there is one, the room on air saved with a section
// retitled, a material copied in), killed with SIGKILL at a random
// file-system change of any thread. The start of every next round must show
// what the operator's commands left: the commands that answered, and the one
// cut off either not at all or whole; every listed room once, in the
// workspace the settings name, as the editor shows it. Header-only: the
// short run in tests/workspace and the long one in bench/kill_campaign_bench.cpp.
#include <filesystem>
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
#include "room/workspace_move.h"

namespace velmora::testing {

struct CampaignFigures {
  int rounds = 0;
  int kills = 0;            // rounds that ended by the kill
  int commands = 0;         // commands answered
  int cut_off_done = 0;     // cut-off commands the next start showed done
  int cut_off_undone = 0;   // ... and not done
  int start_kills = 0;      // rounds whose start was killed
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
      const long kill_at = std::uniform_int_distribution<long>(1, in_start ? 12 : 15 * n)(rng_);
      const std::string kill = (in_start ? "s" : "a") + std::to_string(kill_at);
      ChildRun run = run_command_child(child_, config_home_, home_, kill, script, workspaces_);
      const std::string where = "round " + std::to_string(r) + " (" + describe(ops) + ", kill " + kill + ")";
      if (!run.start) {
        if (in_start && !run.finished) {
          ++f.start_kills;
          continue;  // the next start shows what this one was to show
        }
        f.faults.push_back(where + ": no start: " + run.err);
        break;
      }
      // This start shows the end of the round before.
      if (!shows(*run.start, pending_, f, where)) break;
      pending_.clear();
      for (size_t i = 0; i < run.answers.size(); ++i) {
        ++f.commands;
        if (run.answers[i].ok) model_ = ops[i].apply(model_);
        if (i < run.views.size() && !matches(run.views[i], model_)) {
          f.faults.push_back(where + ": after " + ops[i].command + " the editor shows " + text_of(model_of(run.views[i])) +
                             " but the commands left " + text_of(model_) + "; before it the room held " +
                             json::dump_compact(*(i == 0 ? run.start : std::optional<json::Value>(run.views[i - 1]))->find("room_folders")));
          break;
        }
      }
      if (!run.finished) {
        ++f.kills;
        if (run.begun > static_cast<int>(run.answers.size())) pending_.push_back(ops[run.begun - 1]);
      }
      std::string answers;
      for (const auto& a : run.answers) answers += (a.ok ? " ok" : " err:") + (a.ok ? "" : a.payload.substr(0, 80));
      history_.push_back(where + " answers" + answers + (run.finished ? ", ran to its end" : ", killed"));
    }
    if (!f.faults.empty()) {
      // The rounds before the fault, for the report.
      std::string before;
      for (size_t i = history_.size() > 6 ? history_.size() - 6 : 0; i < history_.size(); ++i)
        before += "\n  " + history_[i];
      f.faults.back() += "\nthe rounds before:" + before;
    }
    if (f.faults.empty()) {
      ChildRun last = run_command_child(child_, config_home_, home_, "0", {}, workspaces_);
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
  };

  static std::string path_args(const std::string& p) {
    return json::dump_compact(json::Value::object({{"path", json::Value::string(p)}}));
  }
  static std::string name_args(const std::string& n) {
    return json::dump_compact(json::Value::object({{"name", json::Value::string(n)}}));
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
  static bool rooms_once(const json::Value& view, const Model& m, std::string& why) {
    for (const auto& [ws, names] : view.find("folders")->members())
      for (const std::string& r : m.rooms) {
        bool there = false;
        for (const json::Value& n : names.items()) there = there || n.as_string() == "直播间_" + r;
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
    if (matches(view, model_)) {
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
    const int kind = std::uniform_int_distribution<int>(0, 9)(rng_);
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
      return {"delete_room", name_args(gone), [gone](Model x) {
                std::erase(x.rooms, gone);
                x.sections.erase(gone);
                if (x.current == gone) x.current = x.rooms.front();
                return x;
              }};
    }
    if (kind <= 6) {
      std::vector<std::string> others;
      for (const auto& ws : workspaces_)
        if (ws != m.workspace) others.push_back(ws);
      const std::string to = others[std::uniform_int_distribution<size_t>(0, others.size() - 1)(rng_)];
      return {"set_workspace", path_args(to), [to](Model x) {
                x.workspace = to;
                return x;
              }};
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
    return {"copy_material",
            json::dump_compact(json::Value::object({{"src", json::Value::string(src_.string())},
                                                    {"sectionPath", json::Value::string(section)},
                                                    {"room", json::Value::string(m.current)}})),
            [](Model x) { return x; }};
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
};

}  // namespace velmora::testing
