// Masters of the owner role against the loopback sshd ("box"): the
// establishment road with its receipts and failure texts, reuse and
// rebuild, remote execs over the session channel, probing, exit and
// retirement. The creator is a pinned copy of /usr/bin/ssh in $T/bin/ssh
// (or a script standing in for it).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/hex.h"
#include "ssh/ssh_pool.h"
#include "support/env_guard.h"
#include "support/loopback_sshd.h"
#include "support/regex.h"
#include "support/ssh_process_support.h"
#include "support/stderr_capture.h"
#include "support/temp_home.h"

namespace kel::ssh {
namespace ssh_master_test {

namespace fs = std::filesystem;

bool alive(pid_t pid) { return !test::processGone(pid); }

class MasterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sshd = new kel::test::LoopbackSshd; }
  static void TearDownTestSuite() {
    delete sshd;
    sshd = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(sshd->ready()) << sshd->error();
    home = test::tempDir();
    fs::create_directories(home + "/bin");
    creator = home + "/bin/ssh";
    fs::copy_file("/usr/bin/ssh", creator);
    ::chmod(creator.c_str(), 0755);
    sshd->useAgent(env);
    agent_gate::Options own;
    own.gate_dir = home + "/gate";
    auto g = agent_gate::AgentGate::initWithOptions(own);
    ASSERT_TRUE(g);
    gate = *g;
  }
  void TearDown() override {
    pools.clear();
    fs::remove_all(home);
  }

  Pool& ownerPool(const std::string& cfg, const std::string& exe) {
    auto p = std::make_unique<Pool>(PoolRole::owner, home);
    p->ssh_config = cfg;
    p->caller_path = "/usr/bin:/bin";
    p->served_client = true;
    auto img = ssh_executable::Image::capture(exe);
    EXPECT_TRUE(img);
    EXPECT_TRUE(p->installCreator("box", {*img, {0, 0, p->creatorIntent("box")}}));
    // The agent a client of this environment selects, as the owner is
    // handed it.
    auto a = Pool(PoolRole::client, home).selectedAgent();
    EXPECT_TRUE(a) << errorName(a.error());
    if (a) p->setSelectedAgent(*a);
    p->owner_operation = OwnerOperation{gate.get(), &cancel};
    p->operation_deadline = io_ctx::MonotonicMs::now().plus(60000);
    pools.push_back(std::move(p));
    return *pools.back();
  }
  Pool& ownerPool() { return ownerPool(sshd->config(), creator); }
  std::string config(const std::string& text) {
    std::string p = home + "/cfg" + std::to_string(++configs);
    std::ofstream(p) << text;
    return p;
  }
  void script(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0755);
  }
  // A creator that writes each run's words as one line of $T/runs and runs
  // the pinned ssh; a master (-M) logs at debug level 2 into $T/master.log,
  // so the test sees what reaches it.
  std::string tracingCreator() {
    const std::string path = home + "/bin/traced";
    script(path, "#!/bin/sh\necho \"$*\" >> " + home + "/runs\nfor a; do [ \"$a\" = -M ] && exec " + creator +
                     " -E " + home + "/master.log -vv \"$@\"; done\nexec " + creator + " \"$@\"\n");
    return path;
  }
  std::size_t masterLogged(const std::string& text) {
    const std::string log = kel::test::readFile(home + "/master.log");
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  pid_t masterPid(Pool& p) {
    std::lock_guard l(p.mutex);
    auto it = p.masters.find("box");
    return it != p.masters.end() && it->second.child ? it->second.child->id : 0;
  }

  static kel::test::LoopbackSshd* sshd;
  kel::test::PrivateRuntimeDir runtime;  // the agent gate's records are this test's own
  kel::test::EnvGuard env;
  std::string home, creator;
  std::shared_ptr<agent_gate::AgentGate> gate;
  std::atomic<std::uint32_t> cancel{0};
  std::vector<std::unique_ptr<Pool>> pools;
  int configs = 0;
};
kel::test::LoopbackSshd* MasterTest::sshd = nullptr;

