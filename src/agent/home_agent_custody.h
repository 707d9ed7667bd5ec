// The source side's record of the OpenSSH masters its SSH targets are
// reached through, one slot per target slot of the source configuration.
//
// A live entry is what the runtime registered for a slot: the resolved
// transport's context, the master owner built for it, the uses the wake
// and data streams hold, and the acquisition that establishes (or reuses)
// the master on a work thread. A new use always starts a fresh
// acquisition; the table's generation rises exactly when a different
// master instance starts serving a target, so stream holders notice a
// replaced master. A closed entry refuses new uses; once its last use is
// released it is retired after 60,000 ms idle, when the source no longer
// serves its slot or the operator suspended it. The destination's barrier
// (the owner service's revocation marker) is read at registration, and a
// use requested after it moved is refused; each use is also held in the
// owner service's use table, and a retirement the lifecycle asks for
// revokes the barrier before its work starts, so no registration made
// before it works any more.
//
// A restoring entry is what a retirement leaves. When `down` retires an SSH
// target whose master this table holds no live entry for (a master left by
// an earlier daemon, or one never acquired), the table builds an owner of
// its own for the recorded transport, prepares the retirement permit under
// the slot's suspension proof and tears the master down on a thread of its
// own; a live entry's master is retired the same way through its own owner.
// The lifecycle request answers "pending" until the work is done and the
// master is proved gone, then the configuration commits "retired". An
// entry is dropped once its slot is active again or gone.
//
// The owner service's loop thread calls every operation; a work runs on its
// own thread, touches only its own record, hands its result over through an
// atomic flag and writes a byte to the loop's wake pipe.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "agent/home_agent_config.h"
#include "agent_gate/agent_gate.h"
#include "agent_gate/home_agent_wire.h"
#include "base/error.h"
#include "base/io_ctx.h"
#include "base/thread_start.h"
#include "daemon_ssh/ssh_master_owner.h"
#include "ssh/ssh_home_transport.h"
#include "ssh/ssh_owned_master.h"

namespace kel::home_agent_custody {

using Slot = home_agent_config::Slot;

inline constexpr std::int64_t kRetireMs = 5000;
inline constexpr std::int64_t kIdleMs = 60000;
inline constexpr std::int64_t kOwnerInitMs = 5000;

using home_agent_config::configRecord;
using home_agent_config::homeRecord;

// The source configuration as a retirement permit sees it, for one
// suspension proof that it keeps while the permit lives.
class RegistryView : public ssh::HomeRegistry {
 public:
  RegistryView(const home_agent_config::Registry& registry, home_agent_config::Suspension proof)
      : registry_(registry), proof_(std::move(proof)) {}
  std::string_view home() const override { return registry_.home(); }
  std::optional<ssh::HomeSlotEntry> entry(std::uint8_t slot) const override;
  bool eligible(std::uint8_t slot) const override { return registry_.eligible(slot); }
  Result<void> checkRecovery(std::uint8_t slot, const ssh::HomeTransportRecord& record) const override;
  Result<void> proved(const ssh::HomeSuspension& proof) const override;
  // Any thread.
  bool proofCurrent(const ssh::HomeSuspension& proof) const override;

 private:
  bool names(const ssh::HomeSuspension& proof) const {
    return proof_ && proof.slot == proof_->slot && proof.revision == proof_->revision;
  }
  const home_agent_config::Registry& registry_;
  home_agent_config::Suspension proof_;
};

enum class Restoring : std::uint8_t { retiring, retired, failed };

struct Registration {
  std::uint64_t owner_epoch = 0;
  std::uint64_t id = 0;
  bool operator==(const Registration&) const = default;
};
enum class LivePhase : std::uint8_t { idle, acquiring, ready, failed, closed, retiring, retired };

// A live entry as the runtime and the lifecycle inspection see it.
struct Inspection {
  Registration registration;
  std::uint64_t owner_epoch = 0;
  std::uint64_t generation = 0;
  std::optional<std::int64_t> idle_deadline_ms;
  bool wake_use = false;
  bool data_use = false;
  bool closed = false;
  LivePhase phase = LivePhase::idle;
  std::optional<Error> failure;  // phase failed
};

class Table {
 public:
  // `services` and `epoch`: the owner service's barrier and use calls, and
  // its epoch, stamped into every registration.
  Table(home_agent_config::Registry& registry, int wake_fd, ssh_master_owner::HomeServices& services,
        std::uint64_t epoch);
  // Cancels and joins every running work (each bounded by its deadline).
  ~Table();
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // ---- live entries, for the runtime ----
  // The slot's master for a resolved transport: the registration of the
  // entry that serves it (unchanged while open for the same destination and
  // revision). The registry's recovery check, EnrollmentAbsent,
  // EnrollmentSuspended (restoring), OwnerDestinationChanged,
  // HomeUsesActive, HomeRetirementPending, HomeAcquirePending,
  // EnrollmentRevoked, the barrier's errors, CounterExhausted.
  Result<Registration> registerContext(Slot slot, ssh::HomeContextRef context);
  // Takes a use for a stream and makes sure the master is being acquired:
  // OwnerDisconnected (unknown registration, moved barrier),
  // EnrollmentSuspended, AdmissionDeadline, SourceConflict, the
  // acquisition's start errors.
  Result<void> request(const Registration& registration, home_agent_wire::Purpose purpose,
                       std::int64_t deadline_wall_ms);
  // A fresh acquisition for an entry that holds a use.
  Result<void> refresh(const Registration& registration, std::int64_t deadline_wall_ms);
  // The ready master's receipt: OwnerDisconnected, EnrollmentSuspended,
  // HomeTransportNotAcquired, the owner's errors.
  Result<ssh::HomeReceipt> receipt(const Registration& registration);
  void releaseHeld(Slot slot, home_agent_wire::Purpose purpose);
  // Both uses; an acquisition no use needs is cancelled.
  void release(Slot slot);
  // Both uses of a closed entry: HomeAcquirePending while an acquisition
  // runs, CounterExhausted when the last one ran out of generations.
  Result<void> releaseAll(Slot slot);
  // No new use is admitted; the context is revoked and an acquisition
  // cancelled.
  void close(Slot slot);
  Result<Inspection> inspect(const Registration& registration) const;
  // HomeTransportNotAcquired without a live entry.
  Result<Registration> currentRegistration(Slot slot) const;
  std::optional<Inspection> live(Slot slot) const;
  // The earliest idle deadline (monotonic) of the live entries.
  std::optional<std::int64_t> deadline() const;

