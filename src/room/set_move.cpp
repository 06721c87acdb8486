/*
 * Moves a group of finished files into a section folder as one unit: all go in, or the folder is
 * put back as it was. SetMove::prepare gathers the files in the workspace folder under names of
 * the set and then writes a journal; move_in points the journal at the current folder, keeps each
 * file it replaces and renames the new ones in. A failure undoes the files in reverse, and the
 * destructor clears the leftovers once the set is whole. Progress is not written down: which
 * ".new" and ".old" names exist tells undo_file and recover_set how far each file got.
 */
#include "room/set_move.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <set>

#include "lib/json_value.h"
#include "lib/log.h"
#include "room/file_io.h"
#include "room/room_paths.h"

namespace velmora::room {

namespace fs = std::filesystem;

namespace {

// A link counts as present even when its target is missing.
bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// The names of one set in its workspace folder.
struct SetNames {
  fs::path base;
  std::string id;
  fs::path journal() const { return base / (std::string(kMoveSetPrefix) + id + ".json"); }
  // For id 812-3, file 0 waits under a name ending in "812-3.0.new", and the file it replaces is
  // kept under one ending in "812-3.0.old".
  fs::path fresh(size_t i) const { return base / (std::string(kMoveSetPrefix) + id + "." + std::to_string(i) + ".new"); }
  fs::path kept(size_t i) const { return base / (std::string(kMoveSetPrefix) + id + "." + std::to_string(i) + ".old"); }
};

// Keeps what stands at file i's name (a link, else moved aside) and renames the
// new file in. 0 or the errno of the step that failed.
int move_file(const SetNames& set, const fs::path& folder, const std::string& name, size_t i,
              const files::FileCalls& calls) {
  const fs::path target = folder / name;
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) {
    // A folder at the name is refused before anything is changed.
    if (S_ISDIR(st.st_mode)) return EISDIR;
    // A kept file may already be there from an interrupted run. It is the original, so it must not
    // be replaced by whatever stands at the name now.
    if (!exists_no_follow(set.kept(i)))
      if (calls.link(target, set.kept(i)) != 0)
        if (int err = calls.rename(target, set.kept(i)); err != 0) return err;
  } else if (errno != ENOENT) {
    return errno;
  }
  return move_file_across(set.fresh(i), target, true, calls);
}

// Puts file i back as it was before the set: the kept file at its name, or no
// file when there was none. False when a step fails.
bool undo_file(const SetNames& set, const fs::path& folder, const std::string& name, size_t i,
               const files::FileCalls& calls) {
  const fs::path target = folder / name;
  // The new file leaves its ".new" name only by going in, so a missing one means this file was
  // moved.
  const bool moved_in = !exists_no_follow(set.fresh(i));
  const bool kept = exists_no_follow(set.kept(i));
  if (moved_in) {
    // The rename puts the old file back over the new one in a single step.
    if (kept) return calls.rename(set.kept(i), target) == 0;
    // Nothing was kept, so the name was free before the set; a file already gone counts as undone.
    return ::unlink(target.c_str()) == 0 || errno == ENOENT;
  }
  if (!kept) return true;
  // Renaming would not do here: rename between two names of the same file succeeds and leaves both
  // in place.
  if (exists_no_follow(target)) return ::unlink(set.kept(i).c_str()) == 0;  // a second name of the file in place
  return calls.rename(set.kept(i), target) == 0;
}

bool undo_all(const SetNames& set, const fs::path& folder, const std::vector<std::string>& names, size_t last,
              const files::FileCalls& calls) {
  bool whole = true;
  // Runs from `last` down to 0, both included: last = 2 undoes 2, 1, 0. undo_file stands left of
  // the && so that one failure does not stop the remaining files from being undone.
  for (size_t j = last + 1; j-- > 0;) whole = undo_file(set, folder, names[j], j, calls) && whole;
  return whole;
}

// Removes what is left of a set that is whole (every file in, or every file
// back): the kept files, new files that never went in, then the journal.
void remove_set(const SetNames& set, size_t count, const fs::path& folder) {
  for (size_t i = 0; i < count; ++i) {
    ::unlink(set.kept(i).c_str());
    ::unlink(set.fresh(i).c_str());
  }
  // The folder's changes are synced before the journal goes, so that a crash cannot lose them with
  // no journal left to recover from. An empty `folder` means no file was moved into one.
  if (!folder.empty()) files::fsync_dir(folder);
  ::unlink(set.journal().c_str());
  files::fsync_dir(set.base);
}

// The process id lets a later start tell whether the set's owner still runs, and the counter keeps
// sets of one process apart: 812-0, 812-1.
std::string next_id() {
  static std::atomic<unsigned> counter{0};
  return std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

// A room folder's entry of a set: its id, and whether it is the journal.
struct SetEntry {
  std::string id;
  bool journal = false;
};
// Splits a name back into its set: after the prefix, "812-3.json" gives 812-3 as a journal and
// "812-3.0.old" gives 812-3 as a file. Any other ending gives nothing.
std::optional<SetEntry> set_entry(std::string_view name) {
  if (!name.starts_with(kMoveSetPrefix)) return std::nullopt;
  std::string_view rest = name.substr(kMoveSetPrefix.size());
  if (rest.ends_with(".json")) return SetEntry{std::string(rest.substr(0, rest.size() - 5)), true};
  if (!rest.ends_with(".new") && !rest.ends_with(".old")) return std::nullopt;
  rest.remove_suffix(4);
  const size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return SetEntry{std::string(rest.substr(0, dot)), false};
}

// The folder a journal names in its room: the one with its device:inode, else its name.
std::optional<fs::path> journal_folder(const fs::path& room, const std::string& name, uint64_t dev, uint64_t ino) {
  // Identity comes first because it survives a rename of the section folder; the name in the
  // journal may be out of date by then.
  for (const FolderEntry& e : list_entries(room)) {
    if (e.type != fs::file_type::directory) continue;
    struct stat st {};
    if (::lstat(e.path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_dev) == dev &&
        static_cast<uint64_t>(st.st_ino) == ino)
      return e.path;
  }
  if (!name.empty() && is_safe_component(name)) {
    struct stat st {};
    if (::lstat((room / name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return room / name;
  }
  return std::nullopt;
}

// Device and inode are written as strings so that all 64 bits survive, and number_in reads them
// back. follow compares this text with the last one written, so equal inputs must give equal text.
std::string set_journal_text(const std::string& room, const std::string& folder, uint64_t dev, uint64_t ino,
                         const std::vector<std::string>& names) {
  std::vector<json::Value> files;
  for (const std::string& n : names) files.push_back(json::Value::string(n));
  return json::dump_compact(json::Value::object({
      {"room", json::Value::string(room)},
      {"folder", json::Value::string(folder)},
      {"dev", json::Value::string(std::to_string(dev))},
      {"ino", json::Value::string(std::to_string(ino))},
      {"files", json::Value::array(std::move(files))},
  }));
}

Status write_set_journal(const MoveSeams& seams, const fs::path& path, std::string_view text) {
  return seams.write_journal ? seams.write_journal(path, text) : write_file_atomic(path, text);
}

// stat follows links, so two different paths to one workspace compare equal.
bool one_folder(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// A missing, non-string or unparsable number gives 0 and no error, leaving journal_folder its
// search by name.
uint64_t number_in(const json::Value& v, std::string_view key) {
  const json::Value* f = v.find(key);
  if (!f || !f->is_string()) return 0;
  try {
    return std::stoull(f->as_string());
  } catch (const std::exception&) {
    return 0;
  }
}

void recover_set(const std::string& workspace, const SetNames& set, const MoveSeams& seams) {
  const std::string where = path_text(set.journal());
  auto text = read_text_file(set.journal());
  auto doc = text ? json::parse_strict(*text) : Result<json::Value>(fail("unreadable"));
  const json::Value* files = doc && doc->is_object() ? doc->find("files") : nullptr;
  const json::Value* folder_name = doc && doc->is_object() ? doc->find("folder") : nullptr;
  const json::Value* room_name = doc && doc->is_object() ? doc->find("room") : nullptr;
  if (!files || !files->is_array() || !folder_name || !folder_name->is_string() || !room_name ||
      !room_name->is_string() || !check_room_name(room_name->as_string())) {
    log_line("[velmora] 中断的文件移动记录读不懂，留在原处：" + where);
    return;
  }
  // Every name is checked before any file is touched, so a journal with one bad name changes
  // nothing.
  std::vector<std::string> names;
  for (const json::Value& f : files->items()) {
    if (!f.is_string() || !is_safe_component(f.as_string())) {
      log_line("[velmora] 中断的文件移动记录读不懂，留在原处：" + where);
      return;
    }
    names.push_back(f.as_string());
  }
  auto folder = journal_folder(room_dir(workspace, room_name->as_string()), folder_name->as_string(),
                               number_in(*doc, "dev"), number_in(*doc, "ino"));
  bool started = false;
  // One kept file or one missing new file proves that the move began. With two files, ".0.new"
  // gone and ".1.new" present means file 0 is already in.
  for (size_t i = 0; i < names.size(); ++i)
    started = started || exists_no_follow(set.kept(i)) || !exists_no_follow(set.fresh(i));
  if (!started) {
    remove_set(set, names.size(), {});  // the place never began: nothing of it is in any section
    return;
  }
  if (!folder) {
    log_line("[velmora] 中断的文件移动找不到它的小节目录，留在原处：" + where);
    return;
  }
  // An interrupted move is carried forward first and undone only when that fails. Files whose
  // ".new" name is gone are in already and are passed over.
  for (size_t i = 0; i < names.size(); ++i) {
    if (!exists_no_follow(set.fresh(i))) continue;
    if (int err = move_file(set, *folder, names[i], i, seams.calls); err != 0) {
      log_line("[velmora] 中断的文件移动未能完成（" + os_error_text(err) + "），撤回：" + where);
      // Starting from the last index is harmless for files not yet begun: with the new file
      // waiting and nothing kept, undo_file has nothing to do.
      if (!undo_all(set, *folder, names, names.size() - 1, seams.calls)) {
        log_line("[velmora] 中断的文件移动也未能撤回，留在原处：" + where);
        return;
      }
      break;
    }
  }
  // Reached with every file in or every file back; both count as whole.
  remove_set(set, names.size(), *folder);
}

}  // namespace

Result<std::unique_ptr<SetMove>> SetMove::prepare(const SectionFolderAt& at, const std::vector<NewFile>& files,
                                                  const MoveSeams& seams) {
  std::unique_ptr<SetMove> move(new SetMove());
  move->base_ = fs::path(at.workspace);
  move->id_ = next_id();
  move->seams_ = seams;
  const SetNames set{move->base_, move->id_};
  // Deletes every file of the set wherever it is now, so a failed prepare leaves no staged file
  // behind. If the second of three renames fails, `moved` is 1: file 0 is removed under its ".new"
  // name, files 1 and 2 under their staged names.
  auto drop = [&](size_t moved, std::string text) -> Result<std::unique_ptr<SetMove>> {
    for (size_t i = 0; i < files.size(); ++i) ::unlink((i < moved ? set.fresh(i) : files[i].staged).c_str());
    move->names_.clear();  // nothing left for the destructor
    return fail(std::move(text));
  };
  for (size_t i = 0; i < files.size(); ++i) {
    if (int err = seams.calls.rename(files[i].staged, set.fresh(i)); err != 0) return drop(i, os_error_text(err));
    move->names_.push_back(files[i].name);
  }
  // The journal is written only after all the renames. Recovery reads a missing ".new" file as one
  // already moved in, which would be wrong for a set still being gathered.
  move->journal_ = set_journal_text(at.room, at.name, at.dev, at.ino, move->names_);
  Status written = write_set_journal(seams, set.journal(), move->journal_);
  if (!written) {
    ::unlink(set.journal().c_str());
    // The journal was removed just before the files: one left without its ".new" files would look
    // like a move that had begun.
    return drop(files.size(), written.error());
  }
  return move;
}

std::optional<MoveFailure> SetMove::follow(const fs::path& folder) {
  // A section folder is a folder of its room folder, which is one of its workspace.
  const fs::path room_folder = folder.parent_path();
  const fs::path workspace = room_folder.parent_path();
  // room_dir with an empty room name yields the fixed part of a room folder's name, which is cut
  // off below to get the room.
  const std::string prefix = room_dir("", "").filename().string();
  const std::string room_folder_name = room_folder.filename().string();
  if (!room_folder_name.starts_with(prefix)) return std::nullopt;  // no room's: the journal names none better
  const std::string room = room_folder_name.substr(prefix.size());
  // Rebuilding the path from the parts must give the same folder; otherwise the journal is left as
  // it is.
  if (!check_room_name(room) || room_dir(workspace.string(), room) != room_folder) return std::nullopt;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return MoveFailure{0, os_error_text(errno)};
  const std::string text = set_journal_text(room, folder.filename().string(), static_cast<uint64_t>(st.st_dev),
                                        static_cast<uint64_t>(st.st_ino), names_);
  const bool same_base = one_folder(base_, workspace);
  // The journal already names this room, folder and identity, so there is nothing to rewrite.
  if (same_base && text == journal_) return std::nullopt;
  const SetNames from{base_, id_}, to{workspace, id_};
  if (same_base) {
    // One rename replaces the journal: the start finds the old one or this one.
    if (Status s = write_set_journal(seams_, to.journal(), text); !s) return MoveFailure{0, s.error()};
    journal_ = text;
    return std::nullopt;
  }
  // The workspace has changed, so the new files get second names there while the old set stays
  // complete. `named` counts the names made so far, and take_back removes exactly those.
  size_t named = 0;
  auto take_back = [&](std::string reason) -> std::optional<MoveFailure> {
    for (size_t j = 0; j < named; ++j) ::unlink(to.fresh(j).c_str());
    files::fsync_dir(workspace);
    return MoveFailure{0, std::move(reason)};
  };
  for (; named < names_.size(); ++named)
    if (int err = second_name(from.fresh(named), to.fresh(named), seams_.calls); err != 0)
      return take_back(os_error_text(err));
  // The new names are synced before the journal that relies on them is written.
  files::fsync_dir(workspace);
  if (Status s = write_set_journal(seams_, to.journal(), text); !s) {
    ::unlink(to.journal().c_str());
    return take_back(s.error());
  }
  // The set lives there now. The old journal goes first: old names without
  // a journal are dropped by any start in that workspace, never moved in.
  ::unlink(from.journal().c_str());
  files::fsync_dir(base_);
  for (size_t i = 0; i < names_.size(); ++i) ::unlink(from.fresh(i).c_str());
  // The object switches over only now; after any earlier failure it still points at the old set,
  // which the destructor then clears.
  base_ = workspace;
  journal_ = text;
  return std::nullopt;
}

std::optional<MoveFailure> SetMove::move_in(const fs::path& folder) {
  started_ = true;
  placed_ = folder;
  // The journal must name the right folder before the first file moves, or a recovery would look
  // in the wrong place.
  if (auto failed = follow(folder)) return failed;
  const SetNames set{base_, id_};
  for (size_t i = 0; i < names_.size(); ++i) {
    if (int err = move_file(set, folder, names_[i], i, seams_.calls); err != 0) {
      // File i is included because move_file may have set the old file aside before it failed. If
      // something cannot be put back, `whole_` turns false and the destructor leaves the journal
      // and files alone.
      whole_ = undo_all(set, folder, names_, i, seams_.calls);
      if (!whole_) log_line("[velmora] 文件移动失败后未能全部撤回，下次启动时再撤回：" + path_text(set.journal()));
      return MoveFailure{i, os_error_text(err)};
    }
  }
  return std::nullopt;
}

SetMove::~SetMove() {
  if (names_.empty()) return;
  if (!whole_) return;  // the recovery of the next start finishes it
  // Also covers a set that never went in: its new files are deleted, and `placed_` is still empty.
  remove_set(SetNames{base_, id_}, names_.size(), placed_);
}

void recover_interrupted_moves(const std::string& workspace, bool own_process_too, const MoveSeams& seams) {
  if (workspace.empty()) return;
  const fs::path base(workspace);
  const long self = static_cast<long>(::getpid());
  std::set<std::string> journals;
  // Files are held back until the journals are dealt with, since the listing may show a set's
  // files before its journal.
  std::vector<fs::path> others;
  for (const FolderEntry& e : list_entries(base)) {
    if (e.type != fs::file_type::regular) continue;
    auto entry = set_entry(e.path.filename().string());
    if (!entry) continue;
    auto pid = temp_owner_pid(entry->id, "");
    // Sets of a process that still runs are left alone, and this process's own are taken only on
    // request. An id that yields no process id is skipped.
    if (!pid || !(process_gone(*pid) || (own_process_too && *pid == self))) continue;
    if (entry->journal) journals.insert(entry->id);
    else others.push_back(e.path);
  }
  for (const std::string& id : journals) recover_set(workspace, SetNames{base, id}, seams);
  // New files of a set whose journal was never written: the kill came first.
  for (const fs::path& p : others) {
    auto entry = set_entry(p.filename().string());
    // A set whose recovery was put off still needs its files, so they stay with its journal.
    if (journals.count(entry->id)) continue;
    // A ".new" file without a journal never reached a section, so it can go. An ".old" file may be
    // the only copy of what it replaced, so it is only logged.
    if (p.filename().string().ends_with(".new")) ::unlink(p.c_str());
    else log_line("[velmora] 中断的文件移动留下的旧文件没有记录，留在原处：" + path_text(p));
  }
}

}  // namespace velmora::room
