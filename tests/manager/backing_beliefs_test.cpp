// Beliefs about backings and what changes them: the setter's table (cold
// stickiness, repeated exits, events to the host), lifecycle answers
// (classes, successors, parks), creation epochs and advertised authority,
// live-shell ownership, tree reconciliation and reconnect grace verdicts.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "manager/session_manager.h"
#include "support/fake_rpc_daemon.h"
#include "support/stderr_capture.h"
#include "support/temp_home.h"

namespace kel::test {
namespace backing_beliefs_test {

using session_manager::AnswerClass;
using session_manager::BackingState;
using session_manager::Disposition;
using session_manager::LifecycleAnswer;
using session_manager::LifecycleResolveReply;
using session_manager::SessionManager;
using B = SessionManager::ClientBelief;

struct Event {
  std::string id;
  BackingState state;
  session_manager::ExitKind kind;
  std::int32_t value;
  std::string occupant;
};

struct Session {
  TempHome home;
  FakeRpcDaemon daemon{home.path() + "/kel.sock",
                       [](std::uint8_t, const std::string&) { return std::optional<std::string>(R"({"ok":true,"shells":[]})"); }};
  std::unique_ptr<orchestrator::SessionOrchestrator> orch;
  std::unique_ptr<SessionManager> sm;
  std::vector<Event> events;
  explicit Session(std::optional<std::string> root = std::nullopt) {
    orchestrator::InitOptions opts;
    opts.self_identity.kind = orchestrator::SelfIdentitySource::Kind::none;
    orch = std::move(*orchestrator::SessionOrchestrator::init("localhost", opts));
    sm = std::make_unique<SessionManager>(*orch, "w-1", "kel-", std::move(root));
    sm->backing_state_userdata = this;
    sm->backing_state_callback = [](std::uint32_t, const session_manager::BackingStateEvent* e, void* self) {
      static_cast<Session*>(self)->events.push_back(
          {e->durable_id, e->state, e->exit_kind, e->exit_value, e->occupant ? e->occupant : ""});
    };
    sm->watch_status = shell_watch::WatchStatus::connected;
  }
  void leaf(const std::string& name) {
    if (sm->tree.windows.empty()) sm->tree.addWindow(std::nullopt);
    ASSERT_TRUE(sm->tree.addTab(sm->tree.windows[0].window_id, name));
  }
  Result<void> set(std::string_view id, B b, std::optional<shell_watch::ExitCode> code = std::nullopt) {
    std::lock_guard lock(sm->mutex);
    return sm->trySetBackingBeliefLocked(id, b, code);
  }
  Result<void> answer(std::vector<LifecycleAnswer> answers, std::uint64_t high_water = 100) {
    LifecycleResolveReply reply;
    reply.high_water = high_water;
    reply.answers = std::move(answers);
    std::lock_guard lock(sm->mutex);
    return sm->applyResolvedLifecycleLocked(std::span(&reply, 1));
  }
};

LifecycleAnswer answerOf(std::string id, Disposition d) {
  LifecycleAnswer a;
  a.id = std::move(id);
  a.disposition = d;
  return a;
}

TEST(BackingBeliefs, SetterTable) {
  Session s;
  // Cold from a vanished session host stays cold.
  ASSERT_TRUE(s.set("s1.g1", B::cold));
  ASSERT_TRUE(s.set("s1.g1", B::live));
  ASSERT_TRUE(s.set("s1.g1", B::unknown));
  EXPECT_EQ(s.sm->surface_beliefs.at("s1.g1"), B::cold);
  // Roster-absence cold lifts.
  {
    std::lock_guard lock(s.sm->mutex);
    s.sm->setBackingBeliefRosterAbsentColdLocked("s2.g1");
  }
  ASSERT_TRUE(s.set("s2.g1", B::live));
  EXPECT_EQ(s.sm->surface_beliefs.at("s2.g1"), B::live);
  EXPECT_FALSE(s.sm->roster_absence_colds.contains("s2.g1"));

  // Exited twice with a code: two events; without a code: one.
  s.events.clear();
  const shell_watch::ExitCode sig9{shell_watch::ExitCode::Kind::signal, 9};
  ASSERT_TRUE(s.set("s3.g1", B::exited, sig9));
  ASSERT_TRUE(s.set("s3.g1", B::exited, sig9));
  ASSERT_EQ(s.events.size(), 2u);
  EXPECT_EQ(s.events[1].kind, session_manager::ExitKind::signal);
  EXPECT_EQ(s.events[1].value, 9);
  s.events.clear();
  ASSERT_TRUE(s.set("s4.g1", B::exited));
  ASSERT_TRUE(s.set("s4.g1", B::exited));
  EXPECT_EQ(s.events.size(), 1u);

  // Live for a live shell stored unknown: the entry goes, a live event.
  s.sm->live_shells["s5.g1"] = {};
  ASSERT_TRUE(s.set("s5.g1", B::unknown));
  s.events.clear();
  ASSERT_TRUE(s.set("s5.g1", B::live));
  EXPECT_FALSE(s.sm->surface_beliefs.contains("s5.g1"));
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.events[0].state, BackingState::live);

