/*
 * Exercises the timed dials, the cancellable stream waits and the bounded lock retries against
 * real sockets, pipes and temporary files, checking which Error each outcome is told as. The
 * functions named with "until" take an absolute stamp from the monotonic clock, which the tests
 * build as now() plus a span, while those named with "within" take the span itself. A stamp
 * already passed therefore tests the timeout path without waiting. Only two connect outcomes are
 * injected through ConnectStart, and one test swaps the process's stderr for a file and must put
 * it back.
 */
#include "base/net_compat.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/fd_wait.h"
#include "base/flock_wait.h"
#include "base/log_sink.h"
#include "base/posix_compat.h"
#include "support/stranger_socket.h"
#include "support/temp_home.h"

namespace kel::net_compat {
namespace net_compat_test {

std::int64_t now() { return posix_compat::monotonicMs(); }

TEST(NetCompat, UnixDialOutcomes) {
  test::TempDir dir;
  auto server = listenUnix(dir.file("live.sock"));
  ASSERT_TRUE(server.has_value()) << errorName(server.error());

  // A socket file nobody listens on any more.
  {
    // The inner scope ends the listener's life while its socket file stays behind. That is why the
    // table below expects ConnectionRefused for dead.sock and FileNotFound only for a name that
    // was never made.
    auto dead = listenUnix(dir.file("dead.sock"));
    ASSERT_TRUE(dead.has_value());
  }
  std::string at107 = dir.path() + "/";
  // A Unix socket path on Linux holds 108 bytes including the closing NUL, so 107 is the longest
  // that fits. With a 20-byte directory, the slash makes 21 and 86 letters fill the rest. The
  // directory's path must be shorter than 107 bytes, or the unsigned subtraction wraps.
  at107 += std::string(107 - at107.size(), 'n');
  ASSERT_EQ(at107.size(), 107u);

  struct Case {
    std::string path;
    // Empty means the dial must succeed.
    std::optional<Error> want;
  } cases[] = {
      {dir.file("live.sock"), std::nullopt},
      {dir.file("missing.sock"), Error::FileNotFound},
      {dir.file("dead.sock"), Error::ConnectionRefused},
      {at107, Error::FileNotFound},  // 107 bytes reach connect
      {at107 + "x", Error::NameTooLong},
      {"", Error::NameTooLong},
  };
  for (const auto& c : cases) {
    auto s = dialUnixSocketTo(c.path, now() + 5000);
    if (c.want) {
      ASSERT_FALSE(s.has_value()) << c.path;
      EXPECT_EQ(s.error(), *c.want) << c.path;
    } else {
      ASSERT_TRUE(s.has_value()) << errorName(s.error());
      EXPECT_FALSE(::fcntl(s->handle(), F_GETFL) & O_NONBLOCK) << "blocking again";
      EXPECT_TRUE(::fcntl(s->handle(), F_GETFD) & FD_CLOEXEC);
      // This blocking accept does not hang, because a dial that succeeded has already put its
      // connection in the queue.
      auto conn = server->accept();
      ASSERT_TRUE(conn.has_value());
      ASSERT_EQ(::write(s->handle(), "hi", 2), 2);
      char buf[2];
      EXPECT_EQ(::read(conn->stream.handle(), buf, 2), 2);
    }
  }
  EXPECT_TRUE(unixListenerAt(dir.file("live.sock")));
  EXPECT_TRUE(connectUnixSocketWithin(dir.file("live.sock"), 5000).has_value());
  EXPECT_EQ(connectUnixSocketWithin(dir.file("missing.sock"), 5000).error(), Error::FileNotFound);
  EXPECT_FALSE(unixListenerAt(dir.file("missing.sock")));
  EXPECT_EQ(listenUnix(at107 + "x").error(), Error::NameTooLong) << "a path no dial can reach";
  // The server must still be alive here: its bound name is what makes the second listen fail.
  EXPECT_EQ(listenUnix(dir.file("live.sock")).error(), Error::AddressInUse);
}

// The dial and the look for a listener refuse a listener of another account
// before writing a byte.
TEST(NetCompat, UnixDialsRefuseAPeerOfAnotherAccount) {
  test::TempDir dir;
  const std::string path = dir.file("stranger.sock");
  test::StrangerSocket stranger(path);
  if (!stranger.available()) GTEST_SKIP() << "needs root to listen as another account";
  auto dialed = dialUnixSocketTo(path, now() + 5000);
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error(), Error::PeerUidMismatch);
  EXPECT_FALSE(unixListenerAt(path)) << "a listener of another account is none of this home's";
  // Read after both the dial and the probe, so a byte written by either one would show.
  EXPECT_EQ(stranger.bytesSoFar(), 0);
}

// A listener whose accept queue is full is busy, not gone: the dial waits
// for room until its deadline and never reports it as refused.
TEST(NetCompat, UnixDialToAFullBacklogWaitsForRoomUntilTheDeadline) {
  test::TempDir dir;
  std::string path = dir.file("full.sock");
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto addr = Address::initUnix(path).value();
  ASSERT_EQ(::bind(listener, addr.sockaddrPtr(), addr.os_socklen), 0);
  // A backlog of 0 keeps the queue tiny, so a few connects that nobody accepts fill it.
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 64; ++i) {
    // Nonblocking, so a connect to the full queue fails at once and ends the loop; a blocking one
    // would hang here. The limit of 64 only keeps the loop finite.
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (::connect(s, addr.sockaddrPtr(), addr.os_socklen) != 0) {
      ::close(s);
      break;
    }
    fillers.push_back(s);
  }
  ASSERT_LT(fillers.size(), 64u) << "the queue never filled";

