// RPC tunnels through a real ControlMaster: the loopback sshd ("box"), the
// master owned by the daemon of a home H (`kel daemon --ensure`, which also
// runs the forward reaper), and a second home R whose daemon serves
// R/kel.sock as the remote end. A forward of a tunnel socket under
// H/run/tunnels/s is proven to be the master's, reached only by this
// account, ticketed until it is published or cancelled, dialled between two
// confirmations, and cancelled by the reaper when its creator dies.
#include "remote/tunnel.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "remote/orchestrator.h"
#include "ssh/ssh_pool.h"
#include "support/build_paths.h"
#include "support/env_guard.h"
#include "support/loopback_sshd.h"
#include "support/regex.h"
#include "support/ssh_process_support.h"
#include "support/stderr_capture.h"
#include "support/temp_home.h"

namespace kel::tunnel {
namespace tunnel_test {

namespace fs = std::filesystem;

struct Ran {
  int status = -1;
  std::string out;
};

Ran shell(const std::string& command) {
  Ran r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Whether `user` (empty: this account) can connect to the Unix socket.
bool reaches(const std::string& path, const std::string& user = {}) {
  const std::string probe = "perl -MIO::Socket::UNIX -e 'exit(IO::Socket::UNIX->new(Peer => $ARGV[0]) ? 0 : 1)' " + path;
  return shell(user.empty() ? probe : "runuser -u " + user + " -- " + probe).status == 0;
}

class TunnelSshd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sshd = new kel::test::LoopbackSshd; }
  static void TearDownTestSuite() {
    delete sshd;
    sshd = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(sshd->ready()) << sshd->error();
    home = ssh::test::tempDir();
    remote = ssh::test::tempDir();
    ::chmod(home.c_str(), 0700);
    ::chmod(remote.c_str(), 0700);
    env.set("KEL_HOME", home);
    env.set("KEL_SSH_CONFIG", sshd->config());
    sshd->useAgent(env);
    auto up = kel("", "daemon --ensure");
    ASSERT_EQ(up.status, 0) << up.out;
    auto far = kel(remote, "daemon --ensure");
    ASSERT_EQ(far.status, 0) << far.out;
    pool = std::make_unique<ssh::Pool>(ssh::PoolRole::client, home);
    auto leased = pool->ensureMasterWithSelection("box");
    ASSERT_TRUE(leased) << errorName(leased.error());
    control = *pool->controlSocketPath("box");
  }
  void TearDown() override {
    pool.reset();
    kel(remote, "daemon --stop");
    kel("", "daemon --stop");
    fs::remove_all(home);
    fs::remove_all(remote);
  }
  static Ran kel(const std::string& at, const std::string& args) {
    return shell((at.empty() ? "" : "KEL_HOME=" + at + " ") + std::string(KEL_BINARY) + " " + args);
  }
  Result<std::unique_ptr<Tunnel>> forward(std::string_view preferred = {}) {
    return forwardRpcWithVerifier({"box", remoteSocket()}, *pool, {nullptr, std::string(preferred)});
  }
  std::string remoteSocket() const { return remote + "/kel.sock"; }
  std::string ticket(int slot) const { return control + ".forwards/" + std::to_string(slot); }
  // `ssh -O <op>` by hand on the master.
  Ran mux(const std::string& op, const std::string& spec = {}) const {
    return shell("ssh -F " + sshd->config() + " -S " + control + " -O " + op + (spec.empty() ? "" : " -L " + spec) +
                 " box");
  }
  long masterPid() const {
    auto said = mux("check").out;
    auto at = said.find("pid=");
    return at == std::string::npos ? -1 : std::atol(said.c_str() + at + 4);
  }

  static kel::test::LoopbackSshd* sshd;
  kel::test::PrivateRuntimeDir runtime;  // the agent gate's records are this test's own
  kel::test::EnvGuard env;
  std::string home, remote, control;
  std::unique_ptr<ssh::Pool> pool;
};
kel::test::LoopbackSshd* TunnelSshd::sshd = nullptr;

TEST_F(TunnelSshd, AProvenForwardIsPrivateTicketedSharedAndPublished) {
  // An operation whose time is up asks the master for nothing.
  pool->operation_deadline = io_ctx::MonotonicMs::now();
  auto late = forward();
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error() == Error::ExecTimeout || late.error() == Error::AdmissionDeadline)
      << errorName(late.error());
  EXPECT_FALSE(fs::exists(control + ".forwards"));
  pool->operation_deadline.reset();

