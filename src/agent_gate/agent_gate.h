// The agent gate: every process of a user that starts OpenSSH against one
// SSH agent admits one authenticating `ssh` at a time per agent, across
// processes, with an exclusive flock on a per-agent lock file. Right after a
// success the agent is warm for a while and starts share the lock; after
// failures new starts wait out a growing cool-off, for the agent as a whole
// or only for the target host that failed. Each admitted start gets a
// ticket, ended by the tick: success (the launched `ssh` created its
// evidence file, or a master proved healthy), failure (the child exited
// without evidence) or abandonment (the caller gave up, or the backstop
// passed). Also the exec holder, a grandchild process that takes a ticket
// over when the process holding it replaces itself with the launch command.
//
// Callers: the SSH master pools (reserve, begin, child exit, healthy master,
// abandon), the launch renderer (bindLaunch, offerEndpoint), the shell-start
// path (commandForExec, detachOffersForExec, the exec holder).
//
// Files, in the gate directory <gate> (resolveGateDir; private: 0700, owned
// by the effective uid, opened without following a final link), named by
// the agent key <key> (32 lowercase hex of SHA-256 over the agent path, or
// "no-agent"):
//   <key>.lock               empty, 0600: the agent lock
//   <key>.warm               empty; its mtime is the last success
//   <key>.cooloff            cool-off record (cooloff_record.h) of the agent
//   <key>-<lane>.cooloff     cool-off record of one target host (<lane>: 16
//                            lowercase hex of SHA-256 over the host name)
//   <key>.failtarget         exactly the 16 lane characters of the target
//                            that failed last; its mtime is that failure
//   evidence/<token>         created by `ssh` once authenticated
// Record locks are always taken in the order lane, failtarget, agent record.
//
// How the launch is classified and rendered belongs to the SSH layer above
// this folder: whoever makes a gate hands it the SSH layer's LaunchInterface
// in its options; without one every launch authenticates and nothing renders
// for exec.
//
// Threads: any thread calls the gate; one mutex per gate guards its tables.
// A gate's tick thread runs the tick and serves its admission exchange.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <pthread.h>

#include "agent_gate/admission_exchange.h"
#include "agent_gate/cooloff_record.h"
#include "base/error.h"
#include "base/io_ctx.h"

