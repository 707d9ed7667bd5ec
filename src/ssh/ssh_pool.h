// The ControlMaster pool of the ssh module (the part of `kel::ssh` that
// needs the command builder, hence its own header): for one process and one
// home, which destinations have a master, which `ssh` file and agent its
// commands use, and how its masters are named.
//
// One record in three roles:
//   client   in client processes; leases masters from the home daemon's SSH
//            owner service and never spawns, signals or reaps one
//   owner    inside the owner service; its masters are its children
//   private  the doctor's pools and the owner service's companion pool;
//            masters of its own under <home>/ssh/p2
// Masters are named by a destination's connection identity: SHA-256 over
// the destination, whether the master forwards the agent, the `ssh -G` text
// of it and of every ProxyJump hop, and the agent instruction; the socket is
// <home>/ssh/o2/<16 hex>.sock (private role ssh/p2). A destination's `ssh -G` text is resolved once per pool and
// kept (the snapshot), so the name and everything read of the configuration
// come from one run.
//
// What the roles do with a master, each in its own file behind this header:
// the client role leases one from the owner service and gives it back
// (ssh_lease), its ssh executable pinned by that service; the owner and private
// roles establish one, reusing or adopting a live master whose receipt
// verifies, else spawning `ssh -M`, waiting for its socket and registering
// it only after a probe, a fresh destination check and a receipt written and
// read back (ssh_establish); a master is probed, asked to exit or retired,
// and a socket whose receipt does not prove it is refused (ssh_master); the
// owner and private roles tear a destination down, and the
// doctor's private master keeps its receipt file (ssh_private); remote
// commands ride a master through the per-destination session channel
// (ssh_channel).
//
// Lock order: `mutex` first (held across whole establishments and
// teardowns), then a socket's cross-process `.lock`, then the leaf mutexes;
// identities_mutex_ is taken before snapshots_mutex_, and
// sockets_mutex_ never while identities_mutex_ is held.
//
// Any thread; the record is shared by reference. Warnings go to scope
// "ssh_pool".
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "agent_gate/agent_gate.h"
#include "agent_gate/agent_selection.h"
#include "agent_gate/home_agent_wire.h"
#include "base/error.h"
#include "base/io_ctx.h"
#include "base/name_refusal.h"
#include "base/phase_timer.h"
#include "base/sha256.h"
#include "base/thread_start.h"
#include "session_host/process_compat.h"
#include "ssh/mux_transport.h"
#include "ssh/ssh.h"
#include "ssh/ssh_budgets.h"
#include "ssh/ssh_command.h"
#include "ssh/ssh_executable.h"
#include "ssh/ssh_owner_client.h"
#include "ssh/ssh_owner_wire.h"
#include "state/process_birth.h"

namespace kel::ssh {

enum class PoolRole : std::uint8_t { client = 0, owner = 1, private_ = 2 };

// How a pool chooses its agent.
struct AgentSelectionSource {
  enum class Kind : std::uint8_t { none, probe, explicit_ };
  Kind kind = Kind::probe;
  // explicit_:
  std::optional<std::string> env_sock;
  std::optional<std::string> home;
  agent_selection::Inherited inherited;
  // probe: where an inherited per-shell socket routes, as the command line
  // that built the pool hands it; none reads every inherited socket as
  // not_kel (a process with no shell side).
  agent_selection::RouteResolver resolver = nullptr;
};

enum class AgentSelectSource : std::uint8_t { env, well_known, inherited, none, failed };
std::string_view agentSelectSourceName(AgentSelectSource s);

struct SelectedAgent {
  std::optional<std::string> socket;
  std::optional<std::string_view> reason;  // static text
  std::optional<std::string> birth_offer;
  ssh_command::AgentEnv::Kind env = ssh_command::AgentEnv::Kind::inherit;
  bool probed = false;
  bool disabled = false;
  bool local_declares_none = false;
  AgentSelectSource source = AgentSelectSource::none;
  std::optional<agent_selection::FailedReason> failure;
  // An unresolved inherited route whose session host could not be asked.
  std::optional<agent_selection::Unasked> unasked;

