/*
 * Runs queued closures one after another on a single thread. post appends under mu_ and wakes run,
 * which releases the lock around each job, so posting never waits for a job to finish.
 */
#include "web_server/serial_worker.h"

#include <exception>

#include "lib/log.h"

namespace velmora::web_server {

SerialWorker::SerialWorker(std::string name) : name_(std::move(name)) {}

SerialWorker::~SerialWorker() {
  {
    // Set under the mutex, so run cannot test its predicate, miss the flag and then sleep through
    // the notify.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SerialWorker::post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  cv_.notify_one();
}

size_t SerialWorker::pending() const {
  std::lock_guard lock(mu_);
  return jobs_.size() + running_;
}

void SerialWorker::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping, and everything posted has run
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    // Counted under the same lock as the pop, so pending never loses sight of a job between the
    // queue and its end.
    ++running_;
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      log_line("[web] " + name_ + "失败: " + e.what());
    } catch (...) {
      log_line("[web] " + name_ + "失败");
    }
    job = nullptr;  // what the job holds goes before it counts as done
    lock.lock();
    --running_;
  }
}

}  // namespace velmora::web_server
