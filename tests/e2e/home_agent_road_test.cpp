// The whole target road of the home agent through the real kel: a home
// enrolled (through `_home-agent-target-v1`) with a source of the test's own
// that holds a wake and a data channel on the home's broker socket and
// relays every opened conversation to a real ssh-agent. A shell reserved
// while the source is there is born ready, `ssh-add -l` typed in it lists the
// provider's key (binding -> r.sock -> broker -> source -> ssh-agent), and
// the requests the restricted route refuses never reach the provider.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent_gate/home_agent_wire.h"
#include "base/env_vars.h"
#include "base/io_ctx.h"
#include "daemon/rpc_test_client.h"
#include "daemon_ssh/ssh_master_owner.h"
#include "ssh/ssh_executable.h"
#include "ssh/ssh_home_transport.h"
#include "support/build_paths.h"
#include "support/child_processes.h"
#include "support/env_guard.h"
#include "support/host_flood.h"
#include "support/json.h"
#include "support/loopback_sshd.h"
#include "support/real_ssh_agent.h"
#include "support/temp_home.h"
#include "support/test_home_source.h"
#include "support/tmux_pane.h"

namespace kel {
namespace home_agent_road_test {

namespace wire = home_agent_wire;
using nlohmann::json;
using test::dialUnix;
using test::readFile;
using test::sendAll;
using test::TestSource;
using test::waitUntil;

constexpr std::uint8_t kList = 1, kCreate = 15;
constexpr const char* kTmux = "/usr/bin/tmux";

std::string be32(std::size_t n) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(n >> (24 - 8 * i));
  return s;
}

// One request-identities exchange on a new connection: the number of keys
// listed, or -1 when the answer is anything else.
int listedKeys(const std::string& path) {
  const int fd = dialUnix(path);
  if (fd < 0) return -1;
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  if (sendAll(fd, be32(1) + "\x0b")) {
    char buf[4096];
    auto whole = [&] {
      if (got.size() < 4) return false;
      std::size_t n = 0;
      for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(got[i]);
      return got.size() >= 4 + n;
    };
    for (ssize_t n; !whole() && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (got.size() < 9 || static_cast<unsigned char>(got[4]) != 12) return -1;
  int keys = 0;
  for (int i = 5; i < 9; ++i) keys = (keys << 8) | static_cast<unsigned char>(got[i]);
  return keys;
}

// One whole agent frame read from `fd` (empty on a failure or end of
// stream; the socket's receive time-out bounds every wait).
std::string agentReply(int fd) {
  std::string got;
  char buf[16384];
  auto whole = [&] {
    if (got.size() < 4) return false;
    std::size_t n = 0;
    for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(got[i]);
    return got.size() >= 4 + n;
  };
  for (ssize_t n; !whole() && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  return whole() ? got : std::string();
}

class HomeAgentRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("PS1", "P> ");
    env_.unset("ENV");
    env_.unset("DOD_SESSION_PREFIX");
    env_.unset("SSH_AUTH_SOCK");
    env_.unset("KEL_AGENT");
    env_.set("KEL_PERSIST_INTERVAL_MS", "0");
    home_ = std::filesystem::canonical(home_dir_.path()).string();
    env_.set("KEL_HOME", home_);
    const test::RunResult r = kel({"daemon", "--ensure"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(home_ + "/ssh-owner.sock"); }));
  }
  void TearDown() override {
    for (const auto& source : sources_) {
      (void)test::run({"/usr/bin/env", "KEL_HOME=" + canonical(*source), KEL_BINARY, "daemon", "--stop"});
    }
    (void)test::run({kTmux, "-L", tmux_, "kill-server"});
    for (pid_t shell : shells_) {
      test::killGroup(shell);
      ::kill(shell, SIGKILL);
    }
    (void)kel({"daemon", "--stop"});
  }
  test::RunResult kel(std::vector<std::string> args) {
    args.insert(args.begin(), KEL_BINARY);
    return test::run(args);
  }
  json rpc(std::uint8_t method, const json& payload) {
    test::RpcClient c(home_ + "/kel.sock");
    EXPECT_TRUE(c.ok());
    c.send(method, payload.dump());
    auto f = c.read();
    return f ? json::parse(f->payload, nullptr, false) : json();
  }
  // Enrolls the source for this home through the target verb.
  void enroll(const TestSource& source) {
    const passwd* pw = ::getpwuid(::geteuid());
    const std::string request =
        R"({"version":1,"request_id":1,"command":{"enroll":{"expected_revision":0,"target":{"kind":"local","account":)" +
        json(pw ? pw->pw_name : "root").dump() + R"(,"home":)" + json(home_).dump() + R"(},"source":)" +
        source.sourceJson() + R"(,"public_key":)" + source.keyJson() + "}}}";
    const std::string in = dir_.file("enroll.json");
    test::writeFile(in, request);
    auto r = test::run({"/bin/sh", "-c", std::string(KEL_BINARY) + " _home-agent-target-v1 '" + home_ + "' < " + in});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(json::parse(r.out)["outcome"], "changed") << r.out;
  }
  std::string screen() { return kel::test::paneScreen(tmux_, {"-S", "-50"}); }
  bool screenShows(const std::string& text) {
    return waitUntil([&] { return screen().find(text) != std::string::npos; }, std::chrono::seconds(30));
  }
  void type(const std::string& line) { (void)test::run({kTmux, "-L", tmux_, "send-keys", line, "Enter"}); }
  std::string sock() const { return home_ + "/agent/" + handle_ + ".sock"; }
  static std::string canonical(const test::TempDir& dir) { return std::filesystem::canonical(dir.path()).string(); }

  // A second home whose daemon runs with the test build's provider seam
  // naming `provider` (and `bin` first on its PATH when given); stopped when
  // the test ends.
  std::string startSourceHome(const std::string& provider, const std::string& bin = "") {
    sources_.push_back(std::make_unique<test::TempDir>());
    const std::string a = canonical(*sources_.back());
    env_.set("KEL_HOME", a);
    env_.set("KEL_TEST_AGENT_PROVIDER_SOCKET", provider);
    const std::string saved(env_vars::get(env_vars::Var::PATH).value_or("/usr/bin:/bin"));
    if (!bin.empty()) env_.set("PATH", bin + ":" + saved);
    EXPECT_EQ(kel({"daemon", "--ensure"}).status, 0);
    env_.set("PATH", saved);
    env_.set("KEL_HOME", home_);
    EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists(a + "/ssh-owner.sock"); }));
    return a;
  }
  // One request of the lifecycle driver to `home`'s owner service.
  json lifecycleAt(const std::string& home, const std::string& request) {
    const std::string in = dir_.file("lifecycle.json");
    test::writeFile(in, request);
    auto r = test::run({"/bin/sh", "-c", std::string(HOME_AGENT_LIFECYCLE) + " '" + home + "' < " + in});
    EXPECT_EQ(r.status, 0) << r.err << " for " << request;
    return json::parse(r.out, nullptr, false);
  }
  // The installation's source id in an enable reply (a string or an array
  // of byte values).
  static wire::SourceId sourceOf(const json& reply) {
    wire::SourceId source{};
    const json id = reply["inspection"]["available"]["identity"]["source"];
    if (id.is_string()) {
      const std::string text = id;
      EXPECT_EQ(text.size(), source.size());
      std::memcpy(source.data(), text.data(), std::min(text.size(), source.size()));
    } else {
      EXPECT_EQ(id.size(), source.size()) << id.dump();
      for (std::size_t i = 0; i < source.size() && i < id.size(); ++i) source[i] = id[i].get<std::uint8_t>();
    }
    return source;
  }
  // How often `line` stands in the file at `path`.
  static int logged(const std::string& path, const std::string& line) {
    const std::string log = readFile(path);
    int n = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  }
  // Ends every shell of this home the test started, and their panes.
  void endShells() {
    (void)test::run({kTmux, "-L", tmux_, "kill-server"});
    for (pid_t shell : shells_) {
      test::killGroup(shell);
      ::kill(shell, SIGKILL);
    }
    shells_.clear();
  }
  // The last shell that needs the agent ends: the broker's demand turns
  // false and the source closes its data connection ("wake-only"); a new
  // shell opens it again and lists the key.
  void endShellsAndReopen(const std::string& source_log, char request) {
    const int ready = logged(source_log, "home source slot=0 state=ready");
    endShells();
    ASSERT_TRUE(waitUntil([&] { return logged(source_log, "home source slot=0 state=wake-only") == 1; },
                          std::chrono::seconds(30)))
        << readFile(source_log);
    EXPECT_EQ(logged(source_log, "state=unavailable"), 0) << readFile(source_log);
    ASSERT_NO_FATAL_FAILURE(startShell(request));
    type("ssh-add -l; echo rc=$?");
    ASSERT_TRUE(screenShows("rc=0")) << screen() << readFile(source_log);
    EXPECT_TRUE(waitUntil([&] { return logged(source_log, "home source slot=0 state=ready") == ready + 1; }))
        << readFile(source_log);
  }
  // A shell of this home with no client agent, attached in a tmux pane.
  void startShell(char request) {
    json created = rpc(kCreate, {{"create_request_id", std::string(32, request)}, {"cmd", {"/bin/sh"}}});
    handle_ = created.value("handle", "");
    backing_ = created.value("backing_id", "");
    ASSERT_FALSE(backing_.empty()) << created.dump();
    // The attaching client brings no agent (one it brought would be the
    // shell's agent in place of the source's): the source is what is tested.
    const std::string cmd = "env -u SSH_AUTH_SOCK KEL_HOME=" + home_ + " PS1='P> ' " + KEL_BINARY +
                            " attach --expect-backing " + backing_ + " " + handle_ + " -- /bin/sh";
    auto started = test::run({kTmux, "-L", tmux_, "-f", "/dev/null", "new-session", "-d", "-x", "120", "-y", "40",
                              "-e", "TERM=tmux-256color", cmd});
    ASSERT_EQ(started.status, 0) << started.err;
    ASSERT_TRUE(screenShows("P>")) << screen();
    if (auto pid = rpc(kList, json::object())["shell_pids"].value(backing_, 0); pid > 0) shells_.push_back(pid);
  }

  test::EnvGuard env_{"PS1", "ENV", "DOD_SESSION_PREFIX", "KEL_PERSIST_INTERVAL_MS", "SSH_AUTH_SOCK", "KEL_AGENT",
                      "KEL_HOME", "KEL_TEST_AGENT_PROVIDER_SOCKET", "PATH"};
  std::vector<std::unique_ptr<test::TempDir>> sources_;
  test::TempDir home_dir_;
  test::ShortDir dir_;
  std::string home_;
  const std::string tmux_ = "kel-home-agent-" + std::to_string(::getpid());
  std::string handle_, backing_;
  std::vector<pid_t> shells_;
};

