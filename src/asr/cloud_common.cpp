/*
 * Gets audio ready for the cloud recognisers. audio_as_mp3 tests the bytes with looks_like_mp3 and
 * hands MP3 back untouched; otherwise it runs ffmpeg on the source path, not on the bytes, and
 * reads the result back from a temporary file. mp3_sample_rate walks MP3 bytes to find the rate a
 * recogniser has to be told. The functions share no state.
 */
#include "asr/cloud_common.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "lib/file_io.h"
#include "lib/uuid.h"
#include "platform/process.h"
#include "settings/app_paths.h"

namespace velmora::asr {

namespace fs = std::filesystem;


std::string uuid_v4_simple() { return random_uuid_hex(); }

std::string uuid_v4() {
  // Cuts the digits into groups of 8-4-4-4-12, which relies on random_uuid_hex giving 32
  // characters.
  std::string h = random_uuid_hex();
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

bool looks_like_mp3(std::string_view b) {
  if (b.size() >= 3 && b.substr(0, 3) == "ID3") return true;
  if (b.size() < 3) return false;
  auto u = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
  // Frame sync, not the reserved version, layer III, a usable rate index.
  return u(0) == 0xFF && (u(1) & 0xE0) == 0xE0 && (u(1) & 0x18) != 0x08 && (u(1) & 0x06) == 0x02 &&
         ((u(2) >> 2) & 3) != 3;
}

int mp3_sample_rate(std::string_view b) {
  auto u = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
  size_t at = 0;
  if (b.size() > 10 && b.substr(0, 3) == "ID3") {
    // The tag size is four bytes of seven bits: 00 00 02 01 is 2 * 128 + 1 = 257, and with the
    // 10-byte tag header the search starts at 267.
    size_t size = (size_t(u(6) & 0x7f) << 21) | (size_t(u(7) & 0x7f) << 14) | (size_t(u(8) & 0x7f) << 7) |
                  size_t(u(9) & 0x7f);
    at = size + 10;
  }
  // The first test keeps the unsigned subtraction from wrapping when a tag claims more bytes than
  // there are.
  if (at >= b.size() || b.size() - at < 3) return 16000;
  for (size_t i = at; i + 2 < b.size(); ++i) {
    if (u(i) != 0xFF || u(i + 1) < 0xE0) continue;
    unsigned version = (u(i + 1) >> 3) & 3;
    unsigned index = (u(i + 2) >> 2) & 3;
    if (version == 1 || index == 3) continue;
    static constexpr int kRates[4][3] = {{11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};
    // FF FB 90 gives version 3 and index 0, so 44100.
    return kRates[version][index];
  }
  return 16000;
}

Result<std::string> audio_as_mp3(const fs::path& source, std::string bytes) {
  if (looks_like_mp3(bytes)) return bytes;
  auto ffmpeg = paths::where_executable("ffmpeg");
  if (!ffmpeg) return fail("未找到 ffmpeg（云端识别要先把音频转成 MP3）；请安装：sudo apt install ffmpeg");
  std::error_code ec;
  fs::path tmp_dir = fs::temp_directory_path(ec);
  if (ec) tmp_dir = "/tmp";
  std::string tmpl = (tmp_dir / "velmora-asr-XXXXXX.mp3").string();
  // Creates the file under a unique name; 4 is the length of ".mp3", which stays behind the
  // replaced X's. As the file then exists, ffmpeg needs -y to write over it.
  int fd = ::mkstemps(tmpl.data(), 4);
  if (fd < 0) return fail("转换音频为 MP3 失败：" + files::os_reason_text(errno));
  ::close(fd);
  // Removes the temporary file on every return below, failures included.
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{tmpl};
  platform::ChildOptions opts;
  opts.discard_stdin = true;
  opts.time_limit = std::chrono::minutes(30);
  auto run = platform::run_child({ffmpeg->string(), "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i",
                                  source.string(), "-vn", "-ac", "1", "-c:a", "libmp3lame", "-b:a", "64k", "-f", "mp3",
                                  tmpl},
                                 opts);
  if (!run.started) return fail("转换音频为 MP3 失败：" + files::os_reason_text(run.start_error));
  if (run.exit_code != 0) {
    std::string why = run.timed_out ? std::string("ffmpeg 超时") : run.err;
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
    return fail("转换音频为 MP3 失败：" + why);
  }
  auto mp3 = files::read_regular_file_or_error(tmpl);
  if (!mp3) return fail("转换音频为 MP3 失败：" + mp3.error());
  if (mp3->empty()) return fail("转换音频为 MP3 失败：没有声音");
  return std::move(*mp3);
}

}  // namespace velmora::asr
