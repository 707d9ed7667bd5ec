// The home daemon's RPC server on <home>/kel.sock: the listener with its
// worker pool and busy answers, one connection's requests (at most two, the
// first admitted by version), the dispatcher with the daemon's own methods,
// the shared JSON helpers, the socket home and the home's identity records.
//
// Threads: the daemon's main thread builds the server, runs
// listenUntilStopped (the accept loop) and tears it down. The accept loop
// reads each new connection's first frame as it arrives (a connection that
// sends nothing holds no worker); a connection whose frame is in runs
// handleConnectionOwned on a detached worker thread with a 16 MiB stack,
// one that waits from an earlier connection when there is one, or is
// answered "server-busy" when every worker is taken. Members read by
// workers are set while the server is built and do not change while it
// serves; mutable shared state locks itself.
//
// The program-status broker starts with the listener (after the push
// sender) and is taken down once the workers have drained. The presentation
// host is built with the server and relays its events to the watch streams
// that opt in; doctor_shells answers the shells join of this home
// (rpc_server_doctor_shells.cpp). The desktop app broker is created by the
// first app method that needs it; the push sender is built with the server
// and started when it binds, posting wakes to the push gateways through the
// gateway client (push/push_gateway.h). The maintenance and tenure thread
// runs beside the server in the daemon process. The attention store, its
// agent watch (running while the server serves), the presence lease host
// and the viewer cache are built with the server (rpc_server_attention.cpp).
//
// Files: source-uuid (0600) and host-name (0644) are published once by an
// exclusive temporary sibling, a flush, a hard link to the final name and a
// flush of the directory; the loser of a race reads the winner's file.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "attention/attention.h"
#include "attention/attention_agent.h"
#include "attention/attention_submit.h"
#include "attention/presence.h"
#include "attention/presence_lease.h"
#include "app/app_broker.h"
#include "app/app_mint.h"
#include "base/error.h"
#include "base/name_refusal.h"
#include "base/refusal_fold.h"
#include "base/strict_json.h"
#include "rpc/rpc_wire.h"
#include "daemon/doctor_shell_probes.h"
#include "daemon/socket_tenure.h"
#include "daemon/watch_hub.h"
#include "daemon/watch_stream.h"
#include "state/session_liveness.h"
#include "state/session_state.h"
#include "state/session_state_json.h"
#include "push/push_config.h"
#include "push/push_devices.h"
#include "program/program_status_broker.h"
#include "program/program_status_control.h"
#include "push/push_sender.h"
#include "relay/operator_beacon.h"
#include "ssh/machine_name.h"

namespace kel::daemon_state {
class Store;
}

