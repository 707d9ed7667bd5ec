// The home agent's target process through the real kel (what a home deploys
// as bin/keld) against a running daemon: the inspect answer byte for byte,
// its refusals, and enroll, transfer and disable through the verb with a
// libsodium key, with the documents and sockets they leave.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "daemon/rpc_test_client.h"
#include "support/build_paths.h"
#include "support/json.h"
#include "support/own_peer.h"
#include "support/temp_home.h"

extern char** environ;

namespace kel {
namespace home_agent_target_test {

using nlohmann::json;

constexpr std::string_view kVerb = "_home-agent-target-v1";
constexpr std::string_view kInspect = R"({"version":1,"request_id":1,"command":{"inspect":{}}})";
constexpr std::string_view kNeverEnrolled =
    R"({"version":1,"request_id":1,"outcome":"unchanged","inspection":{"available":{"revision":0,"consent":"absent","pin":null,"high_waters":[null,null],"process_opt_out":false}},"error_name":null})";

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
  std::int64_t elapsed_ms = 0;
};

// Runs argv with `input` on standard input, closed afterwards unless
// `hold_stdin`; kills it after 30 s.
Ran runWith(const std::vector<std::string>& argv, const std::vector<std::string>& env, std::string_view input,
            bool hold_stdin = false) {
  int in[2], out[2], err[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    for (const auto& e : env) envs.push_back(e);
    std::vector<char*> a, v;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (auto& s : envs) v.push_back(s.data());
    v.push_back(nullptr);
    ::execve(a[0], a.data(), v.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ::signal(SIGPIPE, SIG_IGN);
  std::size_t written = 0;
  while (written < input.size()) {
    ssize_t n = ::write(in[1], input.data() + written, input.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  if (!hold_stdin) ::close(in[1]);
  Ran r;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  const auto until = start + std::chrono::seconds(30);
  while (open > 0 && std::chrono::steady_clock::now() < until) {
    if (::poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  if (open > 0) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (hold_stdin) ::close(in[1]);
  r.elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

std::string bytesJson(const std::uint8_t* p, std::size_t n) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(p[i]);
  return s + "]";
}

struct Key {
  std::array<std::uint8_t, 16> source{};
  std::array<std::uint8_t, 32> pk{};
  Key() {
    EXPECT_GE(::sodium_init(), 0);
    std::array<std::uint8_t, 64> sk;
    ::crypto_sign_keypair(pk.data(), sk.data());
    // A source id that is never valid UTF-8, so documents carry it as numbers.
    ::randombytes_buf(source.data(), source.size());
    source[0] = 0xff;
  }
  std::string sourceJson() const { return bytesJson(source.data(), source.size()); }
  std::string keyJson() const { return bytesJson(pk.data(), pk.size()); }
  std::string hex() const {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (auto b : source) {
      s += d[b >> 4];
      s += d[b & 15];
    }
    return s;
  }
};

std::string userName() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw ? pw->pw_name : "root";
}

mode_t modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}

class HomeAgentTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::canonical(home_dir_.path()).string();
    auto r = kel({"daemon", "--ensure"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(test::waitUntil([&] { return std::filesystem::exists(home_ + "/ssh-owner.sock"); }));
  }
  void TearDown() override { kel({"daemon", "--stop"}); }
  std::vector<std::string> env() const { return {"KEL_HOME=" + home_, "HOME=" + account_.path()}; }
  test::RunResult kel(std::vector<std::string> args) const {
    args.insert(args.begin(), KEL_BINARY);
    return test::run(args, env());
  }
  Ran target(std::string_view input, std::optional<std::string> home = std::nullopt, bool hold = false) {
    return runWith({KEL_BINARY, std::string(kVerb), home.value_or(home_)}, env(), input, hold);
  }
  json call(const std::string& request) {
    auto r = target(request);
    EXPECT_EQ(r.status, 0) << r.err;
    return json::parse(r.out.empty() ? "{}" : r.out);
  }
  std::string enrollRequest(int id, std::uint64_t expected, const Key& k, const std::string& account,
                            const std::string& home) {
    return R"({"version":1,"request_id":)" + std::to_string(id) + R"(,"command":{"enroll":{"expected_revision":)" +
           std::to_string(expected) + R"(,"target":{"kind":"local","account":)" + json(account).dump() +
           R"(,"home":)" + json(home).dump() + R"(},"source":)" + k.sourceJson() + R"(,"public_key":)" + k.keyJson() +
           "}}}";
  }
  std::string daemonLog() const { return test::readFile(home_ + "/daemon-stderr.log"); }

  test::TempDir account_;
  test::TempDir home_dir_;
  std::string home_;
};

TEST_F(HomeAgentTarget, InspectAnswersByteForByteAndWritesNothing) {
  auto r = target(kInspect);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kNeverEnrolled);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(std::filesystem::exists(home_ + "/local/home-agent-enrollment.json"));
  // 16,384 bytes with valid whitespace padding are one request.
  std::string padded(kInspect);
  padded += std::string(16384 - padded.size(), ' ');
  EXPECT_EQ(target(padded).out, kNeverEnrolled);
}

TEST_F(HomeAgentTarget, Refusals) {
  auto none = runWith({KEL_BINARY, std::string(kVerb)}, env(), kInspect);
  EXPECT_EQ(none.status, 64);
  EXPECT_EQ(none.out + none.err, "");
  auto two = runWith({KEL_BINARY, std::string(kVerb), "a", "b"}, env(), kInspect);
  EXPECT_EQ(two.status, 64);
  EXPECT_EQ(two.out + two.err, "");

  auto slash = target(kInspect, home_ + "/");
  EXPECT_EQ(slash.status, 65);
  EXPECT_EQ(slash.err, "home agent target: NonCanonical\n");
  const std::string link = account_.path() + "/link";
  std::filesystem::create_symlink(home_, link);
  auto linked = target(kInspect, link);
  EXPECT_EQ(linked.status, 65);
  EXPECT_EQ(linked.err, "home agent target: NonCanonical\n");

  auto large = target(std::string(16385, ' '));
  EXPECT_EQ(large.status, 65);
  EXPECT_EQ(large.err, "home agent target: MessageTooLarge\n");

  auto not_json = target("not json");
  EXPECT_EQ(not_json.status, 65);
  EXPECT_EQ(not_json.err, "home agent target: InvalidDocument\n");
  EXPECT_EQ(not_json.out, "");

  // The same bytes sent to method 204 directly are answered, refused.
  test::RpcClient owner(home_ + "/ssh-owner.sock");
  auto reply = json::parse(owner.call(204, "not json").payload);
  EXPECT_EQ(reply["outcome"], "refused");
  EXPECT_EQ(reply["request_id"], 0);
  EXPECT_EQ(reply["error_name"], "InvalidDocument");

  // A writer that never closes its end: the whole exchange is bounded.
  auto held = target("", std::nullopt, true);
  EXPECT_EQ(held.status, 65);
  EXPECT_EQ(held.err, "home agent target: Timeout\n");
  EXPECT_GE(held.elapsed_ms, 4500);

  // Standard input a terminal.
  const std::string cmd = std::string(KEL_BINARY) + " " + std::string(kVerb) + " " + home_;
  auto tty = runWith({"/usr/bin/script", "-qec", cmd, "/dev/null"}, env(), "");
  EXPECT_EQ(tty.status, 65);
  EXPECT_NE(tty.out.find("home agent target: TerminalUnsupported"), std::string::npos) << tty.out << tty.err;

  // No daemon serving the home's owner socket.
  kel({"daemon", "--stop"});
  ASSERT_TRUE(test::waitUntil([&] { return !std::filesystem::exists(home_ + "/ssh-owner.sock"); }));
  auto gone = target(kInspect);
  EXPECT_EQ(gone.status, 65);
  EXPECT_EQ(gone.err, "home agent target: FileNotFound\n");
  EXPECT_EQ(gone.out, "");
}

TEST_F(HomeAgentTarget, EnrollTransferAndDisableThroughTheVerb) {
  const Key key, other, next;
  const std::string user = userName();
  auto enrolled = call(enrollRequest(2, 0, key, user, home_));
  EXPECT_EQ(enrolled["outcome"], "changed") << enrolled.dump();
  EXPECT_EQ(enrolled["request_id"], 2);
  const std::string doc_path = home_ + "/local/home-agent-enrollment.json";
  const std::string doc = test::readFile(doc_path);
  EXPECT_NE(doc.find(R"("revision":1)"), std::string::npos) << doc;
  EXPECT_NE(doc.find(R"("enabled":true)"), std::string::npos);
  EXPECT_NE(doc.find(R"("high_waters":[null,null])"), std::string::npos);
  EXPECT_EQ(doc.find(' '), std::string::npos);
  EXPECT_EQ(modeOf(doc_path) & 07777, 0600u);
  EXPECT_EQ(modeOf(home_ + "/local") & 07777, 0700u);
  const std::string broker = home_ + "/a/h" + key.hex() + ".sock";
  EXPECT_TRUE(S_ISSOCK(modeOf(broker)));
  EXPECT_EQ(modeOf(broker) & 07777, 0600u);
  EXPECT_EQ(modeOf(home_ + "/a") & 07777, 0700u);

  auto again = call(enrollRequest(3, 0, key, user, home_));
  EXPECT_EQ(again["outcome"], "conflict");
  EXPECT_EQ(again["error_name"], "EnrollmentRevisionConflict");
  EXPECT_EQ(call(enrollRequest(4, 1, key, user, home_))["outcome"], "unchanged");
  auto stranger = call(enrollRequest(5, 1, other, user, home_));
  EXPECT_EQ(stranger["outcome"], "conflict");
  EXPECT_EQ(stranger["error_name"], "SourceConflict");
  auto long_account = call(enrollRequest(6, 1, key, std::string(257, 'a'), home_));
  EXPECT_EQ(long_account["outcome"], "refused");
  EXPECT_EQ(long_account["error_name"], "InvalidMessage");

  auto disabled = call(R"({"version":1,"request_id":7,"command":{"disable":{"expected_revision":1}}})");
  EXPECT_EQ(disabled["outcome"], "changed");
  EXPECT_EQ(disabled["inspection"]["available"]["revision"], 2);
  EXPECT_EQ(disabled["inspection"]["available"]["consent"], "disabled");
  EXPECT_EQ(disabled["inspection"]["available"]["high_waters"], json::parse("[null,null]"));
  EXPECT_TRUE(test::waitUntil([&] { return !std::filesystem::exists(broker); }));

  auto moved = call(R"({"version":1,"request_id":8,"command":{"transfer":{"expected_revision":2,"source":)" +
                    next.sourceJson() + R"(,"public_key":)" + next.keyJson() + "}}}");
  EXPECT_EQ(moved["outcome"], "changed");
  const auto& pin = moved["inspection"]["available"]["pin"];
  EXPECT_EQ(pin["source"].dump(), next.sourceJson());
  EXPECT_EQ(pin["public_key"].dump(), next.keyJson());
  EXPECT_EQ(pin["target"]["home"], home_);
  EXPECT_EQ(pin["revision"], 3);

  const std::string log = daemonLog();
  EXPECT_NE(log.find("home enrollment changed revision=1 command=enroll source=" + key.hex() + " previous_source=none"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("home enrollment changed revision=2 command=disable source=" + key.hex() +
                     " previous_source=" + key.hex()),
            std::string::npos);
  EXPECT_NE(log.find("home enrollment changed revision=3 command=transfer source=" + next.hex() +
                     " previous_source=" + key.hex()),
            std::string::npos);
}

TEST_F(HomeAgentTarget, AFreshHomeRefusesForeignTargets) {
  const Key key;
  auto foreign = call(enrollRequest(2, 0, key, userName(), "/elsewhere/home"));
  EXPECT_EQ(foreign["outcome"], "refused");
  EXPECT_EQ(foreign["error_name"], "TargetHomeMismatch");
  auto long_account = call(enrollRequest(3, 0, key, std::string(257, 'a'), home_));
  EXPECT_EQ(long_account["outcome"], "refused");
  EXPECT_EQ(long_account["error_name"], "InvalidMessage");
  EXPECT_FALSE(std::filesystem::exists(home_ + "/local/home-agent-enrollment.json"));
}

// One route request on <home>/a/r.sock; none when the broker closed it or
// the listener is another account's.
std::optional<json> routeRequest(const std::string& path, const std::string& body) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !test::peerIsThisAccount(fd)) {
    ::close(fd);
    return std::nullopt;
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string frame(4, '\0');
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(body.size() >> (24 - 8 * i));
  frame += body;
  (void)::write(fd, frame.data(), frame.size());
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (got.size() < 4) return std::nullopt;
  return json::parse(got.substr(4));
}

// A bound socket at `path`, listening or not; -1 when it could not be made.
int boundSocket(const std::string& path, bool listening) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (listening && ::listen(fd, 4) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whatever lies at the route socket's name when the daemon starts is left as
// it is and named in the daemon's log with what to do, unless it is a socket
// of this account: that one the broker replaces.
TEST_F(HomeAgentTarget, WhatLiesAtTheRouteSocketIsNamedUnlessItIsOurSocket) {
  const std::string route = home_ + "/a/r.sock";
  const std::string service = R"({"version":1,"command":{"service":{}}})";
  const std::string live = home_ + "/live.sock";
  const int live_fd = boundSocket(live, true);
  ASSERT_GE(live_fd, 0);
  const passwd* other = ::geteuid() == 0 ? ::getpwnam("kel-test") : nullptr;
  std::vector<int> held;
  struct Row {
    std::string kind;
    std::function<bool()> plant;
    bool replaced = false;
  };
  const std::vector<Row> rows = {
      {"a pipe", [&] { return ::mkfifo(route.c_str(), 0600) == 0; }},
      {"a regular file", [&] { test::writeFile(route, "mine"); return true; }},
      {"a directory", [&] { return ::mkdir(route.c_str(), 0700) == 0; }},
      {"a link to a live socket", [&] { return ::symlink(live.c_str(), route.c_str()) == 0; }},
      // A name of a socket is replaced without touching its other name.
      {"a second name of a live socket", [&] { return ::link(live.c_str(), route.c_str()) == 0; }, true},
      {"a live socket of this account",
       [&] {
         held.push_back(boundSocket(route, true));
         return held.back() >= 0;
       },
       true},
      {"another account's socket",
       [&] {
         if (other == nullptr) return false;
         held.push_back(boundSocket(route, false));
         return held.back() >= 0 && ::chown(route.c_str(), other->pw_uid, other->pw_gid) == 0;
       }},
      {"a dead socket of this account",
       [&] {
         const int fd = boundSocket(route, false);
         if (fd >= 0) ::close(fd);
         return fd >= 0;
       },
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    ASSERT_EQ(kel({"daemon", "--stop"}).status, 0);
    ASSERT_TRUE(test::waitUntil([&] { return !std::filesystem::exists(home_ + "/ssh-owner.sock"); }));
    std::error_code ec;
    std::filesystem::remove_all(route, ec);
    ::unlink((home_ + "/daemon-stderr.log").c_str());
    if (!row.plant()) {
      EXPECT_EQ(other, nullptr) << "could not plant";
      continue;
    }
    struct stat before {};
    ASSERT_EQ(::lstat(route.c_str(), &before), 0);
    auto started = kel({"daemon", "--ensure"});
    ASSERT_EQ(started.status, 0) << started.err;
    if (row.replaced) {
      ASSERT_TRUE(test::waitUntil([&] { return routeRequest(route, service).has_value(); }))
          << "the broker did not take its socket back";
      EXPECT_EQ(daemonLog().find("home broker unavailable"), std::string::npos) << daemonLog();
      continue;
    }
    const std::string line = "home broker unavailable cause=BrokerPathOccupied path=" + route +
                             " (not a socket of this account kel may replace): move it aside, then restart the "
                             "home's daemon\n";
    ASSERT_TRUE(test::waitUntil([&] { return daemonLog().find(line) != std::string::npos; })) << daemonLog();
    struct stat after {};
    ASSERT_EQ(::lstat(route.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "what lay there was replaced";
    EXPECT_EQ(after.st_mode, before.st_mode);
    // A shell starts without the home agent: nothing at the route's name
    // stands in for it.
    auto made = kel({"new", "--no-attach"});
    EXPECT_EQ(made.status, 0) << made.out << made.err;
    if (made.status == 0) {
      EXPECT_EQ(kel({"kill", made.out.substr(0, made.out.find('\n'))}).status, 0);
    }
  }
  for (int fd : held) {
    if (fd >= 0) ::close(fd);
  }
  ::close(live_fd);
  // The remedy as the line gives it: moved aside, the daemon restarted.
  ASSERT_EQ(kel({"daemon", "--stop"}).status, 0);
  std::error_code ec;
  std::filesystem::remove_all(route, ec);
  test::writeFile(route, "mine");
  ASSERT_EQ(kel({"daemon", "--ensure"}).status, 0);
  ASSERT_TRUE(test::waitUntil([&] { return daemonLog().find("BrokerPathOccupied") != std::string::npos; }));
  std::filesystem::rename(route, home_ + "/aside");
  ASSERT_EQ(kel({"daemon", "--stop"}).status, 0);
  ASSERT_EQ(kel({"daemon", "--ensure"}).status, 0);
  EXPECT_TRUE(test::waitUntil([&] { return routeRequest(route, service).has_value(); }));
}

TEST_F(HomeAgentTarget, TheRouteSocketAnswersThisAccountOnly) {
  const std::string route = home_ + "/a/r.sock";
  const std::string service = R"({"version":1,"command":{"service":{}}})";
  ASSERT_TRUE(test::waitUntil([&] { return std::filesystem::exists(route); }));
  EXPECT_EQ(modeOf(route) & 07777, 0600u);
  auto before = routeRequest(route, service);
  ASSERT_TRUE(before);
  EXPECT_EQ((*before)["outcome"], "not_applicable");
  EXPECT_EQ((*before)["reason"], "disabled");
  const Key key;
  ASSERT_EQ(call(enrollRequest(2, 0, key, userName(), home_))["outcome"], "changed");
  auto after = routeRequest(route, service);
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["outcome"], "unavailable");
  EXPECT_EQ((*after)["reason"], "unsupported");
  EXPECT_EQ((*after)["enrollment_revision"], 1);

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another account";
  // Let another account reach the socket, so only the peer check stands.
  ASSERT_EQ(::chmod(home_.c_str(), 0711), 0);
  ASSERT_EQ(::chmod((home_ + "/a").c_str(), 0711), 0);
  ASSERT_EQ(::chmod(route.c_str(), 0666), 0);
  const std::string frame_hex = "0000002" "6";  // 38 bytes
  auto stranger = runWith({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3",
                           "-c",
                           "import socket,sys\n"
                           "s=socket.socket(socket.AF_UNIX)\n"
                           "try:\n"
                           "  s.connect(sys.argv[1])\n"
                           "except PermissionError:\n"
                           "  print('denied'); sys.exit(0)\n"
                           "try:\n"
                           "  s.sendall(bytes.fromhex(sys.argv[2])+sys.argv[3].encode())\n"
                           "  s.settimeout(10)\n"
                           "  print(len(s.recv(100)))\n"
                           "except (ConnectionResetError, BrokenPipeError):\n"
                           "  print(0)\n",
                           route, frame_hex, service},
                          {}, "");
  EXPECT_EQ(stranger.status, 0) << stranger.err;
  if (stranger.out == "denied\n") GTEST_SKIP() << "a directory above the home is closed to other accounts";
  EXPECT_EQ(stranger.out, "0\n");
}

}  // namespace
}  // namespace kel
