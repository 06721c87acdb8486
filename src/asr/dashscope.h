#pragma once
// DashScope's real-time recogniser ("paraformer-realtime-v2") over one
// websocket (endpoints::dashscope_ws_base() + "/api-ws/v1/inference/"):
// run-task, wait for "task-started", the MP3 in binary frames of at most
// 12800 bytes, finish-task, then the sentences until "task-finished".
//
// Blocking: one lib/ws_client.h Client driven by the calling thread alone.
// After "task-started" it runs full duplex (Client::run_duplex): one read loop
// and one write queue on that thread, so results arriving while the audio is
// still going out are taken at once and a service that answers as it listens
// never stalls the upload. Call it on a task pool worker. No state, no
// lock; the sentence table belongs to the call. A session that ends before
// "task-finished" fails: partial results are never answered, so they are
// never cached.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "subtitle/sub_records.h"

namespace velmora::asr {

inline constexpr std::string_view kDashscopePath = "/api-ws/v1/inference/";
inline constexpr size_t kDashscopeFrameBytes = 12800;

struct DashscopeOptions {
  std::chrono::milliseconds start_wait{30000};    // per frame, before "task-started"
  std::chrono::milliseconds result_wait{300000};  // per frame after it, and per audio frame sent
  std::chrono::milliseconds connect_timeout{15000};
};

// The run-task and finish-task texts (members in alphabetical order).
std::string dashscope_run_task(std::string_view task_id, int sample_rate);
std::string dashscope_finish_task(std::string_view task_id);

// The sentence table: words per sentence `begin_time` (ms); a later result for
// the same begin time replaces the earlier one.
class SentenceTable {
 public:
  // Takes one "result-generated" event (the whole JSON object).
  void add_result(const std::string& event_json);
  std::vector<subtitle::SubWord> words() const;

 private:
  std::map<int64_t, std::vector<subtitle::SubWord>> sentences_;
};

Result<std::vector<subtitle::SubWord>> recognize_dashscope(std::string_view aliyun_key, std::string_view mp3,
                                                           const DashscopeOptions& options = {});

}  // namespace velmora::asr
