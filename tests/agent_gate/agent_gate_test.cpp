#include "agent_gate/agent_gate.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/io_ctx.h"
#include "support/env_guard.h"
#include "support/real_ssh_agent.h"
#include "support/stderr_capture.h"
#include "support/temp_home.h"

namespace kel::agent_gate {
namespace agent_gate_test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void touch(const std::string& p) { std::ofstream(p).close(); }

void setMtimeMs(const std::string& p, std::int64_t ms) {
  timespec t[2];
  t[0].tv_sec = ms / 1000;
  t[0].tv_nsec = (ms % 1000) * 1'000'000;
  t[1] = t[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0) << p;
}

std::int64_t msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Whether another open file description can lock the file exclusively now.
bool lockable(const std::string& p) {
  const int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return true;
  const bool ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return ok;
}

class GateTest : public ::testing::Test {
 protected:
  std::shared_ptr<AgentGate> gate(Options o = {}) {
    if (!o.gate_dir) o.gate_dir = dir.file("gate");
    if (!o.selected_agent) o.selected_agent = std::optional<std::string>(dir.file("agent.sock"));
    auto g = AgentGate::initWithOptions(o);
    EXPECT_TRUE(g) << errorName(g.error());
    return g.value_or(nullptr);
  }
  // A file of the gate's agent key in this fixture's gate directory.
  std::string gateFile(const AgentGate& g, std::string_view suffix) {
    return dir.file("gate") + "/" + g.key() + std::string(suffix);
  }
  Admission bounded(std::int64_t ms) { return {Admission::Kind::bounded_wait, io_ctx::systemClock().monotonicMs() + ms}; }
  test::ShortDir dir;
  test::EnvGuard env{"KEL_AGENT", "KEL_SHELL_SPAWN_MAX", "KEL_AGENT_WARM_MS", "KEL_AUTH_BACKSTOP_MS"};
};

TEST_F(GateTest, TwoProcessesShareOneColdAgent) {
  Options a;
  a.ex_attempt_marker_path = dir.file("a-tries");
  a.recheck_marker_path = dir.file("a-rechecks");
  auto g = gate(a);
  auto r = g->reserve("box");
  ASSERT_TRUE(r);
  auto t = g->beginReserved(Class::attach, *r);
  ASSERT_TRUE(t) << errorName(t.error());
  EXPECT_EQ(*t, 1u);
  EXPECT_EQ(g->ticket(*t)->lock_mode, LockMode::exclusive);
  // A cold begin went the exclusive way: tried for the lock, then re-checked.
  EXPECT_TRUE(fs::exists(dir.file("a-tries")));
  EXPECT_TRUE(fs::exists(dir.file("a-rechecks")));

  pid_t b = ::fork();
  if (b == 0) {
    Options o;
    o.gate_dir = dir.file("gate");
    o.selected_agent = std::optional<std::string>(dir.file("agent.sock"));
    o.start_thread = false;
    o.ex_attempt_marker_path = dir.file("b-tries");
    auto other = AgentGate::initWithOptions(o);
    if (!other) ::_exit(3);
    auto rr = (*other)->reserve("box");
    auto bt = (*other)->beginReservedAt(Class::attach, *rr, nullptr, bounded(20'000));
    if (!bt) ::_exit(4);
    ::_exit((*other)->ticket(*bt)->lock_mode == LockMode::shared ? 0 : 1);
  }
  // B has tried for the exclusive lock and keeps waiting for A's.
  ASSERT_TRUE(test::waitUntil([&] { return fs::exists(dir.file("b-tries")); }));
  int st = 0;
  EXPECT_EQ(::waitpid(b, &st, WNOHANG), 0);

  // A fake ssh child touches the evidence and keeps running.
  const std::string evidence = (*r)->evidencePath();
  pid_t ssh = ::fork();
  if (ssh == 0) {
    touch(evidence);
    ::pause();
    ::_exit(0);
  }
  const auto start = Clock::now();
  ASSERT_TRUE(test::waitUntil([&] { return fs::exists(evidence) || g->inFlight() == 0; }, std::chrono::seconds(30)));
  ASSERT_TRUE(test::waitUntil([&] { return g->inFlight() == 0; }, std::chrono::seconds(30)));
  // About one 50 ms tick, while the child still runs: a gate that waited for
  // the child's end would never get there.
  EXPECT_LT(msSince(start), 20000);
  EXPECT_EQ(::waitpid(ssh, &st, WNOHANG), 0);
  EXPECT_TRUE(fs::exists(g->warmPath()));
  EXPECT_FALSE(fs::exists(evidence));
  ASSERT_EQ(::waitpid(b, &st, 0), b);
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << "B admitted with a shared lock";
  ::kill(ssh, SIGKILL);
  ::waitpid(ssh, &st, 0);

  // A child that exits without evidence completes as a failure of its lane.
  fs::remove(g->warmPath());
  auto r2 = g->reserve("box");
  auto t2 = g->beginReserved(Class::attach, *r2);
  ASSERT_TRUE(t2);
  g->childExited(*t2);
  ASSERT_TRUE(test::waitUntil([&] { return g->inFlight() == 0; }));
  const std::string lane = gateFile(*g, "-" + std::string(hostTarget("box").data(), 16) + ".cooloff");
  EXPECT_EQ(kel::test::readFile(lane), "1\n");
  EXPECT_TRUE(lockable(gateFile(*g, ".lock")));
}

TEST_F(GateTest, WarmSlotsBoundAttachesButNotMasters) {
  Options o;
  o.cap = 1;
  o.ex_attempt_marker_path = dir.file("tries");
  auto g = gate(o);
  touch(g->warmPath());
  auto r = g->reserve(std::nullopt);
  auto first = g->beginReserved(Class::attach, *r);
  ASSERT_TRUE(first);
  EXPECT_EQ(g->ticket(*first)->lock_mode, LockMode::shared);
  EXPECT_FALSE(fs::exists(dir.file("tries")));  // a warm begin never tries for the exclusive lock
  EXPECT_EQ(g->beginReservedAt(Class::attach, *r, nullptr, bounded(150)).error(), Error::AdmissionDeadline);
  auto master = g->beginReservedAt(Class::master, *r, nullptr, bounded(2000));
  ASSERT_TRUE(master) << errorName(master.error());
  std::atomic<bool> admitted{false};
  std::thread second([&] {
    auto t = g->beginReserved(Class::attach, *r);
    admitted = t.has_value();
  });
  EXPECT_FALSE(admitted.load());
  g->abandon(*first);
  second.join();
  EXPECT_TRUE(admitted.load());

  struct Cap {
    const char* env;
    std::optional<std::uint32_t> configured;
    std::uint32_t want;
  } caps[] = {{"0", std::nullopt, 3},  {"17", std::nullopt, 3}, {"x", std::nullopt, 3}, {nullptr, std::nullopt, 3},
              {"16", std::nullopt, 16}, {"5", 0, 1},             {"5", 40, 16}};
  for (const auto& c : caps) {
    if (c.env) env.set("KEL_SHELL_SPAWN_MAX", c.env); else env.unset("KEL_SHELL_SPAWN_MAX");
    EXPECT_EQ(resolveCap(c.configured), c.want) << (c.env ? c.env : "unset");
  }
  // A forked child starts with every permit free.
  WarmSlots slots(2);
  ASSERT_TRUE(slots.take());
  ASSERT_TRUE(slots.take());
  EXPECT_FALSE(slots.take());
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(WarmSlots::freeOf(slots.current()) == 2 && slots.take() ? 0 : 1);
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_EQ(WEXITSTATUS(st), 0);
  slots.post();
  slots.post();
}

TEST_F(GateTest, CooloffsRefuseOrWait) {
  auto g = gate();
  const auto now = io_ctx::systemClock().wallMs();
  const std::string lane = gateFile(*g, "-" + std::string(hostTarget("box").data(), 16) + ".cooloff");
  // Six failures: a cool-off of a minute.
  std::ofstream(lane) << "6\n";
  setMtimeMs(lane, now);
  auto r = g->reserve("box");
  EXPECT_EQ(g->beginReservedInventoryMaster(*r, io_ctx::systemClock().monotonicMs() + 5000).error(), Error::CooloffActive);
  EXPECT_EQ(g->observeInventory("box").error(), Error::CooloffActive);
  EXPECT_TRUE(g->observeInventory("other"));
  EXPECT_TRUE(lockable(gateFile(*g, ".lock")));
  // A cool-off of a minute against a deadline 30 s away: refused at once,
  // not once the deadline has been waited out.
  const auto start = Clock::now();
  EXPECT_EQ(g->beginReservedAt(Class::master, *r, nullptr, bounded(30000)).error(), Error::CooloffActive);
  EXPECT_LT(msSince(start), 10000);
  // A cool-off with 500 ms left is waited out.
  setMtimeMs(lane, io_ctx::systemClock().wallMs() - 59500);
  const auto wait_start = Clock::now();
  auto t = g->beginReservedAt(Class::master, *r, nullptr, bounded(5000));
  ASSERT_TRUE(t) << errorName(t.error());
  EXPECT_GE(msSince(wait_start), 400);
  g->abandon(*t);

  // A raised cancel flag ends a begin that waits for the lock.
  const int holder = ::open(gateFile(*g, ".lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  std::atomic<std::uint32_t> cancel{0};
  std::optional<Error> err;
  Clock::time_point raised;
  std::thread waiter([&] {
    auto b = g->beginReservedAt(Class::master, *r, &cancel, {});
    if (!b) err = b.error();
  });
  raised = Clock::now();
  cancel = 1;
  waiter.join();
  // Without the flag the begin would wait as long as the lock is held (for
  // good here); the bound is a loaded machine's.
  EXPECT_LT(msSince(raised), 30000);
  EXPECT_EQ(err, Error::GateStopping);
  ::close(holder);
  EXPECT_TRUE(lockable(gateFile(*g, ".lock")));
  g->stop();
  EXPECT_EQ(g->beginReserved(Class::master, *r).error(), Error::GateStopping);
  EXPECT_EQ(g->offerEndpoint().error(), Error::GateStopping);
}

TEST_F(GateTest, KeysReservationsAndTheBackstop) {
  env.set("KEL_AGENT", "none");
  Options ambient;
  ambient.gate_dir = dir.file("gate");
  ambient.agent_socket = dir.file("agent.sock");
  auto none = AgentGate::initWithOptions(ambient);
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->key(), "no-agent");
  EXPECT_EQ(deriveKey(std::string("/x/agent.sock")), deriveKey(std::string("/x/agent.sock")));
  EXPECT_EQ(deriveKey(std::string("/x/agent.sock")).size(), 32u);
  for (const char* v : {"999", "600001"}) {
    env.set("KEL_AGENT_WARM_MS", v);
    EXPECT_EQ((*none)->warmMs(), 60'000u);
    Options o;
    o.start_thread = false;
    EXPECT_EQ(gate(o)->warmMs(), 60'000u) << v;
  }
  env.set("KEL_AUTH_BACKSTOP_MS", "4999");
  Options o;
  o.start_thread = false;
  EXPECT_EQ(gate(o)->backstopMs(), 120'000u);

  std::vector<std::shared_ptr<AdmissionReservation>> held;
  for (std::size_t i = 0; i < kReservationsMax; ++i) {
    auto r = (*none)->reserve(std::nullopt);
    ASSERT_TRUE(r);
    held.push_back(*r);
  }
  EXPECT_EQ((*none)->reserve(std::nullopt).error(), Error::AdmissionReservationsExhausted);
  held.clear();

  Options quick;
  quick.backstop_ms = 5000;
  quick.start_thread = false;
  auto g = gate(quick);
  auto r = g->reserve("host-b");
  auto t = g->beginReserved(Class::master, *r);
  ASSERT_TRUE(t);
  test::StderrCapture err;
  g->agentGateTick(io_ctx::systemClock().wallMs() + 5000);
  const std::string text = err.finish();
  EXPECT_NE(text.find("error (agent_gate): "), std::string::npos) << text;
  // The age runs from the ticket's start to the tick, 5000 ms ahead of a
  // clock read a moment after it: at least 5000, more on a loaded machine.
  const std::string line = " auth evidence backstop ticket=" + std::to_string(*t) + " host=host-b age_ms=";
  const auto at = text.find(line);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_GE(std::stoll(text.substr(at + line.size())), 5000) << text;
  EXPECT_EQ(g->inFlight(), 0u);
  EXPECT_FALSE(fs::exists(g->warmPath()));
}

TEST_F(GateTest, AFailureThatCannotBeStoredIsRemembered) {
  Options o;
  o.start_thread = false;
  auto g = gate(o);
  auto r = g->reserve("h1");
  auto t = g->beginReserved(Class::master, *r);
  ASSERT_TRUE(t);
  // CI runs as root, so a read-only mode would not stop the writes: a
  // directory stands at the lane record's name instead.
  const std::string lane = gateFile(*g, "-" + std::string(hostTarget("h1").data(), 16) + ".cooloff");
  ASSERT_EQ(::mkdir(lane.c_str(), 0700), 0);
  test::StderrCapture err;
  g->childExited(*t);
  g->agentGateTick(io_ctx::systemClock().wallMs());
  const std::string text = err.finish();
  EXPECT_NE(text.find("auth outcome state persistence failed ticket=" + std::to_string(*t) +
                      " outcome=auth_failed err=IsDir mirror_delay_ms=2000"),
            std::string::npos)
      << text;
  ASSERT_TRUE(g->failureMirror());
  EXPECT_EQ(g->failureMirror()->fail_count, 1u);
  auto r2 = g->reserve("h2");
  EXPECT_EQ(g->beginReservedAt(Class::master, *r2, nullptr, bounded(1000)).error(), Error::CooloffActive);
  EXPECT_TRUE(g->effectiveCooloffRemainingMs(nullptr, io_ctx::systemClock().wallMs()));
}

// A link put at the evidence directory's name once the gate runs: its sweep
// of old unregistered evidence removes nothing of the directory the link
// points at.
TEST_F(GateTest, TheEvidenceSweepRemovesNothingThroughALinkAtItsDirectory) {
  Options o;
  o.start_thread = false;
  o.evidence_sweep_interval_ms = 1;
  auto g = gate(o);
  ASSERT_EQ(::mkdir(dir.file("pointed").c_str(), 0700), 0);
  const std::string kept = dir.file("pointed/notes.txt");
  touch(kept);
  const std::int64_t now = io_ctx::systemClock().wallMs();
  setMtimeMs(kept, now - 2 * kUnregisteredEvidenceAgeMsMax);
  const std::string evidence = dir.file("gate") + "/evidence";
  ASSERT_EQ(::rename(evidence.c_str(), dir.file("evidence.aside").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("pointed").c_str(), evidence.c_str()), 0);
  g->agentGateTick(now);
  g->agentGateTick(now + 10);
  EXPECT_EQ(::access(kept.c_str(), F_OK), 0);
}

TEST_F(GateTest, GateDirectoryMustBeOurOwn) {
  ASSERT_EQ(::mkdir(dir.file("real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(dir.file("real").c_str(), dir.file("link").c_str()), 0);
  Options o;
  o.gate_dir = dir.file("link");
  o.start_thread = false;
  EXPECT_EQ(AgentGate::initWithOptions(o).error(), Error::GateDirUntrusted);
  o.gate_dir = "relative/gate";
  EXPECT_EQ(AgentGate::initWithOptions(o).error(), Error::InvalidGateDir);
  ASSERT_EQ(::mkdir(dir.file("open").c_str(), 0777), 0);
  ASSERT_EQ(::chmod(dir.file("open").c_str(), 0777), 0);
  o.gate_dir = dir.file("open");
  ASSERT_TRUE(AgentGate::initWithOptions(o));
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("open").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  if (::geteuid() == 0) {
    ASSERT_EQ(::mkdir(dir.file("theirs").c_str(), 0700), 0);
    ASSERT_EQ(::chown(dir.file("theirs").c_str(), 65534, 65534), 0);
    o.gate_dir = dir.file("theirs");
    EXPECT_EQ(AgentGate::initWithOptions(o).error(), Error::GateDirUntrusted);
  }
  // A gate directory removed while the process runs is made again.
  o.gate_dir = dir.file("again");
  auto g = AgentGate::initWithOptions(o);
  ASSERT_TRUE(g);
  fs::remove_all(dir.file("again"));
  auto r = (*g)->reserve(std::nullopt);
  ASSERT_TRUE((*g)->beginReserved(Class::master, *r));
  EXPECT_TRUE(fs::is_directory(dir.file("again/evidence")));
  EXPECT_FALSE((*g)->untrustedDir());

  // A directory that drifts under a running gate refuses its begins, and the
  // gate says which directory and why.
  struct Drift {
    std::string path;
    std::function<void()> drift, mend;
    std::string why;
  };
  const std::string gate_dir = dir.file("again"), evidence = dir.file("again/evidence");
  std::vector<Drift> drifts = {
      {gate_dir, [&] { ::chmod(gate_dir.c_str(), 0777); }, [&] { ::chmod(gate_dir.c_str(), 0700); }, "mode 0777"},
      {evidence, [&] { ::chmod(evidence.c_str(), 0750); }, [&] { ::chmod(evidence.c_str(), 0700); }, "mode 0750"},
      {evidence,
       [&] {
         fs::rename(evidence, dir.file("moved"));
         fs::create_directory_symlink(dir.file("moved"), evidence);
       },
       [&] {
         fs::remove(evidence);
         fs::rename(dir.file("moved"), evidence);
       },
       "a link, owned by uid " + std::to_string(::geteuid())},
  };
  if (::geteuid() == 0) {
    drifts.push_back({gate_dir, [&] { (void)::chown(gate_dir.c_str(), 65534, 65534); },
                      [&] { (void)::chown(gate_dir.c_str(), 0, 0); }, "owned by uid 65534"});
  }
  for (const auto& d : drifts) {
    SCOPED_TRACE(d.why);
    d.drift();
    auto drifted = (*g)->reserve(std::nullopt);
    ASSERT_TRUE(drifted);
    EXPECT_EQ((*g)->beginReserved(Class::master, *drifted).error(), Error::GateDirUntrusted);
    auto untrusted = (*g)->untrustedDir();
    ASSERT_TRUE(untrusted);
    EXPECT_EQ(untrusted->path, d.path);
    EXPECT_EQ(untrusted->why, d.why);
    d.mend();
    EXPECT_FALSE((*g)->untrustedDir());
  }

  env.unset("XDG_RUNTIME_DIR");
  // Without a runtime directory the gate is the home's, whatever TMPDIR
  // says: a shared directory's name is one another account can take first.
  test::EnvGuard more{"XDG_RUNTIME_DIR", "TMPDIR", "KEL_HOME"};
  more.set("KEL_HOME", dir.file("home"));
  more.set("XDG_RUNTIME_DIR", "relative");
  more.set("TMPDIR", "/var/tmp//");
  EXPECT_EQ(*resolveGateDir(std::nullopt), dir.file("home") + "/agent-gate");
  more.set("XDG_RUNTIME_DIR", "/run/user/7");
  EXPECT_EQ(*resolveGateDir(std::nullopt), "/run/user/7/kel-agent-gate");
  more.unset("XDG_RUNTIME_DIR");
  more.set("TMPDIR", "");
  EXPECT_EQ(*resolveGateDir(std::nullopt), dir.file("home") + "/agent-gate");
  // A home no admission takes gives no gate directory.
  more.set("KEL_HOME", "~/x");
  EXPECT_EQ(resolveGateDir(std::nullopt).error(), Error::KelHomeNotAbsolute);
  // The sentence for a directory another account made first names it, its
  // owner and the remedy.
  more.set("XDG_RUNTIME_DIR", dir.file("run"));
  ASSERT_EQ(::mkdir(dir.file("run").c_str(), 0700), 0);
  EXPECT_FALSE(untrustedGateDir(std::nullopt));
  ASSERT_EQ(::mkdir(dir.file("run/kel-agent-gate").c_str(), 0777), 0);
  ASSERT_EQ(::chmod(dir.file("run/kel-agent-gate").c_str(), 0777), 0);
  auto foreign = untrustedGateDir(std::nullopt);
  ASSERT_TRUE(foreign);
  EXPECT_EQ(untrustedSentence(*foreign),
            "the agent gate directory " + dir.file("run/kel-agent-gate") +
                " is not private to this account (mode 0777), so kel no longer trusts the authentications recorded "
                "in it; remove it (kel makes it again) and run the command again");
}

}  // namespace
}  // namespace kel::agent_gate
