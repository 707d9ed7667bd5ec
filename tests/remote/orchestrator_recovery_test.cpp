// Connection recovery and reachability evidence of the session orchestrator:
// coalesced runs with a recovery backend the test controls, the reuse
// window, the fence, the remote steps' traces, the recovering exchange
// against scripted daemons on real Unix sockets, and the classification of
// RPC failures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "remote/orchestrator.h"
#include "support/fake_rpc_daemon.h"
#include "support/stderr_capture.h"
#include "support/temp_home.h"

namespace orchestrator_recovery_test {

namespace fs = std::filesystem;
using kel::Error;
using kel::orchestrator::ChannelReachabilityEvent;
using kel::orchestrator::ChannelReachabilityOrigin;
using kel::orchestrator::InitOptions;
using kel::orchestrator::RecoveryOutcome;
using kel::orchestrator::SessionOrchestrator;
using kel::test::FakeRpcDaemon;
using Event = ChannelReachabilityEvent;

// The checks here are EXPECT because a gtest ASSERT returns void and cannot be used in a function
// that returns a value. A failed init is therefore recorded in the test and the caller gets null.
std::unique_ptr<SessionOrchestrator> build(std::string_view host) {
  InitOptions opts;
  opts.self_identity.kind = kel::orchestrator::SelfIdentitySource::Kind::none;
  auto built = SessionOrchestrator::init(host, opts);
  EXPECT_TRUE(built) << (built ? "" : kel::errorName(built.error()));
  if (!built) return nullptr;
  // Recovery lines print at once rather than waiting for the session's identity.
  (*built)->recovery_text->finishStart();
  return std::move(*built);
}

// Reads the count under the gate mutex, since recovering threads change it. Tests poll this to
// learn that a caller has really parked before they release or fence the run.
std::uint32_t waiters(SessionOrchestrator& o) {
  o.recovery_gate_mutex.lock();
  const auto n = o.recovery_waiters;
  o.recovery_gate_mutex.unlock();
  return n;
}

// The search resumes one character after the start of a match, so overlapping matches count too:
// "aa" in "aaa" gives 2.
std::size_t count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A remote orchestrator whose master and forward are the test's: ensure
// blocks until released, the forward leads to a scripted daemon.
struct ControlledRemote {
  // Declaration order matters here: the socket path is built from home, the daemon listens on that
  // path, and members are destroyed in reverse, so orch goes before the daemon it talks to and the
  // directory goes last.
  kel::test::TempHome home;
  std::string socket = home.path() + "/t.sock";
  FakeRpcDaemon daemon{socket, [](std::uint8_t, const std::string&) { return std::string("{}"); }};
  std::unique_ptr<SessionOrchestrator> orch = build("h");
  std::atomic<int> ensures{0};
  std::atomic<int> forwards{0};
  std::atomic<int> dials{0};
  std::promise<void> release;
  // A shared future stays ready once the promise is set, so a second ensure in the same test
  // passes straight through. The promise itself can be set just once per instance.
  std::shared_future<void> released = release.get_future().share();
  // Plain bool read on the recovering thread: set it before starting a run. Left false, ensure
  // returns at once.
  bool gated = false;
  kel::ssh::PoolEnsureResult result = kel::ssh::PoolEnsureResult::rebuilt;

