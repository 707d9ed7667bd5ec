// The cli-mode session manager's own pieces: the session budgets and the
// reconnect grace as one table, the remote-command probe against a real
// child, the admission thread's batches with a stand-in re-ensure, the
// cool-off clear against a real stamp file, the tunnel-event observer and
// the bounded C strings, and the release of a failed start's reservations.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "manager/session_manager.h"
#include "session_host/process_compat.h"
#include "ssh/target_cooloff.h"
#include "support/env_guard.h"
#include "support/fake_rpc_daemon.h"
#include "support/stderr_capture.h"
#include "support/temp_home.h"

namespace kel::test {
namespace session_control_test {

using session_manager::ControlPlaneEvidence;
using session_manager::ControlPlaneEvidenceOrigin;
using session_manager::ControlPlaneReachability;
using session_manager::SessionManager;

constexpr std::uint8_t kRelease = 16;

// ---- budgets ----

TEST(SessionBudgets, EnvironmentAndAdaptiveScalingAsOneTable) {
  EnvGuard env;
  // The accepted range is 100 to 10000, both ends included. A value outside it is not clamped: 99
  // and 10001 give the default 750, as do empty and non-numeric text.
  struct Grace {
    const char* value;
    std::int64_t ms;
  } graces[] = {{"100", 100}, {"10000", 10000}, {"99", 750}, {"10001", 750}, {"", 750}, {"abc", 750}};
  for (const auto& g : graces) {
    env.set("KEL_RECONNECT_GRACE_MS", g.value);
    EXPECT_EQ(session_manager::parseReconnectGraceMs(), g.ms) << g.value;
  }
  env.unset("KEL_RECONNECT_GRACE_MS");
  EXPECT_EQ(session_manager::parseReconnectGraceMs(), 750);

  TempHome home;
  // Cleared so that settings inherited from the environment of the test run cannot change the
  // budgets compared below.
  for (const char* v : {"KEL_VERIFY_MS", "KEL_RPC_READ_MS", "KEL_DAEMON_ENSURE_MS", "KEL_RTT_MULTIPLIER",
                        "KEL_ADAPTIVE_BUDGETS"}) {
    env.unset(v);
  }
  // Same rule as the grace, with the range 100 to 300000 and the default 30000: 300000 is kept,
  // 300001 falls back.
  struct Lock {
    const char* value;
    std::uint32_t ms;
  } locks[] = {{"99", 30000}, {"300000", 300000}, {"300001", 30000}, {"100", 100}};
  // Loaded before the test writes transport.toml, so this configuration stands for the defaults.
  auto config = transport_config::TransportConfig::loadFromDefaultPathWithDiagnostic(home.path(), nullptr);
  ASSERT_TRUE(config);
  for (const auto& l : locks) {
    env.set("KEL_CHANNEL_LOCK_MS", l.value);
    EXPECT_EQ(session_manager::buildSessionBudgets(*config, "box", std::nullopt).ssh.channel_lock_ms, l.ms) << l.value;
  }
  env.unset("KEL_CHANNEL_LOCK_MS");
  // A session reads five SSH overrides; the others stay fixed for it.
  env.set("KEL_SHELL_RPC_MS", "5000");
  env.set("KEL_WATCH_IDLE_MS", "5");
  const auto fixed = session_manager::buildSessionBudgets(*config, "box", std::nullopt);
  EXPECT_EQ(fixed.ssh.shell_rpc_ms, 5000u);
  // KEL_WATCH_IDLE_MS is not among the overrides a session reads, so the 5 set above has no
  // effect, while KEL_SHELL_RPC_MS does take hold.
  EXPECT_EQ(fixed.ssh.watch_idle_ms, 120000u);
  env.unset("KEL_SHELL_RPC_MS");
  env.unset("KEL_WATCH_IDLE_MS");

  // No measurement, or adaptive budgets off: nothing moves.
  const auto plain = session_manager::buildSessionBudgets(*config, "box", std::nullopt);
  EXPECT_EQ(plain.ssh.exec_default_ms, 60000u);
  writeFile(home.file("transport.toml"), "[timeouts]\nadaptive = true\nrtt_multiplier = 3.0\n");
  auto adaptive = transport_config::TransportConfig::loadFromDefaultPathWithDiagnostic(home.path(), nullptr);
  ASSERT_TRUE(adaptive) << errorName(adaptive.error());
  ASSERT_TRUE(adaptive->resolveAdaptive("box").value);
  // The measured 40000 ms times the multiplier 3.0 gives 120000. That raises exec_default_ms from
  // 60000 to exactly 120000 and is a lower bound for the other three budgets.
  const auto scaled = session_manager::buildSessionBudgets(*adaptive, "box", 40000);
  EXPECT_GE(scaled.verify_ms, 120000u);
  EXPECT_GE(scaled.rpc_read_ms, 120000u);
  EXPECT_GE(scaled.daemon_ensure_ms, 120000u);
  EXPECT_EQ(scaled.ssh.exec_default_ms, 120000u);
  writeFile(home.file("transport.toml"), "[timeouts]\nadaptive = false\nrtt_multiplier = 3.0\n");
  auto off = transport_config::TransportConfig::loadFromDefaultPathWithDiagnostic(home.path(), nullptr);
  ASSERT_TRUE(off) << errorName(off.error());
  // The same 40000 ms measurement and multiplier are passed, but with adaptive off the result must
  // match the budgets built without a measurement.
  const auto same = session_manager::buildSessionBudgets(*off, "box", 40000);
  EXPECT_EQ(same.ssh.exec_default_ms, 60000u);
  EXPECT_EQ(same.verify_ms, plain.verify_ms);
  EXPECT_EQ(same.rpc_read_ms, plain.rpc_read_ms);
}

// ---- the probe ----

TEST(SessionProbe, AFailingTrueIsDescribedByItsEnd) {
  TempDir dir;
  const std::string fake = dir.file("true");
  // The message has leading spaces and a blank line after it, so the expected detail also shows
  // that white space is trimmed at both ends.
  writeFile(fake, "#!/bin/sh\nprintf '  Permission denied\\n\\n' >&2\nexit 255\n");
  ::chmod(fake.c_str(), 0700);
  // Runs a program as a real child and collects its standard error and exit status. A failed spawn
  // or wait returns its error from here, so the probe sees a run that never produced a result.
  auto runFake = [&](const std::string& program) -> Result<ssh::RunResult> {
    process_compat::Child child({program});
    child.stderr_behavior = process_compat::StdIo::Pipe;
    KEL_TRY_VOID(child.spawn());
    ssh::RunResult out;
    char buf[512];
    // Standard error is read to its end before the wait. A child that filled the pipe would block
    // on its write, and waiting first would then never return.
    for (ssize_t n; (n = ::read(*child.stderr_fd, buf, sizeof buf)) > 0;) out.stderr_bytes.append(buf, n);
    out.term = KEL_TRY(child.wait());
    return out;
  };
  std::optional<std::string> detail;
  auto failed = session_manager::runExecProbe([&] { return runFake(fake); }, &detail);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), Error::ProbeFailed);
  EXPECT_EQ(detail, "exit 255: Permission denied");