  // A 300-byte id reaches the host as its first 255 bytes.
  s.events.clear();
  ASSERT_TRUE(s.set(std::string(300, 'x'), B::cold));
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.events[0].id, std::string(255, 'x'));

  // Unknown keeps the create-allowed entry; cold clears it.
  s.sm->create_allowed_shells["s6.g1"] = {};
  ASSERT_TRUE(s.set("s6.g1", B::unknown));
  EXPECT_TRUE(s.sm->create_allowed_shells.contains("s6.g1"));
  ASSERT_TRUE(s.set("s6.g1", B::cold));
  EXPECT_FALSE(s.sm->create_allowed_shells.contains("s6.g1"));
}

TEST(LifecycleAnswers, ClassesSuccessorsAndParks) {
  Session s;
  for (const char* n : {"s1.g1", "s2.g4", "s5.g1", "s6.g1", "s7.g1"}) s.leaf(n);

  // An exit with disposition live is an exit.
  auto exit_live = answerOf("s1.g1", Disposition::live);
  exit_live.exit = session_manager::LifecycleExit{5, -9};
  EXPECT_EQ(session_manager::lifecycleOutcome(exit_live).klass, AnswerClass::exited);
  ASSERT_TRUE(s.answer({exit_live}));
  EXPECT_EQ(s.sm->surface_beliefs.at("s1.g1"), B::exited);
  EXPECT_FALSE(s.sm->tree.referencesShell("s1.g1"));
  ASSERT_FALSE(s.events.empty());
  EXPECT_EQ(s.events.back().kind, session_manager::ExitKind::signal);
  EXPECT_EQ(s.events.back().value, 9);
  EXPECT_EQ(s.sm->lifecycle_answered.at("s1.g1"), 5u);
  // A live answer never revives an exited backing.
  ASSERT_TRUE(s.answer({answerOf("s1.g1", Disposition::live)}));

  // A successor of the same handle is adopted; another handle is refused
  // and the later answers of the batch stay unapplied.
  auto succ = answerOf("s2.g4", Disposition::live);
  succ.backing_id = "s2.g5";
  ASSERT_TRUE(s.answer({succ}));
  EXPECT_TRUE(s.sm->tree.referencesShell("s2.g5"));
  EXPECT_FALSE(s.sm->tree.referencesShell("s2.g4"));
  auto bad = answerOf("s2.g5", Disposition::live);
  bad.backing_id = "s3.g6";
  auto later = answerOf("s5.g1", Disposition::cold);
  EXPECT_EQ(s.answer({bad, later}).error(), Error::InvalidLifecycleSuccessor);
  EXPECT_FALSE(s.sm->surface_beliefs.contains("s5.g1"));
  auto backwards = answerOf("s2.g5", Disposition::live);
  backwards.backing_id = "s2.g4";
  EXPECT_EQ(s.answer({backwards}).error(), Error::InvalidLifecycleSuccessor);

  // A retired backing with an occupant parks once, reported only to a
  // restore host.
  s.sm->backing_state_abi = SessionManager::BackingStateEventAbi::restore;
  auto retired = answerOf("s6.g1", Disposition::retired);
  retired.occupant = "s6.g2";
  s.events.clear();
  ASSERT_TRUE(s.answer({retired}));
  ASSERT_TRUE(s.answer({retired}));
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.events[0].state, BackingState::generation_ended);
  EXPECT_EQ(s.events[0].occupant, "s6.g2");
  EXPECT_EQ(s.sm->lifecycle_parks.at("s6.g1").kind, session_manager::LifecyclePark::Kind::generation_ended);

  // Answers about backings nobody shows are dropped.
  ASSERT_TRUE(s.answer({answerOf("s9.g9", Disposition::cold)}));
  EXPECT_FALSE(s.sm->surface_beliefs.contains("s9.g9"));
  // Nothing is applied while the watch stream is not connected.
  s.sm->watch_status = shell_watch::WatchStatus::reconnecting;
  ASSERT_TRUE(s.answer({answerOf("s7.g1", Disposition::cold)}));
  EXPECT_FALSE(s.sm->surface_beliefs.contains("s7.g1"));
}

