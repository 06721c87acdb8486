/*
 * Turns base64 audio text into an MP3 in a section folder by running ffmpeg twice, once to clean
 * the sound and once to measure what came out. record_audio drives the rest: it settles the name,
 * folder, audio bytes and ffmpeg before it writes anything, stages the input, makes sure the model
 * file is current, runs the filter chain, checks the length and then claims a free name. Each step
 * that fails after staging removes the temporary files made so far, so a new step in between must
 * do the same.
 */
#include "mic_rec/record_audio.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <system_error>

#include "lib/hex.h"
#include "lib/base64.h"
#include "lib/file_io.h"
#include "lib/paths.h"
#include "lib/utf8.h"
#include "platform/process.h"
#include "room/file_io.h"
#include "room/material_files.h"
#include "settings/app_paths.h"

namespace velmora::mic_rec {

namespace fs = std::filesystem;

namespace {

// The reason in the operator's words (files::os_reason_text).
std::string errno_text(int err) { return files::os_reason_text(err); }

// Created on first use; C++ guarantees that this is safe when two threads arrive together.
std::mutex& recording_lock() {
  static std::mutex m;
  return m;
}

// Looks at the link itself, so a symlink with a missing target still counts as a taken name. A
// failed lookup counts as absent, which is harmless because the later move refuses a taken name
// anyway.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// 0 and 1 both give the plain name: "take" with 1 is "take.mp3", with 2 "take-2.mp3".
std::string output_name(const std::string& name, uint64_t n) {
  return n < 2 ? name + ".mp3" : name + "-" + std::to_string(n) + ".mp3";
}

// Writes `bytes` to a fresh file (replacing one left by an earlier crash).
Status write_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  // `mode` matters only when the file is created here; one that already exists is emptied and
  // keeps its permissions.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(errno_text(errno));
  bool good = files::write_all(fd, bytes);
  // Saved at once, because the close below can overwrite errno.
  int err = errno;
  if (good && ::fsync(fd) != 0) {
    good = false;
    err = errno;
  }
  // A close error is reported only when nothing failed earlier, so the first cause reaches the
  // caller.
  if (::close(fd) != 0 && good) {
    good = false;
    err = errno;
  }
  if (!good) {
    ::unlink(path.c_str());
    return fail(errno_text(err));
  }
  return ok();
}

// The played length of an audio file in microseconds as ffmpeg decodes it;
// none when it cannot be read.
std::optional<long long> decoded_length_us(const fs::path& ffmpeg, const fs::path& file,
                                           std::chrono::milliseconds limit) {
  platform::ChildOptions options;
  options.discard_stdin = true;
  options.time_limit = limit;
  // The decoded sound goes to the null output, while the progress reports arrive on standard
  // output as key=value lines.
  auto run = platform::run_child(
      {ffmpeg.string(), "-nostdin", "-v", "error", "-i", file.string(), "-f", "null", "-", "-progress", "pipe:1"},
      options);
  if (run.exit_code != 0) return std::nullopt;
  std::optional<long long> last;
  size_t at = 0;
  while ((at = run.out.find("out_time_us=", at)) != std::string::npos) {
    // 12 is the length of "out_time_us=", so `at` now stands on the first digit. Reports repeat
    // while ffmpeg runs and each readable one overwrites `last`; a value that is not a number
    // throws and leaves the earlier one.
    at += 12;
    try {
      last = std::stoll(run.out.substr(at, run.out.find('\n', at) - at));
    } catch (const std::exception&) {
    }
  }
  return last;
}

// The last `n` characters (code points) of `text`.
std::string last_chars(std::string_view text, size_t n) {
  // Cut by code points rather than bytes, so no multi-byte character is split.
  std::u32string u = decode_utf8(text);
  if (u.size() > n) u.erase(0, u.size() - n);
  return encode_utf8(u);
}

}  // namespace

fs::path noise_model_path() { return paths::app_data_dir() / std::string(kNoiseModelFile); }

Result<std::string> clean_recording_name(std::string_view filename) {
  std::string name;
  for (char c : trim_unicode_space(filename)) {
    if (std::string_view("\"*,/:<>?\\|").find(c) != std::string_view::npos) continue;
    name += c;
  }
  // Dropping characters can bare new spaces at the ends: "* take" has become " take" by now.
  name = std::string(trim_unicode_space(name));
  if (name.empty()) return fail("文件名不能为空");
  // The order decides what goes: "a.wav.mp3" loses both endings and gives "a", but "a.mp3.wav"
  // loses only ".wav", since ".mp3" was tried before it stood at the end. The comparison is
  // case-sensitive.
  for (std::string_view ending : {".mp3", ".wav", ".m4a", ".aac"})
    if (name.size() >= ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0)
      name.resize(name.size() - ending.size());
  // ".mp3" alone would leave an empty name, that is the file ".mp3" itself.
  if (name.empty()) return fail("文件名不能为空");
  return name;
}

// The second pass also escapes the backslashes added by the first: a:b becomes a\:b and then
// a\\:b, while a,b is touched only by the second and becomes a\,b.
std::string escape_filter_path(std::string_view path) {
  std::string option;
  for (char c : path) {
    if (c == '\\' || c == '\'' || c == ':') option += '\\';
    option += c;
  }
  std::string graph;
  for (char c : option) {
    if (c == '\\' || c == '\'' || c == '[' || c == ']' || c == ',' || c == ';') graph += '\\';
    graph += c;
  }
  return graph;
}

