// The serving agent binding on a real socket: local answers with no
// upstream, relaying to a declared real ssh-agent, declarations with their
// probes and refusals, the relay limits, frame checks and the peer check.
// The test drives the binding's poll-and-service turns itself, as the
// session host's loop does.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <variant>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent_binding.h"
#include "agent/agent_path.h"
#include "agent/agent_retained.h"
#include "agent/agent_state.h"
#include "agent/host_signing_policy.h"
#include "support/fake_route.h"
#include "support/own_peer.h"
#include "support/real_ssh_agent.h"
#include "support/stderr_capture.h"
#include "support/temp_home.h"

namespace kel {
namespace agent_binding_test {

using agent_binding::Binding;
using agent_binding::BirthRequest;
using agent_binding::Standing;

const std::string kIdentitiesRequest("\0\0\0\1\x0b", 5);
const std::string kSignRequest("\0\0\0\5\x0d\0\0\0\0", 9);

std::size_t countIn(const std::string& hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

int connectTo(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

// An agent socket whose connections are never accepted, so never answered:
// a relay to it that forwarded a request waits on it.
struct UnansweringAgent {
  explicit UnansweringAgent(std::string p) : path(std::move(p)) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 128) == 0;
  }
  ~UnansweringAgent() { ::close(fd); }
  std::string path;
  int fd = -1;
  bool ok = false;
};

class BindingTest : public ::testing::Test {
 protected:
  std::unique_ptr<Binding> bind(Standing standing = Standing::allowed, const std::string& handle = "s1") {
    BirthRequest req;
    req.standing = standing;
    auto start = agent_binding::prepareStart(dir_.path(), handle, &req);
    EXPECT_TRUE(start) << errorName(start.error());
    if (!start) return nullptr;
    agent_binding::Birth birth;
    birth.standing = standing;
    return std::make_unique<Binding>(start->listener_fd, dir_.path(), handle, start->path, birth);
  }
  std::string sock(const std::string& handle = "s1") const { return dir_.path() + "/agent/" + handle + ".sock"; }
  // Every one of the 64 ordinary relays held by a connection waiting on its
  // request's answer from `agent`, declared by client `client`.
  std::vector<int> holdSpeaking(Binding& b, const UnansweringAgent& agent, int client) {
    std::vector<int> held;
    EXPECT_TRUE(agent.ok);
    EXPECT_TRUE(b.declare(client, agent.path));
    EXPECT_TRUE(turnUntil(b, [&] { return b.activeUpstream() == agent.path; }));
    for (int i = 0; i < 64; ++i) {
      held.push_back(connectTo(sock()));
      EXPECT_EQ(::send(held.back(), kIdentitiesRequest.data(), kIdentitiesRequest.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(kIdentitiesRequest.size()));
    }
    EXPECT_TRUE(turnUntil(b, [&] { return b.relayCount() == 64; }));
    // Each request has gone on to the agent.
    for (int i = 0; i < 20; ++i) turn(b);
    return held;
  }

  // One loop turn of the binding.
  static void turn(Binding& b, int ms = 5) {
    std::vector<pollfd> fds;
    b.appendPollFds(fds);
    ::poll(fds.data(), fds.size(), ms);
    b.service(fds);
  }
  static bool turnUntil(Binding& b, const std::function<bool()>& done, int budget_ms = 10000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(budget_ms);
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      turn(b);
    }
    return done();
  }
  // Sends `request` on `fd` and turns the binding until `want` bytes came
  // back or the connection closed; what came back.
  static std::string exchange(Binding& b, int fd, const std::string& request, std::size_t want,
                              bool* closed = nullptr) {
    if (!request.empty()) {
      EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    }
    std::string got;
    bool eof = false;
    turnUntil(b, [&] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
          got.append(buf, static_cast<std::size_t>(n));
          continue;
        }
        if (n == 0) eof = true;
        break;
      }
      return eof || got.size() >= want;
    });
    if (closed) *closed = eof;
    return got;
  }
  // Runs `cmd` (a shell line) in a child while the binding serves; its
  // exit status and output.
  static std::pair<int, std::string> run(Binding& b, const std::string& cmd) {
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    std::string text;
    int status = -1;
    turnUntil(b, [&] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
      return ::waitpid(pid, &status, WNOHANG) == pid;
    }, 20000);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
  }

  test::ShortDir dir_;
  test::LogLevelGuard level_{log_sink::Level::info};
};

