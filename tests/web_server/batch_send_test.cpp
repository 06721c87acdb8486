// The event-stream fan-out's sends, batched and one by one: every socket gets
// the whole text or says how much it took, and a failed socket fails alone.
#include "web_server/batch_send.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

namespace velmora::web_server {
namespace {

// Connected stream-socket pairs: the test writes to `ours` and reads `theirs`.
struct Pair {
  int ours = -1;
  int theirs = -1;
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      ours = fds[0];
      theirs = fds[1];
    }
  }
  ~Pair() {
    if (ours >= 0) ::close(ours);
    if (theirs >= 0) ::close(theirs);
  }
  std::string read_all() const {
    std::string got;
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(theirs, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, size_t(n));
    return got;
  }
};

class BatchSendTest : public ::testing::TestWithParam<BatchSender::Mode> {};

TEST_P(BatchSendTest, EverySocketTakesTheWholeTextOrSaysWhatItTook) {
  BatchSender sender(GetParam());
  // More sockets than one submission holds, one of them full, one closed.
  std::vector<Pair> pairs(150);
  const std::string text = "data: {\"visible\":true}\n\n";
  const size_t full = 40, gone = 90;
  int tiny = 4096;
  ::setsockopt(pairs[full].ours, SOL_SOCKET, SO_SNDBUF, &tiny, sizeof tiny);
  std::string filler(1 << 20, 'x');
  while (::send(pairs[full].ours, filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
  }
  ::close(pairs[gone].theirs);
  pairs[gone].theirs = -1;

  std::vector<SocketSend> sends;
  for (const Pair& p : pairs) sends.push_back({p.ours});
  sender.send(text, sends);

  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i == full) {
      EXPECT_EQ(sends[i].result, -EAGAIN);
    } else if (i == gone) {
      EXPECT_EQ(sends[i].result, -EPIPE);
    } else {
      EXPECT_EQ(sends[i].result, static_cast<ssize_t>(text.size())) << i;
      EXPECT_EQ(pairs[i].read_all(), text) << i;
    }
  }
}

TEST_P(BatchSendTest, ASocketWithRoomForPartTakesThatPart) {
  BatchSender sender(GetParam());
  Pair p;
  int tiny = 4096;
  ::setsockopt(p.ours, SOL_SOCKET, SO_SNDBUF, &tiny, sizeof tiny);
  const std::string text(1 << 20, 'y');
  std::vector<SocketSend> sends{{p.ours}};
  sender.send(text, sends);
  ASSERT_GT(sends[0].result, 0);
  ASSERT_LT(sends[0].result, static_cast<ssize_t>(text.size()));
  EXPECT_EQ(p.read_all().size(), static_cast<size_t>(sends[0].result));
  // The same sender goes on serving after a partial send.
  sends[0].result = 0;
  sender.send("z", sends);
  EXPECT_EQ(sends[0].result, 1);
}

// A send the ring still holds when it is given up is cancelled and waited
// for before send() returns: nothing is sent later from the caller's memory,
// which it frees next, and the socket gets its exact result one by one.
TEST(BatchSendGiveUp, SendsStillInTheRingAreCancelledBeforeItReturns) {
  // Without MSG_DONTWAIT a send to a full socket stays in the ring.
  BatchSender sender(BatchSender::Mode::kBatchedWhereAvailable, MSG_NOSIGNAL);
  if (!sender.batched()) GTEST_SKIP() << "io_uring is not available here";
  Pair room, full;
  int tiny = 4096;
  ::setsockopt(full.ours, SOL_SOCKET, SO_SNDBUF, &tiny, sizeof tiny);
  std::string filler(1 << 20, '.');
  while (::send(full.ours, filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
  }
  auto text = std::make_unique<std::string>(2048, 'T');
  std::vector<SocketSend> sends{{room.ours}, {full.ours}};
  sender.send(*text, sends);
  EXPECT_EQ(sends[0].result, static_cast<ssize_t>(text->size()));
  EXPECT_EQ(sends[1].result, -EAGAIN);  // cancelled, then tried once without waiting
  EXPECT_FALSE(sender.batched());
  EXPECT_EQ(room.read_all(), *text);
  std::fill(text->begin(), text->end(), 'X');
  text.reset();

  // Room on the full socket, then a mark behind whatever may still come.
  std::string got = full.read_all();
  const std::string mark = "#end";
  ASSERT_EQ(::send(full.ours, mark.data(), mark.size(), MSG_NOSIGNAL), static_cast<ssize_t>(mark.size()));
  for (int reads = 0; got.find(mark) == std::string::npos && reads < 1000; ++reads) {
    char buf[65536];
    ssize_t n = ::recv(full.theirs, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  ASSERT_NE(got.find(mark), std::string::npos);
  EXPECT_EQ(got.find_first_not_of('.'), got.size() - mark.size());
}

INSTANTIATE_TEST_SUITE_P(Modes, BatchSendTest,
                         ::testing::Values(BatchSender::Mode::kBatchedWhereAvailable, BatchSender::Mode::kOneByOne),
                         [](const auto& info) {
                           return info.param == BatchSender::Mode::kOneByOne ? std::string("OneByOne")
                                                                             : std::string("Batched");
                         });

}  // namespace
}  // namespace velmora::web_server
