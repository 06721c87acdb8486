#include "room/section_dirs.h"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <unordered_map>

#include "lib/json_value.h"
#include "lib/file_io.h"
#include "lib/paths.h"
#include "room/file_io.h"
#include "room/room_folders.h"
#include "room/item_key.h"
#include "room/room_paths.h"
#include "room/text_util.h"

namespace velmora::room {

namespace fs = std::filesystem;

Status rename_dir(const fs::path& from, const fs::path& to) {
  if (int err = files::move_no_replace(from, to); err != 0) return fail(os_error_text(err));
  return ok();
}

std::string probe_dir_name(size_t k) { return "__probe_" + std::to_string(k) + "__"; }
std::string temp_dir_name(size_t k) { return "__rntmp_" + std::to_string(k) + "__"; }
std::string copy_dir_name(size_t k) { return "__copy_" + std::to_string(k) + "__"; }

bool is_save_scratch_name(std::string_view name) {
  for (std::string_view prefix : {"__probe_", "__rntmp_", "__copy_"}) {
    if (!name.starts_with(prefix) || !name.ends_with("__")) continue;
    std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - 2);
    if (digits.empty()) continue;
    bool all = true;
    for (char c : digits) all = all && c >= '0' && c <= '9';
    if (all) return true;
  }
  return false;
}

MaterialStates rekey_states(const RenamePlan& plan, MaterialStates states) {
  if (plan.empty()) return states;
  MaterialStates rekeyed;
  std::vector<std::pair<std::string, MaterialState>> moved_entries;
  for (auto& [key, state] : states) {
    std::string new_key = rekey_item_key(plan, key);
    if (new_key == key)
      rekeyed[key] = std::move(state);
    else
      moved_entries.emplace_back(std::move(new_key), std::move(state));
  }
  for (auto& [key, state] : moved_entries) rekeyed[key] = std::move(state);
  return rekeyed;
}

MaterialStates rekey_item_states(const std::vector<KeyMove>& keys, MaterialStates states) {
  std::vector<std::pair<std::string, MaterialState>> moved_entries;
  for (const auto& k : keys) {
    auto found = states.find(k.from);
    if (found == states.end()) continue;
    moved_entries.emplace_back(k.to, found->second);
    if (!k.keep_old) states.erase(found);
  }
  for (auto& [key, state] : moved_entries) states[key] = std::move(state);
  return states;
}

void rekey_item_links(const std::vector<KeyMove>& keys, std::vector<Section>& sections) {
  if (keys.empty()) return;
  for (auto& sec : sections)
    for (auto& it : sec.items)
      for (auto* list : {&it.pull, &it.exclude, &it.pull_on_hide, &it.exclude_on_hide})
        for (auto& ref : *list)
          for (const auto& k : keys)
            if (!k.keep_old && ref == k.from) {
              ref = k.to;
              break;
            }
}

namespace {

bool dir_exists(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}



std::string join(const std::vector<std::string>& names, const char* sep) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += sep;
    out += names[i];
  }
  return out;
}