namespace kel::rpc_server {

// ---- JSON helpers shared by every handler --------------------------------

// A double quote, the escaped text, a double quote. '"' and '\' get a
// backslash, \n \r \t their short forms, other bytes below 0x20 \u00XX; every
// other byte is copied.
std::string jsonEscapeAlloc(std::string_view text);
void appendJsonStringValue(std::string& out, std::string_view text);
// {"error":"<text>"}; the text is escaped, so any text yields valid JSON.
std::string jsonError(std::string_view text);
// {"error":"<sentence>","refusal":<fields>} for a refusal naming what lay at
// a name of the home: a client of any build shows the sentence, one of this
// build words the fields itself. Empty for a refusal that names no file.
std::string refusalReply(const name_refusal::Refusal& r);
std::string jsonResolveError(std::string_view error_name, std::string_view raw,
                             std::optional<std::string_view> resolved);
std::string jsonResolvedSuccess(std::string_view resolved);
// "server-busy" for ServerBusy, the table name otherwise.
std::string_view wireErrorName(Error error);
// {"error":"<wire name>"}.
std::string errorPayload(Error error);

// A member spelled in snake or camel case: absent, the text, or
// InvalidJsonAlias (not a string) / ConflictingJsonAliases (both, differing).
Result<std::optional<std::string_view>> strictStringAlias(const strict_json::Value& object,
                                                          std::string_view snake_key,
                                                          std::string_view camel_key);
// "conflicting or invalid '<snake_key>' aliases".
std::string aliasRefusal(std::string_view snake_key);
// The member under either spelling of a request key; every present spelling
// must carry the same value (ConflictingJsonAliases otherwise).
Result<const session_state::json::Value*> jsonAlias(const session_state::json::Value& root, std::string_view snake,
                                                    std::string_view camel);

// ---- frames on a connection ------------------------------------------------

// Blocking writes of header and payload: Overflow for a payload over 0xFFFFF.
Result<void> writeFramedResponse(int fd, std::uint8_t method, std::string_view payload);
// Shuts both directions down, then closes; nothing for -1.
void closeStreamFdGracefully(int fd);

// ---- environment settings --------------------------------------------------

// An unsigned 32-bit decimal with an optional leading "+" and "_" between
// digits; none when it does not parse.
std::optional<std::uint32_t> parseU32Setting(std::string_view text);
// KEL_DAEMON_RPC_POOL_MAX: unset, empty, unparsable or 0 mean 16.
std::uint32_t poolMaxFromEnv();

struct Budgets {
  std::uint32_t pipeline_wait_ms = 5000;
  // KEL_RPC_PIPELINE_WAIT_MS, accepted 10 to 60000, otherwise 5000.
  static Budgets loadFromEnv();
};

// ---- the socket home --------------------------------------------------------

// The canonical absolute path of `home`, created (with its parents) when
// missing; SocketPathTooLong when <home>/dod/watch/hub.sock would not fit in
// a Unix socket address. A too long home is refused before anything is made.
Result<std::string> resolveSocketHome(std::string_view home);
Result<std::string> prospectiveHome(std::string_view home);
Result<void> validateSocketHome(std::string_view socket_home);

// ---- the home's identity records --------------------------------------------

// The operator source id: <uuid from source-uuid>@<home in url-safe base64>.
name_refusal::Refused<std::string> sourceIdentity(std::string_view home);
// The recorded machine name, recording the OS name on a home that has none.
Result<machine_name::Observed> recordMachineName(std::string_view home);

// The push configuration error a daemon runs with, from a load failure.
Error mapPushConfigError(Error e);

// A push_register request as read: the device, its platform and the
// credential it offers (a capability when "capability" is present, else the
// provider token), before the registration rules are applied.
struct PushRegisterRequest {
  std::string device_id;
  push_devices::Platform platform = push_devices::Platform::apns;
  push_devices::Credential credential;
};
// The request, or the fixed refusal text that answers it (the payload's own
// bytes never appear in it).
std::variant<PushRegisterRequest, std::string_view> decodePushRegister(std::string_view payload);

// ---- shell-slot roster helpers ------------------------------------------------

// Byte equality whose time depends only on the lengths (release tokens and
// birth claims).
bool constantTimeEqual(std::string_view a, std::string_view b);

// Origin digests of requested destructive operations: 64 lowercase hex
// characters of SHA-256 over a versioned domain text (with its zero byte) and
// the length-prefixed fields (8-byte little-endian lengths).
std::string killOriginDigest(std::string_view name, std::optional<std::string_view> expected_backing);
std::string releaseOriginDigest(std::string_view backing_id, std::string_view release_token);
// The names of the session sockets present in the home, without probing or
// removing anything; an absent socket directory gives none.
Result<std::vector<std::string>> listBackingIdsNonMutating(std::string_view home);
// The backings whose session sockets are live: every walked socket that is
// not a lingering task and did not refuse the connection (a probe that failed
// otherwise still counts), in walk order. No socket directory gives none.
Result<std::vector<std::string>> liveBackingIds(std::string_view home);
// The backing id of the reserved successor that the first slot of handle
// `name` holds for the dead backing `presented`, if it does.
std::optional<std::string> reservedSuccessorPresentedAs(const std::vector<session_state::ShellSlot>& slots,
                                                        std::string_view name,
                                                        std::optional<std::string_view> presented);
// The first birth record of a new slot: prepared and unavailable when the
// home agent route cannot be asked, prepared as the route's status says for a
// route that does not apply or refuses, otherwise pending.
Result<shell_birth::Record> initialBirth(std::string_view home, const shell_birth_protocol::Policy& policy);
// The create/resurrect identity reply of a slot with its birth envelope.
Result<std::string> birthIdentityJson(const session_state::ShellSlot& slot,
                                      std::optional<std::string_view> override_dir);
// The create-origin digests of a create request (version 1 and 2).
struct ShellCreateIntent {
  std::optional<std::string> project_root;
  std::optional<std::string> cwd;
  std::optional<std::string> shell_prefix;
  std::vector<std::string> cmd;
  std::string create_request_id;
  shell_birth_protocol::Policy birth_agent_policy;
};
std::string createOriginDigest(const ShellCreateIntent& intent, shell_birth::OriginVersion version);
// Resurrection helpers (rpc_server_shell_resurrect.cpp). The start directory
// of a successor: "kel-cwd" of the predecessor, then of `second_backing`,
// then the first non-empty candidate; none when nothing is known.
Result<std::optional<std::string>> resurrectSpawnCwd(std::string_view home, std::string_view predecessor,
                                                     std::optional<std::string_view> second_backing,
                                                     std::optional<std::string_view> first,
                                                     std::optional<std::string_view> second,
                                                     std::optional<std::string_view> third);
// Writes "kel-cwd" atomically into the state directory (created 0700).
Result<void> recordStartDirectory(std::string_view state_dir, std::string_view directory);
// Hands the predecessor's state directory (labels parked, marker written) to
// the successor. A successor directory that already holds entries but no
// marker is left alone: success, with its entry names in `left_behind`.
Result<void> handoffResurrectSnapshot(std::string_view home, std::string_view predecessor,
                                      std::string_view successor, std::vector<std::string>* left_behind);
// Kill batches (rpc_server_shell_kill_batch.cpp): the warning of a failed
// entry, and a reply of at most 256 bytes with a "cause" member added when
// the cause is a valid cause name (otherwise the reply unchanged).
void noteKillBatchFailure(std::string_view name, std::string_view entry_operation_id, Error cause);
std::string withKillCause(std::string reply, std::string_view cause);
// The shell_list reply for a slot roster and the sorted socket rows.
// "attention" and "viewers" are written as given (JSON objects).
struct RosterViews {
  std::string attention = "{}";
  std::string viewers = "{}";
};
std::string shellListJsonWithAttention(std::string_view home, const std::vector<session_state::ShellSlot>& slots,
                                       const std::vector<session_liveness::SessionEntry>& sessions,
                                       const RosterViews& views = {});
// Roster metadata (rpc_server_shell_meta.cpp).
bool isInteractiveShellName(std::string_view name);
bool foregroundNamesWorkload(std::string_view foreground, const std::optional<std::string>& command);
// The last directory a shell reported ("kel-cwd" of its state directory);
// none when missing, unreadable, empty or over 65,537 bytes.
std::optional<std::string> coldObservedCwd(std::string_view home, std::string_view backing_id);
void appendShellMetaKey(std::string& out, bool& wrote_map, std::string_view key);
// Appends ,"shell_meta":{...} when at least one shell has something to show.
void appendShellMetaJsonIfAny(std::string& out, std::string_view home,
                              const std::vector<session_state::ShellSlot>& slots,
                              const std::vector<session_liveness::SessionEntry>& rows,
                              const std::vector<std::string_view>& walked);

// ---- the server ---------------------------------------------------------------

using BoundSocketIdentity = socket_tenure::BoundSocket;
using SocketTenure = socket_tenure::Tenure;
enum class BindPolicy { reclaim_socket = 0, preserve_existing = 1 };

// A connection's first frame as the accept loop read it: a connection gets a
// worker only once its whole first frame is in (a payload over
// kPrefetchMax only its first kPrefetchMax bytes, the rest is being sent), so
// clients that connect and send nothing never hold a worker from others.
struct FirstFrame {
  static constexpr std::size_t kPrefetchMax = 64u << 10;
  std::int64_t taken_ms = 0;   // when the connection was accepted
  std::int64_t header_ms = 0;  // when its first byte arrived
  std::array<std::uint8_t, rpc_wire::kHeaderLen> header{};
  std::string payload;  // the payload, or its first bytes
};

// The rest of a header, and the payload of a method that takes a short
// one, must follow the header's first byte within this time.
inline constexpr std::int64_t kHeaderRestMs = 700;
// The deepest nesting a request of flat members (a workspace's, a shell
// resolve's) may have: the strict reader's bound, checked before the payload
// is parsed.
inline constexpr std::size_t kRequestDepthMax = 8;
bool shortPayloadMethod(rpc_wire::MethodId method);
// Whether a payload of `len` bytes is over its method's cap: refused from
// the header alone, before any payload byte is read.
bool overPayloadCap(rpc_wire::MethodId method, std::uint32_t len);

// A connection handed to a worker, with its first frame.
struct Admitted {
  int fd = -1;
  FirstFrame first;
};

// Worker threads outlive their connection: a worker that finished one waits
// (at most kIdleMs) for the next instead of ending, so an admitted connection
// is usually handed to a thread that already exists. At most `max` workers
// wait at once; a connection that finds none waiting gets a new thread.
struct WorkerPool {
  std::atomic<std::uint32_t> active{0};
  // Worker threads alive, waiting or serving.
  std::uint32_t running = 0;
  std::uint32_t max = 16;
  std::mutex gate_mu;
  std::condition_variable changed;
  bool stopping = false;
  // Workers waiting for a connection, and the connections handed to them
  // and not yet taken (never more than `waiting`).
  std::uint32_t waiting = 0;
  std::vector<Admitted> handed;
  std::condition_variable work;