  auto made = forward();
  ASSERT_TRUE(made) << errorName(made.error());
  Tunnel& t = **made;
  const std::string s = t.socket_path;
  EXPECT_TRUE(regexMatch(s, kel::test::Regex(home + "/run/tunnels/s/[0-9a-f]{16}\\.sock"))) << s;
  EXPECT_EQ(modeOf(s) & 0777, 0600u);
  EXPECT_EQ(modeOf(home + "/run/tunnels/s"), 0700u);
  EXPECT_EQ(t.pid, 0);
  ASSERT_TRUE(t.mux_forward);
  MuxLocalForward& f = *t.mux_forward;
  EXPECT_EQ(f.ownership, MuxLocalForward::Ownership::owned);
  ASSERT_TRUE(f.verified_route);
  // The listener is the master's own.
  EXPECT_EQ(f.verified_route->listener.birth.pid, masterPid());
  EXPECT_EQ(f.master_process_pid, masterPid());

  // An RPC goes through it to R's daemon; nobody else can reach it.
  auto client = f.connectWithProof(s, 5000, rpc_client::ReadBudget::millis(5000), true);
  ASSERT_TRUE(client) << errorName(client.error());
  auto reply = client->version();
  ASSERT_TRUE(reply) << errorName(reply.error());
  EXPECT_NE(reply->find("\"version\""), std::string::npos) << *reply;
  client->close();
  EXPECT_TRUE(reaches(s));
  if (::geteuid() == 0) {
    EXPECT_FALSE(reaches(s, "kel-test"));
  }

  // The ticket names the master and the forward, in its order.
  const std::string text = kel::test::readFile(ticket(0));
  EXPECT_EQ(modeOf(ticket(0)), 0600u);
  std::size_t at = 0;
  for (const char* member : {"\"creator\":", "\"digest_hex\":", "\"instance\":", "\"master_listener_pid\":",
                             "\"host\":\"box\"", "\"ssh_config\":", "\"spec\":"}) {
    auto found = text.find(member, at);
    ASSERT_NE(found, std::string::npos) << member << " in " << text;
    at = found;
  }
  EXPECT_NE(text.find("\"spec\":\"" + s + ":" + remoteSocket() + "\""), std::string::npos) << text;

  // A second tunnel on the same socket borrows the forward.
  auto borrowed = forwardRpcOnSocket({"box", remoteSocket()}, *pool, s, nullptr);
  ASSERT_TRUE(borrowed) << errorName(borrowed.error());
  EXPECT_EQ((*borrowed)->mux_forward->ownership, MuxLocalForward::Ownership::borrowed);
  EXPECT_FALSE((*borrowed)->mux_forward->cleanup_ticket);
  EXPECT_FALSE(fs::exists(ticket(1)));
  borrowed->reset();
  EXPECT_TRUE(reaches(s));

