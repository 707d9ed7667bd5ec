// Session hosts started for real: fork, pseudo-terminal, socket, teardown.
// Each test installs a small event loop of its own through the hook table.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "session_host/cfg.h"
#include "session_host/host_record.h"
#include "session_host/ipc.h"
#include "session_host/posix.h"
#include "session_host/socket.h"
#include "session_host/startup_pipe.h"
#include "support/child_processes.h"
#include "support/env_guard.h"
#include "support/stderr_capture.h"
#include "support/temp_home.h"

namespace kel::host_record {
namespace host_test {

using test::readFile;
using test::waitUntil;

// Runs session hosts as real forked processes and judges them from outside, by exit status, socket
// file, log and captured output. The fixture builds a Record whose hooks run a small loop inside
// the host, so what the loop sees reaches the test only through the socket or through files
// appended in the temporary home: host.pids, pty.out and reaped. A test calls ensureSession, waits
// for those files to fill, and probes the socket to learn the shell's pid. Probing also enrols the
// shell for the fixture's teardown, which kills hosts and shells before it reaps. The tests
// without the fixture fork their own peers or shells and end them themselves.
void appendFile(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  [[maybe_unused]] auto w = ::write(fd, bytes.data(), bytes.size());
  ::close(fd);
}

struct LoopOptions {
  std::string dir;          // where the loop records what it saw
  // False leaves the creator waiting until startup_timeout_ms runs out, while the host goes on
  // serving.
  bool signal_ready = true;
  bool fail = false;        // return an error without serving
};

// The test's event loop: ready byte, Info answers, Kill/Run frames, pty
// output copied to <dir>/pty.out; returns when the shell's side closes.
Result<void> testLoop(embedder::DaemonLoopContext& ctx, const LoopOptions& o) {
  Record& d = *ctx.daemon;
  // Recorded ahead of the failure exit below, so that TearDown knows the pid of a host whose loop
  // returns an error as well.
  appendFile(o.dir + "/host.pids", std::to_string(::getpid()) + "\n");
  if (o.fail) return fail(Error::Unexpected);
  d.pty_fd = ctx.pty_fd;
  if (o.signal_ready && ctx.startup) ctx.startup->signalReady();
  for (;;) {
    // Rebuilt on each round because clients come and go. Slots 0 and 1 are fixed, and client i
    // sits at slot i + 2.
    std::vector<pollfd> fds{{ctx.server_socket_fd, POLLIN, 0}, {ctx.pty_fd, POLLIN, 0}};
    for (auto& c : d.clients) fds.push_back({c->socket_fd, POLLIN, 0});
    // An interrupted poll leaves no usable revents, so the round starts over.
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    // A client accepted here has no slot in fds yet and is first polled in the next round. This is
    // why the client pass below is bounded by fds.size() and not by the client count.
    if (fds[0].revents & POLLIN) {
      if (auto fd = socket::acceptClient(ctx.server_socket_fd)) d.clients.push_back(std::make_unique<Client>(*fd));
    }
    // Hang-up and error also lead to a read, because the read is what tells the end: 0 bytes, or
    // an error other than EAGAIN such as the EIO Linux gives once the shell's side is closed.
    // Returning then counts as a normal end of the loop.
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      ssize_t n = ::read(ctx.pty_fd, buf, sizeof buf);
      if (n > 0) appendFile(o.dir + "/pty.out", std::string_view(buf, static_cast<std::size_t>(n)));
      else if (n == 0 || errno != EAGAIN) return {};
    }
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      // Undoes the two fixed slots: fds[3] belongs to clients[1].
      std::size_t idx = i - 2;
      Client& c = *d.clients[idx];
      auto n = c.read_buf.read(c.socket_fd);
      if (!n || *n == 0) {
        // After a close the later slots may no longer match their clients, so the pass stops here.
        // Nothing is lost, since poll reports input that is still unread again in the next round.
        d.closeClient(idx, 0);
        break;
      }
      // One read can bring several frames. Their answers gather in write_buf and go out together
      // after the loop.
      while (auto f = c.read_buf.next()) {
        // Leaves at once with success, so answers still queued for this client are not written.
        if (f->tag == static_cast<std::uint8_t>(ipc::Tag::Kill)) return {};
        if (f->tag == static_cast<std::uint8_t>(ipc::Tag::Info)) {
          auto info = ipc::encodeInfo(d.infoFor(&c));
          (void)c.write_buf.appendMessage(ipc::Tag::Info, std::string_view(info.data(), info.size()));
        }
      }
      if (!c.write_buf.empty()) {
        [[maybe_unused]] auto w = ::write(c.socket_fd, c.write_buf.view().data(), c.write_buf.size());
        c.write_buf.clear();
      }
    }
  }
}

