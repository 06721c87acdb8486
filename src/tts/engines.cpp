/*
 * Talks to the MiniMax, Aliyun and Volcano speech services over HTTP and returns MP3 bytes or an
 * error text for the operator. Each synthesize function follows one path: refuse blank input and
 * an unusable key, post a JSON body, sort out transport failures, then extract the audio. The
 * extraction differs: MiniMax sends hex inside one JSON answer, Aliyun sends an address that needs
 * a second request, and Volcano sends lines of JSON with base64 pieces. No state is kept between
 * calls.
 */
#include "tts/engines.h"

#include <cmath>
#include <limits>
#include <vector>

#include "lib/base64.h"
#include "lib/endpoints.h"
#include "lib/header_value.h"
#include "lib/http_client.h"
#include "lib/utf8.h"

namespace velmora::tts {

namespace {

using json::Value;

// In bytes, 256 MiB for one answer. Hex doubles the size of audio, so a MiniMax clip can take up
// less than half of this.
constexpr size_t kMaxAnswer = 256 * 1024 * 1024;

bool blank(std::string_view s) { return trim_unicode_space(s).empty(); }

// Gives nullptr for a value that is not an object, so lookups can be chained through an answer of
// unexpected shape. The pointer refers into v, which must outlive it.
const Value* member(const Value& v, std::string_view key) { return v.is_object() ? v.find(key) : nullptr; }

// The whole answer body, whatever its status.
const std::string& body_of(const http::Outcome& o) {
  // A response keeps its body in a different field when the status is not a success, so the field
  // has to be chosen by response.ok().
  return o.response.ok() ? o.response.body : o.response.error_body;
}

// The error body gets the same limit as a normal one, because callers read the service's own
// explanation from it.
http::Request post_json(std::string url, std::vector<http::Header> headers, std::string body) {
  http::Request rq;
  rq.method = "POST";
  rq.url = std::move(url);
  rq.headers = std::move(headers);
  rq.body = std::move(body);
  rq.error_body_limit = kMaxAnswer;
  return rq;
}

// Adds advice after the service's own message. Code 1022, for example, ends with the hint to
// choose another voice; a code without a case adds nothing, leaving number and message to speak
// for themselves.
std::string minimax_hint(int64_t code) {
  switch (code) {
    case 1002: return "：API Key 无效，检查大模型设置里的 MiniMax Key";
    case 1004:
    case 1039: return "：请求过快/限流，稍后再试";
    case 1008: return "：账户余额不足，去 " + endpoints::minimax_site() + " 充值";
    case 1022: return "：音色 ID 无效（克隆声音不存在），重选音色";
    default: return {};
  }
}

}  // namespace

// Converting NaN or an out-of-range double to an integer is undefined behaviour in C++, so those
// values are settled before the cast. The cast drops the fraction towards zero: 2.7 gives 2 and
// -2.7 gives -2.
int64_t truncate_to_i64(double v) {
  if (std::isnan(v)) return 0;
  // The literal is not representable as a double and rounds up to 2^63, one past the largest
  // int64_t. The comparison must therefore include equality.
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// A missing or non-integer code counts as 0, which the caller takes as no error; an answer without
// audio is then caught by the caller's test of data.audio.
int64_t minimax_status_code(const Value& answer) {
  const Value* base = member(answer, "base_resp");
  const Value* code = base ? member(*base, "status_code") : nullptr;
  if (!code || code->kind() != Value::Kind::kInteger) return 0;
  return code->as_int64();
}

std::string minimax_status_msg(const Value& answer) {
  const Value* base = member(answer, "base_resp");
  const Value* msg = base ? member(*base, "status_msg") : nullptr;
  return msg && msg->is_string() ? msg->as_string() : std::string();
}

// Turns pairs of digits into bytes, upper or lower case: "4944" gives the two bytes "ID". Empty
// input gives an empty success, which synthesize_audio later turns into the no-audio error.
Result<std::string> decode_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return fail("Odd number of digits");
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    // Both digits are tested before they are combined, so the -1 of an invalid one never enters
    // the arithmetic below. Positions count bytes from 0: "4g" is refused at position 1.
    for (size_t j : {i, i + 1}) {
      if (digit(hex[j]) < 0) {
        // The whole character (UTF-8 sequence) that starts at this byte.
        size_t len = 1;
        while (j + len < hex.size() && (static_cast<unsigned char>(hex[j + len]) & 0xC0) == 0x80) ++len;
        return fail("Invalid character '" + to_valid_utf8(hex.substr(j, len)) + "' at position " +
                    std::to_string(j));
      }
    }
    out.push_back(static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1])));
  }
  return out;
}