  // detail still holds the text of the failure above, so the check after this call proves that a
  // successful probe clears it.
  auto ok = session_manager::runExecProbe([&] { return runFake("/bin/true"); }, &detail);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(detail);

  // Here the run itself fails, so there is no exit status to report and the detail is "exec "
  // followed by the error's name.
  auto unrun = session_manager::runExecProbe([] { return Result<ssh::RunResult>(fail(Error::ExecTimeout)); }, &detail);
  ASSERT_FALSE(unrun);
  EXPECT_EQ(detail, "exec ExecTimeout");
}

// The phase around the probe: what it measured raises the budgets and ends
// the phase ok; a failed probe is static budgets with its detail, warned
// about unless NDJSON owns standard error; without adaptive budgets the
// probe never runs.
TEST(SessionProbe, ThePhaseEndsWithWhatTheProbeFound) {
  EnvGuard env;
  for (const char* v : {"KEL_VERIFY_MS", "KEL_RPC_READ_MS", "KEL_DAEMON_ENSURE_MS", "KEL_RTT_MULTIPLIER",
                        "KEL_ADAPTIVE_BUDGETS"}) {
    env.unset(v);
  }
  TempHome home;
  // Stands in for the probe: it counts its calls and returns the answer the row gives it.
  struct Probe {
    int runs = 0;
    Result<std::uint32_t> answer = 0u;
  };
  // A lambda without captures converts to a plain function pointer, so its state has to come in
  // through ctx. It fills detail only on failure, as the real probe's contract with the phase
  // needs for the warning text.
  Result<std::uint32_t> (*run)(void*, std::string_view, std::optional<std::string>*) =
      [](void* ctx, std::string_view host, std::optional<std::string>* detail) -> Result<std::uint32_t> {
    auto* p = static_cast<Probe*>(ctx);
    ++p->runs;
    EXPECT_EQ(host, "box");
    if (!p->answer) *detail = "exit 255: Permission denied";
    return p->answer;
  };
  // Returns the last phase end in the log. The first index with nothing retained ends the loop,
  // and events of other kinds are passed over.
  auto lastEnd = [](phase_timer::PhaseLog& log) {
    std::optional<phase_timer::PhaseEnd> end;
    for (std::size_t i = 0;; ++i) {
      auto e = log.retained(i);
      if (!e) break;
      if (const auto* p = std::get_if<phase_timer::PhaseEnd>(&*e)) end = *p;
    }
    return end;
  };
  struct Row {
    bool adaptive;
    Result<std::uint32_t> answer;
    // The two failing rows differ only in this sink, which alone decides whether the warning is
    // printed.
    log::LogSink sink;
    phase_timer::Outcome outcome;
    const char* reason;
    bool warned;
  } rows[] = {
      {true, 40000u, log::LogSink::none, phase_timer::Outcome::ok, nullptr, false},
      {true, fail(Error::ProbeFailed), log::LogSink::none, phase_timer::Outcome::skipped, "probe_failed", true},
      {true, fail(Error::ProbeFailed), log::LogSink::stderr_, phase_timer::Outcome::skipped, "probe_failed", false},
      {false, 40000u, log::LogSink::none, phase_timer::Outcome::skipped, "adaptive_disabled", false},
  };
  for (const auto& row : rows) {
    writeFile(home.file("transport.toml"),
              row.adaptive ? "[timeouts]\nadaptive = true\nrtt_multiplier = 3.0\n" : "[timeouts]\nadaptive = false\n");
    auto config = transport_config::TransportConfig::loadFromDefaultPathWithDiagnostic(home.path(), nullptr);
    ASSERT_TRUE(config);
    Probe probe{0, row.answer};
    auto phases = phase_timer::PhaseLog::init();
    // The capture covers only the phase call and is finished before the first assertion, so test
    // failure messages do not end up in the captured text.
    StderrCapture err;
    auto out = session_manager::runRttProbePhase(*phases, *config, "box", {&probe, run}, row.sink);
    const std::string text = err.finish();
    // A failed or skipped probe is not an error of the phase: it still returns usable budgets in
    // all four rows.
    ASSERT_TRUE(out) << errorName(out.error());
    EXPECT_EQ(probe.runs, row.adaptive ? 1 : 0);
    auto end = lastEnd(*phases);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->name, phase_timer::Phase::rtt_probe);
    EXPECT_EQ(end->outcome, row.outcome);
    EXPECT_EQ(text.find("rtt probe failed: exit 255: Permission denied; falling back to static budgets") !=
                  std::string::npos,
              row.warned)
        << text;
    // 40000 ms times 3.0 gives the 120000 expected here. The phase end must carry the same
    // measurement and verify budget that the caller receives.
    if (row.outcome == phase_timer::Outcome::ok) {
      EXPECT_EQ(out->measured_exec_ms, 40000u);
      EXPECT_EQ(out->budgets.ssh.exec_default_ms, 120000u);
      ASSERT_TRUE(end->data);
      EXPECT_EQ(end->data->measured_exec_ms, 40000u);
      EXPECT_EQ(end->data->verify_ms, out->budgets.verify_ms);
    } else {
      // Both ways of being skipped leave no measurement and the static 60000. Only the reason
      // tells them apart, and only a failed probe adds the error text.
      EXPECT_FALSE(out->measured_exec_ms);
      EXPECT_EQ(out->budgets.ssh.exec_default_ms, 60000u);
      ASSERT_TRUE(end->data);
      EXPECT_EQ(end->data->reason, std::optional<std::string_view>(row.reason));
      if (row.reason == std::string_view("probe_failed")) {
        EXPECT_EQ(end->data->err_msg, std::optional<std::string_view>("exit 255: Permission denied"));
      }
    }
  }
}

