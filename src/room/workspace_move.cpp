#include "room/workspace_move.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "lib/file_io.h"
#include "lib/log.h"
#include "room/file_io.h"
#include "room/room_paths.h"
#include "settings/app_paths.h"

namespace velmora::room {

namespace fs = std::filesystem;

namespace {

void log_move(const std::string& text) { log_line("[velmora] 被中断的工作区移动：" + text); }

std::string unsettled(const std::string& text) { return "上次被中断的工作区移动还没整理完：" + text; }

// Both paths reach one folder (the same workspace spelled otherwise, or
// through a link): there is nothing to compare or move.
bool same_folder(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

bool is_plain_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

// Every folder and regular file of `part` stands in `whole`, same kind, same size.
bool within(const fs::path& part, const fs::path& whole) { return static_cast<bool>(verify_copy(part, whole)); }

// One room of the move ends as one whole folder at `here` (the workspace it
// is settled to); `there` is its folder in the other workspace. Decided by
// the two folders alone: a copy wholly inside the other goes, the other one
// is kept (and brought here when it stands there). Gives the problem when it
// cannot settle the room; nothing is then deleted that the kept copy lacks.
std::optional<std::string> settle_room(const std::string& name, const std::string& here_ws,
                                       const std::string& there_ws, const FolderOps& ops) {
  const fs::path here = room_dir(here_ws, name), there = room_dir(there_ws, name);
  if (same_folder(here, there)) return std::nullopt;
  // A copy under the scratch name (cut off, or verified and not yet renamed)
  // was never the only one while the folder it copies stands.
  for (const auto& [ws, source] : {std::pair{here_ws, there}, std::pair{there_ws, here}}) {
    const fs::path scratch = workspace_copy_path(ws, name);
    if (!entry_present(scratch)) continue;
    if (!entry_present(source))
      return unsettled("复制到一半的 " + path_text(scratch) + " 原样保留（它复制的 " + path_text(source) +
                       " 已经不在了）。请查看其中的素材：要留下就把它改名为 " + path_text(here) +
                       "，再重新启动程序。");
    std::error_code ec;
    fs::remove_all(scratch, ec);
    if (ec) return unsettled("复制到一半的 " + path_text(scratch) + " 未能删除：" + os_error_text(ec));
  }
  const bool in_here = entry_present(here), in_there = entry_present(there);
  if (!in_there) return std::nullopt;
  if (!is_plain_folder(there) || (in_here && !is_plain_folder(here)))
    return unsettled("直播间「" + name + "」的 " + path_text(in_here && !is_plain_folder(here) ? here : there) +
                     " 不是目录，原样保留。请查看后移走它，再重新启动程序。");
  auto kept_old = [&](const fs::path& dir, const Status& s) {
    return unsettled("直播间「" + name + "」已完整在 " + path_text(here) + "，多出的旧副本 " + path_text(dir) +
                     " 未能删除，已原样保留（" + s.error() + "）。可以手动删除它。");
  };
  if (in_here) {
    if (within(there, here)) {
      if (Status s = remove_tree_or_restore(there, here, ops); !s) return kept_old(there, s);
      return std::nullopt;
    }
    if (!within(here, there))
      return unsettled("直播间「" + name + "」在 " + path_text(here) + " 和 " + path_text(there) +
                       " 各有一份，各有对方没有的文件，两份都原样保留。请比较两份，删掉不要的那份（要的那份放在 " +
                       path_text(here) + "），再重新启动程序。");
    // The copy here is a part of the one there: the whole one takes its place.
    if (Status s = remove_tree_or_restore(here, there, ops); !s)
      return unsettled("直播间「" + name + "」在 " + path_text(here) + " 的不完整副本未能删除（" + s.error() +
                       "），完整的一份留在 " + path_text(there) + "。请手动删除前者，再重新启动程序。");
  }
  auto copied = bring_room_folder(there, here, workspace_copy_path(here_ws, name), ops);
  if (!copied)
    return unsettled("直播间「" + name + "」没能从 " + path_text(there) + " 移到 " + path_text(here) + "（" +
                     copied.error() + "），原目录原样保留。请腾出空间或查看权限后重新启动程序，或在设置里把工作区改回 " +
                     there_ws + "。");
  if (*copied)
    if (Status s = remove_tree_or_restore(there, here, ops); !s) return kept_old(there, s);
  return std::nullopt;
}

// Settles one record toward `toward` (its old or its new workspace).
std::vector<std::string> settle_record(const WorkspaceMove& m, const std::string& toward, const FolderOps& ops) {
  const std::string& there = toward == m.from ? m.to : m.from;
  std::vector<std::string> problems;
  for (const std::string& name : m.rooms) {
    if (auto checked = check_room_name(name); !checked || *checked != name) {
      problems.push_back(unsettled("记录里的直播间名「" + name + "」不合法，没有处理。"));
      continue;
    }
    if (auto problem = settle_room(name, toward, there, ops)) problems.push_back(*problem);
  }
  files::fsync_dir(there);
  files::fsync_dir(toward);
  // Back in the old workspace: the folders made for the new one go when nothing is in them.
  if (toward == m.from)
    for (auto it = m.made.rbegin(); it != m.made.rend(); ++it) ::rmdir(it->c_str());
  return problems;
}

// The record files: the running move's, then those kept aside, oldest first.
std::vector<fs::path> record_paths() {
  const fs::path main = workspace_move_journal_path();
  std::vector<std::pair<long, fs::path>> aside;
  const std::string stem = main.stem().string() + ".";
  for (const FolderEntry& e : list_entries(main.parent_path())) {
    const std::string file = e.path.filename().string();
    if (e.type != fs::file_type::regular || !file.starts_with(stem) || !file.ends_with(".json")) continue;
    const std::string n = file.substr(stem.size(), file.size() - stem.size() - 5);
    if (n.empty() || n.size() > 9 || !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    aside.emplace_back(std::stol(n), e.path);
  }
  std::sort(aside.begin(), aside.end());
  std::vector<fs::path> out;
  if (entry_present(main)) out.push_back(main);
  for (auto& [n, path] : aside) out.push_back(path);
  return out;
}

void remove_record(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    log_line("[velmora] 工作区移动的记录未能删除 " + path_text(path) + "：" + os_error_text(errno));
    return;
  }
  files::fsync_dir(path.parent_path());
}

}  // namespace

fs::path workspace_move_journal_path() { return paths::app_data_dir() / "workspace_move.json"; }

Status write_workspace_move(const WorkspaceMove& move) {
  const fs::path path = workspace_move_journal_path();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // An earlier move's record that could not be settled yet is the only note
  // of where its rooms stand: it is kept under a free name of its own.
  if (entry_present(path)) {
    Status aside = fail("");
    for (int n = 1; n < 1000 && !aside; ++n) {
      const fs::path other = path.parent_path() / (path.stem().string() + "." + std::to_string(n) + ".json");
      if (!entry_present(other)) aside = name_error(rename_dir(path, other), other);
    }
    if (!aside) return fail("无法记录工作区移动：" + (aside.error().empty() ? std::string("记录太多") : aside.error()));
  }
  if (Status s = write_file_atomic(path, json::write_pretty(move)); !s) return fail("无法记录工作区移动：" + s.error());
  return ok();
}

void end_workspace_move() { remove_record(workspace_move_journal_path()); }

std::vector<std::string> settle_workspace_move(const std::string& workspace, const FolderOps& ops,
                                               const std::string& chosen) {
  std::vector<std::string> problems;
  for (const fs::path& path : record_paths()) {
    auto text = read_text_file(path);
    auto move = text ? json::read_text<WorkspaceMove>(*text) : Result<WorkspaceMove>(fail("无法读取"));
    if (move && (!fs::path(move->from).is_absolute() || !fs::path(move->to).is_absolute()))
      move = fail("工作区不是完整路径");
    if (!move) {
      // Written through a rename, so never torn: not ours, or edited by hand.
      log_move("记录无法读取，已另存为 .bad：" + path_text(path) + "（" + move.error() + "）");
      std::error_code ec;
      fs::rename(path, path.string() + ".bad", ec);
      if (entry_present(path)) problems.push_back(unsettled("记录 " + path_text(path) + " 无法读取，也未能移开。"));
      continue;
    }
    std::string toward;
    for (const std::string& ws : {workspace, chosen})
      if (toward.empty() && !ws.empty() && (ws == move->from || ws == move->to)) toward = ws;
    if (toward.empty()) {
      problems.push_back(unsettled("设置里的工作区 " + workspace + " 既不是移动前的 " + move->from + "，也不是移动后的 " +
                                   move->to + "，两边的直播间目录都原样保留。请在设置里把工作区改回 " + move->from +
                                   " 或 " + move->to + "，程序会把直播间整理到那里。"));
      log_move(problems.back());
      continue;
    }
    std::vector<std::string> left = settle_record(*move, toward, ops);
    for (const std::string& p : left) log_move(p);
    if (left.empty()) {
      remove_record(path);
      log_move(toward == move->to ? "已完成移到 " + move->to : "已退回 " + move->from);
    }
    problems.insert(problems.end(), left.begin(), left.end());
  }
  return problems;
}

}  // namespace velmora::room