  // Published: the record owns the forward, the ticket goes, and the
  // teardown leaves the socket serving.
  // The identity the master's owner files the record under.
  auto digest = pool->rpcTunnelIdentity("box", "box");
  ASSERT_TRUE(digest);
  const tunnel_record::MasterIdentity identity{*digest};
  auto record = f.publicationRecord();
  ASSERT_TRUE(record);
  f.setRuntimeHint(home, identity, *record);
  auto published = tunnel::publishRecord(home, identity, *record, f, 2000);
  ASSERT_TRUE(published) << errorName(published.error());
  EXPECT_EQ(*published, tunnel_record::Replacement::replaced);
  f.retainPublished(s, identity, *record, *published);
  const std::string file = home + "/run/tunnels/2/" + tunnel_record::fileName(identity);
  EXPECT_TRUE(kel::test::readFile(file).starts_with("{\"rpc_tunnel_socket\":\"" + s +
                                                    "\",\"rpc_tunnel_pid\":null,\"owner\":{\"spec_bytes\":"))
      << kel::test::readFile(file);
  EXPECT_FALSE(fs::exists(ticket(0)));
  EXPECT_EQ(modeOf(home + "/run/tunnels/2"), 0700u);
  EXPECT_EQ(modeOf(home + "/run/tunnels/2/.lock"), 0600u);
  auto read = tunnel_record::read(home, identity);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->rpc_tunnel_socket, s);

  // A new forward to the same remote socket leaves that record in place
  // and, kept by nobody, is cancelled with its tunnel.
  auto other = forward();
  ASSERT_TRUE(other) << errorName(other.error());
  MuxLocalForward& g = *(*other)->mux_forward;
  const std::string s2 = (*other)->socket_path;
  auto second = g.publicationRecord();
  ASSERT_TRUE(second);
  g.setRuntimeHint(home, identity, *second);
  auto kept = tunnel::publishRecord(home, identity, *second, g, 2000);
  ASSERT_TRUE(kept) << errorName(kept.error());
  EXPECT_EQ(*kept, tunnel_record::Replacement::kept_previous);
  g.retainPublished(s2, identity, *second, *kept);
  EXPECT_EQ(g.ownership, MuxLocalForward::Ownership::owned);
  EXPECT_TRUE(fs::exists(ticket(0)));
  other->reset();
  EXPECT_FALSE(reaches(s2));
  EXPECT_FALSE(fs::exists(ticket(0)));

  made->reset();
  EXPECT_TRUE(reaches(s));
  EXPECT_EQ(tunnel_record::read(home, identity)->rpc_tunnel_socket, s);

  // Retiring the master retires its record (and the forward with it).
  auto down = kel("", "down box");
  EXPECT_EQ(down.status, 0) << down.out;
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(reaches(s));
}

// A publication replaces a record whose forward goes elsewhere only after
// cancelling that forward, and never one whose socket still answers for an
// owner nobody can name.
TEST_F(TunnelSshd, PublicationReplacesOnlyWhatItCanAccountFor) {
  auto digest = pool->rpcTunnelIdentity("box", "box");
  ASSERT_TRUE(digest);
  const tunnel_record::MasterIdentity identity{*digest};
  auto publish = [&](Tunnel& t) -> Result<tunnel_record::Replacement> {
    MuxLocalForward& f = *t.mux_forward;
    auto record = KEL_TRY(f.publicationRecord());
    f.setRuntimeHint(home, identity, record);
    auto outcome = KEL_TRY(tunnel::publishRecord(home, identity, record, f, 2000));
    f.retainPublished(t.socket_path, identity, record, outcome);
    return outcome;
  };
  auto first = forward();
  ASSERT_TRUE(first) << errorName(first.error());
  ASSERT_EQ(publish(**first), tunnel_record::Replacement::replaced);
  const std::string s1 = (*first)->socket_path;

  // Another remote socket on the same master: the old forward goes first.
  auto second = forwardRpcWithVerifier({"box", remote + "/other.sock"}, *pool, {});
  ASSERT_TRUE(second) << errorName(second.error());
  ASSERT_EQ(publish(**second), tunnel_record::Replacement::replaced);
  EXPECT_FALSE(reaches(s1));
  EXPECT_EQ(tunnel_record::read(home, identity)->rpc_tunnel_socket, (*second)->socket_path);
  EXPECT_EQ((*second)->mux_forward->ownership, MuxLocalForward::Ownership::borrowed);

  // A record without an owner whose socket still answers.
  {
    auto lock = tunnel_record::lockRecords(home);
    ASSERT_TRUE(lock);
    ASSERT_TRUE(tunnel_record::writeUnlocked(home, identity, {(*second)->socket_path, std::nullopt, std::nullopt}));
  }
  auto third = forward();
  ASSERT_TRUE(third) << errorName(third.error());
  EXPECT_EQ(publish(**third), fail(Error::RuntimeForwardOwnerUnknown));
  EXPECT_EQ((*third)->mux_forward->ownership, MuxLocalForward::Ownership::owned);
  const std::string s3 = (*third)->socket_path;
  third->reset();
  EXPECT_FALSE(reaches(s3));
  EXPECT_TRUE(reaches((*second)->socket_path));
}