namespace kel::agent_gate {

inline constexpr std::size_t kLocalCommandOptionMax = 4160;
inline constexpr std::size_t kOfferEndpointMax = 103;
inline constexpr std::uint32_t kMinCap = 1;
inline constexpr std::uint32_t kMaxCap = 16;
inline constexpr std::uint32_t kDefaultCap = 3;
inline constexpr std::size_t kStartsMax = 1024;
inline constexpr std::size_t kReservationsMax = 4096;
inline constexpr std::uint32_t kWarmMsDefault = 60'000;
inline constexpr std::uint32_t kBackstopMsDefault = 120'000;
inline constexpr std::uint32_t kEvidenceSweepIntervalMsDefault = 60'000;
inline constexpr std::int64_t kAgentLockPollMs = 20;
inline constexpr std::size_t kEvidenceSweepEntriesMax = 256;
inline constexpr std::size_t kTargetLaneSweepMax = 256;
inline constexpr std::int64_t kUnregisteredEvidenceAgeMsMax = 600'000;
inline constexpr std::int64_t kCooloffStaleAfterMs = 600'000;
inline constexpr std::int64_t kTickBusyMs = 50;
// The tick thread's stack and the guard page below it.
inline constexpr std::size_t kTickStackBytes = 16u << 20;
inline constexpr std::size_t kTickGuardBytes = 4096;

// Evidence paths reach a LocalCommand that OpenSSH runs through the user's
// shell: only ASCII letters, digits, "-", ".", "/" and "_", never empty.
bool isSafeTokenPath(std::string_view path);

// Replaces the process-wide selected agent socket (absent: clears it). The
// copy lives in pages of its own, apart from every caller's allocator; when
// they cannot be had the prior value stays and an error is logged.
void publishSelectedAgentSocket(std::optional<std::string_view> path);
// The last published path, if any.
std::optional<std::string> selectedAgentSocket();

using Ticket = std::uint64_t;
enum class Class : std::uint8_t { attach = 0, master = 1, home_master = 2 };
constexpr bool takesWarmSlot(Class c) { return c == Class::attach || c == Class::home_master; }
constexpr bool isMaster(Class c) { return c == Class::master || c == Class::home_master; }
enum class Outcome : std::uint8_t { auth_ok = 0, auth_failed = 1, abandoned = 2 };
std::string_view outcomeName(Outcome o);
enum class LockMode : std::uint8_t { shared = 0, exclusive = 1 };

// The admission policy; deadlines are monotonic ms.
struct Admission {
  enum class Kind : std::uint8_t { wait, bounded_wait, inventory };
  Kind kind = Kind::wait;
  std::int64_t deadline_ms = 0;
};

// ---- outcome files ----------------------------------------------------------

using LaneId = std::array<char, 16>;
// The lane of a target host: the first 8 bytes of SHA-256 over its name.
LaneId hostTarget(std::string_view host);

struct TargetLane {
  std::string cooloff_path;  // <gate>/<key>-<lane>.cooloff
  LaneId id{};
};

struct OutcomeFiles {
  std::optional<TargetLane> target;
  std::string agent_cooloff_path;  // <gate>/<key>.cooloff
  std::string last_failure_path;   // <gate>/<key>.failtarget
  std::string warm_path;           // <gate>/<key>.warm
};

inline std::int64_t cooloffDelayMs(std::uint32_t count) { return cooloff_record::delayMs(count); }

// Records a success: stamps the warm mark, deletes the agent and lane
// records and the last failure. Files already changed stay changed when a
// later step fails.
Result<void> persistAuthOk(const OutcomeFiles& files, std::int64_t now_ms);
struct FailureRecorded {
  std::uint32_t agent_count = 0;  // meaningful only when agent_bumped
  bool agent_bumped = false;
};
// Records a failure: the lane always counts it; the agent counts it too
// (and stops being warm) when no lane is known, when the process still
// remembers failures (a non-zero minimum), or when the last failure within
// 10 minutes named another target.
Result<FailureRecorded> persistAuthFailed(const OutcomeFiles& files, std::int64_t now_ms,
                                          std::uint32_t minimum_previous_fail_count);
// On an open record whose lock the caller holds: the count after this
// failure (saturating), written with the file's times set to now_ms.
Result<std::uint32_t> bumpCooloffLocked(int fd, std::int64_t now_ms, std::uint32_t minimum_previous_fail_count);

// ---- warm slots ---------------------------------------------------------------

// A counting semaphore in one atomic word: pid << 32 | capacity << 8 | free.
// A process that finds another pid there (a forked child) starts afresh.
class WarmSlots {
 public:
  explicit WarmSlots(std::optional<std::uint32_t> configured = std::nullopt) : configured_(configured) {}
  std::uint64_t current();
  bool take();
  void post();  // more than the capacity is a programming error
  static std::uint32_t capacityOf(std::uint64_t word) { return static_cast<std::uint32_t>(word >> 8 & 0xff); }
  static std::uint32_t freeOf(std::uint64_t word) { return static_cast<std::uint32_t>(word & 0xff); }