TEST_F(BindingTest, TheSocketIsPrivateAndGoesWithTheBinding) {
  auto b = bind();
  ASSERT_TRUE(b);
  struct stat st {}, dir {};
  ASSERT_EQ(::stat(sock().c_str(), &st), 0);
  ASSERT_EQ(::stat((dir_.path() + "/agent").c_str(), &dir), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
  b.reset();
  EXPECT_NE(::stat(sock().c_str(), &st), 0);
}

TEST_F(BindingTest, AnAgentDirectoryThatIsNotOursIsRefused) {
  ASSERT_EQ(::symlink("/tmp", (dir_.path() + "/agent").c_str()), 0);
  BirthRequest req;
  EXPECT_EQ(agent_binding::prepareStart(dir_.path(), "s1", &req).error(), Error::AccessDenied);
}

TEST_F(BindingTest, WithNoUpstreamIdentitiesAreEmptyAndEverythingElseFails) {
  auto b = bind();
  ASSERT_TRUE(b);
  test::StderrCapture cap;
  const int fd = connectTo(sock());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(exchange(*b, fd, kIdentitiesRequest, 9), std::string(agent_binding::kEmptyIdentities));
  EXPECT_EQ(exchange(*b, fd, kSignRequest, 5), std::string(agent_binding::kFailureAnswer));
  // Two requests in one write get two answers, in order.
  EXPECT_EQ(exchange(*b, fd, kSignRequest + kIdentitiesRequest, 14),
            std::string(agent_binding::kFailureAnswer) + std::string(agent_binding::kEmptyIdentities));
  ::close(fd);
  EXPECT_TRUE(turnUntil(*b, [&] { return b->relayCount() == 0; }));
  const std::string text = cap.finish();
  EXPECT_EQ(countIn(text, "agent no_client handle=s1 reason=no declarer attached"), 1u) << text;
}

TEST_F(BindingTest, ADeclaredAgentServesItsKeysAndTheLastDeclarerLeavingEndsIt) {
  test::RealSshAgent agent(dir_.file("a.sock"));
  ASSERT_TRUE(agent.ready());
  ASSERT_TRUE(agent.addNewKey(dir_.file("k")));
  auto b = bind();
  ASSERT_TRUE(b);
  test::StderrCapture cap;
  ASSERT_TRUE(b->declare(40, agent.path()));
  ASSERT_TRUE(turnUntil(*b, [&] { return b->activeUpstream() == agent.path(); }));
  auto [code, out] = run(*b, "SSH_AUTH_SOCK='" + sock() + "' ssh-add -l");
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("ECDSA"), std::string::npos) << out;
  // Withdrawn by the client leaving: back to no agent.
  const int live[] = {41};
  b->retainClients(live);
  EXPECT_EQ(b->declarationCount(), 0u);
  auto [code2, out2] = run(*b, "SSH_AUTH_SOCK='" + sock() + "' ssh-add -l");
  EXPECT_EQ(code2, 1) << out2;
  EXPECT_NE(out2.find("The agent has no identities."), std::string::npos) << out2;
  const std::string text = cap.finish();
  EXPECT_NE(text.find("agent upstream handle=s1 winner=" + agent.path() + " declarers=1"), std::string::npos) << text;
}

TEST_F(BindingTest, TheLaterDeclarationWinsAndTheEarlierTakesOverWhenItGoes) {
  test::RealSshAgent first(dir_.file("a1.sock")), second(dir_.file("a2.sock"));
  ASSERT_TRUE(first.ready() && second.ready());
  auto b = bind();
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->declare(40, first.path()));
  ASSERT_TRUE(b->declare(41, second.path()));
  ASSERT_TRUE(turnUntil(*b, [&] { return b->probeCount() == 0; }));
  EXPECT_EQ(b->activeUpstream(), second.path());
  b->forget(41);
  // The earlier one is probed again before it serves.
  EXPECT_EQ(b->activeUpstream(), std::nullopt);
  ASSERT_TRUE(turnUntil(*b, [&] { return b->activeUpstream() == first.path(); }));
}

TEST_F(BindingTest, DeclaringTheOwnSocketOrAStrangersIsRefusedAndDropsOnlyThatClient) {
  test::RealSshAgent agent(dir_.file("a.sock"));
  ASSERT_TRUE(agent.ready());
  auto b = bind();
  ASSERT_TRUE(b);
  test::StderrCapture cap;
  ASSERT_TRUE(b->declare(40, agent.path()));
  ASSERT_TRUE(b->declare(41, agent.path()));
  ASSERT_TRUE(turnUntil(*b, [&] { return b->probeCount() == 0; }));
  ASSERT_TRUE(b->declare(41, sock()));
  EXPECT_EQ(b->declarationCount(), 1u);
  EXPECT_TRUE(turnUntil(*b, [&] { return b->activeUpstream() == agent.path(); }));
  // A symbolic link to an agent socket of ours is followed.
  const std::string link = dir_.file("link.sock");
  ASSERT_EQ(::symlink(agent.path().c_str(), link.c_str()), 0);
  ASSERT_TRUE(b->declare(42, link));
  EXPECT_EQ(b->declarationCount(), 2u);
  ASSERT_TRUE(b->declare(42, dir_.file("absent.sock")));
  ASSERT_TRUE(b->declare(43, "/etc/passwd"));
  EXPECT_EQ(b->declarationCount(), 1u);
  const std::string text = cap.finish();
  EXPECT_NE(text.find("agent declaration refused handle=s1 reason=self upstream=" + sock()), std::string::npos) << text;
  EXPECT_NE(text.find("agent declaration refused handle=s1 reason=wrong_owner upstream=" + dir_.file("absent.sock")),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("reason=wrong_owner upstream=/etc/passwd"), std::string::npos) << text;
}

TEST_F(BindingTest, AnUpstreamThatLeadsBackHereIsALoop) {
  // Shell s2 declares s1's socket, and s1 declares s2's: each one's probe
  // comes back through its own listener.
  auto one = bind(Standing::allowed, "s1");
  auto two = bind(Standing::allowed, "s2");
  ASSERT_TRUE(one && two);
  test::StderrCapture cap;
  ASSERT_TRUE(two->declare(40, sock("s1")));
  // s2's probe reached s1, which has no agent and answers: no loop.
  ASSERT_TRUE(turnUntil(*two, [&] {
    turn(*one);
    return two->activeUpstream().has_value();
  }));
  ASSERT_TRUE(one->declare(40, sock("s2")));
  ASSERT_TRUE(turnUntil(*one, [&] {
    turn(*two);
    return one->declarationCount() == 0;
  }));
  const std::string text = cap.finish();
  EXPECT_NE(text.find("agent declaration refused handle=s1 reason=loop upstream=" + sock("s2")), std::string::npos)
      << text;
}

TEST_F(BindingTest, InvalidFramesOnADeclaredRouteCloseTheRelay) {
  test::RealSshAgent agent(dir_.file("a.sock"));
  ASSERT_TRUE(agent.ready());
  auto b = bind();
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->declare(40, agent.path()));
  ASSERT_TRUE(turnUntil(*b, [&] { return b->activeUpstream().has_value(); }));
  for (const std::string& head : {std::string("\0\0\0\0\x0b", 5), std::string("\0\x04\0\x01\x0b", 5)}) {
    test::StderrCapture cap;
    const int fd = connectTo(sock());
    bool closed = false;
    EXPECT_EQ(exchange(*b, fd, head, 1, &closed), "");
    EXPECT_TRUE(closed);
    ::close(fd);
    EXPECT_NE(cap.finish().find("agent relay closed handle=s1 reason=frame_invalid"), std::string::npos);
  }
}

