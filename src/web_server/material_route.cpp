/*
 * Answers a request for one file of a material item, whole or as a byte range. serve_material
 * parses the query, finds the item and copies the file name and paths out under the main lock,
 * then opens, measures and answers without it. The response carries an open descriptor with an
 * offset and length instead of the bytes. Indices that don't parse become 0, and a Range header
 * that is not a single byte range is ignored, so neither is an error.
 */
#include "web_server/material_route.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <map>

#include "room/room_paths.h"
#include "web_server/contained_file.h"
#include "state/app_state.h"
#include "web_server/media_kind.h"
#include "web_server/outline_claim.h"
#include "web_server/replies.h"
#include "web_server/web_server.h"

namespace velmora::web_server {

namespace {

// "5" and "+5" give 5; empty text, "-1", "12x" and numbers beyond 64 bits give 0, so a bad index
// means the first section or item and isn't refused.
uint64_t query_index(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  uint64_t out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return 0;
  return out;
}

// Unlike in query_index, failure stays distinct from 0: "bytes=-0" can't be satisfied, whereas
// "bytes=-x" is ignored.
std::optional<uint64_t> parse_u64(std::string_view v) {
  uint64_t out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return out;
}

// %XX sequences decoded; anything else, "+" included, kept as it is.
std::string percent_decoded(std::string_view v) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(v.size());
  for (size_t k = 0; k < v.size(); ++k) {
    // Both digits must lie within v, so a cut-off "%4" at the end stays as text; "%2F" gives 2 *
    // 16 + 15 = 47, a "/".
    if (v[k] == '%' && k + 2 < v.size() && hex(v[k + 1]) >= 0 && hex(v[k + 2]) >= 0) {
      out += static_cast<char>(hex(v[k + 1]) * 16 + hex(v[k + 2]));
      k += 2;
    } else {
      out += v[k];
    }
  }
  return out;
}

std::string_view trim_ows(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

}  // namespace

MaterialQuery parse_material_query(std::string_view target) {
  MaterialQuery q;
  size_t mark = target.find('?');
  if (mark == std::string_view::npos) return q;
  std::string_view query = target.substr(mark + 1);
  // A second "?" ends the query: of "?s=1&i=2?a=1" only s and i are read.
  query = query.substr(0, query.find('?'));
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = pair.substr(0, eq), value = pair.substr(eq + 1);
    // A repeated s, i or k overwrites the earlier one, but a=1 sticks: a later a=0 does not undo
    // it.
    if (key == "s") q.s = query_index(value);
    if (key == "i") q.i = query_index(value);
    if (key == "a" && value == "1") q.audio = true;
    if (key == "k") q.item_key = percent_decoded(value);
  }
  return q;
}

std::string material_mime(std::string_view file_name) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {"png", "image/png"},        {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},      {"gif", "image/gif"},
      {"webp", "image/webp"},      {"bmp", "image/bmp"},       {"mp4", "video/mp4"},        {"m4v", "video/mp4"},
      {"webm", "video/webm"},      {"mov", "video/quicktime"}, {"avi", "video/x-msvideo"},  {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},        {"m4a", "audio/mp4"},       {"aac", "audio/aac"},        {"ogg", "audio/ogg"},
      {"flac", "audio/flac"}};
  auto it = kTypes.find(media::lower_extension(file_name));
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

std::optional<std::optional<ByteRange>> parse_byte_range(std::string_view value, uint64_t size) {
  value = trim_ows(value);
  if (!value.starts_with("bytes=")) return std::nullopt;
  std::string_view spec = trim_ows(value.substr(6));
  if (spec.find(',') != std::string_view::npos) return std::nullopt;  // several ranges: the whole file
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view a = trim_ows(spec.substr(0, dash)), b = trim_ows(spec.substr(dash + 1));
  if (a.empty()) {  // the last n bytes
    auto n = parse_u64(b);
    if (!n) return std::nullopt;
    // Leaves before size - 1 could wrap around on an empty file.
    if (*n == 0 || size == 0) return std::optional<ByteRange>();
    // Of 1000 bytes, "-200" gives 800 to 999, and "-5000" is cut to the whole file, 0 to 999.
    uint64_t len = std::min(*n, size);
    return std::optional<ByteRange>(ByteRange{size - len, size - 1});
  }
  auto first = parse_u64(a);
  if (!first) return std::nullopt;
  std::optional<uint64_t> last;
  if (!b.empty()) {
    last = parse_u64(b);
    // A backwards range such as "5-2" counts as malformed, so it leads to the whole file and not
    // to a 416.
    if (!last || *last < *first) return std::nullopt;
  }
  // Also catches size 0, so size - 1 below can't wrap. Of 1000 bytes, "900-5000" becomes 900 to
  // 999.
  if (*first >= size) return std::optional<ByteRange>();
  uint64_t end = last ? std::min(*last, size - 1) : size - 1;
  return std::optional<ByteRange>(ByteRange{*first, end});
}