TEST_F(TunnelSshd, DialsTellALostRouteFromALostMaster) {
  auto made = forward();
  ASSERT_TRUE(made) << errorName(made.error());
  MuxLocalForward& f = *(*made)->mux_forward;
  const std::string s = (*made)->socket_path;
  auto kept = forward();
  ASSERT_TRUE(kept) << errorName(kept.error());
  auto budget = rpc_client::ReadBudget::millis(2000);
  ASSERT_TRUE(f.connectWithProof(s, 5000, budget, true));
  // A wrong socket is never dialled.
  auto wrong = f.connectWithProof(s + "x", 5000, budget, true);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), Error::RpcListenerUnverified);

  // The same route as a later process adopts it from its record.
  RetainedRpcRoute retained{f.target.control_socket.dupe(), f.verified_route->listener, s,
                            ssh::control_receipt::observe(control, f.target.control_socket.digest).instance};
  auto adopted = retained.connectWithProof(5000, budget);
  ASSERT_TRUE(adopted) << errorName(adopted.error());
  ASSERT_TRUE(adopted->version());
  adopted->close();

  // Somebody cancels the forward by hand: the master stays, the route is lost.
  auto cancelled = mux("cancel", s + ":" + remoteSocket());
  ASSERT_EQ(cancelled.status, 0) << cancelled.out;
  EXPECT_EQ(retained.check(), fail(Error::RpcListenerUnverified));
  for (int i = 0; i < 2; ++i) {
    auto lost = f.connectWithProof(s, 5000, budget, true);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error(), Error::RpcRouteLost);
    EXPECT_EQ(f.verified_route->dial_state.load(), DialState::withdrawn);
  }

  // The master exits and a new one takes its path: the master is lost.
  ASSERT_EQ(mux("exit").status, 0);
  ASSERT_TRUE(kel::test::waitUntil([&] { return masterPid() < 0; }));
  pool = std::make_unique<ssh::Pool>(ssh::PoolRole::client, home);
  auto again = pool->ensureMasterWithSelection("box");
  ASSERT_TRUE(again) << errorName(again.error());
  // The adopted route names the old master's receipt: unverified even
  // where a new listener might answer.
  RetainedRpcRoute kept_route{(*kept)->mux_forward->target.control_socket.dupe(),
                              (*kept)->mux_forward->verified_route->listener, (*kept)->socket_path, retained.instance};
  EXPECT_EQ(kept_route.check(), fail(Error::RpcListenerUnverified));
  auto gone = f.connectWithProof(s, 5000, budget, true);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), Error::RpcMasterLost);
  EXPECT_EQ(f.verified_route->dial_state.load(), DialState::withdrawn);
  // A route that was usable learns it for good.
  MuxLocalForward& k = *(*kept)->mux_forward;
  auto lost = k.connectWithProof((*kept)->socket_path, 5000, budget, true);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), Error::RpcMasterLost);
  EXPECT_EQ(k.verified_route->dial_state.load(), DialState::master_lost);
  made->reset();
  kept->reset();

  // No time to confirm: the route is unconfirmed from then on.
  auto fresh = forward();
  ASSERT_TRUE(fresh) << errorName(fresh.error());
  MuxLocalForward& h = *(*fresh)->mux_forward;
  auto rushed = h.connectWithProof((*fresh)->socket_path, 0, budget, true);
  ASSERT_FALSE(rushed);
  EXPECT_EQ(rushed.error(), Error::RpcListenerConfirmationTimeout);
  auto after = h.connectWithProof((*fresh)->socket_path, 5000, budget, true);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), Error::RpcListenerUnverified);
}

