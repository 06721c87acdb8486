#include "lib/task_pool.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "lib/log.h"

namespace velmora {

namespace {

void run_guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log_line(std::string("[velmora] task failed: ") + e.what());
  } catch (...) {
    log_line("[velmora] task failed: unknown exception");
  }
}

}  // namespace

struct TaskPool::Impl {
  // Everything below `mu` is guarded by it.
  mutable std::mutex mu;
  std::condition_variable work;  // a worker waits here for work or the stop
  std::condition_variable idle;  // wait_idle waits here
  std::deque<std::function<void()>> queue;
  std::vector<std::thread> workers;
  size_t waiting_workers = 0;  // workers in work.wait
  size_t in_flight = 0;        // closures queued or running (workers and fired timers)
  bool stopped = false;
  bool told_full = false;  // the "all workers busy" line was logged for this spell

  // Timers wait on their own single thread, which also runs the due closures.
  boost::asio::io_context timer_context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> timer_guard{timer_context.get_executor()};
  std::thread timer_thread;
  std::once_flag stop_once;

  void finished() {
    std::lock_guard lock(mu);
    if (--in_flight == 0) idle.notify_all();
  }

  void worker_loop() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu);
        ++waiting_workers;
        told_full = false;
        work.wait(lock, [this] { return !queue.empty() || stopped; });
        --waiting_workers;
        if (queue.empty()) return;  // stopped, and the queue has run dry
        fn = std::move(queue.front());
        queue.pop_front();
      }
      run_guarded(fn);
      fn = nullptr;  // let go of what it holds before counting it off
      finished();
    }
  }
};

TaskPool::TaskPool(size_t workers) : impl_(std::make_unique<Impl>()) {
  if (workers == 0) workers = 2;
  if (workers > kMaxWorkers) workers = kMaxWorkers;
  impl_->timer_thread = std::thread([impl = impl_.get()] { impl->timer_context.run(); });
  std::lock_guard lock(impl_->mu);
  for (size_t k = 0; k < workers; ++k) impl_->workers.emplace_back([impl = impl_.get()] { impl->worker_loop(); });
}

TaskPool::~TaskPool() { stop(); }

bool TaskPool::spawn_blocking(std::function<void()> fn) {
  Impl& im = *impl_;
  std::lock_guard lock(im.mu);
  if (im.stopped) return false;
  im.queue.push_back(std::move(fn));
  ++im.in_flight;
  // Every queued closure needs a worker of its own: one that waits now, or a new one.
  if (im.queue.size() > im.waiting_workers) {
    if (im.workers.size() < kMaxWorkers) {
      im.workers.emplace_back([impl = &im] { impl->worker_loop(); });
    } else if (!im.told_full) {
      im.told_full = true;
      log_line("[velmora] task pool: all " + std::to_string(kMaxWorkers) + " workers busy; new work waits");
    }
  }
  im.work.notify_one();
  return true;
}

bool TaskPool::spawn_after(std::chrono::steady_clock::duration delay, std::function<void()> fn) {
  Impl* im = impl_.get();
  {
    std::lock_guard lock(im->mu);
    if (im->stopped) return false;
  }
  auto timer = std::make_shared<boost::asio::steady_timer>(im->timer_context, delay);
  timer->async_wait([timer, im, fn = std::move(fn)](const boost::system::error_code& ec) mutable {
    {
      std::lock_guard lock(im->mu);
      if (ec || im->stopped) return;
      ++im->in_flight;
    }
    run_guarded(fn);
    fn = nullptr;
    im->finished();
  });
  return true;
}

void TaskPool::stop() {
  std::call_once(impl_->stop_once, [this] {
    Impl& im = *impl_;
    {
      std::lock_guard lock(im.mu);
      im.stopped = true;
    }
    im.work.notify_all();
    im.timer_guard.reset();
    im.timer_context.stop();
    if (im.timer_thread.joinable()) im.timer_thread.join();
    // No worker is added once stopped is set: the list is final.
    for (std::thread& t : im.workers)
      if (t.joinable()) t.join();
  });
}

bool TaskPool::wait_idle(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(impl_->mu);
  return impl_->idle.wait_for(lock, limit, [this] { return impl_->in_flight == 0; });
}

size_t TaskPool::worker_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->workers.size();
}

TaskPool& core_tasks() {
  static TaskPool* pool = new TaskPool();  // leaked on purpose, see the header
  return *pool;
}

}  // namespace velmora