  ssh_command::AgentEnv agentEnv() const;
  agent_selection::Posture posture() const {
    return disabled ? agent_selection::Posture::opted_out : agent_selection::Posture::ordinary;
  }
};

// The owner-service operation an owner pool works for: its gate and a
// cancel word the service sets non-zero to cancel it.
struct OwnerOperation {
  agent_gate::AgentGate* gate = nullptr;
  const std::atomic<std::uint32_t>* cancel = nullptr;
};

// The deadline of one step: `operation` when it is the whole operation's
// (its expiry is AdmissionDeadline), `cap` when it is the step's own limit
// (its expiry is the error the step names).
struct StepDeadline {
  enum class Kind : std::uint8_t { cap = 0, operation = 1 };
  Kind kind = Kind::cap;
  io_ctx::MonotonicMs at;
  Error timeout(Error cap_error) const { return kind == Kind::operation ? Error::AdmissionDeadline : cap_error; }
};

struct ConfigSnapshot {
  std::string config;
  bool resolved = false;  // this call's own `ssh -G` run produced it
};
enum class ConfigSource : std::uint8_t { snapshot = 0, fresh = 1 };

struct IdentityLookup {
  Digest digest{};
  bool resolved = false;
};

// What a caller gets of the pool's last establishment failure.
struct EstablishFailed {
  std::optional<std::string> reason;  // absent when the text is empty
  FailureKind kind = FailureKind::unknown;
  std::optional<ssh_failure::Failure> ssh_error;
  // What lay at a name of the home, when that was the failure: `reason`
  // is its sentence.
  std::optional<name_refusal::Refusal> named;
};

// KEL_AGENT_PROBE_MS: 50 to 10,000 ms, else 500.
std::uint32_t agentProbeBudgetMs();

// A length-prefixed digest field: 8-byte big-endian length, then the bytes.
void hashField(sha256::Hasher& hasher, std::string_view bytes);
// Whether an IdentityAgent setting designates `socket_path`:
// "SSH_AUTH_SOCK", "$SSH_AUTH_SOCK", the path itself, or "~/..." under the
// account's real home. OutOfMemory only.
Result<bool> homeIdentityAgentMatches(std::string_view identity_agent, std::string_view socket_path);

// A lease the client role holds from the owner service.
struct LeaseEntry {
  ssh_owner_client::Client::HeldLease held;
  std::int64_t registered_at_ms = 0;
  std::int64_t last_use_ms = 0;
  std::optional<Digest> socket_identity;
};

struct MasterEntry {
  std::unique_ptr<process_compat::Child> child;  // absent: adopted or reaped
  std::int64_t registered_at_ms = 0;
  std::int64_t last_use_ms = 0;
  std::optional<Digest> socket_identity;
};

// The remote command of every remote exec: it reads the real command line
// (octal-escaped, one line) from standard input, runs it in a process group
// of its own with /dev/null as input, and kills that group as soon as its
// own standard input closes, so no remote command outlives the local ssh.
inline constexpr std::string_view kRemoteExecWrapper =
    "sh -c 'IFS= read -r command || exit 1; command=$(printf \"$command.\") || exit 1; command=${command%.}; exec "
    "3<&0; if command -v setsid >/dev/null 2>&1; then setsid sh -c \"$command\" </dev/null & grouped=1; else sh -c "
    "\"$command\" </dev/null & grouped=0; fi; child=$!; (IFS= read -r _ <&3; if [ \"$grouped\" = 1 ]; then "
    "/bin/kill -KILL -- \"-$child\" 2>/dev/null; else /bin/kill -KILL \"$child\" 2>/dev/null; fi) & observer=$!; "
    "wait \"$child\"; status=$?; kill \"$observer\" 2>/dev/null; wait \"$observer\" 2>/dev/null; exit "
    "\"$status\"'";
static_assert(kRemoteExecWrapper.size() == 518);

// Opens (0600, creating it) the lock file at `path` and takes its exclusive
// flock before the monotonic deadline, polling every 20 ms at most.
// ChannelLockTimeout, or the open or flock error; a refusal naming the
// lock for anything at its name but a regular file of this account.
name_refusal::Refused<LockGuard> acquireChannelGate(std::string_view path, io_ctx::MonotonicMs deadline);

enum class ExecPty : std::uint8_t { default_ = 0, refuse = 1 };

struct ExecOptions {
  std::size_t max_output_bytes = 65536;
  std::optional<std::uint32_t> timeout_ms;  // none: exec_default_ms
};

// How a probe or an exit request reaches a master's socket: riding (the
// start decides the connection words from the socket's receipt) or claimed
// (the socket named directly, for a socket the caller holds its claim on).
struct MasterReach {
  enum class Kind : std::uint8_t { riding, claimed };
  Kind kind = Kind::riding;
  const ControlSocket* socket = nullptr;
};

enum class MasterProbeState : std::uint8_t { healthy = 0, alive_saturated = 1, dead_or_absent = 2 };
enum class ProbeMasterStage : std::uint8_t { control_check = 0, session_probe = 1 };

enum class PoolEnsureResult : std::uint8_t {
  reused_owned = 0,
  reused_adopted = 1,
  reused_saturated = 2,
  rebuilt = 3,
};
std::string_view poolEnsureResultName(PoolEnsureResult r);

// A spawned master not yet registered.
struct MasterSpawn {
  std::unique_ptr<process_compat::Child> child;
  agent_gate::AgentGate* gate = nullptr;
  agent_gate::Ticket ticket = 0;
  std::optional<std::pair<pid_t, int>> reaped_status;