TEST_F(HomeAgentRoad, AShellBornWhileTheSourceServesListsItsKey) {
  test::RealSshAgent provider(dir_.file("p.sock"));
  ASSERT_TRUE(provider.ready());
  ASSERT_TRUE(provider.addNewKey(dir_.file("k")));
  const passwd* pw = ::getpwuid(::geteuid());
  TestSource source(pw ? pw->pw_name : "root", home_, provider.path());
  ASSERT_TRUE(source.ok());
  enroll(source);
  const std::string broker = home_ + "/a/h" + source.hex() + ".sock";
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(broker); })) << broker;
  source.start(broker);
  ASSERT_TRUE(waitUntil([&] { return source.demands.load() > 0; })) << "no demand on the wake channel";

  // Reserved now, the shell's birth waits for the home agent: the source
  // opens its data channel on demand and the birth is ready.
  json reply = rpc(kCreate, {{"create_request_id", std::string(32, 'c')}, {"cmd", {"/bin/sh"}}});
  handle_ = reply.value("handle", "");
  backing_ = reply.value("backing_id", "");
  ASSERT_FALSE(backing_.empty()) << reply.dump();
  EXPECT_EQ(reply["birth"]["state"], "reserved") << reply.dump();
  EXPECT_EQ(reply["birth"]["home_agent"], "ready") << reply.dump();
  // The broker's Ready is on its way to the source's own thread, which
  // reads it at its next turn: waited for, not looked at once.
  EXPECT_TRUE(waitUntil([&] { return source.data_ready.load(); }));

  const std::string cmd = "env KEL_HOME=" + home_ + " PS1='P> ' " + KEL_BINARY + " attach --expect-backing " + backing_ +
                          " " + handle_ + " -- /bin/sh";
  auto started = test::run({kTmux, "-L", tmux_, "-f", "/dev/null", "new-session", "-d", "-x", "120", "-y", "40", "-e",
                            "TERM=tmux-256color", cmd});
  ASSERT_EQ(started.status, 0) << started.err;
  ASSERT_TRUE(screenShows("P>")) << screen();
  if (auto pid = rpc(kList, json::object())["shell_pids"].value(backing_, 0); pid > 0) shells_.push_back(pid);

  // No client brought an agent: the home agent route answers.
  type("ssh-add -l; echo rc=$?");
  ASSERT_TRUE(screenShows("rc=0")) << screen() << readFile(home_ + "/dod/logs/" + backing_ + ".log");
  EXPECT_NE(screen().find("(ECDSA)"), std::string::npos) << screen();
  EXPECT_GE(source.opens.load(), 1);

  // Requests the restricted route refuses are answered with one failure on
  // the shell's own socket and never reach the provider: removing every
  // identity, and a signature with a flag other than the RSA SHA-2 ones.
  const std::string remove_all = be32(1) + "\x13";
  const std::string sign_flag_1 = be32(1 + 4 + 3 + 4 + 4 + 4) + "\x0d" + be32(3) + "key" + be32(4) + "data" + be32(1);
  for (const std::string& request : {remove_all, sign_flag_1}) {
    const int before = source.relayed.load();
    const int fd = dialUnix(sock());
    ASSERT_GE(fd, 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_TRUE(sendAll(fd, request));
    std::string got;
    char buf[64];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    EXPECT_EQ(got, std::string("\x00\x00\x00\x01\x05", 5));
    EXPECT_EQ(source.relayed.load(), before);
  }
  // The provider still holds its key.
  type("clear; ssh-add -l; echo rc2=$?");
  ASSERT_TRUE(screenShows("rc2=0")) << screen();
  EXPECT_NE(screen().find("(ECDSA)"), std::string::npos) << screen();

  // Four clients at once, each listing keys on a fresh connection again and
  // again (as `ssh-add -l` does): at most four conversations are open at any
  // time, so none is refused for a slot its own last connection held.
  std::atomic<int> unanswered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (listedKeys(sock()) != 1) unanswered.fetch_add(1);
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(unanswered.load(), 0) << readFile(home_ + "/dod/logs/" + backing_ + ".log");
}