TEST_F(MasterTest, EstablishReuseAndRebuild) {
  Pool& pool = ownerPool();
  auto first = pool.ensureMasterCaptured("box", false);
  ASSERT_TRUE(first) << errorName(first.error()) << " " << pool.copyEstablishFailure(2048)->reason.value_or("");
  EXPECT_EQ(*first, PoolEnsureResult::rebuilt);
  auto* socket = *pool.controlSocketFor("box");
  const std::string s = socket->path;
  EXPECT_TRUE(regexMatch(s, kel::test::Regex(home + "/ssh/o2/[0-9a-f]{16}\\.sock"))) << s;
  struct stat st {};
  ASSERT_EQ(::stat(s.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  struct stat dir {};
  ::stat((home + "/ssh/o2").c_str(), &dir);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
  // The receipt names the socket file's digest, inode and change time.
  const long long ct = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  const std::string receipt = kel::test::readFile(s + ".identity");
  EXPECT_EQ(receipt, hex::lower(socket->digest.data(), socket->digest.size()) + ":" + std::to_string(st.st_ino) +
                         ":" + std::to_string(ct));
  EXPECT_FALSE(fs::exists(s + ".establishing"));
  {
    std::lock_guard l(pool.mutex);
    EXPECT_EQ(pool.masters.at("box").socket_identity, sha256::digest(receipt));
  }
  pid_t pid = masterPid(pool);
  ASSERT_GT(pid, 0);
  // The gate counted the healthy master as its authentication's evidence:
  // the ticket completed and the agent is warm.
  EXPECT_FALSE(gate->ticket(1));
  EXPECT_TRUE(fs::exists(gate->warmPath()));

  auto second = pool.ensureMasterCaptured("box", false);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, PoolEnsureResult::reused_owned);
  EXPECT_EQ(masterPid(pool), pid);

  ::kill(pid, SIGKILL);
  ASSERT_TRUE(kel::test::waitUntil([&] { return !alive(pid); }));
  // Asked early, the control check finds it gone: the road ends as it does
  // without that answer.
  pool.startEarlyCheck("box");
  kel::test::FdCapture err(2);
  auto third = pool.ensureMasterCaptured("box", false);
  err.finish();
  ASSERT_TRUE(third) << errorName(third.error());
  EXPECT_EQ(*third, PoolEnsureResult::rebuilt);
  EXPECT_NE(err.text().find("registered master failed locked probe; tearing down host=box sock=" + s),
            std::string::npos)
      << err.text();
  EXPECT_NE(masterPid(pool), pid);

  // Another pool of the same home finds a healthy receipted master it did
  // not start: a predecessor, left running.
  Pool& other = ownerPool();
  auto pred = other.ensureMasterCaptured("box", false);
  ASSERT_FALSE(pred);
  EXPECT_EQ(pred.error(), Error::OwnerPredecessorLive);
  EXPECT_TRUE(alive(masterPid(pool)));
}

// A control check asked early (beside the owner's proof of the destination)
// stands for the reuse's own check only when the master entry is still the
// one it asked about (an early answer that the master is gone: above).
TEST_F(MasterTest, AnEarlyControlCheckStandsOnlyForTheEntryItAskedAbout) {
  Pool& pool = ownerPool(sshd->config(), tracingCreator());
  ASSERT_TRUE(pool.ensureMasterCaptured("box", false));
  auto count = [&](const std::string& words) {
    const std::string runs = kel::test::readFile(home + "/runs");
    std::size_t n = 0;
    for (auto at = runs.find(words); at != std::string::npos; at = runs.find(words, at + 1)) ++n;
    return n;
  };
  const std::string check = "-O check", session = "PubkeyAuthentication=no";
  for (const bool entry_changed : {false, true}) {
    SCOPED_TRACE(entry_changed ? "entry changed" : "same entry");
    const std::size_t checks = count(check), sessions = count(session);
    pool.startEarlyCheck("box");
    if (entry_changed) {
      std::lock_guard l(pool.mutex);
      pool.masters.at("box").last_use_ms += 1;
    }
    auto r = pool.ensureMasterCaptured("box", false);
    ASSERT_TRUE(r) << errorName(r.error());
    EXPECT_EQ(*r, PoolEnsureResult::reused_owned);
    EXPECT_EQ(count(check), checks + (entry_changed ? 2 : 1));
    EXPECT_EQ(count(session), sessions + 1);
  }
}

// The destination is checked against a fresh `ssh -G` before the spawn and
// again once the socket is there: a configuration that no longer gives the
// digest naming the socket is refused either way, before any master runs or
// with the new master ended and its socket and receipt gone.
TEST_F(MasterTest, AConfigurationChangedAroundTheSpawnIsRefused) {
  for (const bool while_starting : {false, true}) {
    SCOPED_TRACE(while_starting ? "while the master starts" : "before the spawn");
    const std::string cfg = config(kel::test::readFile(sshd->config()));
    const std::string changed = "printf 'Host *\\n  Compression yes\\n' >> " + cfg;
    const std::string creator_script = home + "/bin/changing" + std::to_string(configs);
    const std::string pid_file = home + "/master" + std::to_string(configs) + ".pid";
    script(creator_script, "#!/bin/sh\nfor a; do [ \"$a\" = -M ] && { echo $$ > " + pid_file + "; " +
                               (while_starting ? changed + "; " : std::string()) + "}; done\nexec " + creator +
                               " \"$@\"\n");
    Pool& pool = ownerPool(cfg, creator_script);
    ASSERT_TRUE(pool.lookupConnectionIdentity("box"));  // named from the configuration as it was
    if (!while_starting) {
      ASSERT_EQ(std::system(changed.c_str()), 0);
    }
    kel::test::FdCapture err(2);
    auto r = pool.ensureMasterCaptured("box", false);
    err.finish();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::OwnerDestinationChanged);
    EXPECT_NE(err.text().find("ssh destination changed host=box expected="), std::string::npos) << err.text();
    const std::string s = (*pool.controlSocketFor("box"))->path;
    EXPECT_EQ(masterPid(pool), 0);
    EXPECT_FALSE(fs::exists(s));
    EXPECT_FALSE(fs::exists(s + ".identity"));
    EXPECT_FALSE(fs::exists(s + ".establishing"));
    if (!while_starting) {
      EXPECT_FALSE(fs::exists(pid_file));  // no master ran
      continue;
    }
    const pid_t pid = static_cast<pid_t>(std::atoi(kel::test::readFile(pid_file).c_str()));
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(kel::test::waitUntil([&] { return !alive(pid); }));
  }
}