// Relays that wait on their agent's answer never give way: beyond 64 of
// them, two more are probe-only and the next is refused.
TEST_F(BindingTest, BeyondSixtyFourRelaysTwoAreProbeOnlyAndTheNextIsRefused) {
  auto b = bind();
  ASSERT_TRUE(b);
  UnansweringAgent agent(dir_.file("mute.sock"));
  std::vector<int> held = holdSpeaking(*b, agent, 40);
  test::StderrCapture cap;
  const int r1 = connectTo(sock()), r2 = connectTo(sock()), r3 = connectTo(sock());
  // The two probe-only relays are not counted as ordinary ones.
  ASSERT_TRUE(turnUntil(*b, [&] { return cap.text().find("relays_max") != std::string::npos; }));
  EXPECT_EQ(b->relayCount(), 64u);
  // A probe-only relay answers failure, even to request-identities.
  EXPECT_EQ(exchange(*b, r1, kIdentitiesRequest, 5), std::string(agent_binding::kFailureAnswer));
  bool closed = false;
  exchange(*b, r3, "", 1, &closed);
  EXPECT_TRUE(closed);
  EXPECT_NE(cap.finish().find("agent relay refused handle=s1 reason=relays_max"), std::string::npos);
  for (int fd : held) ::close(fd);
  for (int fd : {r1, r2, r3}) ::close(fd);
}

TEST_F(BindingTest, APeerOfAnotherAccountIsClosedUnread) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another account";
  auto b = bind();
  ASSERT_TRUE(b);
  // Opened up so that the other account can reach the socket at all: the
  // peer check must still turn it away.
  ASSERT_EQ(::chmod((dir_.path()).c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir_.path() + "/agent").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(sock().c_str(), 0666), 0);
  test::StderrCapture cap;
  auto [code, out] = run(*b, "exec setpriv --reuid=65534 --regid=65534 --clear-groups env SSH_AUTH_SOCK='" + sock() +
                                 "' ssh-add -l");
  EXPECT_NE(code, 0) << out;
  EXPECT_EQ(out.find("The agent has no identities."), std::string::npos) << out;
  EXPECT_EQ(b->relayCount(), 0u);
  EXPECT_NE(cap.finish().find("agent relay refused handle=s1 reason=wrong_peer uid=65534"), std::string::npos);
}

TEST_F(BindingTest, BornWithoutStandingSourcesItStillHonoursDeclarations) {
  test::RealSshAgent agent(dir_.file("a.sock"));
  ASSERT_TRUE(agent.ready());
  ASSERT_TRUE(agent.addNewKey(dir_.file("k")));
  test::StderrCapture cap;
  auto b = bind(Standing::denied);
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->enableHomeRoute("s1.g1", "boot~1"));
  auto [code, out] = run(*b, "SSH_AUTH_SOCK='" + sock() + "' ssh-add -l");
  EXPECT_EQ(code, 1) << out;
  EXPECT_NE(out.find("The agent has no identities."), std::string::npos) << out;
  ASSERT_TRUE(b->declare(40, agent.path()));
  ASSERT_TRUE(turnUntil(*b, [&] { return b->activeUpstream().has_value(); }));
  auto [code2, out2] = run(*b, "SSH_AUTH_SOCK='" + sock() + "' ssh-add -l");
  EXPECT_EQ(code2, 0) << out2;
  EXPECT_NE(cap.finish().find("agent standing sources denied handle=s1 reason=KEL_AGENT=none at birth; declarations "
                              "still honored"),
            std::string::npos);
}

// A shell whose start refused the agent takes none from any client, with
// or without standing sources, the refusal crossing the birth bytes the
// loop adopts; the same declaration serves a shell born without it.
TEST_F(BindingTest, BornRefusingTheAgentItTakesNoDeclaredAgent) {
  test::RealSshAgent agent(dir_.file("a.sock"));
  ASSERT_TRUE(agent.ready());
  ASSERT_TRUE(agent.addNewKey(dir_.file("k")));
  struct Case {
    Standing standing;
    bool refused;
  };
  for (const Case c : {Case{Standing::allowed, true}, Case{Standing::denied, true}, Case{Standing::allowed, false}}) {
    SCOPED_TRACE(std::string(c.standing == Standing::allowed ? "allowed" : "denied") +
                 (c.refused ? " refused" : " not refused"));
    test::StderrCapture cap;
    BirthRequest req;
    req.standing = c.standing;
    req.agent_refused = c.refused;
    // A start that forwarded the agent says so in the birth bytes too; a
    // refusing one never forwarded.
    req.agent_forwarded = true;
    auto start = agent_binding::prepareStart(dir_.path(), "s1", &req);
    ASSERT_TRUE(start) << errorName(start.error());
    auto birth = agent_binding::decodeBirth(start->birth);
    ASSERT_TRUE(birth);
    EXPECT_EQ(birth->agent_refused, c.refused);
    EXPECT_EQ(birth->agent_forwarded, !c.refused);
    EXPECT_EQ(birth->standing, c.standing);
    auto b = std::make_unique<Binding>(start->listener_fd, dir_.path(), "s1", start->path, *birth);
    // Its state answer says so (a client asks before it forwards the agent
    // to the shell's host), and reads back.
    const std::string state = b->stateResponse(agent_state::kQuery, 1);
    EXPECT_EQ(state.find(R"("start_refused":true)") != std::string::npos, c.refused) << state;
    auto answer = agent_state::parseDaemonAnswer(agent_state::kTag, state);
    ASSERT_TRUE(answer && *answer) << state;
    EXPECT_EQ((*answer)->capability.start_refused, c.refused);
    ASSERT_TRUE(b->declare(40, agent.path()));
    if (c.refused) {
      EXPECT_EQ(b->declarationCount(), 0u);
      auto [code, out] = run(*b, "SSH_AUTH_SOCK='" + sock() + "' ssh-add -l");
      EXPECT_EQ(code, 1) << out;
      EXPECT_NE(out.find("The agent has no identities."), std::string::npos) << out;
      EXPECT_FALSE(b->activeUpstream().has_value());
      EXPECT_NE(cap.finish().find("agent declaration refused handle=s1 reason=start_refused upstream=" +
                                  agent.path()),
                std::string::npos);
    } else {
      ASSERT_TRUE(turnUntil(*b, [&] { return b->activeUpstream().has_value(); }));
      auto [code, out] = run(*b, "SSH_AUTH_SOCK='" + sock() + "' ssh-add -l");
      EXPECT_EQ(code, 0) << out;
    }
  }
}