  void reportHealthy();
  void reapBounded(std::uint32_t budget_ms, ChildScope scope);
  void childExited();
  void closeReapedChildPipes();
};

// The error an establishment reports for `e`: the executable, owner,
// cool-off, admission and memory errors pass through as themselves; every
// other failure is MasterUnhealthy, with its detail in the failure text.
Error establishmentError(Error e);
// Writes `bytes` to a fresh temporary beside `path` (mode 0600, created
// exclusively) and renames it over `path` (private_file::writeOwnedAt: a
// pipe, a link, a directory or another owner's file there is refused).
// NoSpaceLeft past 4,096 bytes; open, write and rename errors.
Result<void> writeFileAtomic(std::string_view path, std::string_view bytes);
// What a spawned child wrote to its stderr pipe so far, never waiting:
// "(no pipe)", "(empty)", or the last 2,048 bytes of it (from the first
// whole line of that window when more came before; trailing line ends
// stripped).
std::string drainChildStderrLocked(std::optional<int> fd);

// The private role's receipt file, <home>/private-master-2.json: which one
// master a doctor run pool is starting or running, so its teardown (or a
// later sweep) can end it by process identity. Exactly one JSON value, no
// whitespace:
//   {"idle":{}}
//   {"pending":<socket path>}
//   {"running":{"control_path":<path>,"process":{"pid":P,"start":S,
//               "micros":M,"boot_id":<36 bytes>}}}
// Byte strings are JSON strings when valid UTF-8, else arrays of byte
// values. Written through a synced temporary file renamed over it.
struct PrivateReceipt {
  enum class Kind : std::uint8_t { idle, pending, running };
  Kind kind = Kind::idle;
  std::string control_path;          // pending, running
  process_birth::Identity process;   // running
  bool operator==(const PrivateReceipt&) const = default;
};
inline constexpr std::string_view kPrivateReceiptName = "private-master-2.json";
inline constexpr std::size_t kPrivateReceiptMax = 16384;
std::string renderPrivateReceipt(const PrivateReceipt& receipt);
// Strict: the shapes above and nothing else (member order free, no
// unknown or duplicate member). InvalidDocument, UnknownField,
// DuplicateField, the parser's errors.
Result<PrivateReceipt> parsePrivateReceipt(std::string_view text);

inline constexpr std::size_t kPoolMapMax = 256;
inline constexpr std::size_t kCallerPathMax = 16384;
inline constexpr std::string_view kFallbackPath = "/usr/bin:/bin:/usr/sbin:/sbin";

class Pool {
 public:
  // Starting state of every role: KEL_SSH_CONFIG (an empty value counts),
  // budgets from the environment, agent pending with selection `probe`.
  Pool(PoolRole role, std::string kel_home);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  const std::string& kelHome() const { return kel_home_; }