TEST_F(MasterTest, InventoryLooksWithoutProbing) {
  Pool& pool = ownerPool();
  ASSERT_TRUE(pool.ensureMasterCaptured("box", false));
  pid_t pid = masterPid(pool);
  pool.decline_cold_wake = true;
  pool.operation_deadline = io_ctx::MonotonicMs::now().plus(60000);
  auto before = io_ctx::MonotonicMs::now();
  auto r = pool.ensureMasterCaptured("box", false);
  ASSERT_TRUE(r) << errorName(r.error());
  EXPECT_EQ(*r, PoolEnsureResult::reused_owned);
  EXPECT_EQ(masterPid(pool), pid);
  // Its deadline is brought within 9,500 ms of the call.
  EXPECT_LE(pool.operation_deadline->value(), before.plus(9500 + 100).value());
  // A claim without receipt is left for the next connection.
  const std::string s = (*pool.controlSocketFor("box"))->path;
  ::unlink((s + ".identity").c_str());
  ASSERT_TRUE(writeFileAtomic(s + ".establishing",
                              control_receipt::renderClaim((*pool.controlSocketFor("box"))->digest, 60000)));
  // The claim dates from before the socket was made.
  struct timespec past[2] = {{::time(nullptr) - 10, 0}, {::time(nullptr) - 10, 0}};
  ::utimensat(AT_FDCWD, (s + ".establishing").c_str(), past, 0);
  kel::test::FdCapture err(2);
  auto claimed = pool.ensureMasterCaptured("box", false);
  err.finish();
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error(), Error::MasterUnhealthy);
  EXPECT_NE(err.text().find("inventory leaves it for the next connection"), std::string::npos) << err.text();
  EXPECT_TRUE(alive(pid));
}

