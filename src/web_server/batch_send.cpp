#include "web_server/batch_send.h"

#include <liburing.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "lib/log.h"

namespace velmora::web_server {

namespace {

// Sends per submission; the ring keeps room beside them for the wait's own
// timeout entry, which kernels before 5.11 need.
constexpr size_t kBatch = 64;
constexpr unsigned kRingEntries = 2 * kBatch;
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

BatchSender::BatchSender(Mode mode) {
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

// Sets the result of every send of `sends` (at most kBatch) that
// reached the ring; the others keep kNoResult. A send whose fate is unknown
// when the ring is given up gets -EIO: it may have gone out, so it is never
// repeated.
void BatchSender::send_batched(std::string_view data, std::span<SocketSend> sends) {
  io_uring& ring = ring_->ring;
  size_t queued = 0;  // the first `queued` sends are in the ring
  for (SocketSend& s : sends) {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring);
    if (!sqe) break;
    io_uring_prep_send(sqe, s.fd, data.data(), data.size(), kSendFlags);
    io_uring_sqe_set_data64(sqe, queued);
    ++queued;
  }
  size_t left = queued;
  for (int tries = 0; left > 0 && tries < kSubmitTries; ++tries) {
    __kernel_timespec wait{0, kResultWaitNs};
    io_uring_cqe* first = nullptr;
    int rc = io_uring_submit_and_wait_timeout(&ring, &first, static_cast<unsigned>(left), &wait, nullptr);
    if (rc < 0 && rc != -EINTR && rc != -EAGAIN && rc != -EBUSY && rc != -ETIME) break;
    io_uring_cqe* cqe = nullptr;
    while (left > 0 && io_uring_peek_cqe(&ring, &cqe) == 0) {
      uint64_t i = io_uring_cqe_get_data64(cqe);
      if (i < queued && sends[i].result == kNoResult) {
        sends[i].result = cqe->res;
        --left;
      }
      io_uring_cqe_seen(&ring, cqe);
    }
    if (rc == -ETIME) break;
  }
  if (left == 0) return;
  log_line("[web] 批量发送不可用，改为逐个发送");
  io_uring_queue_exit(&ring);
  ring_.reset();
  for (size_t i = 0; i < queued; ++i)
    if (sends[i].result == kNoResult) sends[i].result = -EIO;
}

}  // namespace velmora::web_server