 private:
  std::atomic<std::uint64_t> word_{0};
  std::optional<std::uint32_t> configured_;
};
// The configured value clamped to 1..16; else KEL_SHELL_SPAWN_MAX when it is
// a decimal 1..16; else 3.
std::uint32_t resolveCap(std::optional<std::uint32_t> configured);

// ---- the SSH layer's launch seam ------------------------------------------------

class AdmissionReservation;
struct LaunchInterface {
  // The admission kind of a prepared launch description at begin, within a
  // monotonic deadline; an error ends the begin.
  Result<admission_exchange::Kind> (*kind_at_begin)(std::string_view description,
                                                     std::int64_t deadline_ms) = nullptr;
  // The command to exec for a launch description, or nothing when its role
  // does not run that way.
  Result<std::optional<std::string>> (*render_for_exec)(std::string_view description,
                                                         std::string_view executable_path,
                                                         AdmissionReservation& reservation) = nullptr;
};

// ---- the gate ---------------------------------------------------------------------

struct Options {
  std::optional<std::string> gate_dir;
  std::optional<std::string> agent_socket;  // used when the agent is ambient
  // Set: the agent path is fixed (an absent path: no agent).
  std::optional<std::optional<std::string>> selected_agent;
  std::optional<std::uint32_t> cap;
  std::optional<std::uint32_t> warm_ms;
  std::optional<std::uint32_t> backstop_ms;
  std::optional<std::uint32_t> evidence_sweep_interval_ms;
  // Marker files a begin creates before it tries for the exclusive agent
  // lock and before it re-checks warmth and cool-off once it has it, so
  // that another process can see where an admission stands.
  std::optional<std::string> ex_attempt_marker_path;
  std::optional<std::string> recheck_marker_path;
  bool start_thread = true;
  // The SSH layer's classification and rendering of launches.
  LaunchInterface launch;
};

// Creates the file when a path is given (mode 0666 before the umask; an
// existing file is neither truncated nor touched); every error is ignored.
void markFile(const std::optional<std::string>& path);

// The gate directory: `gate_dir` when given, else XDG_RUNTIME_DIR/kel-agent-gate
// (a relative or empty variable is skipped), else "<home>/agent-gate" in the
// admitted home (KEL_HOME's), which no other account can name first. A
// relative `gate_dir` is InvalidGateDir; an inadmissible home is its error.
Result<std::string> resolveGateDir(const std::optional<std::string>& gate_dir);

// A gate directory (or its evidence directory) the gate refuses, with what
// is wrong with it ("mode 0777", "owned by uid 1000", "a link, owned by uid
// 1000", ...).
struct UntrustedDir {
  std::string path;
  std::string why;
};
// The directory resolveGateDir(gate_dir) names, when it or its evidence
// directory exists and is refused; nothing when both are trusted or absent.
std::optional<UntrustedDir> untrustedGateDir(const std::optional<std::string>& gate_dir);
// The user's sentence for a refused gate directory: its path (escaped), what
// is wrong with it, and the remedy.
std::string untrustedSentence(const UntrustedDir& dir);
// 32 lowercase hex of SHA-256 over the path, or "no-agent".
std::string deriveKey(const std::optional<std::string>& agent_path);

struct FailureMirror {
  std::int64_t last_failure_ms = 0;
  std::uint32_t fail_count = 0;
  bool operator==(const FailureMirror&) const = default;
};

// What a test may read of a live ticket.
struct TicketView {
  Class cls = Class::master;
  admission_exchange::Kind kind = admission_exchange::Kind::authenticating;
  LockMode lock_mode = LockMode::exclusive;
  bool cap_held = false;
  bool child_exited = false;
  bool equivalent_evidence = false;
  bool abandon_requested = false;
};

struct ExecHolder;

class AgentGate : public std::enable_shared_from_this<AgentGate> {
 public:
  struct Reservation;
  struct Launch {
    std::string description;
    admission_exchange::Metadata meta;
  };

  static Result<std::shared_ptr<AgentGate>> initWithOptions(Options options);
  // Stops the gate, joins its thread, releases every ticket's locks and
  // drops every reservation, closes the exchange server.
  ~AgentGate();
  AgentGate(const AgentGate&) = delete;
  AgentGate& operator=(const AgentGate&) = delete;