TEST(CreationEpochs, ConflictsFloorsAndWithdrawal) {
  const std::string conflicting =
      R"({"shells":[],"shell_creation_epoch":{"s1.g1":"A"},)"
      R"("shell_identity":{"s1.g1":{"backing_id":"s1.g1","handle":"s1","creation_epoch":"B"}}})";
  EXPECT_EQ(SessionManager::parseBackingAuthority(conflicting).error(), Error::ConflictingShellCreationEpoch);
  const std::string twice =
      R"({"shells":[],"shell_creation_epoch":{"s1.g1":"A"},)"
      R"("shell_identity":{"s1.g1":{"backing_id":"s1.g1","handle":"s1","creation_epoch":"A"}}})";
  auto once = SessionManager::parseBackingAuthority(twice);
  ASSERT_TRUE(once) << errorName(once.error());
  EXPECT_EQ(once->epochs.size(), 1u);
  EXPECT_EQ(SessionManager::parseBackingAuthority(R"({"error":"x"})").error(), Error::RpcError);
  EXPECT_EQ(SessionManager::parseBackingAuthority(R"({"shells":[],"shell_creation_epoch":[]})").error(),
            Error::InvalidShellCreationEpochMap);

  Session s;
  s.sm->live_shells["s4.g6"] = {};
  s.sm->live_shells["s4.g7"] = {};
  auto advertised = SessionManager::parseBackingAuthority(
      R"({"shells":[],"shell_identity":{"s4.g7":{"backing_id":"s4.g7","handle":"s4","shell_prefix":"other-"}}})");
  ASSERT_TRUE(advertised) << errorName(advertised.error());
  FdCapture err(2);
  LogLevelGuard level(log_sink::Level::info);
  {
    std::lock_guard lock(s.sm->mutex);
    ASSERT_TRUE(s.sm->applyBackingAuthorityLocked(*advertised));
  }
  EXPECT_NE(err.finish().find("watch roster withdrew superseded backing s4.g6"), std::string::npos);
  EXPECT_FALSE(s.sm->live_shells.contains("s4.g6"));
  EXPECT_TRUE(s.sm->live_shells.contains("s4.g7"));
  std::lock_guard lock(s.sm->mutex);
  EXPECT_EQ(s.sm->backingVerdictLocked(std::nullopt, "s4.g6", shell_watch::BackingQuestion::roster_admission),
            shell_watch::AdmissionVerdict::refuse);
  EXPECT_EQ(s.sm->advertisedBackingOwnershipLocked("s4.g7"), SessionManager::AdvertisedOwnership::foreign);
  EXPECT_EQ(s.sm->backingVerdictLocked(std::nullopt, "s4.g7", shell_watch::BackingQuestion::lifecycle_evidence),
            shell_watch::AdmissionVerdict::refuse);
  EXPECT_EQ(s.sm->backingVerdictLocked(std::nullopt, "build", shell_watch::BackingQuestion::roster_admission),
            shell_watch::AdmissionVerdict::accept);
}

TEST(LiveShellOwnership, RootsHandlesAndCommands) {
  Session s(std::string("/p/root"));
  auto owns = [&](std::string name, std::string dir, std::string cmd = "") {
    shell_watch::ShellMeta meta;
    meta.start_dir = std::move(dir);
    meta.cmd = std::move(cmd);
    std::lock_guard lock(s.sm->mutex);
    return s.sm->sessionOwnsLiveShellLocked(name, meta);
  };
  EXPECT_TRUE(owns("s1", "/p/root"));
  EXPECT_TRUE(owns("s1", "/p/root/sub"));
  EXPECT_FALSE(owns("s1", "/p/root2"));
  EXPECT_TRUE(owns("s1", "/elsewhere", "bash -c \"cd -- '/p/root' && make\""));
  EXPECT_TRUE(owns("kel-3", "/elsewhere"));
  EXPECT_TRUE(owns("build", "/elsewhere"));
  EXPECT_TRUE(owns("s", "/elsewhere"));
  EXPECT_TRUE(owns("s01", "/elsewhere"));
  EXPECT_FALSE(owns("s0", "/elsewhere"));
  EXPECT_TRUE(session_manager::isDaemonHandle("s0"));

  EXPECT_FALSE(session_manager::firstShellWord("   "));
  EXPECT_FALSE(session_manager::firstShellWord(" ;x"));
  EXPECT_FALSE(session_manager::firstShellWord("'open"));
  EXPECT_EQ(session_manager::firstShellWord(R"(a\ b c)"), std::optional<std::string_view>(R"(a\ b)"));
  EXPECT_EQ(session_manager::decodeFirstShellWord(R"("\$x\q")", 64), std::optional<std::string>(R"($x\q)"));
  EXPECT_EQ(session_manager::decodeFirstShellWord("''", 64), std::optional<std::string>(""));
}