  auto started = now();
  auto r = dialUnixSocketTo(path, started + 50);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::ConnectionTimedOut);
  // The error alone would not show that the dial waited; the elapsed time rules out an early
  // return.
  EXPECT_GE(now() - started, 50);

  // Room made while the dial waits lets it through.
  std::thread acceptor([&] {
    // The pause gives the dial time to find the queue full and start waiting. The one accept then
    // frees a single slot, well before the 5000 ms deadline. The accept itself finds a filler
    // queued, so the join below returns even if the dial fails.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int a = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (a >= 0) ::close(a);
  });
  auto late = dialUnixSocketTo(path, now() + 5000);
  acceptor.join();
  EXPECT_TRUE(late.has_value()) << errorName(late.error());
  for (int s : fillers) ::close(s);
  ::close(listener);
}

Address loopback(std::uint16_t port) { return Address::initIp4({127, 0, 0, 1}, port); }

TEST(NetCompat, TcpDials) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel pick a free port, which getsockname then reports for dialing.
  auto any = loopback(0);
  ASSERT_EQ(::bind(listener, any.sockaddrPtr(), any.os_socklen), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &len);
  auto live = addressFromSockaddr(reinterpret_cast<sockaddr*>(&bound), len).value();
  ASSERT_TRUE(live.ip.has_value());
  EXPECT_GT(live.ip->port, 0);

  auto s = tcpConnectToAddressUntil(live, now() + 5000);
  ASSERT_TRUE(s.has_value()) << errorName(s.error());
  EXPECT_FALSE(::fcntl(s->handle(), F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(tcpConnectToAddressWithin(live, 5000).has_value());

  // A port nobody listens on: take one and give it back.
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(probe, any.sockaddrPtr(), any.os_socklen), 0);
  // getsockname overwrites the length with the size it stored, so it is set back to the full
  // buffer before the second call.
  len = sizeof bound;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&bound), &len);
  auto closed = addressFromSockaddr(reinterpret_cast<sockaddr*>(&bound), len).value();
  ::close(probe);
  EXPECT_EQ(tcpConnectToAddressUntil(closed, now() + 5000).error(), Error::ConnectionRefused);

  // A connect that stays pending past a deadline already gone.
  ConnectStart pending{[](int, const sockaddr*, socklen_t) { return EINPROGRESS; }};
  // The injected connect returns the errno value itself and never touches the listener, so the
  // live address cannot make this succeed.
  EXPECT_EQ(tcpConnectToAddressUntilWithConnect(live, now(), pending).error(),
            Error::ConnectionTimedOut);
  ConnectStart unreachable{[](int, const sockaddr*, socklen_t) { return ENETUNREACH; }};
  // The deadline is still 1000 ms away, so the error comes from the connect's result and not from
  // the clock.
  EXPECT_EQ(tcpConnectToAddressUntilWithConnect(live, now() + 1000, unreachable).error(),
            Error::NetworkUnreachable);
  ::close(listener);
}

