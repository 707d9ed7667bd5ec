// The tests' stand-ins for kel's processes keep the rule kel's own servers
// keep: every Unix socket of a home belongs to one account, so a connection
// from another account is closed before a byte of it is read, and one of
// this account is served. One row per kind of stand-in; each row's request
// is one its stand-in answers. The tests' own clients of kel's sockets
// likewise take no answer from a listener of another account.
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "daemon/rpc_test_client.h"
#include "daemon/shell_home.h"
#include "daemon_ssh/owner_wire_client.h"
#include "rpc/rpc_wire.h"
#include "session_host/ipc.h"
#include "ssh/scripted_socket.h"
#include "support/answering_daemon.h"
#include "support/fake_agent.h"
#include "support/fake_control_app.h"
#include "support/fake_owner.h"
#include "support/fake_route.h"
#include "support/fake_rpc_daemon.h"
#include "support/fake_session_host.h"
#include "support/host_client.h"
#include "support/program_probe_answer.h"
#include "support/served_home.h"
#include "support/stranger_socket.h"
#include "support/temp_home.h"
#include "support/test_home_source.h"
#include "support/wait_until.h"

namespace kel::standin_peers_test {

using std::string;

// What a client saw once it sent its request.
enum class Met : int { answered = 10, closed = 11, unreachable = 12, silent = 13 };

string name(Met m) {
  switch (m) {
    case Met::answered: return "answered";
    case Met::closed: return "closed unanswered";
    case Met::unreachable: return "could not connect";
    case Met::silent: return "neither answered nor closed";
  }
  return "?";
}

// Connects to `path`, sends `request` and waits (5 s) for the first byte
// back or the end of the connection. Only system calls: a forked child of
// this threaded test runs it.
Met ask(const char* path, const string& request) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path, sizeof a.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Met::unreachable;
  // A stand-in that closed at once may leave the send refused: that is
  // its answer too, read below as the end of the connection.
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return Met::silent;
  char c = 0;
  const ssize_t got = ::recv(fd, &c, 1, 0);
  ::close(fd);
  return got == 1 ? Met::answered : Met::closed;
}

// The same, asked by a child that took `account`'s uid and gid first.
Met askAs(const passwd& account, const string& path, const string& request) {
  const uid_t uid = account.pw_uid;
  const gid_t gid = account.pw_gid;
  const pid_t child = ::fork();
  if (child < 0) return Met::unreachable;
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
      ::_exit(1);
    }
    ::_exit(static_cast<int>(ask(path.c_str(), request)));
  }
  int status = 0;
  if (!test::waitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, std::chrono::seconds(30))) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return Met::silent;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 1) << "could not take the account's uid";
  return WIFEXITED(status) ? static_cast<Met>(WEXITSTATUS(status)) : Met::silent;
}

string rpcFrame(std::uint8_t method, const string& payload) {
  const auto h = rpc_wire::encodeHeader(method, static_cast<std::uint32_t>(payload.size()));
  return string(reinterpret_cast<const char*>(h.data()), h.size()) + payload;
}

struct Row {
  const char* kind;
  // Starts the stand-in in `dir`; its socket's path goes to `path`, and the
  // stand-in lives as long as what is returned.
  std::function<std::shared_ptr<void>(const string& dir, string& path)> start;
  string request;
};

