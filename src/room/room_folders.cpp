#include "room/room_folders.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "lib/file_io.h"
#include "lib/log.h"
#include "room/file_io.h"
#include "room/outline.h"
#include "room/room_paths.h"
#include "room/state_file_writer.h"

namespace velmora::room {

namespace fs = std::filesystem;

namespace {

// True when `inner` is `outer` or lies below it, after resolving links and
// "." / ".." as far as the paths exist.
bool is_within(const fs::path& inner, const fs::path& outer) {
  std::error_code ec1, ec2;
  fs::path a = fs::weakly_canonical(fs::absolute(inner), ec1);
  fs::path b = fs::weakly_canonical(fs::absolute(outer), ec2);
  if (ec1 || ec2) return false;
  auto ia = a.begin(), ib = b.begin();
  for (; ib != b.end(); ++ia, ++ib) {
    if (ib->empty()) continue;  // a trailing separator
    if (ia == a.end() || *ia != *ib) return false;
  }
  return true;
}

}  // namespace

Status remove_entry(const fs::path& entry) {
  if (::remove(entry.c_str()) != 0) return fail(os_error_text(errno));
  return ok();
}

Status copy_regular_file(const fs::path& from, const fs::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (in < 0) return fail(os_error_text(errno));
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return fail("不是普通文件");
  }
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return fail(os_error_text(err));
  }
  auto give_up = [&](int err) {
    ::close(in);
    ::close(out);
    return fail(os_error_text(err));
  };
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return give_up(errno);
    if (n == 0) break;
    if (!files::write_all(out, std::string_view(buf.data(), static_cast<size_t>(n)))) return give_up(errno);
  }
  if (::fsync(out) != 0) return give_up(errno);
  ::close(in);
  if (::close(out) != 0) return fail(os_error_text(errno));
  return ok();
}

namespace {

enum class Kind { kFolder, kFile, kOther };

Kind kind_of(const fs::directory_entry& e) {
  std::error_code ec;
  auto st = e.symlink_status(ec);
  if (ec) return Kind::kOther;
  if (fs::is_directory(st)) return Kind::kFolder;
  if (fs::is_regular_file(st)) return Kind::kFile;
  return Kind::kOther;
}

void log_skipped(const fs::path& p) { log_line("[velmora] 移动工作区：跳过非普通文件 " + path_text(p)); }

}  // namespace

Status copy_dir_recursive(const fs::path& source, const fs::path& destination, const CopyFileFn& copy_file) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return fail(os_error_text(ec));
  fs::directory_iterator dir(source, ec);
  if (ec) return fail(os_error_text(ec));
  for (auto it = fs::begin(dir); it != fs::end(dir); it.increment(ec)) {
    if (ec) return fail(os_error_text(ec));
    const fs::path target = destination / it->path().filename();
    switch (kind_of(*it)) {
      case Kind::kFolder:
        if (Status s = copy_dir_recursive(it->path(), target, copy_file); !s) return s;
        break;
      case Kind::kFile:
        if (Status s = copy_file(it->path(), target); !s) return s;
        break;
      case Kind::kOther:
        log_skipped(it->path());
        break;
    }
  }
  if (ec) return fail(os_error_text(ec));
  return ok();
}

Status verify_copy(const fs::path& source, const fs::path& copy) {
  std::error_code ec;
  fs::recursive_directory_iterator dir(source, ec);
  if (ec) return fail(os_error_text(ec));
  for (auto it = fs::begin(dir); it != fs::end(dir); it.increment(ec)) {
    if (ec) return fail(os_error_text(ec));
    const Kind kind = kind_of(*it);
    if (kind == Kind::kOther) continue;
    const fs::path rel = it->path().lexically_relative(source);
    const fs::path other = copy / rel;
    std::error_code ec2;
    auto st = fs::symlink_status(other, ec2);
    const bool same = kind == Kind::kFolder
                          ? fs::is_directory(st)
                          : fs::is_regular_file(st) && fs::file_size(other, ec2) == it->file_size(ec2) && !ec2;
    if (!same) return fail("复制后核对不一致：" + path_text(rel));
  }
  if (ec) return fail(os_error_text(ec));
  return ok();
}