TEST_F(MasterTest, RemoteExecOverTheSessionChannel) {
  Pool& pool = ownerPool();
  ASSERT_TRUE(pool.ensureMasterCaptured("box", false));
  auto r = pool.exec("box", "printf 'a\\n\\n'", {});
  ASSERT_TRUE(r) << errorName(r.error());
  EXPECT_EQ(r->stdout_bytes, "a\n\n");
  EXPECT_EQ(r->term, (Term{Term::Kind::exited, 0}));
  // A command that reads its input sees its end at once, wrapped or raw.
  for (bool raw : {false, true}) {
    auto c = raw ? pool.execRaw("box", "cat", {}) : pool.exec("box", "cat", {});
    ASSERT_TRUE(c) << raw << " " << errorName(c.error());
    EXPECT_EQ(c->stdout_bytes, "") << raw;
    EXPECT_EQ(c->term, (Term{Term::Kind::exited, 0})) << raw;
  }
  auto status = pool.exec("box", "exit 3", {});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->term, (Term{Term::Kind::exited, 3}));

  // The bounds of a remote command (time-out, operation deadline, channel
  // lock) are checked on a leased client pool (LeaseTest).
}

TEST_F(MasterTest, ExecConnectTimeoutWords) {
  for (auto [establish, user, want] : std::initializer_list<std::tuple<std::uint32_t, const char*, const char*>>{
           {1999, "", "ConnectTimeout=1"}, {15000, "", "ConnectTimeout=14"}, {15000, "  ConnectTimeout 5\n",
                                                                               "ConnectTimeout=5"}}) {
    Pool& pool = ownerPool(config(std::string("Host box\n  HostName 127.0.0.1\n  User u\n") + user), creator);
    pool.budgets.master_establish_ms = establish;
    auto* socket = *pool.controlSocketFor("box");
    auto rc = pool.buildMasterExecCommand("box", *socket, kRemoteExecWrapper, ExecPty::refuse);
    ASSERT_TRUE(rc) << errorName(rc.error());
    EXPECT_NE(std::find(rc->words.begin(), rc->words.end(), want), rc->words.end()) << establish << " " << user;
    EXPECT_EQ(rc->words.back(), kRemoteExecWrapper);
  }
}

// The last line ssh wrote is the failure text, classified: a refused port,
// and a listener that accepts and never speaks (its banner wait ends at the
// connect time-out the narrowed budget gives).
TEST_F(MasterTest, AFailedConnectionIsTheFailureText) {
  const int quiet = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(quiet, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(quiet, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(quiet, 8), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(quiet, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string silent_port = std::to_string(ntohs(a.sin_port));
  struct Case {
    std::string port;
    std::string text;
    FailureKind kind;
  } cases[] = {
      {"1", "ssh: connect to host 127.0.0.1 port 1: Connection refused", FailureKind::refused},
      {silent_port, "Connection to 127.0.0.1 port " + silent_port + " timed out", FailureKind::timed_out},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    Pool& pool =
        ownerPool(config("Host box\n  HostName 127.0.0.1\n  Port " + c.port + "\n  User u\n  BatchMode yes\n"), creator);
    pool.budgets.master_establish_ms = pool.budgets.master_establish_cold_ms = 3000;
    kel::test::FdCapture err(2);
    auto r = pool.ensureMasterCaptured("box", false);
    err.finish();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::MasterUnhealthy);
    const std::string s = (*pool.controlSocketFor("box"))->path;
    EXPECT_NE(err.text().find("master child exited before socket host=box sock=" + s + " status="), std::string::npos)
        << err.text();
    if (c.kind == FailureKind::refused) {
      EXPECT_NE(err.text().find(" ssh_stderr=" + c.text), std::string::npos) << err.text();
    }
    auto f = pool.copyEstablishFailure(2048);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->reason, c.text);
    EXPECT_EQ(f->kind, c.kind);
    EXPECT_FALSE(fs::exists(s));
    EXPECT_FALSE(fs::exists(s + ".establishing"));
  }
  ::close(quiet);
}

TEST_F(MasterTest, SilentSshIsRetriedOnce) {
  std::string silent = home + "/bin/silent";
  const std::string attempts = home + "/attempts";
  script(silent, "#!/bin/sh\nfor a; do [ \"$a\" = -G ] && exec /usr/bin/ssh \"$@\"; done\necho x >> " + attempts +
                     "\nexec sleep 30\n");
  Pool& pool = ownerPool(sshd->config(), silent);
  pool.budgets.master_establish_ms = pool.budgets.master_establish_cold_ms = 3000;
  kel::test::FdCapture err(2);
  auto start = io_ctx::MonotonicMs::now();
  auto r = pool.ensureMasterCaptured("box", false);
  auto took = start.msUntil(io_ctx::MonotonicMs::now());
  err.finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::MasterUnhealthy);
  const std::string s = (*pool.controlSocketFor("box"))->path;
  EXPECT_NE(err.text().find("waitForSocket timed out host=box sock=" + s +
                            " budget_ms=3000 ssh_stderr=(empty); retrying once"),
            std::string::npos)
      << err.text();
  // Two waits of 3,000 ms with a pause of 2,000 ms between them.
  EXPECT_GE(took, 8000);
  EXPECT_EQ(kel::test::readFile(attempts), "x\nx\n");
  EXPECT_EQ(pool.copyEstablishFailure(2048)->reason, "ssh reported nothing and no ControlMaster came up within 3 s");
  EXPECT_FALSE(fs::exists(s + ".establishing"));
}