  static constexpr std::int64_t kIdleMs = 60000;
  // Connections waiting for their second request hold no slot. At most this
  // many wait at once, a bounded table (base/place_table.h): one more shuts
  // down the one silent the longest whose next request is not already in
  // its socket, and its worker then reads the end of its stream and closes
  // it, so idle connections never hold a slot a short verb needs, however
  // many there are. Kept in the order they began to wait.
  static constexpr std::size_t kBetweenRequestsMax = 256;
  struct Parked {
    int fd = -1;
    std::int64_t since_ms = 0;  // monotonic: its answer was written
  };
  std::deque<Parked> between_requests;

  // Returns one connection's slot (exactly once per connection).
  void release();
};

struct AcceptBackoff {
  std::optional<std::int64_t> resume_at_ms;
  std::uint32_t delay_ms = 0;
  // 10, 20, 40, ... 640, 1000, 1000 ms; logs what failed and the delay.
  void fail(std::int64_t now_ms, std::string_view what, Error error);
  void reset() { *this = {}; }
};

// The refusal text attention_submit answers for a request error; an error
// without a text of its own is answered by its name.
std::string_view attentionRequestErrorMessage(Error e);

// A dismissal's authority: the handle must still name the surface key the
// session host presents, byte for byte.
struct DismissAuthority {
  daemon_state::Store* store = nullptr;
  std::string handle;
  // ProgramSessionUnavailable without a current target, WrongBacking for
  // another key.
  Result<void> validate(std::string_view presented) const;
};
// The reply to a confirmed dismissal:
//   {"handle":H,"surface_key":K,"accepted":true,"changed":B,"instance":I,"seq":N}
// ProgramDismissIndeterminate when it cannot be built.
Result<std::string> programDismissReceipt(std::string_view handle, std::string_view surface_key,
                                          const program_status_control::Receipt& receipt);

// Removes the roster temporaries (".kel-tmp-<16 hex>", and the names
// earlier builds wrote: "<slug>.json.tmp-<pid>-<tid>") that a
// daemon killed in the middle of a workspace write left in
// <home>/workspaces. Only the home's one daemon writes there, so before it
// serves none of them is in use; other files are left alone.
void sweepWorkspaceTemporaries(std::string_view home);

// What the server runs with from folders above this one, built once by the
// daemon's assembly: the kill receipts every destroy takes, the attach
// grammar a mint's words are checked with (none refuses every mint
// MintInvalidWords) and the doctor's questions to each shell's host (none
// leaves the shells report without agent reports and login sessions).
struct Services {
  session_liveness::WorkloadReceipts receipts;
  app_mint::AttachParser mint_words = nullptr;
  doctor_shell_probes::Probes shell_probes;
};

class RpcServer {
 public:
  // The build steps that need no daemon state store: the socket home, the
  // build hash, the operator source id and the machine name record.
  static name_refusal::Refused<std::unique_ptr<RpcServer>> initProven(std::string_view home, std::uint32_t pool_max,
                                                       Budgets budgets, std::optional<std::string> build_hash,
                                                       const Services& services);
  // Reads the pool size and the budgets from the environment.
  static name_refusal::Refused<std::unique_ptr<RpcServer>> initWithImage(std::string_view home,
                                                          std::optional<std::string> build_hash,
                                                          const Services& services);