// Counts characters by skipping UTF-8 continuation bytes, so the cut falls in front of a whole
// character. A text of exactly 300 characters comes back unchanged; a 301st causes the cut and
// adds the ellipsis.
std::string shorten_300(std::string_view text) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == 300) return std::string(text.substr(0, i)) + "…";
    ++chars;
  }
  return std::string(text);
}

// --- MiniMax ---------------------------------------------------------------------

std::string minimax_request_body(const std::string& voice_id, const std::string& text, const std::string& model,
                                 double speed, double vol, double pitch) {
  // A model left blank in the settings falls back to this one, so the request always names a
  // model.
  const std::string chosen = blank(model) ? std::string("speech-2.8-hd") : model;
  // Speed and volume go out as real numbers, but pitch as an integer without its fraction: a
  // setting of 1.9 is sent as 1.
  Value body = Value::object({
      {"model", Value::string(chosen)},
      {"text", Value::string(text)},
      {"stream", Value::boolean(false)},
      {"voice_setting", Value::object({{"voice_id", Value::string(voice_id)},
                                       {"speed", Value::real(speed)},
                                       {"vol", Value::real(vol)},
                                       {"pitch", Value::integer(truncate_to_i64(pitch))}})},
      {"audio_setting", Value::object({{"sample_rate", Value::integer(32000)},
                                       {"bitrate", Value::integer(128000)},
                                       {"format", Value::string("mp3")},
                                       {"channel", Value::integer(1)}})},
      {"subtitle_enable", Value::boolean(false)},
  });
  return json::dump_compact(body);
}

Result<std::string> minimax_tts_synthesize(const std::string& api_key, const std::string& voice_id,
                                           const std::string& text, const std::string& model, double speed,
                                           double vol, double pitch) {
  if (blank(api_key)) return fail("未配置 MiniMax Key（大模型设置 → API Key）");
  if (blank(voice_id)) return fail("未选择音色（大模型设置 → 配音·音色）");
  if (blank(text)) return fail("台词为空，先写文字");
  // The key becomes part of a header value, so its characters are checked before a request is
  // built.
  if (Status s = check_setting_header_value(api_key, "MiniMax API Key"); !s) return fail(s.error());

  http::Outcome o = http::fetch(post_json(endpoints::minimax_api_base() + "/v1/t2a_v2",
                                          {{"Authorization", "Bearer " + api_key, true},
                                           {"Content-Type", "application/json"}},
                                          minimax_request_body(voice_id, text, model, speed, vol, pitch)),
                                kMaxAnswer);
  // These two kinds concern reading the answer and get their own wording, so they must be tested
  // before the general failure below.
  if (o.failure == http::Failure::kBody || o.failure == http::Failure::kHandler)
    return fail("解析 MiniMax 响应失败：" + http::failure_reason_text(o));
  if (!o.ok()) return fail("请求 MiniMax 失败：" + http::failure_reason_text(o));
  // The HTTP status is not consulted: an error answer in JSON still yields its status_code and
  // message, while one that is not JSON ends as a parse error.
  auto answer = json::parse_strict(body_of(o));
  if (!answer) return fail("解析 MiniMax 响应失败：" + answer.error());
  if (const int64_t code = minimax_status_code(*answer); code != 0)
    return fail("MiniMax 合成失败[" + std::to_string(code) + "] " + minimax_status_msg(*answer) + minimax_hint(code));
  const Value* data = member(*answer, "data");
  const Value* audio = data ? member(*data, "audio") : nullptr;
  // A status code of 0 does not prove there is audio, so the field is tested separately before
  // decoding.
  if (!audio || !audio->is_string()) return fail("MiniMax 响应缺少 data.audio（可能音色/参数不对）");
  auto bytes = decode_hex(audio->as_string());
  if (!bytes) return fail("音频 hex 解码失败：" + bytes.error());
  return std::move(*bytes);
}

// --- Aliyun ----------------------------------------------------------------------

std::string aliyun_model_for(std::string_view voice_id) {
  // The model is the part of the voice id in front of this marker: "cosyvoice-v2-bailian-abc"
  // gives "cosyvoice-v2".
  const size_t at = voice_id.find("-bailian-");
  // "cosyvoice-" is 10 characters long, so at >= 10 keeps the marker from sharing the prefix's
  // hyphen. In "cosyvoice-bailian-x" the marker starts at 9, and the default model is used.
  if (at != std::string_view::npos && at >= 10 && voice_id.starts_with("cosyvoice-"))
    return std::string(voice_id.substr(0, at));
  return "cosyvoice-v3-flash";
}

