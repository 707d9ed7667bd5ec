#include "session_host/send_queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace kel {
namespace send_queue_test {

struct Pair {
  int fd[2] = {-1, -1};
  Pair() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd), 0);
    int small = 4096;
    ::setsockopt(fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  }
  ~Pair() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
  std::string drain() const {
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd[1], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
};

std::string frame(std::uint8_t tag, std::string_view payload) {
  std::string f;
  EXPECT_TRUE(ipc::appendMessage(f, tag, payload));
  return f;
}

// A queue fed faster than its peer reads, sent in partial sends: every byte
// arrives once and in order however the sends, compactions and appends
// interleave, and size() always counts exactly what is still unsent.
TEST(SendQueue, PartialSendsDeliverEveryByteInOrder) {
  Pair p;
  send_queue::Queue q;
  std::string expected, received;
  for (int round = 0; round < 400; ++round) {
    const std::string payload(1000 + (round * 7919) % 30000, static_cast<char>('a' + round % 26));
    ASSERT_TRUE(q.appendMessage(static_cast<std::uint8_t>(round % 7), payload));
    expected += frame(static_cast<std::uint8_t>(round % 7), payload);
    const std::size_t before = q.size();
    auto f = q.flush(p.fd[0]);
    ASSERT_TRUE(f);
    EXPECT_EQ(q.size(), before - f->moved);
    EXPECT_TRUE(f->would_block || q.empty());
    received += p.drain();
    EXPECT_EQ(std::string_view(expected).substr(received.size()), q.view());
  }
  while (!q.empty()) {
    ASSERT_TRUE(q.flush(p.fd[0]));
    received += p.drain();
  }
  EXPECT_EQ(received, expected);
}

TEST(SendQueue, ConsumePrependAndRelease) {
  send_queue::Queue q;
  q.append("0123456789");
  q.consume(4);
  EXPECT_EQ(q.view(), "456789");
  q.prepend("ab");  // fits in the sent prefix
  EXPECT_EQ(q.view(), "ab456789");
  q.prepend("WXYZ!!");  // does not
  EXPECT_EQ(q.view(), "WXYZ!!ab456789");
  q.consume(q.size());
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.size(), 0u);
  q.append("x");
  send_queue::Queue moved = std::move(q);
  EXPECT_EQ(moved.view(), "x");
  EXPECT_TRUE(q.empty());  // NOLINT(bugprone-use-after-move): a moved-from queue is empty
  moved.release();
  EXPECT_TRUE(moved.empty());
}

TEST(SendQueue, FlushReportsAClosedPeer) {
  send_queue::Queue q;
  q.append("bytes");
  int fd[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd), 0);
  ::close(fd[1]);
  auto f = q.flush(fd[0]);
  EXPECT_FALSE(f);
  EXPECT_EQ(q.size(), 5u);
  ::close(fd[0]);
}

}  // namespace
}  // namespace kel
