// The daemon's program-status broker: the single authority on the program
// status of every surface (a shell's backing id). Session hosts publish
// their table snapshots over RPC (program_status_wire.h); the broker proves
// each publish came from the live session host of the surface it names,
// keeps one owner per surface (at most 256) with the snapshot readers are
// shown and the one durably checkpointed (program_status_store.h), answers
// with a receipt of how far the sequence got, serves reads, and retires a
// surface once its shell is gone, removing its checkpoint.
//
// Sender proof: the roster must call the key's backing materialized; the
// broker then probes "<home>/dod/<key>" itself (program_status_probe.h) and
// requires the process that answered to be the process that published
// (the publish connection's peer pid), the answer's table instance to be
// the published one, and no death journaled for the key.
//
// At start the checkpoint directory is scanned once: a checkpoint whose key
// matches its name is adopted (shown only after its publisher is proven
// again), one that does not is moved to "quarantine/<digest>/checkpoint.
// <broker instance>.<n>", names that attribute to no key are left where
// they are, and nothing is deleted.
//
// Threads: RPC workers call serve, read and mark (each request is proven
// and answered on its worker, within its reply deadline); one maintenance
// thread retries failed checkpoints (250 ms doubling to 30 s, logged once
// per failure streak), removes retired surfaces' files and polls the deaths
// journal every 250 ms; the roster store's observer calls retire. One mutex
// guards the owners; checkpoint files are written under a second one, never
// while the first is held.
//
// Not done here yet: the controller's non-blocking reply slots, the batch
// scheduler, the periodic rescan and refresh probes of adopted checkpoints.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "program/program_status.h"
#include "program/program_status_evidence.h"
#include "program/program_status_store.h"
#include "program/program_status_wire.h"
#include "state/session_state.h"

namespace kel::program_status_broker {

// What the roster says of a backing id.
using Verdict = program_status_evidence::Verdict;

inline constexpr std::size_t kOwnersMax = 256;
inline constexpr std::int64_t kDeadlineMaxMs = 900;
inline constexpr std::int64_t kFallbackMs = 750;
inline constexpr std::int64_t kProofMaxMs = 700;
inline constexpr std::int64_t kObserveMs = 250;
inline constexpr std::int64_t kRetryMinMs = 250;
inline constexpr std::int64_t kRetryMaxMs = 30000;

struct Read {
  enum class Kind : std::uint8_t { absent = 0, unavailable = 1, available = 2 };
  Kind kind = Kind::unavailable;
  program_status::Snapshot snapshot;  // available only
};

struct Config {
  std::string home;
  std::function<Verdict(std::string_view key)> verdict;
  session_state::StateWriteOps ops = session_state::defaultWriteOps();
  // Told, with no broker lock held, when a committed snapshot of `key`
  // newly needs someone (its lead became blocked or error, or changed while
  // it was); none: no wakes.
  std::function<void(std::string_view key, const program_status::Snapshot& snapshot)> wake;
};

class Broker {
 public:
  // Opens the checkpoint directory and runs the start-time scans.
  static Result<std::unique_ptr<Broker>> create(Config config);
  ~Broker();  // stops the thread
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  Result<void> start();
  void stop();

  const std::string& instance() const { return instance_; }

  // One decoded publish or sync, answered with its receipt. `publisher` is
  // the publish connection's peer pid; `header_ms` the monotonic time its
  // request header was read.
  std::string serve(const program_status_wire::Request& request, std::optional<pid_t> publisher,
                    std::int64_t header_ms);
  // The receipt of a request that was refused before the broker saw it.
  std::string refusal(const program_status_wire::Scope& scope, Error cause);
  program_status_store::Mark mark(std::string_view key, std::string_view instance, std::uint64_t seq);
  Read read(std::string_view key);
  // A surface's shell is gone: its owner answers "retired" and its
  // checkpoint goes.
  void retire(std::string_view key);

  // Tests: the owners' keys and one maintenance turn.
  std::size_t ownerCount();
  void maintainForTest();

 private:
  struct Entry;
  struct Validation;
  explicit Broker(Config config);
  Result<void> scanAtStart();
  Result<void> quarantine(std::string_view name);
  Validation validate(std::string_view key, std::int64_t until_ms, std::optional<pid_t> publisher);
  Result<void> admit(const program_status_wire::Request& r, const Validation& v);
  program_status_store::Mark markLocked(std::string_view key, std::string_view instance, std::uint64_t seq);
  Verdict verdictOf(std::string_view key);
  void retireLocked(Entry& e);
  // Writes the newest applied snapshot of `key` (disk lock held by the caller).
  void flush(const std::string& key);
  void maintain();
  void drainRetirements();
  void run();

  Config config_;
  std::string instance_;
  std::string dod_;
  std::optional<program_status_store::Disk> disk_;
  std::map<std::string, std::unique_ptr<Entry>, std::less<>> entries_;
  std::map<std::string, bool, std::less<>> blocked_;  // checkpoint names with a quarantine record
  struct Tickets {
    std::uint64_t latest = 0;   // the newest publish of the key
    std::uint32_t in_flight = 0;
  };
  std::map<std::string, Tickets, std::less<>> tickets_;
  std::uint64_t generation_ = 0;
  std::mutex mu_;
  std::mutex disk_mu_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool retiring_ = false;  // a retirement waits for the maintenance thread
  std::mutex retire_mu_;
  std::vector<std::string> retire_queue_;
  std::atomic<bool> retire_pending_{false};
  std::thread thread_;
};

}  // namespace kel::program_status_broker