Status remove_tree_or_restore(const fs::path& dir, const fs::path& copy, const FolderOps& ops) {
  // Deepest first: a folder comes after everything inside it.
  std::vector<fs::path> entries;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    entries.push_back(it->path());
  if (ec) return fail(os_error_text(ec));
  std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
    const auto da = std::distance(a.begin(), a.end()), db = std::distance(b.begin(), b.end());
    return da != db ? da > db : a < b;
  });
  entries.push_back(dir);
  std::vector<fs::path> removed;
  for (const auto& e : entries) {
    if (Status s = ops.remove(e); !s) {
      // Put back what is gone, folders first (the reverse order of removal).
      for (auto it = removed.rbegin(); it != removed.rend(); ++it) {
        const fs::path from = copy / it->lexically_relative(dir);
        std::error_code ec2;
        if (fs::is_directory(fs::symlink_status(from, ec2)))
          fs::create_directory(*it, ec2);
        else if (fs::is_regular_file(fs::symlink_status(from, ec2)))
          (void)ops.copy_file(from, *it);
      }
      return fail(path_text(e) + "：" + s.error());
    }
    removed.push_back(e);
  }
  return ok();
}

namespace {

fs::path outline_in(const fs::path& folder, const std::string& room_name) {
  return folder / ("直播间_" + room_name + "_大纲.md");
}

// The outline file in `folder` named for `from` takes the name for `to`,
// unless one of that name exists; failure ignored.
void rename_outline(const fs::path& folder, const std::string& from, const std::string& to, const FolderOps& ops) {
  const fs::path old_outline = outline_in(folder, from), new_outline = outline_in(folder, to);
  if (!entry_present(old_outline)) return;
  if (!entry_present(new_outline))
    (void)ops.rename(old_outline, new_outline);
  else if (same_entry_spelled_otherwise(old_outline, new_outline))
    (void)respell_entry(old_outline, new_outline);
}

}  // namespace

Status rename_room_folder(const std::string& workspace, const std::string& old_name, const std::string& new_name,
                          const FolderOps& ops) {
  flush_state_files();  // the folder moves with its last saved state; nothing lands in it later
  const fs::path from = room_dir(workspace, old_name);
  const fs::path to = room_dir(workspace, new_name);
  // An unlisted folder of the new name is another room's work: relabelling
  // the loaded room onto it would let the next save write over its outline.
  // A name that differs only in letter case reaches the room's own folder on
  // a case-insensitive volume: that is the rename itself, not a clash.
  if (entry_present(to) && !same_entry_spelled_otherwise(from, to))
    return fail("目标已存在同名直播间，未做改动：直播间_" + new_name);
  if (entry_present(from)) {
    const fs::path marker = from / kRenamedFromName;
    if (Status s = write_file_atomic(marker, old_name + "\n" + new_name); !s) return fail(kRoomNotRenamedText + s.error());
    const Status s =
        name_error(same_entry_spelled_otherwise(from, to) ? respell_entry(from, to) : ops.rename(from, to), to);
    if (!s) {
      (void)ops.remove(marker);
      return fail(kRoomNotRenamedText + s.error());
    }
    files::fsync_dir(workspace);
  }
  rename_outline(to, old_name, new_name, ops);
  return ok();
}

Status undo_room_rename(const std::string& workspace, const std::string& old_name, const std::string& new_name,
                        const FolderOps& ops) {
  const fs::path from = room_dir(workspace, new_name);
  const fs::path to = room_dir(workspace, old_name);
  if (!entry_present(from)) return ok();  // there was no folder to rename
  rename_outline(from, new_name, old_name, ops);
  if (Status s = same_entry_spelled_otherwise(from, to) ? respell_entry(from, to) : ops.rename(from, to); !s) return s;
  files::fsync_dir(workspace);
  end_room_rename(workspace, old_name, ops);
  return ok();
}

void end_room_rename(const std::string& workspace, const std::string& name, const FolderOps& ops) {
  const fs::path folder = room_dir(workspace, name);
  if (!entry_present(folder / kRenamedFromName)) return;
  if (Status s = ops.remove(folder / kRenamedFromName); !s)
    log_line("[velmora] 直播间改名标记未能删除 " + path_text(folder) + "：" + s.error());
  files::fsync_dir(folder);
}

