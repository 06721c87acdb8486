#pragma once
// Microphone recording clean-up: a WAV recording from the room editor becomes
// a clean mono MP3 in the section folder (resample, high-pass, RNNoise through
// ffmpeg's arnndn with the embedded model, spectral denoise, silence trimmed at
// both ends, loudness normalised, libmp3lame 128k 44.1 kHz mono).
//
// Files: the temporary input and ffmpeg's output are made in the room folder
// under temporary names (room::staging_path; removed after the run, also on
// failure); at the end, under the room's lock, the output is moved, never
// replacing and without hard links (files::move_no_replace), to the first free
// "{name}.mp3" / "{name}-{n}.mp3" of the folder the section has then, wherever
// a save has moved it (room/section_place.h); a failed run leaves nothing. The
// section folder is never made here.
// The noise model lives in the per-user folder (kNoiseModelFile), compared by
// SHA-256 with the embedded one and rewritten through a temporary file.
// Threads: blocks while ffmpeg runs; call it on a task pool worker.
// One process-wide lock keeps recordings apart (held for the whole call).
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "lib/file_io.h"
#include "lib/result.h"
#include "room/section_place.h"

namespace velmora::mic_rec {

inline constexpr std::string_view kNoiseModelFile = "velmora_rnnoise.rnnn";

// The model shipped with the program (data/rnnoise/mp.rnnn, embedded at build time).
std::string_view builtin_noise_model();
// The per-user folder joined with kNoiseModelFile.
std::filesystem::path noise_model_path();

// Trim, drop the ten characters " * , / : < > ? \ |, trim; then cut ".mp3",
// ".wav", ".m4a", ".aac" (each once, in this order). Fails with "文件名不能为空"
// when nothing is left, before or after the endings are cut.
Result<std::string> clean_recording_name(std::string_view filename);

// `path` escaped for an option value inside ffmpeg's filter-graph text:
// first for the option parser (\ ' : become \\ \' \:), then for the graph
// parser (\ ' [ ] , ; become \-escaped), so that the filter opens exactly `path`.
std::string escape_filter_path(std::string_view path);
// The whole -af text with the model path escaped.
std::string filter_chain(std::string_view model_path);

// Writes `model` to `path` (temporary file and rename) unless the file there
// already has the same SHA-256. Fails with the system's text.
Status ensure_noise_model(const std::filesystem::path& path, std::string_view model);

struct RecordPlace {
  std::string workspace;
  std::string room;
};

struct RecordOptions {
  std::string_view model;  // empty: builtin_noise_model()
  // The section's folder at the start and at the end; empty:
  // room::section_folders_on_disk (the folder must stay where it is).
  room::SectionFolders folders;
  // The move into the folder (tests inject the file system's refusals).
  files::FileCalls calls = files::system_file_calls();
  // The bound of each ffmpeg run (the clean-up, then the decode check): one
  // that has not ended by then is killed with what it started and the
  // recording fails. Far past any clean-up; tests shorten it.
  std::chrono::milliseconds ffmpeg_limit{std::chrono::minutes(10)};
};

// The command body: answers the new file's name, or the error text. `place`
// is the workspace and the current room, copied by the caller under the main
// lock. ffmpeg is looked up on PATH only.
Result<std::string> record_audio(const RecordPlace& place, const std::string& section_path,
                                 const std::string& filename, const std::string& audio_base64,
                                 const RecordOptions& options = {});

}  // namespace velmora::mic_rec