TEST_F(MasterTest, CancelWhileWaiting) {
  std::string silent = home + "/bin/silent";
  script(silent, "#!/bin/sh\nfor a; do [ \"$a\" = -G ] && exec /usr/bin/ssh \"$@\"; done\nexec sleep 30\n");
  Pool& pool = ownerPool(sshd->config(), silent);
  std::thread canceller([&] {
    io_ctx::sleepMs(1000);
    cancel = 1;
  });
  auto r = pool.ensureMasterCaptured("box", false);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::OwnerCancelled);
  EXPECT_EQ(pool.copyEstablishFailure(2048)->reason, "SSH owner request cancelled");
  // Abandoned: the ticket is gone and nothing was recorded.
  EXPECT_FALSE(gate->ticket(1));
  EXPECT_FALSE(fs::exists(gate->warmPath()));
  EXPECT_FALSE(fs::exists(home + "/gate/" + gate->key() + ".cooloff"));
}

TEST_F(MasterTest, ReceiptOfAnotherDigestLeavesTheMasterAlone) {
  Pool& pool = ownerPool();
  ASSERT_TRUE(pool.ensureMasterCaptured("box", false));
  pid_t pid = masterPid(pool);
  auto* socket = *pool.controlSocketFor("box");
  Digest other{};
  other.fill(0x11);
  struct stat st {};
  ::stat(socket->path.c_str(), &st);
  __int128 ct = static_cast<__int128>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  ASSERT_TRUE(writeFileAtomic(socket->path + ".identity", control_receipt::render(other, st.st_ino, ct)));
  auto r = pool.ensureMasterCaptured("box", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::MasterUnhealthy);
  const std::string s = socket->path;
  EXPECT_EQ(pool.copyEstablishFailure(2048)->reason,
            "master destination unverified host=box sock=" + s +
                "; leaving existing master untouched; if no other program uses it, run `ssh -S " + s +
                " -O exit box` and remove the socket");
  EXPECT_TRUE(alive(pid));
}