  // ---- set by the holder after construction ----
  std::optional<std::string> ssh_config;
  std::optional<std::string> caller_path;
  std::optional<home_agent_wire::Target> home_target;
  std::optional<ssh_command::MuxOnlyTarget> home_endpoint;
  std::optional<OwnerOperation> owner_operation;
  std::optional<io_ctx::MonotonicMs> operation_deadline;
  ssh_budgets::SshBudgets budgets;
  AgentSelectionSource agent_selection;
  agent_selection::Mode agent_mode = agent_selection::Mode::cli;
  bool decline_cold_wake = false;
  bool served_client = false;
  bool private_master = false;
  // Masters of this pool forward the agent. It is part of their connection
  // identity, so they are masters of their own: no plain master ever
  // forwards, and a forwarded agent leaves the host with the last master
  // that forwards it.
  bool forwards_agent = false;
  // A run's private pool whose own home is too deep for a socket path: its
  // sockets and their locks live in <socket_home>/ssh/p2 (the user's home,
  // whose length every verb already admits) under a connection identity
  // salted with `identity_salt` (the run's private home), so no other pool
  // ever names the same socket. Everything else stays in the pool's home.
  std::optional<std::string> socket_home;
  std::optional<std::string> identity_salt;
  // Where phase events of masters and of agent selection go (lent by the
  // holder, which outlives the pool).
  phase_timer::PhaseLog* phase_log = nullptr;
  phase_timer::PhaseLog* agent_phase_log = nullptr;

  // ---- frame ----
  // <home>/ssh/o2 (private: ssh/p2), made 0700 with its parent; an
  // existing one of ours narrowed to 0700. NameTooLong past 4,096 bytes,
  // SshDirectoryInsecure for one of another owner or a symbolic link.
  Result<void> ensureSshDir();
  // The directory (no trailing slash) sockets of this pool live in.
  std::string masterDirectory() const;
  bool cancelRequested() const;
  // Now + budget (saturating), no later than operation_deadline; already
  // passed when the owner operation is cancelled.
  io_ctx::MonotonicMs operationDeadline(std::uint32_t budget_ms) const;
  // The budget of a cleanup step: with decline_cold_wake and an operation
  // deadline, at most what is left of that deadline plus 500 ms.
  std::uint32_t cleanupRemainingMs(std::uint32_t budget_ms) const;
  // The last establishment failure (cut to `buffer_len`), when one was
  // recorded; the record stays.
  std::optional<EstablishFailed> copyEstablishFailure(std::size_t buffer_len) const;
  void recordFailure(std::optional<std::string_view> reason, FailureKind kind);
  // Records the refusal of what lay at a name of the home as the failure:
  // its sentence, and the refusal for a later step that names the file.
  // Nothing for a refusal without a sentence.
  void recordRefusal(const name_refusal::Refusal& refusal);
  void resetFailure();

  // ---- caller PATH (client role) ----
  // Every entry absolute, computed once per pool; a warning once per
  // process when entries had to be dropped.
  Result<std::string> ensureClientCallerPath();
  bool clientCallerPathOverride();
  // The caller environment of every `ssh` child of the pool.
  Result<ssh_command::CallerEnv> childCallerEnv();