  ~RpcServer();
  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;

  // Binds kel.sock and accepts until `stop_fd` is readable (success) or the
  // listener fails for good.
  Result<void> listenUntilStopped(int stop_fd, BindPolicy policy);

  // One connection, on its worker thread, from its first frame on; owns and
  // closes the descriptor.
  void handleConnectionOwned(Admitted connection);

  // One decoded request to its reply body or a named error.
  Result<std::string> handleRequestWithAllocator(rpc_wire::MethodId method, std::string_view payload,
                                                 int peer_fd);

  // Logs "rpc refusal method=<name> token=<error>" for error replies.
  void noteRefusal(rpc_wire::MethodId method, std::string_view payload) const;
  // Renders, notes and writes an error frame; nothing when the deadline passed.
  Result<void> writeConnectionError(int fd, rpc_wire::MethodId method, Error error,
                                    std::optional<std::int64_t> deadline_ms) const;

  // Whether kel.sock is still the socket this server bound
  // (daemon/socket_tenure.h).
  SocketTenure socketTenure() const;

  const std::string& home() const { return kel_home_; }
  // The kill receipts every destroy of this daemon takes.
  const session_liveness::WorkloadReceipts& workloadReceipts() const { return services_.receipts; }
  // Destroys `backing` of this home with the daemon's probes and receipts.
  name_refusal::Refused<void> destroyShell(std::string_view backing, const session_liveness::OperationContext& op) const {
    return session_liveness::destroyBacking(kel_home_, backing, session_liveness::kProbeConfig, op,
                                            services_.receipts);
  }
  // The disk under the home is full, so the state document cannot take a
  // kill's record (`cause`). Ending a shell is how a user frees space: its
  // host is told to end it all the same, and the answer is KillNotRecorded
  // once the host's socket stops answering (KillNotDelivered when the host
  // could not be told, KillNotConfirmed when it still answers after the
  // settle). The slot stays until the host's journaled end is folded by a
  // later request.
  Error endShellUnrecorded(std::string_view backing, Error cause) const;
  static bool diskFull(Error e) { return e == Error::NoSpaceLeft || e == Error::DiskQuota; }
  const std::string& socketPath() const { return socket_path_; }
  const std::string& sourceId() const { return operator_store_->sourceId(); }
  // Defined in test builds only, where tests read it.
  const machine_name::Observed& machine() const;
  std::string_view buildHash() const { return build_hash_ ? std::string_view{*build_hash_} : std::string_view{}; }
  const std::string& programInstance() const {
    return program_broker_ ? program_broker_->instance() : program_instance_;
  }
  bool hasProgramBroker() const { return program_broker_ != nullptr; }
  // The roster store the broker asks for verdicts (set before listening).
  void setStateStore(daemon_state::Store* store) { state_store_ = store; }
  // Creates the broker, runs its start-time scans, starts the push sender
  // and the broker's threads, then publishes it; any failure undoes what was
  // done and fails the daemon's start. Without a state store there is no
  // broker and transfers are refused.
  Result<void> startProgramStatus();
  // The program-status broker's wake sink, installed by startProgramStatus
  // once the push sender runs: a surface whose program newly needs someone
  // wakes the phones. Runs on the broker's control thread.
  void enqueueProgramWake(std::string_view surface_key, const program_status::Snapshot& snapshot);
  // Method 37: a dismissal run with the handle's session host by the
  // deadline; the reply names the receipt or the error.
  std::string programDismissReply(std::string_view payload, std::int64_t deadline_ms);
  // Method 38: the surface's program lifecycle.
  Result<std::string> programAttentionReadReply(std::string_view payload);
  // A request's marks; zero and absent without a broker or a request.
  static program_status_store::Mark programMark(program_status_broker::Broker* broker,
                                                const program_status_wire::Request* request);
  bool hasPresenceLease() const { return presence_lease_ != nullptr; }