// A section whose folder vanished takes the first folder (in listing order)
// that holds its first item's first file, never a folder another section
// already uses, never a save's scratch folder. The room folder and its folders
// are listed once and indexed by file name, so the work grows with the number
// of entries, not with sections times folders.
void recover_missing_folders(const fs::path& room, std::vector<Section>& sections) {
  std::vector<size_t> missing;
  for (size_t s = 0; s < sections.size(); ++s)
    if (!sections[s].path.empty() && !dir_exists(room / sections[s].path)) missing.push_back(s);
  if (missing.empty()) return;

  std::vector<std::string> folders;                                  // listing order
  std::unordered_map<std::string, std::vector<size_t>> holders;      // entry name -> folders holding it
  std::error_code ec;
  fs::directory_iterator dir(room, ec);
  if (ec) return;
  for (auto entry = fs::begin(dir); entry != fs::end(dir); entry.increment(ec)) {
    if (ec) break;
    std::error_code ec2;
    if (!entry->is_directory(ec2) || ec2) continue;
    const std::string name = to_valid_utf8(entry->path().filename().string());
    if (is_save_scratch_name(name)) continue;
    const size_t index = folders.size();
    folders.push_back(name);
    fs::directory_iterator inner(entry->path(), ec2);
    if (ec2) continue;
    for (auto e = fs::begin(inner); e != fs::end(inner); e.increment(ec2)) {
      if (ec2) break;
      holders[e->path().filename().string()].push_back(index);
    }
  }
  std::unordered_map<std::string, size_t> users;  // folder name -> sections using it
  for (const auto& sec : sections) ++users[sec.path];

  for (size_t s : missing) {
    Section& sec = sections[s];
    const std::string* first_file = nullptr;
    for (const auto& it : sec.items)
      if (!it.files.empty()) {
        first_file = &it.files.front();
        break;
      }
    if (!first_file || !is_safe_component(*first_file)) continue;
    auto found = holders.find(*first_file);
    if (found == holders.end()) continue;
    for (size_t index : found->second) {
      const std::string& name = folders[index];
      // Taken when a section other than this one uses it.
      const size_t used = users.count(name) ? users[name] : 0;
      if (used > (name == sec.path ? 1u : 0u)) continue;
      --users[sec.path];
      ++users[name];
      sec.path = name;
      break;
    }
  }
}

}  // namespace

std::string rekey_item_key(const RenamePlan& plan, const std::string& key) {
  for (const auto& [old_name, target] : plan) {
    if (old_name.empty()) continue;
    const std::string prefix = old_name + "/";
    if (starts_with(key, prefix)) return target + "/" + key.substr(prefix.size());
  }
  return key;
}

void rekey_links(const RenamePlan& plan, std::vector<Section>& sections) {
  for (auto& sec : sections)
    for (auto& it : sec.items)
      for (auto* list : {&it.pull, &it.exclude, &it.pull_on_hide, &it.exclude_on_hide})
        for (auto& ref : *list) ref = rekey_item_key(plan, ref);
}

std::string rekey_cue_key(const RenamePlan& plan, const std::string& cue_key, const std::vector<KeyMove>& keys) {
  auto parts = split(cue_key, "\x01");
  const bool kind_first = parts[0] == "拉起" || parts[0] == "插播";
  // Four parts led by a section path: a script marker ("__script__", then the
  // key of the item it shows) or a timed cue (the material's bare file name).
  const bool led_by_section = !kind_first && parts.size() == 4;
  const bool script_marker = led_by_section && parts[1] == "__script__";
  // The first moved item key equal to `key` (copied sections), or nullptr.
  auto moved = [&](std::string_view key) -> const KeyMove* {
    for (const auto& k : keys)
      if (!k.keep_old && k.from == key) return &k;
    return nullptr;
  };
  auto folders = [](const KeyMove& k) {
    return std::make_pair(k.from.substr(0, k.from.find('/')), k.to.substr(0, k.to.find('/')));
  };
  std::vector<std::string> out_parts;
  // The folder the key's own item left (a shared one) and the one it went to.
  std::optional<std::pair<std::string, std::string>> item_moved;
  if (led_by_section && !script_marker)
    if (const KeyMove* k = moved(std::string(parts[0]) + "/" + std::string(parts[1]))) item_moved = folders(*k);
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string part(parts[i]);
    if (i == 0 && kind_first) {
      // "拉起" and "插播" name the kind of key, never a folder.
    } else if (i == 0 && led_by_section) {
      // Timed cues and script markers begin with the section path itself.
      for (const auto& [old_name, target] : plan)
        if (!old_name.empty() && part == old_name) {
          part = target;
          break;
        }
    } else if (i == 1 && led_by_section) {
      // "__script__" or a bare file name: never an item key.
    } else {
      const std::string by_plan = rekey_item_key(plan, part);
      if (by_plan != part) {
        part = by_plan;
      } else if (const KeyMove* k = moved(part)) {
        if (script_marker && i == 2) item_moved = folders(*k);
        part = k->to;
      }
    }
    out_parts.push_back(std::move(part));
  }
  if (item_moved && out_parts[0] == item_moved->first) out_parts[0] = item_moved->second;
  std::string out;
  for (size_t i = 0; i < out_parts.size(); ++i) {
    if (i) out += '\x01';
    out += out_parts[i];
  }
  return out;
}