TEST(StandInPeers, AnotherAccountIsClosedUnreadAndThisAccountIsServed) {
  const passwd* account = ::geteuid() == 0 ? ::getpwnam("kel-test") : nullptr;
  if (account == nullptr) GTEST_SKIP() << "needs root and the kel-test account to connect as another account";
  const passwd other = *account;
  // A stand-in may still be writing the rest of its answer when the client
  // has closed, once it read the first byte: that write fails, and kills
  // nobody.
  struct IgnoredSigpipe {
    struct sigaction before {};
    IgnoredSigpipe() {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      ::sigaction(SIGPIPE, &ignore, &before);
    }
    ~IgnoredSigpipe() { ::sigaction(SIGPIPE, &before, nullptr); }
  } ignored_sigpipe;

  const string version = rpcFrame(7, "{}");
  const auto info = ipc::encodeHeader(ipc::Tag::Info, 0);
  const Row rows[] = {
      {"daemon answering every frame",
       [](const string& dir, string& path) {
         path = dir + "/kel.sock";
         return std::make_shared<test::AnsweringDaemon>(path, "{}");
       },
       version},
      {"scripted RPC daemon",
       [](const string& dir, string& path) {
         path = dir + "/kel.sock";
         return std::make_shared<test::FakeRpcDaemon>(
             path, [](std::uint8_t, const string&) -> std::optional<string> { return "{}"; });
       },
       version},
      {"SSH owner service",
       [](const string& dir, string& path) {
         path = dir + "/ssh-owner.sock";
         return std::make_shared<test::FakeOwner>(path);
       },
       rpcFrame(7, R"({"request_id":1})")},
      {"owner client's scripted socket",
       [](const string& dir, string& path) {
         path = dir + "/kel.sock";
         return std::make_shared<ssh::test::ScriptedSocket>(path);
       },
       version},
      {"session host",
       [](const string& dir, string& path) {
         path = dir + "/s1";
         return std::make_shared<test::FakeSessionHost>(path, test::FakeSessionHost::Options{});
       },
       string(info.data(), info.size())},
      {"program status probe's host",
       [](const string& dir, string& path) {
         path = dir + "/p1";
         return std::make_shared<test::ProgramProbeHost>(path, [](std::string_view) { return string("ok"); });
       },
       test::programProbeFrame(1, string(49, 'r'))},
      {"upstream SSH agent",
       [](const string& dir, string& path) {
         path = dir + "/agent.sock";
         return std::make_shared<test::FakeAgent>(path, test::FakeAgent::Kind::answer);
       },
       string(52, '\0')},
      {"home agent route",
       [](const string& dir, string& path) {
         path = dir + "/a/r.sock";
         return std::make_shared<test::FakeRoute>(dir, "{}");
       },
       string("\0\0\0\2{}", 6)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    test::TempDir dir;
    string path;
    const auto standin = row.start(dir.path(), path);
    // Only the peer check stands between the other account and the socket.
    for (const string& d : {dir.path(), dir.path() + "/a"}) ::chmod(d.c_str(), 0755);
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0) << path;

    EXPECT_EQ(name(askAs(other, path, row.request)), name(Met::closed));
    EXPECT_EQ(name(ask(path.c_str(), row.request)), name(Met::answered));
  }
}

// Whether a dial gave a connection; it is closed again.
bool opened(int fd) {
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// A client that took a stranger's listener for kel's would read its answers
// as the daemon's or the host's.
TEST(StandInPeers, TheTestsClientsLeaveAListenerOfAnotherAccountUnconnected) {
  const struct {
    const char* client;
    std::function<bool(const string& path)> connected;
  } rows[] = {
      {"RPC client", [](const string& path) { return test::RpcClient(path).ok(); }},
      {"session host client", [](const string& path) { return test::HostClient(path).ok(); }},
      {"session host connection", [](const string& path) { return test::HostConn(path).ok(); }},
      {"SSH owner service client", [](const string& path) { return ssh::test::WireClient(path).ok(); }},
      {"desktop app stand-in", [](const string& path) { return test::FakeControlApp(path).connected(); }},
      {"served home's daemon client", [](const string& path) { return opened(test::ServedDaemon::dial(path)); }},
      {"home agent source", [](const string& path) { return opened(test::dialUnix(path)); }},
      {"agent client", [](const string& path) { return opened(test::connectTo(path)); }},
  };
  test::TempDir dir;
  const string path = dir.file("s");
  test::StrangerSocket stranger(path);
  if (!stranger.available()) GTEST_SKIP() << "needs root to listen as another account";
  for (const auto& row : rows) EXPECT_FALSE(row.connected(path)) << row.client;
  EXPECT_EQ(stranger.bytesSoFar(), 0);
  // A listener of this account is reached by each.
  test::FakeSessionHost own(dir.file("own"), test::FakeSessionHost::Options{});
  for (const auto& row : rows) EXPECT_TRUE(row.connected(dir.file("own"))) << row.client;
}

}  // namespace kel::standin_peers_test
