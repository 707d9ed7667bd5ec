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

// Frames dropped, or put in front, while one is partly sent: whatever
// point the sends stopped at, the peer reads whole frames only: the rest of
// the one it was reading, then what came after the cut (a goodbye) or what
// was put in front, then the frames queued before.
TEST(SendQueue, DroppingAndPuttingInFrontKeepTheFrameBeingSent) {
  const std::string first = frame(1, std::string(5000, 'a')), second = frame(1, std::string(3000, 'b'));
  const std::string both = first + second, tail = frame(131, "\x05");
  for (std::size_t sent : {std::size_t{0}, std::size_t{3}, std::size_t{8}, std::size_t{2000}, first.size(),
                           first.size() + 7, first.size() + 2000}) {
    SCOPED_TRACE(sent);
    // Where the frame holding the next unsent byte ends.
    const std::size_t frame_end = sent == 0 || sent == first.size() ? sent
                                  : sent < first.size()              ? first.size()
                                                                     : both.size();
    for (const bool drop : {true, false}) {
      send_queue::Queue q;
      ASSERT_TRUE(q.appendMessage(1, std::string(5000, 'a')));
      ASSERT_TRUE(q.appendMessage(1, std::string(3000, 'b')));
      q.consume(sent);
      std::string expected;
      if (drop) {
        q.dropUnsentFrames();
        ASSERT_TRUE(q.appendMessage(131, "\x05"));
        expected = both.substr(sent, frame_end - sent) + tail;
      } else {
        q.prepend(tail);
        expected = both.substr(sent, frame_end - sent) + tail + both.substr(frame_end);
      }
      EXPECT_EQ(q.view(), expected) << drop;
    }
  }
}

// A queue of plain bytes (what the attach client prints) is no stream of
// frames, whatever its bytes look like: bytes put in front of it land right
// after what was sent, never after a "frame" its bytes seem to begin.
TEST(SendQueue, PlainBytesHaveNoFrameBoundaries) {
  // Bytes that read as a header of a 4-byte frame, and more.
  const std::string printed = std::string{char(1), 4, 0, 0, 0, 0, 0, 0} + "wxyz-and-the-rest";
  send_queue::Queue q(send_queue::Content::bytes);
  q.append(printed);
  q.consume(3);
  q.prepend("FRONT");
  EXPECT_EQ(q.view(), "FRONT" + printed.substr(3));
}

}  // namespace
}  // namespace kel
