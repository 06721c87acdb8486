#pragma once
// Dubbing: an item's text, sentence by sentence, through one speech engine
// into one MP3 beside the item's main file, and a SubRip file whose cues end
// at the measured length of each sentence's clip.
//
// Every sentence's clip sits in the speech cache under cache_key(voice
// source, voice id, parameter signature, sentence); a rerun synthesises only
// the sentences whose key is new. A clip is written to a unique temporary
// name, measured with ffprobe, then renamed into place, so a clip in the
// cache is whole and measurable; a cached clip ffprobe cannot measure is
// deleted and synthesised again, once. Without ffprobe (none installed and
// none fetched) a sentence that needs synthesis fails before its request, so
// no paid request is made for a clip that cannot be measured; sentences whose
// clips are cached and measured still count. The dubbed MP3 and the SRT are
// made whole under temporary names in the room folder and moved into the
// section's folder at the end, under the room's lock, wherever a save has
// moved that folder meanwhile (room/section_place.h): both or neither, as one
// set (room/set_move.h), so neither a refusal of the file system nor a kill
// leaves a new MP3 beside an old SRT, and no hard link is needed. An output
// that would be the item's main file itself is refused.
//
// Threads: `generate_dubbing` blocks (network, ffprobe, ffmpeg): call it on
// a task pool worker, never the main thread. Two runs may go at
// once; they share only the cache files (each written through its own
// temporary name) and the tool-download flags. It never touches AppState: the
// caller copies the settings under the main lock first.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ffprobe/duration.h"
#include "host/host.h"
#include "lib/result.h"
#include "room/section_place.h"
#include "room/set_move.h"
#include "settings/llm_config.h"
#include "subtitle/sub_records.h"
#include "tts/engine.h"

namespace velmora::tts {

// What the command copies out of AppState.
struct DubbingSettings {
  std::string workspace;
  std::string room;
  LlmConfig llm;
};

struct DubbingRequest {
  std::string section_path;
  std::string primary_file;
  std::string text;
};

struct DubbingEnv {
  host::Host* host = nullptr;                      // progress events and tool downloads; required
  ffprobe::DurationCache* durations = nullptr;     // required
  EngineFactory engines;                           // empty: make_engine
  std::filesystem::path cache_dir;                 // empty: subtitle::tts_cache_dir()
  // Tool look-ups; empty: ffmpeg::ensure_ffprobe / ensure_ffmpeg with `host`.
  std::function<std::optional<std::filesystem::path>()> ensure_ffprobe;
  std::function<Result<std::filesystem::path>()> ensure_ffmpeg;
  // The section's folder at the start and at the end; empty:
  // room::section_folders_on_disk (the folder must stay where it is).
  room::SectionFolders folders;
  // The pair's moves into the folder (tests inject refusals and kills).
  room::MoveSeams moves;
};

struct DubbingAnswer {
  std::string name;     // the dubbed MP3's file name
  bool cached = false;  // every clip came from the cache
};
// {"name":…,"cached":…}
std::string dubbing_answer_json(const DubbingAnswer& a);

inline constexpr const char* kDubbingProgressEvent = "dubbing://progress";

// Sends kDubbingProgressEvent to every window as each sentence's clip is
// ready: {"done":k,"file":primary_file,"section":section_path,"total":N}.
Result<DubbingAnswer> generate_dubbing(const DubbingSettings& settings, const DubbingRequest& request,
                                       const DubbingEnv& env);

// The cues of sentences whose clips last `durations` seconds, one after the
// other: a sentence of more than 30 characters is cut after clause marks into
// pieces of at most 30 where it can be, each piece timed by its share of characters.
std::vector<subtitle::SubCue> dub_cues(const std::vector<std::string>& sentences, const std::vector<double>& durations);

}  // namespace velmora::tts
