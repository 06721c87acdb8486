#pragma once
// One thread that runs posted jobs one at a time in the order they were
// posted; started by the first job. The LAN server's mouse recordings use it,
// so that parsing and writing a large recording never holds the request
// thread and recordings keep their order.
//
// Threads: `post` may be called from any thread, any lock held (it takes only
// the worker's own leaf lock). A job that throws is logged and the worker
// goes on. The destructor runs every job already posted, then joins.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace velmora::web_server {

class SerialWorker {
 public:
  // `name` tags its log lines ("[web] {name}失败: ...").
  explicit SerialWorker(std::string name);
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  void post(std::function<void()> job);
  // Jobs posted and not yet finished.
  size_t pending() const;

 private:
  void run();

  std::string name_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  size_t running_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace velmora::web_server