TEST(Reconciliation, DeathCursorsAndRekeyedReferences) {
  Session s;
  s.leaf("s1.g1");
  s.leaf("s2.g1");
  s.leaf("s3.g1");
  {
    std::lock_guard lock(s.sm->mutex);
    s.sm->lifecycle_answered["s1.g1"] = 7;
    s.sm->lifecycle_answered["s2.g1"] = 7;
    s.sm->lifecycle_answered["s3.g1"] = 7;
    ASSERT_TRUE(s.sm->reclaimLeafForDiedShellHook("s1.g1", std::nullopt, 7));
    EXPECT_TRUE(s.sm->tree.referencesShell("s1.g1"));
    ASSERT_TRUE(s.sm->reclaimLeafForDiedShellHook("s2.g1", std::nullopt, 8));
    EXPECT_FALSE(s.sm->tree.referencesShell("s2.g1"));
    ASSERT_TRUE(s.sm->reclaimLeafForDiedShellHook("s3.g1", std::nullopt, 0));
    EXPECT_FALSE(s.sm->tree.referencesShell("s3.g1"));
  }

  // A predecessor that is both a leaf and a closed window's focused backing
  // is renamed in both places; the count names the located one.
  session_manager::ClosedWindow closed;
  closed.window.window_id = 40;
  session_manager::TabState tab;
  tab.tree = session_manager::SurfaceNode::leaf("s8.g1");
  closed.window.tabs.push_back(std::move(tab));
  closed.presentation.parsed.tabs.push_back({"s8.g1", std::string("s1.g1")});
  s.sm->tree.closed_windows.push_back(std::move(closed));
  FdCapture err(2);
  LogLevelGuard level(log_sink::Level::info);
  {
    std::lock_guard lock(s.sm->mutex);
    EXPECT_TRUE(s.sm->adoptResurrectedSuccessorLocked("s1.g2", "s1.g1"));
  }
  EXPECT_NE(err.finish().find("adopted resurrect successor s1.g2 into 1 leaf/leaves and hidden=false of s1.g1"),
            std::string::npos);
  EXPECT_TRUE(s.sm->tree.referencesShell("s1.g2"));
  EXPECT_EQ(s.sm->tree.closed_windows[0].presentation.parsed.tabs[0].focusedBackingID, "s1.g2");

  // Hidden only: the close intent moves.
  s.sm->close_intents.insert("s9.g1");
  {
    std::lock_guard lock(s.sm->mutex);
    EXPECT_TRUE(s.sm->adoptResurrectedSuccessorLocked("s9.g2", "s9.g1"));
    EXPECT_FALSE(s.sm->adoptResurrectedSuccessorLocked("s7.g2", "s7.g1"));
  }
  EXPECT_TRUE(s.sm->close_intents.contains("s9.g2"));
  EXPECT_FALSE(s.sm->close_intents.contains("s9.g1"));
}