// Kills and reaps every host and shell a test started, also on failure.
class HostFixture : public ::testing::Test {
 protected:
  // The tests compare exact names and paths, such as <home>/dod/t1, so a prefix inherited from the
  // caller's environment is removed before the configuration is built.
  void SetUp() override {
    env_.unset("DOD_SESSION_PREFIX");
    auto c = cfg::initCfg(home_.path());
    ASSERT_TRUE(c);
    cfg_ = *c;
  }
  // The order matters: the waitpid loop blocks while any child is alive, so everything must have
  // been killed first. It ends when waitpid returns -1 because no child is left.
  void TearDown() override {
    for (const std::string& line : lines(readFile(home_.file("host.pids")))) ::kill(std::stoi(line), SIGKILL);
    // A host ended by SIGKILL runs no teardown of its own, so its shell has to be killed
    // separately, as a whole group.
    for (pid_t shell : shells_) test::killGroup(shell);
    int st;
    while (::waitpid(-1, &st, 0) > 0) {
    }
  }
  // Splits at newlines and drops empty lines. A last line without a newline still counts:
  // "12\n\n34" gives "12" and "34".
  static std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
      auto j = s.find('\n', i);
      if (j == std::string::npos) j = s.size();
      if (j > i) out.push_back(s.substr(i, j - i));
      i = j + 1;
    }
    return out;
  }

  // Builds a record with working default hooks. Tests change single hooks afterwards, before they
  // call ensureSession. Any dir set in the options is overwritten with the fixture's home.
  std::unique_ptr<Record> record(const std::string& name, std::vector<std::string> command, LoopOptions o = {}) {
    auto d = std::make_unique<Record>(cfg_, name);
    d->command = std::move(command);
    o.dir = home_.path();
    auto& h = d->embedder_hooks;
    // The options are captured by value because the hook runs after this function has returned, in
    // the host process.
    h.daemon_loop = [o](embedder::DaemonLoopContext& ctx) { return testLoop(ctx, o); };
    // Points the host's stderr at <log_dir>/<session>.log, the file logOf reads. The descriptor is
    // opened close-on-exec, but the copy dup2 makes at 2 does not carry that flag.
    h.post_fork_log = [](const embedder::PostForkLogContext& c) -> Result<void> {
      std::string path = std::string(c.log_dir) + "/" + std::string(c.session_name) + ".log";
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, c.log_mode);
      if (fd < 0) return fail(Error::AccessDenied);
      ::dup2(fd, 2);
      ::close(fd);
      return {};
    };
    h.pre_spawn = [](const embedder::PreSpawnContext&) -> Result<embedder::PreSpawnResult> {
      embedder::PreSpawnResult r;
      // Ten seconds, so that a slow machine does not turn an ordinary start into a timeout. A test
      // that replaces this hook must set its own limit.
      r.startup_timeout_ms = 10000;
      return r;
    };
    std::string reaped = home_.file("reaped");
    h.child_reaped = [reaped](const embedder::ChildReapedContext& c) {
      // Writes the raw wait status and not the exit code: death by SIGKILL gives 9, and exit code
      // 7 gives 1792.
      appendFile(reaped, c.raw_wait_status ? std::to_string(*c.raw_wait_status) + "\n" : "unknown\n");
    };
    h.retain_orphan_children = true;
    // The tests that end a host in an orderly way check that its socket file is gone.
    h.unlink_socket_on_teardown = true;
    return d;
  }

  // A listing's probe, which ends its stream after asking: the real host
  // answers it before it drops the connection.
  Result<ipc::Info> probe(const std::string& path) {
    // The deadline is in nanoseconds, here five seconds.
    auto r = ipc::probeInfoBy(path, ipc::Deadline::after(5'000'000'000ull));
    if (!r) return fail(r.error());
    // Enrols the shell for TearDown. A failed probe has no pid to enrol.
    shells_.push_back(r->pid);
    return *r;
  }

  std::string logOf(const std::string& name) { return readFile(cfg_.log_dir + "/" + name + ".log"); }

  test::EnvGuard env_{"DOD_SESSION_PREFIX", "TERM"};
  test::TempHome home_;
  cfg::Cfg cfg_;
  // Pids taken from Info answers. They also serve as group ids, since each shell is started as the
  // leader of its own group.
  std::vector<pid_t> shells_;
};

// Takes one session name through creation, silent reuse, refusal under require_fresh and
// replacement after the host's death, with the same Record throughout.
TEST_F(HostFixture, CreatesReusesAndReplacesAStaleHost) {
  // The shell is expected to see xterm-256color in place of dumb. A usable value such as screen is
  // passed on unchanged, as SpawnArgvWorkingDirectoryAndTerm checks.
  env_.set("TERM", "dumb");
  auto d = record("t1", {"/bin/sh", "-c", "echo $DOD_SESSION $TERM; exec sleep 30"});
  test::FdCapture out(1);
  auto made = d->ensureSession();
  // Finished before the first assertion, so that gtest's own report on stdout does not end up in
  // the captured text.
  std::string printed = out.finish();
  ASSERT_TRUE(made) << errorName(made.error());
  EXPECT_EQ(printed, "session \"t1\" created\n");

  struct stat st{};
  ASSERT_EQ(::lstat(d->socket_path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(cfg_.socket_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(d->socket_path, home_.path() + "/dod/t1");

  // The shell writes at its own pace after ensureSession has returned, so its output is polled for
  // and not read once.
  EXPECT_TRUE(waitUntil([&] { return readFile(home_.file("pty.out")).find("t1 xterm-256color") != std::string::npos; }))
      << readFile(home_.file("pty.out"));
  auto info = probe(d->socket_path);
  ASSERT_TRUE(info) << errorName(info.error());
  // The shell leads both its group and its session. Killing it by group, as TearDown does, relies
  // on this.
  EXPECT_EQ(::getpgid(info->pid), info->pid);
  EXPECT_EQ(::getsid(info->pid), info->pid);
  // The arguments are joined with single spaces, without quotes, and the variables appear
  // unexpanded.
  EXPECT_EQ(info->cmd, "/bin/sh -c echo $DOD_SESSION $TERM; exec sleep 30");

  // A live host is reused silently, or refused under require_fresh.
  test::FdCapture again(1);
  EXPECT_TRUE(d->ensureSession());
  EXPECT_EQ(again.finish(), "");
  d->embedder_hooks.require_fresh = true;
  EXPECT_EQ(d->ensureSession().error(), Error::BackingAlreadyExists);
  // Reset, or the replacement below would run under the stricter rule too.
  d->embedder_hooks.require_fresh = false;

  // A host killed outright leaves a stale socket that the next call replaces.
  pid_t host = std::stoi(lines(readFile(home_.file("host.pids"))).at(0));
  // SIGKILL gives the host no chance to unlink its socket, which is how the stale file comes
  // about.
  ASSERT_EQ(::kill(host, SIGKILL), 0);
  // Once waitpid returns, the host's descriptors are closed, so the next connect cannot still find
  // a listener.
  ASSERT_EQ(::waitpid(host, nullptr, 0), host);
  test::FdCapture err(2);
  test::FdCapture out3(1);
  auto remade = d->ensureSession();
  std::string warned = err.finish();
  out3.finish();
  ASSERT_TRUE(remade) << errorName(remade.error());
  EXPECT_NE(warned.find("stale socket found, cleaning up session=t1"), std::string::npos) << warned;
  auto info2 = probe(d->socket_path);
  ASSERT_TRUE(info2);
  // A different pid shows that a new shell was started and the old one was not picked up again.
  EXPECT_NE(info2->pid, info->pid);
}

// A descriptor numbered far above any fixed sweep bound, left open by the
// creator, reaches neither the host nor the shell.
TEST_F(HostFixture, HighInheritedDescriptorReachesNeitherHostNorShell) {
  constexpr int kHigh = 200000;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit raised = saved;
  // A descriptor number must lie below the limit, so 200000 needs at least 200001. Raising the
  // hard limit takes privilege, and without it the test is skipped.
  if (raised.rlim_max != RLIM_INFINITY && raised.rlim_max <= kHigh) raised.rlim_max = kHigh + 1;
  // With an unlimited hard limit the soft one goes only as far as needed, to 200001. Otherwise it
  // is set to the hard limit.
  raised.rlim_cur = raised.rlim_max == RLIM_INFINITY ? kHigh + 1 : raised.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) GTEST_SKIP() << "cannot raise the descriptor limit";
  int null = ::open("/dev/null", O_RDONLY);  // inheritable on purpose
  ASSERT_GE(null, 0);
  // dup2 leaves close-on-exec off on the copy, so the descriptor would pass through fork and exec
  // if nobody closed it.
  ASSERT_EQ(::dup2(null, kHigh), kHigh);
  ::close(null);

  // The number in the script must match kHigh. $$ is the shell's own pid, so it looks at its own
  // descriptor table.
  auto d = record("highfd", {"/bin/sh", "-c",
                             "if [ -e /proc/$$/fd/200000 ]; then echo FD=open; else echo FD=closed; fi; exec sleep 30"});
  test::FdCapture out(1);
  auto made = d->ensureSession();
  out.finish();
  ::close(kHigh);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  // Asserted only after the descriptor is closed and the limit restored, so that a failure does
  // not carry either into later tests.
  ASSERT_TRUE(made) << errorName(made.error());
  ASSERT_TRUE(probe(d->socket_path));
  // Waits for either answer, so that an open descriptor shows up as a wrong answer and not as a
  // timeout.
  ASSERT_TRUE(waitUntil([&] { return readFile(home_.file("pty.out")).find("FD=") != std::string::npos; }));
  EXPECT_NE(readFile(home_.file("pty.out")).find("FD=closed"), std::string::npos) << readFile(home_.file("pty.out"));
  pid_t host = std::stoi(lines(readFile(home_.file("host.pids"))).at(0));
  struct stat st{};
  // lstat looks at the entry itself. Entries under /proc/<pid>/fd are links, and following one
  // could fail for reasons of its target.
  EXPECT_NE(::lstat(("/proc/" + std::to_string(host) + "/fd/" + std::to_string(kHigh)).c_str(), &st), 0);
}

// Another account's socket at a host's name (neither stale nor missing) is
// not taken for a live host: the start is refused naming it, nothing
// connects, and the socket stays where it is.
TEST_F(HostFixture, ForeignSocketThatRefusesConnectIsReportedNotAttached) {
  passwd* pw = ::getpwnam("kel-test");
  if (::geteuid() != 0 || pw == nullptr) GTEST_SKIP() << "needs root and the kel-test account";
  // Home and socket directory are opened for passage, so the other account gets as far as the
  // socket and is stopped by the socket's own mode.
  ASSERT_EQ(::chmod(home_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(cfg_.socket_dir.c_str(), 0755), 0);
  auto listen_fd = socket::createSocket(cfg_.socket_dir + "/theirs");  // root's, mode 0600
  ASSERT_TRUE(listen_fd);
  // The child creates its error file after it has given up root, so it needs write access here.
  ASSERT_EQ(::chmod(cfg_.log_dir.c_str(), 0777), 0);
  std::string err_path = cfg_.log_dir + "/foreign.err";
  auto d = record("theirs", {"/bin/sh", "-c", "exec sleep 30"});
  uid_t uid = pw->pw_uid;
  gid_t gid = pw->pw_gid;
  pid_t child = ::fork();
  if (child == 0) {
    // Groups and gid go first: after setuid the process no longer has the privilege to change
    // them.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    int f = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (f < 0) ::_exit(3);
    ::dup2(f, 2);
    // The child reports through its exit code: 0 for the expected refusal, 2 for failed identity
    // changes, 3 for the error file, 4 if the start succeeded, 5 for another error or a refusal
    // that names the wrong path or cause.
    auto r = d->ensureSession();
    const bool named = d->start_refusal && d->start_refusal->path == d->socket_path &&
                       d->start_refusal->cause == Error::PrivateFileNotPrivate;
    ::_exit(r ? 4 : r.error() == Error::ShellBirthNoEffect && named ? 0 : 5);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  EXPECT_EQ(WEXITSTATUS(st), 0);
  std::string log = readFile(err_path);
  EXPECT_EQ(log.find("proceeding to attach"), std::string::npos) << log;
  struct stat sst{};
  EXPECT_EQ(::lstat((cfg_.socket_dir + "/theirs").c_str(), &sst), 0);
  // The child has already exited, so a connection it made would be waiting in the listen queue. A
  // zero timeout is enough to see that there is none.
  pollfd p{*listen_fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);  // nobody got through
  ::close(*listen_fd);
}

// Three ways a start can miss success. A failed birth record and a failing loop both end the host
// with code 1 and remove the socket. A missing ready byte only tells the creator that it does not
// know, so the host and its socket stay.
TEST_F(HostFixture, StartupOutcomes) {
  struct Case {
    const char* name;
    Error want;
    int host_exit;  // -1: still running, killed by the fixture
  };
  const Case cases[] = {
      {"birth", Error::ShellBirthNoEffect, 1},
      {"loopfail", Error::StartupFailed, 1},
      {"uncertain", Error::StartupUncertain, -1},
  };
  for (const auto& c : cases) {
    LoopOptions o;
    o.fail = std::string(c.name) == "loopfail";
    o.signal_ready = std::string(c.name) != "uncertain";
    auto d = record(c.name, {"/bin/sh", "-c", "exec sleep 30"}, o);
    if (std::string(c.name) == "birth") {
      d->embedder_hooks.capture_birth = [](const embedder::PreSpawnContext&, embedder::BirthChain& chain) {
        chain.recorded = true;
        // Fails the write as a full disk would, which must surface as ShellBirthNoEffect and not
        // as the inner error.
        chain.write = [](std::span<const char>, embedder::BirthRefusal&) -> Result<void> { return fail(Error::NoSpaceLeft); };
      };
    }
    if (std::string(c.name) == "uncertain") {
      d->embedder_hooks.pre_spawn = [](const embedder::PreSpawnContext&) -> Result<embedder::PreSpawnResult> {
        embedder::PreSpawnResult r;
        // Kept short because this case always waits the limit out: its loop runs but never signals
        // ready.
        r.startup_timeout_ms = 300;
        return r;
      };
    }
    test::FdCapture out(1);
    auto r = d->ensureSession();
    EXPECT_EQ(out.finish(), "") << c.name;
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name << " got " << errorName(r.error());
    if (c.host_exit >= 0) {
      int st = 0;
      // Any child will do: the cases with an exit code come first and each reaps its host, so the
      // one found here belongs to this case.
      pid_t got = ::waitpid(-1, &st, 0);
      ASSERT_GT(got, 0);
      EXPECT_TRUE(WIFEXITED(st));
      EXPECT_EQ(WEXITSTATUS(st), c.host_exit) << c.name;
      struct stat sb{};
      EXPECT_NE(::lstat(d->socket_path.c_str(), &sb), 0) << c.name << ": socket file left behind";
    } else {
      struct stat sb{};
      EXPECT_EQ(::lstat(d->socket_path.c_str(), &sb), 0) << "the socket belongs to the host now";
    }
  }
}

// An ignored signal stays ignored across fork and exec, so neither the shell nor its background
// sleep reacts to SIGHUP. Teardown has to go on to SIGKILL, and for the whole group.
TEST_F(HostFixture, TeardownKillsAShellThatIgnoresHangUp) {
  std::string bg = home_.file("bg.pid");
  auto d = record("hup", {"/bin/sh", "-c",
                          "trap '' HUP; sleep 30 >/dev/null 2>&1 & echo $! > " + bg + "; echo ready; exec sleep 30"});
  test::FdCapture out(1);
  ASSERT_TRUE(d->ensureSession());
  out.finish();
  // The script prints ready only after the trap is set and bg.pid is written. A Kill sent earlier
  // could meet a shell that still dies of SIGHUP.
  ASSERT_TRUE(waitUntil([&] { return readFile(home_.file("pty.out")).find("ready") != std::string::npos; }));
  auto info = probe(d->socket_path);
  ASSERT_TRUE(info);
  pid_t background = std::stoi(readFile(bg));

  int fd = *ipc::connectWithin(d->socket_path, ipc::Deadline::after(2'000'000'000ull));
  // A Kill frame has no payload, so the 8 header bytes are the whole message.
  auto kill_frame = ipc::encodeHeader(ipc::Tag::Kill, 0);
  ASSERT_TRUE(ipc::writeWithin(fd, std::string_view(kill_frame.data(), 8), ipc::Deadline::after(2'000'000'000ull)));
  ::close(fd);

  pid_t host = std::stoi(lines(readFile(home_.file("host.pids"))).at(0));
  int st = 0;
  // Waiting for the host's exit first makes its log, the reaped file and the state of the socket
  // final before they are read.
  ASSERT_EQ(::waitpid(host, &st, 0), host);
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  std::string log = logOf("hup");
  EXPECT_NE(log.find("sending SIGHUP session=hup pid=" + std::to_string(info->pid)), std::string::npos) << log;
  EXPECT_NE(log.find("deleting socket file session=hup"), std::string::npos) << log;
  EXPECT_EQ(readFile(home_.file("reaped")), "9\n");  // killed by SIGKILL after the grace
  EXPECT_TRUE(waitUntil([&] {
    // The sleep is not a child of this process, so waitpid cannot report on it. The state letter
    // stands two places after the last ')': in "123 (sleep) S" that is index 10 + 2. rfind is used
    // because the name itself may contain a ')'. An empty file or Z means it has ended.
    std::string stat = readFile("/proc/" + std::to_string(background) + "/stat");
    return stat.empty() || stat[stat.rfind(')') + 2] == 'Z';
  }));
  struct stat sb{};
  EXPECT_NE(::lstat(d->socket_path.c_str(), &sb), 0);
}

TEST_F(HostFixture, ShellThatExitsIsReportedWithItsStatusAndSurvivorsSwept) {
  std::string bg = home_.file("bg.pid");
  // The background sleep writes to /dev/null, and a non-interactive shell also gives it /dev/null
  // as input. It therefore does not hold the terminal open, and the loop sees the end as soon as
  // the shell exits.
  auto d = record("exit", {"/bin/sh", "-c", "sleep 30 >/dev/null 2>&1 & echo $! > " + bg + "; exit 7"});
  test::FdCapture out(1);
  ASSERT_TRUE(d->ensureSession());
  out.finish();
  ASSERT_TRUE(waitUntil([&] { return !readFile(home_.file("reaped")).empty(); }));
  // A normal exit keeps its code in the second byte of the wait status: 7 << 8 is 1792.
  EXPECT_EQ(readFile(home_.file("reaped")), std::to_string(7 << 8) + "\n");
  pid_t background = std::stoi(readFile(bg));
  EXPECT_TRUE(waitUntil([&] {
    std::string stat = readFile("/proc/" + std::to_string(background) + "/stat");
    return stat.empty() || stat[stat.rfind(')') + 2] == 'Z';
  }));
}

// Both ends refuse a peer of another account: the client before it writes
// a byte, the host at accept.
TEST(SessionPeers, AnotherUidIsRefused) {
  passwd* pw = ::getpwnam("kel-test");
  if (::geteuid() != 0 || pw == nullptr) GTEST_SKIP() << "needs root and the kel-test account";
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  std::string path = dir.file("open");
  int listen_fd = *socket::createSocket(path);
  ::chmod(path.c_str(), 0777);  // let the other account reach it at all
  uid_t uid = pw->pw_uid;
  gid_t gid = pw->pw_gid;
  pid_t peer = ::fork();
  if (peer == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    auto fd = socket::sessionConnect(path);
    ::_exit(!fd && fd.error() == Error::PeerUidMismatch ? 0 : 3);
  }
  // The connection stays in the listen queue even if the client hangs up at once, so accept still
  // has a peer to examine.
  pollfd p{listen_fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_EQ(socket::acceptClient(listen_fd).error(), Error::PeerRefused);
  int st = 0;
  ASSERT_EQ(::waitpid(peer, &st, 0), peer);
  EXPECT_EQ(WEXITSTATUS(st), 0);
  ::close(listen_fd);
}

}  // namespace
}  // namespace kel::host_record

namespace kel::host_record {
namespace host_test {

TEST_F(HostFixture, SpawnArgvWorkingDirectoryAndTerm) {
  env_.set("TERM", "screen");
  test::TempDir start;
  auto d = record("argv", {"/bin/false"});  // the pre-spawn list wins over the command
  d->cwd_path = start.path();
  d->embedder_hooks.pre_spawn = [](const embedder::PreSpawnContext&) -> Result<embedder::PreSpawnResult> {
    embedder::PreSpawnResult r;
    r.startup_timeout_ms = 10000;
    // push can refuse an argument, and starting with a shortened list would test something else,
    // so the hook fails instead.
    for (const char* a : {"/bin/sh", "-c", "echo \"T=$TERM D=$(pwd)\"; exec sleep 30"}) {
      if (!r.spawn_argv.push(a)) return fail(Error::Unexpected);
    }
    return r;
  };
  char here[4096];
  // ensureSession changes the directory of the calling process to cwd_path, a temporary one, so
  // the old place is remembered here.
  ASSERT_TRUE(::getcwd(here, sizeof here));
  test::FdCapture out(1);
  auto made = d->ensureSession();
  out.finish();
  ASSERT_EQ(::chdir(here), 0);  // the creator moved into the start directory
  ASSERT_TRUE(made) << errorName(made.error());
  std::string want = "T=screen D=" + start.path();
  EXPECT_TRUE(waitUntil([&] { return readFile(home_.file("pty.out")).find(want) != std::string::npos; }))
      << readFile(home_.file("pty.out"));
  ASSERT_TRUE(probe(d->socket_path));
  env_.unset("TERM");

  // A list whose used bytes hold more arguments than it counts is refused
  // before anything is started, and the socket file goes again.
  auto bad = record("badargv", {});
  bad->embedder_hooks.pre_spawn = [](const embedder::PreSpawnContext&) -> Result<embedder::PreSpawnResult> {
    embedder::PreSpawnResult r;
    r.startup_timeout_ms = 1000;
    for (const char* a : {"a", "b", "c"}) (void)r.spawn_argv.push(a);
    r.spawn_argv.argc = 2;
    return r;
  };
  EXPECT_EQ(bad->ensureSession().error(), Error::InvalidSpawnArgv);
  struct stat sb{};
  EXPECT_NE(::lstat(bad->socket_path.c_str(), &sb), 0);

  // A regular file with the session's name is left alone, and named.
  test::writeFile(cfg_.socket_dir + "/plain", "x");
  auto plain = record("plain", {"/bin/true"});
  EXPECT_EQ(plain->ensureSession().error(), Error::ShellBirthNoEffect);
  // The returned error is the general one. Which path was in the way, and why, is found only in
  // start_refusal.
  ASSERT_TRUE(plain->start_refusal);
  EXPECT_EQ(plain->start_refusal->path, cfg_.socket_dir + "/plain");
  EXPECT_EQ(plain->start_refusal->cause, Error::PrivateFileNotRegular);
  EXPECT_EQ(readFile(cfg_.socket_dir + "/plain"), "x");
}

TEST(Teardown, RefusesAGroupThatIsNotOurs) {
  pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    ::pause();
    ::_exit(0);
  }
  cfg::Cfg c;
  Record d(c, "foreign");
  d.pid = child;
  // The group names the live child but carries getpid() + 1, which cannot be this process. The
  // matching pid alone must not be enough for teardown to signal it.
  d.pty_child = PtyChild{PtyChild::Tag::active, pty_group::Group{child, ::getpid() + 1}, 0};
  daemonize::PtyInfo pty;
  test::FdCapture err(2);
  d.teardownAfterFork(-1, -1, pty);
  EXPECT_NE(err.finish().find("pty teardown refused err=PtyGroupUnavailable"), std::string::npos);
  // An empty status means that the child has not ended.
  EXPECT_FALSE(*posix::childExitStatus(child));  // never signalled
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// A host whose session is led from outside its pid namespace (a container
// started under another session) reads its own session id as 0; that is no
// reason to refuse the shell's group, and the group still takes signals.
TEST(PtyGroup, AHostInAFreshPidNamespaceStartsAndEndsItsShell) {
  // The pipe carries one letter of verdict out of the namespace: s for skipped, n, g and e for the
  // failures, k for success.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t outer = ::fork();
  ASSERT_GE(outer, 0);
  if (outer == 0) {
    ::close(report[0]);
    // Done in a forked process so that the test runner's own later children stay in the old
    // namespace.
    if (::unshare(CLONE_NEWPID) != 0) {
      (void)!::write(report[1], "s", 1);
      ::_exit(0);
    }
    // unshare moves only children created afterwards, hence the second fork. The inner process is
    // pid 1 there, and when it exits the kernel kills whatever is left in its namespace, a shell
    // included.
    pid_t inner = ::fork();
    if (inner == 0) {
      char verdict = 'x';
      // getsid gives 0 when the session leader has no pid in the caller's namespace. Any other
      // value means the condition under test was not reached.
      if (::getsid(0) != 0) {
        verdict = 'n';  // the namespace did not hide the session leader
      } else {
        daemonize::Cmd cmd{"/bin/sh", {"/bin/sh", "-c", "exec sleep 30"}};
        auto pty = daemonize::spawnPtyClosing("ns", cmd, ipc::Resize{24, 80, 0, 0}, {}, {});
        if (!pty || !pty->group) {
          verdict = 'g';
        } else {
          cfg::Cfg c;
          Record d(c, "ns");
          d.pid = pty->pid;
          d.pty_child = PtyChild{PtyChild::Tag::active, *pty->group, 0};
          int status = 0;
          // Evaluated left to right: the signal must be accepted, the shell reaped, and its death
          // be due to SIGKILL. Only then is the verdict k.
          verdict = d.signalPtyGroup(SIGKILL) && ::waitpid(pty->pid, &status, 0) == pty->pid &&
                            WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL
                        ? 'k'
                        : 'e';
        }
      }
      (void)!::write(report[1], &verdict, 1);
      ::_exit(0);
    }
    int st = 0;
    if (inner > 0) ::waitpid(inner, &st, 0);
    ::_exit(0);
  }
  ::close(report[1]);
  // The write end is closed on this side, so if the inner process dies without a verdict the read
  // returns 0 and the assertion fails instead of hanging.
  pollfd p{report[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30'000), 1);
  char verdict = 0;
  ASSERT_EQ(::read(report[0], &verdict, 1), 1);
  ::close(report[0]);
  int st = 0;
  ::waitpid(outer, &st, 0);
  if (verdict == 's') GTEST_SKIP() << "no new pid namespace here";
  ASSERT_NE(verdict, 'n');
  EXPECT_EQ(verdict, 'k') << "g: the group was refused; e: the group did not take the signal";
}

// A peer of another account that dials again and again costs the log one
// line a second, not one a connection.
TEST(SessionPeers, AStreamOfAnotherUidsPeersIsOneLogLine) {
  passwd* pw = ::getpwnam("kel-test");
  if (::geteuid() != 0 || pw == nullptr) GTEST_SKIP() << "needs root and the kel-test account";
  constexpr int kDials = 20;
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  std::string path = dir.file("open");
  int listen_fd = *socket::createSocket(path);
  ::chmod(path.c_str(), 0777);
  uid_t uid = pw->pw_uid;
  gid_t gid = pw->pw_gid;
  // Set to info so that the refusal lines are not filtered out before they can be counted.
  test::LogLevelGuard level(log_sink::Level::info);
  test::StderrCapture cap;
  pid_t peer = ::fork();
  if (peer == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    // The result is dropped: the client side refuses as well, but each dial still reaches the
    // listen queue.
    for (int i = 0; i < kDials; ++i) (void)socket::sessionConnect(path);
    ::_exit(0);
  }
  int refused = 0;
  for (int i = 0; i < kDials; ++i) {
    pollfd p{listen_fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << i;
    refused += socket::acceptClient(listen_fd).error() == Error::PeerRefused;
  }
  int st = 0;
  ASSERT_EQ(::waitpid(peer, &st, 0), peer);
  EXPECT_EQ(WEXITSTATUS(st), 0);
  // Only the log lines are folded together. Each of the 20 connections must still be refused.
  EXPECT_EQ(refused, kDials);
  const std::string text = cap.text();
  // One line a connection would give 20. The bound of fewer than 5 leaves room for a slow run that
  // spreads over several seconds.
  std::size_t lines = 0;
  for (auto at = text.find("refused client of another uid fd="); at != std::string::npos;
       at = text.find("refused client of another uid fd=", at + 1))
    ++lines;
  // The fold is the process's: a refusal of an earlier test within the
  // second may have opened it, so no line at all is as good as one.
  EXPECT_LT(lines, 5u) << text;
  ::close(listen_fd);
}

}  // namespace
}  // namespace kel::host_record
