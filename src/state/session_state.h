// Session state: the two durable documents of a home and their in-memory form.
//
//   <home>/keld-state.json       the daemon's document (written by the daemon
//                                under keld-state.json.lock)
//   <home>/libkel-sessions.json  the client registry (written by clients under
//                                libkel-sessions.json.lock)
//
// Both decode into one SessionState. Every process reads them (within a 4 MiB
// cap, finding the schema by a streaming peek first); the daemon writes its
// document, clients update the registry in a locked read-modify-write cycle;
// a daemon start refuses, admits or upgrades a home's schema. States are
// values: operations that change one return a new state and leave the input
// alone. Functions here keep no shared state and take no locks other than the
// registry lock they are asked for; any thread of any process.
//
// keld-state.json, schema 5, compact JSON without a final newline, members in
// this order:
//   {"version":5,"next_shell_durable_id":N,"next_shell_backing_generation":N,
//    "shell_slots":[slot,...],"retired_create_request_ids":["<32 hex>",...],
//    "destructive_operations":[op,...]}
//   A slot writes its snake_case members, ten of them followed by a camelCase
//   twin carrying the same value (handle, backing_id/backingId,
//   creation_epoch/creationEpoch, predecessor_creation_epoch, shell_prefix/
//   shellPrefix, cwd, release_token/releaseToken, materialized, reserved_at_ms,
//   resurrected_from, lineage_root_generation, gone_proven_epoch/
//   goneProvenEpoch, gone_proven_backing/goneProvenBacking,
//   pending_shell_prefix/pendingShellPrefix, pending_cwd/pendingCwd,
//   create_request_id/createRequestId, birth, create_origin_version,
//   create_origin_digest/createOriginDigest). The reader takes either name of
//   a pair and refuses a slot whose two names disagree.
//   Only the last 2000 retired create request ids are written: the replay
//   protection they give is bounded by those 2000 entries, and a request id
//   retired before them could be accepted again. Of the destructive
//   operations every unfinished one and the last 2000 completed ones are
//   written.
//
// libkel-sessions.json, schema 5: {"version":5,"sessions":[row,...]}. Rows of
// schema 3 and older documents may still carry the daemon members beside
// "sessions"; only a daemon start upgrades such a registry (copies kept as
// <name>.schema<N>-<stamp>), and a client refuses to overwrite it.
//
// Strings are written byte for byte with JSON escapes for the quote, the
// backslash and control bytes; bytes that are not part of valid UTF-8 are
// written as the escapes \udc80..\udcff, which the reader turns back into the
// raw byte, so any byte string survives a write and a read.
//
// Recovery: a corrupt registry read leniently is moved aside to
// libkel-sessions.json.corrupt-<YYYY-MM-DDTHH-MM-SSZ> (a second one in the
// same second gets ".1", ".2", ... appended, never replacing a copy); rows
// that repeat a member name can be skipped; every other refusal leaves the
// file untouched and logs why.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/name_refusal.h"
#include "state/session_state_json.h"
#include "state/shell_birth.h"
#include "state/shell_identity.h"