// The orchestrator's verification dials its installed tunnel through the
// route proof, and its shutdown cancels the forward and settles the ticket.
TEST_F(TunnelSshd, TheOrchestratorVerifiesThroughTheProofAndCancelsAtShutdown) {
  orchestrator::InitOptions opts;
  opts.self_identity.kind = orchestrator::SelfIdentitySource::Kind::none;
  auto built = orchestrator::SessionOrchestrator::init("box", opts);
  ASSERT_TRUE(built) << errorName(built.error());
  orchestrator::SessionOrchestrator& o = **built;
  ASSERT_TRUE(o.connectCapturingWithSelection(nullptr, nullptr));
  using Verdict = orchestrator::SessionOrchestrator::DaemonVerify;
  auto installAndVerify = [&](std::string& socket) {
    auto made = forwardRpcWithVerifier({"box", remoteSocket()}, *o.ssh_pool, {});
    EXPECT_TRUE(made) << errorName(made.error());
    if (!made) return Verdict::unanswered;
    socket = (*made)->socket_path;
    o.recovery_mutex.lock();
    EXPECT_TRUE(o.installTunnelLocked(std::move(*made)));
    const auto v = o.verifyDaemonReachableEndpointUntil(rpc_client::Endpoint::unixPath(socket), {}, nullptr,
                                                        std::nullopt);
    o.recovery_mutex.unlock();
    return v;
  };
  std::string s;
  EXPECT_EQ(installAndVerify(s), Verdict::reachable);
  EXPECT_TRUE(o.rpc_client);
  EXPECT_EQ(orchestrator::healthView(o.healthSnapshot()).rpc_alive, true);
  ASSERT_TRUE(fs::exists(ticket(0)));
  o.detach();
  EXPECT_FALSE(reaches(s));
  EXPECT_FALSE(fs::exists(ticket(0)));

  // A route withdrawn behind the orchestrator's back is lost, not unanswered,
  // and the probe watchdog records the death.
  auto log = phase_timer::PhaseLog::init();
  o.phase_log = log.get();
  o.tunnel_probe_ms = 50;
  o.verify_ms = 3000;
  auto made = forwardRpcWithVerifier({"box", remoteSocket()}, *o.ssh_pool, {});
  ASSERT_TRUE(made) << errorName(made.error());
  s = (*made)->socket_path;
  o.recovery_mutex.lock();
  ASSERT_TRUE(o.installTunnelLocked(std::move(*made)));
  o.recovery_mutex.unlock();
  ASSERT_EQ(mux("cancel", s + ":" + remoteSocket()).status, 0);
  o.recovery_mutex.lock();
  EXPECT_EQ(o.verifyDaemonReachableEndpointUntil(rpc_client::Endpoint::unixPath(s), {}, nullptr, std::nullopt),
            Verdict::route_lost);
  o.recovery_mutex.unlock();
  EXPECT_TRUE(kel::test::waitUntil([&] { return !orchestrator::healthView(o.healthSnapshot()).rpc_alive; }));
  EXPECT_EQ(o.healthCopy().last_exit_status, "probe_tcp_listener_gone");
  o.detach();
  EXPECT_FALSE(fs::exists(ticket(0)));

  // The master goes: the probe tells that apart.
  made = forwardRpcWithVerifier({"box", remoteSocket()}, *o.ssh_pool, {});
  ASSERT_TRUE(made) << errorName(made.error());
  o.recovery_mutex.lock();
  ASSERT_TRUE(o.installTunnelLocked(std::move(*made)));
  o.recovery_mutex.unlock();
  ASSERT_EQ(mux("exit").status, 0);
  EXPECT_TRUE(kel::test::waitUntil([&] { return !orchestrator::healthView(o.healthSnapshot()).rpc_alive; }));
  EXPECT_EQ(o.healthCopy().last_exit_status, "probe_control_master_gone");
  o.detach();
  std::size_t died = 0;
  for (std::size_t i = 0; i < log->retainedCount(); ++i) {
    auto e = log->retained(i);
    if (e && std::holds_alternative<phase_timer::TunnelDied>(*e)) ++died;
  }
  EXPECT_EQ(died, 2u);
}

TEST_F(TunnelSshd, TheReaperCancelsTheForwardOfAKilledCreator) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t driver = ::fork();
  if (driver == 0) {
    ::close(report[0]);
    ssh::Pool own(ssh::PoolRole::client, home);
    if (!own.ensureMasterWithSelection("box")) ::_exit(2);
    auto t = forwardRpcWithVerifier({"box", remoteSocket()}, own, {});
    if (!t) ::_exit(3);
    const std::string line = (*t)->socket_path + "\n";
    if (::write(report[1], line.data(), line.size()) < 0) ::_exit(4);
    for (;;) ::pause();
  }
  ::close(report[1]);
  std::string s;
  char c = 0;
  while (::read(report[0], &c, 1) == 1 && c != '\n') s += c;
  ::close(report[0]);
  ASSERT_FALSE(s.empty());
  ASSERT_TRUE(reaches(s));
  ASSERT_TRUE(fs::exists(ticket(0)));
  ::kill(driver, SIGKILL);
  ::waitpid(driver, nullptr, 0);
  EXPECT_TRUE(kel::test::waitUntil([&] { return !reaches(s) && !fs::exists(ticket(0)); }, std::chrono::milliseconds(5000)));
  EXPECT_EQ(kel::test::readFile(home + "/daemon-stderr.log").find("forward cleanup retained for retry"),
            std::string::npos);
  // The master lives on for its other users.
  EXPECT_GT(masterPid(), 0);

  // A ticket whose destination ssh would read as an option is kept, and no
  // ssh runs for it: the forward it names stays.
  auto live = forward();
  ASSERT_TRUE(live) << errorName(live.error());
  auto words = mux_forward_cleanup::parseTicket(kel::test::readFile(ticket(0)));
  ASSERT_TRUE(words);
  words->host = "-x";
  kel::test::writeFile(ticket(1), mux_forward_cleanup::encode(*words));
  ::chmod(ticket(1).c_str(), 0600);
  const std::string line = "forward cancellation retained sock=" + control + " slot=1 err=InvalidForwardTicket";
  EXPECT_TRUE(kel::test::waitUntil(
      [&] { return kel::test::readFile(home + "/daemon-stderr.log").find(line) != std::string::npos; }, std::chrono::milliseconds(5000)))
      << kel::test::readFile(home + "/daemon-stderr.log");
  EXPECT_TRUE(fs::exists(ticket(1)));
  EXPECT_TRUE(reaches((*live)->socket_path));
  fs::remove(ticket(1));
}

