// The source side's record of the OpenSSH masters its SSH targets are
// reached through, one slot per target slot of the source configuration.
//
// Built so far: the entries a retirement leaves (restoring). When `down`
// retires an SSH target whose master this table holds no live entry for
// (a master left by an earlier daemon, or one never acquired), the table
// builds an owner of its own for the recorded transport, prepares the
// retirement permit under the slot's suspension proof and tears the master
// down on a thread of its own; the lifecycle request answers "pending"
// until the work is done and the master is proved gone, then the
// configuration commits "retired". An entry is dropped once its slot is
// active again or gone.
//
// Not built yet: live entries (registering a target's master, acquiring it
// for the wake and data streams, receipts, idle retirement).
//
// The owner service's loop thread calls every operation; a work runs on its
// own thread, touches only its own record, hands its result over through an
// atomic flag and writes a byte to the loop's wake pipe.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "agent/home_agent_config.h"
#include "base/error.h"
#include "ssh/ssh_home_transport.h"

namespace kel::home_agent_custody {

using Slot = home_agent_config::Slot;

inline constexpr std::int64_t kRetireMs = 5000;

// The SSH owner service's home transport record of an SSH entry, and back.
ssh::HomeTransportRecord homeRecord(const home_agent_config::SshRecord& record);
home_agent_config::SshRecord configRecord(const ssh::HomeTransportRecord& record);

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

class Table {
 public:
  Table(const home_agent_config::Registry& registry, int wake_fd) : registry_(registry), wake_fd_(wake_fd) {}
  // Joins every running work (each bounded by its 5,000 ms deadline).
  ~Table();
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // The retirement step of a suspended SSH entry: success once its master is
  // retired and proved gone; HomeRetirementPending while the work runs (one
  // is started when none ran or the last one failed); the permit's errors.
  Result<void> retire(Slot slot, const home_agent_config::Suspension& proof);
  // Before a retired target's transport is resumed: its retirement must be
  // done and proved (HomeRetirementPending otherwise, the permit's proof
  // errors); the entry is dropped.
  Result<void> forget(Slot slot);
  // Collects finished works and drops entries whose slot is active again
  // or free.
  void poll();
  std::optional<Restoring> snapshot(Slot slot) const;

 private:
  struct Work {
    std::unique_ptr<RegistryView> view;
    std::unique_ptr<ssh::HomeRetirement> permit;
    std::int64_t deadline_wall_ms = 0;
    int wake_fd = -1;
    Result<void> result = fail(Error::Unexpected);
    std::atomic<bool> done{false};
    std::thread thread;
  };
  struct Entry {
    Restoring state = Restoring::retiring;
    std::unique_ptr<Work> work;
    std::optional<Error> failure;
  };
  void finish(Entry& entry);
  Result<void> start(Slot slot, const home_agent_config::Suspension& proof);

  const home_agent_config::Registry& registry_;
  int wake_fd_ = -1;
  std::array<std::optional<Entry>, home_agent_config::kSlots> entries_;
};

}  // namespace kel::home_agent_custody
