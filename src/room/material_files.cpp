/*
 * Handles the files that live beside materials in a section folder: companion texts, copies of
 * chosen files and ".open" files. New content is written under a temporary name and then renamed,
 * through write_file_atomic for texts and through staging and landing for copies. A caller that
 * stages a copy itself owns the temporary until it lands or drops it. No function here takes a
 * lock.
 */
#include "room/material_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "lib/file_io.h"
#include "room/file_io.h"
#include "room/material_state_file.h"
#include "room/room_paths.h"
#include "room/text_util.h"

namespace velmora::room {

namespace fs = std::filesystem;

Result<fs::path> section_folder(const std::string& workspace, const std::string& room_name,
                                const std::string& section_path) {
  if (!is_safe_component(section_path)) return fail("非法小节目录：" + section_path);
  return room_file_path(workspace, room_name, section_path);
}

// An extension that passes can bring neither a dot nor a path separator into a derived file name;
// read_companion relies on this.
bool extension_ok(std::string_view ext) {
  for (char c : ext)
    if (!is_ascii_alnum(c)) return false;
  return true;
}

// Expects the extension without its dot: "PNG" matches, ".png" does not. An entry added here also
// stops save_companion from writing companions with that extension.
bool is_media_extension(std::string_view ext) {
  static constexpr std::string_view kMedia[] = {
      // pictures
      "png", "jpg", "jpeg", "gif", "bmp", "webp", "svg", "ico", "tif", "tiff", "avif", "heic", "apng",
      // video
      "mp4", "m4v", "mov", "mkv", "webm", "avi", "flv", "wmv", "mpg", "mpeg", "ts", "3gp", "ogv",
      // audio
      "mp3", "wav", "aac", "m4a", "flac", "ogg", "oga", "opus", "wma",
      // quick-open files are materials of their own
      "open"};
  const std::string lower = ascii_lower(ext);
  for (auto m : kMedia)
    if (lower == m) return true;
  return false;
}

// All refusals come before the first change on disk, and they guard the delete as much as the
// write, since blank text removes the file.
Status save_companion(const fs::path& folder, const std::string& primary_file, const std::string& ext,
                      const std::string& text, const char* no_main_file,
                      const std::vector<std::string>& material_files) {
  if (has_nul(primary_file)) return fail("非法文件名");
  auto companion = derived_file_path(folder, primary_file, ext);
  if (!companion) return fail(no_main_file);
  // A companion never replaces or deletes a material: not the main file
  // itself, not another file of the section's items, not a media file.
  const std::string name = companion->filename().string();
  // The media test looks at the extension alone, so such a companion is refused even when no file
  // of that name exists.
  bool is_material = is_media_extension(ext) || name == fs::path(primary_file).filename().string();
  for (const auto& f : material_files)
    if (f == name) is_material = true;
  if (is_material) return fail("配套文件不能是素材文件本身：" + name);
  std::error_code ec;
  if (trim_unicode_space(text).empty()) {
    // A companion that stays after the answer must not be answered as
    // deleted (a read-only folder); a missing one is deleted.
    fs::remove(*companion, ec);
    // not_a_directory counts as missing too: a path that runs through a plain file cannot lead to
    // a companion.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
      return fail(os_error_text(ec));
    return ok();
  }
  // The error code is not read: without the folder, write_file_atomic fails and its text reaches
  // the caller.
  fs::create_directories(folder, ec);
  // Trimming only decided between write and delete; the text itself is written with its outer
  // spaces.
  return write_file_atomic(*companion, text);
}

// Every failure becomes "", so a caller cannot tell a missing companion from an unreadable one.
std::string read_companion(const fs::path& folder, const std::string& primary_file, const std::string& ext) {
  if (!extension_ok(ext) || has_nul(primary_file)) return "";
  auto companion = derived_file_path(folder, primary_file, ext);
  if (!companion) return "";
  return read_text_file(*companion).value_or("");
}

Result<StagedCopy> stage_material_copy(const fs::path& src, const fs::path& folder) {
  if (has_nul(src.native())) return fail("非法文件名");
  // Invalid bytes in the source's name are repaired for the material's name only; the copy below
  // still opens `src` by its original path.
  const std::string name = to_valid_utf8(src.filename().string());
  if (name.find(',') != std::string::npos) return fail("文件名不能含逗号");
  if (!is_safe_component(name)) return fail("非法文件名");
  std::error_code ec;
  StagedCopy staged{name, temp_file_name("tmp~")};
  const fs::path tmp = folder / staged.temp;
  fs::copy_file(src, tmp, fs::copy_options::overwrite_existing, ec);
  if (!ec) {
    // The copy must be on disk before it takes the material's name.
    int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
    // errno is read before close, which could overwrite it; if open failed, fsync is skipped and
    // errno is still open's.
    if (fd < 0 || ::fsync(fd) != 0) ec = std::error_code(errno, std::generic_category());
    if (fd >= 0) ::close(fd);
  }
  if (ec) {
    // The clean-up has its own error code, so the reason reported is that of the copy, open or
    // sync that failed.
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return fail(os_error_text(ec));
  }
  return staged;
}

// Both names are in one folder, so the rename stays on one file system and replaces an older file
// in a single step.
Status land_material_copy(const fs::path& folder, const StagedCopy& copy) {
  std::error_code ec;
  fs::rename(folder / copy.temp, folder / copy.name, ec);
  if (ec) {
    drop_material_copy(folder, copy);
    // The material's own name first reaches the volume in this rename, so a name it cannot hold
    // shows up here, not while staging.
    return fail(name_error_text(folder / copy.name, ec.value()));
  }
  // Syncing the folder makes the rename itself last through a crash; staging synced only the
  // file's content.
  files::fsync_dir(folder);
  return ok();
}

void drop_material_copy(const fs::path& folder, const StagedCopy& copy) {
  std::error_code ignored;
  fs::remove(folder / copy.temp, ignored);
}

Result<std::string> copy_material_file(const fs::path& src, const fs::path& folder) {
  if (has_nul(src.native())) return fail("非法文件名");
  // stage_material_copy repeats these name checks, but they must also run before
  // create_directories, or a refused name would leave a new folder behind.
  const std::string name = to_valid_utf8(src.filename().string());
  if (name.find(',') != std::string::npos) return fail("文件名不能含逗号");
  if (!is_safe_component(name)) return fail("非法文件名");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(os_error_text(ec));
  auto staged = stage_material_copy(src, folder);
  if (!staged) return fail(staged.error());
  if (Status s = land_material_copy(folder, *staged); !s) return fail(s.error());
  return staged->name;
}

// The key has the form format_item_key gives a file item, so `name` must be the name the copy
// returned. A missing entry is created with defaults.
void record_material_origin(MaterialStates& states, const fs::path& room, const std::string& section_path,
                            const std::string& name, const fs::path& src) {
  states[section_path + "/" + name].orig = relative_path(room, src);
}

// Refuses ".." anywhere, so "a..b.open" fails as well; the bare name ".open" has exactly five
// bytes and passes.
Status check_open_material_name(std::string_view filename) {
  if (filename.find('/') != std::string_view::npos || filename.find('\\') != std::string_view::npos ||
      filename.find("..") != std::string_view::npos || has_nul(filename) || filename.size() < 5 ||
      !filename.ends_with(".open"))
    return fail("非法文件名");
  return ok();
}

Result<std::string> create_open_material(const fs::path& folder, const std::string& name,
                                         const std::string& content) {
  if (has_nul(name)) return fail("非法文件名");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(os_error_text(ec));
  std::string cleaned;
  // These characters are dropped, not replaced as in sanitize_file_name: "a/b" becomes "ab" here
  // and "a_b" there.
  for (char c : name)
    if (std::string_view("\n\r\"*,/:<>?\\|").find(c) == std::string_view::npos) cleaned += c;
  std::string base(trim_unicode_space(cleaned));
  if (base.empty()) base = "快速打开";
  std::string file = base + ".open";
  // symlink_status makes a dangling link count as taken. With "Note.open" present the next tries
  // are "Note 2.open", then "Note 3.open".
  for (int n = 2; fs::exists(fs::symlink_status(folder / file, ec)); ++n)
    file = base + " " + std::to_string(n) + ".open";
  if (Status s = write_file_atomic(folder / file, trim_unicode_space(content)); !s) return fail(s.error());
  return file;
}

// Unlike read_companion, this reports an unreadable file and invalid UTF-8 as errors, so neither
// passes for an empty file.
Result<std::string> read_open_material(const fs::path& folder, const std::string& filename) {
  if (Status s = check_open_material_name(filename); !s) return fail(s.error());
  auto bytes = read_file_or_error(folder / filename);
  if (!bytes) return fail(bytes.error());
  if (!valid_utf8(*bytes)) return fail("stream did not contain valid UTF-8");
  return *bytes;
}

// Creates the file if it is not there, but a missing folder is a failure, unlike in
// create_open_material.
Status write_open_material(const fs::path& folder, const std::string& filename, const std::string& content) {
  if (Status s = check_open_material_name(filename); !s) return s;
  return write_file_atomic(folder / filename, trim_unicode_space(content));
}

}  // namespace velmora::room