  // A reservation for `host` (none: "unknown", no lane), with an evidence
  // file of its own. AdmissionReservationsExhausted at 4,096 live ones,
  // InvalidTokenPath when the evidence path leaves the safe alphabet.
  Result<std::shared_ptr<AdmissionReservation>> reserve(std::optional<std::string_view> host);
  // Begins a ticket on the reservation; with a bound launch, every attempt
  // gets a fresh reservation (and evidence token) of its own. GateStopping,
  // AdmissionDeadline, CooloffActive, OwnerCapacity or a file-system error.
  Result<Ticket> beginReservedAt(Class cls, const std::shared_ptr<AdmissionReservation>& reservation,
                                 const std::atomic<std::uint32_t>* cancel, Admission policy);
  Result<Ticket> beginReserved(Class cls, const std::shared_ptr<AdmissionReservation>& reservation) {
    return beginReservedAt(cls, reservation, nullptr, {});
  }
  Result<Ticket> beginReservedInventoryMaster(const std::shared_ptr<AdmissionReservation>& r,
                                              std::int64_t deadline_ms) {
    return beginReservedAt(Class::master, r, nullptr, {Admission::Kind::inventory, deadline_ms});
  }
  // An inventory walk must not wake a cold agent: CooloffActive when the
  // host's lane, or (the agent not warm) the agent, is cooling off.
  Result<void> observeInventory(std::string_view host);

  void abandon(Ticket ticket);
  void childExited(Ticket ticket);
  // A master that came up healthy counts as evidence of its authentication
  // (master and home_master tickets only).
  void reportEquivalentEvidence(Ticket ticket);
  // One tick at wall-clock now: completes tickets, expires offers, sweeps.
  void agentGateTick(std::int64_t now_ms);

  // The exchange socket path, the server made on first use.
  Result<std::string> offerEndpoint();
  // The command to exec for the reservation's bound launch, or nothing.
  Result<std::optional<std::string>> commandForExec(AdmissionReservation& reservation,
                                                    std::string_view executable_path);
  std::optional<ExecHolder> prepareExecHolder(Ticket ticket);
  std::optional<ExecHolder> prepareExecOffer(Ticket ticket, admission_exchange::Server* server);

  void stop();
  // stop, join the tick thread, close the exchange server: before exec.
  void detachOffersForExec();

  bool isWarmForAdmission(std::int64_t now_ms);
  std::optional<std::int64_t> effectiveCooloffRemainingMs(const TargetLane* lane, std::int64_t now_ms);
  // The cool-off left before a connection to `host` is admitted: its lane's
  // and (the agent not warm) the agent's; none when nothing holds it back.
  std::optional<std::int64_t> hostCooloffRemainingMs(std::string_view host, std::int64_t now_ms);

  // The gate directory or its evidence directory when either is refused
  // now (begins then fail with GateDirUntrusted), for the user's message.
  std::optional<UntrustedDir> untrustedDir() const;

  const std::string& key() const { return key_; }
  // Defined in test builds only, where tests read it.
  const std::string& warmPath() const;
  // What tests read of the gate's inner state; defined in test builds only.
  std::uint32_t backstopMs() const;
  std::uint32_t warmMs() const;
  std::optional<TicketView> ticket(Ticket t);
  std::size_t inFlight();
  std::optional<FailureMirror> failureMirror();

 private:
  friend class AdmissionReservation;
  struct TicketEntry;
  struct Start;
  struct SweepPass;
  AgentGate() = default;

  Result<Ticket> beginTicketAt(Class cls, Reservation& r, const std::atomic<std::uint32_t>* cancel, Admission policy,
                               const std::optional<Launch>& launch);
  Result<int> acquireAgentLock(const TargetLane* lane, Admission policy, LockMode& mode);
  Result<void> checkRunning();
  Result<void> waitForAdmissionRetry(Admission policy);
  Result<void> waitForCooloff(Admission policy, std::int64_t wait_ms);
  Result<void> ensurePrivateDirPresent();
  bool isWarmForAdmissionLocked(std::int64_t now_ms);
  TargetLane targetLane(const LaneId& id) const;
  OutcomeFiles outcomeFiles(const std::optional<TargetLane>& lane) const;
  std::optional<admission_exchange::Answer> provideOffer(const admission_exchange::Request& request,
                                                         std::int64_t now_ms);
  void tickMain();
  static void* tickThreadMain(void* gate);
  // Joins the tick thread in the process that started it; a forked copy
  // has no such thread and only forgets it.
  void joinTickThread();
  void tickLocked(std::int64_t now_ms);
  void sweepUnregisteredEvidenceLocked(std::int64_t now_ms);
  void sweepStaleTargetLanes(const LaneId& own);
  void completeEntryLocked(Ticket ticket, TicketEntry& entry, Outcome outcome, std::int64_t now_ms);
  void releaseEntryLocks(TicketEntry& entry);
  void dropLocked(Reservation* r);
  void dropStartLocked(Ticket ticket);
  WarmSlots& slots();