  // The desktop app broker, created on first use over the canonical home;
  // of two workers asking at once one creates it and both get it. A failure
  // keeps no broker, and the next request tries again.
  Result<app_broker::Broker*> desktopBroker();
  // Defined in test builds only, where tests read it.
  push_sender::Sender& pushSender();

  // ---- attention and presence (rpc_server_attention.cpp) ----
  // Method 43 with the request's connection (none from the dispatcher): a
  // reply, or parked (the connection now belongs to the presence host).
  Result<presence_lease::Outcome> handlePresence(std::string_view payload, std::optional<int> connection);
  // Method 14: viewer beacons, or operator frames proven by `peer`.
  std::string handlePresenceSubmit(std::string_view payload, std::optional<int> peer);
  // Removes the attention of shells whose deaths are journaled.
  // A refusal names the journal's file when something else lies there.
  name_refusal::Refused<void> pruneJournaledAttention();
  // " path=<escaped path>" of a refusal that names a file, else empty.
  static std::string refusedPathField(const name_refusal::Refusal& refusal);
  // Defined in test builds only, where tests read them.
  attention::Store* attentionStore();
  presence::Cache* presenceCache();
  presence_lease::Host* presenceHost();
  operator_beacon::Store& operatorStore();

  // ---- the lifecycle watch (rpc_server_shell_watch.cpp) ----
  // The daemon's start: the hub of this home, started or adopted as the
  // startup authority allows (replace_orphan / absent_only).
  name_refusal::Refused<void> startLocalWatchHub();
  name_refusal::Refused<void> startLocalWatchHubIfAbsent();
  // The maintenance tick: a hub that died since the last look is replaced
  // (unless its respawn is cooling down); failures are logged.
  void maintainLocalWatchHub();
  watch_hub::Supervisor& watchHub() { return *watch_hub_; }
  // Defined in test builds only, where tests read it.
  watch_stream::Registry& watchStreams();
  // A byte written here asks the daemon to retire (an unusable hub image).
  void setRetireWakeFd(int fd) { retire_wake_fd_ = fd; }
  // Mirrors, folds and prunes journaled deaths; failures are logged.
  void reconcileJournaledDeaths();
  // Method 11 on its connection: the stream, then its error reply if any.
  void handleShellWatch(int fd, std::string_view payload);

