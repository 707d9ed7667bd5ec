#include "state/birth_registry.h"

#include <time.h>

#include "base/io_ctx.h"

namespace kel::birth_registry {

std::int64_t nowMs() { return io_ctx::systemClock().monotonicMs(); }

Result<void> registerBirth(shell_birth::Tracker& tracker, session_state::ShellSlot& slot,
                           const shell_birth_protocol::Policy& policy) {
  if (slot.birth) {
    const auto& b = *slot.birth;
    if (!std::holds_alternative<shell_birth::Pending>(b.phase) || !(b.policy == policy) ||
        b.handoff == shell_birth::Handoff::required) {
      return std::unexpected(Error::InvalidBirthRecord);
    }
  }
  if (!slot.creation_epoch) return std::unexpected(Error::InvalidBirthIdentity);
  auto key = shell_birth::Key::init(slot.backing_id, *slot.creation_epoch);
  if (!key) return std::unexpected(key.error());
  tracker.mutex.lock();
  std::optional<shell_birth::Timer>* free_timer = nullptr;
  for (auto& t : tracker.timers) {
    if (t && shell_birth::Key::eql(t->key, *key)) {
      tracker.mutex.unlock();
      if (!slot.birth) slot.birth = shell_birth::Record{shell_birth::Pending{}, 1, policy, false, {}};
      return {};
    }
    if (!t && free_timer == nullptr) free_timer = &t;
  }
  if (free_timer == nullptr) {
    tracker.mutex.unlock();
    return std::unexpected(Error::BirthCapacity);
  }
  *free_timer = shell_birth::Timer{nowMs() + kPendingBirthMs, *key};
  ++tracker.count;
  tracker.mutex.unlock();
  if (!slot.birth) slot.birth = shell_birth::Record{shell_birth::Pending{}, 1, policy, false, {}};
  return {};
}

Result<shell_birth::Setup> fromStatus(bool require_ready, const home_route_status::Status& status) {
  using home_route_status::Outcome;
  using shell_birth_protocol::Reason;
  KEL_TRY_VOID(home_route_status::validate(status));
  switch (status.outcome) {
    case Outcome::unavailable: {
      // The route's reasons by name; validate made sure there is one.
      static constexpr Reason kByRouteReason[] = {Reason::disabled,       Reason::opted_out, Reason::unsupported,
                                                  Reason::unknown_backing, Reason::transport_lost,
                                                  Reason::capacity,       Reason::stale,     Reason::denied};
      return shell_birth::Setup{shell_birth::Unavailable{kByRouteReason[static_cast<std::size_t>(*status.reason)]}};
    }
    case Outcome::ready:
      if (auto ready = shell_birth::Ready::ofStatus(status)) return shell_birth::Setup{*ready};
      return fail(Error::InvalidBirthReady);
    case Outcome::admitted:
      return fail(Error::InvalidBirthReady);
    case Outcome::not_applicable:
      if (require_ready) return shell_birth::Setup{shell_birth::Unavailable{Reason::disabled}};
      return shell_birth::Setup{shell_birth::NotApplicable{}};
  }
  return fail(Error::InvalidBirthReady);
}

const session_state::ShellSlot* find(std::span<const session_state::ShellSlot> slots,
                                     const shell_birth::Key& key) {
  for (const auto& s : slots) {
    if (s.backing_id != key.backingText()) continue;
    if (s.creation_epoch && *s.creation_epoch == key.epochText()) return &s;
    return nullptr;
  }
  return nullptr;
}

void cancelUnpublished(shell_birth::Tracker& tracker, const session_state::ShellSlot& slot, Error cause) {
  if (cause == Error::StateDurabilityUnknown || !slot.creation_epoch) return;
  auto key = shell_birth::Key::init(slot.backing_id, *slot.creation_epoch);
  if (key) tracker.forget(*key);
}

void RefusalLedger::record(const shell_birth::Key& key, std::uint8_t refusal) {
  forget(key);
  entries[next] = Entry{key, refusal};
  next = (next + 1) % entries.size();
}

void RefusalLedger::forget(const shell_birth::Key& key) {
  for (auto& e : entries) {
    if (e && shell_birth::Key::eql(e->key, key)) e.reset();
  }
}

}  // namespace kel::birth_registry
