/*
 * Sends one MP3 to the recognition service and turns its JSON answer into timed words.
 * recognize_volcano_flash checks the key, builds the request and blocks in http::fetch. A
 * transport failure ends there; otherwise the body goes to read_volcano_answer, whatever the HTTP
 * status, because the service's own code and message explain a refusal better than the status
 * does. Nothing is kept between calls.
 */
#include "asr/volcano.h"

#include <algorithm>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "asr/cloud_common.h"
#include "lib/base64.h"
#include "lib/endpoints.h"
#include "lib/header_value.h"
#include "lib/http_client.h"
#include "lib/utf8.h"

namespace velmora::asr {

namespace {

constexpr std::string_view kNoWords = "火山识别无词级结果（音频过短/静音，或未开通 volc.bigasr.auc 资源）";
// Begins with its own colon because it is appended directly to the service's message.
constexpr std::string_view kResourceHint = "：火山账号未开通「大模型录音文件识别」资源(volc.bigasr.auc)，去火山语音控制台开通";

// A JSON number as a double; -1 when absent or not a number.
double number_or(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return -1;
  return it->get<double>();
}

}  // namespace

std::chrono::seconds volcano_time_limit(size_t audio_bytes) {
  // The division drops a partial block before doubling: 243,999 bytes make 60 blocks and stay at
  // 120 s, while 244,000 make 61 and get 122 s.
  return std::chrono::seconds(std::max<uint64_t>(120, 2 * static_cast<uint64_t>(audio_bytes / 4000)));
}

std::string volcano_body(std::string_view mp3) {
  nlohmann::json body = {
      {"user", {{"uid", "velmora"}}},
      {"audio",
       {{"format", "mp3"}, {"data", base64_encode(reinterpret_cast<const uint8_t*>(mp3.data()), mp3.size())}}},
      {"request", {{"model_name", "bigmodel"}, {"show_utterances", true}}},
  };
  // dump() throws on strings that are not UTF-8; the raw MP3 bytes pass because base64 has turned
  // them into ASCII.
  return body.dump();
}

Result<std::vector<subtitle::SubWord>> read_volcano_answer(std::string_view body) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return fail("火山识别响应解析失败：" + std::string(e.what()));
  }
  using ptr = nlohmann::json::json_pointer;
  const ptr message_ptr("/header/message");
  // contains() answers false when a level of the path is missing, so at(), which would throw
  // outside the try block, runs only on paths that exist.
  if (doc.contains(message_ptr) && doc.at(message_ptr).is_string()) {
    const std::string message = doc.at(message_ptr).get<std::string>();
    int64_t code = 0;
    const ptr code_ptr("/header/code");
    if (doc.contains(code_ptr)) {
      const auto& c = doc.at(code_ptr);
      // The parser stores non-negative integers as unsigned and negative ones as signed, and
      // is_number_integer() is true for both, hence the two branches. A code that is absent, not
      // an integer or above INT64_MAX leaves 0.
      if (c.is_number_integer() && !c.is_number_unsigned()) code = c.get<int64_t>();
      else if (c.is_number_unsigned() && c.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
        code = static_cast<int64_t>(c.get<uint64_t>());
    }
    // Both 0 and 20000000 let the reading go on to the words.
    if (code != 0 && code != 20000000) {
      // The match is case-sensitive and only adds the hint; the code and the service's message are
      // shown either way.
      bool resource = message.find("resource") != std::string::npos || message.find("auc") != std::string::npos;
      return fail("火山识别失败 code=" + std::to_string(code) + ": " + message +
                  (resource ? std::string(kResourceHint) : std::string()));
    }
  }
  std::vector<subtitle::SubWord> words;
  const ptr utter_ptr("/result/utterances");
  if (doc.contains(utter_ptr) && doc.at(utter_ptr).is_array()) {
    for (const auto& u : doc.at(utter_ptr)) {
      // Malformed utterances and words are skipped one by one, so the rest of the answer still
      // counts.
      if (!u.is_object()) continue;
      auto ws = u.find("words");
      if (ws == u.end() || !ws->is_array()) continue;
      for (const auto& w : *ws) {
        if (!w.is_object()) continue;
        std::string text;
        if (auto t = w.find("text"); t != w.end() && t->is_string())
          text = std::string(trim_unicode_space(t->get<std::string>()));
        double start = number_or(w, "start_time");
        double end = number_or(w, "end_time");
        // A missing time is -1: a missing start fails the first test, and a missing end lies below
        // any start that passed it. Equal times are kept. Times of 1230 and 1560 ms become 1.23
        // and 1.56 s.
        if (text.empty() || start < 0 || start > end) continue;
        words.push_back({std::move(text), start / 1000.0, end / 1000.0});
      }
    }
  }
  // Success therefore means at least one word.
  if (words.empty()) return fail(std::string(kNoWords));
  return words;
}

Result<std::vector<subtitle::SubWord>> recognize_volcano_flash(std::string_view volcano_key, std::string_view mp3,
                                                               const VolcanoOptions& options) {
  // Trimming only decides whether the key is blank; the key is checked and sent as given.
  if (trim_unicode_space(volcano_key).empty())
    return fail("火山识别需要访问令牌（大模型设置 → API Key → 火山方舟/引擎）");
  if (Status s = check_setting_header_value(volcano_key, "火山 API Key"); !s) return fail(s.error());

  http::Request req;
  req.method = "POST";
  req.url = endpoints::volcano_asr_base() + std::string(kVolcanoFlashPath);
  req.headers = {{"Content-Type", "application/json"},
                 {"X-Api-Key", std::string(volcano_key), true},
                 {"X-Api-Resource-Id", "volc.bigasr.auc"},
                 {"X-Api-Request-Id", uuid_v4()},
                 {"X-Api-Sequence", "-1"}};
  req.body = volcano_body(mp3);
  // A limit given by the caller replaces the computed one entirely, including its 120 s minimum.
  req.total_timeout = options.time_limit ? *options.time_limit
                                         : std::chrono::milliseconds(volcano_time_limit(mp3.size()));
  req.stall_seconds = 0;  // the service answers only once the whole file is recognised
  // An error body is parsed like a successful one, so it needs room to arrive whole.
  req.error_body_limit = 64 * 1024 * 1024;
  http::Outcome out = http::fetch(req, 256 * 1024 * 1024);
  if (!out.ok()) return fail("火山识别请求失败：" + http::failure_reason_text(out));
  return read_volcano_answer(out.response.ok() ? out.response.body : out.response.error_body);
}

}  // namespace velmora::asr