// The home's broker socket flooded with four times its four places of
// connections of the account that send nothing, or one byte and nothing
// more, each dialled again when dropped: the enrolled source binds its wake
// channel through the first flood and, when a shell's birth asks for it,
// its data channel through the second, and the shell is born with the home
// agent ready. Before, two silent connections held both unanswered
// challenges and the source's connection was refused while the flood stood.
TEST_F(HomeAgentRoad, TheSourceBindsItsChannelsThroughAFloodOfTheBrokerSocket) {
  test::RealSshAgent provider(dir_.file("p.sock"));
  ASSERT_TRUE(provider.ready());
  const passwd* pw = ::getpwuid(::geteuid());
  TestSource source(pw ? pw->pw_name : "root", home_, provider.path());
  ASSERT_TRUE(source.ok());
  enroll(source);
  const std::string broker = home_ + "/a/h" + source.hex() + ".sock";
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(broker); })) << broker;
  constexpr int kFlood = 4 * 4;
  {
    test::HostFlood silent(broker, test::FloodKind::silent, kFlood);
    ASSERT_TRUE(waitUntil([&] { return silent.dialed() >= kFlood; }));
    source.start(broker);
    ASSERT_TRUE(waitUntil([&] { return source.demands.load() > 0; }, std::chrono::seconds(30)))
        << "no demand on the wake channel";
  }
  test::HostFlood one_byte(broker, test::FloodKind::one_byte, kFlood);
  ASSERT_TRUE(waitUntil([&] { return one_byte.dialed() >= kFlood; }));
  json reply = rpc(kCreate, {{"create_request_id", std::string(32, 'f')}, {"cmd", {"/bin/sh"}}});
  handle_ = reply.value("handle", "");
  backing_ = reply.value("backing_id", "");
  ASSERT_FALSE(backing_.empty()) << reply.dump();
  if (auto pid = rpc(kList, json::object())["shell_pids"].value(backing_, 0); pid > 0) shells_.push_back(pid);
  EXPECT_EQ(reply["birth"]["home_agent"], "ready") << reply.dump();
  EXPECT_TRUE(waitUntil([&] { return source.data_ready.load(); }));
}