TEST_F(BindingTest, AManagedShellWithNoBrokerAndNoClientGetsOneFailure) {
  auto b = bind();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->enableHomeRoute("s2.g1", "boot~1").error(), Error::BackingMismatch);
  EXPECT_EQ(b->enableHomeRoute("s1.g1", std::string(129, 'e')).error(), Error::InvalidBacking);
  ASSERT_TRUE(b->enableHomeRoute("s1.g1", "boot~1"));
  auto [code, out] = run(*b, "SSH_AUTH_SOCK='" + sock() + "' ssh-add -l");
  EXPECT_EQ(code, 1) << out;
  EXPECT_NE(out.find("agent refused operation"), std::string::npos) << out;
  // One failure, then the relay is closed.
  const int fd = connectTo(sock());
  bool closed = false;
  EXPECT_EQ(exchange(*b, fd, kIdentitiesRequest + kIdentitiesRequest, 6, &closed),
            std::string(agent_binding::kFailureAnswer));
  EXPECT_TRUE(closed);
  ::close(fd);
}


// A host agent that answers each request-identities frame with no keys,
// and notes whether a second request arrived before its first answer.
class PacedAgent {
 public:
  explicit PacedAgent(const std::string& path) : fd_(listenOn(path)) {
    thread_ = std::thread([this] {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      if (test::closedAsStranger(c)) return;
      for (int round = 0; round < 2; ++round) {
        std::string got;
        while (got.size() < 5) {
          pollfd q{c, POLLIN, 0};
          if (::poll(&q, 1, 10000) <= 0) break;
          char buf[64];
          const ssize_t n = ::read(c, buf, 5 - got.size());
          if (n <= 0) break;
          got.append(buf, static_cast<std::size_t>(n));
        }
        if (round == 0) {
          pollfd q{c, POLLIN, 0};
          early_ = ::poll(&q, 1, 300) > 0;
        }
        (void)!::write(c, agent_binding::kEmptyIdentities.data(), agent_binding::kEmptyIdentities.size());
      }
      ::close(c);
    });
  }
  ~PacedAgent() {
    thread_.join();
    ::close(fd_);
  }
  bool early() const { return early_; }

 private:
  static int listenOn(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    ::unlink(path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    return fd;
  }
  int fd_;
  std::thread thread_;
  std::atomic<bool> early_{false};
};

host_signing_policy::Snapshot enabledPolicy(const std::string& home, const std::string& socket) {
  host_signing_policy::Snapshot s;
  s.home = home;
  s.status = host_signing_policy::Snapshot::Status::enabled;
  s.agent_socket = socket;
  return s;
}

TEST_F(BindingTest, TheHostPolicyAgentSignsThroughTheFilterOneRequestAtATime) {
  test::RealSshAgent agent(dir_.file("host.sock"));
  ASSERT_TRUE(agent.ready());
  ASSERT_TRUE(agent.addNewKey(dir_.file("k")));
  BirthRequest req;
  req.standing = Standing::allowed;
  auto start = agent_binding::prepareStart(dir_.path(), "s1", &req);
  ASSERT_TRUE(start);
  agent_binding::Birth birth;
  birth.standing = Standing::allowed;
  Binding b(start->listener_fd, dir_.path(), "s1", start->path, birth, enabledPolicy(dir_.path(), agent.path()));
  auto [code, out] = run(b, "SSH_AUTH_SOCK='" + sock() + "' ssh-add -l");
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("ECDSA"), std::string::npos) << out;
  // Adding a key is refused here with one failure, and the relay closes.
  const int fd = connectTo(sock());
  bool closed = false;
  EXPECT_EQ(exchange(b, fd, std::string("\0\0\0\5\x11\0\0\0\0", 9), 6, &closed),
            std::string(agent_binding::kFailureAnswer));
  EXPECT_TRUE(closed);
  ::close(fd);
  // With no declaration, the policy's agent is what a new connection gets.
  EXPECT_EQ(b.select({}).kind, agent_binding::Choice::Kind::host_policy);
}

TEST_F(BindingTest, ARestrictedRouteForwardsASecondRequestOnlyAfterTheFirstReply) {
  PacedAgent paced(dir_.file("paced.sock"));
  BirthRequest req;
  req.standing = Standing::allowed;
  auto start = agent_binding::prepareStart(dir_.path(), "s1", &req);
  ASSERT_TRUE(start);
  agent_binding::Birth birth;
  birth.standing = Standing::allowed;
  Binding b(start->listener_fd, dir_.path(), "s1", start->path, birth,
            enabledPolicy(dir_.path(), dir_.file("paced.sock")));
  const int fd = connectTo(sock());
  EXPECT_EQ(exchange(b, fd, kIdentitiesRequest + kIdentitiesRequest, 18),
            std::string(agent_binding::kEmptyIdentities) + std::string(agent_binding::kEmptyIdentities));
  ::close(fd);
  EXPECT_FALSE(paced.early());
}

