// The RPC folder's small helpers: shell quoting, the one-line failure of a
// remote step, and the loopback listener proof against real sockets and
// processes.
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/rpc_failure.h"
#include "rpc/rpc_listener.h"
#include "rpc/shell_escape.h"
#include "rpc/unix_sock_diag.h"
#include "support/temp_home.h"

namespace kel {
namespace rpc_helpers_test {

std::string word(Result<std::string_view> r) { return r ? std::string(*r) : std::string(errorName(r.error())); }

TEST(ShellQuoting, WordsAndPaths) {
  std::array<char, 256> buf{};
  struct Case {
    Result<std::string_view> (*fn)(std::string_view, std::span<char>);
    std::string in, out;
  } cases[] = {
      {shell_escape::shellEscape, "it's", "'it'\"'\"'s'"},
      {shell_escape::shellEscape, "", "''"},
      {shell_escape::shellWord, "/usr/local/bin", "/usr/local/bin"},
      {shell_escape::shellWord, "a+b:22", "a+b:22"},
      {shell_escape::shellWord, "a b", "'a b'"},
      {shell_escape::shellWord, "$HOME", "'$HOME'"},
      {shell_escape::shellWord, "*", "'*'"},
      {shell_escape::shellWord, "", "''"},
      {shell_escape::remoteHomeWord, "~/src/app", "~/src/app"},
      {shell_escape::remoteHomeWord, "~/my dir", "~/'my dir'"},
      {shell_escape::remoteHomeWord, "~user/x", "'~user/x'"},
      {shell_escape::remoteHomeWord, "/abs path", "'/abs path'"},
      {shell_escape::remoteHomeWord, "~/", "~/''"},
      {shell_escape::remoteHomeWord, "~", "'~'"},
      {shell_escape::remoteHomeWord, "", "''"},
  };
  for (const auto& c : cases) EXPECT_EQ(word(c.fn(c.in, buf)), c.out) << c.in;
  std::array<char, 9> tight{};  // 'it'"'"'s' is 10 bytes
  EXPECT_EQ(word(shell_escape::shellEscape("it's", tight)), "BufferTooSmall");

}

TEST(RpcFailure, OneLineForEachCause) {
  using namespace rpc_failure;
  std::array<char, kReasonMax> buf{};
  auto render = [&](const Failure& f, Error category) { return std::string(f.reason(category, buf)); };
  EXPECT_EQ(render(Failure::command(Step::rpc_forward, {Term::Kind::exited, 255}, "x\nPort forwarding failed\n"),
                   Error::MuxForwardFailed),
            "MuxForwardFailed: step=rpc-forward exit=255 stderr=Port forwarding failed");
  EXPECT_EQ(render(Failure{Step::remote_home, Execution{Error::ExecTimeout, 5000}}, Error::RpcTunnelFailed),
            "RpcTunnelFailed: step=remote-home exec error=ExecTimeout after 5000ms");
  EXPECT_EQ(render(Failure{Step::master_check, Execution{Error::Timeout, 3000}}, Error::RpcListenerUnverified),
            "RpcListenerUnverified: step=master-check error=Timeout");
  EXPECT_EQ(summarizeStderr("Connection closed by remote host").phrase, std::optional<std::uint8_t>(8));
  EXPECT_EQ(render(Failure::command(Step::master_check, {Term::Kind::signal, 9},
                                    "Control socket connect(/x): No such file or directory"),
                   Error::RpcTunnelFailed),
            "RpcTunnelFailed: step=master-check signal=9 stderr=control socket connect: No such file or directory");
  EXPECT_EQ(render(Failure::command(Step::tunnel_watchdog, {Term::Kind::stopped, 19}, " \n\t"), Error::RpcTunnelFailed),
            "RpcTunnelFailed: step=tunnel-watchdog stopped=19 stderr=(empty)");
  EXPECT_EQ(render(Failure::command(Step::target_admission, {Term::Kind::unknown, 7}, "oops"), Error::RpcTunnelFailed),
            "RpcTunnelFailed: step=target-admission status=7 stderr=(unrecognized text omitted)");
  EXPECT_FALSE(summarizeStderr(std::string(16384, ' ') + "Broken pipe").phrase);
}

// A TCP listener on `addr` (any free port), or -1.
int listenOn(int family, const char* addr, std::uint16_t& port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    ::inet_pton(AF_INET, addr, &in->sin_addr);
    len = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, addr, &in6->sin6_addr);
    int one = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    len = sizeof *in6;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  port = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                           : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return fd;
}

// A child that holds what it inherited until it is killed.
pid_t pausedChild() {
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  return child;
}

TEST(RpcListener, CapturesOnlyTheProcesssLoopbackListener) {
  std::uint16_t port = 0;
  int fd = listenOn(AF_INET, "127.0.0.1", port);
  ASSERT_GE(fd, 0);
  auto listener = rpc_listener::capture(::getpid(), port, 5000);
  ASSERT_TRUE(listener) << errorName(listener.error());
  EXPECT_EQ(listener->fd, fd);
  EXPECT_EQ(*listener->stillOwned(), true);
  EXPECT_EQ(rpc_listener::capture(::getpid(), port, 0).error(), Error::RpcListenerConfirmationTimeout);
  ::close(fd);
  EXPECT_EQ(*listener->descriptorMatches(), false);

  std::uint16_t any_port = 0;
  int any = listenOn(AF_INET, "0.0.0.0", any_port);
  ASSERT_GE(any, 0);
  EXPECT_TRUE(rpc_listener::capture(::getpid(), any_port, 5000));
  ::close(any);

  std::uint16_t v6_port = 0;
  int v6 = listenOn(AF_INET6, "::1", v6_port);
  if (v6 >= 0) {
    EXPECT_EQ(rpc_listener::capture(::getpid(), v6_port, 5000).error(), Error::RpcListenerUnverified);
    ::close(v6);
  }

  // Another process's listener is not this process's.
  std::uint16_t child_port = 0;
  int theirs = listenOn(AF_INET, "127.0.0.1", child_port);
  ASSERT_GE(theirs, 0);
  const pid_t child = pausedChild();
  ::close(theirs);
  auto other = rpc_listener::capture(child, child_port, 5000);
  ASSERT_TRUE(other);
  EXPECT_EQ(rpc_listener::capture(::getpid(), child_port, 5000).error(), Error::RpcListenerUnverified);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(*other->stillOwned(), false);
  EXPECT_EQ(rpc_listener::capture(child, child_port, 5000).error(), Error::ProcessNotFound);
}

int listenAtPath(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Two listeners bound one after the other at one path: `old`, unlinked
// from it, and `fd`, bound there now. -1 for one that could not be made.
struct ListenersAtOnePath {
  test::TempDir dir;
  std::string path = dir.file("t.sock");
  int old = listenAtPath(path);
  int fd = (::unlink(path.c_str()), listenAtPath(path));
};

TEST(RpcListener, CapturesTheUnixListenerTheProcessHoldsOnAPath) {
  // An earlier listener unlinked from the path still shows its name in the
  // socket table; only the one bound now and held counts.
  ListenersAtOnePath at;
  ASSERT_GE(at.old, 0);
  ASSERT_GE(at.fd, 0);
  const std::string& path = at.path;
  const int fd = at.fd;
  const pid_t child = pausedChild();
  ::close(at.old);
  auto listener = rpc_listener::captureUnix(::getpid(), path, 5000);
  ASSERT_TRUE(listener) << errorName(listener.error());
  EXPECT_EQ(listener->fd, fd);
  EXPECT_EQ(*listener->stillOwned(), true);
  EXPECT_EQ(rpc_listener::captureUnix(::getpid(), at.dir.file("other.sock"), 5000).error(),
            Error::RpcListenerUnverified);
  EXPECT_EQ(rpc_listener::captureUnix(::getpid(), path, 0).error(), Error::RpcListenerConfirmationTimeout);
  // The child inherited the listener: captured as the child's, it is no
  // longer owned once the child is gone.
  auto theirs = rpc_listener::captureUnix(child, path, 5000);
  ASSERT_TRUE(theirs) << errorName(theirs.error());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(*theirs->stillOwned(), false);
  ::close(fd);
  EXPECT_EQ(*listener->descriptorMatches(), false);
}

// A name may hold a newline: a row the text table would show after it is
// the binder's words, not the kernel's. Here it names a listener this
// process holds at another path, under the forged path.
TEST(RpcListener, ANewlineInAPathForgesNoRow) {
  test::TempDir dir;
  const std::string real = dir.file("r.sock");
  const int held = listenAtPath(real);
  ASSERT_GE(held, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(held, &st), 0);
  const std::string forged = dir.file("f.sock");
  const std::string name =
      dir.file("x") + "\n0: 00000002 00000000 00010000 0001 01 " + std::to_string(st.st_ino) + " " + forged;
  ASSERT_LT(name.size(), sizeof(sockaddr_un{}.sun_path));
  // The forged path's slashes are directories under the newline's one.
  std::filesystem::create_directories(std::filesystem::path(name).parent_path());
  const int forger = listenAtPath(name);
  ASSERT_GE(forger, 0);
  auto table = rpc_listener::UnixListenerTable::read(5000);
  ASSERT_TRUE(table) << errorName(table.error());
  EXPECT_TRUE(table->inodesAt(forged).empty());
  EXPECT_EQ(table->inodesAt(real), std::vector<std::uint64_t>{st.st_ino});
  EXPECT_EQ(table->inodesAt(name).size(), 1u);
  EXPECT_EQ(rpc_listener::captureUnix(::getpid(), forged, 5000).error(), Error::RpcListenerUnverified);
  auto listener = rpc_listener::captureUnix(::getpid(), real, 5000);
  ASSERT_TRUE(listener) << errorName(listener.error());
  EXPECT_EQ(listener->fd, held);
  ::close(forger);
  ::close(held);
}

// A process in another network namespace is proved from its own text
// table. There the forged row must not count either: the socket it names
// shows two rows and neither counts (hidden, never misnamed), while a
// listener no row forges is proved as before.
TEST(RpcListener, ANewlineForgesNoRowInAnotherNetworkNamespace) {
  test::TempDir dir;
  const std::string real = dir.file("r.sock");
  const std::string forged = dir.file("f.sock");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    char word = 'n';
    if (::unshare(CLONE_NEWNET) == 0) {
      const int held = listenAtPath(real);
      const int clean = listenAtPath(dir.file("c.sock"));
      struct stat st {};
      ::fstat(held, &st);
      const std::string name =
          dir.file("x") + "\n0: 00000002 00000000 00010000 0001 01 " + std::to_string(st.st_ino) + " " + forged;
      std::error_code ec;
      std::filesystem::create_directories(std::filesystem::path(name).parent_path(), ec);
      word = held >= 0 && clean >= 0 && listenAtPath(name) >= 0 ? 'r' : 'f';
    }
    (void)!::write(ready[1], &word, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  pollfd p{ready[0], POLLIN, 0};
  char word = 0;
  const bool heard = ::poll(&p, 1, 10000) == 1 && ::read(ready[0], &word, 1) == 1;
  ::close(ready[0]);
  auto stop = [&] {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  };
  if (word == 'n') {
    stop();
    GTEST_SKIP() << "no new network namespace here";
  }
  if (!heard || word != 'r') {
    stop();
    FAIL() << "the child did not bind its listeners";
  }
  EXPECT_EQ(rpc_listener::captureUnix(child, forged, 5000).error(), Error::RpcListenerUnverified);
  EXPECT_EQ(rpc_listener::captureUnix(child, real, 5000).error(), Error::RpcListenerUnverified);
  auto theirs = rpc_listener::captureUnix(child, dir.file("c.sock"), 5000);
  EXPECT_TRUE(theirs) << errorName(theirs.error());
  stop();
}

// The kernel's sock_diag answer, built as the kernel lays it out: a
// message per socket, then the end. Cut anywhere inside a message it reads
// as a failure, never as another socket.
std::vector<std::uint8_t> diagMessage(std::uint16_t type, std::uint32_t seq, std::span<const std::uint8_t> body) {
  nlmsghdr h{};
  h.nlmsg_len = static_cast<std::uint32_t>(sizeof h + body.size());
  h.nlmsg_type = type;
  h.nlmsg_seq = seq;
  std::vector<std::uint8_t> out(reinterpret_cast<const std::uint8_t*>(&h), reinterpret_cast<const std::uint8_t*>(&h + 1));
  out.insert(out.end(), body.begin(), body.end());
  out.resize((out.size() + 3) & ~std::size_t{3});
  return out;
}

std::vector<std::uint8_t> diagSocket(std::uint32_t seq, std::uint8_t type, std::uint8_t state, std::uint32_t inode,
                                     std::string_view name) {
  unix_diag_msg m{};
  m.udiag_family = AF_UNIX;
  m.udiag_type = type;
  m.udiag_state = state;
  m.udiag_ino = inode;
  std::vector<std::uint8_t> body(reinterpret_cast<const std::uint8_t*>(&m), reinterpret_cast<const std::uint8_t*>(&m + 1));
  nlattr a{static_cast<std::uint16_t>(sizeof a + name.size()), UNIX_DIAG_NAME};
  body.insert(body.end(), reinterpret_cast<const std::uint8_t*>(&a), reinterpret_cast<const std::uint8_t*>(&a + 1));
  body.insert(body.end(), name.begin(), name.end());
  return diagMessage(SOCK_DIAG_BY_FAMILY, seq, body);
}

TEST(UnixSockDiag, ReadsTheKernelsAnswerAndNothingElse) {
  using unix_sock_diag::Socket;
  using unix_sock_diag::Step;
  const std::string_view path("/k/rpc.sock\0", 12);
  std::vector<std::uint8_t> reply = diagSocket(7, SOCK_STREAM, 10, 41, path);
  for (const auto& more : {diagSocket(7, SOCK_STREAM, 10, 42, std::string_view("\0ab\0c", 5)),
                           diagSocket(7, SOCK_DGRAM, 10, 43, path), diagSocket(7, SOCK_STREAM, 1, 44, path)})
    reply.insert(reply.end(), more.begin(), more.end());
  const std::uint8_t done_body[4] = {};
  const auto done = diagMessage(NLMSG_DONE, 7, done_body);

  std::vector<Socket> out;
  ASSERT_EQ(unix_sock_diag::decodeReply(reply, 7, out), Step::more);
  EXPECT_EQ(out, (std::vector<Socket>{{41, "/k/rpc.sock"}, {42, "@ab@c"}}));
  EXPECT_EQ(unix_sock_diag::decodeReply(done, 7, out), Step::done);
  EXPECT_EQ(unix_sock_diag::decodeReply(done, 8, out).error(), Error::RpcListenerInspectionFailed);

  const std::int32_t no_module = -ENOENT, other = -EINVAL;
  for (auto [code, want] : {std::pair{no_module, Result<Step>(Step::unavailable)},
                            std::pair{other, Result<Step>(fail(Error::RpcListenerInspectionFailed))}}) {
    const auto error = diagMessage(NLMSG_ERROR, 7, std::span(reinterpret_cast<const std::uint8_t*>(&code), 4));
    EXPECT_EQ(unix_sock_diag::decodeReply(error, 7, out), want) << code;
  }
  // The first message cut at every length: a failure, and nothing gained.
  const std::size_t first = diagSocket(7, SOCK_STREAM, 10, 41, path).size();
  for (std::size_t cut = 1; cut < first; ++cut) {
    std::vector<Socket> got;
    auto step = unix_sock_diag::decodeReply(std::span(reply.data(), cut), 7, got);
    EXPECT_FALSE(step) << cut;
    EXPECT_TRUE(got.empty()) << cut;
  }
}

// The table read once names the listeners bound at a path; a process's own
// descriptors then say which of them it holds, within their bound.
TEST(RpcListener, OneReadOfTheTableAndAProcesssDescriptorsProveItsListener) {
  ListenersAtOnePath at;
  ASSERT_GE(at.old, 0);
  ASSERT_GE(at.fd, 0);
  const std::string& path = at.path;
  const int fd = at.fd, old = at.old;
  // Each child says on its pipe once it holds only what it should: the
  // table is read after both, so what it lists does not hang on timing.
  auto spawn = [&](bool keep_old, pid_t& pid) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(fd);
      if (!keep_old) ::close(old);
      (void)!::write(ready[1], "r", 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
  };
  pid_t holder = -1;  // keeps the unlinked listener alive, and only it
  pid_t child = -1;   // holds none of them
  spawn(true, holder);
  spawn(false, child);
  ::close(old);
  auto table = rpc_listener::UnixListenerTable::read(5000);
  ASSERT_TRUE(table) << errorName(table.error());
  const auto inodes = table->inodesAt(path);
  EXPECT_EQ(inodes.size(), 2u);  // the unlinked one keeps its name in the table
  EXPECT_TRUE(table->inodesAt(at.dir.file("other.sock")).empty());
  std::size_t examined = 0;
  auto held = rpc_listener::heldAmong(::getpid(), inodes, 16384, 5000, &examined);
  ASSERT_TRUE(held) << errorName(held.error());
  ASSERT_TRUE(held->has_value());
  EXPECT_EQ((*held)->fd, fd);
  EXPECT_GT(examined, 0u);
  auto theirs = rpc_listener::heldAmong(child, inodes, 16384, 5000);
  ASSERT_TRUE(theirs) << errorName(theirs.error());
  EXPECT_FALSE(theirs->has_value());
  EXPECT_EQ(rpc_listener::heldAmong(::getpid(), inodes, 1, 5000).error(), Error::RpcListenerInspectionTooLarge);
  EXPECT_EQ(rpc_listener::heldAmong(::getpid(), inodes, 16384, 0).error(), Error::RpcListenerConfirmationTimeout);
  for (pid_t p : {child, holder}) {
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }
  ::close(fd);
}

}  // namespace
}  // namespace kel