  // The test's master was never leased: nothing to give back to an owner.
  ~ControlledRemote() { orch->ssh_connected = false; }
  // The callbacks installed here capture this, so the object has to stay where it was built for as
  // long as orch may run a recovery.
  ControlledRemote() {
    orch->verify_ms = 2000;
    orch->recovery_backend.ensure_master = [this](SessionOrchestrator&) -> kel::Result<kel::ssh::PoolEnsureResult> {
      // Counted before the wait, so a test can see ensures reach 1 while the runner is still held
      // inside the callback.
      ++ensures;
      if (gated) released.wait();
      return result;
    };
    orch->recovery_backend.forward_rpc =
        [this](SessionOrchestrator&) -> kel::Result<std::unique_ptr<kel::orchestrator::Tunnel>> {
      ++forwards;
      // A tunnel on the test's socket with nothing on a master to cancel.
      auto t = std::make_unique<kel::orchestrator::Tunnel>();
      t->socket_path = socket;
      return t;
    };
    // The real dial is kept and a counter put in front of it, so recovery still goes through an
    // actual Unix socket to the scripted daemon.
    auto real = kel::orchestrator::RecoveryBackend::real().connect_rpc;
    orch->recovery_backend.connect_rpc = [this, real](std::string_view h, std::string_view p, std::uint32_t t,
                                                      std::uint32_t r) {
      ++dials;
      return real(h, p, t, r);
    };
  }
};

TEST(OrchestratorRecovery, ConcurrentCallersShareOneRun) {
  ControlledRemote r;
  r.gated = true;
  kel::test::FdCapture err(2);
  auto runner = std::async(std::launch::async, [&] { return r.orch->recoverConnection(); });
  // Waiting for the first ensure fixes who runs and who waits. Without it the second call could
  // become the runner.
  ASSERT_TRUE(kel::test::waitUntil([&] { return r.ensures.load() == 1; }));
  auto waiter = std::async(std::launch::async, [&] { return r.orch->recoverConnection(); });
  // The run may not end before the second caller has parked. If it did, that caller would find a
  // fresh finished outcome and return without the coalesced line checked below.
  ASSERT_TRUE(kel::test::waitUntil([&] { return waiters(*r.orch) == 1; }));
  r.release.set_value();
  EXPECT_TRUE(runner.get());
  EXPECT_TRUE(waiter.get());
  const std::string text = err.finish();
  EXPECT_EQ(r.ensures.load(), 1);
  EXPECT_EQ(r.forwards.load(), 1);
  // The waiter prints this line and the runner does not, hence exactly one for two callers.
  EXPECT_EQ(count(text, " coalesced host=h waiters=1 wait_ms="), 1u) << text;
  EXPECT_NE(text.find("outcome=ok\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[kel-recovery] session_key="), std::string::npos) << text;
  EXPECT_NE(text.find("RPC reconnected on attempt 1"), std::string::npos) << text;
  ASSERT_TRUE(r.orch->rpc_client);
  // Recovery leaves its client stored but already marked used, so a later request dials its own
  // connection, unlike the unused client in VerifiedClientServesOneRequestThenADialPerRequest.
  EXPECT_TRUE(r.orch->rpc_client_used);
}

TEST(OrchestratorRecovery, AFinishedOutcomeIsReusedForASecond) {
  ControlledRemote r;
  struct Case {
    std::int64_t age_ms;
    // The two ages sit on either side of the one-second window: an outcome 500 ms old is returned
    // as it is, one 1500 ms old leads to a new run.
    bool runs;
  } cases[] = {{500, false}, {1500, true}};
  for (const auto& c : cases) {
    // Both cases share one orchestrator, so the counter and the gate's state are set afresh each
    // time round.
    r.ensures = 0;
    r.orch->recovery_gate_mutex.lock();
    r.orch->recovery_last_outcome = RecoveryOutcome::ok;
    // Backdating the completion time stands in for sleeping: with age_ms 1500 the gate sees a run
    // that ended a second and a half ago.
    r.orch->recovery_complete_at_ms = kel::io_ctx::systemClock().wallMs() - c.age_ms;
    r.orch->recovery_gate_mutex.unlock();
    kel::test::FdCapture err(2);
    EXPECT_TRUE(r.orch->recoverConnection()) << c.age_ms;
    const std::string text = err.finish();
    EXPECT_EQ(r.ensures.load(), c.runs ? 1 : 0) << c.age_ms;
    // Reuse is silent. No run is in progress to join, so neither case prints a coalesced line, and
    // the starting line appears just for the real run.
    EXPECT_EQ(text.find("coalesced"), std::string::npos) << text;
    EXPECT_EQ(text.find("starting") != std::string::npos, c.runs) << text;
  }
}

TEST(OrchestratorRecovery, FenceWakesWaitersAndTurnsTheRunFalse) {
  ControlledRemote r;
  r.gated = true;
  kel::test::FdCapture err(2);
  auto runner = std::async(std::launch::async, [&] { return r.orch->recoverConnection(); });
  ASSERT_TRUE(kel::test::waitUntil([&] { return r.ensures.load() == 1; }));
  auto a = std::async(std::launch::async, [&] { return r.orch->recoverConnection(); });
  auto b = std::async(std::launch::async, [&] { return r.orch->recoverConnection(); });
  ASSERT_TRUE(kel::test::waitUntil([&] { return waiters(*r.orch) == 2; }));
  // The runner is still blocked in ensure at this point, so the two results below can come from
  // the fence alone and not from the end of the run.
  r.orch->fenceRecovery();
  EXPECT_FALSE(a.get());
  EXPECT_FALSE(b.get());
  r.release.set_value();
  // Ensure itself succeeds after the release, yet the run reports false because the fence went up
  // while it was under way.
  EXPECT_FALSE(runner.get());
  // The fence is lasting: a call made after it also fails, with no run left to join.
  EXPECT_FALSE(r.orch->recoverConnection());
  EXPECT_FALSE(r.orch->allowsRecovery());
  const std::string text = err.finish();
  // One fail line for each of the two waiters. The fenced runner and the late call add none.
  EXPECT_EQ(count(text, "outcome=fail\n"), 2u) << text;
}

TEST(OrchestratorRecovery, WaiterGivesUpAtTheLongerBudget) {
  ControlledRemote r;
  r.gated = true;
  // Both budgets are cut short so that the waiter's timeout arrives in a fraction of a second.
  r.orch->verify_ms = 50;
  r.orch->daemon_ensure_ms = 100;
  kel::test::FdCapture err(2);
  auto runner = std::async(std::launch::async, [&] { return r.orch->recoverConnection(); });
  ASSERT_TRUE(kel::test::waitUntil([&] { return r.ensures.load() == 1; }));
  // Called on the test's own thread while the runner is held. The release comes after this line,
  // so the call can return only by giving up its wait.
  EXPECT_FALSE(r.orch->recoverConnection());
  // Has to precede runner.get(), which would otherwise wait forever on a runner held in ensure.
  r.release.set_value();
  (void)runner.get();
  const std::string text = err.finish();
  EXPECT_NE(text.find("waiters=1 wait_ms="), std::string::npos) << text;
  EXPECT_NE(text.find("outcome=timeout\n"), std::string::npos) << text;
}

TEST(OrchestratorRecovery, RemoteStepsAndTheirTraces) {
  // With a rebuilt master the old tunnel is replaced by one new forward. With a reused master the
  // installed tunnel is kept, so forwards stays 0 and the RPC connection alone is renewed. A
  // verify_ms of 0 still makes the forward but leaves no time for a dial, so the run fails after 0
  // attempts.
  struct Case {
    const char* name;
    kel::ssh::PoolEnsureResult result;
    std::uint32_t verify_ms;
    bool tunnel_first;
    bool recovered;
    int forwards;
    const char* trace;
  } cases[] = {
      {"rebuilt", kel::ssh::PoolEnsureResult::rebuilt, 2000, true, true, 1, "master state=rebuilt"},
      {"healthy", kel::ssh::PoolEnsureResult::reused_owned, 2000, true, true, 0,
       "; daemon stalled \u2014 skipping tunnel rebuild"},
      {"no attempts", kel::ssh::PoolEnsureResult::rebuilt, 0, false, false, 1,
       "FAIL: RPC reconnect after 0 attempts\n"},
  };
  for (const auto& c : cases) {
    ControlledRemote r;
    r.result = c.result;
    r.orch->verify_ms = c.verify_ms;
    if (c.tunnel_first) {
      // The Locked call is made with recovery_mutex held. The tunnel must be in place before
      // recoverConnection so that the run finds something to keep or replace.
      r.orch->recovery_mutex.lock();
      ASSERT_TRUE(r.orch->installTunnelLocked(0, r.socket));
      r.orch->recovery_mutex.unlock();
    }
    kel::test::FdCapture err(2);
    EXPECT_EQ(r.orch->recoverConnection(), c.recovered) << c.name;
    const std::string text = err.finish();
    EXPECT_NE(text.find(c.trace), std::string::npos) << c.name << "\n" << text;
    EXPECT_EQ(r.forwards.load(), c.forwards) << c.name;
    if (c.recovered) {
      EXPECT_TRUE(kel::orchestrator::healthView(r.orch->healthSnapshot()).rpc_alive) << c.name;
    } else {
      // A fresh tunnel that never answered is marked dead for the next run.
      EXPECT_FALSE(kel::orchestrator::healthView(r.orch->healthSnapshot()).rpc_alive) << c.name;
    }
  }
}

TEST(OrchestratorRecovery, OnlyMuxForwardFailureRebuildsTheMasterOnce) {
  // MuxForwardFailed goes ensure, forward, ensure, forward and then stops, giving 2 and 2.
  // RpcTunnelFailed ends the run at the first forward, giving 1 and 1.
  struct Case {
    Error first;
    int ensures;
    int forwards;
  } cases[] = {{Error::MuxForwardFailed, 2, 2}, {Error::RpcTunnelFailed, 1, 1}};
  for (const auto& c : cases) {
    ControlledRemote r;
    // Replaces the fixture's working forward with one that fails on every call, so the second
    // attempt fails too and shows that the rebuild is not repeated.
    r.orch->recovery_backend.forward_rpc =
        [&](SessionOrchestrator&) -> kel::Result<std::unique_ptr<kel::orchestrator::Tunnel>> {
      ++r.forwards;
      return kel::fail(c.first);
    };
    kel::test::FdCapture err(2);
    EXPECT_FALSE(r.orch->recoverConnection());
    const std::string text = err.finish();
    EXPECT_EQ(r.ensures.load(), c.ensures);
    EXPECT_EQ(r.forwards.load(), c.forwards);
    EXPECT_NE(text.find(std::string("FAIL: forwardRpc attempt=1 err=") + std::string(kel::errorName(c.first))),
              std::string::npos)
        << text;
    if (c.forwards == 2) {
      EXPECT_NE(text.find("master state after mux rebuild=rebuilt"), std::string::npos) << text;
      EXPECT_NE(text.find("FAIL: forwardRpc attempt=2 err=MuxForwardFailed"), std::string::npos) << text;
    }
  }
}

// ---- the recovering exchange ----------------------------------------------------------

struct Observed {
  std::mutex mutex;
  std::vector<std::pair<Event, ChannelReachabilityOrigin>> events;
  // Static with a void pointer because the observer is registered as a plain function plus a
  // context. The Observed must outlive the reports sent to it.
  static void record(void* self, Event e, ChannelReachabilityOrigin o) {
    auto* me = static_cast<Observed*>(self);
    std::lock_guard g(me->mutex);
    me->events.emplace_back(e, o);
  }
  // Returns a copy taken under the lock, with origins dropped, so tests can compare the order of
  // events directly.
  std::vector<Event> kinds() {
    std::lock_guard g(mutex);
    std::vector<Event> out;
    for (auto& [e, o] : events) out.push_back(e);
    return out;
  }
};

TEST(OrchestratorRecovery, LocalExchangeRecoversOnceAfterATransportFailure) {
  kel::test::TempHome home;
  std::atomic<int> lists{0};
  // The counter moves only for method 1, as && stops before lists++ for others. The first list
  // sees 0 and gets no reply; the retry sees 1 and is answered, leaving lists at 2.
  FakeRpcDaemon daemon(home.path() + "/kel.sock", [&](std::uint8_t method, const std::string&) {
    // The first shell_list is dropped unanswered.
    if (method == 1 && lists++ == 0) return std::optional<std::string>();
    return std::optional<std::string>(R"({"shells":[]})");
  });
  auto orch = build("localhost");
  orch->verify_ms = 2000;
  Observed seen;
  orch->setChannelReachabilityObserver(&Observed::record, &seen);
  kel::test::FdCapture err(2);
  auto reply = orch->shellListSnapshotWithOrigin(ChannelReachabilityOrigin::reconnect_grace_probe);
  const std::string text = err.finish();
  ASSERT_TRUE(reply) << kel::errorName(reply.error()) << "\n" << text;
  EXPECT_EQ(*reply, R"({"shells":[]})");
  EXPECT_EQ(lists.load(), 2);
  // The order tells the whole exchange: the dropped request, the recovery, then the reply to the
  // retry.
  EXPECT_EQ(seen.kinds(), (std::vector<Event>{Event::transport_failure, Event::channel_recovered,
                                              Event::daemon_responded}));
  // The origin given by the caller is carried through the recovery to the report of the final
  // reply.
  EXPECT_EQ(seen.events.back().second, ChannelReachabilityOrigin::reconnect_grace_probe);
  EXPECT_NE(text.find("starting (local)"), std::string::npos) << text;
  EXPECT_NE(text.find("local RPC reconnected on attempt 1"), std::string::npos) << text;
}

TEST(OrchestratorRecovery, DaemonAnswersAreNotRetriedAndTheFenceDialsNothing) {
  kel::test::TempHome home;
  FakeRpcDaemon daemon(home.path() + "/kel.sock", [](std::uint8_t, const std::string&) {
    return std::optional<std::string>("not json");
  });
  auto orch = build("localhost");
  Observed seen;
  orch->setChannelReachabilityObserver(&Observed::record, &seen);
  auto read = orch->workspaceRead("slug");
  ASSERT_FALSE(read);
  // A reply that does not parse still proves the daemon is reachable, so the error goes back to
  // the caller after a single request, with no recovery.
  EXPECT_EQ(read.error(), Error::SyntaxError);
  EXPECT_EQ(daemon.payloads(4).size(), 1u);
  EXPECT_EQ(seen.kinds(), std::vector<Event>{Event::daemon_responded});

  std::atomic<int> dials{0};
  // This dial counts and then refuses. Had the fenced request reached it, dials would be 1, so the
  // 0 below shows the fence acts before any connection.
  orch->recovery_backend.connect_rpc = [&](std::string_view, std::string_view, std::uint32_t,
                                           std::uint32_t) -> kel::Result<kel::rpc_client::RpcClient> {
    ++dials;
    return kel::fail(Error::ConnectionRefused);
  };
  orch->fenceRecovery();
  auto fenced = orch->workspaceRead("slug");
  ASSERT_FALSE(fenced);
  EXPECT_EQ(fenced.error(), Error::RpcNotConnected);
  EXPECT_EQ(dials.load(), 0);
  // The count stays at the one event from before the fence: the fenced failure is not reported.
  EXPECT_EQ(seen.kinds().size(), 1u);
}

TEST(OrchestratorRecovery, VerifiedClientServesOneRequestThenADialPerRequest) {
  kel::test::TempHome home;
  FakeRpcDaemon daemon(home.path() + "/kel.sock", [](std::uint8_t, const std::string&) {
    return std::optional<std::string>("{}");
  });
  auto orch = build("localhost");
  // Opened by hand, this becomes the daemon's connection 1. Storing it with rpc_client_used false
  // lets the next request travel over it.
  auto verified = kel::rpc_client::RpcClient::connectUnix(orch->local_sock_path,
                                                          kel::rpc_client::ReadBudget::millis(5000));
  ASSERT_TRUE(verified);
  orch->recovery_mutex.lock();
  orch->rpc_client = std::move(*verified);
  orch->rpc_client_used = false;
  orch->recovery_mutex.unlock();
  ASSERT_TRUE(orch->workspaceRead("a"));
  // The first request sets the flag, which is why the second one arrives on connection 2 instead
  // of reusing the stored client.
  EXPECT_TRUE(orch->rpc_client_used);
  ASSERT_TRUE(orch->workspaceRead("b"));
  auto requests = daemon.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].connection, 1);
  EXPECT_EQ(requests[1].connection, 2);
}

