/*
 * Submits the open room to the sharing service, reads its list and details, and fetches archives
 * for the importer. Each exchange starts from make_request and is then checked in one order: the
 * transfer, the status, and for JSON answers the shape. The state is copied under the main lock,
 * and the slow disk and network work here runs on the copies with the lock released. As the room
 * can change meanwhile, upload_room checks it again between packing and sending.
 */
#include "room_share/share_client.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

#include "lib/hex.h"
#include "lib/http_client.h"
#include "lib/utf8.h"
#include "room/file_io.h"
#include "room/outline.h"
#include "room/room_paths.h"
#include "room_share/zip_pack.h"
#include "state/app_state.h"

namespace velmora::room_share {

namespace fs = std::filesystem;

// The machine id is the HMAC key and the fixed label the message, so one machine gives the same
// text each time: 32 digest bytes as 64 hex characters. A changed label changes the fingerprints.
std::string share_fingerprint(std::string_view machine_id) {
  if (machine_id.empty()) return {};
  static constexpr std::string_view kLabel = "velmora/room-share/v1";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), machine_id.data(), static_cast<int>(machine_id.size()),
       reinterpret_cast<const unsigned char*>(kLabel.data()), kLabel.size(), md, &len);
  return hex_lower(md, len);
}

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned, since a negative char would index outside kHex. Text is
  // escaped byte by byte: 0xE4 gives "%E4" (14, then 4), and "a b&" gives "a+b%26".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

