// The judgement of a create another party performed: what the backing's socket, the daemon's state document
// and the deaths journal say once the route reported back, and the endings
// that follow from it.
#include <string>

#include "agent/agent_retained.h"
#include "base/io_ctx.h"
#include "cli/command.h"
#include "cli/attach_verb.h"
#include "cli/owning_daemon.h"
#include "state/session_liveness.h"
#include "state/session_state.h"
#include "state/shell_identity.h"

namespace kel::attach_verb {

namespace {

using std::string_view;
using Kind = CreateTerminal::Kind;

// Serves two ways: settleFirstConnect passes it as the length of one wait, while
// settleDelegatedProbe turns it into a single deadline that its timed journal waits share.
constexpr io_ctx::MonotonicMs::Rep kDeathWindowMs = 2000;
constexpr std::uint32_t kReclaimMs = 1000;

using Death = std::optional<session_liveness::JournaledDeath>;

// Fills only the failure and leaves the kind as a fresh CreateTerminal has it. That default has to
// be Kind::failure, or renderCreateTerminal would never read the stage and error.
CreateTerminal failed(CreateStage stage, Error error) {
  CreateTerminal t;
  t.failure = CreateStageFailure{stage, error, false};
  return t;
}

// A detached create whose route accepts a death is satisfied by it, so the exit code is dropped.
// With exit code 3, that create ends as detached_receipt, while an attached one ends as death
// carrying 3.
CreateTerminal deathEnding(const CreateAttachPolicy& policy, bool accepts_death, const session_liveness::JournaledDeath& d) {
  CreateTerminal t;
  if (policy.mode == CreateAttachMode::detached && accepts_death) {
    t.kind = Kind::detached_receipt;
    return t;
  }
  t.kind = Kind::death;
  t.exit_code = d.exit_code;
  return t;
}

CreateSettlement ending(CreateTerminal t) { return CreateSettlement{std::move(t)}; }

// A death looked up late: the managed session's own entry until the
// deadline (a journal held busy throughout counts as none), or, unmanaged,
// the backing's entry when a death is the create's receipt.
Result<Death> lateDelegatedDeath(const CreateAttachPolicy& policy, const DelegatedProbe& p, io_ctx::MonotonicMs deadline) {
  if (policy.managed()) {
    auto d = session_liveness::lookupJournaledDeathBy(policy.socket_dir, policy.session_name, deadline);
    // Only a busy journal is softened to "no death"; other errors still reach the caller. The
    // unmanaged lookup below takes no deadline and passes on its errors, busy included.
    if (!d && d.error() == Error::DeathJournalBusy) return Death{};
    return name_refusal::dropPath(std::move(d));
  }
  if (p.birth.accepts_death) return session_liveness::lookupJournaledDeath(policy.socket_dir, policy.attach_name);
  return Death{};
}

// Where a death would be the receipt, an unreadable journal leaves the create itself unproved, so
// the error is told as a join failure of the mint. Otherwise it is a plain journal failure.
CreateTerminal delegatedJournalFailure(const CreateAttachPolicy& policy, const DelegatedProbe& p, Error e) {
  if (p.birth.accepts_death) return delegatedJoinFailure(p.mint, policy.attach_name, e);
  return failed(CreateStage::journal, e);
}

}  // namespace

// An id that does not parse or a document that cannot be read gives false, so false means "not
// shown to be released", not "still reserved".
bool releasedSpawnTarget(string_view home, string_view backing) {
  auto split = shell_identity::parseSplitBackingId(backing);
  if (!split) return false;
  auto state = session_state::readDaemonState(home);
  if (!state) return false;
  for (const auto& slot : state->shell_slots) {
    if (slot.backing_id == backing) return false;
  }
  // The counter holds the next generation to hand out. With it at 5 and no slot holding the
  // backing, generation 4 was released, while generation 5 was not handed out yet and gives false.
  return split->generation < state->next_shell_backing_generation;
}

// An unreadable document also gives false, so callers may take only true as evidence.
bool materializedSpawnTarget(string_view home, string_view backing) {
  auto state = session_state::readDaemonState(home);
  if (!state) return false;
  for (const auto& slot : state->shell_slots) {
    if (slot.backing_id == backing && slot.materialized) return true;
  }
  return false;
}

CreateTerminal settleConnectMiss(const CreateAttachPolicy& policy, FirstConnectFailure failure) {
  CreateTerminal t;
  if (failure == FirstConnectFailure::refused) {
    // A session no slot holds (an unmanaged one) has no row to take the
    // proof: the refusal alone proves it gone.
    if (auto proven = session_liveness::recordAttachRefused(policy.home, policy.attach_name);
        !proven && proven.error() != Error::ShellSlotNotFound) {
      // The connect_gone ending is given only once the proof is recorded or there is no slot to
      // record it in; any other error ends the create at the proof stage.
      return failed(CreateStage::proof, proven.error());
    }
    t.kind = Kind::connect_gone;
    t.proof = attach_refusal::GoneProof::connect_refused;
    return t;
  }
  auto probe = observeNoCreateBacking(policy.home, policy.attach_name, policy.expectation_held);
  if (!probe) return failed(CreateStage::probe, name_refusal::dropPath(probe.error()));
  if (*probe == NoCreateSocketProbe::connection_refused) {
    t.kind = Kind::connect_gone;
    t.proof = attach_refusal::GoneProof::probe_refused;
    return t;
  }
  t.kind = Kind::connect_absent;
  return t;
}

CreateTerminal settleFirstConnect(const CreateAttachPolicy& policy, FirstConnectFailure failure,
                                  bool joined_unmanaged) {
  // A managed session waits after either kind of miss. An unmanaged one waits only when the socket
  // was absent and this create did not join it; a refused connect goes straight to
  // settleConnectMiss.
  const bool wait = policy.managed() || (failure == FirstConnectFailure::absent && !joined_unmanaged);
  if (wait) {
    auto d = session_liveness::waitForJournaledDeath(policy.socket_dir, policy.session_name,
                                                     static_cast<std::uint32_t>(kDeathWindowMs));
    if (!d) return failed(CreateStage::journal, d.error());
    if (*d) {
      CreateTerminal t;
      t.kind = Kind::death;
      t.exit_code = (*d)->exit_code;
      return t;
    }
  }
  return settleConnectMiss(policy, failure);
}

// The mint decides the stage: an app join fails at ensure, a launchd join ends as
// mint_outcome_unknown. The launchd log line has a fixed reason, so the actual error travels only
// in the returned failure.
CreateTerminal delegatedJoinFailure(const app_delegate::DelegatedMint& mint, string_view name, Error error) {
  if (std::holds_alternative<app_delegate::AppJoin>(mint)) {
    app_delegate::logRouteFailure("app", name, errorName(error), std::nullopt);
    return failed(CreateStage::ensure, error);
  }
  const auto& launchd = std::get<app_delegate::LaunchdJoin>(mint);
  std::optional<string_view> declined;
  if (launchd.app_decline) declined = launchd.app_decline->name();
  app_delegate::logRouteFailure("launchd", name, "backing_unproved", declined);
  CreateTerminal t;
  t.failure = CreateStageFailure{CreateStage::mint_outcome_unknown, error, false};
  return t;
}

DelegatedProbe observeDelegatedCreate(const CreateAttachPolicy& policy, const app_delegate::MintReport& report) {
  DelegatedProbe p;
  p.mint = report.mint;
  p.birth = DelegatedBirth{report.accepts_death, report.born_with_notice};
  p.created = report.created;
  p.unknown_app = report.unknown_app;
  auto presence = session_liveness::probeBackingBy(policy.home, policy.attach_name, session_liveness::kProbeConfig);
  if (!presence) {
    // The refusal is a filler here: settleDelegatedProbe reads only the error of a failure, and
    // only the refusal kind of a refused probe.
    p.probe = CreateJoinProbe{CreateJoinProbe::Kind::failure, JoinRefusal::gone, presence.error()};
  } else if (*presence == session_state::BackingSocketPresence::reachable) {
    p.probe = CreateJoinProbe{};
  } else {
    const JoinRefusal r = *presence == session_state::BackingSocketPresence::connection_refused ? JoinRefusal::gone
                                                                                                : JoinRefusal::absent;
    p.probe = CreateJoinProbe{CreateJoinProbe::Kind::refused, r, Error::Unexpected};
  }
  // Read after the socket probe, so it may be newer than the probe's answer. It can also be
  // outdated by the time of settling, which is why settleDelegatedProbe reads it again.
  p.materialized = materializedSpawnTarget(policy.home, policy.attach_name);
  return p;
}

// Evidence is weighed in a fixed order: a journaled death, a released reservation, the socket
// probe, then a materialized slot. The deadline is set once at entry, so a first wait that uses
// 1500 ms leaves 500 ms for a later one.
CreateSettlement settleDelegatedProbe(const CreateAttachPolicy& policy, const DelegatedProbe& p) {
  const auto now = io_ctx::MonotonicMs::now();
  const auto deadline = now.plus(kDeathWindowMs);
  const bool refused = p.probe.kind == CreateJoinProbe::Kind::refused;
  const bool accepts = p.birth.accepts_death;

  // A death of the new shell may already be journaled; a ready socket only
  // looks, it never waits.
  if (accepts || (policy.managed() && refused)) {
    // A managed shell's death is looked up under its session name, an unmanaged one's under the
    // attach name.
    const string_view key = policy.managed() ? policy.session_name : policy.attach_name;
    auto d = session_liveness::waitForJournaledDeathBy(policy.socket_dir, key,
                                                       p.probe.kind == CreateJoinProbe::Kind::ready ? now : deadline);
    if (!d) return ending(delegatedJournalFailure(policy, p, d.error()));
    if (*d) return ending(deathEnding(policy, accepts, **d));
  }

  // The reservation was released while the route ran.
  if (releasedSpawnTarget(policy.home, policy.attach_name)) {
    Result<Death> d = Death{};
    // These cases had their turn at the journal above, or have no death to look for, so one late
    // look is enough. A managed session that was not refused and accepts no death has not been
    // looked up yet and gets the wait.
    if (refused || !policy.managed() || accepts) {
      d = lateDelegatedDeath(policy, p, deadline);
    } else {
      d = session_liveness::waitForJournaledDeathBy(policy.socket_dir, policy.session_name, deadline);
    }
    if (!d) return ending(delegatedJournalFailure(policy, p, d.error()));
    if (*d) return ending(deathEnding(policy, accepts, **d));
    // Only a backing the route reported as created is reclaimed; one that was merely joined is
    // left alone.
    if (p.created) {
      session_liveness::reclaimCancelledBacking(policy.home, policy.attach_name, kReclaimMs, &agent_retained::discard);
    }
    CreateTerminal t;
    t.kind = Kind::released;
    return ending(t);
  }

  switch (p.probe.kind) {
    case CreateJoinProbe::Kind::ready: return CreateSettlement{p.birth};
    case CreateJoinProbe::Kind::failure:
      // A materialized slot shows the shell was started, so only the probe failed. Without it the
      // create is unproved, and the mint words the failure.
      if (p.materialized) return ending(failed(CreateStage::probe, p.probe.error));
      return ending(delegatedJoinFailure(p.mint, policy.attach_name, p.probe.error));
    case CreateJoinProbe::Kind::refused: break;
  }
  // The second read catches a slot that materialized after the observation. The journal is then
  // asked once more, so that a shell that started and died is told as a death rather than as a
  // refusal.
  if (p.materialized || materializedSpawnTarget(policy.home, policy.attach_name)) {
    auto d = lateDelegatedDeath(policy, p, deadline);
    if (!d) return ending(delegatedJournalFailure(policy, p, d.error()));
    if (*d) return ending(deathEnding(policy, accepts, **d));
    CreateTerminal t;
    t.kind = Kind::gate_refused;
    t.refusal = p.probe.refusal;
    return ending(t);
  }
  const bool app = std::holds_alternative<app_delegate::AppJoin>(p.mint);
  // An app that created a generation-bearing backing is joined even though
  // its socket did not answer yet: the connect judges it from here.
  if (app && p.created && shell_identity::parseSplitBackingId(policy.attach_name)) return CreateSettlement{p.birth};
  // The app test comes first, so unknown_app has no effect on a launchd mint.
  const Error e = !app            ? Error::LaunchdMintOutcomeUnknown
                  : p.unknown_app ? Error::AppMintOutcomeUnknown
                                  : Error::AppMintAttachFailed;
  return ending(delegatedJoinFailure(p.mint, policy.attach_name, e));
}

// Only detached_receipt returns to the caller. The other cases have no break after their calls and
// rely on those calls ending the process; one that returned would run on into the next case.
void renderCreateTerminal(const CreateContext& ctx, const CreateTerminal& t) {
  const std::string& name = ctx.backing;
  switch (t.kind) {
    case Kind::failure: renderCreateFailure(ctx, t.failure);
    case Kind::gate_refused:
      switch (t.refusal) {
        case JoinRefusal::gone: ctx.report.noLongerAccepts(name, attach_refusal::GoneProof::probe_refused);
        case JoinRefusal::absent: ctx.report.noSocketPath(name);
        case JoinRefusal::slot_missing: fatalNoCreateBackingProbe(ctx.home, Error::ShellSlotNotFound, name, ctx.report);
      }
      // Reached only when the refusal matches none of the cases above; it then ends in the general
      // failure below.
      break;
    case Kind::released: fatalReleasedReservation(name);
    case Kind::death: exitForJournaledDeath(name, t.exit_code, ctx.report);
    case Kind::detached_receipt: return;
    case Kind::connect_gone: ctx.report.noLongerAccepts(ctx.attach_name, t.proof);
    case Kind::connect_absent: ctx.report.noDeathProof(ctx.attach_name);
  }
  command::fatalFailed("shell creation", Error::Unexpected);
}

}  // namespace kel::attach_verb