std::optional<std::string> rekeyed_cue_geometry(const std::string& workspace, const std::string& room_name,
                                                const RenamePlan& plan, const std::vector<KeyMove>& keys) {
  if (plan.empty() && keys.empty()) return std::nullopt;
  auto text = read_text_file(cue_geometry_path(workspace, room_name));
  if (!text) return std::nullopt;
  auto doc = json::parse_strict(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  bool changed = false;
  for (auto& [key, value] : doc->members()) {
    if (key != "entries" || !value.is_array()) continue;
    for (auto& entry : value.items()) {
      if (!entry.is_object()) continue;
      for (auto& [k, v] : entry.members()) {
        if (k != "cue_key" || !v.is_string()) continue;
        std::string rekeyed = rekey_cue_key(plan, v.as_string(), keys);
        if (rekeyed != v.as_string()) {
          v = json::Value::string(std::move(rekeyed));
          changed = true;
        }
      }
    }
  }
  if (!changed) return std::nullopt;
  return json::dump_pretty(*doc);
}

void rekey_cue_geometry_file(const std::string& workspace, const std::string& room_name, const RenamePlan& plan) {
  if (auto text = rekeyed_cue_geometry(workspace, room_name, plan))
    (void)write_file_atomic(cue_geometry_path(workspace, room_name), *text);
}

namespace {

// The regular files of `folder` that the items name (main files) and the
// files sharing a main file's stem (companions), in listing order.
std::vector<std::string> own_item_files(const fs::path& folder, const std::vector<Item>& items) {
  std::set<std::string> mains, stems;
  for (const auto& it : items)
    for (const auto& f : it.files) {
      if (!is_safe_component(f)) continue;
      mains.insert(f);
      if (auto stem = paths::file_stem(f); stem && !stem->empty()) stems.insert(*stem);
    }
  std::vector<std::string> out;
  for (const FolderEntry& e : list_entries(folder)) {
    if (e.type != fs::file_type::regular) continue;
    const std::string name = e.path.filename().string();
    auto stem = paths::file_stem(name);
    if (mains.count(name) || (stem && stems.count(*stem))) out.push_back(name);
  }
  return out;
}

void remove_scratch_copy(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// The system's reason after a sentence that already names what stands in
// the way: nothing when the reason only says that again (a name taken, a
// folder not empty, a file where a folder belongs), else "（reason）".
std::string reason_beside_named_cause(const std::string& why) {
  for (int said : {EEXIST, ENOTEMPTY, ENOTDIR, EISDIR})
    if (why == os_error_text(said)) return "";
  return "（" + why + "）";
}

// The answer for a failed rename of a section folder (`from_label`) to `to`,
// up to the roll-back's part: when something stands at `to`, that is the
// cause and the text names it (and the advice to move it); otherwise the
// likely cause is a file another program holds open.
std::pair<std::string, std::string> rename_failure_text(const fs::path& room, const std::string& name,
                                                        const std::string& from_label, const std::string& to,
                                                        const std::string& why) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(room / to, ec);
  if (!ec && fs::exists(st)) {
    const char* kind = fs::is_directory(st)      ? "文件夹"
                       : fs::is_symlink(st)      ? "链接"
                       : fs::is_regular_file(st) ? "文件"
                                                 : "条目";
    return {"目录「" + from_label + "」无法改名为「" + to + "」：直播间目录里已有一个不属于任何小节的" + kind + "「" +
                to + "」挡在那里" + reason_beside_named_cause(why),
            "请把它移走或改名后再试。"};
  }
  return {"目录「" + name + "」改名失败（很可能里面有文件正被其它程序打开）：" + why, "请先关闭该文件再重试。"};
}

// "文件夹", "链接", "文件" or "条目": the kind of what stands at `p` (empty when nothing).
std::string entry_kind(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p, ec);
  if (ec || !fs::exists(st)) return "";
  return fs::is_directory(st) ? "文件夹" : fs::is_symlink(st) ? "链接" : fs::is_regular_file(st) ? "文件" : "条目";
}

// A folder the roll-back of a failed save put back (or tried to).
struct UndoNote {
  std::string old;
  std::string scratch;
  PutBack result;
};

// What the roll-back did, as the answer's closing part (after the reason):
// "。{claim}，{advice}" when every folder went straight home; the claim with
// the newcomers that were moved aside named in brackets; and when a folder
// could not go home, where each one is instead of the claim.
std::string undo_tail(const std::vector<UndoNote>& notes, const std::string& claim, const std::string& advice) {
  std::vector<std::string> moved, failed;
  for (const UndoNote& n : notes) {
    const PutBack& r = n.result;
    if (r.home) {
      if (!r.newcomer_aside.empty())
        moved.push_back("原名「" + n.old + "」处新出现了一个不属于任何小节的" + r.newcomer_kind + "，已把它移到「" +
                        r.newcomer_aside + "」，小节的文件夹已放回「" + n.old + "」");
    } else if (!r.folder_aside.empty()) {
      failed.push_back("小节文件夹「" + n.old + "」放不回原名（那里新出现了一个不属于任何小节的" + r.newcomer_kind +
                       "，移不开），现在名为「" + r.folder_aside + "」，请把「" + n.old + "」处的" + r.newcomer_kind +
                       "移走，再把「" + r.folder_aside + "」改回「" + n.old + "」");
    } else {
      failed.push_back("小节文件夹「" + n.old + "」还在临时名「" + n.scratch + "」下，下次打开这个直播间时会再把它放回「" +
                       n.old + "」");
    }
  }
  const std::string after = advice.empty() ? "。" : "，" + advice;
  if (!failed.empty()) {
    failed.insert(failed.end(), moved.begin(), moved.end());
    return "。未能全部撤回：" + join(failed, "；") + "。" + advice;
  }
  if (!moved.empty()) return "。" + claim + "（" + join(moved, "；") + "）" + after;
  return "。" + claim + after;
}

// True when every folder went straight home: nothing to tell.
bool undone_plainly(const std::vector<UndoNote>& notes) {
  for (const UndoNote& n : notes)
    if (!n.result.home || !n.result.newcomer_aside.empty()) return false;
  return true;
}

const std::string kUndoneClaim = "已全部撤回、目录名未改";

}  // namespace

