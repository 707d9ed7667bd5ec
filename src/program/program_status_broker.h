// The daemon's program-status broker: the single authority on the program
// status of every surface (a shell's backing id). Session hosts publish
// their table snapshots over RPC (program_status_wire.h); the broker proves
// each publish came from the live session host of the surface it names,
// keeps one owner per surface (at most 256, program_status_store.h), answers
// with a receipt of how far the sequence got, checkpoints owners through
// batches (program_status_batch.h), serves reads, feeds phone wakes, and
// retires a surface once its shell is gone, removing its checkpoint.
//
// Connections: an RPC worker reserves a reply slot for a decoded publish or
// sync (`reserve`), activates it and lets go of the connection; from then
// on the broker owns it and its controller thread answers it without
// blocking. 64 regular slots take publishes; one overflow slot per RPC
// worker takes syncs and holds, in credit, the place an older publish of
// the same surface is answered from when a newer one overtakes it.
// Deadlines: a reply deadline at most 900 ms after the request header was
// read; the answer is due by the earlier of 750 ms after the header and
// 50 ms before the deadline, and is not sent after the earlier of 800 ms
// after the header and the deadline.
//
// Sender proof: the roster must call the key's backing materialized; the
// broker then probes "<home>/dod/<key>" itself (program_status_probe.h) and
// requires the process that answered to be the process that published
// (the publish connection's peer pid), the answer's table instance to be
// the published one, and no death journaled for the key.
//
// Baseline: every checkpoint file name has a state before a publisher may
// write it: pending, checking (being classified), deferred (no owner was
// free), absent, blocked (its digest has a quarantine record) or retained
// (an owner holds it). The start scans the quarantine and then the
// checkpoint directory (`load`): a checkpoint whose key matches its name is
// adopted (shown only after its publisher is proven again), one that does
// not is moved to "quarantine/<digest>/checkpoint.<broker instance>.<n>",
// names that attribute to no key are left where they are, and nothing is
// ever deleted. The refresher rescans an incompletely seen directory every
// 5 s, proves adopted surfaces again and probes live shells whose
// checkpoint is quarantined (so their publishers republish).
//
// Threads (16 MiB stacks): the controller (every reply connection and every
// state change), the validator (sender proofs), the writer (checkpoint file
// jobs, one at a time through a single work slot), the observer (the deaths
// journal every 250 ms) and the refresher (baselines, rescans, probes, and
// the activity samples a roster listing asks for). RPC workers call
// reserve, mark, read and activity; the roster store's program observer
// calls observeRetirement. One mutex guards everything; blocking work (the
// probe, file work, the journal, the poll) runs without it, and the roster's
// snapshot lock is only ever taken inside it.
#pragma once

#include <pthread.h>
#include <poll.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io_ctx.h"
#include "program/program_status.h"
#include "program/program_status_batch.h"
#include "program/program_status_evidence.h"
#include "program/program_status_store.h"
#include "program/program_status_wire.h"
#include "state/session_state.h"

namespace kel::program_status_broker {

// What the roster says of a backing id.
using Verdict = program_status_evidence::Verdict;

inline constexpr std::size_t kOwnersMax = 256;
inline constexpr std::size_t kRegularSlots = 64;
inline constexpr std::size_t kPoolMax = 4096;
inline constexpr std::int64_t kDeadlineMaxMs = 900;
inline constexpr std::int64_t kFallbackMs = 750;
inline constexpr std::int64_t kFallbackMarginMs = 50;
inline constexpr std::int64_t kSendMs = 800;
inline constexpr std::int64_t kProofMaxMs = 700;
inline constexpr std::int64_t kPollMaxMs = 1000;
inline constexpr std::int64_t kObserveMs = 250;
inline constexpr std::int64_t kReloadMs = 5000;
inline constexpr std::int64_t kActivityStaleMs = 2001;
inline constexpr std::size_t kBaselinesMax = 65536;
inline constexpr std::size_t kBaselinesStep = 320;
inline constexpr std::size_t kFrameMax = 5 + program_status_wire::kReceiptMax;

struct Read {
  enum class Kind : std::uint8_t { absent = 0, unavailable = 1, available = 2 };
  Kind kind = Kind::unavailable;
  program_status::Snapshot snapshot;  // available only
};

enum class BaselineState : std::uint8_t { pending = 0, checking = 1, deferred = 2, absent = 3, blocked = 4, retained = 5 };

using WakeSink = std::function<void(std::string_view key, const program_status::Snapshot& snapshot)>;

struct Config {
  std::string home;
  std::function<Verdict(std::string_view key)> verdict;
  // The backing ids the roster calls materialized now (for the probes of
  // live shells whose checkpoint is quarantined); none: no such probes.
  std::function<std::vector<std::string>()> materialized_keys;
  session_state::StateWriteOps ops = session_state::defaultWriteOps();
  // Told, with no broker lock held, when a committed snapshot of `key`
  // newly needs someone; none: no wakes.
  WakeSink wake;
  // The RPC worker pool's size: one overflow reply slot per worker.
  std::size_t pool_size = 16;
  // Library tests only: the thread (0 writer, 1 validator, 2 observer,
  // 3 refresher, 4 controller) whose start fails with SystemResources.
  std::optional<int> refuse_thread;
};

class Broker;

// A reply slot taken for one connection, until it is activated.
class Reservation {
 public:
  void activate();

