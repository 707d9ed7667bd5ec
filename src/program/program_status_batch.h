// The checkpoint batch scheduler of the program-status broker: which owner's
// checkpoint (or, for a retired owner, removal) the broker's writer takes
// next. Owners wait in ticket order; a batch takes every queued owner that
// is due at once, at most one batch every 250 ms, and an owner that keeps
// committing while still dirty takes part only in every second batch, so
// one chatty surface cannot starve the others.
//
// Touched only under the broker's lock (by its controller). Holds pointers
// to owners, which the broker keeps alive until they are released here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/error.h"
#include "program/program_status_store.h"

namespace kel::program_status_batch {

inline constexpr std::size_t kEntries = 256;
inline constexpr std::int64_t kBatchGapMs = 250;
inline constexpr std::int64_t kCleanupRetryMs = 250;

enum class Operation : std::uint8_t { checkpoint, remove };

struct Entry {
  program_status_store::Owner* owner = nullptr;
  std::optional<std::uint64_t> ticket;
  std::int64_t cleanup_retry_ms = 0;
};

struct Member {
  program_status_store::Owner* owner = nullptr;
  std::uint64_t ticket = 0;
  Operation operation = Operation::checkpoint;
};

class Scheduler {
 public:
  // ProgramBackingBusy when an owner of the same key is attached,
  // ProgramOwnerCapacity when every entry is taken.
  Result<void> attach(program_status_store::Owner* owner);
  void refresh(program_status_store::Owner* owner);
  // True when a batch was begun.
  bool begin(std::int64_t now);
  std::optional<Member> take();
  // True when a removed owner's entry was released (the owner may go).
  bool finish(const Member& member, std::int64_t now, bool success);
  // False while the owner is active, waiting in the batch or held by the writer.
  bool release(program_status_store::Owner* owner);
  std::optional<std::int64_t> nextDue(std::int64_t now) const;

  bool roundOpen() const { return round_open_; }
  bool queued(const program_status_store::Owner* owner) const;

 private:
  Entry* find(const program_status_store::Owner* owner);
  const Entry* find(const program_status_store::Owner* owner) const;
  bool due(const Entry& e, std::int64_t now) const;
  bool waiting(const program_status_store::Owner* owner) const;

  std::array<std::optional<Entry>, kEntries> entries_{};
  std::array<Member, kEntries> members_{};
  std::size_t count_ = 0;
  std::size_t cursor_ = 0;
  std::optional<Member> active_;
  std::uint64_t next_ticket_ = 1;
  std::int64_t next_start_ms_ = 0;
  std::uint64_t starts_ = 0;
  bool round_open_ = false;
};

}  // namespace kel::program_status_batch