std::string filter_chain(std::string_view model_path) {
  // This trims only the start of a stream, keeping 0.3 s of the quiet. The chain therefore
  // reverses the sound, trims again and reverses it back to treat the end. Loudness comes last, so
  // it is measured on the trimmed sound.
  const std::string silence = "silenceremove=start_periods=1:start_threshold=-40dB:start_silence=0.3:detection=peak";
  return "aresample=48000,highpass=f=80,arnndn=m=" + escape_filter_path(model_path) +
         ",afftdn=nr=25:nf=-30," + silence + ",areverse," + silence + ",areverse,loudnorm=I=-16:TP=-1.5:LRA=11";
}

Status ensure_noise_model(const fs::path& path, std::string_view model) {
  // A file that is missing or cannot be read is handled like one with other contents: it is
  // written anew.
  if (auto current = files::read_regular_file(path); current && sha256_hex(*current) == sha256_hex(model))
    return ok();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(files::os_reason_text(ec));
  // Beside the target, so the rename stays on one file system and swaps the file in one step. The
  // name is fixed, so calls for one path must not overlap; record_audio calls this under its lock.
  const fs::path tmp = path.string() + ".tmp";
  if (Status s = write_file(tmp, model, 0644); !s) return s;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(errno_text(err));
  }
  // Syncs the folder so the rename itself survives a power loss; write_file has already synced the
  // contents.
  files::fsync_dir(path.parent_path());
  return ok();
}

Result<std::string> record_audio(const RecordPlace& place, const std::string& section_path,
                                 const std::string& filename, const std::string& audio_base64,
                                 const RecordOptions& options) {
  std::lock_guard lock(recording_lock());
  // The checks from here to the ffmpeg lookup create no files, so they can return without cleaning
  // up.
  auto name = clean_recording_name(filename);
  if (!name) return fail(name.error());

  const room::SectionFolders folders =
      options.folders.find ? options.folders : room::section_folders_on_disk(place.workspace, place.room);
  auto section = folders.find(section_path);
  if (!section) return fail(section.error());

  auto audio = base64_decode_strict(audio_base64);
  if (!audio) return fail("录音解码失败: invalid base64 text");
  if (audio->empty()) return fail("录音为空");

  auto ffmpeg = paths::where_executable("ffmpeg");
  if (!ffmpeg) return fail("未找到 ffmpeg（录音降噪需要它）；请安装 sudo apt install ffmpeg");

  const fs::path input = room::staging_path(*section, "wav");
  const fs::path staged = room::staging_path(*section, "mp3");
  if (Status s = write_file(input, std::string_view(reinterpret_cast<const char*>(audio->data()), audio->size()),
                            0600);
      !s)
    return fail("写临时录音失败: " + s.error());

  const fs::path model_path = noise_model_path();
  if (Status s = ensure_noise_model(model_path, options.model.empty() ? builtin_noise_model() : options.model); !s) {
    ::unlink(input.c_str());
    return fail("写入降噪模型失败: " + s.error());
  }

  platform::ChildOptions child;
  child.discard_stdin = true;
  child.time_limit = options.ffmpeg_limit;  // a hung ffmpeg is killed
  // -y lets ffmpeg overwrite without asking, as there is no input to answer from.
  platform::ProcessOutput run = platform::run_child(
      {ffmpeg->string(), "-y", "-hide_banner", "-loglevel", "error", "-i", input.string(), "-af",
       filter_chain(model_path.string()), "-c:a", "libmp3lame", "-b:a", "128k", "-ar", "44100", "-ac", "1",
       "-f", "mp3", staged.string()},
      child);
  ::unlink(input.c_str());
  if (!run.started) return fail("启动 ffmpeg 失败: " + errno_text(run.start_error));
  if (run.exit_code != 0) {
    ::unlink(staged.c_str());
    // Made valid UTF-8 before it is cut, since ffmpeg's messages can carry raw bytes from file
    // names. The tail is kept because the last lines are the nearest to the failure.
    return fail("ffmpeg 处理录音失败: " + last_chars(trim_unicode_space(to_valid_utf8(run.err)), 300));
  }
  // A recording that is silence throughout leaves a valid MP3 without audio.
  std::error_code ec;
  // The size test comes first and spares a second ffmpeg run on a missing or empty file.
  auto length = fs::is_regular_file(staged, ec) && fs::file_size(staged, ec) > 0 ? decoded_length_us(*ffmpeg, staged, options.ffmpeg_limit)
                                                                                 : std::nullopt;
  if (!length || *length <= 0) {
    ::unlink(staged.c_str());
    return fail("处理后为空（可能整段静音）");
  }
  // Under the room's lock, into the folder as it is named now. The move never
  // replaces: a name taken meanwhile moves on to the next number.
  std::string out;
  fs::path placed_in;
  // The folder passed in may differ from `*section`, so names are probed and `placed_in` is set
  // only in here.
  Status placed = folders.place(*section, [&](const fs::path& folder) -> Status {
    uint64_t number = 1;
    while (entry_exists(folder / output_name(*name, number))) number = number < 2 ? 2 : number + 1;
    // The probe above only skips names seen as taken; the move decides. With take.mp3 and
    // take-2.mp3 present it tries take-3.mp3, and on EEXIST take-4.mp3. Any other error ends the
    // search.
    for (;; number = number < 2 ? 2 : number + 1) {
      out = output_name(*name, number);
      const int err = room::move_file_across(staged, folder / out, false, options.calls);
      if (err == 0) {
        placed_in = folder;
        return ok();
      }
      if (err != EEXIST) return fail("保存录音失败: " + errno_text(err));
    }
  });
  ::unlink(staged.c_str());
  if (!placed) return fail(placed.error());
  // Reached only after a successful move, the one case in which `placed_in` is set.
  files::fsync_dir(placed_in);
  return out;
}

}  // namespace velmora::mic_rec
