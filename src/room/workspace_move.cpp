#include "room/workspace_move.h"

#include <unistd.h>

#include <algorithm>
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

// The settings name the new workspace: every room of the move goes there, an
// old copy left beside a complete one goes. A copy under its scratch name was
// never needed (the settings named the new workspace only once every room
// stood there under its own name) and goes too.
bool finish(const WorkspaceMove& m, const FolderOps& ops) {
  bool done = true;
  for (const std::string& name : m.rooms) {
    const fs::path old_dir = room_dir(m.from, name), new_dir = room_dir(m.to, name);
    std::error_code ec;
    fs::remove_all(workspace_copy_path(m.to, name), ec);
    if (entry_present(old_dir) && !entry_present(new_dir)) {
      auto copied = bring_room_folder(old_dir, new_dir, workspace_copy_path(m.to, name), ops);
      if (!copied) {
        log_move("「" + name + "」未能移到 " + m.to + "：" + copied.error());
        done = false;
        continue;
      }
    }
    if (entry_present(old_dir) && entry_present(new_dir)) {
      if (Status s = remove_tree_or_restore(old_dir, new_dir, ops); !s) {
        log_move("旧目录未能删除，已原样保留 " + path_text(old_dir) + "（" + s.error() + "）");
        done = false;
      }
    }
  }
  files::fsync_dir(m.from);
  files::fsync_dir(m.to);
  return done;
}

// The settings still name the old workspace: every room of the move goes
// back, a copy (complete or not) goes, and so do the folders made for the
// move when nothing else is in them.
bool undo(const WorkspaceMove& m, const FolderOps& ops) {
  bool done = true;
  for (auto it = m.rooms.rbegin(); it != m.rooms.rend(); ++it) {
    const std::string& name = *it;
    const fs::path old_dir = room_dir(m.from, name), new_dir = room_dir(m.to, name);
    std::error_code ec;
    fs::remove_all(workspace_copy_path(m.to, name), ec);
    if (!entry_present(new_dir)) continue;
    if (entry_present(old_dir)) {
      // The old folder is only removed once the settings name the new
      // workspace: the one here is a copy of it.
      fs::remove_all(new_dir, ec);
      if (ec) {
        log_move("复制到 " + path_text(new_dir) + " 的目录未能删除：" + os_error_text(ec));
        done = false;
      }
    } else if (Status s = ops.rename(new_dir, old_dir); !s) {
      log_move(path_text(new_dir) + " 未能移回 " + m.from + "：" + s.error());
      done = false;
    }
  }
  files::fsync_dir(m.to);
  files::fsync_dir(m.from);
  for (auto it = m.made.rbegin(); it != m.made.rend(); ++it) ::rmdir(it->c_str());
  return done;
}

}  // namespace

fs::path workspace_move_journal_path() { return paths::app_data_dir() / "workspace_move.json"; }

Status write_workspace_move(const WorkspaceMove& move) {
  const fs::path path = workspace_move_journal_path();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (Status s = write_file_atomic(path, json::write_pretty(move)); !s) return fail("无法记录工作区移动：" + s.error());
  return ok();
}

void end_workspace_move() {
  const fs::path path = workspace_move_journal_path();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    log_line("[velmora] 工作区移动的记录未能删除 " + path_text(path) + "：" + os_error_text(errno));
    return;
  }
  files::fsync_dir(path.parent_path());
}

bool settle_workspace_move(const std::string& workspace, const FolderOps& ops) {
  const fs::path path = workspace_move_journal_path();
  if (!entry_present(path)) return true;
  auto text = read_text_file(path);
  auto move = text ? json::read_text<WorkspaceMove>(*text) : Result<WorkspaceMove>(fail("无法读取"));
  if (!move) {
    // Written through a rename, so never torn: not ours, or edited by hand.
    log_move("记录无法读取，已另存为 .bad：" + path_text(path) + "（" + move.error() + "）");
    std::error_code ec;
    fs::rename(path, path.string() + ".bad", ec);
    return !entry_present(path);
  }
  bool done = false;
  if (workspace == move->to) {
    done = finish(*move, ops);
    if (done) log_move("已完成移到 " + move->to);
  } else if (workspace == move->from) {
    done = undo(*move, ops);
    if (done) log_move("已退回 " + move->from);
  } else {
    log_move("设置里的工作区 " + workspace + " 既不是 " + move->from + " 也不是 " + move->to + "，记录留待下次处理");
  }
  if (done) end_workspace_move();
  return done;
}

}  // namespace velmora::room