TEST(ReconnectGrace, DetachWindowAndReensure) {
  Session s;
  s.sm->arrangement_journal.emplace(arrangement_journal::ArrangementJournal::init(s.home.path(), "w-1"));
  bool reachable = true;
  bool reensuring = false;
  s.sm->control_plane_reachable = [&] { return reachable; };
  s.sm->control_plane_admission_pending = [&] { return reensuring; };
  s.sm->reconnect_grace_roster_probe_override = [&](std::string_view) {
    session_manager::RosterProbe p;
    p.outcome = reensuring ? session_manager::ProbeOutcome::reensure_pending : session_manager::ProbeOutcome::present;
    return p;
  };
  auto arm = [&](const std::string& id) {
    std::lock_guard lock(s.sm->mutex);
    s.sm->reconnect_grace[id] = {1000, 1750, false, false, false};
  };
  arm("s1.g1");
  arm("s2.g1");
  {
    std::lock_guard lock(s.sm->mutex);
    s.sm->observeShellDetachedLocked("s1.g1", 999);   // before the grace: ignored
    s.sm->observeShellDetachedLocked("s2.g1", 1750);  // at the deadline: counts
  }
  s.sm->reconnectGraceTick(1750);
  EXPECT_FALSE(s.sm->close_intents.contains("s1.g1"));
  EXPECT_TRUE(s.sm->close_intents.contains("s2.g1"));
  EXPECT_FALSE(s.sm->reconnect_grace.contains("s2.g1"));
  // s1.g1 was probed present without a reconnect consumer: its grace ends.
  EXPECT_FALSE(s.sm->reconnect_grace.contains("s1.g1"));

  // While the control plane re-ensures, whatever the daemon's roster says
  // holds the backing.
  reensuring = true;
  s.sm->reconnect_grace_roster_probe_override = nullptr;
  arm("s3.g1");
  s.sm->reconnectGraceTick(1750);
  ASSERT_TRUE(s.sm->reconnect_grace.contains("s3.g1"));
  EXPECT_TRUE(s.sm->reconnect_grace.at("s3.g1").held);
  const std::string journal = readFile(s.sm->arrangement_journal->path());
  EXPECT_NE(journal.find(R"("shell":"s3.g1","belief":"unknown","probe_outcome":"reensure_pending","error":null)"),
            std::string::npos)
      << journal;
}

// Reconnect intents and backings that went away arm the host's cool-off:
// the first intent fires, the next one within the window waits for its
// end, a stamp that cannot be written holds the grace a minute (logged
// once), and a backing-gone arm that failed is retried at most once a
// second until it expires.
TEST(ReconnectGrace, CooloffArmsIntentsAndBackingGone) {
  Session s;
  s.sm->ssh_host = "box";
  s.sm->target_cooloff = std::move(*target_cooloff::Stamp::init(s.home.path(), "box"));
  const std::string stamp = s.sm->target_cooloff->path();
  std::vector<std::string> intents;
  s.sm->reconnect_intent_userdata = &intents;
  s.sm->reconnect_intent_callback = [](std::uint32_t, const char* id, void* self) {
    static_cast<std::vector<std::string>*>(self)->push_back(id);
  };
  session_manager::ProbeOutcome outcome = session_manager::ProbeOutcome::present;
  s.sm->reconnect_grace_roster_probe_override = [&](std::string_view) {
    session_manager::RosterProbe p;
    p.outcome = outcome;
    return p;
  };
  const std::int64_t now = io_ctx::systemClock().wallMs();
  auto arm = [&](const std::string& id) {
    std::lock_guard lock(s.sm->mutex);
    s.sm->reconnect_grace[id] = {now - 750, now, false, false, false};
  };
  auto grace = [&](const std::string& id) {
    std::lock_guard lock(s.sm->mutex);
    return s.sm->reconnect_grace.at(id);
  };

  arm("s1.g1");
  s.sm->reconnectGraceTick(now);
  EXPECT_EQ(intents, std::vector<std::string>{"s1.g1"});
  EXPECT_FALSE(s.sm->reconnect_grace.contains("s1.g1"));
  EXPECT_EQ(readFile(stamp).substr(0, 2), "1 ");

  // Within the 2,000 ms window: no event, the grace waits for its end.
  arm("s2.g1");
  s.sm->reconnectGraceTick(now);
  EXPECT_EQ(intents.size(), 1u);
  ASSERT_TRUE(s.sm->reconnect_grace.contains("s2.g1"));
  EXPECT_FALSE(grace("s2.g1").arm_in_flight);
  EXPECT_GE(grace("s2.g1").deadline_ms, now + 1000);
  EXPECT_LE(grace("s2.g1").deadline_ms, io_ctx::systemClock().wallMs() + 2000);

  // A stamp that cannot be written: the grace waits a minute, logged once.
  ASSERT_EQ(::unlink(stamp.c_str()), 0);
  ASSERT_EQ(::mkdir(stamp.c_str(), 0700), 0);
  {
    FdCapture err(2);
    arm("s3.g1");
    s.sm->reconnectGraceTick(now);
    {
      std::lock_guard lock(s.sm->mutex);
      s.sm->reconnect_grace["s3.g1"].deadline_ms = now;  // due again at once
      s.sm->cooloff_arm_degraded_until_ms = 0;
    }
    s.sm->reconnectGraceTick(now);
    const std::string text = err.finish();
    const auto first = text.find("target cooloff arm failed target=box err=");
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find("target cooloff arm failed", first + 1), std::string::npos) << text;
  }
  EXPECT_EQ(grace("s3.g1").deadline_ms, now + 60000);
  EXPECT_TRUE(intents.size() == 1u && s.sm->pending_cooloff_arm_ms);

  // A refused connection arms the backing-gone lane; it cannot be written
  // either, so it waits and is retried at most once a second.
  {
    std::lock_guard lock(s.sm->mutex);
    s.sm->reconnect_grace.clear();
    s.sm->pending_cooloff_arm_ms.reset();
    s.sm->pending_cooloff_arm_last_attempt_ms.reset();
    s.sm->cooloff_arm_degraded_until_ms = 0;
  }
  outcome = session_manager::ProbeOutcome::connection_refused;
  {
    FdCapture err(2);
    arm("s4.g1");
    s.sm->reconnectGraceTick(now);
    EXPECT_NE(err.finish().find("target cooloff arm failed target=box err="), std::string::npos);
  }
  EXPECT_EQ(s.sm->effectiveBeliefLocked("s4.g1"), B::cold);
  ASSERT_TRUE(s.sm->pending_cooloff_arm_ms);
  EXPECT_GE(s.sm->cooloff_arm_degraded_until_ms, *s.sm->pending_cooloff_arm_ms + 60000);
  ASSERT_EQ(::rmdir(stamp.c_str()), 0);
  const std::int64_t attempt = *s.sm->pending_cooloff_arm_last_attempt_ms;
  s.sm->reconnectGraceTick(attempt + 500);
  EXPECT_NE(::access(stamp.c_str(), F_OK), 0);  // not retried yet
  s.sm->reconnectGraceTick(attempt + 1000);
  EXPECT_EQ(::access(stamp.c_str(), F_OK), 0);
  EXPECT_FALSE(s.sm->pending_cooloff_arm_ms);
  EXPECT_EQ(s.sm->cooloff_arm_degraded_until_ms, 0);

  // A pending arm a minute old is given up.
  s.sm->pending_cooloff_arm_ms = now - 60000;
  s.sm->cooloff_arm_degraded_until_ms = now;
  {
    FdCapture err(2);
    s.sm->reconnectGraceTick(now);
    EXPECT_NE(err.finish().find("target cooloff pending arm expired target=box"), std::string::npos);
  }
  EXPECT_FALSE(s.sm->pending_cooloff_arm_ms);
  EXPECT_EQ(s.sm->cooloff_arm_degraded_until_ms, 0);
}