  std::optional<pthread_t> tick_thread_;
  std::string gate_dir_, evidence_dir_, key_;
  std::string lock_path_, warm_path_, cooloff_path_, last_failure_path_;
  std::size_t in_flight_ = 0;
  std::unique_ptr<WarmSlots> owned_slots_;  // absent: the process-wide slots
  std::map<Ticket, std::unique_ptr<TicketEntry>> entries_;
  std::map<Ticket, std::unique_ptr<Start>> starts_;
  Ticket next_ticket_ = 1;
  std::unique_ptr<admission_exchange::Server> offer_server_;
  std::map<std::uint64_t, std::unique_ptr<Reservation>> reservations_;
  std::uint64_t next_reservation_ = 1;
  std::optional<std::int64_t> last_evidence_sweep_ms_;
  std::unique_ptr<SweepPass> evidence_sweep_pass_;
  std::optional<FailureMirror> failure_mirror_;
  std::uint32_t backstop_ms_ = kBackstopMsDefault;
  io_ctx::ResetEvent wake_;
  std::uint32_t evidence_sweep_interval_ms_ = kEvidenceSweepIntervalMsDefault;
  LaunchInterface launch_;
  std::mutex mutex_;
  std::atomic<std::uint32_t> warm_cap_waiters_{0};
  std::uint32_t cap_ = kDefaultCap;
  std::uint32_t warm_ms_ = kWarmMsDefault;
  std::optional<std::string> ex_attempt_marker_path_, recheck_marker_path_;
  int creator_pid_ = 0;
  bool stopping_ = false;
};

struct AgentGate::Reservation {
  AgentGate* gate = nullptr;
  std::uint64_t serial = 0;
  std::string evidence_path;
  std::size_t reference_offset = 0;  // where the 32-character token starts
  std::string host;
  std::optional<Launch> launch;
  std::uint32_t retains = 1;
  std::optional<LaneId> target;
  std::string_view reference() const { return std::string_view(evidence_path).substr(reference_offset); }
};

struct AgentGate::TicketEntry {
  Reservation* reservation = nullptr;
  std::optional<TargetLane> target;
  std::int64_t started_ms = 0;
  std::optional<int> lock_fd;
  admission_exchange::Kind kind = admission_exchange::Kind::authenticating;
  Class cls = Class::master;
  LockMode lock_mode = LockMode::exclusive;
  bool cap_held = false;
  bool child_exited = false;
  bool equivalent_evidence = false;
  bool abandon_requested = false;
  std::optional<Outcome> outcome;
};

// An open iteration over <gate>/evidence that continues across ticks.
struct AgentGate::SweepPass {
  void* dir = nullptr;  // DIR*
  SweepPass() = default;
  SweepPass(const SweepPass&) = delete;
  SweepPass& operator=(const SweepPass&) = delete;
  ~SweepPass();
};

struct AgentGate::Start {
  Reservation* reservation = nullptr;
  std::int64_t deadline_ms = 0;
  admission_exchange::Metadata meta;
  admission_exchange::Kind kind = admission_exchange::Kind::authenticating;
};

// The process-wide gate, created on first use (default options, a tick
// thread); a creation error is returned and the next call tries again.
Result<std::shared_ptr<AgentGate>> shared();

// A caller's claim on one admission: copying the pointer retains it;
// dropping the last copy releases the caller's retain.
class AdmissionReservation {
 public:
  using Launch = admission_exchange::Metadata;
  ~AdmissionReservation();
  AdmissionReservation(const AdmissionReservation&) = delete;
  AdmissionReservation& operator=(const AdmissionReservation&) = delete;