  // ---- creator binding ----
  static Digest creatorIntentFor(std::string_view destination, const std::optional<std::string>& ssh_config,
                                 const std::optional<home_agent_wire::Target>& home_target);
  Digest creatorIntent(std::string_view destination) const;
  // Private: selected on PATH once and pinned; owner: the installed one.
  // Both re-checked against the file on every call.
  Result<ssh_executable::Binding> creatorFor(std::string_view destination);
  // Owner role, before the pool is shared: OutOfMemory only.
  Result<void> installCreator(std::string_view destination, const ssh_executable::Binding& binding);

  // ---- agent selection ----
  Result<void> ensureAgentSelected();
  // Makes `log` the agent phase log (under the selection's lock, so a
  // selection running on another thread sees one or the other), then
  // ensures the selection: the orchestrator's entry to it.
  Result<void> ensureAgentSelectedInto(phase_timer::PhaseLog* log);
  // Owner role: the owner service sets the agent before using the pool.
  void setSelectedAgent(SelectedAgent agent);
  Result<SelectedAgent> selectedAgent();
  Result<ssh_command::AgentEnv> selectedAgentEnv();
  Result<agent_selection::Posture> selectedAgentPosture();
  // The agent socket a shell created here may take as its creation grant:
  // the selection's birth offer, else its socket when a grant could take it
  // (one sshd forwarded), else none. AgentGrantUnresolved for an inherited
  // route that did not resolve.
  Result<std::optional<std::string>> creationGrantOffer();
  // The doctor's lines on the agent situation of a destination: what was
  // selected, the master's IdentityAgent and what attach forwards.
  Result<std::string> describeAgentAlloc(std::string_view destination);

  // ---- configuration snapshots ----
  StepDeadline stepDeadline() const;
  Result<std::string> resolveConfigAlloc(std::string_view destination, const ssh_executable::Binding& binding,
                                         const SelectedAgent& selected, StepDeadline deadline);
  Result<ConfigSnapshot> configSnapshotAlloc(std::string_view destination, const ssh_executable::Binding& binding,
                                             const SelectedAgent& selected, StepDeadline deadline);
  std::optional<std::uint32_t> userConnectTimeoutSec(std::string_view destination);
  std::uint32_t connectTimeoutSec(std::string_view destination, std::uint32_t kel_s);

  // ---- connection identities and socket paths ----
  Result<IdentityLookup> hashConnection(std::string_view destination, const SelectedAgent& selected,
                                        ConfigSource source);
  // One node of an identity's walk and, depth first, its ProxyJump hops:
  // each node's `ssh -G` text enters the digest. `nodes` is the walk's
  // shared count; past 7 levels or 64 nodes the walk is ResolveFailed.
  Result<bool> hashResolvedConnection(std::string_view destination, const SelectedAgent& selected,
                                      const ssh_executable::Binding& binding, sha256::Hasher& hasher,
                                      std::uint8_t depth, std::uint8_t& nodes, StepDeadline deadline,
                                      ConfigSource source);
  Result<IdentityLookup> lookupConnectionIdentity(std::string_view destination);
  // Owner and private roles, before the pool is shared: the destination is
  // named by the digest the owner service was asked for, not by one hashed
  // here. TooManyHosts.
  Result<void> pinDestination(std::string_view destination, const Digest& digest);
  // A new configuration file (or the default); the cached `ssh -G`
  // snapshots were read from the old one and go.
  void useSshConfig(std::optional<std::string> config);
  Result<Digest> connectionIdentity(std::string_view destination);
  // BufferTooSmall past 4,096 bytes; SocketPathTooLong (recorded and
  // logged) past the socket-address budget.
  Result<std::string> controlSocketPathForDigest(const Digest& digest);
  Result<std::string> controlSocketPath(std::string_view destination);
  // The pool's record for the destination, made on first use; it stays
  // the pool's.
  Result<ControlSocket*> controlSocketFor(std::string_view destination);