// ---- classification -------------------------------------------------------------------

TEST(OrchestratorReachability, ClassificationTable) {
  // A true received outranks the error: ConnectionResetByPeer is a transport failure without it
  // and daemon_responded with it. Errors that arise locally, such as OutOfMemory, say nothing
  // about the channel. AccessDenied falls outside the known errors, so it warns, but not once
  // received is true.
  struct Case {
    bool received;
    Error err;
    Event evidence;
    bool warns;
  } cases[] = {
      {false, Error::RpcError, Event::daemon_responded, false},
      {false, Error::SyntaxError, Event::daemon_responded, false},
      {false, Error::WorkspaceReadJsonMustBeStringOrNull, Event::daemon_responded, false},
      {false, Error::ConnectionResetByPeer, Event::transport_failure, false},
      {true, Error::ConnectionResetByPeer, Event::daemon_responded, false},
      {false, Error::EndOfStream, Event::transport_failure, false},
      {false, Error::RpcNotConnected, Event::transport_failure, false},
      {false, Error::OutOfMemory, Event::no_evidence, false},
      {false, Error::BufferTooSmall, Event::no_evidence, false},
      {false, Error::AccessDenied, Event::no_evidence, true},
      {true, Error::AccessDenied, Event::daemon_responded, false},
  };
  for (const auto& c : cases) {
    kel::test::FdCapture err(2);
    EXPECT_EQ(SessionOrchestrator::classifyRpcFailure(c.received, c.err), c.evidence) << kel::errorName(c.err);
    const std::string text = err.finish();
    const std::string warning =
        "unclassified RPC error has no reachability evidence err=" + std::string(kel::errorName(c.err));
    EXPECT_EQ(count(text, warning), c.warns ? 1u : 0u) << text;
  }
}

TEST(OrchestratorReachability, ReportsSkipWithoutObserverOrAfterTheFence) {
  kel::test::TempHome home;
  auto orch = build("localhost");
  // No observer is set yet, so this report must simply return. Of the three reports in this test,
  // the middle one alone is recorded.
  orch->notifyChannelReachabilityWithOrigin(Event::no_evidence, ChannelReachabilityOrigin::genuine_use);
  Observed seen;
  orch->setChannelReachabilityObserver(&Observed::record, &seen);
  orch->notifyChannelReachabilityWithOrigin(Event::daemon_responded, ChannelReachabilityOrigin::genuine_use);
  orch->fenceRecovery();
  orch->notifyChannelReachabilityWithOrigin(Event::transport_failure, ChannelReachabilityOrigin::genuine_use);
  EXPECT_EQ(seen.kinds(), std::vector<Event>{Event::daemon_responded});
}

}  // namespace