TEST_F(BindingTest, WithAPolicyFileAnAgentThatCannotBeDialledGetsOneFailure) {
  // A declared socket nobody listens on any more: admitted (its probe
  // cannot tell), then every connection finds it gone.
  const std::string stale = dir_.file("stale.sock");
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, stale.data(), stale.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  BirthRequest req;
  req.standing = Standing::allowed;
  auto start = agent_binding::prepareStart(dir_.path(), "s1", &req);
  ASSERT_TRUE(start);
  host_signing_policy::Snapshot disabled;
  disabled.home = dir_.path();
  disabled.status = host_signing_policy::Snapshot::Status::disabled;
  Binding b(start->listener_fd, dir_.path(), "s1", start->path, {}, disabled);
  ASSERT_TRUE(b.declare(40, stale));
  ASSERT_TRUE(turnUntil(b, [&] { return b.activeUpstream() == stale; }));
  const int fd = connectTo(sock());
  bool closed = false;
  EXPECT_EQ(exchange(b, fd, kIdentitiesRequest, 9, &closed), std::string(agent_binding::kFailureAnswer));
  EXPECT_TRUE(closed);
  ::close(fd);
}

TEST_F(BindingTest, StateAnswersByQueryVersionWithEveryKeyInOrder) {
  auto b = bind();
  ASSERT_TRUE(b);
  const std::string v3 = b->stateResponse(agent_state::kQuery, 1);
  static constexpr std::string_view kKeys[] = {
      "authority", "creator_grant", "retained_grant_relays", "path", "upstream", "declarers", "clients", "version",
      "handle", "relays", "admission", "host_policy", "retained_host_relays", "retained_declared_relays",
      "retained_home_relays", "pending_declarations", "home_agent", "opted_out", "provider", "provider_path",
      "refused", "key_record"};
  std::size_t at = 0;
  for (auto key : kKeys) {
    const auto found = v3.find("\"" + std::string(key) + "\":", at);
    ASSERT_NE(found, std::string::npos) << key << " in " << v3;
    at = found;
  }
  auto parsed = agent_state::parseDaemonAnswer(agent_state::kTag, v3);
  ASSERT_TRUE(parsed && *parsed) << v3;
  EXPECT_EQ((*parsed)->path, sock());
  EXPECT_EQ((*parsed)->capability.source, agent_state::Source::none);
  EXPECT_TRUE(std::holds_alternative<agent_state::HomeUnsupported>(*(*parsed)->capability.home_agent));
  // Version 2 has no home agent fields; other queries get nothing.
  const std::string v2 = b->stateResponse(R"({"version":2})", 1);
  EXPECT_NE(v2.find(R"("home_agent":null,"opted_out":null)"), std::string::npos) << v2;
  for (const std::string& q : {std::string(R"({"version":2,"authority":"home-and-grant-v1"})"),
                               std::string(R"({"version":4})"), std::string(R"({"version":3,"x":1})"),
                               std::string(R"({"authority":"home-and-grant-v1"})"), std::string(R"({"version":-3})"),
                               std::string(R"([3])")})
    EXPECT_EQ(b->stateResponse(q, 1), "") << q;
  std::string longest = R"({"version":3)";
  longest += std::string(agent_binding::kStateQueryMax - longest.size() - 1, ' ') + "}";
  EXPECT_NE(b->stateResponse(longest, 1), "");
  EXPECT_EQ(b->stateResponse(longest.substr(0, longest.size() - 1) + " }", 1), "");
  // A refusal is reported.
  ASSERT_TRUE(b->declare(40, sock()));
  EXPECT_NE(b->stateResponse(agent_state::kQuery, 1).find(R"("refused":{"reason":"self","upstream":")" + sock()),
            std::string::npos);
}

// The key a managed shell serves is mirrored into "<handle>.key" and follows
// the selection: written for the active declaration, withdrawn whole when
// its client leaves, left alone once the host is ending, and revived by a
// successor born on the same socket.
TEST_F(BindingTest, TheServedKeyIsMirroredWithdrawnFrozenAndRevived) {
  test::RealSshAgent agent(dir_.file("a.sock"));
  ASSERT_TRUE(agent.ready());
  ASSERT_TRUE(agent.addNewKey(dir_.file("k")));
  const std::string key = *agent_path::recordPath(dir_.path(), "s1", ".key");
  const std::string gone = key + ".void";
  auto present = [](const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
  };
  auto b = bind();
  ASSERT_TRUE(b);
  // Without its backing and creation epoch a shell keeps no record.
  ASSERT_TRUE(b->declare(40, agent.path()));
  ASSERT_TRUE(turnUntil(*b, [&] { return b->activeUpstream() == agent.path(); }));
  EXPECT_FALSE(present(key));
  ASSERT_TRUE(b->enableHomeRoute("s1.g1", "boot-a~one"));
  ASSERT_TRUE(present(key));
  struct stat st {}, sock_st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(agent.path().c_str(), &sock_st), 0);
  agent_retained::Record want;
  want.backing = "s1.g1";
  want.boot_epoch = "boot-a~one";
  want.pin.path = agent.path();
  want.pin.uid = ::geteuid();
  want.pin.dev = sock_st.st_dev;
  want.pin.ino = sock_st.st_ino;
  want.pin.origin = agent_grant::Origin::flattened_client;
  want.pin.anchor = agent_grant::Anchor::vouched;
  want.pin.source = agent_grant::KeySource::declared_client;
  EXPECT_EQ(test::readFile(key), agent_retained::encode(want));
  EXPECT_NE(b->stateResponse(agent_state::kQuery, 1).find(R"("key_record":"published")"), std::string::npos);

  // The declaring client leaves: neither the record nor its withdrawn name
  // remains.
  b->retainClients({});
  EXPECT_FALSE(present(key));
  EXPECT_FALSE(present(gone));
  EXPECT_NE(b->stateResponse(agent_state::kQuery, 0).find(R"("key_record":null)"), std::string::npos);

  // Once the host is ending, clients leaving keep the record for a
  // successor.
  ASSERT_TRUE(b->declare(41, agent.path()));
  ASSERT_TRUE(turnUntil(*b, [&] { return present(key); }));
  b->freezeKey();
  b->forget(41);
  b.reset();
  EXPECT_EQ(test::readFile(key), agent_retained::encode(want));

  // A successor of that backing in the same boot serves the same socket.
  BirthRequest req;
  req.standing = Standing::allowed;
  req.lineage = agent_retained::Predecessor{"s1.g1", "boot-a~two"};
  auto start = agent_binding::prepareStart(dir_.path(), "s1", &req);
  ASSERT_TRUE(start) << errorName(start.error());
  auto birth = agent_binding::decodeBirth(start->birth);
  ASSERT_TRUE(birth && birth->grant);
  EXPECT_EQ(birth->grant->endpoint, want.pin);
  EXPECT_EQ(birth->restored_from, "s1.g1");
  Binding successor(start->listener_fd, dir_.path(), "s1", start->path, *birth);
  EXPECT_EQ(successor.grantState(), agent_binding::GrantState::active);
}