  // ---- session channel and remote exec ----
  class SessionChannel;
  Result<std::string> controlChannelLockPath(std::string_view host);
  name_refusal::Refused<LockGuard> lockSessionChannel(std::string_view host);
  name_refusal::Refused<SessionChannel> openSessionChannel(std::string_view host);
  // What lay at the name of the channel's gate is refused naming it.
  name_refusal::Refused<RunResult> exec(std::string_view host, std::string_view command, const ExecOptions& options);
  Result<RunResult> execRaw(std::string_view host, std::string_view command, const ExecOptions& options);
  Result<ssh_command::RidingCommand> buildMasterExecCommand(std::string_view host, const ControlSocket& socket,
                                                            std::string_view command, ExecPty pty);
  // A builder preset for this pool and destination: executable, host,
  // agent words, the configuration override and the caller environment.
  Result<ssh_command::SshCommandBuilder> sshCommand(const ssh_executable::Image& executable, std::string_view host,
                                                    const ssh_command::AgentEnv& agent_env,
                                                    agent_selection::Posture posture);

  // ---- probing ----
  MasterProbeState probeMasterState(std::string_view destination, MasterReach reach);
  // Whether anything listens on the socket, without the master seeing a
  // connection: NameTooLong at 108 bytes, MasterPresenceUnknown, socket
  // errors.
  static Result<bool> endpointGone(std::string_view socket_path);
  Result<bool> inventoryMasterGone(const ControlSocket& socket);

  // ---- exit and retirement ----
  Result<void> exitMaster(std::string_view destination, MasterReach reach);
  void exitMasterBestEffort(std::string_view destination, MasterReach reach);
  ReapOutcome reapMasterChild(process_compat::Child& child);
  void reapMasterEntryLocked(MasterEntry& entry);
  void removeMasterEntryLocked(std::string_view destination);
  void refuseUnverifiedSocket(std::string_view destination, std::string_view socket_path);
  void retireMasterLocked(std::string_view destination, std::string_view socket_path);
  void teardownEntryLocked(std::string_view destination, MasterEntry& entry, const ControlSocket& socket);
  static void withdrawEstablishmentClaim(std::string_view socket_path);

  // ---- establishment (owner and private roles) ----
  // Reuses, adopts or spawns the destination's master; the failure text is
  // left in the failure record. The passed-through errors, or
  // MasterUnhealthy, OwnerPredecessorLive, OwnerCancelled.
  Result<PoolEnsureResult> ensureMasterCaptured(std::string_view destination, bool forward_agent);
  Result<LockGuard> lockMasterFileLocked(std::string_view destination);
  Result<void> adoptMasterLocked(std::string_view destination);
  Result<PoolEnsureResult> registerSpawnedMasterLocked(std::string_view destination, std::string_view socket_path,
                                                      MasterSpawn& spawn);
  Result<void> verifySpawnDestination(std::string_view destination);
  // The fresh check above run beside other work: `startSpawnCheck` begins
  // it on a thread of its own (in line at `finishSpawnCheck` when no thread
  // can start), and `finishSpawnCheck` waits for it and gives its result,
  // or runs the check there when none was started for the destination.
  // `dropSpawnCheck` waits for a started check and forgets it. Each call
  // replaces or ends the one before, so a result is never used twice.
  void startSpawnCheck(std::string_view destination);
  Result<void> finishSpawnCheck(std::string_view destination);
  void dropSpawnCheck();
  // The control check of a registered master asked beside other work: the
  // owner's acquisition starts it before it proves the destination (the
  // check talks to the local master alone, so nothing reaches the host
  // before the proof), and the fast path takes its answer in place of its
  // own check when the master entry is still the one that was asked about.
  // Nothing starts without an entry whose receipt verifies. `dropEarlyCheck`
  // waits for a started check and forgets it; an answer is used once.
  void startEarlyCheck(std::string_view destination);
  void dropEarlyCheck();
  // A regular file left where the destination's socket belongs goes.
  Result<void> removeStaleRegularFile(std::string_view destination, std::string_view socket_path);

