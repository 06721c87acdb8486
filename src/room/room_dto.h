#pragma once
// The room as the editor sees it: `ItemDto` and `SectionDto` records, written
// by get_room with derived facts and read back whole by save_room.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/json_record.h"
#include "room/material_state.h"
#include "room/room.h"

namespace velmora {

struct ItemDto {
  uint64_t id = 0;
  std::string desc;
  std::string hotkey;
  std::vector<std::string> files;
  std::vector<std::string> origins;  // derived: the copied-from path of each file, or ""
  std::optional<bool> muted;
  bool loop_play = false;
  bool restart_on_show = true;
  std::vector<std::string> pull;
  std::vector<std::string> exclude;
  std::vector<std::string> pull_on_hide;
  std::vector<std::string> exclude_on_hide;
  bool linked = true;
  bool insert_play = false;
  std::optional<uint64_t> anim_id;
  bool subtitle = true;
  std::optional<std::string> sfx_in;
  std::optional<std::string> sfx_out;
  bool enabled = true;
  bool disappear_on_end = false;
  bool has_dub_text = false;  // derived
  bool has_cue = false;       // derived
  bool has_time_cue = false;  // derived
  std::vector<std::string> missing;  // derived: its files that the section folder does not hold

  bool operator==(const ItemDto&) const = default;
};

template <class V, class R>
  requires json::same_record<R, ItemDto>
void describe(V& v, R& r) {
  v.required("id", r.id);
  v.required("desc", r.desc);
  v.required("hotkey", r.hotkey);
  v.required("files", r.files);
  v.required("origins", r.origins);
  v.field("muted", r.muted);
  v.required("loop_play", r.loop_play);
  v.required("restart_on_show", r.restart_on_show);
  v.required("pull", r.pull);
  v.required("exclude", r.exclude);
  v.field("pull_on_hide", r.pull_on_hide);
  v.field("exclude_on_hide", r.exclude_on_hide);
  v.required("linked", r.linked);
  v.required("insert_play", r.insert_play);
  v.field("anim_id", r.anim_id);
  v.field("subtitle", r.subtitle);
  v.field("sfx_in", r.sfx_in);
  v.field("sfx_out", r.sfx_out);
  v.field("enabled", r.enabled);
  v.field("disappear_on_end", r.disappear_on_end);
  v.field("has_dub_text", r.has_dub_text);
  v.field("has_cue", r.has_cue);
  v.field("has_time_cue", r.has_time_cue);
  v.field("missing", r.missing);
}

struct SectionDto {
  std::string title;
  std::string script;
  std::string path;            // blank: the folder name comes from the title
  std::string self_control;    // label
  std::string when_next_show;  // label
  std::string come_in_key;     // "" when none; never null
  bool auto_play = false;
  bool auto_advance = false;
  bool locked = false;
  bool collapsed = true;
  bool enabled = true;
  bool has_recording = false;  // derived: the section folder holds ".mouserec.json"
  std::vector<ItemDto> items;

  bool operator==(const SectionDto&) const = default;
};

template <class V, class R>
  requires json::same_record<R, SectionDto>
void describe(V& v, R& r) {
  v.required("title", r.title);
  v.required("script", r.script);
  v.required("path", r.path);
  v.required("self_control", r.self_control);
  v.required("when_next_show", r.when_next_show);
  v.required("come_in_key", r.come_in_key);
  v.required("auto_play", r.auto_play);
  v.required("auto_advance", r.auto_advance);
  v.required("locked", r.locked);
  v.required("collapsed", r.collapsed);
  v.field("enabled", r.enabled);
  v.field("has_recording", r.has_recording);
  v.required("items", r.items);
}

namespace json {
// The record readers name the expected record in their type errors.
Status read_value(const Value& v, ItemDto& out);
Status read_value(const Value& v, SectionDto& out);
}  // namespace json

}  // namespace velmora

namespace velmora::room {

// save_room's `sections` argument. Fails with the reader's text.
Result<std::vector<SectionDto>> read_section_dtos(const json::Value& v);

// A section as save_room builds it: the path given (made safe) or, when blank,
// the title's folder name; labels parsed; the entry key trimmed (blank: none);
// item ids renumbered from 1; derived facts dropped.
Section section_from_dto(const SectionDto& dto);

// A section as get_room answers it, with the derived facts read from the room
// folder `room` and the material states. The caller holds the main lock.
SectionDto section_to_dto(const std::filesystem::path& room, const Section& section, const MaterialStates& states);

}  // namespace velmora::room
