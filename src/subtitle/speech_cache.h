#pragma once
// The speech cache: results of slow or paid services (synthesised clips,
// recognised words, model groupings, grouped subtitles) kept in one folder
// under a digest of everything they depend on, and the text helpers its users
// share. Used by dubbing, sentence grouping and subtitle generation; this is
// the lowest speech module, so each of them may include it.
//
// A cache file is written through a unique temporary name in the cache folder
// and renamed, so a reader finds a whole file or none. A file that cannot be
// read or parsed is a miss: the caller computes the result again and replaces
// the file. No state, no locks; any thread; the file functions block on disk.
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/hex.h"
#include "lib/result.h"
#include "subtitle/sub_records.h"

namespace velmora::subtitle {

// 64 lower-case hex digits of SHA-256 over each part's bytes followed by the
// byte 0x1F, so ("ab","c") and ("a","bc") differ.
std::string cache_key(std::initializer_list<std::string_view> parts);
std::string cache_key(const std::vector<std::string>& parts);
// 64 lower-case hex digits of SHA-256 of `bytes` (the audio digest).
using velmora::sha256_hex;

// The per-user folder joined with "tts_cache"; computed at each call, not created.
std::filesystem::path tts_cache_dir();

// Cache files in `dir` (tts_cache_dir() in the product), by the key parts of each kind.
std::filesystem::path words_cache_path(const std::filesystem::path& dir, std::string_view asr_provider,
                                       std::string_view audio_digest);
std::filesystem::path grouping_cache_path(const std::filesystem::path& dir, std::string_view asr_provider,
                                          std::string_view audio_digest, std::string_view semantic_provider,
                                          size_t max_chars);
std::filesystem::path subtitle_cache_path(const std::filesystem::path& dir, std::string_view asr_provider,
                                          std::string_view audio_digest, std::string_view semantic_provider,
                                          size_t max_chars);
std::filesystem::path clip_cache_path(const std::filesystem::path& dir, std::string_view voice_source,
                                      std::string_view voice_id, std::string_view signature,
                                      std::string_view sentence);

// True when the file system reports metadata for `path` (links followed).
bool path_exists(const std::filesystem::path& path);

// `text` without the pieces between pairs of "%" (the markers included); an
// unpaired last "%" drops everything after it. Nothing else changes.
std::string strip_cue_markers(std::string_view text);

// The whole file as UTF-8 text, or the platform's message alone as the error.
// Only regular files are read (a pipe never blocks the reader).
Result<std::string> io_result_to_message(const std::filesystem::path& path);

// A cache file's bytes; none (a miss) when it is missing, not a regular file
// or unreadable.
std::optional<std::string> read_cache_file(const std::filesystem::path& path);
// Creates the file's folder (failure ignored: the write then fails), then
// replaces the file through a temporary name. Fails with the platform's message.
Status write_cache_file(const std::filesystem::path& path, std::string_view bytes);

// A words cache file's words; none (a miss) when the file cannot be read or
// does not hold a word list.
std::optional<std::vector<SubWord>> read_words_cache(const std::filesystem::path& path);
Status write_words_cache(const std::filesystem::path& path, const std::vector<SubWord>& words);

}  // namespace velmora::subtitle
