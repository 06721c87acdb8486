/*
 * Clones a voice in two blocking HTTP requests. A sample is first read and hashed, then uploaded
 * as a multipart form; the file id in that answer goes into the clone request together with a
 * voice id made here. Each step returns early with a message for the operator, so the clone
 * request is sent only after an accepted upload.
 */
#include "tts/clone.h"

#include <filesystem>

#include "lib/endpoints.h"
#include "lib/header_value.h"
#include "lib/http_client.h"
#include "lib/json_value.h"
#include "lib/utf8.h"
#include "lib/uuid.h"
#include "room/file_io.h"
#include "subtitle/speech_cache.h"
#include "tts/engines.h"

namespace velmora::tts {

namespace {

using json::Value;

// Bounds success and error bodies alike, for both requests.
constexpr size_t kMaxAnswer = 16 * 1024 * 1024;

// "MiniMax [code] msg" + hint when the answer's status code is not 0.
Status check_status(const Value& answer) {
  const int64_t code = minimax_status_code(answer);
  if (code == 0) return ok();
  // Stays empty for codes other than the three below, so those messages end with the service's own
  // text.
  std::string hint;
  if (code == 1002) hint = "：API Key 无效";
  else if (code == 1008) hint = "：账户余额不足，去 " + endpoints::minimax_site() + " 充值";
  else if (code == 1022) hint = "：音色不存在";
  return fail("MiniMax [" + std::to_string(code) + "] " + minimax_status_msg(answer) + hint);
}

// Lets an answer with an HTTP error status go through the same JSON parsing and status check as a
// successful one, when the outcome itself counts as ok.
const std::string& body_of(const http::Outcome& o) {
  return o.response.ok() ? o.response.body : o.response.error_body;
}

}  // namespace

Result<CloneSample> read_clone_sample(const std::string& sample_path, const std::string& name) {
  // A blank name is refused before the file is touched.
  if (trim_unicode_space(name).empty()) return fail("请先给音色起个名字");
  auto bytes = room::read_file_or_error(sample_path);
  if (!bytes) return fail("读样本音频失败：" + bytes.error());
  if (bytes->empty()) return fail("样本音频为空");
  CloneSample s;
  s.hash = subtitle::sha256_hex(*bytes);
  s.bytes = std::move(*bytes);
  const std::string last = std::filesystem::path(sample_path).filename().string();
  // A path without a last component, or one that is not valid UTF-8, gets the fixed name; only the
  // name sent is affected, not the file read.
  s.upload_name = !last.empty() && valid_utf8(last) ? last : "sample.mp3";
  return s;
}

// A UUID starting "0123456789ab" gives "clone_01234567"; a shorter text is used whole.
std::string new_clone_voice_id(const std::string& uuid_hex) { return "clone_" + uuid_hex.substr(0, 8); }

std::string clone_multipart_body(std::string_view boundary, std::string_view upload_name, std::string_view bytes) {
  // A bare quote would end the filename parameter early and a line break would start a new header
  // line. With the escapes, a"b.mp3 is sent as a%22b.mp3.
  std::string safe_name;
  for (char c : upload_name) {
    if (c == '"') safe_name += "%22";
    else if (c == '\r') safe_name += "%0D";
    else if (c == '\n') safe_name += "%0A";
    else safe_name.push_back(c);
  }
  const std::string b(boundary);
  std::string body;
  // Leaves 512 bytes for the framing around the audio; a longer file name only costs a
  // reallocation.
  body.reserve(bytes.size() + 512);
  body += "--" + b + "\r\n";
  body += "Content-Disposition: form-data; name=\"purpose\"; filename=\"\"\r\n";
  body += "Content-Type: text/plain\r\n";
  body += "\r\n";
  body += "voice_clone\r\n";
  body += "--" + b + "\r\n";
  body += "Content-Disposition: form-data; name=\"file\"; filename=\"" + safe_name + "\"\r\n";
  body += "Content-Type: audio/mpeg\r\n";
  body += "\r\n";
  // The audio goes in byte for byte. The CRLF after it belongs to the delimiter, not to the file,
  // and the last boundary ends in two extra dashes to close the form.
  body.append(bytes);
  body += "\r\n";
  body += "--" + b + "--\r\n";
  return body;
}

Result<std::string> minimax_clone(const std::string& api_key, const CloneSample& sample,
                                  const std::function<std::string()>& uuid_hex) {
  if (trim_unicode_space(api_key).empty()) return fail("未配置 MiniMax Key（大模型设置 → API Key）");
  if (sample.bytes.empty()) return fail("样本音频为空");
  // The key becomes part of a header value, so it is checked before any request is built.
  if (Status s = check_setting_header_value(api_key, "MiniMax API Key"); !s) return fail(s.error());
  auto next_uuid = [&] { return uuid_hex ? uuid_hex() : random_uuid_hex(); };

  // The header and the body must carry the same boundary: bare in Content-Type, with two more
  // dashes in front of each delimiter in the body.
  const std::string boundary = "----Boundary" + next_uuid();
  http::Request upload;
  upload.method = "POST";
  upload.url = endpoints::minimax_api_base() + "/v1/files/upload";
  upload.headers = {{"Authorization", "Bearer " + api_key, true},
                    {"Content-Type", "multipart/form-data; boundary=" + boundary}};
  upload.body = clone_multipart_body(boundary, sample.upload_name, sample.bytes);
  upload.error_body_limit = kMaxAnswer;
  http::Outcome up = http::fetch(upload, kMaxAnswer);
  // These two failures are worded as an unreadable answer, apart from the other request failures
  // below.
  if (up.failure == http::Failure::kBody || up.failure == http::Failure::kHandler)
    return fail("上传响应解析失败：" + http::failure_reason_text(up));
  if (!up.ok()) return fail("上传样本失败：" + http::failure_reason_text(up));
  auto up_answer = json::parse_strict(body_of(up));
  if (!up_answer) return fail("上传响应解析失败：" + up_answer.error());
  if (Status s = check_status(*up_answer); !s) return fail(s.error());
  const Value* file = up_answer->is_object() ? up_answer->find("file") : nullptr;
  const Value* file_id = file && file->is_object() ? file->find("file_id") : nullptr;
  if (!file_id) return fail("上传响应缺少 file.file_id");

  const std::string voice_id = new_clone_voice_id(next_uuid());
  http::Request clone;
  clone.method = "POST";
  clone.url = endpoints::minimax_api_base() + "/v1/voice_clone";
  clone.headers = {{"Authorization", "Bearer " + api_key, true}, {"Content-Type", "application/json"}};
  // The file id is sent back as the JSON value that arrived, so a number stays a number and a
  // string stays a string.
  clone.body = json::dump_compact(Value::object({{"file_id", *file_id}, {"voice_id", Value::string(voice_id)}}));
  clone.error_body_limit = kMaxAnswer;
  http::Outcome cl = http::fetch(clone, kMaxAnswer);
  if (cl.failure == http::Failure::kBody || cl.failure == http::Failure::kHandler)
    return fail("克隆响应解析失败：" + http::failure_reason_text(cl));
  if (!cl.ok()) return fail("克隆请求失败：" + http::failure_reason_text(cl));
  auto cl_answer = json::parse_strict(body_of(cl));
  if (!cl_answer) return fail("克隆响应解析失败：" + cl_answer.error());
  if (Status s = check_status(*cl_answer); !s) return fail(s.error());
  // The answer contributes only its status: the id returned is the one generated above and sent in
  // the request.
  return voice_id;
}

}  // namespace velmora::tts