// ---- against a stand-in master ------------------------------------------------------
//
// A control socket this process listens on, with its receipt, ridden by a
// stand-in ssh that notes its words and answers as told: what the handle
// does when the master cannot be asked, was replaced, or is busy.

int listenAt(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
  EXPECT_EQ(::listen(fd, 4), 0);
  return fd;
}

struct StandInMaster {
  kel::test::TempDir home;
  std::string socket_path = home.file("ssh/o2/0123456789abcdef.sock");
  std::string ran = home.file("ran");
  std::string fake = home.file("fake-ssh");
  std::string tunnel = home.file("run/tunnels/s/00112233445566aa.sock");
  int listener = -1;
  MuxTarget target;

  StandInMaster() {
    for (const char* d : {"ssh", "ssh/o2", "run", "run/tunnels", "run/tunnels/s"}) {
      fs::create_directories(home.file(d));
      fs::permissions(home.file(d), fs::perms::owner_all);
    }
    listener = listenAt(socket_path);
    ssh::Digest d{};
    d.fill(0xab);
    target.host = "lo";
    target.control_socket = *ssh::ControlSocket::mint(socket_path, d);
    answer("exit 0");
    struct stat st {};
    ::lstat(socket_path.c_str(), &st);
    kel::test::writeFile(socket_path + ".identity",
                         ssh::control_receipt::render(d, st.st_ino,
                                                      static_cast<__int128>(st.st_ctim.tv_sec) * 1'000'000'000 +
                                                          st.st_ctim.tv_nsec));
  }
  ~StandInMaster() { ::close(listener); }
  // The stand-in's body after it notes its words.
  void answer(const std::string& body) {
    kel::test::writeFile(fake, "#!/bin/sh\necho \"$@\" >> " + ran + "\n" + body + "\n");
    ::chmod(fake.c_str(), 0755);
    auto image = ssh_executable::Image::capture(fake);
    ssh_executable::Binding b;
    b.image = *image;
    target.control_socket.creator = b;
    target.base.executable = *image;
    target.base.host = "lo";
  }
  std::string spec() const { return tunnel + ":/remote/kel.sock"; }
  MuxTarget copy() const { return {target.host, target.ssh_config, target.control_socket.dupe(), target.base}; }
  ssh::ControlSocket::Held held() const { return std::move(*target.control_socket.lockUntil(io_ctx::systemClock().monotonicMs() + 1000)); }
};