std::string aliyun_request_body(const std::string& voice_id, const std::string& text) {
  Value body = Value::object({
      {"input", Value::object({{"format", Value::string("mp3")},
                               {"sample_rate", Value::integer(24000)},
                               {"text", Value::string(text)},
                               {"voice", Value::string(voice_id)}})},
      {"model", Value::string(aliyun_model_for(voice_id))},
  });
  return json::dump_compact(body);
}

Result<std::string> aliyun_tts_synthesize(const std::string& api_key, const std::string& voice_id,
                                          const std::string& text) {
  if (blank(api_key)) return fail("未配置阿里云百炼 Key（大模型设置 → API Key）");
  if (blank(voice_id)) return fail("未选择音色");
  if (blank(text)) return fail("台词为空");
  if (Status s = check_setting_header_value(api_key, "阿里云百炼 API Key"); !s) return fail(s.error());

  // First of two requests: this one returns JSON with the address of the audio, not the audio
  // itself.
  http::Outcome o = http::fetch(
      post_json(endpoints::dashscope_base() + "/api/v1/services/audio/tts/SpeechSynthesizer",
                {{"Authorization", "Bearer " + api_key, true},
                 {"Accept", "application/json"},
                 {"Content-Type", "application/json"}},
                aliyun_request_body(voice_id, text)),
      kMaxAnswer);
  if (o.failure == http::Failure::kBody || o.failure == http::Failure::kHandler)
    return fail("读取响应失败：" + http::failure_reason_text(o));
  if (!o.ok()) return fail("阿里云 TTS 请求失败：" + http::failure_reason_text(o));
  // Made valid UTF-8 once, because the same text is parsed and also quoted in error messages.
  const std::string text_body = to_valid_utf8(body_of(o));
  // Here the status decides, unlike with MiniMax: an error answer is quoted, at most 300
  // characters of it, and not parsed.
  if (!o.response.ok())
    return fail("阿里云 TTS 失败 HTTP " + std::to_string(o.response.status) + ": " + shorten_300(text_body));
  auto answer = json::parse_strict(text_body);
  if (!answer) return fail("响应非法 JSON：" + answer.error());
  const Value* output = member(*answer, "output");
  const Value* audio = output ? member(*output, "audio") : nullptr;
  const Value* url = audio ? member(*audio, "url") : nullptr;
  if (!url || !url->is_string()) return fail("阿里云未返回音频 URL：" + shorten_300(text_body));

  // The audio address is fetched without the key. Plain http is only ever
  // used to this computer: elsewhere the same address is fetched over https.
  std::string address = url->as_string();
  if (address.size() > 7 && ascii_lower(std::string_view(address).substr(0, 7)) == "http://" &&
      !http::url_allowed(address))
    address = "https://" + address.substr(7);
  http::Request get;
  get.url = address;
  http::Outcome d = http::fetch(get, kMaxAnswer);
  if (d.failure == http::Failure::kBody || d.failure == http::Failure::kHandler)
    return fail("音频读取失败：" + http::failure_reason_text(d));
  if (!d.ok()) return fail("音频下载失败：" + http::failure_reason_text(d));
  // An exchange that completed can still carry an error status, whose body must not be taken for
  // audio.
  if (!d.response.ok()) return fail("音频下载失败 HTTP " + std::to_string(d.response.status));
  // The bytes are not inspected; an empty download leaves here as a success and is refused by
  // synthesize_audio.
  return std::move(d.response.body);
}

// --- Volcano ---------------------------------------------------------------------

std::string volcano_resource_id(std::string_view voice_id) {
  // The test is case-sensitive: "S_abc" selects seed-icl-2.0, "s_abc" the other resource. The
  // model named in the request body is the same for both.
  return voice_id.size() >= 2 && voice_id.starts_with("S_") ? "seed-icl-2.0" : "seed-tts-2.0";
}

