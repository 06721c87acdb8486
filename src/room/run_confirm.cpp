/*
 * Tracks which quick-open files of a room folder still need confirmation, through a JSON list of
 * their digests. Recording, by a folder walk or for one file, looks for a run line, hashes the
 * bytes and merges the entry into the stored list; confirming takes entries out again. Each change
 * reads the whole list, edits a copy and writes it back, so changes to one folder must not
 * interleave. The check before a run compares digests alone.
 */
#include "room/run_confirm.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "lib/hex.h"
#include "lib/json_value.h"
#include "lib/utf8.h"
#include "room/file_io.h"
#include "room/text_util.h"

namespace velmora::room {

namespace fs = std::filesystem;

bool has_run_line(std::string_view text) {
  // The whole trimmed line has to match: "  #!RUN " counts, "#!run now" does not.
  for (std::string_view raw : split(text, "\n"))
    if (ascii_lower(trim_unicode_space(raw)) == "#!run") return true;
  return false;
}

Result<std::vector<RunEntry>> read_run_list(const fs::path& room_folder) {
  const fs::path p = room_folder / kRunListName;
  std::error_code ec;
  // The link itself is examined, so a dangling link counts as present and goes on to the read
  // instead of passing for an empty list. A status error other than "not found" fails too, since
  // absence is then unproven.
  if (!fs::exists(fs::symlink_status(p, ec))) {
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(os_error_text(ec));
    return std::vector<RunEntry>{};
  }
  auto text = read_file_or_error(p);
  if (!text) return fail(text.error());
  auto v = json::parse_strict(*text);
  if (!v) return fail(v.error());
  const json::Value* files = v->is_object() ? v->find("files") : nullptr;
  if (!files || !files->is_array()) return fail("列表格式错误");
  std::vector<RunEntry> out;
  for (const json::Value& e : files->items()) {
    const json::Value* s = e.is_object() ? e.find("section") : nullptr;
    const json::Value* f = e.is_object() ? e.find("file") : nullptr;
    const json::Value* h = e.is_object() ? e.find("sha256") : nullptr;
    // One malformed entry fails the whole list; skipping it would silently drop a held file.
    if (!s || !f || !h || !s->is_string() || !f->is_string() || !h->is_string()) return fail("列表格式错误");
    out.push_back({s->as_string(), f->as_string(), h->as_string()});
  }
  return out;
}

Status write_run_list(const fs::path& room_folder, const std::vector<RunEntry>& entries) {
  const fs::path p = room_folder / kRunListName;
  if (entries.empty()) {
    std::error_code ec;
    // Removing a file that is already absent sets no error, so writing an empty list twice
    // succeeds.
    fs::remove(p, ec);
    if (ec) return fail(os_error_text(ec));
    return {};
  }
  std::vector<json::Value> items;
  for (const RunEntry& e : entries)
    items.push_back(json::Value::object({{"section", json::Value::string(e.section)},
                                         {"file", json::Value::string(e.file)},
                                         {"sha256", json::Value::string(e.sha256)}}));
  return write_file_atomic(p, json::dump_pretty(json::Value::object({{"files", json::Value::array(std::move(items))}})));
}

namespace {

bool is_open_name(const std::string& name) {
  // Without this guard the subtraction below would wrap around for names shorter than the suffix.
  if (name.size() < 5) return false;
  return ascii_lower(std::string_view(name).substr(name.size() - 5)) == ".open";
}

void add_unique(std::vector<RunEntry>& list, RunEntry e) {
  if (std::find(list.begin(), list.end(), e) == list.end()) list.push_back(std::move(e));
}

Status walk(const fs::path& dir, const std::string& rel, std::vector<RunEntry>& found) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return fail(os_error_text(ec));
  for (; it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.front() == '.') continue;
    auto st = it->symlink_status(ec);
    if (ec) return fail(os_error_text(ec));
    if (fs::is_directory(st)) {
      // The relative path grows with "/" at each level: a folder "b" inside "a" is recorded as
      // "a/b", and files at the top keep "".
      if (Status s = walk(it->path(), rel.empty() ? name : rel + "/" + name, found); !s) return s;
    } else if (fs::is_regular_file(st) && is_open_name(name)) {
      auto bytes = read_file_or_error(it->path());
      if (!bytes) return fail(bytes.error());
      if (has_run_line(*bytes)) add_unique(found, {rel, name, sha256_hex(*bytes)});
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop just stops; this test
  // tells that from a completed walk.
  if (ec) return fail(os_error_text(ec));
  return {};
}

}  // namespace

Status record_arrived_run_files(const fs::path& room_folder) {
  std::vector<RunEntry> found;
  if (Status s = walk(room_folder, "", found); !s) return s;
  // With nothing found the stored list is neither read nor rewritten.
  if (found.empty()) return {};
  auto list = read_run_list(room_folder);
  std::vector<RunEntry> merged = list ? *list : std::vector<RunEntry>{};
  for (RunEntry& e : found) add_unique(merged, std::move(e));
  return write_run_list(room_folder, merged);
}

Status record_arrived_run_file(const fs::path& room_folder, const std::string& section, const std::string& file,
                               std::string_view bytes) {
  if (!is_open_name(file) || !has_run_line(bytes)) return {};
  auto list = read_run_list(room_folder);
  std::vector<RunEntry> merged = list ? *list : std::vector<RunEntry>{};
  add_unique(merged, {section, file, sha256_hex(bytes)});
  return write_run_list(room_folder, merged);
}

bool run_held(const fs::path& room_folder, std::string_view bytes) {
  auto list = read_run_list(room_folder);
  // A list that exists but cannot be read holds all bytes, because nothing shows which were
  // confirmed.
  if (!list) return true;
  const std::string digest = sha256_hex(bytes);
  // Section and file name are ignored, so a renamed or copied file with the same bytes stays held.
  return std::any_of(list->begin(), list->end(), [&](const RunEntry& e) { return e.sha256 == digest; });
}

Status confirm_run_file(const fs::path& room_folder, const std::string& section, const std::string& file) {
  auto list = read_run_list(room_folder);
  if (!list) return fail(list.error());
  std::vector<RunEntry> kept = *list;
  // Other entries with the same digest stay: if "a.open" and "b.open" have equal bytes, confirming
  // one leaves both held until the other is confirmed.
  std::erase_if(kept, [&](const RunEntry& e) { return e.section == section && e.file == file; });
  if (kept.size() == list->size()) return {};
  return write_run_list(room_folder, kept);
}

}  // namespace velmora::room