// An id handed to the host program is cut to 255 bytes, and each label
// warns the first time only.
TEST(ReconnectGrace, LongIdsAreCutOnceWarnedPerLabel) {
  // The warnings are once per process: an earlier test of this binary may
  // have given them already.
  session_manager::backing_state_id_truncation_warned = false;
  session_manager::detach_intent_id_truncation_warned = false;
  Session s;
  std::vector<std::string> detached;
  s.sm->detach_intent_userdata = &detached;
  s.sm->detach_intent_callback = [](std::uint32_t, const char* id, void* out) {
    static_cast<std::vector<std::string>*>(out)->push_back(id);
  };
  s.sm->control_plane_reachable = [] { return true; };
  s.sm->control_plane_admission_pending = [] { return false; };
  const std::string a = std::string(300, 'a'), b = std::string(300, 'b');
  FdCapture err(2);
  for (const auto& id : {a, b}) {
    ASSERT_TRUE(s.set(id, B::live));
    std::lock_guard lock(s.sm->mutex);
    s.sm->reconnect_grace[id] = {1000, 1750, false, false, false};
    s.sm->observeShellDetachedLocked(id, 1500);
  }
  s.sm->reconnectGraceTick(1750);
  const std::string text = err.finish();
  ASSERT_EQ(s.events.size(), 2u);
  EXPECT_EQ(s.events[0].id, a.substr(0, 255));
  ASSERT_EQ(detached.size(), 2u) << text;
  EXPECT_EQ(detached[1], b.substr(0, 255));
  for (const char* label : {"backing state durable_id", "detach intent durable_id"}) {
    const std::string line = std::string(label) + " truncated from 300 to 255 bytes for C ABI callback";
    const auto at = text.find(line);
    EXPECT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find(line, at + 1), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace kel::test
