/*
 * Drives a phase log through its starts, ends and single events, then reads the outcome back two
 * ways: from the events it retained, by index, and from an observer called as each event is
 * emitted. A hand-moved clock makes times exact, a recorder keeps what the observer saw, and
 * captured stderr shows the warnings. The tests also pin the limits on retained events, host and
 * slug length, and that retained order equals delivery order when several threads emit.
 */
#include "base/phase_timer.h"

#include "base/log_sink.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/stderr_capture.h"

namespace kel::phase_timer {
namespace phase_timer_test {

using test::StderrCapture;

// A clock the test moves by hand.
struct FakeClock : io_ctx::Clock {
  // Wall time is kept in milliseconds and monotonic time in nanoseconds, and the two move
  // independently, so a test can tell which clock an event's field came from.
  std::int64_t wall_ms = 1'000;
  std::uint64_t mono_ns = 5'000'000'000;
  std::int64_t wallNs() const override { return wall_ms * 1'000'000; }
  std::int64_t monotonicNs() const override { return static_cast<std::int64_t>(mono_ns); }
};

// Records what the observer saw, with the texts copied out during delivery.
struct Recorder {
  std::vector<std::string> types;
  std::vector<std::string> hosts;
  static void on(void* ctx, const Event& e) {
    auto* r = static_cast<Recorder*>(ctx);
    r->types.emplace_back(typeName(e));
    if (auto* g = std::get_if<MasterGraceSkip>(&e)) r->hosts.emplace_back(g->host);
  }
  // Holds a raw pointer to this Recorder, which must stay at the same address for as long as the
  // log may deliver to it.
  EventObserver observer() { return {this, &Recorder::on}; }
};

TEST(PhaseLog, PhaseStateErrorsLeaveTheActivePhase) {
  auto log = PhaseLog::init();
  FakeClock clock;
  log->setClock(clock);
  Recorder rec;
  log->setObserver(rec.observer());

  // Three refusals in turn: an end with no phase active, a second start of the active phase, and
  // an end that names another phase. After them rtt_probe is still active.
  EXPECT_EQ(log->endOk(Phase::rtt_probe).error(), Error::PhaseNotActive);
  ASSERT_TRUE(log->start(Phase::rtt_probe));
  EXPECT_EQ(log->start(Phase::rtt_probe).error(), Error::PhaseAlreadyActive);
  EXPECT_EQ(log->endOk(Phase::binary_deploy).error(), Error::PhaseMismatch);
  EXPECT_EQ(log->activePhase(), Phase::rtt_probe);

  clock.mono_ns += 1'999'999;  // truncates to 1 ms
  // The wall clock jumps a full second while the monotonic one moves under 2 ms. A duration_ms of
  // 1 below thus comes from the monotonic clock and ts_ms from the wall clock.
  clock.wall_ms = 2'000;
  ASSERT_TRUE(log->endOk(Phase::rtt_probe));
  EXPECT_EQ(log->activePhase(), std::nullopt);
  EXPECT_EQ(rec.types, (std::vector<std::string>{"phase_start", "phase_end"}));

  auto start = std::get<PhaseStart>(*log->retained(0));
  EXPECT_EQ(start.ts_ms, 1'000);
  auto end = std::get<PhaseEnd>(*log->retained(1));
  EXPECT_EQ(end.duration_ms, 1u);
  EXPECT_EQ(end.ts_ms, 2'000);
  EXPECT_EQ(end.outcome, Outcome::ok);
  EXPECT_FALSE(end.data.has_value());
}

TEST(PhaseLog, EndVariantsCarryTheirData) {
  auto log = PhaseLog::init();
  PhaseData given;
  given.reason = "cached";
  // Replaced by the error's name in endFailWithData, but kept by endSkippedWithData, which takes
  // no error.
  given.err_msg = "overwritten";
  given.verify_ms = 12;

  ASSERT_TRUE(log->start(Phase::daemon_ensure));
  ASSERT_TRUE(log->endFail(Phase::daemon_ensure, Error::Timeout));
  ASSERT_TRUE(log->start(Phase::daemon_ensure));
  ASSERT_TRUE(log->endFailWithData(Phase::daemon_ensure, Error::ConnectionRefused, given));
  ASSERT_TRUE(log->start(Phase::daemon_ensure));
  ASSERT_TRUE(log->endSkippedWithData(Phase::daemon_ensure, given));

  // Each start and each end retains one event, so the three ends sit at indexes 1, 3 and 5.
  auto plain_fail = std::get<PhaseEnd>(*log->retained(1));
  EXPECT_EQ(plain_fail.outcome, Outcome::fail);
  ASSERT_TRUE(plain_fail.data);
  EXPECT_EQ(plain_fail.data->err_msg, "Timeout");
  EXPECT_FALSE(plain_fail.data->reason);
  EXPECT_FALSE(plain_fail.data->verify_ms);

  auto data_fail = std::get<PhaseEnd>(*log->retained(3));
  EXPECT_EQ(data_fail.data->err_msg, "ConnectionRefused");
  EXPECT_EQ(data_fail.data->reason, "cached");
  EXPECT_EQ(data_fail.data->verify_ms, 12u);

  auto skipped = std::get<PhaseEnd>(*log->retained(5));
  EXPECT_EQ(skipped.outcome, Outcome::skipped);
  EXPECT_EQ(skipped.data->err_msg, "overwritten");
}

TEST(PhaseLog, RetentionCapLogsOnceAndKeepsObserving) {
  auto log = PhaseLog::init();
  Recorder rec;
  log->setObserver(rec.observer());
  test::LogLevelGuard level(log_sink::Level::debug);  // info lines pass
  StderrCapture cap;
  std::string host;
  for (int i = 0; i < 258; ++i) {
    host = "host-" + std::to_string(i);  // the caller's buffer changes every time
    ASSERT_TRUE(log->emitMasterGraceSkip(host, static_cast<std::uint32_t>(i)));
    if (i == 255) {
      EXPECT_EQ(cap.text(), "");
    }
    if (i == 256) {
      EXPECT_EQ(log->retainedCount(), 256u);
      EXPECT_EQ(log->eventsDropped(), 1u);
    }
  }
  EXPECT_EQ(log->retainedCount(), 256u);
  EXPECT_EQ(log->eventsDropped(), 2u);
  ASSERT_EQ(rec.hosts.size(), 258u);
  EXPECT_EQ(rec.hosts[256], "host-256");
  EXPECT_EQ(rec.hosts[257], "host-257");

  std::string err = cap.text();
  const std::string line = "phase log reached 256 retained events; later events are delivered live only\n";
  // rfind with position 0 matches only at the very start, so this is a prefix check. Together with
  // the tail below and the single newline, it shows that two dropped events gave one line.
  EXPECT_EQ(err.rfind("info (phase_timer): ", 0), 0u) << err;
  ASSERT_GE(err.size(), line.size());
  EXPECT_EQ(err.substr(err.size() - line.size()), line);
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line only";

  // Retained texts are the log's own copies.
  EXPECT_EQ(std::get<MasterGraceSkip>(*log->retained(0)).host, "host-0");
  EXPECT_EQ(std::get<MasterGraceSkip>(*log->retained(255)).host, "host-255");
}

TEST(PhaseLog, AgentSelectionOutcomes) {
  auto log = PhaseLog::init();
  using agent_report::Report;
  Report failed;
  failed.outcome = Report::Outcome::failed;
  failed.failed = agent_report::FailedReason::inherited_route_unresolved;
  failed.candidates_probed = 3;
  failed.env_verdict = agent_report::EnvVerdict::unreachable;
  Report none;
  none.outcome = Report::Outcome::none;
  none.none_reason = agent_report::NoneReason::env_empty;
  Report selected;
  selected.outcome = Report::Outcome::selected;
  selected.selection = {"/run/agent.sock", 4, agent_report::Source::well_known, agent_report::Substitution::zero_keys};
  selected.candidates_probed = 2;
  selected.env_verdict = agent_report::EnvVerdict::keyed;
  ASSERT_TRUE(log->emitAgentSelect(failed, 7));
  ASSERT_TRUE(log->emitAgentSelect(none, 8));
  ASSERT_TRUE(log->emitAgentSelect(selected, 9));

  // The failed report's reason arrives as the text of its enum name, and the duration is the
  // second argument of the emit call. Path and substitution stay empty, identities stay 0.
  auto f = std::get<AgentSelect>(*log->retained(0));
  EXPECT_EQ(f.source, AgentSelectSource::failed);
  EXPECT_EQ(f.reason, "inherited_route_unresolved");
  EXPECT_FALSE(f.path);
  EXPECT_EQ(f.identities, 0u);
  EXPECT_FALSE(f.substituted_for);
  EXPECT_EQ(f.candidates_probed, 3u);
  EXPECT_EQ(f.duration_ms, 7u);

  auto n = std::get<AgentSelect>(*log->retained(1));
  EXPECT_EQ(n.source, AgentSelectSource::none);
  EXPECT_EQ(n.reason, "env_empty");

  // A successful selection takes its source from the selection itself rather than from the
  // outcome, and carries a path in place of a reason.
  auto s = std::get<AgentSelect>(*log->retained(2));
  EXPECT_EQ(s.source, AgentSelectSource::well_known);
  EXPECT_EQ(s.path, "/run/agent.sock");
  EXPECT_FALSE(s.reason);
  EXPECT_EQ(s.identities, 4u);
  EXPECT_EQ(s.substituted_for, agent_report::Substitution::zero_keys);
  EXPECT_EQ(s.env_verdict, agent_report::EnvVerdict::keyed);
}

TEST(PhaseLog, HostLimitAndSlug) {
  auto log = PhaseLog::init();
  StderrCapture cap;
  // 1024 bytes is the longest host kept. With one byte more the host is dropped whole, with a
  // warning, while a slug that is too long is cut to its first 512 bytes.
  log->setCabiHost(std::string(1024, 'h'));
  EXPECT_EQ(log->cabiHost(), std::string(1024, 'h'));
  EXPECT_EQ(cap.text(), "");
  log->setCabiHost(std::string(1025, 'h'));
  EXPECT_EQ(log->cabiHost(), "");
  std::string err = cap.text();
  EXPECT_EQ(err.rfind("warning (phase_timer): ", 0), 0u) << err;
  const std::string tail = "phase host exceeds 1024 bytes; events for this session carry no host len=1025\n";
  EXPECT_EQ(err.substr(err.size() - tail.size()), tail);

  log->setCabiSlug(std::string(600, 's'));
  EXPECT_EQ(log->cabiSlug(), std::string(512, 's'));
}

TEST(PhaseLog, ChainedObserverForwardsToThePreviousOne) {
  auto log = PhaseLog::init();
  Recorder inner;
  log->setObserver(inner.observer());
  struct Chain {
    std::optional<EventObserver> inner;
    int seen = 0;
  } chain;
  // The log writes the observer in place until now into chain.inner and installs the new one,
  // which decides whether to pass an event on. Without the forward in the lambda, inner would see
  // nothing.
  log->setChainedObserver(chain.inner, &chain, [](void* ctx, const Event& e) {
    auto* c = static_cast<Chain*>(ctx);
    ++c->seen;
    if (c->inner) c->inner->onEventFn(c->inner->ctx, e);
  });
  ASSERT_TRUE(log->emitTunnelStarted("h", 42, 9000, TunnelOwner::child));
  EXPECT_EQ(chain.seen, 1);
  EXPECT_EQ(inner.types, (std::vector<std::string>{"tunnel_started"}));

  // Clearing stops delivery to both, yet the log goes on retaining: two events kept, one seen.
  log->clearObserver();
  ASSERT_TRUE(log->emitTunnelStarted("h", 42, 9000, TunnelOwner::child));
  EXPECT_EQ(chain.seen, 1);
  EXPECT_EQ(log->retainedCount(), 2u);
}

// Emitters on several threads are totally ordered: the observer sees every
// event once, in exactly the retained order.
TEST(PhaseLog, ConcurrentEmittersAreTotallyOrdered) {
  auto log = PhaseLog::init();
  struct Seen {
    // Not locked here: the vector relies on the log delivering one event at a time, even from
    // different threads.
    std::vector<std::pair<std::uint16_t, std::uint8_t>> order;  // (thread, attempt)
    static void on(void* ctx, const Event& e) {
      const auto& r = std::get<TunnelRebuildAttempt>(e);
      static_cast<Seen*>(ctx)->order.emplace_back(r.local_port, r.attempt);
    }
  } seen;
  log->setObserver({&seen, &Seen::on});
  constexpr int kThreads = 4, kEach = 60;  // 240 events: all retained
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kEach; ++i) {
        // The thread number travels in local_port and the loop count in attempt, so that each
        // event can be traced to its emitter.
        ASSERT_TRUE(log->emit(TunnelRebuildAttempt{0, static_cast<std::uint16_t>(t), static_cast<std::uint8_t>(i)}));
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(seen.order.size(), std::size_t{kThreads * kEach});
  ASSERT_EQ(log->retainedCount(), seen.order.size());
  std::vector<int> next(kThreads, 0);
  for (std::size_t i = 0; i < seen.order.size(); ++i) {
    auto r = std::get<TunnelRebuildAttempt>(*log->retained(i));
    EXPECT_EQ(std::make_pair(r.local_port, r.attempt), seen.order[i]);
    EXPECT_EQ(seen.order[i].second, next[seen.order[i].first]++);  // each thread's own order kept
  }
}

}  // namespace
}  // namespace kel::phase_timer
