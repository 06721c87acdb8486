/*
 * Takes one subtitle request from checked paths to an SRT file in the section folder. Paths and
 * the output name are settled first, so a bad request fails before any recogniser runs. Timed
 * words then come from the cache or from recognise(), and become cues either by aligning the
 * script or through group_sentences_llm. The digest of the audio bytes links the caches for words,
 * grouping and finished text. The result is written to a staging path and only then moved into the
 * folder, and a failed cache write does not fail the request.
 */
#include "semantic/generate_subtitle.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "asr/cloud_common.h"
#include "asr/dashscope.h"
#include "asr/volcano.h"
#include "lib/file_io.h"
#include "lib/json_value.h"
#include "lib/utf8.h"
#include "room/file_io.h"
#include "room/material_files.h"
#include "room/room_paths.h"
#include "setup/local_asr.h"
#include "subtitle/align.h"
#include "subtitle/sentences.h"
#include "subtitle/speech_cache.h"
#include "subtitle/srt.h"

namespace velmora::semantic {

namespace fs = std::filesystem;
using subtitle::SubCue;
using subtitle::SubWord;

namespace {

// Chooses the recogniser by exact provider name. The local one works from audio_path and leaves
// the audio bytes unused; the cloud ones hand the bytes to the MP3 conversion. The caller gives
// its buffer away in either case.
Result<std::vector<SubWord>> recognise(const LlmConfig& llm, const fs::path& audio_path, std::string audio,
                                       const SubtitleOptions& options) {
  const std::string& provider = llm.asr_provider;
  if (provider == "whisper")
    return asr::recognize_local_whisper(audio_path, setup::preferred_python(llm.whisper_python), llm.whisper_model,
                                        options.local);
  if (provider == "volcano") {
    if (trim_unicode_space(llm.volcano_key).empty())
      return asr::recognize_volcano_flash(llm.volcano_key, {});  // the missing-key text
    auto mp3 = asr::audio_as_mp3(audio_path, std::move(audio));
    if (!mp3) return fail(mp3.error());
    return asr::recognize_volcano_flash(llm.volcano_key, *mp3, {options.volcano_time_limit});
  }
  if (provider == "aliyun") {
    // As with volcano, a blank key is answered before the MP3 conversion, so no work is spent on
    // audio that cannot be sent.
    if (trim_unicode_space(llm.aliyun_key).empty()) return asr::recognize_dashscope(llm.aliyun_key, {});
    auto mp3 = asr::audio_as_mp3(audio_path, std::move(audio));
    if (!mp3) return fail(mp3.error());
    return asr::recognize_dashscope(llm.aliyun_key, *mp3, options.dashscope);
  }
  return fail("未知识别引擎：" + provider + "（去「语音识别」选 本地/阿里/火山）");
}

}  // namespace

std::string subtitle_answer_json(const SubtitleAnswer& answer) {
  return json::dump_compact(json::Value::object(
      {{"name", json::Value::string(answer.name)}, {"cached", json::Value::boolean(answer.cached)}}));
}

Result<SubtitleAnswer> generate_subtitle(const SubtitleSettings& settings, const SubtitleArgs& args,
                                         const SubtitleOptions& options) {
  // The section folder: one plain folder name inside the room, so nothing is
  // written outside it.
  auto section = room::section_folder(settings.workspace, settings.current_room, args.section_path);
  if (!section) return fail(section.error());
  const room::SectionFolders folders =
      options.folders.find ? options.folders : room::section_folders_on_disk(settings.workspace, settings.current_room);
  // Kept until the end: the staging path is derived from it, and place() uses it to reach the
  // folder again.
  auto found = folders.find(args.section_path);
  if (!found) return fail(found.error());

  fs::path audio_path;
  if (!trim_unicode_space(args.audio_file).empty()) {
    // An absolute audio_file replaces the section folder here, as the path operator / does for an
    // absolute right side.
    audio_path = *section / args.audio_file;
    if (!subtitle::path_exists(audio_path)) return fail("找不到声音文件：" + args.audio_file);
  } else {
    // A main file that gives no MP3 name and an MP3 that does not exist get the same answer.
    auto dubbed = room::derived_file_path(*section, args.primary_file, "mp3");
    if (!dubbed || !subtitle::path_exists(*dubbed))
      return fail("这条素材没有声音：先生成配音，或素材里得有音频/视频文件");
    audio_path = *dubbed;
  }
  auto audio = files::read_regular_file_or_error(audio_path);
  if (!audio) return fail("读音频失败：" + audio.error());

  auto srt_path = room::derived_file_path(*section, args.primary_file, "srt");
  if (!srt_path) return fail("该素材没有主文件");
  std::string name = srt_path->filename().string();
  // The name is also returned in the JSON answer, so it has to be valid text.
  if (!valid_utf8(name)) return fail("主文件名异常");

  const std::string script = subtitle::strip_cue_markers(args.text);
  const LlmConfig& llm = settings.llm;
  const fs::path cache_dir = options.cache_dir ? *options.cache_dir : subtitle::tts_cache_dir();
  // Must be computed before recognise(), which takes the bytes out of the buffer on a cache miss.
  const std::string digest = subtitle::sha256_hex(*audio);
  const fs::path words_path = subtitle::words_cache_path(cache_dir, llm.asr_provider, digest);

  SubtitleAnswer answer{name, false};
  std::vector<SubWord> words;
  // A words file that cannot be read or parsed is a miss: recognised again and replaced.
  if (auto cached = subtitle::read_words_cache(words_path)) {
    words = std::move(*cached);
    // Speaks for the words only: the grouping model may still be asked below.
    answer.cached = true;
  } else {
    auto recognised = recognise(llm, audio_path, std::move(*audio), options);
    if (!recognised) return fail(recognised.error());
    // The words are used even when saving them fails; the next call then has to recognise the
    // audio again.
    words = std::move(*recognised);
    (void)subtitle::write_words_cache(words_path, words);
  }

  std::string srt;
  // A script with any visible text takes this branch, which asks no language model and leaves the
  // SRT cache alone.
  if (!trim_unicode_space(script).empty()) {
    std::vector<SubCue> sentences;
    for (std::string& s : subtitle::split_sentences(script)) sentences.push_back({std::move(s), 0, 0});
    auto aligned = subtitle::align_script_to_words(sentences, words);
    if (!aligned) return fail(aligned.error());
    // Both ends move by the same half second, so a cue keeps its length: 1.20 to 2.80 becomes 1.70
    // to 3.30. The grouping branch adds no such shift.
    for (SubCue& c : *aligned) {
      c.start += 0.5;
      c.end += 0.5;
    }
    srt = subtitle::write_srt(*aligned);
  } else {
    const fs::path srt_cache =
        subtitle::subtitle_cache_path(cache_dir, llm.asr_provider, digest, llm.semantic_provider, kSubtitleMaxChars);
    // A cached text that is not valid UTF-8 counts as a miss and is built again.
    if (auto cached = subtitle::read_cache_file(srt_cache); cached && valid_utf8(*cached)) {
      srt = std::move(*cached);
    } else {
      // Filled by position, so the order must follow the members of ProviderKeys; swapped keys
      // would still compile.
      ProviderKeys keys{llm.deepseek_key, llm.aliyun_key, llm.zhipu_key, llm.minimax_key, llm.mimo_key};
      Grouping g = group_sentences_llm(
          words, llm.semantic_provider, keys, kSubtitleMaxChars,
          subtitle::grouping_cache_path(cache_dir, llm.asr_provider, digest, llm.semantic_provider, kSubtitleMaxChars),
          options.grouping);
      srt = subtitle::write_srt(g.cues);
      // Only a model's grouping is kept: a fallback made while the service was
      // out of reach is made again (and the model asked) next time.
      if (g.from_model) (void)subtitle::write_cache_file(srt_cache, srt);
    }
  }

  // Writing outside the section folder first means that a failed write leaves the existing
  // subtitle as it was.
  const fs::path staged = room::staging_path(*found, "srt");
  if (Status s = subtitle::write_srt_file(staged, srt); !s) return fail("写字幕失败：" + s.error());
  fs::path placed_in;
  // The callback gets the folder's present path, which may differ from the one at the start. It is
  // remembered for the directory sync after place() returns.
  Status placed = folders.place(*found, [&](const fs::path& now) -> Status {
    placed_in = now;
    if (const int err = room::move_file_across(staged, now / name, true); err != 0)
      return fail("写字幕失败：" + files::os_reason_text(err));
    return ok();
  });
  std::error_code ec;
  // Clears the staged file if the move failed or never ran; a file already gone is no error here.
  fs::remove(staged, ec);
  // Syncs the directory entry, so that the new name survives a power cut. The path is empty when
  // the callback was not reached.
  if (!placed_in.empty()) files::fsync_dir(placed_in);
  if (!placed) return fail(placed.error());
  return answer;
}

}  // namespace velmora::semantic
