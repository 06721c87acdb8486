/*
 * Runs one recognition over a websocket and turns the service's events into a word list.
 * recognize_dashscope checks the key, connects, sends run-task, then hands the thread to
 * run_duplex, whose on_message callback drives the rest: task-started releases the audio and
 * finish-task, result-generated feeds the SentenceTable, and task-finished or task-failed closes
 * the link. The callback leaves its verdict in started, finished and error; the code after
 * run_duplex turns these and the outcome into words or an error text. Both run-task and
 * finish-task have to carry the same task id.
 */
#include "asr/dashscope.h"

#include <nlohmann/json.hpp>

#include "asr/cloud_common.h"
#include "lib/endpoints.h"
#include "lib/header_value.h"
#include "lib/utf8.h"
#include "lib/ws_client.h"

namespace velmora::asr {

namespace {

using nlohmann::json;

// An absent or non-string event gives an empty string, which matches none of the names compared
// below, so such a message is passed over.
std::string event_of(const json& doc) {
  const json::json_pointer p("/header/event");
  return doc.contains(p) && doc.at(p).is_string() ? doc.at(p).get<std::string>() : std::string();
}

std::string error_message_of(const json& doc) {
  const json::json_pointer p("/header/error_message");
  return doc.contains(p) && doc.at(p).is_string() ? doc.at(p).get<std::string>() : std::string("未知");
}

bool is_integer(const json& j) { return j.is_number_integer(); }

// nlohmann stores parsed non-negative integers as unsigned and negative ones as signed, so the
// value is read as the type it is held in. Call it after is_integer has said yes.
int64_t as_i64(const json& j) {
  return j.is_number_unsigned() ? static_cast<int64_t>(j.get<uint64_t>()) : j.get<int64_t>();
}

}  // namespace

std::string dashscope_run_task(std::string_view task_id, int sample_rate) {
  // input is json::object() because a bare {} would become null instead of an empty object.
  json msg = {
      {"header", {{"action", "run-task"}, {"task_id", std::string(task_id)}, {"streaming", "duplex"}}},
      {"payload",
       {{"task_group", "audio"},
        {"task", "asr"},
        {"function", "recognition"},
        {"model", "paraformer-realtime-v2"},
        {"parameters", {{"format", "mp3"}, {"sample_rate", sample_rate}, {"language_hints", {"zh"}}}},
        {"input", json::object()}}},
  };
  return msg.dump();
}

std::string dashscope_finish_task(std::string_view task_id) {
  json msg = {
      {"header", {{"action", "finish-task"}, {"task_id", std::string(task_id)}, {"streaming", "duplex"}}},
      {"payload", {{"input", json::object()}}},
  };
  return msg.dump();
}

void SentenceTable::add_result(const std::string& event_json) {
  json doc = json::parse(event_json, nullptr, false);
  if (doc.is_discarded()) return;
  const json::json_pointer p("/payload/output/sentence");
  if (!doc.contains(p) || !doc.at(p).is_object()) return;
  const json& sentence = doc.at(p);
  // A sentence without an integer begin_time is filed under 0, so two such sentences replace each
  // other.
  int64_t begin = 0;
  if (auto it = sentence.find("begin_time"); it != sentence.end() && is_integer(*it)) begin = as_i64(*it);
  std::vector<subtitle::SubWord> words;
  if (auto ws = sentence.find("words"); ws != sentence.end() && ws->is_array()) {
    for (const json& w : *ws) {
      if (!w.is_object()) continue;
      auto t = w.find("text");
      auto b = w.find("begin_time");
      auto e = w.find("end_time");
      // A word lacking whole-number times is skipped by itself; the rest of the sentence stays.
      if (b == w.end() || e == w.end() || !is_integer(*b) || !is_integer(*e)) continue;
      std::string text = t != w.end() && t->is_string() ? std::string(trim_unicode_space(t->get<std::string>())) : "";
      int64_t wb = as_i64(*b), we = as_i64(*e);
      if (text.empty() || we < wb) continue;
      // Milliseconds become seconds: begin_time 1200 and end_time 1530 give 1.2 and 1.53.
      words.push_back({std::move(text), static_cast<double>(wb) / 1000.0, static_cast<double>(we) / 1000.0});
    }
  }
  // Assigns rather than appends: a sentence reported at 1200 with two words and again with three
  // ends with three, not five. A later result without usable words leaves an empty list.
  sentences_[begin] = std::move(words);
}

std::vector<subtitle::SubWord> SentenceTable::words() const {
  std::vector<subtitle::SubWord> out;
  // The map is ordered by begin time, so sentences come out by their start, whatever order the
  // results arrived in.
  for (const auto& [begin, words] : sentences_) out.insert(out.end(), words.begin(), words.end());
  return out;
}

Result<std::vector<subtitle::SubWord>> recognize_dashscope(std::string_view aliyun_key, std::string_view mp3,
                                                           const DashscopeOptions& options) {
  if (trim_unicode_space(aliyun_key).empty())
    return fail("阿里云识别需要百炼 API Key（大模型设置 → API Key → 阿里云百炼）");
  if (Status s = check_setting_header_value(aliyun_key, "阿里云百炼 API Key"); !s) return fail(s.error());
  const int rate = mp3_sample_rate(mp3);
  const std::string task_id = uuid_v4_simple();

  ws::Options opts;
  opts.url = endpoints::dashscope_ws_base() + std::string(kDashscopePath);
  if (!ws::parse_address(opts.url)) return fail("构造 DashScope WS 请求失败：" + opts.url + " 不是 websocket 地址");
  opts.headers = {{"authorization", "bearer " + std::string(aliyun_key), true},
                  {"x-dashscope-datainspection", "enable"}};
  opts.connect_timeout = options.connect_timeout;
  ws::Client client;
  if (auto c = client.connect(opts); !c.ok()) return fail("连接 DashScope 失败：" + c.error);
  if (auto s = client.send_text(dashscope_run_task(task_id, rate)); !s.ok())
    return fail("发送 run-task 失败：" + s.error);

  // From here the reader and the writer share the connection on this thread:
  // results are taken while the audio is still going out.
  bool started = false;
  bool finished = false;
  std::string error;
  SentenceTable table;
  const std::string finish = dashscope_finish_task(task_id);
  ws::DuplexOptions duplex;
  duplex.read_timeout = options.start_wait;
  // A send stalled this long is the service not answering: it ends the
  // session like a silent read would.
  duplex.write_timeout = options.result_wait;
  duplex.close_timeout = std::chrono::seconds(2);
  duplex.on_message = [&](const ws::Message& m, ws::Duplex& link) {
    if (m.binary) return;
    json doc = json::parse(m.data, nullptr, false);
    if (doc.is_discarded()) return;
    const std::string event = event_of(doc);
    // Until task-started arrives, events other than these two are ignored and no audio is sent.
    if (!started) {
      if (event == "task-failed") {
        error = "DashScope 启动失败：" + error_message_of(doc);
        link.close();
      } else if (event == "task-started") {
        started = true;
        // The wait for a start is over; from here a silent read is measured against the longer
        // result_wait.
        link.set_read_timeout(options.result_wait);
        // Back to back, no pacing, then finish-task. A failed send is not
        // reported by itself: the reading then ends through an error or its limit.
        for (size_t at = 0; at < mp3.size(); at += kDashscopeFrameBytes)
          link.send_binary_view(mp3.substr(at, kDashscopeFrameBytes));
        link.send_text(finish);
      }
      return;
    }
    if (event == "task-finished") {
      // Set before the close, so the code after run_duplex can tell this ending from a connection
      // that broke early.
      finished = true;
      link.close();
    } else if (event == "task-failed") {
      error = "阿里云 Paraformer 识别失败：" + error_message_of(doc);
      link.close();
    } else if (event == "result-generated") {
      table.add_result(m.data);
    }
  };
  const ws::Outcome r = client.run_duplex(duplex);
  // The service's own failure text wins over the outcome, which may reflect no more than the close
  // that followed it.
  if (!error.empty()) return fail(error);
  // Without task-finished the table is dropped even if it holds words; started then decides which
  // stage the error text names.
  if (!finished) {
    if (!started) {
      if (r.failure == ws::Failure::kTimeout) return fail("DashScope 启动超时（>30s）");
      if (r.ok() || r.failure == ws::Failure::kPeerClosed || r.failure == ws::Failure::kEnded)
        return fail("DashScope 在 task-started 前断开");
      return fail("DashScope WS 错误：" + r.error);
    }
    if (r.failure == ws::Failure::kTimeout) return fail("DashScope 长时间无响应（>300s）");
    if (r.ok() || r.failure == ws::Failure::kPeerClosed || r.failure == ws::Failure::kEnded)
      return fail("DashScope 在 task-finished 前断开（识别结果不完整，请重试）");
    return fail("DashScope WS 读取错误：" + r.error);
  }
  auto words = table.words();
  if (words.empty()) return fail("阿里云识别无词级结果（音频静音/过短，或 key 无该模型权限）");
  return words;
}

}  // namespace velmora::asr
