/*
 * Names, reads and writes the files of the speech cache. The path functions hash their key parts
 * through cache_key and append a suffix for the kind of result, so a change in one input leads to
 * another file name instead of an outdated result. Reading reports a miss as an empty optional,
 * and writing creates the folder before handing the bytes to the atomic writer.
 * io_result_to_message stands apart: it keeps the reason for a failure, where the cache readers
 * drop it.
 */
#include "subtitle/speech_cache.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "lib/file_io.h"
#include "lib/hex.h"
#include "settings/app_paths.h"
#include "lib/utf8.h"
#include "room/file_io.h"

namespace velmora::subtitle {

namespace fs = std::filesystem;

namespace {

constexpr unsigned char kPartSeparator = 0x1F;

// A template so that string views and owned strings share one hashing loop. The order of the parts
// counts, and an empty part still adds its separator, so ("a", "") differs from ("a"). Changing
// the separator or the order renames the cache files, so existing ones are no longer found.
template <class Parts>
std::string key_of(const Parts& parts) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (const auto& part : parts) {
    std::string_view p(part);
    EVP_DigestUpdate(ctx, p.data(), p.size());
    EVP_DigestUpdate(ctx, &kPartSeparator, 1);
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, digest, &n);
  EVP_MD_CTX_free(ctx);
  return hex_lower(digest, n);
}

// Key and suffix are joined as strings first, because the path operator would make the suffix a
// component of its own.
fs::path in_dir(const fs::path& dir, const std::string& key, std::string_view suffix) {
  return dir / (key + std::string(suffix));
}

}  // namespace

std::string cache_key(std::initializer_list<std::string_view> parts) { return key_of(parts); }
std::string cache_key(const std::vector<std::string>& parts) { return key_of(parts); }

fs::path tts_cache_dir() { return paths::app_data_dir() / "tts_cache"; }

fs::path words_cache_path(const fs::path& dir, std::string_view asr_provider, std::string_view audio_digest) {
  return in_dir(dir, cache_key({asr_provider, audio_digest}), ".words.json");
}

fs::path grouping_cache_path(const fs::path& dir, std::string_view asr_provider, std::string_view audio_digest,
                             std::string_view semantic_provider, size_t max_chars) {
  const std::string limit = std::to_string(max_chars);
  return in_dir(dir, cache_key({asr_provider, audio_digest, "sem", semantic_provider, limit}), ".llmseg.json");
}

fs::path subtitle_cache_path(const fs::path& dir, std::string_view asr_provider, std::string_view audio_digest,
                             std::string_view semantic_provider, size_t max_chars) {
  const std::string limit = std::to_string(max_chars);
  // The last literal belongs to the subtitle key alone: changing it makes stored subtitles miss
  // while the words and grouping files keep their names.
  return in_dir(dir, cache_key({asr_provider, audio_digest, "sem", semantic_provider, limit, "v2align"}), ".srt");
}

fs::path clip_cache_path(const fs::path& dir, std::string_view voice_source, std::string_view voice_id,
                         std::string_view signature, std::string_view sentence) {
  return in_dir(dir, cache_key({voice_source, voice_id, signature, sentence}), ".mp3");
}

bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Working byte by byte is sound for UTF-8, since "%" never occurs inside a multi-byte character.
// "a%b%c%d" gives "ac".
std::string strip_cue_markers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inside = false;
  for (char c : text) {
    if (c == '%') inside = !inside;
    else if (!inside) out += c;
  }
  return out;
}

Result<std::string> io_result_to_message(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return fail(std::strerror(EISDIR));
  auto bytes = files::read_regular_file(path);
  // The reader returns no reason, so the message is chosen by file type: an I/O error for a
  // regular file, an invalid argument for a pipe or device.
  if (!bytes) return fail(std::strerror(S_ISREG(st.st_mode) ? EIO : EINVAL));
  if (!valid_utf8(*bytes)) return fail("stream did not contain valid UTF-8");
  return std::move(*bytes);
}

std::optional<std::string> read_cache_file(const fs::path& path) { return files::read_regular_file(path); }

Status write_cache_file(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  return room::write_file_atomic(path, bytes);
}

// An empty JSON list is a hit with no words, not a miss.
std::optional<std::vector<SubWord>> read_words_cache(const fs::path& path) {
  auto text = read_cache_file(path);
  if (!text) return std::nullopt;
  auto words = parse_sub_words(*text);
  if (!words) return std::nullopt;
  return std::move(*words);
}

Status write_words_cache(const fs::path& path, const std::vector<SubWord>& words) {
  return write_cache_file(path, sub_words_to_json(words));
}

}  // namespace velmora::subtitle