namespace {

// Lenient, like the two readers below: a missing key, another type or an `e` that isn't an object
// gives the empty value, so an odd field doesn't fail the whole answer.
int64_t int_field(const json::Value& e, std::string_view key) {
  const json::Value* v = e.is_object() ? e.find(key) : nullptr;
  if (!v || v->kind() != json::Value::Kind::kInteger) return 0;
  return v->as_int64();
}
std::string text_field(const json::Value& e, std::string_view key) {
  const json::Value* v = e.is_object() ? e.find(key) : nullptr;
  return v && v->is_string() ? v->as_string() : std::string();
}
bool bool_field(const json::Value& e, std::string_view key) {
  const json::Value* v = e.is_object() ? e.find(key) : nullptr;
  return v && v->is_bool() && v->as_bool();
}

// Copies the settings the requests share. The byte limits aren't among them: callers hand those to
// the fetch call.
http::Request make_request(const ServiceOptions& o, std::string method, std::string url) {
  http::Request rq;
  rq.method = std::move(method);
  rq.url = std::move(url);
  rq.connect_timeout = o.connect_timeout;
  rq.stall_bytes_per_second = o.stall_bytes_per_second;
  rq.stall_seconds = o.stall_seconds;
  rq.total_timeout = o.total_timeout;
  rq.max_redirects = o.max_redirects;
  rq.extra_ca_file = o.extra_ca_file;
  return rq;
}

// "404 Not Found".
std::string status_words(long status) { return std::to_string(status) + " " + std::string(http::reason_phrase(status)); }

bool sent(const http::Outcome& o) { return o.failure == http::Failure::kNone; }

// Owns a path, not an open file: the file may not exist yet, or ever. Copies are deleted so that
// one object alone removes it.
class TempFile {
 public:
  explicit TempFile(fs::path p) : path_(std::move(p)) {}
  ~TempFile() {
    std::error_code ec;
    fs::remove(path_, ec);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

json::Value map_room(const json::Value& e, const std::string& base_url, bool highlights, std::optional<int64_t> id) {
  // `rid` also goes into the cover address: id 7 with a cover gives base_url +
  // "/api/v1/rooms/7/cover", and without a cover the address is empty.
  const int64_t rid = id ? *id : int_field(e, "id");
  const bool has_cover = bool_field(e, "has_cover");
  std::vector<json::Value::Member> m;
  m.push_back({"id", json::Value::integer(rid)});
  m.push_back({"title", json::Value::string(text_field(e, "title"))});
  m.push_back({"author", json::Value::string(text_field(e, "author"))});
  m.push_back({"intro", json::Value::string(text_field(e, "intro"))});
  if (highlights) m.push_back({"highlights", json::Value::string(text_field(e, "highlights"))});
  m.push_back({"size_bytes", json::Value::integer(int_field(e, "size_bytes"))});
  m.push_back({"download_count", json::Value::integer(int_field(e, "download_count"))});
  m.push_back({"has_cover", json::Value::boolean(has_cover)});
  m.push_back({"cover_url", json::Value::string(has_cover ? base_url + "/api/v1/rooms/" + std::to_string(rid) + "/cover"
                                                          : std::string())});
  m.push_back({"created_at", json::Value::string(text_field(e, "created_at"))});
  return json::Value::object(std::move(m));
}

Result<OpenRoom> open_room(AppState& state) {
  std::string workspace;
  OpenRoom open;
  {
    // One lock scope for all the copies, so that name, sections and outline belong to the same
    // moment.
    auto lock = state.lock_main();
    workspace = state.config.workspace;
    open.name = state.config.current_room;
    open.room.name = state.room.name;
    open.room.sections = state.room.sections;
    open.workspace = workspace;
    open.outline = room::render_room_outline(open.name, open.room.sections);
  }
  if (trim_unicode_space(open.name).empty()) return fail("当前没有打开的直播间");
  open.folder = room::room_dir(workspace, open.name);
  std::error_code ec;
  // symlink_status doesn't follow links, so a link in place of the room folder is refused just
  // like a missing one.
  if (!fs::is_directory(fs::symlink_status(open.folder, ec))) return fail("直播间目录不存在");
  return open;
}

// The room's name is compared on its own, because both outlines are rendered with open.name and
// needn't show a change of state.room.name.
Status room_still_open(AppState& state, const OpenRoom& open) {
  auto lock = state.lock_main();
  if (state.workspace_moving || state.config.workspace != open.workspace || state.config.current_room != open.name ||
      state.room.name != open.room.name ||
      room::render_room_outline(open.name, state.room.sections) != open.outline)
    return fail(kRoomChangedWhilePackingText);
  return ok();
}

Result<int64_t> upload_room(AppState& state, const UploadForm& form, const ServiceOptions& options,
                            const std::string& fingerprint,
                            const std::function<Status(AppState&, const OpenRoom&)>& still_whole) {
  auto open = open_room(state);
  if (!open) return fail(open.error());
  const std::string& current = open->name;
  const fs::path& folder = open->folder;
  const Room& room = open->room;
  std::error_code ec;
  fs::path tmp_dir = fs::temp_directory_path(ec);
  if (ec) tmp_dir = "/tmp";
  // Declared before packing, so the archive is removed on each return below, also after a failed
  // pack. It must outlive the fetch, which reads the body from this path.
  TempFile pack(fresh_temp_zip_path(tmp_dir));
  Status packed = form.include_disabled ? pack_room_zip_all(folder, pack.path())
                                        : pack_room_zip_enabled(folder, room, pack.path());
  if (!packed) return fail(packed.error());
  // An empty function skips the check. The callback's own text is replaced, since
  // room_still_open's speaks of an export.
  if (still_whole && !still_whole(state, *open)) return fail(kRoomChangedWhileUploadingText);

  auto trimmed = [](const std::string& s) { return std::string(trim_unicode_space(s)); };
  // The body is the archive, so the form's fields travel in the query, encoded so that an "&"
  // inside one can't split it. The room name goes untrimmed, unlike the form's texts.
  std::string url = options.base_url + "/api/v1/rooms/submit?title=" + form_encode(trimmed(form.title)) +
                    "&author=" + form_encode(trimmed(form.author)) + "&wechat=" + form_encode(trimmed(form.wechat)) +
                    "&room_name=" + form_encode(current) + "&intro=" + form_encode(trimmed(form.intro)) +
                    "&highlights=" + form_encode(trimmed(form.highlights)) + "&fingerprint=" + form_encode(fingerprint);
  http::Request rq = make_request(options, "POST", std::move(url));
  rq.body_file = pack.path();
  http::Outcome o = http::fetch(rq, options.max_answer_bytes);
  if (!sent(o)) return fail("上传失败: " + http::failure_reason_text(o));
  if (!o.response.ok())
    return fail("服务器拒绝（" + status_words(o.response.status) + "）：" + to_valid_utf8(o.response.error_body));
  auto v = json::parse_strict(o.response.body);
  if (!v) return fail("解析响应失败: " + v.error());
  const json::Value* idv = v->is_object() ? v->find("id") : nullptr;
  if (!idv || idv->kind() != json::Value::Kind::kInteger) return fail("响应无 id");
  const int64_t id = idv->as_int64();

  const std::string cover = trimmed(form.cover_path);
  if (cover.empty()) return id;
  // "Cover.JPG" gives ".jpg" and then "jpg"; a name with no extension, or ending in a bare dot, is
  // sent as "png".
  std::string ext = ascii_lower(fs::path(cover).extension().string());
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  if (ext.empty() || !valid_utf8(ext)) ext = "png";
  std::string cause;
  // Opened only to learn a local reason before any request is made. A NUL would cut c_str() short
  // and open another name, so it counts as EINVAL. O_NONBLOCK keeps the open from waiting on a
  // pipe without a writer.
  int fd = room::has_nul(cover) ? -1 : ::open(cover.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    cause = "读封面失败: " + room::os_error_text(room::has_nul(cover) ? EINVAL : errno);
  } else {
    ::close(fd);
    http::Request cq = make_request(options, "POST",
                                    options.base_url + "/api/v1/rooms/" + std::to_string(id) + "/cover?ext=" +
                                        form_encode(ext));
    cq.body_file = fs::path(cover);
    http::Outcome co = http::send(cq);
    if (!sent(co)) cause = "请求失败: " + http::failure_reason_text(co);
    else if (!co.response.ok())
      cause = status_words(co.response.status) + " " + to_valid_utf8(co.response.error_body);
  }
  // The room is already submitted here, so the error gives its id: running the whole upload again
  // would submit it once more.
  if (!cause.empty()) return fail("直播间已提交（编号 " + std::to_string(id) + "），但封面上传失败：" + cause);
  return id;
}

Result<json::Value> get_room_list(const ServiceOptions& options) {
  http::Outcome o = http::fetch(make_request(options, "GET", options.base_url + "/api/v1/rooms/list"),
                                options.max_answer_bytes);
  if (!sent(o)) return fail("获取列表失败: " + http::failure_reason_text(o));
  if (!o.response.ok()) return fail("列表响应异常: " + http::status_text(o.response.status));
  auto v = json::parse_strict(o.response.body);
  if (!v) return fail("解析列表失败: " + v.error());
  const json::Value* rooms = v->is_object() ? v->find("rooms") : nullptr;
  if (!rooms || !rooms->is_array()) return fail("列表格式错误");
  std::vector<json::Value> out;
  // An element that isn't an object still gives an entry, with id 0 and empty texts.
  for (const json::Value& e : rooms->items()) out.push_back(map_room(e, options.base_url, false));
  return json::Value::array(std::move(out));
}

Result<json::Value> get_room_detail(int64_t id, const ServiceOptions& options) {
  http::Outcome o = http::fetch(
      make_request(options, "GET", options.base_url + "/api/v1/rooms/" + std::to_string(id)), options.max_answer_bytes);
  if (!sent(o)) return fail("获取详情失败: " + http::failure_reason_text(o));
  if (!o.response.ok()) return fail("详情响应异常: " + http::status_text(o.response.status));
  auto v = json::parse_strict(o.response.body);
  if (!v) return fail("解析详情失败: " + v.error());
  // The requested id wins over the one in the answer, for the id and the cover address alike.
  return map_room(*v, options.base_url, true, id);
}

Result<std::string> download_room(AppState& state, int64_t id, const ServiceOptions& options,
                                  const ArrivalHooks& hooks) {
  std::string workspace;
  {
    auto lock = state.lock_main();
    workspace = state.config.workspace;
  }
  if (trim_unicode_space(workspace).empty()) return fail("请先设定工作目录");
  std::error_code ec;
  fs::create_directories(workspace, ec);
  TempFile zip(fresh_temp_zip_path(workspace));
  http::Request rq =
      make_request(options, "GET", options.base_url + "/api/v1/rooms/" + std::to_string(id) + "/download");
  // The tighter limit stops the transfer: 4 GiB in the options and 1 GiB in the hooks end it at 1
  // GiB. The archive lies in the workspace until the import has returned.
  http::Outcome o = http::fetch_to_file(rq, zip.path(), std::min(options.max_archive_bytes, hooks.limits.max_archive_bytes));
  // Only kNone leaves the switch. A transfer that worked can still carry an error status, hence
  // the check after it.
  switch (o.failure) {
    case http::Failure::kNone: break;
    case http::Failure::kRefused:
    case http::Failure::kSend:
    case http::Failure::kCancelled: return fail("下载失败: " + http::failure_reason_text(o));
    case http::Failure::kBody:
    case http::Failure::kHandler: return fail("读取内容失败: " + http::failure_reason_text(o));
  }
  if (!o.response.ok()) return fail("下载响应异常: " + http::status_text(o.response.status));
  return import_room_zip(state, workspace, zip.path(), hooks);
}

}  // namespace velmora::room_share