namespace kel::session_state {

inline constexpr std::string_view kDaemonDocName = "keld-state.json";
inline constexpr std::string_view kClientDocName = "libkel-sessions.json";
inline constexpr std::string_view kClientLockName = "libkel-sessions.json.lock";
inline constexpr std::uint32_t kSchemaVersion = 5;
inline constexpr std::size_t kDocumentCap = 4194304;
inline constexpr std::size_t kPathBuffer = 4096;
inline constexpr std::size_t kRetainedEntries = 2000;
inline constexpr std::uint64_t kLockBudgetMs = 2000;
inline constexpr std::uint64_t kLockPauseMs = 20;

// ---- read selectors ---------------------------------------------------------

enum class ClientRegistryReadMode : std::uint8_t { lenient = 0, strict = 1, daemon_fallback = 2 };
enum class ParseDiagnostics : std::uint8_t { emit = 0, quiet = 1 };
enum class StateReadPurpose : std::uint8_t { projection = 0, forward_cleanup = 1 };

struct StateDocument {
  enum class Kind : std::uint8_t { client, daemon };
  Kind kind = Kind::daemon;
  ClientRegistryReadMode mode = ClientRegistryReadMode::strict;
  static StateDocument client(ClientRegistryReadMode m) { return {Kind::client, m}; }
  static StateDocument daemon() { return {Kind::daemon, ClientRegistryReadMode::strict}; }
};

// ---- records -----------------------------------------------------------------

struct PredecessorEpoch {
  enum class Tag : std::uint8_t { unrecorded, missing, known };
  Tag tag = Tag::unrecorded;
  std::string known;  // the text of `known` (may be empty)
  bool operator==(const PredecessorEpoch&) const = default;
};

struct ShellSlot {
  std::optional<shell_birth::Record> birth;
  std::string handle;
  std::string backing_id;
  std::optional<std::string> creation_epoch;
  PredecessorEpoch predecessor_epoch;
  std::optional<std::string> shell_prefix;
  std::optional<std::string> cwd;
  std::optional<std::string> release_token;
  std::int64_t reserved_at_ms = 0;
  std::optional<std::string> resurrected_from;
  std::optional<std::uint64_t> lineage_root_generation;
  std::optional<std::string> gone_proven_epoch;
  std::optional<std::string> gone_proven_backing;
  std::optional<std::string> pending_shell_prefix;
  std::optional<std::string> pending_cwd;
  std::optional<std::string> create_request_id;
  std::optional<std::string> create_origin_digest;
  shell_birth::OriginVersion create_origin_version = shell_birth::OriginVersion::v1;
  bool materialized = false;
  bool operator==(const ShellSlot&) const = default;
};

enum class DestructiveOperationKind : std::uint8_t {
  requested_kill,
  explicit_release,
  journal_death,
  epoch_cleanup,
};
enum class DestructiveOperationPhase : std::uint8_t { intent, effect_boundary, confirmed, completed };
enum class DestructiveOperationOutcome : std::uint8_t { released, removed, failed, unresolvable };

struct DestructiveOperation {
  std::string id;
  std::string origin_digest;
  std::string backing_id;
  std::optional<std::uint64_t> lineage_root_generation;
  DestructiveOperationKind kind = DestructiveOperationKind::requested_kill;
  DestructiveOperationPhase phase = DestructiveOperationPhase::intent;
  std::optional<DestructiveOperationOutcome> outcome;
  bool operator==(const DestructiveOperation&) const = default;
};

struct RowRpcForward {
  std::string remote_sock;
  std::int32_t master_pid = 0;
  std::uint16_t port = 0;
  bool operator==(const RowRpcForward&) const = default;
};

struct ForwardRecord {
  std::string name;
  std::uint16_t remote_port = 0;
  std::uint16_t local_port = 0;
  bool operator==(const ForwardRecord&) const = default;
};

struct PersistedCapabilities {
  bool chrome = false;
  bool mutagen = false;
  bool socks = false;
  bool operator==(const PersistedCapabilities&) const = default;
};

struct SessionEntry {
  std::string host;
  std::string ssh_host;
  std::string slug;
  std::string control_socket;
  std::optional<std::string> raw_project_root;
  std::optional<std::string> project_root;
  std::string created_at;
  std::optional<RowRpcForward> rpc_forward;
  std::vector<ForwardRecord> forwards;
  std::optional<std::string> gui_json;
  std::optional<std::int32_t> socks_tunnel_pid;
  std::optional<std::int32_t> rpc_tunnel_pid;
  std::optional<std::int32_t> chrome_pid;
  std::uint16_t socks_port = 0;
  std::optional<std::uint16_t> rpc_tunnel_port;
  bool forward_agent = false;
  PersistedCapabilities capabilities;
  bool operator==(const SessionEntry&) const = default;
};

struct SessionState {
  std::uint64_t next_shell_durable_id = 1;
  std::uint64_t next_shell_backing_generation = 1;
  std::vector<SessionEntry> sessions;
  std::vector<ShellSlot> shell_slots;
  std::vector<std::string> retired_create_request_ids;
  std::vector<DestructiveOperation> destructive_operations;
  std::uint32_t version = kSchemaVersion;
  bool operator==(const SessionState&) const = default;
};

// Both counters 1, nothing else, schema 5.
inline SessionState freshState() { return SessionState{}; }

// A state with the daemon sections of `state` (slots, retired ids,
// operations, counters, version) and no rows.
SessionState dupeDaemonSections(const SessionState& state);

// ---- string writer and small readers -----------------------------------------

void writeJsonStringContents(std::string& out, std::string_view text);
void writeJsonString(std::string& out, std::string_view text);
void writeJsonField(std::string& out, std::string_view name, std::string_view value, bool comma);

// A string member copied: MissingField when absent, InvalidJson when not a string.
Result<std::string> dupeString(const json::Value& object, std::string_view name);

// ---- shell slots ---------------------------------------------------------------

// The member under either name; none when neither; InvalidShellSlot when both
// are present and disagree.
Result<const json::Value*> lifecycleAlias(const json::Value& slot, std::string_view snake,
                                          std::string_view camel);
Result<std::vector<ShellSlot>> parseShellSlots(const json::Value& root, ParseDiagnostics diagnostics);
// The index of the first entry of "shell_slots" the reader refuses; none
// when every entry reads or the member is absent or not an array.
std::optional<std::size_t> firstRefusedShellSlot(const json::Value& root);
// Appends one slot object; refuses (InvalidShellSlot, birth errors) a slot it
// would not read back.
Result<void> writeShellSlot(std::string& out, const ShellSlot& slot);

// ---- retired create requests and destructive operations ------------------------

bool isValidCreateRequestId(std::string_view text);
bool isLowerHex64(std::string_view text);
Result<std::vector<std::string>> parseRetiredCreateRequestIds(const json::Value& root);
Result<std::vector<DestructiveOperation>> parseDestructiveOperations(const json::Value& root,
                                                                     std::uint64_t disk_version,
                                                                     ParseDiagnostics diagnostics);
Result<void> validateReplayAuthority(const std::vector<ShellSlot>& slots,
                                     const std::vector<std::string>& retired);
Result<void> validateDestructiveOperations(const std::vector<DestructiveOperation>& operations,
                                           const std::vector<ShellSlot>& slots);
// None when every operation is to be written; otherwise the kept operations
// in list order (views into `operations`): all unfinished ones and the last
// 2000 completed ones.
std::optional<std::vector<const DestructiveOperation*>> retainedDestructiveOperations(
    const std::vector<DestructiveOperation>& operations);

// ---- slot lookup and lineage ------------------------------------------------------------------
//
// Pure questions over one state: which slot holds a backing id or handle,
// whether a named backing is the current incarnation of its handle, has a
// successor or is retired, and which backing a user's target stands for.
// Every comparison is byte for byte; the first match in list order wins.

// What a presence probe of a backing's socket found.
enum class BackingSocketPresence : std::uint8_t { reachable = 0, absent = 1, connection_refused = 2 };
// The verdict on one backing.
enum class BackingGoneClass : std::uint8_t {
  live = 0,
  probe_refused = 1,
  epoch_boundary = 2,
  persisted_proof = 3,
  no_proof = 4,
};

struct LineageResolution {
  enum class Tag : std::uint8_t { current = 0, successor = 1, retired = 2, indeterminate = 3 };
  Tag tag = Tag::indeterminate;
  std::optional<ShellSlot> slot;  // current and successor
};

std::optional<ShellSlot> findShellSlotByBackingId(const std::vector<ShellSlot>& slots,
                                                  std::string_view backing_id);
std::optional<ShellSlot> findShellSlotByHandle(const std::vector<ShellSlot>& slots,
                                               std::string_view handle);
bool containsBackingId(const std::vector<std::string>& ids, std::string_view backing_id);
LineageResolution resolveShellLineage(const SessionState& state, std::string_view backing_id);
// Whether this one record is a completed removal (a tombstone) of the
// backing itself, or of a later generation of its handle whose lineage began
// at or before the backing's generation.
bool tombstoneCovers(const DestructiveOperation& op, std::string_view handle, std::string_view backing_id);
// Whether a completed removal record covers the backing's lineage.
bool lineageRemovedByTombstone(const std::vector<DestructiveOperation>& operations,
                               std::string_view handle, std::string_view backing_id);
// The listed backing of the same handle and a higher generation, if any.
std::optional<std::string> liveSuccessorForRetiredBacking(const std::vector<std::string>& listed,
                                                          std::string_view retired);
inline constexpr std::size_t kRetiredMessageMax = 512;
std::string retiredSlotReoccupiedMessage(std::string_view retired, std::string_view handle,
                                         std::optional<std::string_view> live);
// The backing id `target` stands for: ShellHandleNotFound,
// RawBackingIdRequiresExpectation, StaleShellHandle, LineageRetired,
// LineageRetiredSlotReoccupied, ShellExpectationMismatch.
Result<std::string> resolveShellBackingForHandle(const SessionState& state,
                                                 const std::vector<std::string>& listed,
                                                 std::string_view target,
                                                 std::optional<std::string_view> expected);
// A copy with the slot's gone proof set to (epoch, backing id); unchanged when
// an equal proof of the same boot is already there. ShellSlotNotFound.
Result<SessionState> persistShellSlotGoneProof(const SessionState& state, std::string_view backing_id,
                                               std::string_view epoch);

// ---- the slot ledger ----------------------------------------------------------------------
//
// Pure operations of the daemon's shell-slot ledger: each takes a state and
// returns a new one (recording and completing destructive operations change
// the caller's own copy in place); on an error nothing is returned and the
// input is unchanged. Handles are reused (the lowest free "s<k>"); generations
// never are (above both counters, every live socket and every recorded
// destructive operation). The daemon runs them inside a state transaction.

struct ShellCreateReplayRecord {
  std::optional<shell_birth::Record> birth;
  std::string create_request_id;
  std::string create_origin_digest;
  std::optional<std::string> cwd;
  shell_birth::OriginVersion origin_version = shell_birth::OriginVersion::v1;
};

struct MintShellSlotResult {
  SessionState state;
  shell_identity::ShellIdentity identity;
  std::uint64_t generation = 0;
};

struct ResurrectShellSlotResult {
  SessionState state;
  shell_identity::ShellIdentity identity;
  bool reused = false;
};

struct CollapseResult {
  SessionState state;
  std::size_t dropped = 0;
};

// 32 lowercase hex characters from 16 cryptographically random bytes.
std::string createReleaseToken();
// The generation of the next backing; DurableShellIdExhausted.
Result<std::uint64_t> nextBackingGeneration(const SessionState& state,
                                            const std::vector<std::string>& live_backing_ids);
// A new reserved slot under the lowest handle that no slot holds and no live
// backing serves, with a generation above every slot's and live backing's.
Result<MintShellSlotResult> mintShellSlotAtOpts(const SessionState& state,
                                                const std::vector<std::string>& live_backing_ids,
                                                std::int64_t now_ms,
                                                std::optional<std::string_view> shell_prefix,
                                                std::optional<std::string_view> creation_epoch,
                                                const std::optional<ShellCreateReplayRecord>& replay);
Result<SessionState> markShellSlotMaterialized(const SessionState& state, std::string_view backing_id,
                                               std::optional<std::string_view> creation_epoch);
Result<SessionState> releaseUnmaterializedShellSlot(const SessionState& state, std::string_view backing_id,
                                                    std::string_view release_token,
                                                    const std::vector<std::string>& live_backing_ids);
Result<SessionState> releaseAbandonedCreateReservation(const SessionState& state, std::string_view backing_id);
// Precondition: the slot at `index` is a fresh, unmaterialized reservation.
Result<SessionState> dropCreateReservation(const SessionState& state, std::size_t index);
Result<void> completeExplicitRelease(std::vector<DestructiveOperation>& operations, std::string_view id);
Result<ResurrectShellSlotResult> resurrectShellSlot(const SessionState& state, std::string_view backing_id,
                                                    const std::vector<std::string>& live_backing_ids,
                                                    std::optional<std::string_view> shell_prefix,
                                                    std::optional<std::string_view> cwd,
                                                    std::string_view creation_epoch);
CollapseResult collapseDuplicateHandleSlots(const SessionState& state,
                                            const std::vector<std::string>& live_backing_ids);

// Destructive-operation records.
Result<DestructiveOperationPhase> prepareDestructiveOperation(SessionState& state, std::string_view id,
                                                              std::string_view origin_digest,
                                                              std::string_view backing_id,
                                                              DestructiveOperationKind kind);
std::optional<DestructiveOperation> findDestructiveOperation(const std::vector<DestructiveOperation>& operations,
                                                             std::string_view id);
Result<void> completeDestructiveOperation(std::vector<DestructiveOperation>& operations, std::string_view id,
                                          DestructiveOperationKind kind, DestructiveOperationOutcome outcome);
Result<SessionState> removeShellSlotByBackingId(const SessionState& state, std::string_view backing_id);
Result<std::vector<std::string>> retireCreateRequestId(const std::vector<std::string>& retired,
                                                       std::optional<std::string_view> id);
Result<std::string> resolveShellBackingForDestroy(const SessionState& state,
                                                  const std::vector<std::string>& live_backing_ids,
                                                  std::string_view target,
                                                  std::optional<std::string_view> expected);

// Who says a backing is gone: the evidence, or the operator's "prove_gone".
enum class GoneAuthority : std::uint8_t { inferred = 0, operator_asserted = 1 };

enum class PostKillSettle : std::uint8_t { confirmed_dead = 0, refused_without_death = 1, deadline_expired = 2 };
// What the settle step may do; the clock and sleep are injected.
struct KillDeathConfirmOps {
  std::function<name_refusal::Refused<BackingSocketPresence>()> probe;
  std::function<Result<void>()> retry_kill;
  std::function<name_refusal::Refused<bool>(__int128 deadline_ns)> journal_has_death;
  std::function<__int128()> monotonic_now_ns;
  std::function<void(std::uint32_t ms)> sleep_ms;
  std::uint32_t kill_confirm_settle_ms = 2000;
};
name_refusal::Refused<PostKillSettle> settleForPostKillDeath(const KillDeathConfirmOps& ops, bool refusal_seen);

// Dispositions of names.
enum class ShellDisposition : std::uint8_t {
  reserved = 0,
  reserved_successor = 1,
  live = 2,
  cold = 3,
  retired = 4,
  released = 5,
  stale = 6,
  unknown = 7,
  unowned_socket = 8,
  legacy_unmanaged = 9,
};
std::string_view dispositionName(ShellDisposition d);
// How a quoted release token compares with a slot's token; the names are the
// words of a shell_resolve answer's "token" member.
enum class ReleaseTokenVerdict : std::uint8_t { match = 0, mismatch = 1, absent = 2 };
struct DispositionAnswer {
  std::optional<std::string> backing_id;
  std::optional<std::string_view> legacy_refusal;
  ShellDisposition disposition = ShellDisposition::unknown;
  bool legacy_resolved = false;
};
Result<DispositionAnswer> classifyShellDisposition(const SessionState& state,
                                                   const std::vector<std::string>& live_backing_ids,
                                                   std::string_view name,
                                                   std::optional<std::string_view> expected_backing);
DispositionAnswer dispositionForBacking(const SessionState& state, const std::vector<std::string>& live_backing_ids,
                                        std::string_view backing_id);
ShellDisposition rowlessDisposition(const SessionState& state, std::string_view backing_id);

// ---- documents --------------------------------------------------------------------

Result<SessionState> decodeStateRoot(const json::Value& root, ParseDiagnostics diagnostics,
                                     StateReadPurpose purpose);
Result<std::string> serializeDaemonDoc(const SessionState& state);
std::string serializeClientDoc(const SessionState& state);

// Registry rows.
Result<SessionEntry> decodeSessionEntry(const json::Value& row, ParseDiagnostics diagnostics,
                                        StateReadPurpose purpose);
Result<std::optional<std::uint16_t>> parseRpcTunnelPort(const json::Value& row,
                                                        StateReadPurpose purpose);
std::optional<RowRpcForward> parseRowRpcForward(std::string_view slug, const json::Value* value,
                                                std::optional<std::uint16_t> tunnel_port,
                                                ParseDiagnostics diagnostics);

// ---- registry lock -------------------------------------------------------------------

class ClientRegistryGuard {
 public:
  ClientRegistryGuard() = default;
  ClientRegistryGuard(std::uint64_t key, int fd) : tracker_key(key), fd(fd) {}
  ClientRegistryGuard(ClientRegistryGuard&& o) noexcept;
  ClientRegistryGuard& operator=(ClientRegistryGuard&& o) noexcept;
  ClientRegistryGuard(const ClientRegistryGuard&) = delete;
  ClientRegistryGuard& operator=(const ClientRegistryGuard&) = delete;
  ~ClientRegistryGuard() { deinit(); }

