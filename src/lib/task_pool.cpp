#include "lib/task_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "lib/log.h"

namespace velmora {

namespace {

std::function<void()> guarded(std::function<void()> fn) {
  return [fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      log_line(std::string("[velmora] task failed: ") + e.what());
    } catch (...) {
      log_line("[velmora] task failed: unknown exception");
    }
  };
}

}  // namespace

// Closures queued or running on either side (for wait_idle).
struct InFlight {
  std::mutex mutex;
  std::condition_variable idle;
  size_t count = 0;
  void add() {
    std::lock_guard lock(mutex);
    ++count;
  }
  void done() {
    std::lock_guard lock(mutex);
    if (--count == 0) idle.notify_all();
  }
};

struct TaskPool::Impl {
  Impl(size_t tasks, size_t blocking)
      : task_side(tasks), blocking_side(blocking), timer_guard(timer_context.get_executor()) {
    timer_thread = std::thread([this] { timer_context.run(); });
  }

  boost::asio::thread_pool task_side;
  boost::asio::thread_pool blocking_side;
  // Timers wait on their own single thread and hand the closure to the task side.
  boost::asio::io_context timer_context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> timer_guard;
  std::thread timer_thread;
  std::atomic<bool> stopped{false};
  std::once_flag stop_once;
  InFlight in_flight;

  // `fn`, guarded, counted from now until it has run and let go of what it
  // holds. Posted closures always run (stop joins), so each is counted off once.
  std::function<void()> counted(std::function<void()> fn) {
    in_flight.add();
    return [this, fn = guarded(std::move(fn))]() mutable {
      fn();
      fn = nullptr;
      in_flight.done();
    };
  }
};

TaskPool::TaskPool(size_t task_threads, size_t blocking_threads) {
  if (task_threads == 0) task_threads = std::max<size_t>(2, std::thread::hardware_concurrency());
  if (blocking_threads == 0) blocking_threads = 4;
  impl_ = std::make_unique<Impl>(task_threads, blocking_threads);
}

TaskPool::~TaskPool() { stop(); }

bool TaskPool::spawn(std::function<void()> fn) {
  if (impl_->stopped) return false;
  boost::asio::post(impl_->task_side, impl_->counted(std::move(fn)));
  return true;
}

bool TaskPool::spawn_blocking(std::function<void()> fn) {
  if (impl_->stopped) return false;
  boost::asio::post(impl_->blocking_side, impl_->counted(std::move(fn)));
  return true;
}

bool TaskPool::spawn_after(std::chrono::steady_clock::duration delay, std::function<void()> fn) {
  if (impl_->stopped) return false;
  auto timer = std::make_shared<boost::asio::steady_timer>(impl_->timer_context, delay);
  Impl* impl = impl_.get();
  timer->async_wait([timer, impl, fn = std::move(fn)](const boost::system::error_code& ec) mutable {
    if (ec || impl->stopped) return;
    boost::asio::post(impl->task_side, impl->counted(std::move(fn)));
  });
  return true;
}

void TaskPool::stop() {
  std::call_once(impl_->stop_once, [this] {
    impl_->stopped = true;
    impl_->timer_guard.reset();
    impl_->timer_context.stop();
    if (impl_->timer_thread.joinable()) impl_->timer_thread.join();
    impl_->task_side.join();
    impl_->blocking_side.join();
  });
}

bool TaskPool::wait_idle(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(impl_->in_flight.mutex);
  return impl_->in_flight.idle.wait_for(lock, limit, [this] { return impl_->in_flight.count == 0; });
}

TaskPool& core_tasks() {
  static TaskPool* pool = new TaskPool();  // leaked on purpose, see the header
  return *pool;
}

}  // namespace velmora