PutBack put_back_folder(const fs::path& room, const std::string& scratch, const std::string& old,
                        const RenameDirFn& rename) {
  PutBack out;
  // A few rounds: whatever took the name may take it again while it is moved.
  for (int round = 0; round < 3; ++round) {
    if (rename(room / scratch, room / old)) {
      out.home = true;
      return out;
    }
    const std::string kind = entry_kind(room / old);
    if (kind.empty()) continue;  // the failure was not the name: tried again, then given up
    out.newcomer_kind = kind;
    std::string aside;
    for (int n = 2; n < 10000 && aside.empty(); ++n)
      if (!entry_exists(room / (old + "_" + std::to_string(n)))) aside = old + "_" + std::to_string(n);
    if (aside.empty() || !rename(room / old, room / aside)) break;
    out.newcomer_aside = aside;
  }
  if (out.newcomer_kind.empty()) return out;
  // The newcomer would not move: the folder goes beside it, never left under
  // a scratch name that nothing reads.
  for (int n = 2; n < 10000; ++n) {
    const std::string aside = old + "_" + std::to_string(n);
    if (entry_exists(room / aside)) continue;
    if (rename(room / scratch, room / aside)) out.folder_aside = aside;
    break;
  }
  return out;
}

Result<RenamePlan> sync_section_dir_names(const std::string& workspace, const std::string& room_name,
                                          std::vector<Section>& sections, MaterialStates& states,
                                          const RenameDirFn& rename, const RenameSteps& steps,
                                          SectionCopies* copies_out) {
  const fs::path room = room_dir(workspace, room_name);
  recover_missing_folders(room, sections);

  // Targets: names that stay are taken first, so the others number around them.
  // A folder that several sections share is never moved: retitling one of them
  // would carry the others' files away and re-key their states. A retitled
  // section in it gets a fresh folder holding copies of its own items' files.
  std::unordered_map<std::string, size_t> users;
  for (const auto& sec : sections)
    if (!sec.path.empty()) ++users[sec.path];
  std::vector<std::string> targets(sections.size());
  std::vector<bool> copied(sections.size(), false);
  std::set<std::string> taken;
  for (size_t s = 0; s < sections.size(); ++s) {
    const std::string& path = sections[s].path;
    const bool shared = !path.empty() && users[path] > 1;
    if (shared) taken.insert(path);  // stays where it is, whoever is retitled
    if (desired_section_dir(sections[s].title) == path) {
      targets[s] = path;
      taken.insert(path);
    } else if (shared) {
      copied[s] = true;
    }
  }
  // A name is free for a target unless this save gave it out already, or
  // something stands there on disk that no section moves away: a stale folder
  // of a deleted section, a file, anything of another program's. A current
  // section's folder is free when its section is not given its name (its
  // folder leaves for its temporary name in phase one, before any target is
  // filled). Renamed and copied sections are numbered by this one rule, so a
  // numbered folder found on the next load is the name the rule gives again.
  // On a case-insensitive volume (exFAT, vfat) "intro" finds the folder
  // "Intro": a current section's folder found under another spelling of its
  // name is that section's folder, as free as under its own.
  auto users_folder = [&](const std::string& name) {
    if (users.count(name)) return dir_exists(room / name);
    const auto spelled = entry_spelling(room, name);
    return spelled && users.count(*spelled) && dir_exists(room / *spelled);
  };
  auto occupied = [&](const std::string& name) {
    if (taken.count(name) || is_save_scratch_name(name)) return true;
    if (!entry_exists(room / name)) return false;
    return !users_folder(name);
  };
  // "{desired}_{n}" with n >= 2 and no leading zero: the number, else 0.
  auto number_of = [](const std::string& path, const std::string& desired) -> int {
    if (!starts_with(path, desired + "_")) return 0;
    const std::string digits = path.substr(desired.size() + 1);
    if (digits.empty() || digits.size() > 6 || digits[0] == '0') return 0;
    for (char c : digits)
      if (c < '0' || c > '9') return 0;
    const int n = std::stoi(digits);
    return n >= 2 ? n : 0;
  };
  // A section already in "{desired}_{n}" keeps it when every lower name is
  // occupied: that is where the numbering leads again.
  auto numbered_in_place = [&](const std::string& path, const std::string& desired, int n) {
    if (taken.count(path)) return false;
    for (int k = 1; k < n; ++k)
      if (!occupied(k == 1 ? desired : desired + "_" + std::to_string(k))) return false;
    return true;
  };
  // Lower numbers first, so a chain desired_2, desired_3, ... keeps its places
  // whatever the sections' order.
  std::vector<std::pair<int, size_t>> numbered;
  for (size_t s = 0; s < sections.size(); ++s) {
    if (!targets[s].empty() || copied[s]) continue;
    if (int n = number_of(sections[s].path, desired_section_dir(sections[s].title))) numbered.emplace_back(n, s);
  }
  std::stable_sort(numbered.begin(), numbered.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [n, s] : numbered) {
    if (!numbered_in_place(sections[s].path, desired_section_dir(sections[s].title), n)) continue;
    targets[s] = sections[s].path;
    taken.insert(targets[s]);
  }
  for (size_t s = 0; s < sections.size(); ++s) {
    if (!targets[s].empty()) continue;
    const std::string desired = desired_section_dir(sections[s].title);
    std::string candidate = desired;
    for (int n = 2; occupied(candidate); ++n) candidate = desired + "_" + std::to_string(n);
    targets[s] = candidate;
    taken.insert(candidate);
  }

  RenamePlan plan;
  SectionCopies copies;
  for (size_t s = 0; s < sections.size(); ++s) {
    if (sections[s].path == targets[s]) continue;
    if (!copied[s]) {
      plan.emplace_back(sections[s].path, targets[s]);
      continue;
    }
    copies.folders.push_back({sections[s].path, targets[s], own_item_files(room / sections[s].path, sections[s].items)});
  }
  if (!copies.empty()) {
    // Item keys of the copied sections; an old key another section's item
    // still has keeps its state and links.
    std::set<std::string> staying;
    for (size_t s = 0; s < sections.size(); ++s)
      if (!copied[s])
        for (const auto& it : sections[s].items) staying.insert(format_item_key(sections[s].path, it));
    for (size_t s = 0; s < sections.size(); ++s) {
      if (!copied[s]) continue;
      for (const auto& it : sections[s].items) {
        KeyMove move{format_item_key(sections[s].path, it), format_item_key(targets[s], it), false};
        move.keep_old = staying.count(move.from) > 0;
        if (std::find(copies.keys.begin(), copies.keys.end(), move) == copies.keys.end())
          copies.keys.push_back(std::move(move));
      }
    }
  }

  if (!plan.empty() || !copies.empty()) {
    // An empty old name has no folder of its own (it would be the room folder).
    auto old_dir = [&](size_t k) { return plan[k].first.empty() ? fs::path() : room / plan[k].first; };
    auto has_old = [&](size_t k) { return !plan[k].first.empty() && dir_exists(old_dir(k)); };
    // Scratch names start at the first number whose names are all free: a
    // folder left by an earlier crash never blocks this save.
    size_t base = 0;
    for (bool clash = true; clash;) {
      clash = false;
      for (size_t k = 0; k < plan.size() && !clash; ++k)
        clash = entry_exists(room / probe_dir_name(base + k)) || entry_exists(room / temp_dir_name(base + k));
      for (size_t k = 0; k < copies.folders.size() && !clash; ++k) clash = entry_exists(room / copy_dir_name(base + k));
      if (clash) ++base;
    }
    auto probe_name = [base](size_t k) { return probe_dir_name(base + k); };
    auto tmp_name = [base](size_t k) { return temp_dir_name(base + k); };
    auto copy_name = [base](size_t k) { return copy_dir_name(base + k); };
    auto drop_copies = [&] {
      for (size_t k = 0; k < copies.folders.size(); ++k) remove_scratch_copy(room / copy_name(k));
    };
    if (steps.begin)
      if (Status st = steps.begin(plan, targets, copies, base); !st) return fail(st.error());

    // Every folder that has to go back goes through put_back_folder; what it
    // found is told in the answer.
    std::vector<UndoNote> undone;
    auto put_back = [&](size_t k, const std::string& scratch) {
      undone.push_back({plan[k].first, scratch, put_back_folder(room, scratch, plan[k].first, rename)});
    };

    // Lock probe. A probe that cannot come back because something appeared
    // at the old name meanwhile is no lock: the newcomer is moved aside and
    // the save stops, so the operator sees what happened before anything moves.
    std::vector<std::string> blocked;
    for (size_t k = 0; k < plan.size(); ++k) {
      if (!has_old(k)) continue;
      if (!rename(old_dir(k), room / probe_name(k))) {
        blocked.push_back(plan[k].first);
        continue;
      }
      if (rename(room / probe_name(k), old_dir(k))) continue;
      if (entry_exists(old_dir(k)))
        put_back(k, probe_name(k));
      else
        blocked.push_back(plan[k].first);
    }
    if (!blocked.empty() || !undone.empty()) {
      for (size_t k = 0; k < plan.size(); ++k)
        if (!plan[k].first.empty() && dir_exists(room / probe_name(k))) put_back(k, probe_name(k));
      if (!blocked.empty()) {
        const std::string tail = undo_tail(undone, "已中止、目录名一个都没改", "请先关闭这些文件再重试。");
        return fail("以下小节目录里有文件正被其它程序打开、无法改名：" + join(blocked, "、") + tail);
      }
      return fail("保存前检查小节目录时，有东西出现在了小节目录的原名处" +
                  undo_tail(undone, "已中止、目录名一个都没改", "请看过移开的内容后再保存。"));
    }

    // A failed rename's answer; `name` is the one the operator knows (the
    // pair's old name in phase one, its target in phase two). Built after the
    // roll-back, which it describes.
    auto rename_failed = [&](const std::pair<std::string, std::string>& reason) {
      return fail(reason.first + undo_tail(undone, kUndoneClaim, reason.second));
    };

    std::vector<size_t> moved;
    auto undo_moved = [&] {
      for (auto it = moved.rbegin(); it != moved.rend(); ++it) put_back(*it, tmp_name(*it));
    };
    for (size_t k = 0; k < plan.size(); ++k) {
      if (!has_old(k)) continue;
      if (Status st = rename(old_dir(k), room / tmp_name(k)); !st) {
        auto reason = rename_failure_text(room, plan[k].first, plan[k].first, tmp_name(k), st.error());
        undo_moved();
        return rename_failed(reason);
      }
      moved.push_back(k);
    }
    // The copies are made complete under scratch names; the shared folders
    // are only read.
    for (size_t k = 0; k < copies.folders.size(); ++k) {
      const FolderCopy& c = copies.folders[k];
      std::error_code ec;
      Status st = fs::create_directory(room / copy_name(k), ec) ? ok() : fail(os_error_text(ec ? ec : std::make_error_code(std::errc::file_exists)));
      for (size_t f = 0; st && f < c.files.size(); ++f)
        st = copy_regular_file(room / c.from / c.files[f], room / copy_name(k) / c.files[f]);
      if (st) files::fsync_dir(room / copy_name(k));
      if (!st) {
        drop_copies();
        undo_moved();
        return fail("小节目录「" + c.from + "」的素材复制到「" + c.to + "」失败：" + st.error() +
                    undo_tail(undone, kUndoneClaim, ""));
      }
    }

    // Phase two: renames first, then the copies into place; no step ever
    // replaces what stands at its target.
    std::vector<FolderMove> moves;
    std::vector<std::string> labels;  // the operator's name for each move's folder
    for (size_t k : moved) {
      moves.push_back({tmp_name(k), plan[k].second});
      labels.push_back(plan[k].first);
    }
    for (size_t k = 0; k < copies.folders.size(); ++k) {
      moves.push_back({copy_name(k), copies.folders[k].to});
      labels.push_back(copies.folders[k].from);
    }
    if (steps.phase_two) {
      if (Status st = steps.phase_two(moves); !st) {
        drop_copies();
        undo_moved();
        return fail(undone_plainly(undone) ? st.error() : st.error() + undo_tail(undone, kUndoneClaim, ""));
      }
    }
    for (size_t i = 0; i < moves.size(); ++i) {
      if (Status st = rename(room / moves[i].from, room / moves[i].to); !st) {
        auto reason = rename_failure_text(room, moves[i].to, labels[i], moves[i].to, st.error());
        // The record says "undo" before the first step is undone: a crash
        // from here on gives the old room back, never a half-finished new one.
        if (steps.roll_back) steps.roll_back();
        for (size_t j = i; j-- > 0;) (void)rename(room / moves[j].to, room / moves[j].from);
        drop_copies();
        undo_moved();
        // What blocked the name had appeared at a folder's vacated name: the
        // roll-back moved it aside and put the section's folder back there,
        // so nothing is left to move out of the way.
        for (const UndoNote& n : undone)
          if (n.old == moves[i].to && n.result.home && !n.result.newcomer_aside.empty())
            reason = {"目录「" + labels[i] + "」无法改名为「" + moves[i].to + "」：那里新出现了一个不属于任何小节的" +
                          n.result.newcomer_kind + reason_beside_named_cause(st.error()),
                      "请看过移开的内容后再保存。"};
        return rename_failed(reason);
      }
    }

    states = rekey_item_states(copies.keys, rekey_states(plan, std::move(states)));
  }

  for (size_t s = 0; s < sections.size(); ++s) {
    sections[s].path = targets[s];
    std::error_code ec;
    if (!targets[s].empty() && !steps.caller_makes_folders) fs::create_directories(room / targets[s], ec);
  }
  rekey_item_links(copies.keys, sections);
  if (copies_out) *copies_out = std::move(copies);
  return plan;
}

}  // namespace velmora::room
