// The home's SSH owner socket as `kel up` and `kel down` meet it when it is
// not the service they expect, through the built kel in a temporary home:
// an owner that accepts and never answers bounds `down` by one connect
// budget, and a daemon too old to serve the socket is named by one sentence
// on both roads.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/build_paths.h"
#include "support/env_guard.h"
#include "support/fake_rpc_daemon.h"
#include "support/temp_home.h"

namespace kel {
namespace owner_socket_road_test {

using namespace std::chrono_literals;

// A listener at `path` that accepts every connection and never writes.
class MuteListener {
 public:
  explicit MuteListener(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0;
    thread_ = std::thread([this] {
      for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) held_.push_back(c);
    });
  }
  ~MuteListener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  MuteListener(const MuteListener&) = delete;
  MuteListener& operator=(const MuteListener&) = delete;
  bool bound() const { return bound_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::vector<int> held_;
  std::thread thread_;
};

class OwnerSocketRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // The host is never dialled: both roads end at the owner socket.
    test::writeFile(home_.file("ssh_config"), "Host lo\n  HostName 127.0.0.1\n  Port 1\n  BatchMode yes\n");
    env_.set("KEL_SSH_CONFIG", home_.file("ssh_config"));
    env_.unset("KEL_AGENT");
    env_.unset("SSH_AUTH_SOCK");
  }
  test::RunResult kel(std::vector<std::string> args) {
    args.insert(args.begin(), KEL_BINARY);
    return test::run(args);
  }
  test::EnvGuard env_{"KEL_SSH_CONFIG", "KEL_AGENT", "SSH_AUTH_SOCK", "KEL_TEST_SSH_ESTABLISH_COLD_MS"};
  test::TempHome home_;
};

// Every owner round trip of the verb draws from one connect budget (45 s;
// the test build's 6 s here): the owner's silence ends `down` once, not
// once per round trip.
TEST_F(OwnerSocketRoad, DownAgainstAMuteOwnerEndsWithinOneConnectBudget) {
  MuteListener owner(home_.file("ssh-owner.sock"));
  ASSERT_TRUE(owner.bound());
  env_.set("KEL_TEST_SSH_ESTABLISH_COLD_MS", "6000");
  const auto started = std::chrono::steady_clock::now();
  auto down = kel({"down", "lo"});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(down.status, 1);
  EXPECT_EQ(down.err, "disconnect failed for lo: Timeout\n");
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 12s);
}

// A daemon that answers without an owner socket is too old: `up` and `down`
// give the same sentence, the home written the same way.
TEST_F(OwnerSocketRoad, AnOldDaemonIsNamedAlikeByUpAndDown) {
  test::FakeRpcDaemon daemon(home_.file("kel.sock"), [](std::uint8_t, const std::string&) { return std::nullopt; });
  ASSERT_TRUE(daemon.bound());
  const std::string sentence =
      "OwnerUnsupported: the local daemon lacks SSH owner support. Upgrade it with kel daemon --ensure --home " +
      home_.path();
  auto down = kel({"down", "lo"});
  EXPECT_EQ(down.status, 1);
  EXPECT_EQ(down.err, "disconnect failed for lo: " + sentence + "\n");
  auto up = kel({"up", "--no-attach", "lo"});
  EXPECT_NE(up.status, 0);
  EXPECT_NE(up.err.find(sentence + "\n"), std::string::npos) << up.err;
  EXPECT_EQ(up.err.find("--home '"), std::string::npos) << up.err;
}

