#pragma once
// Writes one text to many sockets at once, none of them waited for: the
// event-stream fan-out of a state frame. With io_uring the sends reach the
// kernel as one submission, so fifty phones cost one system call instead of
// fifty; where io_uring is missing or refused (an older kernel, a sandbox's
// system-call filter) each socket gets a plain non-blocking send.
// One BatchSender per server, used from its network thread only.
#include <sys/types.h>

#include <memory>
#include <span>
#include <string_view>

namespace velmora::web_server {

struct SocketSend {
  int fd = -1;
  // Set by send(): the bytes the socket took (fewer than the text when its
  // buffer filled), or -errno (-EAGAIN: the buffer is full, nothing taken).
  ssize_t result = 0;
};

class BatchSender {
 public:
  enum class Mode { kBatchedWhereAvailable, kOneByOne };

  explicit BatchSender(Mode mode = Mode::kBatchedWhereAvailable);
  // Tests: the batched sends' flags (without MSG_DONTWAIT a send to a full
  // socket stays in the ring, as a kernel that held one back would keep it).
  BatchSender(Mode mode, int send_flags);
  ~BatchSender();
  BatchSender(const BatchSender&) = delete;
  BatchSender& operator=(const BatchSender&) = delete;

  // Sends `data` to every socket of `sends` and sets each result. Returns
  // once every send has its result; a send never waits for its socket. The
  // sockets must stay open until then.
  void send(std::string_view data, std::span<SocketSend> sends);

  // Whether the sends go out as one submission (false: one by one).
  bool batched() const { return ring_ != nullptr; }

 private:
  struct Ring;
  void send_batched(std::string_view data, std::span<SocketSend> sends);
  int send_flags_ = 0;
  std::unique_ptr<Ring> ring_;
};

}  // namespace velmora::web_server