void serve_material(WebServer& server, Exchange& ex) {
  MaterialQuery q = parse_material_query(ex.request().target);
  std::optional<std::filesystem::path> path;
  std::filesystem::path room_folder;
  std::string chosen;
  {
    AppState* state = server.find_state();
    if (!state) return respond_json(ex, 404, json_reply(false, "素材不存在"));
    // sections, sec, item and pick refer into the room and hold only under this lock, hence the
    // copies in chosen, path and room_folder. Early exits unlock before they answer.
    auto lock = state->lock_main();
    const auto& sections = state->room.sections;
    if (q.s >= sections.size() || q.i >= sections[q.s].items.size()) {
      lock.unlock();
      return respond_json(ex, 404, json_reply(false, "素材不存在"));
    }
    const Section& sec = sections[q.s];
    const Item& item = sec.items[q.i];
    // An item without files has its section path plus "/" as key. On a mismatch the indices no
    // longer name the item the page knows.
    if (q.item_key && *q.item_key != sec.path + "/" + (item.files.empty() ? std::string() : item.files.front())) {
      lock.unlock();
      return refuse_stale_claim(ex, "material");
    }
    const std::string* pick = nullptr;
    for (const auto& f : item.files) {
      std::string lower = media::ascii_lower(f);
      bool fits = q.audio ? media::ends_with_any(lower, {".mp3", ".wav", ".m4a", ".aac", ".ogg", ".flac"})
                          : media::ends_with_any(lower, {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp", ".mp4",
                                                         ".m4v", ".webm", ".mov", ".avi"});
      if (fits) {
        pick = &f;
        break;
      }
    }
    // Without a file of the wanted kind the first one is chosen anyway, so a=1 on an item with
    // only a picture picks the picture.
    chosen = pick ? *pick : item.files.empty() ? std::string() : item.files.front();
    // Names from the outline must not lead out of the room folder.
    if (room::is_safe_component(chosen) && (sec.path.empty() || room::is_safe_component(sec.path)))
      path = room::room_file_path(state->config.workspace, state->config.current_room, sec.path) / chosen;
    room_folder = room::room_dir(state->config.workspace, state->config.current_room);
  }

  // Nor may a symbolic link in the room lead out of it.
  auto span = std::make_shared<FileSpan>();
  struct stat st {};
  if (path) span->fd = open_inside(room_folder, *path);
  // fstat on the open descriptor measures the very file that will be sent, even if its name is
  // replaced meanwhile.
  if (span->fd < 0 || ::fstat(span->fd, &st) != 0) return respond_json(ex, 404, json_reply(false, "读取素材失败"));
  uint64_t size = static_cast<uint64_t>(st.st_size);

  HttpResponse r;
  r.headers = {{"Content-Type", material_mime(chosen)}, {"Cache-Control", "no-cache"}, {"Accept-Ranges", "bytes"}};
  span->offset = 0;
  span->length = size;
  if (const std::string* range = ex.request().header("range")) {
    // Three outcomes: no value keeps the full span set above, an empty inner value is a 416 with
    // the size, and a range becomes a 206.
    if (auto parsed = parse_byte_range(*range, size)) {
      if (!*parsed) {
        HttpResponse refused;
        refused.status = 416;
        refused.headers = {{"Content-Range", "bytes */" + std::to_string(size)}};
        return ex.respond(std::move(refused));
      }
      r.status = 206;
      r.headers.emplace_back("Content-Range", "bytes " + std::to_string((*parsed)->first) + "-" +
                                                  std::to_string((*parsed)->last) + "/" + std::to_string(size));
      span->offset = (*parsed)->first;
      // last is inclusive, hence the + 1: 900 to 999 is 100 bytes.
      span->length = (*parsed)->last - (*parsed)->first + 1;
    }
  }
  r.file = std::move(span);
  ex.respond(std::move(r));
}

}  // namespace velmora::web_server
