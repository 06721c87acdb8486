#include "room/room_save.h"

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

namespace {

// Phase 1: the plan is recorded, folders may sit under their old, probe or
// temporary names (undone at recovery). Phase 2: every old folder reached its
// temporary name (finished at recovery).
struct Journal {
  int phase = 1;
  size_t base = 0;  // pair k's scratch folders are numbered base + k
  RenamePlan plan;
  RenamePlan copies;  // (shared folder, fresh folder); copy k is made under copy_dir_name(base + k)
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
  return json::dump_pretty(json::Value::object({
      {"phase", json::Value::integer(j.phase)},
      {"scratch_base", json::Value::integer(static_cast<int64_t>(j.base))},
      {"renames", json::Value::array(std::move(pairs))},
      {"copies", json::Value::array(std::move(copy_pairs))},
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
  j.outline = outline->as_string();
  j.states = states->as_string();
  if (geometry->is_string()) j.cue_geometry = geometry->as_string();
  return j;
}

bool dir_present(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

// The new room's files, in the order the loaders rely on: states and cue
// positions first, the outline (which names the folders) last.
Status write_new_files(const std::string& workspace, const std::string& room_name, const Journal& j) {
  (void)write_file_atomic(state_json_path(workspace, room_name), j.states);
  if (j.cue_geometry) (void)write_file_atomic(cue_geometry_path(workspace, room_name), *j.cue_geometry);
  return write_file_atomic(outline_path(workspace, room_name), j.outline);
}

void remove_journal(const std::string& workspace, const std::string& room_name) {
  std::error_code ec;
  fs::remove(save_journal_path(workspace, room_name), ec);
  files::fsync_dir(room_dir(workspace, room_name));
}

}  // namespace

Status save_room_files(const std::string& workspace, const std::string& room_name, std::vector<Section>& sections,
                       MaterialStates& states, const RenameDirFn& rename) {
  flush_state_files();  // no posted snapshot may land in a folder this save renames
  Journal journal;
  bool journaled = false;
  const fs::path journal_file = save_journal_path(workspace, room_name);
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
    if (Status st = write_file_atomic(journal_file, render_journal(journal)); !st)
      return fail("无法写入保存日志：" + st.error());
    journaled = true;
    return ok();
  };
  steps.phase_two = [&]() -> Status {
    journal.phase = 2;
    if (Status st = write_file_atomic(journal_file, render_journal(journal)); !st) {
      journal.phase = 1;
      return fail("无法写入保存日志：" + st.error());
    }
    return ok();
  };
  auto plan = sync_section_dir_names(workspace, room_name, sections, states, rename, steps);
  if (!plan) {
    if (journaled) remove_journal(workspace, room_name);
    return fail(plan.error());
  }
  rekey_links(*plan, sections);
  if (!journaled) {
    // Nothing was renamed, no key changed: each file stands on its own.
    journal.outline = render_room_outline(room_name, sections);
    journal.states = render_material_states(states);
    return write_new_files(workspace, room_name, journal);
  }
  if (Status st = write_new_files(workspace, room_name, journal); !st) return st;  // the journal finishes it later
  remove_journal(workspace, room_name);
  return ok();
}

void recover_interrupted_save(const std::string& workspace, const std::string& room_name) {
  flush_state_files();
  const fs::path journal_file = save_journal_path(workspace, room_name);
  auto text = read_file(journal_file);
  if (!text) return;
  auto journal = parse_journal(*text);
  if (!journal) {
    log_line("[velmora] 保存日志无法读取，已忽略：" + path_text(journal_file));
    std::error_code ec;
    fs::rename(journal_file, journal_file.string() + ".bad", ec);
    return;
  }
  const fs::path room = room_dir(workspace, room_name);
  const RenamePlan& plan = journal->plan;
  auto move = [&](const fs::path& from, const fs::path& to) {
    if (Status st = rename_dir(from, to); !st)
      log_line("[velmora] 恢复中断的保存：" + path_text(from) + " 改名失败：" + st.error());
  };
  if (journal->phase == 1) {
    // Back to the old room: nothing of the new one was written yet.
    for (size_t k = plan.size(); k-- > 0;) {
      if (plan[k].first.empty()) continue;
      for (const std::string& scratch : {probe_dir_name(journal->base + k), temp_dir_name(journal->base + k)})
        if (dir_present(room / scratch)) move(room / scratch, room / plan[k].first);
    }
    // Copies not yet in place are scratch: the shared folders were only read.
    for (size_t k = 0; k < journal->copies.size(); ++k) {
      std::error_code ec;
      fs::remove_all(room / copy_dir_name(journal->base + k), ec);
    }
    log_line("[velmora] 恢复中断的保存：已退回保存前的直播间 " + room_name);
  } else {
    for (size_t k = 0; k < plan.size(); ++k)
      if (dir_present(room / temp_dir_name(journal->base + k)))
        move(room / temp_dir_name(journal->base + k), room / plan[k].second);
    for (size_t k = 0; k < journal->copies.size(); ++k)
      if (dir_present(room / copy_dir_name(journal->base + k)))
        move(room / copy_dir_name(journal->base + k), room / journal->copies[k].second);
    if (Status st = write_new_files(workspace, room_name, *journal); !st) {
      log_line("[velmora] 恢复中断的保存：大纲写入失败：" + st.error());
      return;  // the journal stays for the next load
    }
    log_line("[velmora] 恢复中断的保存：已完成保存 " + room_name);
  }
  remove_journal(workspace, room_name);
}

}  // namespace velmora::room
