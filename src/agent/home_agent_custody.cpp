#include "agent/home_agent_custody.h"

#include <unistd.h>

#include <system_error>

#include "base/io_ctx.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "ssh/ssh_owned_master.h"

namespace kel::home_agent_custody {

namespace {

constexpr auto log = log::scoped("home_agent");
namespace cfg = home_agent_config;

}  // namespace

cfg::SshRecord configRecord(const ssh::HomeTransportRecord& r) {
  cfg::SshRecord out;
  out.version = r.version;
  if (r.creator) {
    out.creator = cfg::Creator{r.creator->path, r.creator->device, r.creator->inode,
                               static_cast<std::int64_t>(r.creator->ctime_ns)};
  }
  out.source = r.source;
  out.target = r.target;
  out.host = r.host;
  out.provider_reference = r.provider_reference;
  out.endpoint = cfg::Endpoint{r.endpoint.user, r.endpoint.hostname, r.endpoint.port};
  out.destination = r.destination;
  return out;
}

ssh::HomeTransportRecord homeRecord(const cfg::SshRecord& r) {
  ssh::HomeTransportRecord out;
  if (r.creator) {
    out.creator = ssh_executable::Image{r.creator->ctime_ns, r.creator->path, r.creator->device, r.creator->inode};
  }
  out.target = r.target;
  out.host = r.host;
  out.provider_reference = r.provider_reference;
  out.endpoint = ssh::HomeEndpoint{r.endpoint.user, r.endpoint.hostname, r.endpoint.port};
  out.version = r.version;
  out.source = r.source;
  out.destination = r.destination;
  return out;
}

// ---- the registry view ------------------------------------------------------------------

std::optional<ssh::HomeSlotEntry> RegistryView::entry(std::uint8_t slot) const {
  const cfg::Entry* e = registry_.entry(slot);
  if (!e) return std::nullopt;
  ssh::HomeSlotEntry out;
  out.target_revision = e->target_revision;
  if (const auto* s = std::get_if<cfg::SshRecord>(&e->transport.value)) out.ssh = homeRecord(*s);
  return out;
}

Result<void> RegistryView::checkRecovery(std::uint8_t slot, const ssh::HomeTransportRecord& record) const {
  return registry_.checkRecovery(slot, cfg::Transport{configRecord(record)});
}

Result<void> RegistryView::proved(const ssh::HomeSuspension& proof) const {
  if (!names(proof)) return fail(Error::StaleSuspension);
  if (auto slot = registry_.proved(proof_); !slot) return fail(slot.error());
  return {};
}

bool RegistryView::proofCurrent(const ssh::HomeSuspension& proof) const {
  return names(proof) && registry_.proofCurrent(proof_);
}

// ---- the table ----------------------------------------------------------------------------

Table::~Table() {
  for (auto& e : entries_)
    if (e && e->work && e->work->thread.joinable()) e->work->thread.join();
}

void Table::finish(Entry& entry) {
  if (entry.state != Restoring::retiring || !entry.work || !entry.work->done.load(std::memory_order_acquire)) return;
  entry.work->thread.join();
  if (entry.work->result) {
    entry.state = Restoring::retired;
    entry.failure.reset();
    return;  // the permit stays: it proves the retirement later
  }
  entry.state = Restoring::failed;
  entry.failure = entry.work->result.error();
  entry.work.reset();
}

Result<void> Table::start(Slot slot, const cfg::Suspension& proof) {
  const cfg::Entry* e = registry_.entry(slot);
  if (!e) return fail(Error::EnrollmentAbsent);
  if (e->transport.local()) return fail(Error::OwnerPurposeConflict);
  auto work = std::make_unique<Work>();
  work->view = std::make_unique<RegistryView>(registry_, proof);
  work->deadline_wall_ms = io_ctx::milliTimestamp() + kRetireMs;
  work->wake_fd = wake_fd_;
  auto ssh_proof = std::make_shared<const ssh::HomeSuspension>(ssh::HomeSuspension{slot, proof->revision});
  work->permit = KEL_TRY(ssh::MasterOwner::restoreHomeRetirement(ssh::HomeClaim{registry_.home(), ::getpid()},
                                                                 *work->view, ssh_proof, work->deadline_wall_ms));
  Work* w = work.get();
  try {
    w->thread = std::thread([w] {
      w->result = w->permit->perform(w->deadline_wall_ms);
      w->done.store(true, std::memory_order_release);
      if (w->wake_fd >= 0) posix_compat::wakeNonblockingPipe(w->wake_fd);
    });
  } catch (const std::system_error&) {
    return fail(Error::SystemResources);
  }
  entries_[slot] = Entry{Restoring::retiring, std::move(work), std::nullopt};
  return {};
}

Result<void> Table::retire(Slot slot, const cfg::Suspension& proof) {
  if (slot >= entries_.size()) return fail(Error::EnrollmentAbsent);
  if (auto& e = entries_[slot]) {
    finish(*e);
    switch (e->state) {
      case Restoring::retiring: return fail(Error::HomeRetirementPending);
      case Restoring::retired: return e->work->permit->verifyRetired();
      case Restoring::failed: break;  // a fresh attempt below
    }
  }
  KEL_TRY_VOID(start(slot, proof));
  return fail(Error::HomeRetirementPending);
}

Result<void> Table::forget(Slot slot) {
  if (slot >= entries_.size() || !entries_[slot]) return {};
  Entry& e = *entries_[slot];
  finish(e);
  if (e.state != Restoring::retired) return fail(Error::HomeRetirementPending);
  KEL_TRY_VOID(e.work->permit->verifyRetired());
  entries_[slot].reset();
  return {};
}

void Table::poll() {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    auto& e = entries_[i];
    if (!e) continue;
    if (e->state == Restoring::retiring) {
      finish(*e);
      if (e->state == Restoring::failed) {
        log.warn("home source slot={} state=retirement-failed cause={}", i, errorName(*e->failure));
      }
    }
    if (e->state == Restoring::retiring) continue;
    const cfg::Entry* entry = registry_.entry(static_cast<Slot>(i));
    if (!entry || entry->lifecycle == cfg::Lifecycle::active) e.reset();
  }
}

std::optional<Restoring> Table::snapshot(Slot slot) const {
  if (slot >= entries_.size() || !entries_[slot]) return std::nullopt;
  const Entry& e = *entries_[slot];
  if (e.state == Restoring::retiring && e.work && e.work->done.load(std::memory_order_acquire)) {
    return e.work->result ? Restoring::retired : Restoring::failed;
  }
  return e.state;
}

}  // namespace kel::home_agent_custody