  // ---- client leasing ----
  // Leases the destination's master from the owner service:
  // reused_adopted, reused_saturated or rebuilt; the mapped error
  // otherwise, its text in the failure record and its code in
  // `failure_out`.
  Result<PoolEnsureResult> ensureMasterWithSelection(std::string_view destination,
                                                     std::optional<ssh_failure::Failure>* failure_out = nullptr);
  // The owner request's context; it forwards the agent when the pool does.
  Result<ssh_owner_wire::Context> ownerContext(std::string_view destination);
  // Gives the destination's lease back (when granted on the current
  // connection); never fails.
  void release(std::string_view destination);
  void recordUse(std::string_view destination);
  // SHA-256 of the record host, a zero byte and the instance of the
  // destination's verified master; with a lease held on this pool's own
  // connection the service is told the record host first. None for every
  // problem.
  std::optional<Digest> rpcTunnelIdentity(std::string_view destination, std::string_view record_host);
  // Another verified master in <home>/ssh/<directory> ("o2" or "p2") that
  // still carries an RPC tunnel record of `record_host`: the one whose path
  // is smallest in byte order, live when it accepts a connection within
  // 200 ms, unconfirmed when the dial neither connects nor is refused. The
  // excluded path is never reported. TooManyHosts past 2,048 entries,
  // BufferTooSmall for a path past 4,096 bytes, file errors.
  struct PriorTransport {
    std::string socket;
    mux_transport::State state = mux_transport::State::live;
  };
  Result<std::optional<PriorTransport>> unmatchedTransportInDirectory(std::optional<std::string_view> excluded,
                                                                      std::string_view record_host,
                                                                      std::string_view directory);
  std::map<std::string, LeaseEntry, std::less<>> leases;  // guarded by mutex
  ssh_owner_client::LeaseSet* lease_set = nullptr;
  std::optional<ssh_owner_client::Client> owner_client;

  // ---- private masters and teardown ----
  Result<void> publishPrivateReceipt(const PrivateReceipt& receipt);
  // Ends the destination's master for good when it is provably ours.
  Result<void> teardown(std::string_view destination);
  Result<void> retireOwnedProcess(std::string_view destination, const Digest& digest);
  Result<void> teardownPrivate();
  std::optional<process_birth::Handle> private_process;

  // ---- masters (owner and private roles) ----
  io_ctx::Mutex mutex;  // guards masters and the failure record
  std::map<std::string, MasterEntry, std::less<>> masters;

 private:
  // The probe's stages: the control check, unless `checked` is its answer
  // already, then the session probe when `session` (a passed check alone
  // reads as healthy without it).
  MasterProbeState probeStages(std::string_view destination, MasterReach reach, std::optional<bool> checked,
                               bool session);
  Result<ssh_executable::Binding> resolveCreator(std::string_view destination);
  Result<PoolEnsureResult> ensureMasterAttempt(std::string_view destination, bool forward_agent);
  // The steps of an attempt, in its order: the inventory's admission; the
  // reuse of a registered master that verifies, without a lock; under the
  // pool mutex and the master lock, the socket found in place reused or torn
  // down; then spawns, each with its budget, its admission at the agent
  // gate, the ssh child, the establishment claim and the wait for the
  // socket, the process's exit or the deadline.
  Result<void> admitInventory(std::string_view destination);
  std::optional<PoolEnsureResult> reuseVerifiedMaster(std::string_view destination, ControlSocket& socket);
  Result<std::optional<PoolEnsureResult>> settleExistingMasterLocked(std::string_view destination,
                                                                     ControlSocket& socket);
  Result<std::optional<PoolEnsureResult>> spawnAttemptLocked(std::string_view destination, ControlSocket& socket,
                                                             bool forward_agent, bool last);
  Result<std::int64_t> spawnBudget(const std::string& s);
  Result<void> admitSpawn(std::string_view destination, MasterSpawn& spawn,
                          std::shared_ptr<agent_gate::AdmissionReservation>& reservation, bool& ticketed);
  Result<std::unique_ptr<process_compat::Child>> masterChild(std::string_view destination, ControlSocket& socket,
                                                             bool forward_agent, std::uint32_t seconds,
                                                             agent_gate::AdmissionReservation* reservation,
                                                             ssh_command::CallerEnv::ChildEnv& env);
  Result<void> claimEstablishment(std::string_view destination, const std::string& s, std::int64_t window);
  struct MasterWait {
    enum class Ending : std::uint8_t { socket, exited, timeout };
    Ending ending = Ending::timeout;
    int status = 0;
    bool status_known = true;  // false when the exit was collected elsewhere
  };
  MasterWait waitForMasterSocket(const std::string& s, pid_t pid, io_ctx::MonotonicMs wait_deadline);
  void recordEstablishDeadline(std::string_view text, std::uint32_t budget_ms);
  void killRefusedChild(process_compat::Child& child);
  agent_gate::AgentGate* gate();
  void identityHasher(sha256::Hasher& hasher, std::string_view destination, const SelectedAgent& selected) const;

