// Owned masters against the real daemon (`kel daemon --ensure` in a
// temporary home) and the loopback sshd ("box"), the login key in a real
// ssh-agent in SSH_AUTH_SOCK: a client pool leases the master the daemon
// spawned as its child, the lease is shared and renewed, and `kel down`
// retires it; `kel daemon --stop` removes the socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>
#include <thread>
#include <filesystem>
#include <fstream>

#include "base/hex.h"
#include "ssh/ssh_owner_client.h"
#include "ssh/ssh_pool.h"
#include "support/build_paths.h"
#include "support/env_guard.h"
#include "support/loopback_sshd.h"
#include "support/ssh_process_support.h"
#include "support/temp_home.h"

namespace kel::ssh {
namespace ssh_owner_masters_test {

namespace fs = std::filesystem;

struct Ran {
  int status = -1;
  std::string out;
};

Ran runKel(const std::string& args) {
  Ran r;
  FILE* p = ::popen((std::string(KEL_BINARY) + " " + args + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

long parentOf(long pid) {
  const std::string all = ::kel::test::readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = all.rfind(')');
  if (close == std::string::npos) return -1;
  long ppid = -1;
  char state;
  std::sscanf(all.c_str() + close + 2, "%c %ld", &state, &ppid);
  return ppid;
}

class OwnerMastersTest : public ::testing::Test {
 protected:
  // The login key is in a real ssh-agent, as most users keep it.
  static void SetUpTestSuite() {
    sshd = new kel::test::LoopbackSshd;
  }
  static void TearDownTestSuite() {
    delete sshd;
    sshd = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(sshd->ready() && !sshd->agentSocket().empty()) << sshd->error();
    home = test::tempDir();
    ::chmod(home.c_str(), 0700);
    env.set("KEL_HOME", home);
    env.set("KEL_SSH_CONFIG", sshd->config());
    sshd->useAgent(env);
    auto up = runKel("daemon --ensure");
    ASSERT_EQ(up.status, 0) << up.out;
  }
  void TearDown() override {
    runKel("daemon --stop");
    fs::remove_all(home);
  }
  // A home whose launcher runs `body`, as the host's account sees it.
  std::string listingHome(const std::string& body) {
    const std::string dir = home + "/host-home";
    fs::create_directories(dir + "/bin");
    std::ofstream(dir + "/bin/keld") << "#!/bin/sh\n" << body << "\n";
    fs::permissions(dir + "/bin/keld", fs::perms::owner_all);
    return dir;
  }
  long daemonPid() const { return test::readNumbers(home + "/kel.pid").empty() ? -1 : test::readNumbers(home + "/kel.pid")[0]; }

  static kel::test::LoopbackSshd* sshd;
  kel::test::PrivateRuntimeDir runtime;  // the agent gate's records are this test's own
  kel::test::EnvGuard env;
  std::string home;
};
kel::test::LoopbackSshd* OwnerMastersTest::sshd = nullptr;

TEST_F(OwnerMastersTest, TheDaemonOwnsTheMasterAndDownRetiresIt) {
  struct stat st {};
  ASSERT_EQ(::lstat((home + "/ssh-owner.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Pool pool(PoolRole::client, home);
  auto first = pool.ensureMasterWithSelection("box");
  ASSERT_TRUE(first) << errorName(first.error()) << " "
                     << pool.copyEstablishFailure(2048).value_or(EstablishFailed{}).reason.value_or("");
  EXPECT_EQ(*first, PoolEnsureResult::rebuilt);
  const std::string socket = *pool.controlSocketPath("box");
  EXPECT_TRUE(socket.starts_with(home + "/ssh/o2/")) << socket;
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The master answers and is the daemon's child.
  FILE* p = ::popen(("ssh -F " + sshd->config() + " -S " + socket + " -O check box 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512] = {};
  std::string said(buf, std::fread(buf, 1, sizeof buf - 1, p));
  EXPECT_EQ(WEXITSTATUS(::pclose(p)), 0) << said;
  long master = -1;
  if (auto at = said.find("pid="); at != std::string::npos) master = std::atol(said.c_str() + at + 4);
  ASSERT_GT(master, 0) << said;
  EXPECT_EQ(parentOf(master), daemonPid());
  // The private path of the destination is held by the owner's marker,
  // whose receipt names that very socket file.
  const std::string marker = home + "/ssh/p2/" + socket.substr(socket.rfind('/') + 1);
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  {
    std::ifstream in(marker + ".owner-marker");
    const std::string receipt((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(receipt.starts_with("{\"bound\":{\"destination\":")) << receipt;
    EXPECT_NE(receipt.find("\"instance\":{\"inode\":" + std::to_string(st.st_ino) + ","), std::string::npos)
        << receipt;
  }

  // A second acquisition renews the same master.
  auto second = pool.ensureMasterWithSelection("box");
  ASSERT_TRUE(second) << errorName(second.error());
  EXPECT_EQ(*second, PoolEnsureResult::reused_adopted);
  auto r = pool.exec("box", "printf ok", {});
  ASSERT_TRUE(r) << errorName(r.error());
  EXPECT_EQ(r->stdout_bytes, "ok");

  auto down = runKel("down box");
  EXPECT_EQ(down.status, 0) << down.out;
  EXPECT_EQ(down.out, "Disconnected box; shells are still running.\n");
  EXPECT_TRUE(kel::test::waitUntil([&] { return ::kill(master, 0) != 0; }));
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(marker + ".owner-marker"));
  // The revocation outlives the master: the old lease is refused.
  auto again = pool.ensureMasterWithSelection("box");
  EXPECT_FALSE(again);

  auto local = runKel("down localhost");
  EXPECT_EQ(local.status, 0) << local.out;
  EXPECT_EQ(local.out, "Disconnected localhost; shells are still running.\n");
}

TEST_F(OwnerMastersTest, StoppingTheDaemonRetiresItsMasters) {
  Pool pool(PoolRole::client, home);
  ASSERT_TRUE(pool.ensureMasterWithSelection("box"));
  const std::string socket = *pool.controlSocketPath("box");
  ASSERT_TRUE(fs::exists(socket));
  auto stop = runKel("daemon --stop");
  EXPECT_EQ(stop.status, 0) << stop.out;
  EXPECT_FALSE(fs::exists(home + "/ssh-owner.sock"));
  EXPECT_TRUE(kel::test::waitUntil([&] { return !fs::exists(socket); }));
  const std::string marker = home + "/ssh/p2/" + socket.substr(socket.rfind('/') + 1);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(marker + ".owner-marker"));
}

// A master that forwards the agent is one of its own beside the host's
// plain one: its own socket and process, only it spawned with -A. A
// request that names the plain master but asks to forward is refused, and
// the plain master is disconnected while the forwarding one stands.
TEST_F(OwnerMastersTest, AForwardingMasterStandsApartFromThePlainOne) {
  Pool plain(PoolRole::client, home);
  Pool forwarding(PoolRole::client, home);
  forwarding.forwards_agent = true;
  ASSERT_TRUE(plain.ensureMasterWithSelection("box"));
  ASSERT_TRUE(forwarding.ensureMasterWithSelection("box"));
  const std::string plain_socket = *plain.controlSocketPath("box");
  const std::string forwarding_socket = *forwarding.controlSocketPath("box");
  ASSERT_NE(plain_socket, forwarding_socket);
  auto forwards = [&](const std::string& socket) {
    FILE* p = ::popen(("ssh -F " + sshd->config() + " -S " + socket + " -O check box 2>&1").c_str(), "r");
    char buf[512] = {};
    std::string said(buf, std::fread(buf, 1, sizeof buf - 1, p));
    ::pclose(p);
    const auto at = said.find("pid=");
    if (at == std::string::npos) return std::string("no master: ") + said;
    std::ifstream in("/proc/" + std::to_string(std::atol(said.c_str() + at + 4)) + "/cmdline");
    std::string words((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return std::string(words.find(std::string("\0-A\0", 4)) != std::string::npos ? "forwards" : "plain");
  };
  EXPECT_EQ(forwards(plain_socket), "plain");
  EXPECT_EQ(forwards(forwarding_socket), "forwards");

  auto deadline = [] { return io_ctx::MonotonicMs::now().plus(30000).value(); };
  auto context = plain.ownerContext("box");
  ASSERT_TRUE(context) << errorName(context.error());
  context->deadline_ms = io_ctx::systemClock().wallMs() + 30000;
  auto client = ssh_owner_client::Client::connectWithSelection(home, deadline());
  ASSERT_TRUE(client) << errorName(client.error());
  auto mislabelled = *context;
  mislabelled.forward_agent = true;
  EXPECT_FALSE(client->acquire(mislabelled, deadline(), std::nullopt));
  EXPECT_EQ(forwards(plain_socket), "plain");

  auto down = client->disconnect(*context, deadline());
  EXPECT_TRUE(down) << errorName(down.error()) << " " << client->failure();
  EXPECT_TRUE(kel::test::waitUntil([&] { return !fs::exists(plain_socket); }));
  EXPECT_EQ(forwards(forwarding_socket), "forwards");
}

// A live shell's hold keeps a forwarding master standing with nothing
// leased, past the idle the plain master goes on; only a forwarding master
// is held. The look at the host drops the hold of a shell its listing
// lacks, and a kill named by the shell's handle releases the other: then
// the master goes.
TEST_F(OwnerMastersTest, AShellHoldKeepsAForwardingMasterUntilItsShellIsGone) {
  runKel("daemon --stop");
  env.set("KEL_TEST_OWNER_IDLE_MS", "1000");
  ASSERT_EQ(runKel("daemon --ensure").status, 0);
  Pool plain(PoolRole::client, home);
  Pool forwarding(PoolRole::client, home);
  forwarding.forwards_agent = true;
  ASSERT_TRUE(plain.ensureMasterWithSelection("box"));
  ASSERT_TRUE(forwarding.ensureMasterWithSelection("box"));
  const std::string plain_socket = *plain.controlSocketPath("box");
  const std::string socket = *forwarding.controlSocketPath("box");
  auto plain_context = plain.ownerContext("box");
  auto context = forwarding.ownerContext("box");
  ASSERT_TRUE(plain_context && context);
  auto deadline = [] { return io_ctx::MonotonicMs::now().plus(30000).value(); };
  auto client = ssh_owner_client::Client::connectWithSelection(home, deadline());
  ASSERT_TRUE(client) << errorName(client.error());
  // The shells' home on the host, whose launcher lists s1.g1 alone.
  const std::string lists = listingHome("printf 's1.g1\\n'");
  ASSERT_TRUE(client->noteDeployedHome(context->destination, lists, deadline()));
  ASSERT_TRUE(client->noteDeployedHome(plain_context->destination, lists, deadline()));
  auto refused = client->holdShell(plain_context->destination, "s1.g1", lists, deadline());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::OwnerDestinationChanged);
  ASSERT_TRUE(client->holdShell(context->destination, "s1.g1", lists, deadline()));
  ASSERT_TRUE(client->holdShell(context->destination, "s2.g1", lists, deadline()));
  forwarding.release("box");
  plain.release("box");

  EXPECT_TRUE(kel::test::waitUntil([&] { return !fs::exists(plain_socket); }));
  EXPECT_TRUE(fs::exists(socket));
  ASSERT_TRUE(client->releaseShellHold(context->host, "s1", deadline()));
  EXPECT_TRUE(kel::test::waitUntil([&] { return !fs::exists(socket); }));
}

// A hold names the shell's home, never a command: the service looks with
// the home's own launcher, the home quoted, so a client of the account that
// hands it a command or a home made to run one runs nothing else on the
// host. A hold whose looks keep failing ends, and the master with it.
TEST_F(OwnerMastersTest, AHoldRunsOnlyTheLookItBuildsFromTheShellsHome) {
  runKel("daemon --stop");
  env.set("KEL_TEST_OWNER_IDLE_MS", "1000");
  ASSERT_EQ(runKel("daemon --ensure").status, 0);
  Pool forwarding(PoolRole::client, home);
  forwarding.forwards_agent = true;
  ASSERT_TRUE(forwarding.ensureMasterWithSelection("box"));
  const std::string socket = *forwarding.controlSocketPath("box");
  auto context = forwarding.ownerContext("box");
  ASSERT_TRUE(context);
  auto deadline = [] { return io_ctx::MonotonicMs::now().plus(30000).value(); };
  auto client = ssh_owner_client::Client::connectWithSelection(home, deadline());
  ASSERT_TRUE(client) << errorName(client.error());
  const std::string destination = hex::lower(context->destination.data(), context->destination.size());
  const std::string ran = home + "/ran";
  constexpr std::uint8_t kHold = 208;

  // Each on a connection of its own: the service may close one that sent
  // what it refuses.
  auto refused = [&](const std::string& members) {
    auto own = ssh_owner_client::Client::connectWithSelection(home, deadline());
    return own && !own->call(kHold, members, deadline());
  };
  // A command in place of the home is no hold.
  EXPECT_TRUE(refused(R"("hold":{"destination":")" + destination + R"(","backing":"s9.g99","check":"touch )" + ran +
                      R"(; echo s9.g99"})"));
  struct Refused {
    std::string backing, home;
  };
  for (const Refused& r : {Refused{"s9.g99; touch " + ran, listingHome("echo s9.g99")},
                           Refused{"s9.g99", "relative/home"}, Refused{"s9.g99", "/home/\\u001b[2J"}}) {
    SCOPED_TRACE(r.backing + " " + r.home);
    EXPECT_TRUE(refused(R"("hold":{"destination":")" + destination + R"(","backing":")" + r.backing +
                        R"(","home":")" + r.home + R"("})"));
  }
  // A home written to end its quoting is looked at as the home it names,
  // where no launcher is: the looks fail, and after a few the hold ends.
  const std::string quoting = "/nowhere'; touch " + ran + "; '";
  ASSERT_TRUE(client->noteDeployedHome(context->destination, quoting, deadline()));
  auto held = client->holdShell(context->destination, "s9.g99", "/nowhere'; touch " + ran + "; '", deadline());
  ASSERT_TRUE(held) << errorName(held.error()) << " " << client->failure();
  forwarding.release("box");
  EXPECT_TRUE(kel::test::waitUntil([&] { return !fs::exists(socket); }, std::chrono::seconds(60)));
  EXPECT_FALSE(fs::exists(ran));
}

TEST_F(OwnerMastersTest, AnotherContextsMasterOfTheHostIsNamed) {
  // The same alias through another configuration file is another
  // destination with its own master.
  const std::string other = home + "/other_config";
  {
    std::ifstream in(sshd->config());
    std::ofstream out(other);
    out << "Host box\n  ServerAliveInterval 17\n" << in.rdbuf();
  }
  Pool mine(PoolRole::client, home);
  ASSERT_TRUE(mine.ensureMasterWithSelection("box"));
  Pool theirs(PoolRole::client, home);
  theirs.ssh_config = other;
  auto second = theirs.ensureMasterWithSelection("box");
  ASSERT_TRUE(second) << errorName(second.error()) << " "
                      << theirs.copyEstablishFailure(2048).value_or(EstablishFailed{}).reason.value_or("");
  ASSERT_NE(*mine.controlSocketPath("box"), *theirs.controlSocketPath("box"));

  auto down = runKel("down box");
  EXPECT_EQ(down.status, 1) << down.out;
  EXPECT_TRUE(down.out.starts_with("disconnect failed for box: a prior transport for box remains running at " + home +
                                   "/ssh/o2/"))
      << down.out;
  EXPECT_NE(down.out.find("; the current SSH agent/config does not match. It belongs to the context with "),
            std::string::npos)
      << down.out;
  EXPECT_TRUE(fs::exists(*mine.controlSocketPath("box")));
  EXPECT_TRUE(fs::exists(*theirs.controlSocketPath("box")));

  // With only theirs live, the guidance offers a release command, which
  // names the executable that printed it.
  FILE* p = ::popen(("ssh -F " + sshd->config() + " -S " + *mine.controlSocketPath("box") + " -O check box 2>&1").c_str(), "r");
  char buf[512] = {};
  std::string said(buf, std::fread(buf, 1, sizeof buf - 1, p));
  ::pclose(p);
  auto at = said.find("pid=");
  ASSERT_NE(at, std::string::npos) << said;
  const pid_t killed = static_cast<pid_t>(std::atol(said.c_str() + at + 4));
  ::kill(killed, SIGKILL);
  // The socket the killed master left, which nobody listens on and its
  // receipt vouches for, is no transport to name: what stands is the other
  // context's master, named with its release command. Once the master is
  // gone from /proc (or a zombie), one down says so.
  ASSERT_TRUE(kel::test::waitUntil([&] {
    const std::string stat = ::kel::test::readFile("/proc/" + std::to_string(killed) + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  }));
  down = runKel("down box");
  EXPECT_NE(down.out.find("; release it from there with: "), std::string::npos) << down.out;
  EXPECT_EQ(down.status, 1);
  EXPECT_EQ(down.out.find("liveness unconfirmed"), std::string::npos) << down.out;
  EXPECT_TRUE(fs::exists(*theirs.controlSocketPath("box")));
  EXPECT_NE(down.out.find(std::string(" ") + KEL_BINARY + " down 'box', or restore "), std::string::npos) << down.out;
}

// The pid of the master behind `socket`, from its own `-O check`.
long masterPid(const std::string& config, const std::string& socket) {
  FILE* p = ::popen(("ssh -F " + config + " -S " + socket + " -O check box 2>&1").c_str(), "r");
  char buf[512] = {};
  std::string said(buf, std::fread(buf, 1, sizeof buf - 1, p));
  ::pclose(p);
  auto at = said.find("pid=");
  return at == std::string::npos ? -1 : std::atol(said.c_str() + at + 4);
}

// The environment a process started with, one entry per line.
std::string environOf(long pid) {
  std::string all = ::kel::test::readFile("/proc/" + std::to_string(pid) + "/environ");
  for (char& c : all) {
    if (c == '\0') c = '\n';
  }
  return all;
}

// The daemon dropped the agent it was started with, so a lease names the
// agent its client inherited: the service hashes that socket into the very
// digest the client computed from its environment, and the master it owns
// runs with that socket set. With agents switched off the master runs with
// none, under another digest.
TEST_F(OwnerMastersTest, TheOwnedMasterRunsWithTheAgentTheLeaseNames) {
  const std::string agent = sshd->agentSocket();
  struct Case {
    const char* kel_agent;  // nullptr: unset
    bool expect_socket;
  } cases[] = {{nullptr, true}, {"none", false}};
  std::vector<std::string> sockets;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kel_agent ? c.kel_agent : "inherited");
    if (c.kel_agent) {
      env.set("KEL_AGENT", c.kel_agent);
    } else {
      env.unset("KEL_AGENT");
    }
    Pool pool(PoolRole::client, home);
    auto context = pool.ownerContext("box");
    ASSERT_TRUE(context) << errorName(context.error());
    EXPECT_EQ(context->agent_socket, c.expect_socket ? std::optional<std::string>(agent) : std::nullopt);
    auto made = pool.ensureMasterWithSelection("box");
    ASSERT_TRUE(made) << errorName(made.error()) << " "
                      << pool.copyEstablishFailure(2048).value_or(EstablishFailed{}).reason.value_or("");
    const std::string socket = *pool.controlSocketPath("box");
    const long pid = masterPid(sshd->config(), socket);
    ASSERT_GT(pid, 0) << socket;
    const std::string environ = environOf(pid);
    EXPECT_EQ(environ.find("SSH_AUTH_SOCK=" + agent + "\n") != std::string::npos, c.expect_socket)
        << environ;
    if (!c.expect_socket) {
      EXPECT_EQ(environ.find("SSH_AUTH_SOCK="), std::string::npos) << environ;
    }
    sockets.push_back(socket);
  }
  EXPECT_NE(sockets[0], sockets[1]);
}

// A disconnect looks for a prior transport of the same host among every
// destination the owner holds, dialling each socket for at most 200 ms, and
// all of them within 1,000 ms: twenty hung masters whose sockets' queues are
// full (each dial waits out its share) end the search at its budget, and
// the guidance calls the one it names unconfirmed.
TEST_F(OwnerMastersTest, HungSameHostMastersBoundOneDisconnectsDials) {
  constexpr int kHung = 20;
  Pool mine(PoolRole::client, home);
  ASSERT_TRUE(mine.ensureMasterWithSelection("box"));
  std::vector<std::unique_ptr<Pool>> theirs;
  // Whatever happens, the hung masters end and the queued dials close.
  struct Hung {
    std::vector<long> stopped;
    std::vector<int> queued;
    void end() {
      for (long pid : stopped) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        ::kill(static_cast<pid_t>(pid), SIGCONT);
      }
      for (int fd : queued) ::close(fd);
      stopped.clear();
      queued.clear();
    }
    ~Hung() { end(); }
  } hung;
  auto& stopped = hung.stopped;
  auto& queued = hung.queued;
  for (int i = 0; i < kHung; ++i) {
    const std::string config = home + "/config_" + std::to_string(i);
    {
      std::ifstream in(sshd->config());
      std::ofstream out(config);
      out << "Host box\n  ServerAliveInterval " << 30 + i << "\n" << in.rdbuf();
    }
    auto& pool = *theirs.emplace_back(std::make_unique<Pool>(PoolRole::client, home));
    pool.ssh_config = config;
    auto made = pool.ensureMasterWithSelection("box");
    ASSERT_TRUE(made) << i << " " << errorName(made.error());
    const std::string socket = *pool.controlSocketPath("box");
    const long pid = masterPid(config, socket);
    ASSERT_GT(pid, 0) << socket;
    // Hung: stopped, with every place in its listening queue taken.
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGSTOP), 0);
    stopped.push_back(pid);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, socket.c_str(), socket.size() + 1);
    for (int n = 0;; ++n) {
      ASSERT_LT(n, 4096) << "the queue of " << socket << " never filled";
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        const int e = errno;
        ::close(fd);
        ASSERT_EQ(e, EAGAIN) << std::strerror(e);
        break;
      }
      queued.push_back(fd);
    }
  }

  auto context = mine.ownerContext("box");
  ASSERT_TRUE(context) << errorName(context.error());
  context->deadline_ms = io_ctx::systemClock().wallMs() + 30000;
  auto client = ssh_owner_client::Client::connectWithSelection(home, io_ctx::MonotonicMs::now().plus(30000).value());
  ASSERT_TRUE(client) << errorName(client.error());
  const auto began = io_ctx::MonotonicMs::now();
  auto refused = client->disconnect(*context, io_ctx::MonotonicMs::now().plus(30000).value());
  const auto took = began.msUntil(io_ctx::MonotonicMs::now());
  hung.end();
  ASSERT_FALSE(refused);
  // The service refuses OwnerDestinationChanged, which the client passes on
  // as a failure with the service's reason.
  EXPECT_EQ(refused.error(), Error::OwnerFailed) << errorName(refused.error());
  EXPECT_NE(client->failure().find("a prior transport for box remains recorded (liveness unconfirmed) at "),
            std::string::npos)
      << client->failure();
  // The budget is spent whole (every dial it allowed waited out), and the
  // twenty dials' own 4,000 ms are never reached.
  EXPECT_GE(took, 990);
  EXPECT_LT(took, 3500);
  EXPECT_TRUE(fs::exists(*mine.controlSocketPath("box")));
}

// Leases straight through the owner client: concurrent acquisitions share
// one master, a master killed by hand is replaced under the next
// generation, and an idle master is retired 60 s after its last release.
TEST_F(OwnerMastersTest, LeasesGenerationsAndIdleRetirement) {
  Pool pool(PoolRole::client, home);
  auto context = pool.ownerContext("box");
  ASSERT_TRUE(context) << errorName(context.error());
  auto deadline = [] { return io_ctx::MonotonicMs::now().plus(30000).value(); };
  auto wall = [] { return io_ctx::systemClock().wallMs() + 30000; };
  context->deadline_ms = wall();
  auto a = ssh_owner_client::Client::connectWithSelection(home, deadline());
  auto b = ssh_owner_client::Client::connectWithSelection(home, deadline());
  ASSERT_TRUE(a && b);
  Result<ssh_owner_wire::Acquired> got_a = fail(Error::Unexpected), got_b = fail(Error::Unexpected);
  std::thread ta([&] { got_a = a->acquire(*context, deadline(), std::nullopt); });
  std::thread tb([&] { got_b = b->acquire(*context, deadline(), std::nullopt); });
  ta.join();
  tb.join();
  ASSERT_TRUE(got_a) << errorName(got_a.error()) << " " << a->failure();
  ASSERT_TRUE(got_b) << errorName(got_b.error()) << " " << b->failure();
  EXPECT_EQ(got_a->instance, got_b->instance);
  EXPECT_EQ(got_a->lease.generation, got_b->lease.generation);
  EXPECT_NE(got_a->lease.id, got_b->lease.id);
  const std::string socket = home + "/ssh/o2/" + hex::lower(context->destination.data(), 8) + ".sock";
  ASSERT_TRUE(fs::exists(socket)) << socket;

  // Killed by hand: the next acquisition starts a new master.
  FILE* p = ::popen(("ssh -F " + sshd->config() + " -S " + socket + " -O check box 2>&1").c_str(), "r");
  char buf[512] = {};
  std::string said(buf, std::fread(buf, 1, sizeof buf - 1, p));
  ::pclose(p);
  long master = -1;
  if (auto at = said.find("pid="); at != std::string::npos) master = std::atol(said.c_str() + at + 4);
  ASSERT_GT(master, 0) << said;
  ::kill(static_cast<pid_t>(master), SIGKILL);
  // Dead once it is a zombie (the daemon reaps it on its next use) or gone.
  ASSERT_TRUE(kel::test::waitUntil([&] {
    const std::string all = ::kel::test::readFile("/proc/" + std::to_string(master) + "/stat");
    auto close = all.rfind(')');
    return close == std::string::npos || all.compare(close + 2, 1, "Z") == 0;
  }));
  context->deadline_ms = wall();
  auto renewed = a->acquire(*context, deadline(), ssh_owner_client::Client::HeldLease{got_a->lease, a->connectionId()});
  ASSERT_TRUE(renewed) << errorName(renewed.error()) << " " << a->failure();
  EXPECT_NE(renewed->instance, got_a->instance);
  EXPECT_EQ(renewed->lease.generation, got_a->lease.generation + 1);

  ASSERT_TRUE(a->release(renewed->lease));
  ASSERT_TRUE(b->release(got_b->lease));
  const auto released = io_ctx::MonotonicMs::now();
  context->deadline_ms = wall();
  // The master nothing uses stays its minute: the owner service's idle
  // deadline (on the shared monotonic clock) is a minute after the release.
  auto idleDeadline = [&](ssh_owner_client::Client& client) -> std::int64_t {
    std::string members = "\"context\":";
    ssh_owner_wire::appendContext(members, *context);
    auto inspected = client.call(203, members + ",\"lease\":null,\"expected\":null,\"hint_only\":false,\"recover\":null",
                                 deadline());
    EXPECT_TRUE(inspected) << errorName(inspected.error());
    if (!inspected) return -1;
    const std::string word = "\"idle_deadline_ms\":";
    const auto at = inspected->find(word);
    EXPECT_NE(at, std::string::npos) << *inspected;
    if (at == std::string::npos) return -1;
    return std::atoll(inspected->c_str() + at + word.size());
  };
  const std::int64_t idle = idleDeadline(*a) - released.value();
  EXPECT_GE(idle, 60000 - 3500);
  EXPECT_LE(idle, 60000);

  // And it is retired at that deadline; waited out under a test build's
  // shorter idle time, which only the minute's length changes.
  runKel("daemon --stop");
  env.set("KEL_TEST_OWNER_IDLE_MS", "3000");
  ASSERT_EQ(runKel("daemon --ensure").status, 0);
  Pool fresh(PoolRole::client, home);
  context = fresh.ownerContext("box");
  ASSERT_TRUE(context) << errorName(context.error());
  auto c = ssh_owner_client::Client::connectWithSelection(home, deadline());
  ASSERT_TRUE(c) << errorName(c.error());
  context->deadline_ms = wall();
  auto short_lived = c->acquire(*context, deadline(), std::nullopt);
  ASSERT_TRUE(short_lived) << errorName(short_lived.error()) << " " << c->failure();
  ASSERT_TRUE(fs::exists(socket)) << socket;
  ASSERT_TRUE(c->release(short_lived->lease));
  const auto let_go = io_ctx::MonotonicMs::now();
  context->deadline_ms = wall();
  EXPECT_LE(idleDeadline(*c) - let_go.value(), 3000);
  ASSERT_TRUE(kel::test::waitUntil([&] { return !fs::exists(socket); }, std::chrono::milliseconds(30000)));
  const auto gone = let_go.msUntil(io_ctx::MonotonicMs::now());
  EXPECT_GE(gone, 2900);
  EXPECT_LE(gone, 3000 + 3500);
}

// A lease asked for while the idle master of its destination is being
// retired waits for the retirement and gets the next master, however long
// the retirement took: the owner service keeps this one's answer until the
// lease is asked for.
TEST_F(OwnerMastersTest, ALeaseAskedForDuringAnIdleRetirementGetsTheNextMaster) {
  runKel("daemon --stop");
  env.set("KEL_TEST_OWNER_IDLE_MS", "1000");
  env.set("KEL_TEST_OWNER_RETIREMENT_HOLD_MS", "30000");
  ASSERT_EQ(runKel("daemon --ensure").status, 0);
  std::string socket;
  {
    Pool first(PoolRole::client, home);
    ASSERT_TRUE(first.ensureMasterWithSelection("box"));
    socket = *first.controlSocketPath("box");
    first.release("box");
  }
  // The retirement has ended the master; its answer waits for a lease.
  ASSERT_TRUE(kel::test::waitUntil([&] { return !fs::exists(socket); }));
  Pool next(PoolRole::client, home);
  auto got = next.ensureMasterWithSelection("box");
  ASSERT_TRUE(got) << errorName(got.error()) << " "
                   << next.copyEstablishFailure(2048).value_or(EstablishFailed{}).reason.value_or("") << ::kel::test::readFile(home + "/daemon-stderr.log");
  EXPECT_EQ(*got, PoolEnsureResult::rebuilt);
  EXPECT_TRUE(fs::exists(*next.controlSocketPath("box")));
}

// An acquisition its client gave up on is cancelled, and its cancelled
// probes say nothing of the master: the master it was checking stands, and
// a lease asked for before that work ends waits it out and gets that
// master, instead of that work's failure.
TEST_F(OwnerMastersTest, ALeaseAskedForBesideAnAbandonedAcquisitionGetsTheMaster) {
  runKel("daemon --stop");
  env.set("KEL_TEST_OWNER_ACQUIRE_DELAY_MS", "3000");
  ASSERT_EQ(runKel("daemon --ensure").status, 0);
  Pool pool(PoolRole::client, home);
  ASSERT_TRUE(pool.ensureMasterWithSelection("box"));
  const std::string socket = *pool.controlSocketPath("box");
  struct stat before {};
  ASSERT_EQ(::stat(socket.c_str(), &before), 0);
  pool.release("box");
  auto context = pool.ownerContext("box");
  ASSERT_TRUE(context) << errorName(context.error());
  context->deadline_ms = io_ctx::systemClock().wallMs() + 30000;
  {
    auto abandoned = ssh_owner_client::Client::connectWithSelection(
        home, io_ctx::MonotonicMs::now().plus(30000).value());
    ASSERT_TRUE(abandoned) << errorName(abandoned.error());
    // Its answer comes after the delay; the client leaves before it.
    EXPECT_FALSE(abandoned->acquire(*context, io_ctx::MonotonicMs::now().plus(200).value(), std::nullopt));
  }
  Pool next(PoolRole::client, home);
  auto got = next.ensureMasterWithSelection("box");
  ASSERT_TRUE(got) << errorName(got.error()) << " "
                   << next.copyEstablishFailure(2048).value_or(EstablishFailed{}).reason.value_or("") << "\n"
                   << ::kel::test::readFile(home + "/daemon-stderr.log");
  struct stat after {};
  ASSERT_EQ(::stat(socket.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the master was replaced";
}

// The real daemon counts the revocation markers its owner service finds at
// start: 4,097 keep it from starting with the cause in its log, 4,096 do not.
TEST(OwnerDaemonStart, TooManyRevocationMarkersStopTheDaemon) {
  const std::string home = test::tempDir();
  ::chmod(home.c_str(), 0700);
  kel::test::EnvGuard env;
  env.set("KEL_HOME", home);
  fs::create_directories(home + "/ssh/o2");
  ::chmod((home + "/ssh").c_str(), 0700);
  ::chmod((home + "/ssh/o2").c_str(), 0700);
  for (int i = 0; i < 4097; ++i) std::ofstream(home + "/ssh/o2/" + std::to_string(i) + ".revoked");
  auto refused = runKel("daemon --ensure");
  EXPECT_NE(refused.status, 0) << refused.out;
  std::ifstream log(home + "/daemon-stderr.log");
  const std::string logged((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(logged.find("FATAL startup err=OwnerCapacity"), std::string::npos) << logged << refused.out;
  EXPECT_FALSE(fs::exists(home + "/ssh-owner.sock"));

  fs::remove(home + "/ssh/o2/4096.revoked");
  auto up = runKel("daemon --ensure");
  EXPECT_EQ(up.status, 0) << up.out;
  EXPECT_TRUE(fs::exists(home + "/ssh-owner.sock"));
  runKel("daemon --stop");
  fs::remove_all(home);
}

}  // namespace
}  // namespace kel::ssh
