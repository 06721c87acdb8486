#include "room/room_save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/file_io.h"
#include "lib/json_value.h"
#include "lib/log.h"
#include "room/file_io.h"
#include "room/item_key.h"
#include "room/material_state_file.h"
#include "room/outline.h"
#include "room/room_paths.h"
#include "room/state_file_writer.h"

namespace velmora::room {

namespace fs = std::filesystem;

Result<std::vector<Section>> sections_from_dtos(const std::vector<SectionDto>& dtos) {
  std::vector<Section> sections;
  sections.reserve(dtos.size());
  for (const auto& dto : dtos) sections.push_back(section_from_dto(dto));
  // The outline will hold the folder names the save gives (always a title's
  // folder name); checked here, before any folder or file is touched.
  std::vector<Section> as_saved = sections;
  for (auto& s : as_saved) s.path = desired_section_dir(s.title);
  if (auto why = outline_round_trip_error(as_saved)) return fail(*why);
  return sections;
}

fs::path save_journal_path(const std::string& workspace, const std::string& room_name) {
  return room_dir(workspace, room_name) / ".save_journal.json";
}

fs::path save_phase_two_marker_path(const std::string& workspace, const std::string& room_name) {
  return room_dir(workspace, room_name) / ".save_journal.phase2";
}

namespace {

// A move of phase two with the identity of its folder (device and inode, the
// same under every name), so that undoing it never takes another folder that
// came to stand under its target name.
struct JournalMove {
  FolderMove move;
  std::string identity;  // "dev:ino"; empty when unknown (journals of older builds)
};

// Phase 1: the plan is recorded, folders may sit under their old, probe or
// temporary names, copies under their scratch names (undone at recovery).
// Phase 2: every old folder reached its temporary name and every copy is
// complete; the moves to the targets may be under way (finished at recovery).
// Phase 2 is the marker file beside the journal: removing it (no space
// needed, so also on a full disk) turns a save back to phase 1, and the moves
// already made are then undone first. Journals of older builds say "phase": 2
// themselves and carry no moves.
struct Journal {
  int phase = 1;
  size_t base = 0;  // pair k's scratch folders are numbered base + k
  RenamePlan plan;
  RenamePlan copies;  // (shared folder, fresh folder); copy k is made under copy_dir_name(base + k)
  std::vector<JournalMove> moves;
  std::string outline;
  std::string states;
  std::optional<std::string> cue_geometry;
};

std::string render_journal(const Journal& j) {
  std::vector<json::Value> pairs;
  for (const auto& [from, to] : j.plan)
    pairs.push_back(json::Value::array({json::Value::string(from), json::Value::string(to)}));
  std::vector<json::Value> copy_pairs;
  for (const auto& [from, to] : j.copies)
    copy_pairs.push_back(json::Value::array({json::Value::string(from), json::Value::string(to)}));
  std::vector<json::Value> moves;
  for (const auto& m : j.moves)
    moves.push_back(json::Value::array(
        {json::Value::string(m.move.from), json::Value::string(m.move.to), json::Value::string(m.identity)}));
  return json::dump_pretty(json::Value::object({
      {"phase", json::Value::integer(j.phase)},
      {"scratch_base", json::Value::integer(static_cast<int64_t>(j.base))},
      {"renames", json::Value::array(std::move(pairs))},
      {"copies", json::Value::array(std::move(copy_pairs))},
      {"moves", json::Value::array(std::move(moves))},
      {"outline", json::Value::string(j.outline)},
      {"states", json::Value::string(j.states)},
      {"cue_geometry", j.cue_geometry ? json::Value::string(*j.cue_geometry) : json::Value::null()},
  }));
}

std::optional<Journal> parse_journal(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json::Value* phase = doc->find("phase");
  const json::Value* renames = doc->find("renames");
  const json::Value* base = doc->find("scratch_base");
  const json::Value* outline = doc->find("outline");
  const json::Value* states = doc->find("states");
  const json::Value* geometry = doc->find("cue_geometry");
  if (!phase || phase->kind() != json::Value::Kind::kInteger || !base || base->kind() != json::Value::Kind::kInteger || base->as_int64() < 0 ||
      base->as_int64() > 1000000 || !renames || !renames->is_array() || !outline || !outline->is_string() ||
      !states || !states->is_string() || !geometry || !(geometry->is_null() || geometry->is_string()))
    return std::nullopt;
  Journal j;
  j.phase = phase->as_int64() == 2 ? 2 : 1;
  j.base = static_cast<size_t>(base->as_int64());
  auto read_pairs = [](const json::Value& list, RenamePlan& out) {
    for (const auto& pair : list.items()) {
      if (!pair.is_array() || pair.items().size() != 2 || !pair.items()[0].is_string() || !pair.items()[1].is_string())
        return false;
      const std::string& from = pair.items()[0].as_string();
      const std::string& to = pair.items()[1].as_string();
      // Names from a file: each must stay one folder inside the room.
      if ((!from.empty() && !is_safe_component(from)) || !is_safe_component(to)) return false;
      out.emplace_back(from, to);
    }
    return true;
  };
  if (!read_pairs(*renames, j.plan)) return std::nullopt;
  // A journal written before copies existed has none.
  if (const json::Value* copies = doc->find("copies")) {
    if (!copies->is_array() || !read_pairs(*copies, j.copies)) return std::nullopt;
  }
  if (const json::Value* moves = doc->find("moves")) {
    if (!moves->is_array()) return std::nullopt;
    for (const auto& m : moves->items()) {
      if (!m.is_array() || m.items().size() != 3) return std::nullopt;
      for (const auto& part : m.items())
        if (!part.is_string()) return std::nullopt;
      JournalMove jm{{m.items()[0].as_string(), m.items()[1].as_string()}, m.items()[2].as_string()};
      if (!is_save_scratch_name(jm.move.from) || !is_safe_component(jm.move.to)) return std::nullopt;
      j.moves.push_back(std::move(jm));
    }
  }
  j.outline = outline->as_string();
  j.states = states->as_string();
  if (geometry->is_string()) j.cue_geometry = geometry->as_string();
  return j;
}

bool dir_present(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

bool entry_present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

std::string identity_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// The new room's files, in the order the loaders rely on: states and cue
// positions first, the outline (which names the folders) last.
// The first failure ends it: an outline naming folders whose states or cue
// positions did not land would lose them (a journal finishes it later).
Status write_new_files(const std::string& workspace, const std::string& room_name, const Journal& j) {
  if (Status s = write_file_atomic(state_json_path(workspace, room_name), j.states); !s) return s;
  if (j.cue_geometry)
    if (Status s = write_file_atomic(cue_geometry_path(workspace, room_name), *j.cue_geometry); !s) return s;
  return write_file_atomic(outline_path(workspace, room_name), j.outline);
}

// Removes the phase-two marker and makes that last: afterwards a crash can
// only lead back to the old room. False when it is still there.
bool drop_phase_two_marker(const std::string& workspace, const std::string& room_name) {
  const fs::path marker = save_phase_two_marker_path(workspace, room_name);
  // Looked for first: on a read-only file system unlink answers EROFS for a
  // marker that is not there at all.
  if (!entry_present(marker)) return true;
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT) {
    log_line("[velmora] 保存日志的第二阶段标记无法删除：" + path_text(marker) + "：" + os_error_text(errno));
    return false;
  }
  files::fsync_dir(room_dir(workspace, room_name));
  return true;
}

// The journal first: a marker without a journal means nothing.
void remove_journal(const std::string& workspace, const std::string& room_name) {
  std::error_code ec;
  fs::remove(save_journal_path(workspace, room_name), ec);
  files::fsync_dir(room_dir(workspace, room_name));
  fs::remove(save_phase_two_marker_path(workspace, room_name), ec);
}

// The moves of a journal that an older build wrote without them.
std::vector<JournalMove> legacy_moves(const Journal& j) {
  std::vector<JournalMove> out;
  for (size_t k = 0; k < j.plan.size(); ++k)
    if (!j.plan[k].first.empty()) out.push_back({{temp_dir_name(j.base + k), j.plan[k].second}, ""});
  for (size_t k = 0; k < j.copies.size(); ++k) out.push_back({{copy_dir_name(j.base + k), j.copies[k].second}, ""});
  return out;
}

// Puts a folder from a scratch name back under `old` (put_back_folder: what
// appeared at `old` meanwhile goes aside, the folder goes home), logging what
// happened. False when the folder is still under its scratch name.
bool put_back(const fs::path& room, const std::string& scratch, const std::string& old, const RenameDirFn& rename) {
  const PutBack r = put_back_folder(room, scratch, old, rename);
  if (!r.newcomer_aside.empty())
    log_line("[velmora] 恢复中断的保存：「" + old + "」处新出现的" + r.newcomer_kind + "已移到「" + r.newcomer_aside +
             "」，小节原来的文件夹" + (r.home ? "已放回「" + old + "」" : "仍未放回"));
  if (r.home) return true;
  if (!r.folder_aside.empty()) {
    log_line("[velmora] 恢复中断的保存：「" + old + "」已被占用且移不开，原来的文件夹放在「" + r.folder_aside + "」");
    return true;
  }
  log_line("[velmora] 恢复中断的保存：" + path_text(room / scratch) + " 改回「" + old + "」失败");
  return false;
}

// Back to the old room: the moves of phase two undone (each only when its
// folder is the one the move took), every folder from its probe or temporary
// name back to its old name, the scratch copies removed. True when no scratch
// folder of the journal is left.
bool roll_back(const fs::path& room, const Journal& j, const std::vector<JournalMove>& moves,
               const RenameDirFn& rename) {
  for (size_t i = moves.size(); i-- > 0;) {
    const FolderMove& m = moves[i].move;
    if (entry_present(room / m.from) || !dir_present(room / m.to)) continue;
    if (!moves[i].identity.empty() && identity_of(room / m.to) != moves[i].identity) continue;
    if (Status st = rename(room / m.to, room / m.from); !st)
      log_line("[velmora] 恢复中断的保存：" + path_text(room / m.to) + " 退回失败：" + st.error());
  }
  bool clean = true;
  for (size_t k = j.plan.size(); k-- > 0;) {
    const std::string& old = j.plan[k].first;
    for (const std::string& scratch : {probe_dir_name(j.base + k), temp_dir_name(j.base + k)}) {
      if (!dir_present(room / scratch)) continue;
      if (old.empty() || !put_back(room, scratch, old, rename)) clean = false;
    }
  }
  // Copies are only copies: the shared folders were never changed.
  for (size_t k = 0; k < j.copies.size(); ++k) {
    std::error_code ec;
    fs::remove_all(room / copy_dir_name(j.base + k), ec);
    if (entry_present(room / copy_dir_name(j.base + k))) clean = false;
  }
  return clean;
}

// Finishes or undoes the save the journal describes. `after_failed_save`: the
// caller has just rolled its own save back and only needs what is left put
// right. True when the journal is gone.
bool settle_journal(const std::string& workspace, const std::string& room_name, const RenameDirFn& rename,
                    bool after_failed_save) {
  const fs::path journal_file = save_journal_path(workspace, room_name);
  const fs::path marker = save_phase_two_marker_path(workspace, room_name);
  if (!entry_present(journal_file)) {
    if (entry_present(marker)) (void)drop_phase_two_marker(workspace, room_name);  // left by a finished save
    return true;
  }
  auto text = read_file(journal_file);
  if (!text) {
    log_line("[velmora] 保存日志无法读取：" + path_text(journal_file));
    return false;
  }
  auto journal = parse_journal(*text);
  if (!journal) {
    log_line("[velmora] 保存日志无法读取，已忽略：" + path_text(journal_file));
    std::error_code ec;
    fs::rename(journal_file, journal_file.string() + ".bad", ec);
    (void)drop_phase_two_marker(workspace, room_name);
    return !entry_present(journal_file);
  }
  const fs::path room = room_dir(workspace, room_name);
  const bool phase_two = journal->phase == 2 || entry_present(marker);
  std::vector<JournalMove> moves = journal->moves.empty() && journal->phase == 2 ? legacy_moves(*journal) : journal->moves;
  if (phase_two) {
    bool placed = true;
    for (const auto& jm : moves) {
      if (!dir_present(room / jm.move.from)) continue;  // made before the crash
      if (Status st = rename(room / jm.move.from, room / jm.move.to); !st) {
        log_line("[velmora] 恢复中断的保存：" + path_text(room / jm.move.from) + " 改名为「" + jm.move.to +
                 "」失败：" + st.error() + "，改为退回保存前的直播间");
        placed = false;
        break;
      }
    }
    if (placed) {
      if (Status st = write_new_files(workspace, room_name, *journal); !st) {
        log_line("[velmora] 恢复中断的保存：大纲写入失败：" + st.error());
        return false;  // the journal stays for the next load
      }
      remove_journal(workspace, room_name);
      log_line("[velmora] 恢复中断的保存：已完成保存 " + room_name);
      return true;
    }
    if (journal->phase == 2) {
      // An older build's journal says phase 2 itself: rewrite it as phase 1
      // with the moves, so a crash in the roll-back still leads back.
      journal->phase = 1;
      for (auto& jm : moves)
        jm.identity = identity_of(room / (entry_present(room / jm.move.from) ? jm.move.from : jm.move.to));
      journal->moves = moves;
      if (Status st = write_file_atomic(journal_file, render_journal(*journal)); !st) {
        log_line("[velmora] 恢复中断的保存：无法改写保存日志：" + st.error());
        return false;
      }
    }
    if (!drop_phase_two_marker(workspace, room_name)) return false;
  }
  if (!roll_back(room, *journal, moves, rename)) {
    log_line("[velmora] 恢复中断的保存：有文件夹未能放回，保存日志留待下次处理：" + path_text(journal_file));
    return false;
  }
  remove_journal(workspace, room_name);
  if (!after_failed_save) log_line("[velmora] 恢复中断的保存：已退回保存前的直播间 " + room_name);
  return true;
}

}  // namespace

Status save_room_files(const std::string& workspace, const std::string& room_name, std::vector<Section>& sections,
                       MaterialStates& states, const RenameDirFn& rename) {
  flush_state_files();  // no posted snapshot may land in a folder this save renames
  // The journal of an interrupted save is the only record of where its
  // folders are: a new save must not overwrite it.
  if (!settle_journal(workspace, room_name, rename, false))
    return fail("上次被中断的保存还没能完成（详见日志），这次没有保存，以免弄乱小节目录。");
  Journal journal;
  bool journaled = false;
  const fs::path room = room_dir(workspace, room_name);
  const fs::path journal_file = save_journal_path(workspace, room_name);
  const fs::path marker = save_phase_two_marker_path(workspace, room_name);
  RenameSteps steps;
  steps.begin = [&](const RenamePlan& plan, const std::vector<std::string>& targets, const SectionCopies& copies,
                    size_t base) -> Status {
    std::vector<Section> final_sections = sections;
    for (size_t s = 0; s < final_sections.size(); ++s) final_sections[s].path = targets[s];
    rekey_links(plan, final_sections);
    rekey_item_links(copies.keys, final_sections);
    journal.plan = plan;
    journal.copies.clear();
    for (const auto& c : copies.folders) journal.copies.emplace_back(c.from, c.to);
    journal.base = base;
    journal.outline = render_room_outline(room_name, final_sections);
    journal.states = render_material_states(rekey_item_states(copies.keys, rekey_states(plan, states)));
    journal.cue_geometry = rekeyed_cue_geometry(workspace, room_name, plan, copies.keys);
    if (!drop_phase_two_marker(workspace, room_name)) return fail("无法写入保存日志：旧的第二阶段标记无法删除");
    if (Status st = write_file_atomic(journal_file, render_journal(journal)); !st)
      return fail("没有保存：直播间目录无法写入（" + st.error() + "）");
    journaled = true;
    return ok();
  };
  steps.phase_two = [&](const std::vector<FolderMove>& moves) -> Status {
    journal.moves.clear();
    for (const auto& m : moves) journal.moves.push_back({m, identity_of(room / m.from)});
    if (Status st = write_file_atomic(journal_file, render_journal(journal)); !st)
      return fail("无法写入保存日志：" + st.error());
    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return fail("无法写入保存日志：" + os_error_text(errno));
    ::close(fd);
    files::fsync_dir(room);
    return ok();
  };
  steps.roll_back = [&] { (void)drop_phase_two_marker(workspace, room_name); };
  steps.caller_makes_folders = true;
  // The sections' missing folders, once the outline names them (failures ignored).
  auto make_folders = [&] {
    for (const Section& sec : sections) {
      std::error_code ec;
      if (!sec.path.empty() && is_safe_component(sec.path)) fs::create_directories(room / sec.path, ec);
    }
  };
  auto plan = sync_section_dir_names(workspace, room_name, sections, states, rename, steps);
  if (!plan) {
    // Whatever the roll-back could not put back is put right from the journal.
    if (journaled) (void)settle_journal(workspace, room_name, rename, true);
    return fail(plan.error());
  }
  rekey_links(*plan, sections);
  if (!journaled) {
    // Nothing was renamed, no key changed: each file stands on its own.
    journal.outline = render_room_outline(room_name, sections);
    journal.states = render_material_states(states);
    if (Status st = write_new_files(workspace, room_name, journal); !st) return st;
    make_folders();
    return ok();
  }
  if (Status st = write_new_files(workspace, room_name, journal); !st) return st;  // the journal finishes it later
  remove_journal(workspace, room_name);
  make_folders();
  return ok();
}

void recover_interrupted_save(const std::string& workspace, const std::string& room_name,
                              const RenameDirFn& rename) {
  flush_state_files();
  (void)settle_journal(workspace, room_name, rename, false);
}

}  // namespace velmora::room