TEST_F(MasterTest, ProbingEndpointsAndExit) {
  Pool& pool = ownerPool(sshd->config(), tracingCreator());
  EXPECT_EQ(*Pool::endpointGone(home + "/nothing"), true);
  // A socket file nobody listens on.
  std::string dead = home + "/dead.sock";
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, dead.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  EXPECT_EQ(*Pool::endpointGone(dead), true);
  EXPECT_EQ(Pool::endpointGone("/" + std::string(107, 'x')).error(), Error::NameTooLong);
  ASSERT_TRUE(pool.ensureMasterCaptured("box", false));
  auto* socket = *pool.controlSocketFor("box");
  // The master logs each client it accepts on its control socket. A probe
  // ends only after the master served it, so every connection made before
  // its end is in the log by then: a probe alone, then the endpoint checks
  // and the same probe, must add the same count.
  constexpr const char* kAccepted = "debug1: multiplexing control connection";
  const std::size_t before = masterLogged(kAccepted);
  EXPECT_EQ(pool.probeMasterState("box", {MasterReach::Kind::riding, socket}), MasterProbeState::healthy);
  const std::size_t probe = masterLogged(kAccepted) - before;
  EXPECT_GT(probe, 0u);
  EXPECT_EQ(*Pool::endpointGone(socket->path), false);
  EXPECT_EQ(*pool.inventoryMasterGone(*socket), false);
  EXPECT_EQ(pool.probeMasterState("box", {MasterReach::Kind::riding, socket}), MasterProbeState::healthy);
  EXPECT_EQ(masterLogged(kAccepted) - before, 2 * probe);

  // An exit request to a dead socket file fails in ssh itself.
  auto fake = ControlSocket::mint(dead, socket->digest);
  kel::test::FdCapture err(2);
  auto e = pool.exitMaster("box", {MasterReach::Kind::claimed, &*fake});
  err.finish();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), Error::MasterExitFailed);
  EXPECT_NE(err.text().find("ssh_pool master_exit_failed host=box sock=" + dead + " term=.{ .exited = 255 }"),
            std::string::npos)
      << err.text();
  // The claimed probe of a missing socket runs nothing.
  auto gone = ControlSocket::mint(home + "/gone.sock", socket->digest);
  EXPECT_EQ(pool.probeMasterState("box", {MasterReach::Kind::claimed, &*gone}), MasterProbeState::dead_or_absent);
}

TEST_F(MasterTest, ProbeOfASilentMasterTimesOut) {
  Pool& pool = ownerPool();
  ASSERT_TRUE(pool.ensureMasterCaptured("box", false));
  auto* socket = *pool.controlSocketFor("box");
  std::string silent = home + "/bin/silent";
  script(silent, "#!/bin/sh\nfor a; do [ \"$a\" = -G ] && exec /usr/bin/ssh \"$@\"; done\nexec sleep 30\n");
  Pool& quiet = ownerPool(sshd->config(), silent);
  quiet.budgets.master_probe_ms = 0;
  auto phases = phase_timer::PhaseLog::init();
  quiet.phase_log = phases.get();
  auto claimed = ControlSocket::mint(socket->path, socket->digest);
  kel::test::FdCapture err(2);
  auto start = io_ctx::MonotonicMs::now();
  auto state = quiet.probeMasterState("box", {MasterReach::Kind::claimed, &*claimed});
  auto took = start.msUntil(io_ctx::MonotonicMs::now());
  err.finish();
  EXPECT_EQ(state, MasterProbeState::dead_or_absent);
  EXPECT_GE(took, 2900);
  EXPECT_LT(took, 20000);  // the silent ssh's sleep is 30 s
  EXPECT_NE(err.text().find("probe_master_timeout host=box stage=control_check elapsed_ms="), std::string::npos);
  EXPECT_NE(err.text().find("killed=term"), std::string::npos) << err.text();
  // The same event reaches the pool's phase log.
  ASSERT_EQ(phases->retainedCount(), 1u);
  auto event = phases->retained(0);
  ASSERT_TRUE(event && std::holds_alternative<phase_timer::ProbeMasterTimeout>(*event));
  const auto& timeout = std::get<phase_timer::ProbeMasterTimeout>(*event);
  EXPECT_EQ(timeout.host, "box");
  EXPECT_EQ(timeout.stage, phase_timer::ProbeMasterStage::control_check);
  EXPECT_EQ(timeout.killed_signal, phase_timer::ProbeMasterKilledSignal::term);
  EXPECT_GE(timeout.elapsed_ms, 2900u);
  quiet.phase_log = nullptr;
}