// ---- a manager over an orchestrator that never connects ----

struct Session {
  TempHome home;
  std::unique_ptr<orchestrator::SessionOrchestrator> orch;
  std::unique_ptr<SessionManager> sm;
  // With start false the control plane's thread is not running, so a test can queue evidence or
  // set fields before anything consumes them.
  explicit Session(bool start = true) {
    orchestrator::InitOptions opts;
    opts.self_identity.kind = orchestrator::SelfIdentitySource::Kind::none;
    orch = std::move(*orchestrator::SessionOrchestrator::init("localhost", opts));
    sm = std::make_unique<SessionManager>(*orch, "w-1", "kel-", std::nullopt);
    sm->host = "localhost";
    sm->ssh_host = "localhost";
    if (start) {
      EXPECT_TRUE(sm->startControlPlane(nullptr));
    }
  }
  // The manager was built over *orch, so it is destroyed before the orchestrator it refers to.
  ~Session() {
    sm.reset();
    orch.reset();
  }
  // The counter is read under the mailbox's own mutex, not the manager's, because the admission
  // thread updates it while tests poll.
  std::uint64_t batches() {
    auto& m = sm->control_plane_mailbox;
    m.mutex.lock();
    const auto n = m.completed_batches;
    m.mutex.unlock();
    return n;
  }
  bool settled(std::uint64_t after) {
    return waitUntil([&] { return batches() > after && !sm->controlPlaneAdmissionPending(); });
  }
  // Returns a copy taken under the manager's mutex, so the caller can compare it without holding
  // the lock.
  ControlPlaneReachability reach() {
    sm->mutex.lock();
    auto r = sm->reachability;
    sm->mutex.unlock();
    return r;
  }
};

