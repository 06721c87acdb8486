#include "web_server/batch_send.h"

#include <liburing.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <string>

#include "lib/log.h"

namespace velmora::web_server {

namespace {

// Sends per submission; the ring keeps room beside them for a cancellation
// of each and for the wait's own timeout entry, which kernels before 5.11 need.
constexpr size_t kBatch = 64;
constexpr unsigned kRingEntries = 4 * kBatch;
constexpr int kSendFlags = MSG_NOSIGNAL | MSG_DONTWAIT;
// A send never waits for its socket, so a submission's results come back at
// once. Should a kernel still hold one back, the ring is given up after this.
constexpr long long kResultWaitNs = 20'000'000;
constexpr int kSubmitTries = 8;
constexpr ssize_t kNoResult = std::numeric_limits<ssize_t>::min();

ssize_t send_now(int fd, std::string_view data) {
  ssize_t n;
  do {
    n = ::send(fd, data.data(), data.size(), kSendFlags);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -errno : n;
}

}  // namespace

struct BatchSender::Ring {
  io_uring ring{};
};

BatchSender::BatchSender(Mode mode) : BatchSender(mode, kSendFlags) {}

BatchSender::BatchSender(Mode mode, int send_flags) : send_flags_(send_flags) {
  if (mode != Mode::kBatchedWhereAvailable) return;
  auto r = std::make_unique<Ring>();
  if (io_uring_queue_init(kRingEntries, &r->ring, 0) == 0) ring_ = std::move(r);
}

BatchSender::~BatchSender() {
  if (ring_) io_uring_queue_exit(&ring_->ring);
}

void BatchSender::send(std::string_view data, std::span<SocketSend> sends) {
  for (size_t at = 0; at < sends.size(); at += kBatch) {
    std::span<SocketSend> part = sends.subspan(at, std::min(kBatch, sends.size() - at));
    for (SocketSend& s : part) s.result = kNoResult;
    if (ring_) send_batched(data, part);
    for (SocketSend& s : part)
      if (s.result == kNoResult) s.result = send_now(s.fd, data);
  }
}

namespace {

// The user data of a cancellation; sends carry their index in the submission.
constexpr uint64_t kCancelTag = std::numeric_limits<uint64_t>::max();
// The result a cancelled send completes with: it never went out.
constexpr ssize_t kCancelled = kNoResult + 1;

// Takes every completion the ring holds; a send's result goes to its entry.
void reap(io_uring& ring, std::span<SocketSend> sends, size_t queued, size_t& left) {
  io_uring_cqe* cqe = nullptr;
  while (left > 0 && io_uring_peek_cqe(&ring, &cqe) == 0) {
    uint64_t i = io_uring_cqe_get_data64(cqe);
    if (i < queued && sends[i].result == kNoResult) {
      sends[i].result = cqe->res == -ECANCELED ? kCancelled : cqe->res;
      --left;
    }
    io_uring_cqe_seen(&ring, cqe);
  }
}

bool ring_answered(int rc) { return rc >= 0 || rc == -EINTR || rc == -EAGAIN || rc == -EBUSY || rc == -ETIME; }

}  // namespace

// Sets the result of every send of `sends` (at most kBatch) that reached the
// ring; the others keep kNoResult and go out one by one. When results do not
// come in time the ring is given up, but not before each send it still holds
// is cancelled and has completed: until then the kernel may read `data`,
// which the caller frees once this returns. A cancelled send never went out
// and goes out one by one; a send whose fate stays unknown (the ring itself
// failed) gets -EIO: it may have gone out, so it is never repeated.
void BatchSender::send_batched(std::string_view data, std::span<SocketSend> sends) {
  io_uring& ring = ring_->ring;
  size_t queued = 0;  // the first `queued` sends are in the ring
  for (SocketSend& s : sends) {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring);
    if (!sqe) break;
    io_uring_prep_send(sqe, s.fd, data.data(), data.size(), send_flags_);
    io_uring_sqe_set_data64(sqe, queued);
    ++queued;
  }
  size_t left = queued;
  bool failed = false;
  for (int tries = 0; left > 0 && tries < kSubmitTries; ++tries) {
    __kernel_timespec wait{0, kResultWaitNs};
    io_uring_cqe* first = nullptr;
    int rc = io_uring_submit_and_wait_timeout(&ring, &first, static_cast<unsigned>(left), &wait, nullptr);
    if (!ring_answered(rc)) {
      failed = true;
      break;
    }
    reap(ring, sends, queued, left);
    if (rc == -ETIME) break;
  }
  if (left == 0) return;
  log_line("[web] 批量发送不可用，改为逐个发送");
  if (!failed) {
    for (size_t i = 0; i < queued; ++i) {
      if (sends[i].result != kNoResult) continue;
      io_uring_sqe* sqe = io_uring_get_sqe(&ring);
      if (!sqe) break;  // the ring has room for a cancellation beside each send
      io_uring_prep_cancel64(sqe, i, 0);
      io_uring_sqe_set_data64(sqe, kCancelTag);
    }
    // A cancelled send completes at once (one on its way out finishes first),
    // so this wait ends; it is not bounded, as returning earlier would leave
    // the kernel reading memory the caller is about to free.
    auto started = std::chrono::steady_clock::now();
    bool told = false;
    while (left > 0) {
      __kernel_timespec wait{0, kResultWaitNs};
      io_uring_cqe* first = nullptr;
      int rc = io_uring_submit_and_wait_timeout(&ring, &first, 1, &wait, nullptr);
      if (!ring_answered(rc)) break;
      reap(ring, sends, queued, left);
      if (!told && left > 0 && std::chrono::steady_clock::now() - started > std::chrono::seconds(1)) {
        log_line("[web] 批量发送：等待内核交还 " + std::to_string(left) + " 个发送");
        told = true;
      }
    }
  }
  io_uring_queue_exit(&ring);
  ring_.reset();
  for (size_t i = 0; i < queued; ++i) {
    if (sends[i].result == kCancelled) sends[i].result = kNoResult;
    else if (sends[i].result == kNoResult) sends[i].result = -EIO;
  }
}

}  // namespace velmora::web_server
