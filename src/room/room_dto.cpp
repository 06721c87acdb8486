/*
 * Converts sections between the stored form and the records the editor exchanges. On the way in,
 * read_section_dtos checks the JSON and section_from_dto builds a Section from it without touching
 * the disk. On the way out, section_to_dto copies the stored fields and adds facts looked up in
 * the section folder and the material states. Those facts are computed afresh for each answer, so
 * a field added to Item or Section must be copied in both directions or a save loses it.
 */
#include "room/room_dto.h"

#include "room/file_io.h"
#include "room/item_key.h"
#include "room/room_paths.h"
#include "room/script_cues.h"
#include "room/text_util.h"

namespace velmora {
namespace json {

Status read_value(const Value& v, ItemDto& out) { return read_record(v, out, "struct ItemDto"); }
Status read_value(const Value& v, SectionDto& out) { return read_record(v, out, "struct SectionDto"); }

}  // namespace json
}  // namespace velmora

namespace velmora::room {

namespace fs = std::filesystem;

Result<std::vector<SectionDto>> read_section_dtos(const json::Value& v) {
  return json::read_as<std::vector<SectionDto>>(v);
}

Section section_from_dto(const SectionDto& dto) {
  Section s;
  s.title = dto.title;
  s.script = dto.script;
  s.path = trim_unicode_space(dto.path).empty() ? desired_section_dir(dto.title) : safe_section_path(dto.path);
  s.self_control = parse_self_control(dto.self_control);
  s.when_next_show = parse_when_next_show(dto.when_next_show);
  std::string_view key = trim_unicode_space(dto.come_in_key);
  // A blank key stays unset, which keeps the rule that `come_in_key` never holds an empty text;
  // section_to_dto turns unset back into "".
  if (!key.empty()) s.come_in_key = std::string(key);
  s.auto_play = dto.auto_play;
  s.auto_advance = dto.auto_advance;
  s.locked = dto.locked;
  s.collapsed = dto.collapsed;
  s.enabled = dto.enabled;
  uint64_t id = 0;
  for (const ItemDto& d : dto.items) {
    Item it;
    it.anim_id = d.anim_id;
    it.desc = d.desc;
    it.hotkey = d.hotkey;
    it.files = d.files;
    it.pull = d.pull;
    it.exclude = d.exclude;
    it.pull_on_hide = d.pull_on_hide;
    it.exclude_on_hide = d.exclude_on_hide;
    it.sfx_in = d.sfx_in;
    it.sfx_out = d.sfx_out;
    // The incoming id is not read: items sent with ids 7, 7, 2 become 1, 2, 3 in list order.
    it.id = ++id;
    it.loop_play = d.loop_play;
    it.restart_on_show = d.restart_on_show;
    it.linked = d.linked;
    it.insert_play = d.insert_play;
    it.subtitle = d.subtitle;
    it.enabled = d.enabled;
    it.disappear_on_end = d.disappear_on_end;
    it.muted = d.muted;
    s.items.push_back(std::move(it));
  }
  return s;
}

namespace {

// Looks only at the companion text of the main file. Each early return leaves the three flags at
// their default, false.
void derive_dub_facts(const fs::path& section_dir, const Item& item, ItemDto& dto) {
  if (item.files.empty()) return;
  auto companion = derived_file_path(section_dir, item.files.front(), "txt");
  if (!companion) return;
  auto text = read_text_file(*companion);
  if (!text) return;
  dto.has_dub_text = !trim_unicode_space(*text).empty();
  // One text can set both flags, since each cue sets the one for its own kind.
  for (const auto& cue : parse_script_time_cues(*text)) {
    if (cue.time_on)
      dto.has_time_cue = true;
    else
      dto.has_cue = true;
  }
}

}  // namespace

SectionDto section_to_dto(const fs::path& room, const Section& section, const MaterialStates& states) {
  SectionDto dto;
  const fs::path section_dir = room / section.path;
  dto.title = section.title;
  dto.script = section.script;
  dto.path = section.path;
  dto.self_control = self_control_text(section.self_control);
  dto.when_next_show = when_next_show_text(section.when_next_show);
  dto.come_in_key = section.come_in_key.value_or("");
  dto.auto_play = section.auto_play;
  dto.auto_advance = section.auto_advance;
  dto.locked = section.locked;
  dto.collapsed = section.collapsed;
  dto.enabled = section.enabled;
  std::error_code ec;
  // A file or a folder; a link counts by what it points to.
  dto.has_recording = fs::exists(section_dir / ".mouserec.json", ec) && !ec;
  for (const Item& it : section.items) {
    ItemDto d;
    d.id = it.id;
    d.desc = it.desc;
    d.hotkey = it.hotkey;
    d.files = it.files;
    for (const auto& f : it.files) {
      std::string origin;
      // States are keyed by section folder and file name joined with "/", so the lookup depends on
      // `section.path` being the folder's name.
      auto found = states.find(section.path + "/" + f);
      if (found != states.end() && found->second.orig) {
        // A relative origin is taken from the room folder: "a/b.png" becomes the room's path
        // followed by "a/b.png".
        const fs::path orig(*found->second.orig);
        origin = orig.is_absolute() ? *found->second.orig : path_text(room / orig);
      }
      // Pushed even when empty, so that `origins[i]` belongs to `files[i]`.
      d.origins.push_back(std::move(origin));
    }
    d.muted = it.muted;
    d.loop_play = it.loop_play;
    d.restart_on_show = it.restart_on_show;
    d.pull = it.pull;
    d.exclude = it.exclude;
    d.pull_on_hide = it.pull_on_hide;
    d.exclude_on_hide = it.exclude_on_hide;
    d.linked = it.linked;
    d.insert_play = it.insert_play;
    d.anim_id = it.anim_id;
    d.subtitle = it.subtitle;
    d.sfx_in = it.sfx_in;
    d.sfx_out = it.sfx_out;
    d.enabled = it.enabled;
    d.disappear_on_end = it.disappear_on_end;
    derive_dub_facts(section_dir, it, d);
    // An empty name would test the section folder itself, so it is skipped. A file whose check
    // fails with an error also counts as missing, because `exists` then gives false.
    for (const auto& f : it.files)
      if (!f.empty() && !fs::exists(section_dir / f, ec)) d.missing.push_back(f);
    dto.items.push_back(std::move(d));
  }
  return dto;
}

}  // namespace velmora::room