 private:
  explicit RpcServer(const Services& services) : services_(services) {}

  void admit(int fd, FirstFrame first, std::int64_t now, AcceptBackoff& backoff);
  bool serveRequest(int fd, const FirstFrame* first, std::int64_t conn_deadline, bool& version_answered,
                    bool& parked);
  // Waits for the connection's second request without its slot (while the
  // pool has room for waiters) and takes the slot back before it is served;
  // false when nothing came within the pipeline wait.
  bool awaitSecondRequest(int fd);
  Result<void> initAttention();
  void startAttentionWatch();
  void stopAttentionWatch();

  Result<std::string> versionReply(std::string_view payload) const;
  Result<std::string> statusReply() const;
  std::string resolveProjectRootReply(std::string_view payload) const;
  std::string machineNameReply() const;
  std::string workspaceReply(rpc_wire::MethodId method, std::string_view payload);
  std::string programReceipt(Error cause) const;
  // A publish (13 with "program") or sync (36): decoded, handed to the
  // broker and answered with its receipt by the earlier of the request's
  // reply deadline and 800 ms after its header.
  // True when the broker took the connection (it answers and closes it).
  bool serveProgramTransfer(int fd, rpc_wire::MethodId method, std::string_view payload, std::int64_t header_ms);
  Result<std::string> registerPushCredential(std::string_view device_id, push_devices::Platform platform,
                                             push_devices::Credential credential);
  Result<std::string> pushRegisterReply(std::string_view payload);
  // attention_submit and its phone wakes (rpc_server_wake.cpp). `peer_fd`
  // is the request's connection (-1 in process), whose peer an agent claim
  // is proven against.
  std::string handleAttentionSubmit(std::string_view payload, int peer_fd);
  enum class ClaimProof : std::uint8_t { kept, exited };
  // Attests the claim when the submitter descends from the claimed agent
  // within eight generations; `exited` when that agent is gone.
  ClaimProof attestAgentClaim(attention::AgentClaim& claim, int peer_fd);
  void wakeForTerminalNotification(const attention::NotificationUpdate& notification);
  void wakeRegisteredPhones(std::string_view backing, const attention::Interrupt& interrupt);
  void submitShellWake(std::string_view backing, std::string_view reason, std::int64_t ts,
                       push_sender::IntentEvent event);
  // Starts the push sender's worker when it is not running; false (logged)
  // when it cannot.
  bool startPushSender();
  std::string pushUnregisterReply(std::string_view payload);
  // app_list and app_request: the broker's text, or its error document.
  std::string appMethodReply(rpc_wire::MethodId method, std::string_view payload);
  // app_mint: the broker's mint status, or a checked spawn routed to the one
  // mint app (rpc_server_app_mint.cpp); failures as the error document.
  std::string appMintReply(std::string_view payload);
  // app_register after the version exchange: the connection becomes the
  // app's channel (true), or the refusal is written.
  bool registerApplication(int fd, std::string_view payload);
  // The app-control error document as one frame of `method`, within the
  // registration's 2000 ms.
  void refuseAppControl(int fd, rpc_wire::MethodId method, Error error);
  Result<std::string> pushStatusReply() const;