 private:
  friend class Broker;
  Reservation(Broker* b, std::size_t index, std::uint64_t generation) : broker_(b), index_(index), generation_(generation) {}
  Broker* broker_;
  std::size_t index_;
  std::uint64_t generation_;
};

class Broker {
 public:
  // Allocates the tables (ProgramReadyCapacity above 4096 workers), draws the
  // instance, opens the checkpoint directory and makes the mailbox pipe.
  static Result<std::unique_ptr<Broker>> create(Config config);
  // The start-time scans: the quarantine, then the checkpoint directory.
  // ProgramQuarantineScanCapacity, directory and move errors fail it.
  Result<void> load();
  void setWakeSink(WakeSink sink);
  // Starts the five threads; on failure those already started are stopped.
  Result<void> start();
  void stopThreads();
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  const std::string& instance() const { return instance_; }

  // Takes a reply slot for a decoded publish or sync on `fd` (made
  // non-blocking); once activated the broker owns the connection. On failure
  // the caller keeps it and refuses with the request's mark. `publisher` is the
  // connection's peer pid, `header_ms` the monotonic time its request header
  // was read, `method` the byte echoed in the reply.
  Result<Reservation> reserve(int fd, const program_status_wire::Request& request, std::int64_t header_ms,
                              std::optional<pid_t> publisher, std::uint8_t method);
  // The receipt of a request that failed to decode.
  std::string refusal(const program_status_wire::Scope& scope, Error cause);
  program_status_store::Mark mark(std::string_view key, std::string_view instance, std::uint64_t seq);
  Read read(std::string_view key);
  // A reader was shown `key`'s program status from a snapshot of
  // `instance`: when the broker is the authority on that surface it asks
  // the refresher to sample the surface's output activity, and gives the
  // last output time (wall-clock ms) of a sample under 2,001 ms old. None
  // when the activity is unknown.
  std::optional<std::int64_t> activity(std::string_view key, std::string_view instance);
  // The roster's word that a surface's shell is gone.
  void observeRetirement(std::string_view key);

  // Defined in test builds only, where tests read them.
  std::size_t ownerCount();
  std::optional<BaselineState> baselineFor(std::string_view key);
  bool namespaceComplete();

 private:
  friend class Reservation;
  enum class EntryPhase : std::uint8_t { free, unverified, active, retiring };
  struct Entry {
    std::unique_ptr<program_status_store::Owner> owner;
    std::int64_t retry_due_ms = 0;
    std::int64_t retry_ms = 250;
    std::int64_t sampled_ms = 0;
    std::optional<std::int64_t> last_output_ms;
    program_status::WakeState wake_state;
    EntryPhase phase = EntryPhase::free;
    bool activity_requested = false;
    bool retire_requested = false;
    bool remove_failing = false;  // a removal failure was logged
  };
  struct Validation {
    std::optional<std::int64_t> last_output_ms;
    std::optional<std::int64_t> observed_ms;
    std::optional<std::string> instance;
    std::optional<Error> cause;
    bool retired = false;
  };
  enum class TicketPhase : std::uint8_t { free, credit, reserved, validating, waiting, sending };
  struct Ticket {
    std::uint64_t generation = 0;
    program_status_wire::Request request;
    std::int64_t fallback_ms = 0;
    std::int64_t send_ms = 0;
    std::optional<Validation> validation;
    std::uint64_t entry_generation = 0;
    std::size_t frame_len = 0;
    std::size_t offset = 0;
    std::int64_t received_ms = 0;
    std::optional<std::size_t> replacement_ready;
    int fd = -1;
    TicketPhase phase = TicketPhase::free;
    std::uint8_t method = 0;
    bool validation_pending = false;
    std::array<char, kFrameMax> frame{};
    bool announced = false;
    bool retired = false;
    std::optional<pid_t> publisher;
  };
  enum class WorkTag : std::uint8_t {
    idle, prepare, prepared, publish, discard, remove, unknown, reconcile, done, abandoned
  };
  enum class Outcome : std::uint8_t { committed, discarded, failed, removed };
  struct Work {
    WorkTag tag = WorkTag::idle;
    program_status_batch::Member member;
    program_status_store::Token token;  // prepare, prepared, publish, discard, unknown, reconcile
    program_status::Snapshot snapshot;  // prepare
    std::string temporary;              // prepared and later
    program_status_store::Permit permit;
    std::string key;                    // remove
    std::optional<program_status_store::Token> done_token;
    std::optional<Error> cause;
    Outcome outcome = Outcome::failed;
  };
  struct Baseline {
    std::uint64_t generation = 0;
    std::int64_t due_ms = 0;
    std::uint64_t capacity_epoch = 0;
    std::int64_t probe_due_ms = 0;
    std::int64_t probe_retry_ms = 250;
    BaselineState state = BaselineState::pending;
    bool probe_confirmed = false;
  };
  struct BaselineJob {
    std::uint64_t generation = 0;
    std::uint64_t capacity_epoch = 0;
    std::string name;
  };
  struct RefreshJob {
    std::uint64_t generation = 0;
    std::int64_t until_ms = 0;
    std::string key;
    std::string instance;
  };
  struct BlockedProbe {
    std::uint64_t generation = 0;
    std::string name;
    std::string key;
  };
  enum class ScanMode : std::uint8_t { start, rescan };

