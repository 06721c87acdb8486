#include "room/section_dirs.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <set>
#include <unordered_map>

#include "lib/json_value.h"
#include "room/file_io.h"
#include "room/item_key.h"
#include "room/room_paths.h"
#include "room/text_util.h"

namespace velmora::room {

namespace fs = std::filesystem;

Status rename_dir(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return ok();
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return fail(os_error_text(err));
  // A file system without RENAME_NOREPLACE: check, then rename.
  std::error_code ec;
  if (fs::exists(fs::symlink_status(to, ec))) return fail(os_error_text(EEXIST));
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(os_error_text(errno));
  return ok();
}

std::string probe_dir_name(size_t k) { return "__probe_" + std::to_string(k) + "__"; }
std::string temp_dir_name(size_t k) { return "__rntmp_" + std::to_string(k) + "__"; }

bool is_save_scratch_name(std::string_view name) {
  for (std::string_view prefix : {"__probe_", "__rntmp_"}) {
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

std::string rekey_cue_key(const RenamePlan& plan, const std::string& cue_key) {
  auto parts = split(cue_key, "\x01");
  const bool kind_first = parts[0] == "拉起" || parts[0] == "插播";
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string part(parts[i]);
    if (i == 0 && kind_first) {
      // "拉起" and "插播" name the kind of key, never a folder.
    } else if (i == 0 && parts.size() == 4) {
      // Timed cues and script markers begin with the section path itself.
      for (const auto& [old_name, target] : plan)
        if (!old_name.empty() && part == old_name) {
          part = target;
          break;
        }
    } else {
      part = rekey_item_key(plan, part);
    }
    if (i) out += '\x01';
    out += part;
  }
  return out;
}

std::optional<std::string> rekeyed_cue_geometry(const std::string& workspace, const std::string& room_name,
                                                const RenamePlan& plan) {
  if (plan.empty()) return std::nullopt;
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
        std::string rekeyed = rekey_cue_key(plan, v.as_string());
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

Result<RenamePlan> sync_section_dir_names(const std::string& workspace, const std::string& room_name,
                                          std::vector<Section>& sections, MaterialStates& states,
                                          const RenameDirFn& rename, const RenameSteps& steps) {
  const fs::path room = room_dir(workspace, room_name);
  recover_missing_folders(room, sections);

  // Targets: names that stay are taken first, so the others number around them.
  // A folder that several sections share is never moved: retitling one of them
  // would carry the others' files away and re-key their states.
  std::unordered_map<std::string, size_t> users;
  for (const auto& sec : sections)
    if (!sec.path.empty()) ++users[sec.path];
  std::vector<std::string> targets(sections.size());
  std::set<std::string> taken;
  for (size_t s = 0; s < sections.size(); ++s) {
    std::string desired = desired_section_dir(sections[s].title);
    if (desired == sections[s].path || (!sections[s].path.empty() && users[sections[s].path] > 1)) {
      desired = sections[s].path;
      targets[s] = desired;
      taken.insert(desired);
    }
  }
  for (size_t s = 0; s < sections.size(); ++s) {
    if (!targets[s].empty()) continue;
    const std::string desired = desired_section_dir(sections[s].title);
    std::string candidate = desired;
    for (int n = 2; taken.count(candidate); ++n) candidate = desired + "_" + std::to_string(n);
    targets[s] = candidate;
    taken.insert(candidate);
  }

  RenamePlan plan;
  for (size_t s = 0; s < sections.size(); ++s)
    if (sections[s].path != targets[s]) plan.emplace_back(sections[s].path, targets[s]);

  if (!plan.empty()) {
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
      if (clash) ++base;
    }
    auto probe_name = [base](size_t k) { return probe_dir_name(base + k); };
    auto tmp_name = [base](size_t k) { return temp_dir_name(base + k); };
    if (steps.begin)
      if (Status st = steps.begin(plan, targets, base); !st) return fail(st.error());

    std::vector<std::string> blocked;
    for (size_t k = 0; k < plan.size(); ++k) {
      if (!has_old(k)) continue;
      if (!rename(old_dir(k), room / probe_name(k)) || !rename(room / probe_name(k), old_dir(k)))
        blocked.push_back(plan[k].first);
    }
    if (!blocked.empty()) {
      for (size_t k = 0; k < plan.size(); ++k)
        if (!plan[k].first.empty() && dir_exists(room / probe_name(k)))
          (void)rename(room / probe_name(k), old_dir(k));
      return fail("以下小节目录里有文件正被其它程序打开、无法改名：" + join(blocked, "、") +
                  "。已中止、目录名一个都没改，请先关闭这些文件再重试。");
    }

    auto rename_failed = [](const std::string& name, const std::string& why) {
      return fail("目录「" + name + "」改名失败（很可能里面有文件正被其它程序打开）：" + why +
                  "。已全部撤回、目录名未改，请先关闭该文件再重试。");
    };

    std::vector<size_t> moved;
    for (size_t k = 0; k < plan.size(); ++k) {
      if (!has_old(k)) continue;
      if (Status st = rename(old_dir(k), room / tmp_name(k)); !st) {
        for (auto it = moved.rbegin(); it != moved.rend(); ++it) (void)rename(room / tmp_name(*it), old_dir(*it));
        return rename_failed(plan[k].first, st.error());
      }
      moved.push_back(k);
    }
    if (steps.phase_two) {
      if (Status st = steps.phase_two(); !st) {
        for (auto it = moved.rbegin(); it != moved.rend(); ++it) (void)rename(room / tmp_name(*it), old_dir(*it));
        return fail(st.error());
      }
    }

    std::vector<size_t> done;
    for (size_t k : moved) {
      if (Status st = rename(room / tmp_name(k), room / plan[k].second); !st) {
        for (auto it = done.rbegin(); it != done.rend(); ++it)
          (void)rename(room / plan[*it].second, room / tmp_name(*it));
        for (size_t m : moved)
          if (dir_exists(room / tmp_name(m))) (void)rename(room / tmp_name(m), old_dir(m));
        return rename_failed(plan[k].second, st.error());
      }
      done.push_back(k);
    }

    states = rekey_states(plan, std::move(states));
  }

  for (size_t s = 0; s < sections.size(); ++s) {
    sections[s].path = targets[s];
    std::error_code ec;
    if (!targets[s].empty()) fs::create_directories(room / targets[s], ec);
  }
  return plan;
}

}  // namespace velmora::room