  // Releases the lock; a released guard does nothing.
  void deinit();

  std::uint64_t tracker_key = 0;
  int fd = -1;
  bool tracked = false;
};

// Creates the home (0700) when missing and takes <home>/libkel-sessions.json.lock
// exclusively within 2000 ms (ClientRegistryLockTimeout after the warning).
Result<ClientRegistryGuard> acquireClientRegistryLock(std::string_view home);
void warnClientRegistryLockTimeout(std::string_view home, std::uint64_t budget_ms,
                                   std::uint64_t elapsed_ms);

// ---- registry updates -------------------------------------------------------------------

struct UpsertResult {
  SessionState state;
  std::optional<SessionEntry> replaced;
};
UpsertResult upsertEntry(const SessionState& state, const SessionEntry& entry);
// Writes the registry of `state`; the caller holds the registry lock.
Result<void> writeClientRegistry(std::string_view home, const SessionState& state);

// ---- reading ------------------------------------------------------------------------------

struct DuplicateRegistryRow {
  std::size_t index = 0;
  std::string member;
  std::optional<std::string> slug;
};

struct ClientRegistryRead {
  enum class Tag : std::uint8_t { complete, recovered };
  Tag tag = Tag::complete;
  SessionState state;
};

// <home>/<name> within the 4,096-byte path limit (NoSpaceLeft).
Result<std::string> documentPath(std::string_view home, std::string_view name);
name_refusal::Refused<std::optional<std::string>> readDocAlloc(std::string_view home, std::string_view name);
std::optional<std::uint64_t> peekSchemaVersion(std::string_view bytes);
bool docHoldsUnsplitDaemonSections(std::string_view bytes);
name_refusal::Refused<std::optional<std::uint32_t>> onDiskSchemaVersion(std::string_view home);
name_refusal::Refused<std::optional<std::uint64_t>> readSchemaVersion(std::string_view home);
Result<SessionState> parseStateForPurpose(std::string_view bytes, ParseDiagnostics diagnostics,
                                          StateReadPurpose purpose);
Result<ClientRegistryRead> parseClientRegistryRead(std::string_view bytes,
                                                   ParseDiagnostics diagnostics,
                                                   std::optional<ParseDiagnostics> recovery);
Result<SessionState> parseDocState(std::string_view home, StateDocument document,
                                   std::string_view bytes);
// Moves a corrupt document to <path>.corrupt-<stamp>, never over an earlier copy.
Result<void> backupCorruptState(std::string_view home, std::string_view name,
                                std::string_view path);
// YYYY-MM-DDTHH:MM:SSZ in UTC.
std::string isoTimestampAt(std::uint64_t seconds);
// Logs the refusal of a state document once per process for each file,
// content and error. A document of a schema this build reads that it refuses is damaged:
// the line then says what is damaged and where, not that the schema is
// foreign.
void logStateRefusal(std::string_view path, std::string_view bytes, Error error);
// The text of that line.
std::string stateRefusalLine(std::string_view path, std::string_view bytes, Error error);
// The sentence a start that refuses a state document prints: the file, what
// is wrong with it, and the error's name.
std::string stateRefusalSentence(std::string_view path, std::string_view bytes, Error error);
// readDocAlloc, and for a document past the cap its refusal sentence in
// `refusal` (when given).
name_refusal::Refused<std::optional<std::string>> readDocRefusing(std::string_view home,
                                                                  std::string_view name,
                                                                  std::string* refusal);
name_refusal::Refused<SessionState> readHomeState(std::string_view home, ClientRegistryReadMode mode);
name_refusal::Refused<SessionState> readDaemonState(std::string_view home);
name_refusal::Refused<SessionState> readDaemonStateForMutation(std::string_view home);
bool documentRefusesResolution(Error error);

// The registry's rows with keld-state.json's daemon sections; when the
// registry bytes still carry daemon members (schema 3 and older), the two
// copies of the daemon sections are merged into one.
// Two copies of the slot ledger (the registry's and keld-state.json's)
// are merged with fork arbitration: a handle both copies gave to different
// backings keeps the claimant whose rival is proven finished; when both may
// still run, AmbiguousDaemonSections, with the pairs logged.
name_refusal::Refused<SessionState> mergeHomeDocuments(std::string_view home, SessionState registry,
                                                       std::optional<std::string_view> registry_bytes);
// Settles shared handles in `slots` in place; the counters are reported.
Result<void> arbitrateForkedHandles(std::string_view home, const SessionState& client, const SessionState& daemon,
                                    std::vector<ShellSlot>& slots);

// ---- writing ----------------------------------------------------------------------------------

struct StateWriteOps {
  std::function<Result<void>(int file_fd)> sync_file;
  std::function<Result<void>(int dir_fd)> sync_parent;
};
Result<void> defaultFileSync(int file_fd);
Result<void> defaultParentSync(int dir_fd);
StateWriteOps defaultWriteOps();

// An open directory descriptor, closed on destruction.
class DirFd {
 public:
  DirFd() = default;
  explicit DirFd(int fd) : fd_(fd) {}
  DirFd(DirFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  DirFd& operator=(DirFd&& o) noexcept;
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  ~DirFd();
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// Replaces `name` inside `dir_fd` by a private (0600) file holding `bytes`.
Result<void> writeDocAtomic(int dir_fd, std::string_view name, std::string_view bytes,
                            const StateWriteOps& ops);
// Creates the home (0700) and its missing parents, then opens it.
Result<DirFd> openStateWriteDirectory(std::string_view home);
name_refusal::Refused<void> writeDocForHome(std::string_view home, std::string_view name, std::string_view bytes,
                                            const StateWriteOps& ops);
Result<void> writeState(std::string_view home, const SessionState& state);
// <home>/<name>.schema<N>-<stamp>, 0600, synced; returns its path.
Result<std::string> backupHomeDocument(std::string_view home, std::string_view name,
                                       std::string_view bytes, std::uint32_t schema,
                                       std::string_view stamp);
// The daemon start's upgrade of an older client registry: under the registry
// lock, decode, merge with keld-state.json, copy both documents aside under
// one stamp, write both at schema 5 and log where the copies are. `now_s` is
// the wall clock in seconds (the clock is injected for tests).
Result<void> upgradeHomeSchema(std::string_view home, std::int64_t now_s);

// ---- schema refusals and admission ----------------------------------------------------------------

name_refusal::Refused<void> refusalBeforeDaemonStart(std::string_view home);
// keld-state.json that does not parse is refused (and logged); `refusal`,
// when given, receives stateRefusalSentence for it.
name_refusal::Refused<void> refuseUnreadableDaemonDoc(std::string_view home, std::string* refusal = nullptr);
// The refusal line of keld-state.json when it refuses the resolution of
// handles (read quietly, nothing logged); none when it reads, is absent or
// cannot be read at all.
std::optional<std::string> daemonDocRefusalLine(std::string_view home);
Result<std::optional<SessionState>> schemaUpgradeClient(std::string_view home, std::string_view path,
                                                        std::string_view bytes,
                                                        std::uint64_t on_disk_version,
                                                        ParseDiagnostics diagnostics);
std::string futureSchemaMessage(std::optional<std::uint64_t> found);
std::string foreignSchemaUpgradeMessage(std::string_view machine, std::uint32_t found,
                                        std::uint32_t written);

}  // namespace kel::session_state