  PoolRole role_;
  std::string kel_home_;

  // A leaf lock of its own, so a refusal can be recorded by callers that
  // hold `mutex` and by those that do not.
  mutable io_ctx::Mutex failure_mutex_;
  EstablishFailure establish_failure_;
  std::optional<name_refusal::Refusal> named_failure_;

  io_ctx::Mutex caller_path_mutex_;
  std::optional<std::string> client_caller_path_;
  bool client_caller_path_override_ = false;

  io_ctx::Mutex creator_mutex_;
  std::map<std::string, ssh_executable::Binding, std::less<>> creators_;

  io_ctx::Mutex agent_select_mutex_;
  std::optional<SelectedAgent> agent_;

  io_ctx::Mutex snapshots_mutex_;
  std::map<std::string, std::string, std::less<>> config_snapshots_;

  io_ctx::Mutex identities_mutex_;
  std::map<std::string, Digest, std::less<>> connection_identities_;

  io_ctx::Mutex sockets_mutex_;
  std::map<std::string, std::unique_ptr<ControlSocket>, std::less<>> control_sockets_;

  // A destination check started by startSpawnCheck; its thread is joined
  // before the record goes (the thread is its last member), and the record
  // before any other member of the pool (it is the pool's last).
  struct SpawnCheck {
    std::string destination;
    std::optional<Result<void>> result;  // written by the thread, read after the join
    thread_start::Thread thread;
  };
  io_ctx::Mutex spawn_check_mutex_;  // a leaf: held only to swap the record
  std::unique_ptr<SpawnCheck> spawn_check_;

  // A control check started by startEarlyCheck, joined the same way. `entry`
  // is the master entry it asked about (registered_at_ms, last_use_ms,
  // child held), as the fast path snapshots it.
  using EntrySnapshot = std::tuple<std::int64_t, std::int64_t, bool>;
  struct EarlyCheck {
    std::string destination;
    EntrySnapshot entry;
    bool passed = false;  // written by the thread, read after the join
    thread_start::Thread thread;
  };
  std::unique_ptr<EarlyCheck> takeEarlyCheck();
  io_ctx::Mutex early_check_mutex_;  // a leaf: held only to swap the record
  std::unique_ptr<EarlyCheck> early_check_;
};

// A remote-exec channel of a destination: exists only while its lock is
// held.
class Pool::SessionChannel {
 public:
  SessionChannel(Pool& pool, std::string host, const ControlSocket& socket, LockGuard guard)
      : pool_(&pool), host_(std::move(host)), socket_(&socket), guard_(std::move(guard)) {}
  // Runs `command` on the host through the wrapper; the run result is the
  // command's. ExecTimeout, RemoteCommandTooLong, InvalidRemoteCommand,
  // build and spawn errors.
  Result<RunResult> exec(std::string_view command, const ExecOptions& options);

 private:
  Pool* pool_;
  std::string host_;
  const ControlSocket* socket_;
  LockGuard guard_;
};

}  // namespace kel::ssh