TEST(TunnelStandIn, MasterPidFromEitherStreamOrNone) {
  StandInMaster m;
  const struct {
    const char* body;
    Result<std::int32_t> expected;
  } cases[] = {
      {"echo 'Master running (pid=4242)' >&2", 4242},
      {"echo 'Master running (pid=77)'", 77},
      {"echo 'Master running'", fail(Error::RpcListenerUnverified)},
      {"echo 'pid=0' >&2", fail(Error::RpcListenerUnverified)},
      {"echo 'Control socket connect: refused' >&2; exit 255", fail(Error::RpcListenerUnverified)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    m.answer(c.body);
    std::optional<rpc_failure::Failure> failure;
    EXPECT_EQ(masterProcessPid(m.target, 2000, 2000, &failure), c.expected);
    EXPECT_EQ(failure.has_value(), std::string_view(c.body).ends_with("exit 255"));
    if (failure) {
      EXPECT_EQ(failure->step, rpc_failure::Step::master_check);
    }
  }
  EXPECT_NE(kel::test::readFile(m.ran).find("-O check"), std::string::npos);
}

TEST(TunnelStandIn, CancellationNeverRidesAnotherMasterAndQueuesWhenBusy) {
  StandInMaster m;
  kel::test::LogLevelGuard level(log_sink::Level::info);
  // Installed on another master process: released without ssh.
  {
    auto f = MuxLocalForward::init(m.copy(), m.spec(), 1000, ::getpid() + 1);
    kel::test::StderrCapture err;
    EXPECT_TRUE(f.cancelNow());
    err.finish();
    EXPECT_NE(err.text().find("reason=master_replaced installed_on=" + std::to_string(::getpid() + 1) +
                              " current=" + std::to_string(::getpid())),
              std::string::npos)
        << err.text();
    EXPECT_FALSE(fs::exists(m.ran));
  }
  // Ours: cancelled through the master, the ticket settled.
  {
    auto f = MuxLocalForward::init(m.copy(), m.spec(), 1000, ::getpid());
    {
      auto h = m.held();
      auto t = mux_forward_cleanup::Ticket::reserve(h, ::getpid(), "lo", std::nullopt, m.spec());
      ASSERT_TRUE(t) << errorName(t.error());
      f.cleanup_ticket.emplace(std::move(*t));
    }
    f.cancel();
    EXPECT_NE(kel::test::readFile(m.ran).find("-O cancel -L " + m.spec()), std::string::npos);
    EXPECT_FALSE(fs::exists(m.socket_path + ".forwards/0"));
    fs::remove(m.ran);
  }
  // The master's lock held past the cancel budget: the ticket is left,
  // unlocked, for the reaper.
  {
    auto f = MuxLocalForward::init(m.copy(), m.spec(), 100, ::getpid());
    auto h = m.held();
    auto t = mux_forward_cleanup::Ticket::reserve(h, ::getpid(), "lo", std::nullopt, m.spec());
    ASSERT_TRUE(t) << errorName(t.error());
    f.cleanup_ticket.emplace(std::move(*t));
    kel::test::StderrCapture err;
    f.cancel();
    err.finish();
    EXPECT_NE(err.text().find("mux forward cancel lock refused host=lo"), std::string::npos) << err.text();
    EXPECT_NE(err.text().find("mux forward cancellation queued host=lo"), std::string::npos) << err.text();
    EXPECT_FALSE(fs::exists(m.ran));
    const std::string ticket = m.socket_path + ".forwards/0";
    ASSERT_TRUE(fs::exists(ticket));
    int fd = ::open(ticket.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
  }
}

TEST(TunnelStandIn, ADrainWaitingOnABusyHomeEndsInWouldBlock) {
  StandInMaster m;
  {
    auto h = m.held();
    auto t = mux_forward_cleanup::Ticket::reserve(h, ::getpid(), "lo", std::nullopt, m.spec());
    ASSERT_TRUE(t);
    t->abandon();
  }
  // The records lock is busy: the settle step cannot look, so the drain
  // gives the lock back, pauses and tries again until its deadline.
  auto records = tunnel_record::lockRecords(m.home.path());
  ASSERT_TRUE(records);
  auto h = m.held();
  const auto start = io_ctx::systemClock().monotonicMs();
  EXPECT_EQ(drainForwardsWithRetry(h, start + 150), fail(Error::WouldBlock));
  EXPECT_GE(io_ctx::systemClock().monotonicMs() - start, 150);
  EXPECT_TRUE(fs::exists(m.socket_path + ".forwards/0"));
  records->close();
  h.guard.release();
  auto again = m.target.control_socket.lockUntil(io_ctx::systemClock().monotonicMs() + 1000);
  ASSERT_TRUE(again);
  // Free now: the forward's socket does not answer, so the ticket just goes.
  EXPECT_TRUE(drainForwardsWithRetry(*again, io_ctx::systemClock().monotonicMs() + 2000));
  EXPECT_FALSE(fs::exists(m.socket_path + ".forwards/0"));
}

}  // namespace
}  // namespace kel::tunnel