TEST_F(MasterTest, RetiringAStoppedChildEndsIt) {
  Pool& pool = ownerPool();
  pool.budgets.master_exit_ms = 1000;
  ASSERT_TRUE(pool.ensureMasterCaptured("box", false));
  pid_t pid = masterPid(pool);
  const std::string s = (*pool.controlSocketFor("box"))->path;
  ::kill(pid, SIGSTOP);
  {
    // Another pool of the home did not spawn it: the master that cannot
    // answer is left running (only its socket goes), with the hint. A second
    // link keeps the socket for the spawning pool's turn below.
    const std::string kept = s + ".kept";
    ASSERT_EQ(::link(s.c_str(), kept.c_str()), 0);
    Pool& other = ownerPool();
    other.budgets.master_exit_ms = 1000;
    kel::test::FdCapture err(2);
    {
      std::lock_guard l(other.mutex);
      other.retireMasterLocked("box", s);
    }
    err.finish();
    EXPECT_NE(err.text().find("its ssh process may still be running"), std::string::npos) << err.text();
    EXPECT_TRUE(alive(pid));
    EXPECT_FALSE(fs::exists(s));
    ASSERT_EQ(::rename(kept.c_str(), s.c_str()), 0);
  }
  {
    std::lock_guard l(pool.mutex);
    pool.retireMasterLocked("box", s);
  }
  EXPECT_TRUE(kel::test::waitUntil([&] { return !alive(pid); }, std::chrono::milliseconds(5000)));
  EXPECT_FALSE(fs::exists(s));
}

TEST_F(MasterTest, TeardownEndsTheChildAndItsFiles) {
  Pool& pool = ownerPool(sshd->config(), tracingCreator());
  ASSERT_TRUE(pool.ensureMasterCaptured("box", false));
  pid_t pid = masterPid(pool);
  const std::string s = (*pool.controlSocketFor("box"))->path;
  fs::remove(home + "/runs");
  ASSERT_TRUE(pool.teardown("box"));
  // One run asked this master to exit, and the master took the request.
  const std::string runs = kel::test::readFile(home + "/runs");
  EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 1) << runs;
  EXPECT_NE(runs.find("-S " + s + " "), std::string::npos) << runs;
  EXPECT_NE(runs.find(" -O exit "), std::string::npos) << runs;
  EXPECT_TRUE(runs.ends_with(" -- box\n")) << runs;
  EXPECT_EQ(masterLogged("mux_master_process_terminate: "), 1u);
  EXPECT_TRUE(kel::test::waitUntil([&] { return !alive(pid); }, std::chrono::milliseconds(5000)));
  EXPECT_FALSE(fs::exists(s));
  std::lock_guard l(pool.mutex);
  EXPECT_FALSE(pool.masters.contains("box"));
}