void finish_cut_off_renames(const std::string& workspace, const std::vector<std::string>& rooms) {
  auto listed = [&](const std::string& name) { return std::find(rooms.begin(), rooms.end(), name) != rooms.end(); };
  constexpr std::string_view kPrefix = "直播间_";
  for (const FolderEntry& e : list_entries(workspace)) {
    const std::string folder = e.path.filename().string();
    if (e.type != fs::file_type::directory || !folder.starts_with(kPrefix)) continue;
    const fs::path marker = e.path / kRenamedFromName;
    if (!entry_present(marker)) continue;
    const std::string here = folder.substr(kPrefix.size());
    // "old\nnew"; an older build wrote the old name alone.
    const std::string text = read_file(marker).value_or("");
    const std::string from = text.substr(0, text.find('\n'));
    const std::string to = text.find('\n') == std::string::npos ? here : text.substr(text.find('\n') + 1);
    auto checked = check_room_name(from);
    const bool valid_from = checked && *checked == from;
    std::string name = here;
    // The settings were not saved with the new name: the folder goes back.
    const fs::path back = room_dir(workspace, from);
    if (valid_from && from != here && !listed(here) && listed(from) &&
        (!entry_present(back) || same_entry_spelled_otherwise(e.path, back))) {
      if (Status s = same_entry_spelled_otherwise(e.path, back) ? respell_entry(e.path, back) : rename_dir(e.path, back);
          s) {
        files::fsync_dir(workspace);
        name = from;
      } else {
        log_line("[velmora] 被中断的直播间改名未能改回「" + from + "」：" + s.error());
        continue;  // the marker stays: the next start tries again
      }
    }
    // The outline file follows the folder's name (renamed after the folder,
    // put back before it): under either name of the rename, also when a
    // start that put the folder back was itself cut off before the outline.
    for (const std::string& other : {from, to, here}) {
      auto valid = check_room_name(other);
      if (valid && *valid == other && other != name) rename_outline(room_dir(workspace, name), other, name, {});
    }
    // The lines of a new room's outline that name the room name it as the
    // folder does (rename_new_room_lines changes nothing that already does).
    if (valid_from && from != to) {
      const fs::path outline = outline_path(workspace, name);
      if (auto old_text = read_file(outline)) {
        const std::string renamed = rename_new_room_lines(*old_text, name == to ? from : to, name);
        if (renamed != *old_text)
          if (Status s = write_file_atomic(outline, renamed); !s)
            log_line("[velmora] 被中断的直播间改名：大纲里的直播间名未能改写：" + s.error());
      }
    }
    end_room_rename(workspace, name);
    log_line("[velmora] 上次被中断的直播间改名已整理：直播间_" + name);
  }
}

void remove_stale_room_temps(const std::string& workspace, const std::string& room_name, bool own_process_too) {
  const fs::path room = room_dir(workspace, room_name);
  remove_stale_write_temps(room, own_process_too);
  for (const FolderEntry& e : list_entries(room))
    if (e.type == fs::file_type::directory) remove_stale_write_temps(e.path, own_process_too);
}

void remove_room_dir(const std::string& workspace, const std::string& name) {
  auto checked = check_room_name(name);
  if (!checked || *checked != name) return;
  flush_state_files();
  std::error_code ec;
  fs::remove_all(room_dir(workspace, name), ec);
}

fs::path workspace_copy_path(const std::string& workspace, const std::string& room_name) {
  return fs::path(workspace) / (std::string(kWorkspaceCopyPrefix) + room_dir(workspace, room_name).filename().string());
}

Result<bool> bring_room_folder(const fs::path& from, const fs::path& to, const fs::path& copy, const FolderOps& ops) {
  if (ops.rename(from, to)) return false;
  // Another file system: copied aside, checked, and only then under the room's name.
  std::error_code ec;
  fs::remove_all(copy, ec);  // a copy a kill cut off
  Status s = copy_dir_recursive(from, copy, ops.copy_file);
  if (s) s = verify_copy(from, copy);
  if (s) s = rename_dir(copy, to);  // within the new workspace: one file system
  if (!s) {
    fs::remove_all(copy, ec);
    return fail(s.error());
  }
  return true;
}