TEST_F(BindingTest, ARecordThatCannotBeWrittenIsReportedOnce) {
  test::RealSshAgent one(dir_.file("a1.sock")), two(dir_.file("a2.sock"));
  ASSERT_TRUE(one.ready() && two.ready());
  auto b = bind();
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->enableHomeRoute("s1.g1", "boot-a~one"));
  // A directory where the record goes.
  ASSERT_EQ(::mkdir((*agent_path::recordPath(dir_.path(), "s1", ".key")).c_str(), 0700), 0);
  test::StderrCapture cap;
  ASSERT_TRUE(b->declare(40, one.path()));
  ASSERT_TRUE(turnUntil(*b, [&] { return b->activeUpstream() == one.path(); }));
  ASSERT_TRUE(b->declare(41, two.path()));
  ASSERT_TRUE(turnUntil(*b, [&] { return b->activeUpstream() == two.path(); }));
  EXPECT_FALSE(b->key().published);
  const std::string text = cap.finish();
  EXPECT_EQ(countIn(text, "agent key publish failed handle=s1 err="), 1u) << text;
}

// An agent that answers each connection's first frame with a success
// message and closes it, recording the frames it was sent.
class RecordingAgent {
 public:
  explicit RecordingAgent(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    path_ = path;
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        if (test::closedAsStranger(c)) continue;
        std::string got;
        for (;;) {
          pollfd q{c, POLLIN, 0};
          if (::poll(&q, 1, 5000) <= 0) break;
          char buf[256];
          const ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          got.append(buf, static_cast<std::size_t>(n));
          if (got.size() >= 4 && got.size() >= 4 + agent_binding::frameLength(got)) break;
        }
        {
          std::lock_guard l(mu_);
          frames_.push_back(got);
        }
        (void)!::write(c, "\0\0\0\1\x06", 5);
        ::close(c);
      }
    });
  }
  ~RecordingAgent() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  std::vector<std::string> frames() {
    std::lock_guard l(mu_);
    return frames_;
  }

 private:
  int fd_ = -1;
  std::string path_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> frames_;
};

// Beyond the relay limit a route probe from another shell is still carried
// on to this shell's agent, so a loop through a busy shell is seen.
TEST_F(BindingTest, AProbeOnlyRelayCarriesAnotherShellsRouteProbeToItsAgent) {
  auto b = bind();
  ASSERT_TRUE(b);
  UnansweringAgent mute(dir_.file("mute.sock"));
  std::vector<int> held = holdSpeaking(*b, mute, 39);
  RecordingAgent agent(dir_.file("rec.sock"));
  ASSERT_TRUE(b->declare(40, agent.path()));
  ASSERT_TRUE(turnUntil(*b, [&] { return b->activeUpstream() == agent.path(); }));
  const int fd = connectTo(sock());
  std::array<char, 16> nonce{};
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<char>(0xA0 + i);
  const auto frame = agent_binding::routeProbeFrame(nonce);
  const std::string probe(frame.data(), frame.size());
  bool closed = false;
  // The agent's own answer comes back, not a local failure, then the end.
  EXPECT_EQ(exchange(*b, fd, probe + kIdentitiesRequest, 6, &closed), std::string("\0\0\0\1\x06", 5));
  EXPECT_TRUE(closed);
  const auto frames = agent.frames();
  EXPECT_NE(std::find(frames.begin(), frames.end(), probe), frames.end());
  ::close(fd);
  for (int h : held) ::close(h);
}

