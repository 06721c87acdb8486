#pragma once
// Subtitle generation for one material item: its audio is recognised (local
// recogniser or a cloud service; words cached per audio content and
// recogniser), then timed against the item's script text or, without one,
// grouped into sentences by a language model; the SubRip file
// "<main file stem>.srt" replaces the one beside the item's main file.
//
// Blocking (files, child processes, HTTP): run it from a task or the blocking
// side. Reads no settings itself: the caller copies SubtitleSettings under the
// main lock and releases it first. No lock of its own; two calls for the same
// item both run, every file is replaced whole (temporary name, rename), and
// the last write stays. The SubRip file is made in the room folder and moved
// into the section's folder at the end, under the room's lock, wherever a save
// has moved that folder meanwhile (room/section_place.h).
#include <filesystem>
#include <optional>
#include <string>

#include "asr/dashscope.h"
#include "asr/local_whisper.h"
#include "lib/result.h"
#include "room/section_place.h"
#include "semantic/grouping.h"
#include "settings/llm_config.h"

namespace velmora::semantic {

// Longest cue of the grouping path, in characters.
inline constexpr size_t kSubtitleMaxChars = 14;

struct SubtitleSettings {
  std::string workspace;
  std::string current_room;
  LlmConfig llm;
};

struct SubtitleArgs {
  std::string section_path;  // the section folder, relative to the room folder (one plain name)
  std::string primary_file;  // the main file; its stem names the SubRip file
  std::string text;          // the script text as edited; may be empty
  std::string audio_file;    // relative to the section folder (or absolute); empty: "<stem>.mp3"
};

struct SubtitleAnswer {
  std::string name;    // the SubRip file's name
  bool cached = false; // the words came from the words cache: no recogniser ran
};

struct SubtitleOptions {
  asr::LocalOptions local;
  GroupingOptions grouping;
  std::optional<std::chrono::milliseconds> volcano_time_limit;
  asr::DashscopeOptions dashscope;
  std::optional<std::filesystem::path> cache_dir;  // none: subtitle::tts_cache_dir()
  // The section's folder at the start and at the end; empty:
  // room::section_folders_on_disk (the folder must stay where it is).
  room::SectionFolders folders;
};

Result<SubtitleAnswer> generate_subtitle(const SubtitleSettings& settings, const SubtitleArgs& args,
                                         const SubtitleOptions& options = {});

// {"name":..,"cached":..}
std::string subtitle_answer_json(const SubtitleAnswer& answer);

}  // namespace velmora::semantic