  // ---- retirement, for the lifecycle ----
  // The retirement step of a suspended SSH entry: success once its master is
  // retired and proved gone; HomeRetirementPending while the work runs (one
  // is started when none ran or the last one failed); a live entry must be
  // closed with no use (HomeUsesActive) and not acquiring
  // (HomeAcquirePending); the permit's errors.
  Result<void> retire(Slot slot, const home_agent_config::Suspension& proof);
  // Before a retired target's transport is resumed: its retirement must be
  // done and proved (HomeRetirementPending otherwise, the permit's proof
  // errors); the entry is dropped.
  Result<void> forget(Slot slot);
  // Collects finished works, retires idle closed entries and drops
  // restoring entries whose slot is active again or free.
  void poll();
  std::optional<Restoring> snapshot(Slot slot) const;
  // The monotonic milliseconds the idle deadlines are kept on; a fixture
  // may give its own clock with the same meaning. Defined in test builds
  // only, where tests set it.
  void setClock(std::function<std::int64_t()> clock);

 private:
  struct Work {
    enum class Kind : std::uint8_t { acquire, retire };
    Kind kind = Kind::retire;
    // acquire
    ssh::MasterOwner* owner = nullptr;
    ssh::HomeContextRef context;
    agent_gate::AgentGate* gate = nullptr;
    std::atomic<std::uint32_t> cancel{0};
    Result<ssh::MasterOwner::Acquired> acquired = fail(Error::Unexpected);
    // retire
    std::unique_ptr<RegistryView> view;
    std::unique_ptr<ssh::HomeRetirement> permit;
    Result<void> result = fail(Error::Unexpected);

    std::int64_t deadline_wall_ms = 0;
    int wake_fd = -1;
    std::atomic<bool> done{false};
    thread_start::Thread thread;
    bool finished() const { return done.load(std::memory_order_acquire); }
  };
  struct Entry {
    Restoring state = Restoring::retiring;
    std::unique_ptr<Work> work;
    std::optional<Error> failure;
  };
  struct Live {
    Registration registration;
    ssh::HomeContextRef context;
    std::unique_ptr<ssh::MasterOwner> owner;
    std::uint64_t target_revision = 0;
    std::uint64_t generation = 0;
    std::uint64_t barrier = 0;
    LivePhase phase = LivePhase::idle;
    std::optional<Error> failure;
    std::optional<std::int64_t> idle_deadline;
    std::optional<ssh::Digest> last_instance;
    std::array<bool, 2> uses{};
    bool closed = false;
    // An acquisition, or a retirement (kept once retired: its permit
    // proves the retirement later).
    std::unique_ptr<Work> work;
  };
  void finish(Entry& entry);
  Result<void> start(Slot slot, const home_agent_config::Suspension& proof);
  Result<void> startWork(std::unique_ptr<Work>& slot_work, std::unique_ptr<Work> work);
  Result<Live*> lookup(const Registration& registration);
  Result<const Live*> lookup(const Registration& registration) const;
  Result<void> acquire(Live& live, std::int64_t deadline_wall_ms);
  void finishAcquire(Live& live);
  void finishRetirement(Slot slot, Live& live);
  // `revoke`: the lifecycle's retirement revokes the destination's barrier
  // once the permit is prepared; an idle one does not.
  Result<void> retireLive(Slot slot, Live& live, const home_agent_config::Suspension& proof, bool revoke);
  // The proof an idle retirement runs under: the slot is not served by the
  // source's policy, or the operator suspended it.
  Result<home_agent_config::Suspension> idleProof(Slot slot, const home_agent_config::Entry& entry);
  ssh_master_owner::HomeUse useOf(Slot slot, const Live& live, home_agent_wire::Purpose purpose) const;
  Slot slotOf(const Live& live) const;
  Result<std::uint64_t> readBarrier(const ssh::Digest& destination) const;
  static Inspection inspectionOf(const Live& live, std::uint64_t epoch);

  home_agent_config::Registry& registry_;
  ssh_master_owner::HomeServices& services_;
  int wake_fd_ = -1;
  std::uint64_t epoch_ = 0;
  std::uint64_t serial_ = 0;
  std::uint64_t generation_ = 0;
  std::shared_ptr<agent_gate::AgentGate> gate_;
  std::string gate_provider_;
  std::array<std::optional<Entry>, home_agent_config::kSlots> entries_;
  std::array<std::unique_ptr<Live>, home_agent_config::kSlots> live_;
  std::function<std::int64_t()> clock_ = [] { return io_ctx::systemClock().monotonicMs(); };
};

}  // namespace kel::home_agent_custody