// While its own probes are out, a relay whose exchange ended is kept as a
// probe-only tail (failures, and the session-bind extension does not end
// it) until the last probe's deadline.
TEST_F(BindingTest, ARelayWhoseExchangeEndedIsKeptAsATailWhileProbesAreOut) {
  // An agent that never answers: its declaration's probe runs to its end.
  const std::string silent = dir_.file("silent.sock");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, silent.data(), silent.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  BirthRequest req;
  req.standing = Standing::allowed;
  auto start = agent_binding::prepareStart(dir_.path(), "s1", &req);
  ASSERT_TRUE(start);
  host_signing_policy::Snapshot disabled;
  disabled.home = dir_.path();
  disabled.status = host_signing_policy::Snapshot::Status::disabled;
  agent_binding::Birth birth;
  birth.standing = Standing::allowed;
  Binding b(start->listener_fd, dir_.path(), "s1", start->path, birth, disabled);
  ASSERT_TRUE(b.declare(40, silent));
  ASSERT_EQ(b.probeCount(), 1u);
  const int fd = connectTo(sock());
  bool closed = false;
  // No usable agent while the declaration is pending: one failure, and
  // the connection stays.
  EXPECT_EQ(exchange(b, fd, kIdentitiesRequest, 5, &closed), std::string(agent_binding::kFailureAnswer));
  EXPECT_FALSE(closed);
  const std::string bind_request = std::string("\0\0\0\x1d\x1b\0\0\0\x18", 9) + "session-bind@openssh.com";
  EXPECT_EQ(exchange(b, fd, bind_request, 5, &closed), std::string(agent_binding::kFailureAnswer));
  EXPECT_FALSE(closed);
  exchange(b, fd, "", 1, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(b.probeCount(), 0u);
  ::close(fd);
  ::close(listener);
}

// A managed shell's creation grant serves while the home's route says it
// does not apply; displaced by a declaring client, it resumes once that
// client leaves and the next home check says the same. A home route that
// applies keeps it displaced.
TEST_F(BindingTest, AManagedShellsGrantResumesWhereTheHomeRouteDoesNotApply) {
  test::RealSshAgent granted(dir_.file("g.sock")), declared(dir_.file("d.sock"));
  ASSERT_TRUE(granted.ready() && declared.ready());
  ASSERT_TRUE(granted.addNewKey(dir_.file("gk")));
  ASSERT_TRUE(declared.addNewKey(dir_.file("dk1")));
  ASSERT_TRUE(declared.addNewKey(dir_.file("dk2")));
  struct stat st {};
  ASSERT_EQ(::stat(granted.path().c_str(), &st), 0);
  std::atomic<bool> applies{false};
  test::FakeRoute route(dir_.path(), [&](const std::string&) {
    return applies ? std::string(R"({"version":1,"outcome":"unavailable","reason":"no_source","source":null,)"
                                 R"("enrollment_revision":0,"broker_epoch":1})")
                   : std::string(R"({"version":1,"outcome":"not_applicable","reason":"disabled","source":null,)"
                                 R"("enrollment_revision":0,"broker_epoch":1})");
  });
  BirthRequest req;
  req.standing = Standing::allowed;
  auto start = agent_binding::prepareStart(dir_.path(), "s1", &req);
  ASSERT_TRUE(start) << errorName(start.error());
  agent_binding::Birth birth;
  birth.standing = Standing::allowed;
  agent_grant::Ready ready;
  ready.endpoint.dev = st.st_dev;
  ready.endpoint.ino = st.st_ino;
  ready.endpoint.uid = ::geteuid();
  ready.endpoint.path = granted.path();
  birth.grant = ready;
  Binding b(start->listener_fd, dir_.path(), "s1", start->path, birth);
  ASSERT_TRUE(b.enableHomeRoute("s1.g1", "boot~1"));
  auto keys = [&] {
    auto [code, out] = run(b, "SSH_AUTH_SOCK='" + sock() + "' ssh-add -l");
    return code == 0 ? std::count(out.begin(), out.end(), '\n') : -code;
  };
  EXPECT_EQ(keys(), 1);
  EXPECT_EQ(b.grantState(), agent_binding::GrantState::active);

  ASSERT_TRUE(b.declare(40, declared.path()));
  ASSERT_TRUE(turnUntil(b, [&] { return b.activeUpstream() == declared.path(); }));
  EXPECT_EQ(keys(), 2);
  EXPECT_EQ(b.grantState(), agent_binding::GrantState::displaced);
  b.retainClients({});
  ASSERT_TRUE(turnUntil(b, [&] { return b.grantState() == agent_binding::GrantState::active; }, 15000))
      << static_cast<int>(b.grantState());
  EXPECT_EQ(keys(), 1);

  // Where the home route applies, a client leaving does not bring the
  // grant back: the route serves (here it cannot, so one failure).
  applies = true;
  ASSERT_TRUE(b.declare(41, declared.path()));
  ASSERT_TRUE(turnUntil(b, [&] { return b.activeUpstream() == declared.path(); }));
  b.retainClients({});
  EXPECT_EQ(keys(), -1);
  EXPECT_NE(b.grantState(), agent_binding::GrantState::active);
}

// A forwarding shell (its start forwarded the agent over a connection kept
// for it) whose start's agent went with that connection, and that an
// attach then brought an agent again, keeps the agent of that attach once
// it leaves, provided that agent is one sshd forwarded; a start's agent
// that still stands serves again, and a shell born without a grant has no
// agent once its client is gone. Any other shell (a local one started from
// an SSH login) keeps nothing of a client that leaves, and a client that
// only withdraws its declaration leaves nothing behind in any shell.
TEST_F(BindingTest, AClientLeavingAShellWhoseStartsAgentWentLeavesItsForwardedAgent) {
  struct Case {
    const char* name;
    bool forwarded_start;
    bool born_with_grant;
    bool starts_agent_goes;
    bool declared_by_sshd;  // at a place sshd forwards agents to
    int keys_after;         // what ssh-add -l lists once the client left; 0: no agent
  };
  const Case cases[] = {
      {"start's agent gone, forwarded agent declared", true, true, true, true, 2},
      {"start's agent stands", true, true, false, true, 1},
      {"start's agent gone, a console agent declared", true, true, true, false, 0},
      {"born without a grant", true, false, false, true, 0},
      {"not a forwarding start, start's agent gone", false, true, true, true, 0},
  };
  int n = 0;
  // A client goes by no longer being among the host's clients, or stays and
  // withdraws its declaration.
  for (const bool withdraws : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (withdraws ? ", declaration withdrawn" : ", client gone"));
      const std::string k = std::to_string(++n);
      char forwarded[] = "/tmp/ssh-kel1XXXXXX";
      ASSERT_NE(::mkdtemp(forwarded), nullptr);
      struct Cleanup {
        std::string dir;
        ~Cleanup() {
          std::error_code ec;
          std::filesystem::remove_all(dir, ec);
        }
      } cleanup{forwarded};
      auto granted = std::make_unique<test::RealSshAgent>(dir_.file("g.sock"));
      test::RealSshAgent declared(c.declared_by_sshd ? std::string(forwarded) + "/agent.4242" : dir_.file("d.sock"));
      ASSERT_TRUE(granted->ready() && declared.ready());
      ASSERT_TRUE(granted->addNewKey(dir_.file("gk" + k)));
      ASSERT_TRUE(declared.addNewKey(dir_.file("dk1." + k)));
      ASSERT_TRUE(declared.addNewKey(dir_.file("dk2." + k)));
      struct stat st {};
      ASSERT_EQ(::stat(granted->path().c_str(), &st), 0);

      BirthRequest req;
      req.standing = Standing::allowed;
      auto start = agent_binding::prepareStart(dir_.path(), "s1", &req);
      ASSERT_TRUE(start) << errorName(start.error());
      agent_binding::Birth birth;
      birth.standing = Standing::allowed;
      birth.agent_forwarded = c.forwarded_start;
      if (c.born_with_grant) {
        agent_grant::Ready ready;
        ready.endpoint.dev = st.st_dev;
        ready.endpoint.ino = st.st_ino;
        ready.endpoint.uid = ::geteuid();
        ready.endpoint.path = granted->path();
        birth.grant = ready;
      }
      Binding b(start->listener_fd, dir_.path(), "s1", start->path, birth);
      auto keys = [&] {
        auto [code, out] = run(b, "SSH_AUTH_SOCK='" + sock() + "' ssh-add -l");
        return code == 0 ? static_cast<int>(std::count(out.begin(), out.end(), '\n')) : 0;
      };

      ASSERT_TRUE(b.declare(40, declared.path()));
      ASSERT_TRUE(turnUntil(b, [&] { return b.activeUpstream() == declared.path(); }));
      if (c.starts_agent_goes) granted.reset();
      EXPECT_EQ(keys(), 2);
      if (withdraws) {
        ASSERT_TRUE(b.declare(40, {}));
      } else {
        b.retainClients({});
      }
      EXPECT_EQ(b.declarationCount(), 0u);
      // A withdrawn declaration hands nothing over; the start's own agent,
      // where it stands, serves again.
      const int expected = withdraws && c.starts_agent_goes ? 0 : c.keys_after;
      if (expected > 0) {
        ASSERT_TRUE(turnUntil(b, [&] { return b.grantState() == agent_binding::GrantState::active; }, 15000))
            << static_cast<int>(b.grantState());
      }
      EXPECT_EQ(keys(), expected);
    }
  }
}