  const std::string& evidencePath() const;
  const std::string& host() const;
  AgentGate& gate() const { return *gate_; }
  // "LocalCommand=/usr/bin/touch " + evidence path into `out`: NoSpaceLeft.
  Result<std::string_view> renderLocalCommandOption(std::span<char, kLocalCommandOptionMax> out) const;
  // The first binding stores the launch and its description; later ones
  // must match both exactly (false otherwise). Takes the gate mutex.
  bool bindLaunch(const Launch& launch, std::string_view description);
  // The bound launch and description, if any (under the gate mutex).
  std::optional<std::pair<Launch, std::string>> bound() const;

 private:
  friend class AgentGate;
  AdmissionReservation(std::shared_ptr<AgentGate> gate, AgentGate::Reservation* r)
      : gate_(std::move(gate)), r_(r) {}
  std::shared_ptr<AgentGate> gate_;
  AgentGate::Reservation* r_;
};

// ---- the exec holder ------------------------------------------------------------------

enum class ExecHolderExit : std::uint8_t {
  auth_ok = 0,
  auth_failed = 10,
  abandoned = 11,
  poll_failed = 20,
  token_stat_failed = 21,
  death_pipe_read_failed = 22,
  clock_failed = 23,
  auth_ok_persist_failed = 30,
  auth_failed_persist_failed = 31,
  token_cleanup_failed = 32,
  flock_release_failed = 33,
};

// Prepared in the process holding the ticket before it forks, run only in
// the forked holder. Its strings are the holder's own copies after the
// fork; it frees nothing, it exits. A hang-up, interrupt or termination
// ends it as abandoned (or with the success it already recorded), through
// the same settle and endpoint removal as every other end.
struct ExecHolder {
  struct Offer {
    admission_exchange::Server* server = nullptr;
    Ticket ticket = 0;
    std::int64_t deadline_ms = 0;
    admission_exchange::Metadata meta;
  };
  std::optional<Offer> offer;
  std::string token_path;
  OutcomeFiles files;
  std::size_t backstop_diagnostic_len = 0;
  std::size_t persistence_failure_diagnostic_len = 0;
  std::uint32_t backstop_remaining_ms = 0;
  int lock_fd = -1;
  std::uint32_t minimum_previous_fail_count = 0;
  std::array<char, 256> backstop_diagnostic{};
  std::array<char, 256> persistence_failure_diagnostic{};

  [[noreturn]] void runAndExit(int death_read_fd, int death_write_fd);
  [[noreturn]] void runPreparedAndExit(int death_read_fd);
  std::uint8_t settle(Outcome outcome, std::uint8_t initial_status);
  [[noreturn]] void finishAndExit(int death_read_fd, Outcome outcome, std::uint8_t initial_status);
  std::optional<admission_exchange::Answer> providePrepared(const admission_exchange::Request& request,
                                                            std::int64_t now_ms) const;
};

// An existence test of an absolute path (following links): true, false for
// "not found", or the error.
Result<bool> holderTokenExists(const std::string& path);

// ---- the launch executor's evidence step -------------------------------------------

struct ExecEvidence {
  std::string path;
  std::int64_t deadline_ms = 0;  // wall clock
  // Asks the exchange for the evidence path of `ticket`: 9 to 4,103 reply
  // bytes whose first 8 are the ticket, before the earlier deadline, a path
  // of letters, digits, "-", ".", "/" and "_". PreparedLaunchAdmissionRefused
  // otherwise.
  static Result<ExecEvidence> receive(std::string_view socket_path, const admission_exchange::Metadata& meta,
                                      Ticket ticket, std::int64_t deadline_ms, std::int64_t original_deadline_ms);
  // "-o", "PermitLocalCommand=yes", "-o", "LocalCommand=/usr/bin/touch
  // <path>"; PreparedLaunchAdmissionRefused once the deadline has passed.
  Result<void> appendFinalOptions(std::vector<std::string>& argv) const;
};

}  // namespace kel::agent_gate
