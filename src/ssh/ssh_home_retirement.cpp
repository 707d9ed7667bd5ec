// The retirement permit of a home transport's master (ssh_home_transport.h).
#include <mutex>

#include "base/assert.h"
#include "ssh/ssh_home_transport.h"
#include "ssh/ssh_owned_master.h"
#include "ssh/ssh_owner_wire.h"

namespace kel::ssh {

Result<HomeTransportRecord> homeProofRecord(const HomeRegistry& registry, const HomeSuspension& proof) {
  KEL_TRY_VOID(registry.proved(proof));
  if (proof.slot >= kHomeSlots) return fail(Error::EnrollmentAbsent);
  auto entry = registry.entry(proof.slot);
  if (!entry) return fail(Error::EnrollmentAbsent);
  if (!entry->ssh) return fail(Error::OwnerPurposeConflict);
  return *entry->ssh;
}

Result<std::unique_ptr<HomeRetirement>> HomeRetirement::prepare(MasterOwner* owner, const HomeRegistry& registry,
                                                                HomeSuspensionRef proof, bool owns_owner) {
  KEL_ASSERT(owner != nullptr && proof != nullptr);
  auto expected_record = KEL_TRY(homeProofRecord(registry, *proof));
  if (owner->home_retiring_) return fail(Error::OwnerDisconnectInProgress);
  if (!owner->home_context_) return fail(Error::OwnerPurposeConflict);
  const auto& held = owner->home_context_->record();
  if (held.target.kind != expected_record.target.kind || held.target.account != expected_record.target.account ||
      held.target.home != expected_record.target.home || held.source != expected_record.source ||
      held.destination != expected_record.destination) {
    return fail(Error::OwnerDestinationChanged);
  }
  Pool& pool = owner->pool();
  KEL_TRY_VOID(pool.pinDestination(owner->host(), owner->destination()));
  ControlSocket* socket = KEL_TRY(pool.controlSocketFor(owner->host()));
  auto observed = socket->check();
  std::optional<Digest> expected;
  switch (observed.kind) {
    case control_receipt::Outcome::Kind::verified: expected = observed.instance; break;
    case control_receipt::Outcome::Kind::absent: break;
    default: return fail(Error::MasterUnhealthy);
  }
  if (owner->home_acquired_ && expected && *expected != *owner->home_acquired_) return fail(Error::MasterUnhealthy);

  std::unique_ptr<HomeRetirement> r(new HomeRetirement());
  r->owner_ = owner;
  r->registry_ = &registry;
  r->proof_ = std::move(proof);
  r->expected_ = expected;
  if (owns_owner) r->owned_.reset(owner);
  owner->home_context_->revoke();
  owner->home_retiring_ = true;
  return r;
}

HomeRetirement::~HomeRetirement() {
  proof_.reset();
  owner_->home_retiring_ = false;
  // owned_ (when the retirement was built over an owner of its own) goes
  // after the flag is cleared.
}

Result<void> HomeRetirement::perform(std::int64_t deadline_wall_ms) {
  if (phase_ == Phase::retired) return verifyRetired();
  if (!registry_->proofCurrent(*proof_)) return fail(Error::StaleSuspension);
  Pool& pool = owner_->pool();
  ControlSocket* socket = KEL_TRY(pool.controlSocketFor(owner_->host()));
  auto observed = socket->check();
  switch (observed.kind) {
    case control_receipt::Outcome::Kind::verified:
      if (!expected_ || *expected_ != observed.instance) return fail(Error::MasterUnhealthy);
      break;
    case control_receipt::Outcome::Kind::absent: break;
    default: return fail(Error::MasterUnhealthy);
  }
  pool.operation_deadline = io_ctx::MonotonicMs(ssh_owner_wire::fromWall(deadline_wall_ms));
  pool.decline_cold_wake = false;
  KEL_TRY_VOID(pool.teardown(owner_->host()));
  owner_->home_acquired_.reset();
  phase_ = Phase::retired;
  proof_.reset();
  return {};
}

Result<void> HomeRetirement::verifyRetired() {
  if (phase_ != Phase::retired) return fail(Error::RetirementIncomplete);
  Pool& pool = owner_->pool();
  {
    std::lock_guard l(pool.mutex);
    if (pool.masters.contains(owner_->host())) return fail(Error::MasterUnhealthy);
  }
  ControlSocket* socket = KEL_TRY(pool.controlSocketFor(owner_->host()));
  if (socket->check().kind != control_receipt::Outcome::Kind::absent) return fail(Error::MasterUnhealthy);
  return {};
}

}  // namespace kel::ssh