// A master socket nobody listens on, left where the owner keeps the host's
// master: `down` names it with its remedy and fails, and leaves the owner as
// it was, so the next `up` meets the socket as it would without that `down`.
TEST_F(OwnerSocketRoad, AStaleMasterSocketIsNamedByDownAndLeftToUp) {
  // A first `down` finds nothing and leaves the destination's revocation
  // mark, named by the destination's digest.
  auto clean = kel({"down", "lo"});
  ASSERT_EQ(clean.status, 0) << clean.err;
  EXPECT_EQ(clean.out, "Disconnected lo; shells are still running.\n");
  std::string digest;
  for (const auto& e : std::filesystem::directory_iterator(home_.file("ssh/o2"))) {
    const std::string name = e.path().filename();
    if (name.ends_with(".revoked")) digest = name.substr(0, 16);
  }
  ASSERT_EQ(digest.size(), 16u);
  const std::string socket = home_.file("ssh/o2/" + digest + ".sock");
  ASSERT_LE(socket.size(), 120u);  // shown whole
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);  // bound, never listening: a connect is refused
  }
  // The start's own line (the log lines before it carry their times).
  auto startLine = [](const std::string& err) {
    const auto at = err.rfind("kel: ");
    return at == std::string::npos ? err : err.substr(at);
  };
  auto first_up = kel({"up", "--no-attach", "lo"});
  EXPECT_NE(first_up.status, 0);
  const std::string refused = startLine(first_up.err);
  EXPECT_NE(refused.find("a control socket it could not verify"), std::string::npos) << refused;
  EXPECT_NE(refused.find("'ssh -S <socket> -O exit lo'"), std::string::npos) << refused;
  for (int round = 0; round < 2; ++round) {
    auto down = kel({"down", "lo"});
    EXPECT_EQ(down.status, 1);
    EXPECT_EQ(down.out, "");
    EXPECT_EQ(down.err, "a prior transport for lo remains recorded (liveness unconfirmed) at " + socket +
                            "; the current SSH agent/config does not match. Restore the previous SSH_AUTH_SOCK/config "
                            "and retry down, or stop that transport with: ssh -S '" + socket + "' -O exit 'lo'\n");
  }
  auto up = kel({"up", "--no-attach", "lo"});
  EXPECT_EQ(up.status, first_up.status);
  EXPECT_EQ(startLine(up.err), refused);
  (void)kel({"daemon", "--stop"});
}

// A client of the home's owner socket that made one inspection and then
// sits idle, holding no lease; -1 when it was not answered.
int idleOwnerClient(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const std::string json = R"({"request_id":1,"hint_only":true})";
  const std::uint32_t n = static_cast<std::uint32_t>(json.size()) + 1;
  std::string frame{char(n >> 24), char((n >> 16) & 0xFF), char((n >> 8) & 0xFF), char(n & 0xFF), char(203)};
  frame += json;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
    ::close(fd);
    return -1;
  }
  std::string got;
  std::size_t want = 5;
  const bool answered = test::waitUntil(
      [&] {
        char buf[4096];
        const ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r == 0) return true;
        if (r < 0) return false;
        got.append(buf, static_cast<std::size_t>(r));
        if (want == 5 && got.size() >= 5) {
          want = 4 + ((std::uint32_t(std::uint8_t(got[0])) << 24) | (std::uint32_t(std::uint8_t(got[1])) << 16) |
                      (std::uint32_t(std::uint8_t(got[2])) << 8) | std::uint8_t(got[3]));
        }
        return want > 5 && got.size() >= want;
      },
      std::chrono::seconds(30));
  if (!answered || want <= 5 || got.size() < want || got.find("OwnerCapacity") != std::string::npos) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Every one of the owner's 256 connections taken by a client that made one
// request and sat idle: a verb that needs the owner is served all the same.
TEST_F(OwnerSocketRoad, IdleOwnerClientsLeaveRoomForAVerb) {
  ASSERT_EQ(kel({"daemon", "--ensure"}).status, 0);
  std::vector<int> idle;
  for (int i = 0; i < 256; ++i) {
    const int fd = idleOwnerClient(home_.file("ssh-owner.sock"));
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  auto down = kel({"down", "lo"});
  for (int fd : idle) ::close(fd);
  EXPECT_EQ(down.status, 0) << down.err;
  EXPECT_EQ(down.out, "Disconnected lo; shells are still running.\n");
  (void)kel({"daemon", "--stop"});
}

}  // namespace owner_socket_road_test
}  // namespace kel
