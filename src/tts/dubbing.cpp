/*
 * Turns a script into one MP3 and one SRT with matching times. The text loses its cue markers and
 * is split into sentences; each sentence becomes a cached clip with a measured length, collected
 * in two vectors that share the sentence index. The clips are joined into the MP3, while the
 * lengths go to dub_cues, which places the cues. Both results are staged first and moved into the
 * section folder inside one folders.place call, so the order is check, synthesise, stage, prepare,
 * move, release.
 */
#include "tts/dubbing.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "ffmpeg/concat.h"
#include "ffmpeg/provision.h"
#include "lib/file_io.h"
#include "lib/json_value.h"
#include "lib/utf8.h"
#include "lib/uuid.h"
#include "room/file_io.h"
#include "room/material_files.h"
#include "room/room_paths.h"
#include "room/set_move.h"
#include "subtitle/sentences.h"
#include "subtitle/speech_cache.h"
#include "subtitle/srt.h"

namespace velmora::tts {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoMainFile = "该素材没有图片/视频主文件";
constexpr const char* kBadName = "主文件名异常";
constexpr const char* kNoEngine = "请在「大模型设置 → 配音·音色」选 MiniMax/阿里/火山/Edge 作为生成引擎";
constexpr const char* kNoSentences = "台词为空，没有可生成的内容";
constexpr const char* kNotMeasured = "量音频时长失败（ffprobe 未就绪）";

// Covers the ASCII marks and their full-width forms. Sentence-ending marks are absent because
// dub_cues receives text that is already split into sentences.
bool is_clause_mark(char32_t c) {
  return c == U',' || c == U':' || c == U';' || c == U'，' || c == U'：' || c == U'；' || c == U'、';
}

// Narrows the half-open range [b, e) from both sides. A string of white space alone ends with b ==
// e and gives an empty result.
std::u32string trim32(const std::u32string& s) {
  size_t b = 0, e = s.size();
  while (b < e && is_white_space(s[b])) ++b;
  while (e > b && is_white_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// The reason in the operator's words (files::os_reason_text).
std::string errno_text(int err) { return files::os_reason_text(err); }

// A name beside `target` that no other run uses, keeping the ".mp3" ending (clips).
fs::path temporary_beside(const fs::path& target) {
  // Staying in the target's own directory keeps the later rename within one file system. A target
  // "ab.mp3" gives ".ab.<hex>.tmp.mp3".
  return target.parent_path() / ("." + target.stem().string() + "." + random_uuid_hex() + ".tmp.mp3");
}

// Drops the error on purpose: this runs on clean-up paths, where a failed removal must not replace
// the error being returned. A file that does not exist is no error either.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

std::string dubbing_answer_json(const DubbingAnswer& a) {
  return json::dump_compact(
      json::Value::object({{"name", json::Value::string(a.name)}, {"cached", json::Value::boolean(a.cached)}}));
}

std::vector<subtitle::SubCue> dub_cues(const std::vector<std::string>& sentences, const std::vector<double>& durations) {
  std::vector<subtitle::SubCue> cues;
  double offset = 0;
  // With lists of unequal length the surplus entries are ignored instead of being read out of
  // bounds.
  const size_t n = std::min(sentences.size(), durations.size());
  for (size_t i = 0; i < n; ++i) {
    const double d = durations[i];
    const std::u32string t = trim32(decode_utf8(sentences[i]));
    std::vector<std::u32string> pieces;
    // The limit counts code points of the trimmed sentence, not bytes: 30 Chinese characters, 90
    // bytes in UTF-8, still make one cue.
    if (t.size() <= 30) {
      pieces.push_back(t);
    } else {
      std::vector<std::u32string> cut;
      std::u32string cur;
      for (char32_t c : t) {
        cur.push_back(c);
        if (is_clause_mark(c)) {
          // The mark was appended before the test, so it stays at the end of its piece. The
          // clear() below matters because a moved-from string has no specified content.
          cut.push_back(std::move(cur));
          cur.clear();
        }
      }
      // The text after the last clause mark has no mark to close it, so it is added here unless it
      // is blank.
      if (!trim32(cur).empty()) cut.push_back(cur);
      std::u32string acc;
      for (const auto& p : cut) {
        // Packs neighbouring cuts greedily: 12 and 18 characters join into 30, while 12 and 19
        // would make 31 and start a new piece. A single cut longer than 30 stays whole, as there
        // is no mark to split it at.
        if (!acc.empty() && acc.size() + p.size() >= 31) {
          pieces.push_back(std::move(acc));
          acc.clear();
        }
        acc += p;
      }
      if (!trim32(acc).empty()) pieces.push_back(acc);
      if (pieces.empty()) pieces.push_back(t);
    }
    double total = 0;
    // The minimum weight of 1 keeps total above zero. An empty sentence has one empty piece, and
    // without the minimum the shares below would divide by zero.
    for (const auto& p : pieces) total += static_cast<double>(std::max<size_t>(p.size(), 1));
    double c = 0;
    for (const auto& p : pieces) {
      const double w = static_cast<double>(std::max<size_t>(p.size(), 1));
      const std::u32string text = trim32(p);
      // With offset 5, d 8 and pieces of 10 and 30 characters, the cues run from 5 to 7 and from 7
      // to 13. Weights use the untrimmed length, so white space at a piece's edge still takes its
      // share of the time.
      if (!text.empty()) cues.push_back({encode_utf8(text), offset + d * c / total, offset + d * (c + w) / total});
      c += w;
    }
    // Advances even when the sentence gave no cue, because its clip still plays and later cues
    // must stay in step with the audio.
    offset += d;
  }
  return cues;
}

Result<DubbingAnswer> generate_dubbing(const DubbingSettings& settings, const DubbingRequest& request,
                                       const DubbingEnv& env) {
  // Checks, in order, before any network access.
  auto folder = room::section_folder(settings.workspace, settings.room, request.section_path);
  if (!folder) return fail(folder.error());
  // Testing find decides for the whole object: a caller that supplies find must supply place too,
  // since the final move goes through the same object.
  const room::SectionFolders folders =
      env.folders.find ? env.folders : room::section_folders_on_disk(settings.workspace, settings.room);
  auto section = folders.find(request.section_path);
  if (!section) return fail(section.error());
  // The name is used to build paths in the section folder, so it has to be a single plain
  // component before anything is derived from it.
  if (room::has_nul(request.primary_file) || !room::is_safe_component(request.primary_file)) return fail(kNoMainFile);
  auto mp3_path = room::derived_file_path(*folder, request.primary_file, "mp3");
  if (!mp3_path) return fail(kNoMainFile);
  // An MP3 main file would be overwritten by its own dubbing.
  if (mp3_path->filename() == fs::path(request.primary_file).filename()) return fail(kNoMainFile);
  const std::string name = mp3_path->filename().string();
  // The name is returned inside a JSON answer, which has to be valid UTF-8.
  if (!valid_utf8(name)) return fail(kBadName);
  auto srt_path = room::derived_file_path(*folder, request.primary_file, "srt");
  if (!srt_path) return fail(kBadName);
  const std::string srt_name = srt_path->filename().string();

  const std::string clean = subtitle::strip_cue_markers(request.text);
  const std::string& source = settings.llm.voice_source;
  std::unique_ptr<SpeechEngine> engine =
      env.engines ? env.engines(source, settings.llm) : make_engine(source, settings.llm);
  const auto voice = current_voice(source, settings.llm);
  // An unset voice is an empty string, not nullopt, and passes this test; the MiniMax, Aliyun and
  // Volcano engines refuse it when asked to synthesise.
  if (!engine || !voice) return fail(kNoEngine);
  const std::string signature = parameter_signature(source, settings.llm);
  const std::vector<std::string> sentences = subtitle::split_sentences(clean);
  if (sentences.empty()) return fail(kNoSentences);

  const fs::path cache_dir = env.cache_dir.empty() ? subtitle::tts_cache_dir() : env.cache_dir;
  {
    std::error_code ec;
    fs::create_directories(cache_dir, ec);
  }
  // An empty result is no failure yet, because a length may still come from env.durations. The
  // variable shares its name with the namespace, but a name before :: is not looked up among
  // variables, so ffprobe::ffprobe_duration still resolves.
  const std::optional<fs::path> ffprobe =
      env.ensure_ffprobe ? env.ensure_ffprobe() : ffmpeg::ensure_ffprobe(*env.host);

  DubbingAnswer answer{name, true};
  std::vector<fs::path> clips;
  std::vector<double> durations;
  const size_t total = sentences.size();
  for (size_t i = 0; i < total; ++i) {
    const std::string& sentence = sentences[i];
    // A sentence that occurs twice maps to the same path, so its second turn finds the clip the
    // first one made, and that clip is then listed twice for the join.
    const fs::path clip = subtitle::clip_cache_path(cache_dir, source, *voice, signature, sentence);
    std::optional<double> seconds;
    if (subtitle::path_exists(clip)) {
      seconds = ffprobe::ffprobe_duration(*env.durations, clip);
      // A clip ffprobe (present) cannot read is damaged: synthesise it again.
      if (!seconds && ffprobe) remove_quietly(clip);
      else if (!seconds) return fail(kNotMeasured);
    }
    // Reached when no clip existed and also when a damaged one was just removed.
    if (!seconds) {
      // A clip nobody can measure would be paid for and thrown away: without
      // ffprobe no request goes out.
      if (!ffprobe) return fail(kNotMeasured);
      answer.cached = false;
      auto audio = synthesize_audio(*engine, *voice, sentence);
      // Clips of earlier sentences stay in the cache, so a later run with the same settings need
      // not pay for them again.
      if (!audio) return fail(audio.error());
      const fs::path part = temporary_beside(clip);
      if (Status s = room::write_file_atomic(part, *audio); !s) return fail("写配音分句失败：" + s.error());
      seconds = ffprobe::ffprobe_duration(*env.durations, part);
      if (!seconds) {
        remove_quietly(part);
        return fail(kNotMeasured);
      }
      // rename replaces an existing target in one step, so if another run has placed the same clip
      // meanwhile, the later one simply takes its place.
      if (::rename(part.c_str(), clip.c_str()) != 0) {
        // Saved first, since removing the temporary file may change errno.
        const int err = errno;
        remove_quietly(part);
        return fail("写配音分句失败：" + errno_text(err));
      }
      // The rename keeps the modification time: the clip's own key holds the same length.
      env.durations->put(ffprobe::duration_cache_key(clip), *seconds);
    }
    clips.push_back(clip);
    durations.push_back(*seconds);
    if (env.host) {
      env.host->emit_all(kDubbingProgressEvent,
                         json::dump_compact(json::Value::object({
                             {"done", json::Value::integer(static_cast<int64_t>(i + 1))},
                             {"file", json::Value::string(request.primary_file)},
                             {"section", json::Value::string(request.section_path)},
                             {"total", json::Value::integer(static_cast<int64_t>(total))},
                         })));
    }
  }

  // Both files are made whole beside the section folder, then moved in
  // together under the room's lock, into the folder as it is named now.
  const fs::path staged_mp3 = room::staging_path(*section, "mp3");
  const fs::path staged_srt = room::staging_path(*section, "srt");
  auto drop_staged = [&] {
    remove_quietly(staged_mp3);
    remove_quietly(staged_srt);
  };
  // A single clip is copied byte for byte, so ffmpeg is neither looked up nor run for a
  // one-sentence text.
  if (clips.size() == 1) {
    auto bytes = room::read_file_or_error(clips[0]);
    if (!bytes) return fail("写配音文件失败：" + bytes.error());
    if (Status s = room::write_file_atomic(staged_mp3, *bytes); !s) return fail("写配音文件失败：" + s.error());
  } else {
    auto ffmpeg_path = env.ensure_ffmpeg ? env.ensure_ffmpeg() : ffmpeg::ensure_ffmpeg(*env.host);
    if (!ffmpeg_path) return fail(ffmpeg_path.error());
    if (Status s = ffmpeg::concat_audio_ffmpeg(*ffmpeg_path, clips, staged_mp3); !s) {
      remove_quietly(staged_mp3);
      return fail(s.error());
    }
  }
  if (Status s = subtitle::write_srt_file(staged_srt, subtitle::write_srt(dub_cues(sentences, durations))); !s) {
    drop_staged();
    return fail("写字幕失败：" + s.error());
  }
  // Both files or neither, also across a kill: a journal beside them lets
  // the next start finish or drop the pair (room/set_move.h).
  auto pair = room::SetMove::prepare(*section, {{staged_mp3, name}, {staged_srt, srt_name}}, env.moves);
  if (!pair) {
    drop_staged();
    return fail("写配音文件失败：" + pair.error());
  }
  std::optional<room::MoveFailure> refused;
  fs::path placed_in;
  Status placed = folders.place(*section, [&](const fs::path& now) -> Status {
    refused = (*pair)->move_in(now);
    // The index follows the list given to prepare: 0 is the MP3, 1 the SRT.
    if (refused) return fail((refused->file == 0 ? "写配音文件失败：" : "写字幕失败：") + refused->reason);
    placed_in = now;
    return ok();
  });
  pair->reset();  // after the lock: the folder synced, then the kept files and the journal go
  // Checked only after the reset, so the pair is released on a refusal as well as on success.
  if (!placed) return fail(placed.error());
  return answer;
}

}  // namespace velmora::tts