// Four shells of this home, each signing in a loop on one connection of its
// own through the whole road (binding, r.sock, broker, the source home's
// stream and channel, the provider) with requests of the largest size the
// filter takes: every signature comes back, none waits on another, and the
// 400 of them finish within 10 s.
TEST_F(HomeAgentRoad, FourShellsSignThroughTheSourceHomeWithoutAStall) {
  test::RealSshAgent provider(dir_.file("p.sock"));
  ASSERT_TRUE(provider.ready());
  ASSERT_TRUE(provider.addNewKey(dir_.file("k")));
  const std::string a = startSourceHome(provider.path());
  json reply = lifecycleAt(a, R"({"version":1,"request_id":1,"command":{"enable":{"expected_revision":0}}})");
  ASSERT_EQ(reply["outcome"], json::parse(R"({"changed":{}})")) << reply.dump();
  const passwd* pw = ::getpwuid(::geteuid());
  const std::string user = pw ? pw->pw_name : "root";
  reply = lifecycleAt(a, R"({"version":1,"request_id":2,"command":{"enroll":{"expected_revision":1,"transport":{"local":{"kind":"local","account":)" +
                             json(user).dump() + R"(,"home":)" + json(home_).dump() + R"(}},"home_selector":)" +
                             json(home_).dump() + R"(,"target":{"expected_revision":0,"mode":"enroll"}}}})");
  ASSERT_EQ(reply["outcome"], json::parse(R"({"pending":"enrollment"})")) << reply.dump();
  ASSERT_TRUE(waitUntil([&] {
    const json i = lifecycleAt(a, R"({"version":1,"request_id":3,"command":{"inspect":{"slot":0}}})")["inspection"]["available"];
    return i["runtime"]["active"]["phase"] == "online" && i["runtime"]["active"]["wake_subscribed"] == true;
  }, std::chrono::seconds(30))) << readFile(a + "/daemon-stderr.log");

  // Four shells, each served detached; each lists the provider's key.
  std::vector<std::string> socks;
  for (char request : {'1', '2', '3', '4'}) {
    json created = rpc(kCreate, {{"create_request_id", std::string(32, request)}, {"cmd", {"/bin/sh"}}});
    const std::string handle = created.value("handle", "");
    const std::string backing = created.value("backing_id", "");
    ASSERT_FALSE(backing.empty()) << created.dump();
    ASSERT_EQ(kel({"attach", "--local-only", "--detached", "--expect-backing", backing, handle, "--", "/bin/sh"}).status,
              0);
    if (auto pid = rpc(kList, json::object())["shell_pids"].value(backing, 0); pid > 0) shells_.push_back(pid);
    socks.push_back(home_ + "/agent/" + handle + ".sock");
    ASSERT_TRUE(waitUntil([&] { return listedKeys(socks.back()) == 1; }, std::chrono::seconds(30)))
        << readFile(home_ + "/dod/logs/" + backing + ".log") << readFile(a + "/daemon-stderr.log");
  }
  // The key's blob, from an identities answer.
  const int probe = dialUnix(socks[0]);
  ASSERT_GE(probe, 0);
  timeval tv{10, 0};
  ::setsockopt(probe, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_TRUE(sendAll(probe, be32(1) + "\x0b"));
  const std::string listing = agentReply(probe);
  ::close(probe);
  ASSERT_GE(listing.size(), 13u);
  std::size_t blob_len = 0;
  for (int i = 9; i < 13; ++i) blob_len = (blob_len << 8) | static_cast<unsigned char>(listing[i]);
  ASSERT_GE(listing.size(), 13 + blob_len);
  const std::string blob = listing.substr(13, blob_len);
  // A sign request whose body is 65,536 bytes: type, key, data, flags.
  const std::size_t data_len = 65536 - 1 - (4 + blob.size()) - 4 - 4;
  const std::string sign = be32(65536) + "\x0d" + be32(blob.size()) + blob + be32(data_len) +
                           std::string(data_len, 'd') + be32(0);

  constexpr int kRounds = 100;
  std::atomic<int> signed_ok{0};
  std::vector<std::string> failures(socks.size());
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> signers;
  for (std::size_t k = 0; k < socks.size(); ++k) {
    signers.emplace_back([&, k] {
      const int fd = dialUnix(socks[k]);
      if (fd < 0) {
        failures[k] = "no connection";
        return;
      }
      timeval limit{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      for (int i = 0; i < kRounds; ++i) {
        if (!sendAll(fd, sign)) {
          failures[k] = "send failed at round " + std::to_string(i);
          break;
        }
        const std::string answer = agentReply(fd);
        if (answer.size() < 5 || static_cast<unsigned char>(answer[4]) != 14) {
          failures[k] = "round " + std::to_string(i) + " answered " +
                        (answer.size() < 5 ? std::string("nothing") : std::to_string(static_cast<unsigned char>(answer[4])));
          break;
        }
        signed_ok.fetch_add(1);
      }
      ::close(fd);
    });
  }
  for (auto& t : signers) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (std::size_t k = 0; k < failures.size(); ++k) EXPECT_EQ(failures[k], "") << "shell " << k;
  EXPECT_EQ(signed_ok.load(), 4 * kRounds) << readFile(a + "/daemon-stderr.log");
  // The road's speed goal is the benchmark's (bench/home_agent_road.cpp);
  // here every signature answered is what counts.
  std::printf("400 maximal signatures through the road: %.2f s\n", seconds);
}

// The source side's lifecycle driver against the home's owner service: a
// home without a source configuration inspects as a disabled source;
// without an agent, enable never connects.
TEST_F(HomeAgentRoad, TheLifecycleDriverReachesTheOwnerService) {
  const std::string in = dir_.file("inspect.json");
  test::writeFile(in, R"({"version":1,"request_id":7,"command":{"inspect":{"slot":null}}})");
  auto r = test::run({"/bin/sh", "-c", std::string(HOME_AGENT_LIFECYCLE) + " '" + home_ + "' < " + in});
  EXPECT_EQ(r.status, 0) << r.err;
  const json reply = json::parse(r.out, nullptr, false);
  EXPECT_EQ(reply["request_id"], 7) << r.out;
  EXPECT_EQ(reply["outcome"], json::parse(R"({"unchanged":{}})")) << r.out;
  const json& available = reply["inspection"]["available"];
  EXPECT_EQ(available["revision"], 0) << r.out;
  EXPECT_EQ(available["enabled"], false) << r.out;
  EXPECT_EQ(available["runtime"], json::parse(R"({"disabled":{}})")) << r.out;
  EXPECT_FALSE(std::filesystem::exists(home_ + "/local/home-agent-source.json")) << "an inspection writes nothing";
  // Without an agent, enable and enroll fail in the driver before it
  // connects, even to a home nobody serves; an inspection is still sent.
  const std::string enable = dir_.file("enable.json");
  test::writeFile(enable, R"({"version":1,"request_id":1,"command":{"enable":{"expected_revision":0}}})");
  const std::string enroll = dir_.file("enroll-none.json");
  test::writeFile(enroll, R"({"version":1,"request_id":2,"command":{"enroll":{"expected_revision":1,"transport":{"local":{"kind":"local","account":"u","home":"/t/b"}},"home_selector":"/t/b","target":{"expected_revision":0,"mode":"enroll"}}}})");
  const struct {
    std::string request;
    std::string home;
    std::string err;
  } none[] = {
      {enable, "/nonexistent", "home agent lifecycle: AgentDisabled\n"},
      {enroll, "/nonexistent", "home agent lifecycle: AgentDisabled\n"},
      {enable, home_, "home agent lifecycle: AgentDisabled\n"},
      {enroll, home_, "home agent lifecycle: AgentDisabled\n"},
      {in, "/nonexistent", "home agent lifecycle: FileNotFound\n"},
  };
  for (const auto& c : none) {
    auto refused = test::run(
        {"/bin/sh", "-c", "KEL_AGENT=none " + std::string(HOME_AGENT_LIFECYCLE) + " '" + c.home + "' < " + c.request});
    EXPECT_EQ(refused.status, 65) << c.request << " at " << c.home;
    EXPECT_EQ(refused.err, c.err) << c.request << " at " << c.home;
    EXPECT_EQ(refused.out, "");
  }
  auto sent = test::run({"/bin/sh", "-c", "KEL_AGENT=none " + std::string(HOME_AGENT_LIFECYCLE) + " '" + home_ + "' < " + in});
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(json::parse(sent.out, nullptr, false)["request_id"], 7) << sent.out;
  EXPECT_FALSE(std::filesystem::exists(home_ + "/local/home-agent-source.json")) << "nothing was enabled";
}

// A second home on this machine serves this one as its source: enabled and
// told to enroll this home through the lifecycle driver, its runtime
// inspects and enrolls it over this home's owner socket, keeps a wake
// connection to this home's broker and opens a data connection once a
// shell needs one, so `ssh-add -l` in a shell of this home lists the key of
// the source's provider agent (an ssh-agent the test names through the
// test build's provider seam). Disabled, the source no longer serves.
TEST_F(HomeAgentRoad, ASourceHomeEnrollsThisHomeAndServesItsShells) {
  test::RealSshAgent provider(dir_.file("p.sock"));
  ASSERT_TRUE(provider.ready());
  ASSERT_TRUE(provider.addNewKey(dir_.file("k")));
  const std::string a = startSourceHome(provider.path());
  const std::string b = home_;
  auto lifecycle = [&](const std::string& request) { return lifecycleAt(a, request); };
  auto enable = [&](int expected) {
    return lifecycle(R"({"version":1,"request_id":1,"command":{"enable":{"expected_revision":)" +
                     std::to_string(expected) + "}}}");
  };
  json reply = enable(0);
  EXPECT_EQ(reply["outcome"], json::parse(R"({"changed":{}})")) << reply.dump();
  struct stat st {};
  ASSERT_EQ(::stat((a + "/local/home-agent-installation.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((a + "/local").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const json config = json::parse(readFile(a + "/local/home-agent-source.json"), nullptr, false);
  EXPECT_EQ(config["revision"], 1);
  EXPECT_EQ(config["enabled"], true);
  EXPECT_EQ(enable(1)["outcome"], json::parse(R"({"unchanged":{}})"));
  EXPECT_EQ(enable(0)["outcome"], json::parse(R"({"conflict":"EnrollmentRevisionConflict"})"));

  const passwd* pw = ::getpwuid(::geteuid());
  const std::string user = pw ? pw->pw_name : "root";
  auto enroll = [&](const std::string& account, const std::string& home, int expected) {
    return lifecycle(R"({"version":1,"request_id":2,"command":{"enroll":{"expected_revision":)" + std::to_string(expected) +
                     R"(,"transport":{"local":{"kind":"local","account":)" + json(account).dump() + R"(,"home":)" +
                     json(home).dump() + R"(}},"home_selector":)" + json(home).dump() +
                     R"(,"target":{"expected_revision":0,"mode":"enroll"}}}})");
  };
  // Another account, or this home through a link, is not this home.
  EXPECT_EQ(enroll(user + "x", b, 1)["outcome"], json::parse(R"({"conflict":"TargetIdentityConflict"})"));
  const std::string link = dir_.file("link");
  ASSERT_EQ(::symlink(b.c_str(), link.c_str()), 0);
  EXPECT_EQ(enroll(user, link, 1)["outcome"], json::parse(R"({"conflict":"TargetIdentityConflict"})"));
  reply = enroll(user, b, 1);
  EXPECT_EQ(reply["outcome"], json::parse(R"({"pending":"enrollment"})")) << reply.dump();
  EXPECT_EQ(reply["inspection"]["available"]["slots"][0], true) << reply.dump();

  auto inspect = [&](const std::string& slot) {
    return lifecycle(R"({"version":1,"request_id":3,"command":{"inspect":{"slot":)" + slot + "}}}");
  };
  ASSERT_TRUE(waitUntil([&] {
    const json i = inspect("0")["inspection"]["available"];
    return i["selected"]["record"]["enrollment"] == json::parse(R"({"confirmed":{}})") &&
           i["runtime"]["active"]["phase"] == "online" && i["runtime"]["active"]["wake_subscribed"] == true;
  }, std::chrono::seconds(10))) << inspect("0").dump() << readFile(a + "/daemon-stderr.log");
  EXPECT_NE(readFile(a + "/daemon-stderr.log").find("home source slot=0 state=wake-subscribed"), std::string::npos);
  const json enrolled = json::parse(readFile(b + "/local/home-agent-enrollment.json"), nullptr, false);
  const json identity = inspect("0")["inspection"]["available"]["identity"];
  EXPECT_EQ(enrolled["enrollment"]["source"], identity["source"]) << enrolled.dump();
  EXPECT_EQ(enrolled["enrollment"]["public_key"], identity["public_key"]) << enrolled.dump();
  // Once confirmed, the same enrollment again changes nothing.
  const int confirmed_at = inspect("0")["inspection"]["available"]["revision"];
  EXPECT_EQ(enroll(user, b, confirmed_at)["outcome"], json::parse(R"({"unchanged":{}})"));
  EXPECT_EQ(inspect("0")["inspection"]["available"]["revision"], confirmed_at);
  reply = inspect("5");
  EXPECT_EQ(reply["outcome"], json::parse(R"({"refused":"EnrollmentAbsent"})"));
  EXPECT_TRUE(reply["inspection"]["available"]["selected"].is_null());
  {
    // Bytes that are no request, sent straight to method 205.
    test::RpcClient raw(a + "/ssh-owner.sock");
    ASSERT_TRUE(raw.ok());
    raw.send(205, "not json");
    auto f = raw.read();
    ASSERT_TRUE(f);
    reply = json::parse(f->payload, nullptr, false);
    EXPECT_EQ(reply["request_id"], 0) << f->payload;
    EXPECT_EQ(reply["outcome"], json::parse(R"({"refused":"InvalidDocument"})")) << f->payload;
  }

  // A shell of this home with no client agent reaches the source's provider.
  ASSERT_NO_FATAL_FAILURE(startShell('d'));
  type("ssh-add -l; echo rc=$?");
  ASSERT_TRUE(screenShows("rc=0")) << screen() << readFile(a + "/daemon-stderr.log");
  EXPECT_NE(screen().find("(ECDSA)"), std::string::npos) << screen();
  EXPECT_TRUE(waitUntil([&] { return readFile(a + "/daemon-stderr.log").find("home source slot=0 state=ready") !=
                                     std::string::npos; }));

  // Removing every identity is refused on the way and never reaches the
  // provider.
  const int fd = dialUnix(sock());
  ASSERT_GE(fd, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_TRUE(sendAll(fd, be32(1) + "\x13"));
  std::string got;
  char buf[64];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_EQ(got, std::string("\x00\x00\x00\x01\x05", 5));
  EXPECT_EQ(test::run({"/usr/bin/env", "SSH_AUTH_SOCK=" + provider.path(), "/usr/bin/ssh-add", "-l"}).status, 0)
      << "the provider still holds its key";
  ASSERT_NO_FATAL_FAILURE(endShellsAndReopen(a + "/daemon-stderr.log", 'f'));

  // Disabled, the source serves no more.
  const std::uint64_t revision = inspect("null")["inspection"]["available"]["revision"];
  reply = lifecycle(R"({"version":1,"request_id":4,"command":{"disable":{"expected_revision":)" +
                    std::to_string(revision) + "}}}");
  EXPECT_EQ(reply["outcome"], json::parse(R"({"changed":{}})")) << reply.dump();
  EXPECT_EQ(reply["inspection"]["available"]["runtime"], json::parse(R"({"disabled":{}})")) << reply.dump();
  type("clear; ssh-add -l; echo rc2=$?");
  ASSERT_TRUE(screenShows("rc2=1")) << screen();
  EXPECT_NE(screen().find("agent refused operation"), std::string::npos) << screen();
  EXPECT_EQ(enroll(user, b, static_cast<int>(revision) + 1)["outcome"],
            json::parse(R"({"refused":"SourceRuntimeDisabled"})"));
}

// `kel down`: with no source configuration nothing of the home agent is
// contacted; a remote home that does not normalize is refused before that;
// and a target of this home's source configuration that serves the host
// (this home itself, for a local host) has its signer suspended and its
// transport retired; a detached `up` then brings it back.
TEST_F(HomeAgentRoad, DownSuspendsAndRetiresTheTargetThatServesTheHost) {
  auto r = kel({"down", "localhost"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Disconnected localhost; shells are still running.\n");
  for (const char* home : {"", "rel"}) {
    auto d = test::run({"/usr/bin/env", std::string("KEL_REMOTE_HOME=") + home, KEL_BINARY, "down", "localhost"});
    EXPECT_EQ(d.out, "Disconnected localhost; shells are still running.\n") << "a local host never reads it";
  }
  // A remote host with no source configuration: only the disconnect, and an
  // empty remote home is no home at all.
  for (const std::vector<std::string>& env : {std::vector<std::string>{"-u", "KEL_REMOTE_HOME"},
                                               std::vector<std::string>{"KEL_REMOTE_HOME="}}) {
    std::vector<std::string> argv = {"/usr/bin/env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), {KEL_BINARY, "down", "somehost"});
    auto d = test::run(argv);
    EXPECT_EQ(d.status, 0) << env.back() << d.err;
    EXPECT_EQ(d.out, "Disconnected somehost; shells are still running.\n") << env.back();
  }
  r = test::run({"/usr/bin/env", "KEL_REMOTE_HOME=rel", KEL_BINARY, "down", "somehost"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find("Foreground disconnect: ")),
            "Home signer suspension: unknown (InvalidRemoteHome).\nHome transport retirement: not attempted.\n")
      << r.out;
  EXPECT_NE(r.out.find("Foreground disconnect: "), std::string::npos) << r.out;

  // This home serves itself.
  auto lifecycle = [&](const std::string& request) { return lifecycleAt(home_, request); };
  ASSERT_EQ(lifecycle(R"({"version":1,"request_id":1,"command":{"enable":{"expected_revision":0}}})")["outcome"],
            json::parse(R"({"changed":{}})"));
  const passwd* pw = ::getpwuid(::geteuid());
  json reply = lifecycle(R"({"version":1,"request_id":2,"command":{"enroll":{"expected_revision":1,"transport":{"local":{"kind":"local","account":)" +
                         json(pw ? pw->pw_name : "root").dump() + R"(,"home":)" + json(home_).dump() +
                         R"(}},"home_selector":)" + json(home_).dump() +
                         R"(,"target":{"expected_revision":0,"mode":"enroll"}}}})");
  ASSERT_EQ(reply["outcome"], json::parse(R"({"pending":"enrollment"})")) << reply.dump();
  auto lifecycleOf = [&] {
    const json i = lifecycle(R"({"version":1,"request_id":3,"command":{"inspect":{"slot":0}}})");
    return i["inspection"]["available"]["selected"]["record"];
  };
  // The confirmation raises the revision: a `down` computed from the
  // revision before it is refused as a conflict, so it waits for it.
  ASSERT_TRUE(waitUntil([&] { return lifecycleOf()["enrollment"] == json::parse(R"({"confirmed":{}})"); },
                        std::chrono::seconds(10)))
      << lifecycleOf().dump();
  r = kel({"down", "localhost"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "Home signer suspension: complete.\nHome transport retirement: complete.\n"
            "Foreground disconnect: complete; shells are still running.\n");
  EXPECT_EQ(lifecycleOf()["lifecycle"], "retired");

  // A detached `up` brings the retired signer back; once it is active, a
  // second one has nothing to clear.
  r = kel({"up", "--no-attach", "localhost"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Home signer suspension cleared; reconnecting.\nStarting local session...\nHost ready: localhost\n");
  EXPECT_EQ(lifecycleOf()["lifecycle"], "active");
  r = kel({"up", "--no-attach", "localhost"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Starting local session...\nHost ready: localhost\n");

  // Only suspended, the signer's transport is retired first, then resumed.
  const std::uint64_t revision =
      lifecycle(R"({"version":1,"request_id":4,"command":{"inspect":{"slot":null}}})")["inspection"]["available"]["revision"];
  reply = lifecycle(R"({"version":1,"request_id":5,"command":{"suspend":{"expected_revision":)" + std::to_string(revision) +
                    R"(,"slot":0}}})");
  ASSERT_EQ(reply["outcome"], json::parse(R"({"changed":{}})")) << reply.dump();
  EXPECT_EQ(lifecycleOf()["lifecycle"], "suspended");
  r = kel({"up", "--no-attach", "localhost"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "Home signer suspension cleared; reconnecting.\n") << r.out;
  EXPECT_EQ(lifecycleOf()["lifecycle"], "active");
}

// `kel down` of a host that an SSH target of this home's source serves:
// the target is the one whose account is the host's identity as `ssh -G`
// resolves it and whose home is the chosen remote home; its signer is
// suspended, and its transport retired by a custody work (no master is in
// custody: the work builds an owner for the recorded transport) while the
// retirement answers pending. Another home of that account is no unique
// target, and the alias moved to another identity is a conflict.
TEST_F(HomeAgentRoad, DownRetiresTheSshTargetThatServesTheHost) {
  auto lifecycle = [&](const std::string& request) { return lifecycleAt(home_, request); };
  json reply = lifecycle(R"({"version":1,"request_id":1,"command":{"enable":{"expected_revision":0}}})");
  ASSERT_EQ(reply["outcome"], json::parse(R"({"changed":{}})")) << reply.dump();
  const wire::SourceId source = sourceOf(reply);
  // The transport record the desktop app would send, resolved here as the
  // owner service resolves one (`ssh -G` of the alias, its destination).
  const passwd* pw = ::getpwuid(::geteuid());
  const std::string holder = std::filesystem::canonical(pw->pw_dir).string() + "/.1password/agent.sock";
  test::TempDir scratch;
  const std::string remote = "/srv/kel-b";
  auto context = ssh::HomeContext::resolve(ssh::HomeClaim{scratch.path(), ::getpid()}, "kel-web1", remote, source,
                                           holder, io_ctx::systemClock().wallMs() + 5000);
  ASSERT_TRUE(context) << errorName(context.error());
  const ssh::HomeTransportRecord& record = (*context)->record();
  // A host that ssh would read as an option, or split at its space, is
  // refused before anything is stored.
  const std::string touched = dir_.file("proxied");
  for (const std::string& host : {"-oProxyCommand=touch " + touched, std::string("kel-web1 -v")}) {
    ssh::HomeTransportRecord bad = record;
    bad.host = host;
    reply = lifecycle(R"({"version":1,"request_id":2,"command":{"enroll":{"expected_revision":1,"transport":{"ssh":)" +
                      ssh::homeRecordJson(bad) + R"(},"home_selector":)" + json(remote).dump() +
                      R"(,"target":{"expected_revision":0,"mode":"enroll"}}}})");
    EXPECT_EQ(reply["outcome"], json::parse(R"({"refused":"InvalidEnrollment"})")) << host << reply.dump();
    EXPECT_EQ(reply["inspection"]["available"]["revision"], 1) << reply.dump();
  }
  EXPECT_EQ(json::parse(readFile(home_ + "/local/home-agent-source.json"))["revision"], 1);
  EXPECT_NE(::access(touched.c_str(), F_OK), 0);
  reply = lifecycle(R"({"version":1,"request_id":2,"command":{"enroll":{"expected_revision":1,"transport":{"ssh":)" +
                    ssh::homeRecordJson(record) + R"(},"home_selector":)" + json(remote).dump() +
                    R"(,"target":{"expected_revision":0,"mode":"enroll"}}}})");
  ASSERT_EQ(reply["outcome"], json::parse(R"({"pending":"enrollment"})")) << reply.dump();

  auto down = [&](const std::string& host, const std::string& home, const std::string& config = "") {
    return test::run({"/usr/bin/env", "KEL_REMOTE_HOME=" + home, "KEL_SSH_CONFIG=" + config, KEL_BINARY, "down", host});
  };
  auto homeLines = [](const std::string& out) { return out.substr(0, out.find("Foreground disconnect: ")); };
  auto r = down("kel-web1", "/srv/other");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(homeLines(r.out),
            "Home signer suspension: unknown (HomeSelectorUnavailable: cannot resolve a unique enrolled home locally; "
            "use its recorded canonical path or enrollment selector).\nHome transport retirement: not attempted.\n")
      << r.out << r.err;
  // An attaching `up`, typed in a terminal, asks the home agent as well: a
  // home that designates no enrolled target of the host ends the verb with
  // the refusal before anything starts; the enrolled target's home, written
  // another way, is the home the start then goes to (and fails there: no
  // such host answers).
  int panes = 0;
  auto upInPane = [&](const std::string& home, const std::string& host = "kel-web1", const std::string& env = "") {
    const std::string window = "up" + std::to_string(++panes);
    const std::string cmd = "env KEL_HOME=" + home_ + " KEL_REMOTE_HOME=" + home + " " + env + KEL_BINARY + " up " +
                            host + "; echo up-rc=$?; exec sleep 600";
    const bool first = panes == 1;
    EXPECT_EQ(test::run(first ? std::vector<std::string>{kTmux, "-L", tmux_, "-f", "/dev/null", "new-session", "-d",
                                                         "-x", "220", "-y", "40", "-n", window, "-e",
                                                         "TERM=tmux-256color", cmd}
                              : std::vector<std::string>{kTmux, "-L", tmux_, "new-window", "-n", window, "-e",
                                                         "TERM=tmux-256color", cmd})
                  .status,
              0);
    auto shows = [&] { return kel::test::paneScreen(tmux_, {"-t", window}); };
    EXPECT_TRUE(waitUntil([&] { return shows().find("up-rc=") != std::string::npos; }, std::chrono::seconds(60)))
        << shows();
    return shows();
  };
  std::string shown = upInPane("/srv/other");
  EXPECT_NE(shown.find("kel: home selection refused: HomeSelectorUnavailable; use the recorded canonical path or "
                       "enrollment selector\nup-rc=1\n"),
            std::string::npos)
      << shown;
  EXPECT_EQ(shown.find("Starting session"), std::string::npos) << shown;
  shown = upInPane("/srv//kel-b/");
  EXPECT_NE(shown.find("Starting session for kel-web1..."), std::string::npos) << shown;
  EXPECT_NE(shown.find("kel: session start failed: "), std::string::npos) << shown;
  EXPECT_EQ(shown.find("InvalidRemoteHome"), std::string::npos) << shown;
  // A host that config.toml maps to the enrolled alias is the target the
  // alias dials: its name alone, resolved by ssh, is another account.
  const std::string user_home = dir_.file("user");
  std::filesystem::create_directories(user_home + "/.config/kel");
  test::writeFile(user_home + "/.config/kel/config.toml", "[hosts.web]\nssh = \"kel-web1\"\n");
  shown = upInPane("/srv/other", "web", "HOME=" + user_home + " ");
  EXPECT_NE(shown.find("kel: home selection refused: HomeSelectorUnavailable; use the recorded canonical path or "
                       "enrollment selector\nup-rc=1\n"),
            std::string::npos)
      << shown;
  EXPECT_EQ(shown.find("Starting session"), std::string::npos) << shown;

  const std::string moved = dir_.file("ssh_config");
  test::writeFile(moved, "Host kel-web1\n  HostName kel-web2\n");
  r = down("kel-web1", remote, moved);
  EXPECT_EQ(homeLines(r.out),
            "Home signer suspension: unknown (TargetIdentityConflict).\nHome transport retirement: not attempted.\n")
      << r.out << r.err;
  r = down("kel-web3", remote);
  EXPECT_EQ(r.out.find("Home signer"), std::string::npos) << "another host is no target of this home: " << r.out;

  r = down("kel-web1", "/srv//kel-b/");
  EXPECT_EQ(homeLines(r.out), "Home signer suspension: complete.\nHome transport retirement: complete.\n")
      << r.out << r.err << readFile(home_ + "/daemon-stderr.log");
  reply = lifecycle(R"({"version":1,"request_id":3,"command":{"inspect":{"slot":0}}})");
  const json selected = reply["inspection"]["available"]["selected"];
  EXPECT_EQ(selected["record"]["lifecycle"], "retired") << reply.dump();
  // Retired by a custody work: through the owner the runtime registered for
  // its (unreachable) transport, or one built for the recorded transport.
  const json custody = selected["custody"];
  EXPECT_TRUE(custody == json::parse(R"({"restoring":"retired"})") || custody["live"]["phase"] == "retired")
      << reply.dump();
  // Retired, a retirement again changes nothing.
  const std::uint64_t revision = reply["inspection"]["available"]["revision"];
  reply = lifecycle(R"({"version":1,"request_id":4,"command":{"retire":{"expected_revision":)" +
                    std::to_string(revision) + R"(,"slot":0}}})");
  EXPECT_EQ(reply["outcome"], json::parse(R"({"unchanged":{}})")) << reply.dump();

  // A detached `up` resolves the retired target's transport again and makes
  // it active (the start itself then fails: no such host answers).
  r = test::run({"/usr/bin/env", "KEL_REMOTE_HOME=" + remote, KEL_BINARY, "up", "--no-attach", "kel-web1"});
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "Home signer suspension cleared; reconnecting.\n")
      << r.out << r.err << readFile(home_ + "/daemon-stderr.log");
  reply = lifecycle(R"({"version":1,"request_id":5,"command":{"inspect":{"slot":0}}})");
  EXPECT_EQ(reply["inspection"]["available"]["selected"]["record"]["lifecycle"], "active") << reply.dump();
  // The retired custody is gone; the active target's runtime may already
  // hold a new live entry while it tries the unreachable host.
  const json again = reply["inspection"]["available"]["selected"]["custody"];
  EXPECT_TRUE(again == json::parse(R"({"absent":{}})") ||
              (again.contains("live") && again["live"]["phase"] != "retired" && again["live"]["phase"] != "retiring"))
      << reply.dump();
}

// A second home on this machine serves this one over SSH: its target is
// this home reached through the loopback sshd ("box"), so the source's
// runtime rebuilds the transport from its record, acquires the master in
// custody, enrolls this home by running `bin/keld _home-agent-target-v1`
// over that master, forwards a listener of its own to this home's broker
// socket and keeps its wake connection through it; a shell of this home
// then lists the provider's key through the data connection. A `down` whose
// configuration changed after its selection suspends nothing. Suspended,
// the forward is closed; retired, the master in custody is torn down by a
// custody work while the request answers pending, and `down` completes.
TEST_F(HomeAgentRoad, AnSshTargetIsServedThroughItsMasterAndRetiredFromCustody) {
  test::LoopbackSshd sshd;
  ASSERT_TRUE(sshd.ready()) << sshd.error();
  sshd.useAgent(env_);
  test::RealSshAgent provider(dir_.file("p.sock"));
  ASSERT_TRUE(provider.ready());
  ASSERT_TRUE(provider.addNewKey(dir_.file("k")));
  const std::string b = home_;
  std::filesystem::create_directories(b + "/bin");
  std::filesystem::create_symlink(KEL_BINARY, b + "/bin/keld");

  // The ssh the transport is bound to: the fixture's client configuration
  // (its agent line left out: the master authenticates with the key file).
  // It is first on the source daemon's PATH too, so `up` resolves "box" as
  // the record did.
  const std::string bin = dir_.file("bin");
  std::filesystem::create_directories(bin);
  const std::string config = dir_.file("ssh_config");
  {
    std::ofstream c(config);
    c << "Host box\n  HostName 127.0.0.1\n  Port " << sshd.port() << "\n  User " << sshd.user() << "\n"
      << "  IdentityFile " << sshd.dir() << "/client_key\n  IdentitiesOnly yes\n"
      << "  UserKnownHostsFile " << sshd.dir() << "/known_hosts\n  StrictHostKeyChecking no\n"
      << "  BatchMode yes\n  LogLevel ERROR\n  SetEnv SHLVL=1\n";
  }
  const std::string creator = bin + "/ssh";
  test::writeFile(creator, "#!/bin/sh\nexec /usr/bin/ssh -F " + config + " \"$@\"\n");
  ::chmod(creator.c_str(), 0755);
  const std::string a = startSourceHome(provider.path(), bin);

  auto lifecycle = [&](const std::string& request) { return lifecycleAt(a, request); };
  auto inspect = [&] {
    return lifecycle(R"({"version":1,"request_id":3,"command":{"inspect":{"slot":0}}})")["inspection"]["available"];
  };
  json reply = lifecycle(R"({"version":1,"request_id":1,"command":{"enable":{"expected_revision":0}}})");
  ASSERT_EQ(reply["outcome"], json::parse(R"({"changed":{}})")) << reply.dump();
  const wire::SourceId source = sourceOf(reply);
  // The record the desktop app would send for box and this home.
  auto image = ssh_executable::Image::capture(creator);
  ASSERT_TRUE(image);
  test::TempDir scratch;
  auto context = ssh::HomeContext::resolveBound(ssh::HomeClaim{scratch.path(), ::getpid()}, "box", b, source,
                                                provider.path(), io_ctx::MonotonicMs::now().plus(30000), *image);
  ASSERT_TRUE(context) << errorName(context.error());
  const ssh::HomeTransportRecord& record = (*context)->record();
  reply = lifecycle(R"({"version":1,"request_id":2,"command":{"enroll":{"expected_revision":1,"transport":{"ssh":)" +
                    ssh::homeRecordJson(record) + R"(},"home_selector":)" + json(b).dump() +
                    R"(,"target":{"expected_revision":0,"mode":"enroll"}}}})");
  ASSERT_EQ(reply["outcome"], json::parse(R"({"pending":"enrollment"})")) << reply.dump();

  // Enrolled over the master and online through the forward.
  ASSERT_TRUE(waitUntil([&] {
    const json i = inspect();
    return i["selected"]["record"]["enrollment"] == json::parse(R"({"confirmed":{}})") &&
           i["runtime"]["active"]["phase"] == "online" && i["runtime"]["active"]["wake_subscribed"] == true;
  }, std::chrono::seconds(60))) << inspect().dump() << readFile(a + "/daemon-stderr.log");
  const json online = inspect();
  EXPECT_EQ(online["selected"]["custody"]["live"]["phase"], "ready") << online.dump();
  EXPECT_EQ(online["selected"]["custody"]["live"]["wake_use"], true) << online.dump();
  const json enrolled = json::parse(readFile(b + "/local/home-agent-enrollment.json"), nullptr, false);
  EXPECT_EQ(enrolled["enrollment"]["target"]["kind"], "ssh") << enrolled.dump();
  EXPECT_EQ(enrolled["enrollment"]["source"], online["identity"]["source"]) << enrolled.dump();
  EXPECT_NE(readFile(a + "/daemon-stderr.log").find("home source slot=0 state=wake-subscribed"), std::string::npos);
  bool listener = false;
  for (const auto& f : std::filesystem::directory_iterator(a + "/a")) {
    listener = listener || f.path().filename().string().starts_with("f0-");
  }
  EXPECT_TRUE(listener) << "the forward's listener is in the source home";

  // A shell of this home reaches the source's provider over SSH.
  ASSERT_NO_FATAL_FAILURE(startShell('e'));
  type("ssh-add -l; echo rc=$?");
  ASSERT_TRUE(screenShows("rc=0")) << screen() << readFile(a + "/daemon-stderr.log");
  EXPECT_NE(screen().find("(ECDSA)"), std::string::npos) << screen();
  EXPECT_TRUE(waitUntil([&] { return readFile(a + "/daemon-stderr.log").find("home source slot=0 state=ready") !=
                                     std::string::npos; }));
  EXPECT_EQ(inspect()["selected"]["custody"]["live"]["data_use"], true);

  // Without demand the data connection's use of the master goes; a new
  // shell takes it again.
  ASSERT_NO_FATAL_FAILURE(endShellsAndReopen(a + "/daemon-stderr.log", 'f'));
  EXPECT_EQ(inspect()["selected"]["custody"]["live"]["data_use"], true);

  // `down box` whose configuration changes between its selection of the
  // target and the suspension (another target enrolled meanwhile) fails the
  // suspension and attempts no retirement.
  {
    test::TempDir other;
    const std::string c = canonical(other);
    const std::string pause = dir_.file("pause");
    test::RunResult down;
    std::thread running([&] {
      down = test::run({"/usr/bin/env", "KEL_HOME=" + a, "KEL_REMOTE_HOME=" + b,
                        "KEL_TEST_HOME_AGENT_DOWN_PAUSE=" + pause, KEL_BINARY, "down", "box"});
    });
    const bool paused = waitUntil([&] { return std::filesystem::exists(pause); });
    const std::uint64_t before = inspect()["revision"];
    const passwd* pw = ::getpwuid(::geteuid());
    const json more = lifecycle(R"({"version":1,"request_id":7,"command":{"enroll":{"expected_revision":)" +
                                std::to_string(before) + R"(,"transport":{"local":{"kind":"local","account":)" +
                                json(pw ? pw->pw_name : "root").dump() + R"(,"home":)" + json(c).dump() +
                                R"(}},"home_selector":)" + json(c).dump() +
                                R"(,"target":{"expected_revision":0,"mode":"enroll"}}}})");
    std::filesystem::remove(pause);
    running.join();
    ASSERT_TRUE(paused) << down.out << down.err;
    EXPECT_EQ(more["outcome"], json::parse(R"({"pending":"enrollment"})")) << more.dump();
    EXPECT_EQ(down.status, 1) << down.out << down.err;
    EXPECT_EQ(down.out.substr(0, down.out.find("Foreground disconnect: ")),
              "Home signer suspension: failed (EnrollmentRevisionConflict).\nHome transport retirement: not attempted.\n")
        << down.out << down.err;
    EXPECT_EQ(inspect()["selected"]["record"]["lifecycle"], "active");
  }

  // Retiring needs a suspended entry; the suspension closes the forward
  // and releases the uses, and the master stays in custody.
  std::uint64_t revision = inspect()["revision"];
  reply = lifecycle(R"({"version":1,"request_id":4,"command":{"retire":{"expected_revision":)" +
                    std::to_string(revision) + R"(,"slot":0}}})");
  EXPECT_EQ(reply["outcome"], json::parse(R"({"refused":"EnrollmentNotSuspended"})")) << reply.dump();
  auto until = [&](const std::string& command, const json& outcome) {
    json last;
    const bool done = waitUntil([&] {
      const std::uint64_t r = inspect()["revision"];
      last = lifecycle(R"({"version":1,"request_id":5,"command":{")" + command + R"(":{"expected_revision":)" +
                       std::to_string(r) + R"(,"slot":0}}})");
      return last["outcome"] == outcome;
    }, std::chrono::seconds(30));
    EXPECT_TRUE(done) << command << ": " << last.dump() << readFile(a + "/daemon-stderr.log");
    return last;
  };
  until("suspend", json::parse(R"({"unchanged":{}})"));
  const json suspended = inspect();
  EXPECT_EQ(suspended["selected"]["record"]["lifecycle"], "suspended") << suspended.dump();
  EXPECT_EQ(suspended["selected"]["custody"]["live"]["wake_use"], false) << suspended.dump();
  EXPECT_EQ(suspended["selected"]["custody"]["live"]["data_use"], false) << suspended.dump();
  for (const auto& f : std::filesystem::directory_iterator(a + "/a")) {
    EXPECT_FALSE(f.path().filename().string().starts_with("f0-")) << "the forward is closed: " << f.path();
  }
  revision = suspended["revision"];
  const auto barrier = ssh_master_owner::readBarrier(a, record.destination);
  ASSERT_TRUE(barrier);
  reply = lifecycle(R"({"version":1,"request_id":6,"command":{"retire":{"expected_revision":)" +
                    std::to_string(revision) + R"(,"slot":0}}})");
  EXPECT_EQ(reply["outcome"], json::parse(R"({"pending":"retirement"})")) << reply.dump();
  EXPECT_EQ(reply["inspection"]["available"]["selected"]["custody"]["live"]["phase"], "retiring") << reply.dump();
  // The retirement revoked the destination's barrier in the owner service:
  // no registration made before it is honoured any more.
  const auto revoked = ssh_master_owner::readBarrier(a, record.destination);
  ASSERT_TRUE(revoked);
  EXPECT_NE(*revoked, *barrier);
  // `down box` finds the suspension done and waits for the retirement.
  auto down = test::run({"/usr/bin/env", "KEL_HOME=" + a, "KEL_REMOTE_HOME=" + b, KEL_BINARY, "down", "box"});
  EXPECT_EQ(down.status, 0) << down.out << down.err;
  EXPECT_EQ(down.out,
            "Home signer suspension: complete.\nHome transport retirement: complete.\n"
            "Foreground disconnect: complete; shells are still running.\n")
      << down.err << readFile(a + "/daemon-stderr.log");
  const json retired = inspect();
  EXPECT_EQ(retired["selected"]["record"]["lifecycle"], "retired") << retired.dump();
  EXPECT_EQ(retired["selected"]["custody"]["live"]["phase"], "retired") << retired.dump();

  // A detached `up` resolves box again as the record has it and makes the
  // target active.
  auto up = test::run({"/usr/bin/env", "KEL_HOME=" + a, "KEL_REMOTE_HOME=" + b, KEL_BINARY, "up", "--no-attach", "box"});
  EXPECT_EQ(up.out.substr(0, up.out.find('\n') + 1), "Home signer suspension cleared; reconnecting.\n")
      << up.out << up.err << readFile(a + "/daemon-stderr.log");
  EXPECT_EQ(inspect()["selected"]["record"]["lifecycle"], "active") << inspect().dump();
}

}  // namespace
}  // namespace kel