TEST_F(MasterTest, PrivateMasterAndItsReceiptFile) {
  env.set("PATH", home + "/bin:/usr/bin:/bin");
  auto pool = std::make_unique<Pool>(PoolRole::private_, home);
  pool->ssh_config = sshd->config();
  pool->private_master = true;
  const std::string file = home + "/private-master-2.json";
  // Nothing recorded yet: nothing to end, nothing signalled.
  EXPECT_EQ(pool->teardownPrivate().error(), Error::PrivateMasterIdentityMissing);
  ASSERT_TRUE(pool->publishPrivateReceipt({}));
  EXPECT_EQ(kel::test::readFile(file), "{\"idle\":{}}");
  struct stat st {};
  ::stat(file.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto r = pool->ensureMasterCaptured("box", false);
  ASSERT_TRUE(r) << errorName(r.error()) << " " << pool->copyEstablishFailure(2048)->reason.value_or("");
  EXPECT_EQ(*r, PoolEnsureResult::rebuilt);
  const std::string s = (*pool->controlSocketFor("box"))->path;
  EXPECT_EQ(s.substr(0, home.size() + 8), home + "/ssh/p2/");
  pid_t pid = masterPid(*pool);
  ASSERT_GT(pid, 0);
  auto receipt = parsePrivateReceipt(kel::test::readFile(file));
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->kind, PrivateReceipt::Kind::running);
  EXPECT_EQ(receipt->control_path, s);
  EXPECT_EQ(receipt->process.pid, pid);
  EXPECT_EQ(kel::test::readFile(file), renderPrivateReceipt(*receipt));
  EXPECT_TRUE(regexMatch(kel::test::readFile(file), kel::test::Regex("\\{\"running\":\\{\"control_path\":\"" + s +
                                                        "\",\"process\":\\{\"pid\":" + std::to_string(pid) +
                                                        ",\"start\":[0-9]+,\"micros\":[0-9]+,\"boot_id\":\"[-0-9a-f]{36}\"\\}\\}\\}")))
      << kel::test::readFile(file);

  // Its entry gone while its process lives: no second master is started.
  std::unique_ptr<process_compat::Child> held;
  {
    std::lock_guard l(pool->mutex);
    held = std::move(pool->masters.at("box").child);
    pool->removeMasterEntryLocked("box");
  }
  ::unlink(s.c_str());
  kel::test::FdCapture err(2);
  auto second = pool->ensureMasterCaptured("box", false);
  err.finish();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), Error::MasterUnhealthy);
  EXPECT_NE(err.text().find("spawnMaster failed host=box forward_agent=false sock=" + s +
                            " err=PrivateMasterStillRunning"),
            std::string::npos)
      << err.text();
  EXPECT_TRUE(alive(pid));

  ASSERT_TRUE(pool->teardownPrivate());
  EXPECT_TRUE(kel::test::waitUntil([&] { return !alive(pid); }, std::chrono::milliseconds(5000)));
  EXPECT_EQ(kel::test::readFile(file), "{\"idle\":{}}");
  EXPECT_FALSE(fs::exists(s));
  held->forgetReaped();

  // A pending receipt names no process: nothing is signalled.
  ASSERT_TRUE(pool->publishPrivateReceipt({PrivateReceipt::Kind::pending, s, {}}));
  EXPECT_EQ(pool->teardownPrivate().error(), Error::PrivateMasterIdentityMissing);

  // The owner service's retirement of a private-role master it cannot vouch for.
  Pool companion(PoolRole::private_, home);
  Digest d = *pool->connectionIdentity("box");
  EXPECT_TRUE(companion.retireOwnedProcess("box", d));
  std::ofstream(s) << "left over";
  EXPECT_EQ(companion.retireOwnedProcess("box", d).error(), Error::ControlSocketUnverified);
}

TEST(PrivateReceiptFormat, RendersAndParsesEveryShape) {
  process_birth::Identity id;
  id.pid = 42;
  id.start = 7;
  std::string boot = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  std::copy(boot.begin(), boot.end(), id.boot_id.begin());
  struct Case {
    PrivateReceipt receipt;
    std::string text;
  } cases[] = {
      {{}, "{\"idle\":{}}"},
      {{PrivateReceipt::Kind::pending, "/h/s.sock", {}}, "{\"pending\":\"/h/s.sock\"}"},
      {{PrivateReceipt::Kind::pending, std::string("/t\xff", 3), {}}, "{\"pending\":[47,116,255]}"},
      {{PrivateReceipt::Kind::running, "/h/s.sock", id},
       "{\"running\":{\"control_path\":\"/h/s.sock\",\"process\":{\"pid\":42,\"start\":7,\"micros\":0,\"boot_id\":\"" +
           boot + "\"}}}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(renderPrivateReceipt(c.receipt), c.text);
    auto back = parsePrivateReceipt(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.receipt);
    // Every cut of a valid file is refused, never misread.
    for (std::size_t n = 0; n < c.text.size(); ++n) EXPECT_FALSE(parsePrivateReceipt(c.text.substr(0, n))) << n;
  }
  for (const char* bad : {"{\"idle\":{},\"pending\":\"x\"}", "{\"idle\":{\"x\":1}}", "{\"other\":{}}",
                          "{\"running\":{\"control_path\":\"x\"}}", "{\"pending\":[256]}", "[]"}) {
    EXPECT_FALSE(parsePrivateReceipt(bad)) << bad;
  }
}

}  // namespace
}  // namespace kel::ssh
