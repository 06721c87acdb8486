#pragma once
// SubRip text and files.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "subtitle/sub_records.h"

namespace velmora::subtitle {

// "HH:MM:SS,mmm": a negative or non-finite time counts as 0; milliseconds are
// truncated; hours of 100 or more take the digits they need.
std::string format_srt_time(double seconds);

// Blocks of number, "start --> end", text, empty line, joined with "\n", no
// carriage returns, nothing after the last line (so the text ends with one
// "\n" after the last cue's text; no cues give ""). A block never holds an
// empty line, which would end it for every reader: line breaks (CR, LF, CRLF)
// in a cue's text become "\n", white-space-only lines are left out, and a cue
// with no line left is not written. Blocks are numbered from 1 as written.
std::string write_srt(const std::vector<SubCue>& cues);

// Replaces `path` with `srt_text` through a temporary file in the same folder
// (fsynced, renamed): a reader sees the old file or the new one, never a part.
// The folder must exist. Fails with the platform's message. Blocks on the disk.
Status write_srt_file(const std::filesystem::path& path, std::string_view srt_text);

}  // namespace velmora::subtitle