TEST(NetCompat, Resolve) {
  Address out[4];
  // The span holds one address, which caps the answer at one even though the array has room for
  // four.
  auto one = resolveTcp("127.0.0.1", 8080, std::span<Address>(out, 1));
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].ip->port, 8080);
  EXPECT_EQ((*one)[0].ip->family, Ip::Family::v4);
  EXPECT_EQ((*one)[0].ip->bytes[0], 127);
  auto v6 = resolveTcp("::1", 22, out);
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ((*v6)[0].ip->family, Ip::Family::v6);
  EXPECT_EQ((*v6)[0].os_socklen, sizeof(sockaddr_in6));
  EXPECT_EQ(resolveTcp("", 22, out).error(), Error::NameResolutionFailed);
}

TEST(NetCompat, SocketCreationFailureIsLogged) {
  test::TempDir dir;
  int fd = ::open(dir.file("err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  // A duplicate keeps the real stderr reachable. It is restored before the result is checked, so
  // failures of those later checks are not written into the captured file.
  int saved = ::dup(2);
  auto saved_level = log_sink::stderrLevel();
  ASSERT_TRUE(log_sink::redirectStderr(fd, log_sink::Level::warn).has_value());
  auto r = dialSocket(12345);
  (void)log_sink::redirectStderr(saved, saved_level);
  ::close(saved);
  ::close(fd);
  // The caller gets the general error, while the log line checked below keeps the specific one.
  EXPECT_EQ(r.error(), Error::SystemResources);
  auto text = test::readFile(dir.file("err"));
  EXPECT_EQ(text.rfind("warning (net_compat): ", 0), 0u) << text;
  EXPECT_NE(text.find(" dial socket failed err=error.AddressFamilyNotSupported\n"), std::string::npos)
      << text;
}

TEST(NetCompat, ShutdownBoth) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  EXPECT_EQ(kel_socket_shutdown_both(sv[0]), 0);
  char c;
  EXPECT_EQ(::read(sv[1], &c, 1), 0) << "the peer sees end of input";
  EXPECT_EQ(::read(sv[0], &c, 1), 0) << "our own reader wakes with end of input";
  ::close(sv[0]);
  ::close(sv[1]);
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  // Cleared first, so the ENOTSOCK read below can only come from this call: a pipe is not a
  // socket.
  errno = 0;
  EXPECT_EQ(kel_socket_shutdown_both(p[0]), -1);
  EXPECT_EQ(errno, ENOTSOCK);
  ::close(p[0]);
  ::close(p[1]);
}

// ---- bounded waits ----

struct Pair {
  int a = -1, b = -1;
  Pair() {
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    a = sv[0];
    b = sv[1];
  }
  ~Pair() {
    ::close(a);
    // A test may close b itself to play a vanished peer. It must then set b to -1, or this would
    // close the number a second time and perhaps hit a descriptor opened since.
    if (b >= 0) ::close(b);
  }
};

TEST(FdWait, CancellationFromAnotherThread) {
  fd_wait::Waiter waiter;
  ASSERT_TRUE(waiter.init().has_value());
  Pair p;
  auto op = waiter.untilMilliseconds(now() + 60'000);
  std::atomic<bool> started{false};
  Result<void> got;
  std::thread t([&] {
    // Set before the read begins, so the cancel may land either before the wait or during it; both
    // must end as Cancelled. The 60-second deadline keeps Timeout from winning instead.
    started = true;
    char buf[4];
    got = fd_wait::Stream{p.a}.readAll(op, buf);
  });
  ASSERT_TRUE(test::waitUntil([&] { return started.load(); }));
  waiter.cancel();
  t.join();
  // Read only after the join, which is what makes the unguarded result written by the other thread
  // visible here.
  EXPECT_EQ(got.error(), Error::Cancelled);
  EXPECT_EQ(waiter.untilMilliseconds(now() + 60'000).check().error(), Error::Cancelled)
      << "cancelled for good";
}

TEST(FdWait, TimeoutWinsOverReadinessAndTransfersComplete) {
  fd_wait::Waiter waiter;
  ASSERT_TRUE(waiter.init().has_value());
  Pair p;
  ASSERT_EQ(::write(p.b, "abcdef", 6), 6);
  auto late = waiter.untilMilliseconds(now() - 1);
  EXPECT_EQ(late.systemWait(p.a, POLLIN).error(), Error::Timeout) << "data waiting, deadline gone";
  EXPECT_EQ(late.check().error(), Error::Timeout);

  auto op = waiter.untilMilliseconds(now() + 10'000);
  std::thread writer([&] {
    for (const char* part : {"gh", "ij"}) (void)::write(p.b, part, 2);
  });
  char buf[10];
  // Six bytes are already waiting and the writer adds two pairs, 6 + 2 + 2 = 10, so the read has
  // to carry on across partial arrivals to fill the buffer.
  ASSERT_TRUE(fd_wait::Stream{p.a}.readAll(op, buf).has_value());
  writer.join();
  EXPECT_EQ(std::string(buf, 10), "abcdefghij");

  ASSERT_TRUE(fd_wait::Stream{p.a}.writeAll(op, "xyz").has_value());
  char back[3];
  ASSERT_EQ(::read(p.b, back, 3), 3);
  ::close(p.b);
  p.b = -1;
  EXPECT_EQ(fd_wait::Stream{p.a}.readAll(op, buf).error(), Error::EndOfStream);
  // Arriving at this check also shows that writing to a closed peer comes back as an error and
  // does not end the process with SIGPIPE.
  EXPECT_EQ(fd_wait::Stream{p.a}.writeAll(op, "x").error(), Error::BrokenPipe);
  EXPECT_EQ(op.systemWait(987, POLLIN).error(), Error::BadFileDescriptor);

  auto short_op = waiter.untilMilliseconds(now() + 30);
  Pair idle;
  EXPECT_EQ(fd_wait::Stream{idle.a}.readAll(short_op, buf).error(), Error::Timeout);
}

TEST(FlockWait, BoundedRetriesEndAtTheStamp) {
  test::TempDir dir;
  std::string path = dir.file("lock");
  int holder = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // A flock belongs to the open file description, so a second open conflicts with the first even
  // within one process. A dup of holder would share its lock and never block.
  int other = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  EXPECT_TRUE(flock_wait::Policy::blocking().check().has_value());
  EXPECT_EQ(flock_wait::Policy::within(-1).check().error(), Error::Timeout);
  flock_wait::Wait wait{flock_wait::Policy::within(40)};
  int attempts = 0;
  Result<void> outcome;
  while (true) {
    ++attempts;
    auto r = wait.tryLock(other, posix_compat::LOCK::EX);
    ASSERT_FALSE(r.has_value());
    ASSERT_EQ(r.error(), Error::WouldBlock);
    outcome = wait.retry(5);
    if (!outcome) break;
  }
  EXPECT_EQ(outcome.error(), Error::Timeout);
  // The first attempt comes before any retry, so a second one proves that retry let the loop go
  // round before the 40 ms ran out.
  EXPECT_GE(attempts, 2);

  ::flock(holder, LOCK_UN);
  // The wait's time is already spent, yet the attempt succeeds: the limit ends retries, not a try
  // at a free lock.
  EXPECT_TRUE(wait.tryLock(other, posix_compat::LOCK::EX).has_value()) << "free: taken at once";
  flock_wait::Wait blocking{flock_wait::Policy::blocking()};
  EXPECT_TRUE(blocking.tryLock(other, posix_compat::LOCK::UN).has_value());
  ::close(holder);
  ::close(other);
}

}  // namespace
}  // namespace kel::net_compat
