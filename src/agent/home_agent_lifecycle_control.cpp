// The owner service's end of the lifecycle protocol: each request applied to
// the source configuration, the installation and the source runtime.
#include <unistd.h>

#include "agent/home_agent_custody.h"
#include "agent/home_agent_installation.h"
#include "agent/home_agent_lifecycle.h"
#include "agent/home_agent_runtime.h"
#include "base/log.h"
#include "base/posix_compat.h"

namespace kel::home_agent_lifecycle {

namespace {

constexpr auto log = log::scoped("ssh_owner");
namespace cfg = home_agent_config;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// clang 16 (the fuzz build) deduces an aggregate's arguments only from a guide.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

Outcome resumeOutcome(home_agent_runtime::Resume resume) {
  switch (resume) {
    case home_agent_runtime::Resume::unchanged: return Unchanged{};
    case home_agent_runtime::Resume::changed: return Changed{};
    case home_agent_runtime::Resume::pending: return Pending{PendingReason::resume};
  }
  return Unchanged{};
}

}  // namespace

Outcome outcomeOf(Error error) {
  const std::string name(errorName(error));
  switch (error) {
    case Error::EnrollmentRevisionConflict:
    case Error::TargetIdentityConflict:
    case Error::SourceConflict:
    case Error::SourceIdentityConflict:
    case Error::HomeResumeInFlight:
    case Error::HomeConfigurationConflict: return Conflict{name};
    case Error::AgentDisabled:
    case Error::InvalidEnrollment:
    case Error::SourceRuntimeDisabled:
    case Error::EnrollmentExcluded:
    case Error::SourceDisabled:
    case Error::TransportNotRetired:
    case Error::EnrollmentCapacity:
    case Error::EnrollmentNotSuspended:
    case Error::EnrollmentAbsent: return Refused{name};
    case Error::HomeSetupPending: return Pending{PendingReason::setup};
    case Error::HomeAcquirePending: return Pending{PendingReason::acquisition};
    case Error::HomeRetirementPending: return Pending{PendingReason::retirement};
    default: return Failed{name};
  }
}

Control::Control(cfg::Registry& registry, int wake_fd, ssh_master_owner::HomeServices& services, std::uint64_t epoch)
    : registry_(registry),
      wake_fd_(wake_fd),
      custody_(std::make_unique<home_agent_custody::Table>(registry, wake_fd, services, epoch)) {
  if (registry_.enabled()) startRuntime();
}

Control::~Control() = default;

void Control::startRuntime() {
  runtime_.reset();
  unavailable_.reset();
  auto rt = home_agent_runtime::Runtime::init(registry_, wake_fd_, custody_.get());
  if (!rt) {
    unavailable_ = rt.error();
    log.warn("home source state=unavailable cause={}", errorName(rt.error()));
    return;
  }
  runtime_ = std::move(*rt);
}

void Control::tick(std::int64_t now_ms) {
  custody_->poll();
  if (runtime_) runtime_->tick(now_ms);
}

std::optional<std::int64_t> Control::deadline() const {
  std::optional<std::int64_t> at = runtime_ ? runtime_->deadline() : std::nullopt;
  if (auto idle = custody_->deadline()) at = at ? std::min(*at, *idle) : *idle;
  return at;
}

void Control::descriptors(std::vector<pollfd>& out) const {
  if (runtime_) runtime_->descriptors(out);
}

cfg::Closure Control::closure() {
  return cfg::Closure{[this](Slot slot) -> Result<void> {
                        if (runtime_) return runtime_->close(slot);
                        custody_->close(slot);
                        return {};
                      },
                      [this](Slot slot) -> Result<void> { return custody_->releaseAll(slot); }};
}

Inspection Control::inspect(std::optional<Slot> slot) const {
  if (registry_.publicationUnknown()) return InspectionUnavailable{std::string(errorName(Error::PublicationUnknown))};
  Available a;
  a.revision = registry_.revision();
  a.enabled = registry_.enabled();
  a.identity = registry_.identity();
  for (std::size_t i = 0; i < cfg::kSlots; ++i) a.slots[i] = registry_.entry(static_cast<Slot>(i)) != nullptr;
  if (unavailable_) {
    a.runtime = RuntimeUnavailable{std::string(errorName(*unavailable_))};
  } else if (runtime_) {
    a.runtime = RuntimeActive{};
  } else {
    a.runtime = RuntimeDisabled{};
  }
  if (slot && *slot < cfg::kSlots) {
    if (const cfg::Entry* entry = registry_.entry(*slot)) {
      a.selected = Selected{*slot, *entry, registry_.eligible(*slot), CustodyAbsent{}};
      if (auto restoring = custody_->snapshot(*slot)) {
        a.selected->custody = CustodyRestoring{static_cast<RestoringPhase>(*restoring)};
      } else if (auto live = custody_->live(*slot)) {
        a.selected->custody = CustodyLive{{live->registration.owner_epoch, live->registration.id},
                                          live->owner_epoch,
                                          live->generation,
                                          live->wake_use,
                                          live->data_use,
                                          static_cast<CustodyPhase>(live->phase),
                                          live->idle_deadline_ms};
      }
      if (runtime_) a.runtime = RuntimeActive{runtime_->inspect(*slot)};
    }
  }
  return a;
}

Reply Control::handle(std::string_view bytes) {
  auto request = parseRequest(bytes);
  if (!request) return Reply{1, 0, Refused{std::string(errorName(request.error()))}, inspect(std::nullopt)};
  const auto slot = request->slot();
  Inspection before = inspect(slot);
  if (const auto* u = std::get_if<InspectionUnavailable>(&before)) {
    return Reply{1, request->request_id, Failed{u->reason}, std::move(before)};
  }
  Outcome outcome = apply(*request);
  return Reply{1, request->request_id, std::move(outcome), inspect(slot)};
}

Outcome Control::apply(const Request& request) {
  const std::uint64_t before = registry_.revision();
  auto generic = [&]() -> Outcome {
    if (registry_.revision() != before) return Changed{};
    return Unchanged{};
  };
  auto active = [&]() -> Result<home_agent_runtime::Runtime*> {
    if (unavailable_) return fail(*unavailable_);
    if (!runtime_) return fail(Error::SourceRuntimeDisabled);
    return runtime_.get();
  };
  auto done = [&](Result<void> r) -> Outcome { return r ? generic() : outcomeOf(r.error()); };
  return std::visit(
      Overloaded{
          [&](const Inspect& c) -> Outcome {
            if (c.slot && (*c.slot >= cfg::kSlots || !registry_.entry(*c.slot))) return outcomeOf(Error::EnrollmentAbsent);
            return generic();
          },
          [&](const Enable& c) -> Outcome { return done(enable(c)); },
          [&](const Disable& c) -> Outcome {
            auto r = registry_.disable(c.expected_revision, closure());
            if (!r) return outcomeOf(r.error());
            runtime_.reset();
            unavailable_.reset();
            return generic();
          },
          [&](const Exclude& c) -> Outcome {
            if (c.excluded || !runtime_) {
              auto r = registry_.exclude(c.expected_revision, c.slot, c.excluded, closure());
              return r ? generic() : outcomeOf(r.error());
            }
            // Included again: the runtime starts the target afresh.
            if (auto r = registry_.checkRevision(c.expected_revision); !r) return outcomeOf(r.error());
            const cfg::Entry* entry = c.slot < cfg::kSlots ? registry_.entry(c.slot) : nullptr;
            if (!entry) return outcomeOf(Error::EnrollmentAbsent);
            if (!entry->excluded) return generic();
            if (auto r = runtime_->close(c.slot); !r) return outcomeOf(r.error());
            auto r = registry_.exclude(c.expected_revision, c.slot, false, runtime_->closure());
            if (!r) return outcomeOf(r.error());
            runtime_->reset(c.slot);
            return generic();
          },
          [&](const Enroll& c) -> Outcome {
            auto r = enroll(c);
            return r ? *r : outcomeOf(r.error());
          },
          [&](const Suspend& c) -> Outcome {
            if (!registry_.entry(c.intent.slot)) return outcomeOf(Error::EnrollmentAbsent);
            auto proof = registry_.suspendTarget(c.intent.expected_revision, c.intent.slot, closure());
            return proof ? generic() : outcomeOf(proof.error());
          },
          [&](const Retire& c) -> Outcome {
            const cfg::Entry* entry = registry_.entry(c.intent.slot);
            if (!entry) return outcomeOf(Error::EnrollmentAbsent);
            if (entry->lifecycle == cfg::Lifecycle::active) return outcomeOf(Error::EnrollmentNotSuspended);
            auto proof = registry_.suspendTarget(c.intent.expected_revision, c.intent.slot, closure());
            if (!proof) return outcomeOf(proof.error());
            // A local target has no master to retire; an SSH target's is
            // retired by a custody work while the request answers pending.
            auto r = registry_.retire(*proof, [&](Slot slot, const cfg::Entry& e) -> Result<void> {
              if (e.transport.local()) return {};
              return custody_->retire(slot, *proof);
            });
            return r ? generic() : outcomeOf(r.error());
          },
          [&](const Up& c) -> Outcome {
            auto r = up(c);
            return r ? *r : outcomeOf(r.error());
          },
          [&](const Resume& c) -> Outcome {
            auto rt = active();
            if (!rt) return outcomeOf(rt.error());
            if (auto k = registry_.checkRevision(c.expected_revision); !k) return outcomeOf(k.error());
            auto r = (*rt)->beginResume(c.expected_revision, c.slot, c.transport,
                                        home_agent_runtime::Resolution::recorded, forget());
            return r ? resumeOutcome(*r) : outcomeOf(r.error());
          },
      },
      request.command);
}

Result<void> Control::enable(const Enable& c) {
  KEL_TRY_VOID(registry_.checkRevision(c.expected_revision));
  if (registry_.enabled() && runtime_) return {};
  home_agent_installation::Identity identity;
  {
    auto loaded = home_agent_installation::Installation::load(registry_.home());
    if (!loaded && loaded.error() == Error::FileNotFound) {
      if (registry_.identity()) return fail(Error::FileNotFound);
      loaded = home_agent_installation::Installation::create(registry_.home());
    }
    if (!loaded) return fail(loaded.error());
    identity = (*loaded)->identity();
  }
  KEL_TRY_VOID(registry_.enable(c.expected_revision, cfg::Identity{identity.source, identity.public_key}));
  startRuntime();
  if (unavailable_) return fail(*unavailable_);
  return {};
}

Result<Outcome> Control::enroll(const Enroll& c) {
  if (unavailable_) return fail(*unavailable_);
  if (!runtime_) return fail(Error::SourceRuntimeDisabled);
  auto& rt = *runtime_;
  if (const auto* ssh = std::get_if<cfg::SshRecord>(&c.transport.value)) {
    if (ssh->provider_reference != rt.holder().path()) return fail(Error::SourceIdentityConflict);
  } else {
    KEL_TRY_VOID(rt.checkLocal(c.transport.target()));
  }
  const Slot slot = KEL_TRY(registry_.prepareEnrollment(c.expected_revision, c.transport, c.home_selector, c.target,
                                                         closure()));
  if (registry_.revision() != c.expected_revision) rt.reset(slot);
  const cfg::Entry* entry = registry_.entry(slot);
  if (!entry) return fail(Error::EnrollmentAbsent);
  if (std::holds_alternative<cfg::Confirmed>(entry->enrollment)) return Outcome{Unchanged{}};
  if (rt.phase(slot) == home_agent_runtime::Phase::held) {
    KEL_TRY_VOID(rt.close(slot));
    rt.reset(slot);
  }
  rt.allowEnrollment(slot);
  return Outcome{Pending{PendingReason::enrollment}};
}

Result<Outcome> Control::up(const Up& c) {
  if (unavailable_) return fail(*unavailable_);
  if (!runtime_) return fail(Error::SourceRuntimeDisabled);
  KEL_TRY_VOID(registry_.checkRevision(c.intent.expected_revision));
  const cfg::Entry* entry = c.intent.slot < cfg::kSlots ? registry_.entry(c.intent.slot) : nullptr;
  if (!entry) return fail(Error::EnrollmentAbsent);
  if (entry->excluded) return fail(Error::EnrollmentExcluded);
  const cfg::Transport candidate = entry->transport;
  return resumeOutcome(KEL_TRY(runtime_->beginResume(c.intent.expected_revision, c.intent.slot, candidate,
                                                     home_agent_runtime::Resolution::current, forget())));
}

std::function<Result<void>(Slot)> Control::forget() {
  return [this](Slot slot) { return custody_->forget(slot); };
}

}  // namespace kel::home_agent_lifecycle