// A grant displaced in a managed shell looks at the home route again as a
// check the loop polls: a route that never answers holds nothing up and
// is given up after 500 ms, and a route that is not applicable lets the
// grant serve again.
TEST_F(BindingTest, ADisplacedGrantFollowsTheHomeRouteThroughChecksTheLoopPolls) {
  test::RealSshAgent agent(dir_.file("a.sock"));
  ASSERT_TRUE(agent.ready());
  ASSERT_TRUE(agent.addNewKey(dir_.file("k")));
  struct stat st {};
  ASSERT_EQ(::stat(agent.path().c_str(), &st), 0);
  BirthRequest req;
  req.standing = Standing::allowed;
  auto start = agent_binding::prepareStart(dir_.path(), "s1", &req);
  ASSERT_TRUE(start) << errorName(start.error());
  agent_binding::Birth birth;
  birth.standing = Standing::allowed;
  agent_grant::Endpoint endpoint;
  endpoint.dev = st.st_dev;
  endpoint.ino = st.st_ino;
  endpoint.uid = ::geteuid();
  endpoint.path = agent.path();
  birth.grant = agent_grant::Ready{endpoint, agent_grant::Activation::no_loop};
  Binding b(start->listener_fd, dir_.path(), "s1", start->path, birth);
  ASSERT_TRUE(b.enableHomeRoute("s1.g1", "boot~1"));

  // A route that takes connections and never answers.
  ::mkdir(dir_.file("a").c_str(), 0700);
  const std::string route = dir_.file("a/r.sock");
  int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, route.data(), route.size());
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(silent, 8), 0);

  // A declaration displaces the grant; its end makes the check due.
  ASSERT_TRUE(b.declare(40, agent.path()));
  ASSERT_TRUE(turnUntil(b, [&] { return b.activeUpstream() == agent.path(); }));
  EXPECT_EQ(b.grantState(), agent_binding::GrantState::displaced);
  std::size_t idle = 0;
  {
    std::vector<pollfd> fds;
    b.appendPollFds(fds);
    idle = fds.size();
  }
  b.retainClients({});
  auto polled = [&] {
    std::vector<pollfd> fds;
    b.appendPollFds(fds);
    return fds.size();
  };
  // The check is a descriptor of the loop's poll, not a wait in the turn.
  ASSERT_TRUE(turnUntil(b, [&] { return polled() == idle + 1; }));
  ASSERT_TRUE(b.pollTimeoutMs());
  EXPECT_LE(*b.pollTimeoutMs(), agent_binding::kDialMs);
  ASSERT_TRUE(turnUntil(b, [&] { return polled() == idle; }, 5000)) << "the check ends at its deadline";
  EXPECT_EQ(b.grantState(), agent_binding::GrantState::displaced) << "an unanswered route fails closed";
  ::close(silent);
  ::unlink(route.c_str());

  // The next check, 2,000 ms later, finds the route not applicable.
  test::FakeRoute fake(dir_.path(),
                       R"({"version":1,"outcome":"not_applicable","reason":"disabled","source":null,)"
                       R"("enrollment_revision":0,"broker_epoch":7,"route_revision":0,"source_epoch":null,)"
                       R"("master_generation":null,"conflict":null})");
  ASSERT_TRUE(turnUntil(b, [&] { return b.grantState() == agent_binding::GrantState::active; }, 15000));
  EXPECT_EQ(fake.request(),
            R"({"version":1,"command":{"inspect":{"backing":"s1.g1","creation_epoch":"boot~1"}}})");
  auto [code, out] = run(b, "SSH_AUTH_SOCK='" + sock() + "' ssh-add -l");
  EXPECT_EQ(code, 0) << out;
}

}  // namespace
}  // namespace kel