Result<BroughtFolders> bring_room_folders(const std::string& old_ws, const std::string& new_ws,
                                          const std::vector<std::string>& rooms, const FolderOps& ops,
                                          const RecordMoveFn& record) {
  flush_state_files();
  // A workspace moved into one of its own rooms would copy that room folder
  // into its own tree. Checked before anything is created. A new workspace
  // elsewhere below the old one is fine: each room folder moves beside it.
  if (!old_ws.empty()) {
    for (const auto& name : rooms)
      if (is_within(new_ws, room_dir(old_ws, name))) return fail("目标目录不能在直播间目录里面：" + new_ws);
  }

  BroughtFolders brought;
  // The folders that do not exist yet, outermost first: a failed move leaves none of them.
  for (fs::path p = fs::path(new_ws).lexically_normal(); !p.empty() && !entry_present(p); p = p.parent_path()) {
    brought.made.insert(brought.made.begin(), p);
    if (p == p.parent_path()) break;
  }
  auto remove_made = [&] {
    for (auto it = brought.made.rbegin(); it != brought.made.rend(); ++it) ::rmdir(it->c_str());
  };
  std::error_code ec;
  fs::create_directories(new_ws, ec);
  if (ec) {
    remove_made();
    return fail("无法创建目标目录：" + os_error_text(ec));
  }

  std::string clashes;
  std::vector<std::string> moving;
  for (const auto& name : rooms) {
    const bool in_old = entry_present(room_dir(old_ws, name));
    if (in_old && entry_present(room_dir(new_ws, name))) {
      if (!clashes.empty()) clashes += "、";
      clashes += "直播间_" + name;
    }
    if (in_old && std::find(moving.begin(), moving.end(), name) == moving.end()) moving.push_back(name);
  }
  if (!clashes.empty()) {
    remove_made();
    return fail("目标已存在同名直播间，未做改动：" + clashes);
  }
  if (record)
    if (Status s = record(moving, brought.made); !s) {
      remove_made();
      return fail(s.error());
    }

  for (const auto& name : moving) {
    const fs::path from = room_dir(old_ws, name);
    const fs::path to = room_dir(new_ws, name);
    auto copied = bring_room_folder(from, to, workspace_copy_path(new_ws, name), ops);
    if (!copied) {
      put_room_folders_back(brought, ops);
      return fail("移动「" + name + "」失败：" + copied.error());
    }
    (*copied ? brought.copied : brought.renamed).emplace_back(from, to);
  }
  // The rooms stand in the new workspace before the settings can name it.
  files::fsync_dir(new_ws);
  files::fsync_dir(old_ws);
  return brought;
}

void put_room_folders_back(const BroughtFolders& brought, const FolderOps& ops) {
  for (auto it = brought.renamed.rbegin(); it != brought.renamed.rend(); ++it)
    if (Status s = ops.rename(it->second, it->first); !s)
      log_line("[velmora] 移动工作区：" + path_text(it->second) + " 未能移回：" + s.error());
  for (const auto& [from, to] : brought.copied) {
    // The copy goes only while the old folder holds all of it.
    if (Status held = verify_copy(to, from); !held) {
      log_line("[velmora] 移动工作区：" + path_text(to) + " 有旧目录没有的内容，已原样保留（" + held.error() + "）");
      continue;
    }
    std::error_code ignored;
    fs::remove_all(to, ignored);
  }
  // Only empty folders go: anything that appeared in them stays.
  for (auto it = brought.made.rbegin(); it != brought.made.rend(); ++it) ::rmdir(it->c_str());
}

void remove_moved_room_folders(const CopiedFolders& copied, const FolderOps& ops) {
  for (const auto& [from, copy] : copied) {
    if (Status s = remove_tree_or_restore(from, copy, ops); !s)
      log_line("[velmora] 移动工作区：旧目录未能删除，已原样保留 " + path_text(from) + "（" + s.error() + "）");
  }
}

Status move_room_folders(const std::string& old_ws, const std::string& new_ws, const std::vector<std::string>& rooms,
                         const FolderOps& ops) {
  auto brought = bring_room_folders(old_ws, new_ws, rooms, ops);
  if (!brought) return fail(brought.error());
  remove_moved_room_folders(brought->copied, ops);
  return ok();
}

Status move_room_folders(const std::string& old_ws, const std::string& new_ws, const std::vector<std::string>& rooms,
                         const RenameDirFn& rename) {
  FolderOps ops;
  ops.rename = rename;
  return move_room_folders(old_ws, new_ws, rooms, ops);
}

}  // namespace velmora::room