TEST(ControlPlane, FailuresAndPositiveEvidenceDecideTheReEnsure) {
  using E = ControlPlaneEvidence;
  // What counts is whether a positive sign comes after the last failure. Failure then
  // daemon_responded runs one re-ensure and ends reachable. Failure, recovery, failure runs none
  // and ends unreachable. In the third case the re-ensure runs, but a failure arriving meanwhile
  // overrides its success.
  struct Case {
    const char* what;
    std::vector<E> queued;  // before the thread starts: one batch
    bool fail_during_ensure;
    int ensures;
    ControlPlaneReachability after;
    SessionManager::ClientBelief belief;
  } cases[] = {
      {"failure then positive", {E::transport_failure, E::daemon_responded}, false, 1,
       ControlPlaneReachability::reachable, SessionManager::ClientBelief::live},
      {"positive before the last failure", {E::transport_failure, E::channel_recovered, E::transport_failure}, false,
       0, ControlPlaneReachability::unreachable, SessionManager::ClientBelief::unknown},
      {"failure during the re-ensure", {E::transport_failure, E::daemon_responded}, true, 1,
       ControlPlaneReachability::unreachable, SessionManager::ClientBelief::unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Not started yet, so the whole queue is waiting when the thread first looks. With the thread
    // already running, the entries could be split over several batches and lead to other
    // decisions.
    Session s(false);
    std::atomic<int> ensures{0};
    // Replaces the real re-ensure and reports success. In the third case it also queues a failure
    // from inside the call, which has to be handled in a further batch.
    s.sm->reensure_override = [&]() -> Result<void> {
      ++ensures;
      if (c.fail_during_ensure) s.sm->enqueueControlPlaneEvidence(E::transport_failure, ControlPlaneEvidenceOrigin::genuine_use);
      return {};
    };
    // Seeded as live so that a loss of reachability shows: the belief must drop to unknown in the
    // unreachable cases and stay live in the other.
    s.sm->surface_beliefs["s1.g1"] = SessionManager::ClientBelief::live;
    s.sm->live_shells["s1.g1"] = shell_watch::ShellMeta{};
    for (E e : c.queued) s.sm->enqueueControlPlaneEvidence(e, ControlPlaneEvidenceOrigin::genuine_use);
    ASSERT_TRUE(s.sm->startControlPlane(nullptr));
    // The failure queued during the re-ensure forms a second batch, so that case waits for two;
    // the others wait for one.
    ASSERT_TRUE(waitUntil([&] { return s.batches() >= (c.fail_during_ensure ? 2u : 1u); }));
    ASSERT_TRUE(waitUntil([&] { return !s.sm->controlPlaneAdmissionPending() || s.reach() == c.after; }));
    EXPECT_EQ(ensures.load(), c.ensures);
    EXPECT_EQ(s.reach(), c.after);
    s.sm->mutex.lock();
    EXPECT_EQ(s.sm->surface_beliefs["s1.g1"], c.belief);
    s.sm->mutex.unlock();
  }
}

TEST(ControlPlane, NothingAndPresenceFailuresAreNeverQueued) {
  Session s(false);
  // The epoch moves by one for a queued failure, so an unchanged value shows that nothing was
  // counted.
  const auto epoch = s.sm->control_plane_mailbox.failure_epoch_mirror.load();
  s.sm->enqueueControlPlaneEvidence(ControlPlaneEvidence::no_evidence, ControlPlaneEvidenceOrigin::genuine_use);
  // While a presence submission is in flight, a transport failure reported through this callback
  // is ignored. The same call counts once the field is back at 0.
  s.sm->presence_submission_in_flight = 1;
  SessionManager::controlChannelReachability(s.sm.get(), ControlPlaneEvidence::transport_failure,
                                             ControlPlaneEvidenceOrigin::genuine_use);
  EXPECT_EQ(s.sm->control_plane_mailbox.failure_epoch_mirror.load(), epoch);
  EXPECT_FALSE(s.sm->controlPlaneAdmissionPending());
  s.sm->presence_submission_in_flight = 0;
  SessionManager::controlChannelReachability(s.sm.get(), ControlPlaneEvidence::transport_failure,
                                             ControlPlaneEvidenceOrigin::genuine_use);
  EXPECT_EQ(s.sm->control_plane_mailbox.failure_epoch_mirror.load(), epoch + 1);
}

TEST(ControlPlane, StoppingWithoutAThreadReturnsAtOnce) {
  Session s(false);
  s.sm->stopControlPlaneAdmission();
  EXPECT_FALSE(s.sm->control_plane_admission_thread);
  // A stop with no thread must not prevent a later start, so the thread is started only after that
  // first stop.
  ASSERT_TRUE(s.sm->startControlPlaneAdmission());
  (void)s.sm->destroyWithoutStop();
  EXPECT_FALSE(s.sm->control_plane_admission_thread);
  s.sm->stopThreads();  // the second stop joins nothing
  EXPECT_FALSE(s.sm->control_plane_admission_thread);
}

// ---- cool-off ----

TEST(TargetCooloff, ClearsOnlyOnProofThatTheHostWorks) {
  Session s(false);
  auto stamp = target_cooloff::Stamp::init(s.home.path(), "box");
  ASSERT_TRUE(stamp);
  s.sm->target_cooloff = *stamp;
  s.sm->ssh_host = "box";
  // The predicate accepts whatever record it is given, so the stamp is armed at the time passed
  // in. A failing ASSERT in here leaves only the lambda, not the test.
  auto arm = [&](std::int64_t at) {
    ASSERT_TRUE(stamp->armOrDeferAtIf(at, [](const target_cooloff::TargetRecord&) { return true; }));
  };
  arm(1000);
  // Evidence carries the failure epoch at which it was gathered. Clearing needs that epoch to be
  // still current and the evidence to be later than the arming: 1000 against 1000 is refused, 5000
  // against 1000 is accepted.
  const std::uint64_t epoch = s.sm->control_plane_mailbox.failure_epoch_mirror.load();
  // Armed exactly at the evidence: stays armed.
  s.sm->clearTargetCooloffAfterEvidence({epoch, 1000});
  EXPECT_EQ(s.sm->last_cooloff_clear_ms, 0);
  // A moved failure epoch: stays armed.
  s.sm->clearTargetCooloffAfterEvidence({epoch + 1, 5000});
  EXPECT_EQ(s.sm->last_cooloff_clear_ms, 0);
  // Proof: cleared, and an older pending arm is dropped.
  s.sm->pending_cooloff_arm_ms = 4999;
  s.sm->clearTargetCooloffAfterEvidence({epoch, 5000});
  EXPECT_EQ(s.sm->last_cooloff_clear_ms, 5000);
  EXPECT_FALSE(s.sm->pending_cooloff_arm_ms);

  // Two failing clears log one warning: the stamp's file is now a directory.
  ASSERT_EQ(::unlink(stamp->path().c_str()), 0);
  ASSERT_EQ(::mkdir(stamp->path().c_str(), 0700), 0);
  StderrCapture err;
  // Both calls use the current epoch and times after the last clear at 5000, so neither the epoch
  // nor the time is a reason to turn them away.
  s.sm->clearTargetCooloffAfterEvidence({epoch, 9000});
  s.sm->clearTargetCooloffAfterEvidence({epoch, 9001});
  const std::string text = err.finish();
  std::size_t n = 0;
  // Counts the warnings. The first search also pins the target name; the later ones use a shorter
  // text, so a repeat with different details would still be counted.
  for (auto at = text.find("target cooloff clear failed target=box err="); at != std::string::npos;
       at = text.find("target cooloff clear failed", at + 1)) {
    ++n;
  }
  EXPECT_EQ(n, 1u) << text;
}

// ---- C event slots ----

TEST(CEventSlots, BoundedStringsCutAtACharacterOnceWarned) {
  std::atomic<bool> warned{false};
  std::array<char, 256> buf{};
  // 255 bytes and the terminating null fill the 256-byte buffer exactly, so nothing is cut and the
  // warning flag stays unset.
  const std::string exact(255, 'h');
  EXPECT_EQ(std::string(session_manager::boundedCString(exact, buf, warned, "tunnel event host")), exact);
  EXPECT_FALSE(warned.load());
  StderrCapture err;
  const std::string long_host(256, 'h');
  // One byte more than fits: the last one is lost. This call and the next share the flag, so only
  // the first of them may log.
  EXPECT_EQ(std::string(session_manager::boundedCString(long_host, buf, warned, "tunnel event host")), exact);
  (void)session_manager::boundedCString(long_host, buf, warned, "tunnel event host");
  const std::string text = err.finish();
  EXPECT_NE(text.find("tunnel event host truncated from 256 to 255 bytes for C ABI callback"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("truncated", text.find("truncated") + 1), std::string::npos) << text;
  // A three-byte character across byte 255 is cut before it.
  const std::string wide = std::string(254, 'a') + "\xe2\x82\xac" + "z";
  // The 254 letters take bytes 0 to 253 and the three-byte character would take 254 to 256. Only
  // its first byte fits within 255, so the cut moves back to 254 instead of leaving a broken
  // character.
  EXPECT_EQ(std::string(session_manager::boundedCString(wide, buf, warned, "tunnel event host")), std::string(254, 'a'));
  std::array<char, 64> status{};
  // The limit follows the size of the array: 64 bytes leave room for 63 characters and the null.
  EXPECT_EQ(std::string(session_manager::boundedCString(std::string(64, 'x'), status, warned, "x")),
            std::string(63, 'x'));
}

TEST(CEventSlots, ATunnelDeathWithoutACallbackStillQueuesAFailure) {
  Session s(false);
  phase_timer::PhaseLog log;
  std::atomic<int> inner_seen{0};
  // Set before the manager's observer is installed, to show that installing wraps an existing
  // observer and still passes events on to it.
  log.setObserver({&inner_seen, [](void* ctx, const phase_timer::Event&) { ++*static_cast<std::atomic<int>*>(ctx); }});
  s.sm->tunnel_event_observer.install(s.sm.get(), log, 7);
  const auto epoch = s.sm->control_plane_mailbox.failure_epoch_mirror.load();
  ASSERT_TRUE(log.emitTunnelDied("exited_1", "box", 42, 0, phase_timer::TunnelOwner::control_master));
  EXPECT_EQ(inner_seen.load(), 1);
  EXPECT_EQ(s.sm->control_plane_mailbox.failure_epoch_mirror.load(), epoch + 1);
  // Uninstalling takes the manager out but leaves the inner observer in place: the next event
  // raises inner_seen to 2 while the failure epoch stays at epoch + 1.
  s.sm->tunnel_event_observer.uninstall();
  ASSERT_TRUE(log.emitTunnelDied("exited_1", "box", 42, 0, phase_timer::TunnelOwner::control_master));
  EXPECT_EQ(inner_seen.load(), 2);
  EXPECT_EQ(s.sm->control_plane_mailbox.failure_epoch_mirror.load(), epoch + 1);
}

// ---- a failed start's reservations ----

TEST(StartReservations, EachIsReleasedOnceAndItsOutcomeLogged) {
  Session s(false);
  FakeRpcDaemon daemon(s.home.path() + "/kel.sock", [](std::uint8_t method, const std::string& payload) {
    if (method != kRelease) return std::optional<std::string>("{}");
    // s1.g1 is released normally, while the reply for s2.g1 carries an error. One call therefore
    // goes through both outcomes.
    if (payload.find("s2.g1") != std::string::npos) {
      return std::optional<std::string>(R"({"error":"shell slot release token mismatch"})");
    }
    return std::optional<std::string>(R"({"ok":true})");
  });
  phase_timer::PhaseLog log;
  s.sm->phase_log = &log;
  for (const char* id : {"s1.g1", "s2.g1"}) {
    // Each reservation gets its own release token; the manager looks after them by shell id in
    // create_allowed_shells.
    auto token = release_authority::ReleaseAuthority::create(std::string("tok-") + id);
    ASSERT_TRUE(token);
    s.sm->create_allowed_shells[id].release_token = *token;
  }
  StderrCapture err;
  s.sm->releaseStartReservations();
  const std::string text = err.finish();
  // Two reservations, two requests: the refused release is not tried again.
  EXPECT_EQ(daemon.payloads(kRelease).size(), 2u);
  EXPECT_NE(text.find("failed start left reservation to the daemon sweep slug=w-1 backing=s2.g1 err="), std::string::npos)
      << text;
  EXPECT_NE(text.find("failed start reservation settled slug=w-1 backing=s1.g1 outcome=released"), std::string::npos)
      << text;
  std::vector<phase_timer::StartReservationReleaseOutcome> outcomes;
  for (std::size_t i = 0; i < log.retainedCount(); ++i) {
    auto e = log.retained(i);
    if (e) {
      if (const auto* r = std::get_if<phase_timer::StartReservationRelease>(&*e)) outcomes.push_back(r->outcome);
    }
  }
  ASSERT_EQ(outcomes.size(), 2u);
  // The outcomes are logged in the order of the ids, s1.g1 before s2.g1.
  EXPECT_EQ(outcomes[0], phase_timer::StartReservationReleaseOutcome::released);
  EXPECT_EQ(outcomes[1], phase_timer::StartReservationReleaseOutcome::left_to_sweep);
  // The entry left to the sweep is removed as well, so a second release would find nothing to
  // send.
  EXPECT_TRUE(s.sm->create_allowed_shells.empty());
  // log is declared after s and so is destroyed before it. Without this the manager would hold a
  // pointer to a dead log during its own teardown.
  s.sm->phase_log = nullptr;
}

}  // namespace
}  // namespace kel::test