std::string volcano_request_body(const std::string& voice_id, const std::string& text, const VolcanoParams& p) {
  // Built as an object but sent as a string that contains JSON, so it is dumped separately before
  // it goes into the body. Optional entries are left out entirely when unset.
  Value additions = Value::object();
  if (!p.context_text.empty())
    additions.members().emplace_back("context_texts", Value::array({Value::string(p.context_text)}));
  additions.members().emplace_back("disable_markdown_filter", Value::boolean(true));
  additions.members().emplace_back("explicit_language", Value::string("zh"));
  // Tested after truncation, so a pitch of 0.9 becomes 0 and is omitted like an unset one.
  if (const int64_t pitch = truncate_to_i64(p.pitch); pitch != 0)
    additions.members().emplace_back("post_process", Value::object({{"pitch", Value::integer(pitch)}}));

  Value audio = Value::object();
  // The scale is sent only together with an emotion; without one, neither entry appears.
  if (!p.emotion.empty()) {
    audio.members().emplace_back("emotion", Value::string(p.emotion));
    audio.members().emplace_back("emotion_scale", Value::integer(truncate_to_i64(p.emotion_scale)));
  }
  audio.members().emplace_back("format", Value::string("mp3"));
  audio.members().emplace_back("loudness_rate", Value::integer(truncate_to_i64(p.loudness_rate)));
  audio.members().emplace_back("sample_rate", Value::integer(24000));
  audio.members().emplace_back("speech_rate", Value::integer(truncate_to_i64(p.speech_rate)));

  Value body = Value::object({
      {"req_params", Value::object({{"additions", Value::string(json::dump_compact(additions))},
                                    {"audio_params", std::move(audio)},
                                    {"model", Value::string("seed-tts-2.0-standard")},
                                    {"speaker", Value::string(voice_id)},
                                    {"text", Value::string(text)}})},
      {"user", Value::object({{"uid", Value::string("default")}})},
  });
  return json::dump_compact(body);
}

Result<std::string> volcano_tts_synthesize(const std::string& api_key, const std::string& voice_id,
                                           const std::string& text, const VolcanoParams& params,
                                           std::chrono::milliseconds limit) {
  if (blank(api_key)) return fail("未配置火山访问令牌（大模型设置 → API Key）");
  if (blank(voice_id)) return fail("未选择音色");
  if (blank(text)) return fail("台词为空");
  if (Status s = check_setting_header_value(api_key, "火山访问令牌"); !s) return fail(s.error());

  http::Request rq = post_json(endpoints::volcano_tts_base() + "/api/v3/tts/unidirectional",
                               {{"X-Api-Key", api_key, true},
                                {"X-Api-Resource-Id", volcano_resource_id(voice_id)},
                                {"Content-Type", "application/json"},
                                {"Connection", "keep-alive"}},
                               volcano_request_body(voice_id, text, params));
  // Bounds the whole exchange; EngineLimits gives 300000 ms, five minutes, unless the caller
  // passes another value.
  rq.total_timeout = limit;
  http::Outcome o = http::fetch(rq, kMaxAnswer);
  if (o.failure == http::Failure::kBody || o.failure == http::Failure::kHandler)
    return fail("读取响应失败：" + http::failure_reason_text(o));
  if (!o.ok()) return fail("火山 TTS 请求失败：" + http::failure_reason_text(o));
  if (!o.response.ok())
    return fail("火山 TTS HTTP " + std::to_string(o.response.status) + ": " +
                shorten_300(to_valid_utf8(o.response.error_body)));

  const std::string body = to_valid_utf8(o.response.body);
  std::string audio;
  size_t start = 0;
  // Walks the body line by line without copying. When the body ends in a newline, start equals the
  // size for one last, empty line; the next step moves it past the end and the loop stops.
  while (start <= body.size()) {
    size_t end = body.find('\n', start);
    // The last line may lack its newline and is still read.
    if (end == std::string::npos) end = body.size();
    std::string_view line(body.data() + start, end - start);
    // Moved on before any continue below, so a skipped line cannot be visited again.
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    auto parsed = json::parse_strict(line);
    // A line that is not JSON is passed over, and the audio collected so far is kept.
    if (!parsed) continue;
    const Value* code_v = member(*parsed, "code");
    // A line without an integer code counts as 0 and may therefore carry audio.
    const int64_t code = code_v && code_v->kind() == Value::Kind::kInteger ? code_v->as_int64() : 0;
    // This value ends the stream. It has to be tested before the check for positive codes, which
    // would report it as an error.
    if (code == 20000000) break;
    if (code < 0) continue;
    if (code > 0) {
      const Value* msg = member(*parsed, "message");
      // An error in the middle of the stream discards the pieces already collected, so half a
      // sentence is not returned as a clip.
      return fail("火山 TTS [" + std::to_string(code) + "]: " + (msg && msg->is_string() ? msg->as_string() : ""));
    }
    const Value* data = member(*parsed, "data");
    if (!data || !data->is_string() || data->as_string().empty()) continue;
    // Each line is decoded on its own and the bytes are appended in order of arrival; joining the
    // base64 texts first could leave padding in the middle.
    auto piece = base64_decode_strict(data->as_string());
    if (!piece) return fail("火山 TTS 音频数据损坏（base64 解码失败），请重试");
    audio.append(piece->begin(), piece->end());
  }
  // Also reached when each line was skipped or carried no data, so a success from here always
  // holds at least one byte.
  if (audio.empty()) return fail("火山 TTS 未返回音频");
  return audio;
}

}  // namespace velmora::tts
