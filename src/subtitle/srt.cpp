/*
 * Renders cues as SubRip text and stores that text in a file. write_srt cleans each cue's text
 * with block_text, skips cues left empty, and formats both times with format_srt_time. Writing the
 * file is a separate step that takes the finished text, so the same text can also be used without
 * a file.
 */
#include "subtitle/srt.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "lib/utf8.h"
#include "room/file_io.h"

namespace velmora::subtitle {

namespace {

// The cue's lines without blank ones; "" when none is left.
std::string block_text(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i <= text.size()) {
    size_t end = text.find_first_of("\r\n", i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(i, end - i);
    // Trimming serves only this test; a kept line retains its own leading and trailing spaces.
    // CRLF shows up as an empty line between the two characters and is dropped here.
    if (!trim_unicode_space(line).empty()) {
      if (!out.empty()) out += '\n';
      out += line;
    }
    if (end == text.size()) break;
    i = end + 1;
  }
  return out;
}

}  // namespace

std::string format_srt_time(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  const double whole = std::trunc(seconds);
  // Beyond 2^64 s the hours would not fit; no real cue comes near.
  const uint64_t total = whole >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(whole);
  // 3661.5 s gives a total of 3661 and 500 here, so "01:01:01,500".
  uint64_t millis = static_cast<uint64_t>((seconds - whole) * 1000.0);
  if (millis > 999) millis = 999;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02llu:%02llu:%02llu,%03llu", static_cast<unsigned long long>(total / 3600),
                static_cast<unsigned long long>(total % 3600 / 60), static_cast<unsigned long long>(total % 60),
                static_cast<unsigned long long>(millis));
  return buf;
}

std::string write_srt(const std::vector<SubCue>& cues) {
  std::string out;
  size_t number = 0;
  for (const SubCue& cue : cues) {
    std::string text = block_text(cue.text);
    if (text.empty()) continue;
    if (number > 0) out += '\n';
    // Counted after the skip above, so numbers have no gaps: "a", a blank cue and "b" are numbered
    // 1 and 2.
    out += std::to_string(++number);
    out += '\n';
    out += format_srt_time(cue.start);
    out += " --> ";
    out += format_srt_time(cue.end);
    out += '\n';
    out += text;
    out += '\n';
  }
  return out;
}

Status write_srt_file(const std::filesystem::path& path, std::string_view srt_text) {
  return room::write_file_atomic(path, srt_text);
}

}  // namespace velmora::subtitle
