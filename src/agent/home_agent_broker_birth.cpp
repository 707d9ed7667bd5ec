// The broker's answers to shell-birth claims: one daemon-state transaction
// per claim, no_effect or observe, and the in-memory ledger of the most
// recent agent refusals for the refusal query; and the settlement of the
// births the daemon left pending, each decided from the shell's route status
// in a transaction of its own once the route is more than transport_lost or
// the birth's timer has run out.
#include <sodium.h>

#include "agent/home_agent_broker.h"
#include "base/io_ctx.h"
#include "base/log.h"

namespace kel::home_agent_broker {

namespace route = home_agent_route;
namespace proto = shell_birth_protocol;
using shell_birth::ClaimCommand;
using shell_birth::ClaimReply;

namespace {

constexpr auto log = log::scoped("home_agent");
constexpr std::int64_t kBirthRetryMs = 1000;

ClaimReply failed(Error e) { return ClaimReply{ClaimReply::Failed{std::string(errorName(e))}, 1}; }

// A copy of the first timer at or after `from`, with its index.
std::optional<std::pair<std::size_t, shell_birth::Timer>> nextTimer(shell_birth::Tracker& tracker, std::size_t from) {
  // The timer is copied out under the mutex so that the caller can run a whole daemon-state
  // transaction on it with the mutex released.
  std::optional<std::pair<std::size_t, shell_birth::Timer>> out;
  // The loop leaves by break and not by return, because the unlock below is done by hand.
  tracker.mutex.lock();
  for (std::size_t i = from; i < shell_birth::kTrackerTimers; ++i) {
    if (tracker.timers[i]) {
      out.emplace(i, *tracker.timers[i]);
      break;
    }
  }
  tracker.mutex.unlock();
  return out;
}

}  // namespace

// Makes one pass over the tracker's timers by index. A timer that settle keeps is looked at again
// on a later call, while the first failure ends the pass for the timers behind it too.
void Broker::settleBirths(std::int64_t now) {
  if (!store_ || now < birth_retry_at_ms_) return;
  shell_birth::Tracker& tracker = store_->births();
  for (std::size_t from = 0;;) {
    auto next = nextTimer(tracker, from);
    if (!next) return;
    // Moves on before settling: settle succeeds without forgetting a timer whose route is still
    // transport_lost, and searching from the same index would find it forever.
    from = next->first + 1;
    if (auto settled = settle(next->second); !settled) {
      // A failure at now = 50,000 makes each call before 51,000 return at once; birthDeadline
      // reports no time earlier than that either.
      birth_retry_at_ms_ = now + kBirthRetryMs;
      log.warn("home broker birth publication failed cause={}", errorName(settled.error()));
      return;
    }
  }
}

Result<void> Broker::settle(const shell_birth::Timer& timer) {
  shell_birth::Tracker& tracker = store_->births();
  auto txn = KEL_TRY(daemon_state::begin(home_));
  auto state = txn.read();
  const auto* found = birth_registry::find(state.shell_slots, timer.key);
  // The slot is gone, or its birth was decided some other way: there is nothing to write, so the
  // timer is dropped and the transaction ends uncommitted.
  if (!found || (found->birth && !std::holds_alternative<shell_birth::Pending>(found->birth->phase))) {
    tracker.forget(timer.key);
    return {};
  }
  if (!found->birth) return fail(Error::InvalidBirthRecord);
  // find gives a const pointer into the vector, so its offset is used to reach the same slot for
  // writing; the change must land in the state that is committed below.
  auto& slot = state.shell_slots[static_cast<std::size_t>(found - state.shell_slots.data())];
  shell_birth::Record& record = *slot.birth;
  const route::Status st = status(route::Identity{std::string(timer.key.backingText()),
                                                  std::string(timer.key.epochText())});
  // Stands unless the timer still runs, so a birth whose time is up is settled as setup_timeout
  // even if its route is ready by now.
  shell_birth::Setup setup = shell_birth::Unavailable{proto::Reason::setup_timeout};
  // Strictly before: at expires_ms itself the timer counts as run out.
  if (birth_registry::nowMs() < timer.expires_ms) {
    setup = KEL_TRY(birth_registry::fromStatus(record.policy.mode == proto::Mode::require_ready, st));
    // The source may still bind its data channel before the timer runs out.
    if (const auto* u = std::get_if<shell_birth::Unavailable>(&setup); u && u->reason == proto::Reason::transport_lost) {
      return {};
    }
  }
  record.phase = shell_birth::Prepared{setup};
  KEL_TRY_VOID_DROP_PATH(daemon_state::commitTookEffect(txn.commit(state), "home broker birth settlement"));
  // Forgotten only after the commit: a failed commit returns above with the timer still tracked,
  // and the birth is tried again after the retry wait.
  tracker.forget(timer.key);
  return {};
}

std::optional<std::int64_t> Broker::birthDeadline() const {
  if (!store_) return std::nullopt;
  shell_birth::Tracker& tracker = store_->births();
  std::optional<std::int64_t> at;
  tracker.mutex.lock();
  for (const auto& t : tracker.timers) {
    if (t && (!at || t->expires_ms < *at)) at = t->expires_ms;
  }
  tracker.mutex.unlock();
  // An expired timer kept by a failed settlement would otherwise give a deadline in the past and
  // wake the loop without pause. With an expiry of 9,000 and a retry at 9,600 the answer is 9,600.
  if (at && *at < birth_retry_at_ms_) at = birth_retry_at_ms_;
  return at;
}

shell_birth::ClaimReply Broker::birthReply(const ClaimCommand& command) {
  auto key = shell_birth::Key::init(command.identity.backing, command.identity.creation_epoch);
  if (!key) return failed(Error::InvalidBirthIdentity);
  // Answered from memory before any transaction is opened, so this query neither reads nor changes
  // the daemon state.
  if (command.kind == ClaimCommand::Kind::refusal) {
    for (const auto& e : refusals_.entries) {
      if (e && shell_birth::Key::eql(e->key, *key)) {
        return ClaimReply{ClaimReply::Refused{static_cast<shell_birth::AgentRefusal>(e->refusal)}, 1};
      }
    }
    return failed(Error::NoBirthRefusal);
  }
  const route::Identity identity{command.identity.backing, command.identity.creation_epoch};
  // The decision runs in a lambda called on the spot, so that every error in it comes out at one
  // place, becomes a failed reply there, and leaves the refusal ledger untouched.
  auto decided = [&]() -> Result<ClaimReply> {
    auto txn = KEL_TRY(daemon_state::begin(home_));
    auto state = txn.read();
    const auto* found = birth_registry::find(state.shell_slots, *key);
    if (!found) return fail(Error::ShellSlotNotFound);
    auto& slot = state.shell_slots[static_cast<std::size_t>(found - state.shell_slots.data())];
    bool changed = false;
    if (!slot.birth) {
      if (command.kind != ClaimCommand::Kind::claim || slot.materialized) return fail(Error::UnsupportedShellBirth);
      if (slot.resurrected_from) return fail(Error::ResurrectHandoffIncomplete);
      shell_birth::Record r;
      r.phase = shell_birth::Prepared{shell_birth::Unavailable{proto::Reason::unsupported}};
      // So far only in the local copy of the state. If the claim fails further down, for example
      // on its release token, nothing is committed and the slot keeps no birth record.
      slot.birth = r;
      changed = true;
    }
    shell_birth::Record& record = *slot.birth;
    auto commit = [&]() -> Result<void> {
      if (!changed) return {};
      return name_refusal::dropPath(daemon_state::commitTookEffect(txn.commit(state), "home broker birth"));
    };
    auto observed = [&]() -> Result<ClaimReply> {
      KEL_TRY_VOID(commit());
      return ClaimReply{ClaimReply::Observed{KEL_TRY(record.envelope())}, 1};
    };
    switch (command.kind) {
      case ClaimCommand::Kind::claim: {
        if (std::holds_alternative<shell_birth::Materialized>(record.phase)) return observed();
        if (command.release_token && slot.release_token != command.release_token) {
          return fail(Error::ShellSlotReleaseTokenMismatch);
        }
        auto* prepared = std::get_if<shell_birth::Prepared>(&record.phase);
        // A birth that is still Pending, or Starting for an earlier claimant, is only reported: a
        // second claim gets no nonce of its own.
        if (!prepared) return observed();
        if (const auto* ready = std::get_if<shell_birth::Ready>(&prepared->setup)) {
          // Opting out gives up the prepared route but not the claim: outside require_ready the
          // code goes on to hand out a nonce.
          if (command.agent_opt_out) {
            prepared->setup = shell_birth::Unavailable{proto::Reason::opted_out};
            changed = true;
          } else if (!ready->matches(status(identity))) {
            // The route moved on since it was prepared. This claim is answered with the stale
            // record instead of a nonce; the next one finds no Ready setup to compare and, outside
            // require_ready, is granted.
            prepared->setup = shell_birth::Unavailable{proto::Reason::stale};
            changed = true;
            return observed();
          }
        }
        if (record.policy.mode == proto::Mode::require_ready &&
            !std::holds_alternative<shell_birth::Ready>(prepared->setup)) {
          return observed();
        }
        shell_birth::Bytes16 nonce;
        io_ctx::randomBytes(nonce.data(), nonce.size());
        KEL_TRY_VOID(record.claim(nonce));
        record.agent_opt_out = command.agent_opt_out;
        changed = true;
        // Committed before the reply, so a claimant never holds a nonce that the stored record
        // does not know.
        KEL_TRY_VOID(commit());
        return ClaimReply{ClaimReply::Claimed{nonce}, 1};
      }
      case ClaimCommand::Kind::no_effect: {
        const auto* starting = std::get_if<shell_birth::Starting>(&record.phase);
        // Only the holder of the nonce can release the claim, and only while the birth is
        // Starting: a repeated release finds it Prepared and is a mismatch. The comparison takes
        // constant time.
        if (!starting || ::sodium_memcmp(starting->claim.data(), command.claim.data(), command.claim.size()) != 0) {
          return fail(Error::ShellBirthClaimMismatch);
        }
        record.phase = shell_birth::Prepared{shell_birth::Unavailable{proto::Reason::start_failed}};
        record.agent_opt_out = false;
        changed = true;
        return observed();
      }
      case ClaimCommand::Kind::observe:
      // Already answered before the transaction; listed so that the switch names each kind.
      case ClaimCommand::Kind::refusal:
        break;
    }
    return observed();
  }();
  if (!decided) return failed(decided.error());
  const bool answered = std::holds_alternative<ClaimReply::Claimed>(decided->outcome) ||
                        std::holds_alternative<ClaimReply::Observed>(decided->outcome);
  // Any answered claim clears the old refusal, including one that was answered with Observed and
  // got no nonce.
  if (answered && command.kind == ClaimCommand::Kind::claim) refusals_.forget(*key);
  if (answered && command.kind == ClaimCommand::Kind::no_effect && command.refusal) {
    refusals_.record(*key, static_cast<std::uint8_t>(*command.refusal));
  }
  return *decided;
}

}  // namespace kel::home_agent_broker