  explicit Broker(Config config);

  // core (program_status_broker.cpp)
  Result<std::uint64_t> nextGeneration();
  Entry* find(std::string_view key);
  Verdict verdictOf(std::string_view key) const;
  program_status_store::Mark markLocked(std::string_view key, std::string_view instance, std::uint64_t seq);
  Result<Entry*> newEntry(std::string_view key, const program_status::Snapshot& snapshot, bool active);
  void freeEntry(Entry& e);
  void retirementHint(std::string_view key);
  void retire(Entry& e);
  void wake();
  void activate(std::size_t index, std::uint64_t generation);
  void choose(std::size_t index, std::optional<Error> cause);
  void announce(std::size_t index);
  void admit(std::size_t index, std::int64_t now);
  void moveReady(std::size_t index);
  void moveTicket(std::size_t from, std::size_t to);
  void releaseCredit(std::size_t index);
  void closeTicket(std::size_t index);
  void sendTicket(std::size_t index, std::int64_t now);
  void controlTurn(std::int64_t now);
  std::int64_t nextDeadline(std::int64_t now) const;
  bool noReplies() const;
  bool quietLocked() const;
  void drainWake();
  void completeWork(std::int64_t now);
  void selectWork(std::int64_t now);
  void finishWork(Work result);
  Work perform(const Work& job);
  Validation validate(std::string_view key, std::int64_t until_ms, bool check_publisher,
                      std::optional<pid_t> publisher);
  bool hasTrackedKeys() const;
  void observeDeaths();
  Result<void> spawn(int index, void* (*main)(void*));
  void controllerMain();
  void validatorMain();
  void writerMain();
  void observerMain();

  // baselines (program_status_broker_baseline.cpp)
  void rememberBaseline(const std::string& name, BaselineState state);
  Result<void> indexBaseline(const std::string& name, BaselineState state);
  BaselineState baselineState(const std::string& name);
  void finishBaseline(const BaselineJob& job, BaselineState state, std::int64_t now);
  Result<BaselineState> classifyBaseline(const std::string& name);
  Result<void> quarantineFile(const std::string& source, const std::string& name);
  Result<session_state::DirFd> quarantineDirectory(bool ensure);
  Result<void> loadQuarantine();
  Result<void> scanCheckpoints(ScanMode mode);
  std::optional<RefreshJob> takeRefresh(std::int64_t now);
  std::optional<BaselineJob> takeBaseline(std::int64_t now);
  std::optional<BlockedProbe> takeBlockedProbe(std::int64_t now);
  std::optional<std::int64_t> refresherDueLocked(std::int64_t now) const;
  void finishRefresh(const RefreshJob& job, const Validation& v, std::int64_t now);
  void probeBlocked(const BlockedProbe& job);
  void refresherMain();

  Config config_;
  std::string instance_;
  std::string dod_;
  std::optional<program_status_store::Disk> disk_;
  std::vector<Entry> entries_;
  std::vector<Ticket> tickets_;
  std::vector<pollfd> polls_;
  std::vector<std::optional<std::size_t>> poll_keys_;
  program_status_batch::Scheduler scheduler_;
  Work work_;
  std::uint64_t generation_ = 0;
  std::uint64_t capacity_epoch_ = 0;
  std::map<std::string, Baseline, std::less<>> baselines_;
  std::size_t baseline_capacity_ = kBaselinesStep;
  std::uint64_t baseline_capacity_epoch_ = 0;
  std::int64_t baseline_due_ms_ = 0;
  std::int64_t reload_due_ms_ = 0;
  std::size_t refresh_cursor_ = 0;
  bool namespace_complete_ = false;
  bool quarantine_complete_ = false;
  bool stopping_ = false;
  bool observe_failing_ = false;
  // Wakes to tell the sink once the lock is let go.
  std::vector<std::pair<std::string, program_status::Snapshot>> wakes_;  // the deaths journal could not be read last time
  std::array<int, 2> wake_fds_{-1, -1};
  io_ctx::ResetEvent controller_wake_;
  io_ctx::Condition changed_;
  mutable io_ctx::Mutex mu_;
  // writer, validator, observer, refresher, controller
  std::array<std::optional<pthread_t>, 5> threads_{};
};

}  // namespace kel::program_status_broker