  // Shell-slot methods.
  name_refusal::Refused<std::string> handleShellList(std::string_view payload);
  // doctor_shells: the shells join of this home (rpc_server_doctor_shells.cpp).
  Result<std::string> handleDoctorShells(std::string_view payload);
  // The host line of that report, with its app mint route.
  Result<std::string> doctorHostLine();
  name_refusal::Refused<std::string> handleShellKill(std::string_view payload);
  Result<std::string> handleShellReleaseUnmaterialized(std::string_view payload);
  Result<std::string> handleShellMaterialize(std::string_view payload);
  name_refusal::Refused<std::string> handleShellCreate(std::string_view payload);
  name_refusal::Refused<std::string> finishBirth(std::string_view backing_id,
                                                std::optional<std::string_view> override_dir);
  Result<std::string> handleShellBirth(std::string_view payload);
  name_refusal::Refused<std::string> handleShellResurrect(std::string_view payload);
  Result<std::string> handleShellLabel(std::string_view payload);
  Result<std::string> handleShellKillBatch(std::string_view payload);
  // The listing's "attention" and "viewers" from the stores this daemon keeps.
  RosterViews rosterViews(const std::vector<session_state::ShellSlot>& slots);
  // "attention" joined with the program status of each surface: the store's
  // keys, then every materialized slot's backing id, each entry the more
  // urgent of the two (rpc_server_attention.cpp).
  void appendResolvedAttentionMap(std::string& out, const std::vector<session_state::ShellSlot>& slots);
  // Removes the attention entry of a shell that is gone; failures are logged.
  void dropShellAttention(std::string_view key);
  bool backingAnswersUnderThisHome(std::string_view backing_id) const;

  // Refreshed by socketTenure when a changed file is proven ours.
  mutable std::mutex bound_socket_mu_;
  mutable std::optional<BoundSocketIdentity> bound_socket_;
  int listen_fd_ = -1;
  std::string kel_home_;
  Services services_;
  std::string socket_path_;
  std::int64_t start_time_ = 0;
  std::optional<std::string> build_hash_;
  std::optional<operator_beacon::Store> operator_store_;
  machine_name::Observed machine_;
  std::string program_instance_;
  daemon_state::Store* state_store_ = nullptr;
  std::unique_ptr<program_status_broker::Broker> program_broker_;
  Budgets budgets_;
  WorkerPool pool_;
  // Refusal lines, folded per method and token (see base/refusal_fold.h):
  // a client that spins against a busy daemon costs the log one line a
  // second, not one line a refusal.
  static void writeRefusal(std::string_view cause, std::uint64_t repeated);
  void foldRefusal(rpc_wire::MethodId method, std::string_view token) const;
  mutable refusal_fold::Fold refusals_{&RpcServer::writeRefusal};
  std::int64_t log_checked_ms_ = 0;
  std::unique_ptr<push_devices::Store> push_store_;
  push_config::Config push_running_;
  std::optional<Error> push_config_error_;
  std::unique_ptr<push_sender::Sender> push_sender_;
  std::mutex app_broker_mu_;
  std::unique_ptr<app_broker::Broker> app_broker_;
  std::mutex workspace_mu_;
  std::atomic<bool> shutting_down_{false};
  // Declared in this order so the watch (which uses the store) goes first.
  std::unique_ptr<attention::Store> attention_store_;
  std::unique_ptr<attention_agent::Watch> attention_watch_;
  std::unique_ptr<presence_lease::Host> presence_lease_;
  std::unique_ptr<presence::Cache> presence_cache_;
  // Watch streams hold slots of their own, so open watchers never make a
  // short request wait or answer busy.
  std::atomic<std::uint32_t> watch_active_{0};
  std::optional<int> retire_wake_fd_;
  // Declared before the streams' registry so it outlives every stream.
  std::unique_ptr<presentation_host::Host> presentation_;
  watch_stream::Registry watch_streams_;
  std::unique_ptr<watch_hub::Supervisor> watch_hub_;
};

}  // namespace kel::rpc_server
