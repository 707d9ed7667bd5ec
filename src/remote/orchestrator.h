// The session orchestrator: one client's connection to the daemon of one
// home, on this machine (a "local" entry: "localhost", "127.0.0.1", "::1" or
// "local", byte-exact) or on a remote host reached over an OpenSSH
// ControlMaster.
//
// It owns
//   - construction (SessionOrchestrator::init): the local home admitted, the
//     remote home and self-targeting settled, an unconnected client pool,
//     the deploy payloads and the run target found, every budget fixed. It
//     never touches the network and never starts a process;
//   - the search for deploy payloads (keld-<os>-<arch>), with the run
//     target resolver of ssh/run_target.h;
//   - the connection (connectCapturingWithSelection): a local entry selects
//     its agent and is connected, nothing else; a remote host resolves its
//     target once (`ssh -G`) and leases a master from the owner service;
//   - the start-failure message store, the one text plus session-start code
//     a failed road leaves for the user;
//   - daemon verification (verifyDaemonReachableEndpointUntil) on a Unix
//     socket endpoint (the home's kel.sock, or the tunnel socket under
//     <home>/run/tunnels/s/) and the remote daemon's socket path;
//   - the local deploy road (ensureDeployedWithPhaseLog on a local entry):
//     the preparation election of local_preparation.h, the daemon ensure run
//     from a private copy of the run target, verification and the launcher
//     publication of deploy.h;
//   - the remote deploy road (the same entry on a remote host,
//     orchestrator_remote.cpp): platform, payload, version gate, preflights,
//     the upload that publishes itself, home check, daemon ensure, the
//     forward of a tunnel socket to the remote daemon and verification;
//   - the RPC tunnel's lifetime and health (orchestrator_tunnel.cpp);
//   - RPC endpoints for callers outside the deploy road: a verified client
//     within a timeout, a client on the installed route, captured routes
//     and their checks, with "[kel-rpc]" traces (orchestrator_endpoints.cpp).
//
// Callers: the session manager behind `up`, remote verbs and the inventory
// walk. One orchestrator is used by several threads; the
// locks, in the order they may be taken: recovery_mutex (RPC client, tunnel,
// master state, deploy; `…Locked` functions expect it), then
// recovery_gate_mutex (the recovery switch, the coalescing of recoveries and
// every call of the reachability observer), then the text log's mutex;
// failure_mutex is a leaf around the start-failure message;
// ssh_target_resolve_mutex is never held while recovery_mutex is taken.
//
// Trace lines "[kel-connect]", "[kel-deploy]" and "[kel-rpc]" go straight
// to standard error, one write each, whatever the log level.
//
// The daemon's own lifecycle lives above this library; what the local road
// needs of it (the selected image with its hand-off copy, the build-order
// lock) comes in through LocalServices.
//
// Connection recovery (orchestrator_recovery.cpp) repairs the link for all
// concurrent users: one run at a time, waiters coalesced onto it, a finished
// outcome reused for a second; every RPC exchange that may recover is
// admitted through the gate, sent once, classified
// (orchestrator_reachability.cpp) and retried once after a transport
// failure. The daemon exchanges of a session (roster, conflict check,
// project root, minting, releases, shell lists) are in
// orchestrator_exchange.cpp; the shell codecs they need live above this
// library and come in through DaemonCodecs.
//
// The desktop app's backend, when the app selected one for this home, serves
// a local entry in place of a run target: the local road skips the
// preparation election, refuses a home last served by a newer build, and
// would run the backend's ensure, which this platform never starts (the
// backend's executable cannot be run from its descriptor here).
//
// For a remote entry the backend's payloads come from the generation its app
// installed in the binding's home (found by its receipt), else from the
// bundle's resources. A remote home the app binds (its app-binding entry)
// gets no upload and is served only by the app's own build.
//
// An orchestrator the inventory walk keeps between its walks keeps the
// budgets it was built with (tick_budgets); each walk's tick puts them back
// on it and its pool and bounds the pool's operations and the held
// forward's cancel by the tick's deadline (beginInventoryTick).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/core.h>

#include "app/app_home.h"
#include "app/presentation_cli.h"
#include "base/build_hash.h"
#include "base/build_order_marker.h"
#include "base/env_vars.h"
#include "base/error.h"
#include "base/name_refusal.h"
#include "base/home_admission.h"
#include "base/io_ctx.h"
#include "base/phase_timer.h"
#include "base/recovery_log.h"
#include "base/thread_start.h"
#include "remote/deploy.h"
#include "remote/tunnel.h"
#include "rpc/live_rpc.h"
#include "rpc/rpc_client.h"
#include "rpc/rpc_failure.h"
#include "session_host/process_compat.h"
#include "session_host/release_authority.h"
#include "session_host/session_start_error.h"
#include "ssh/host_target.h"
#include "ssh/run_target.h"
#include "ssh/ssh.h"
#include "ssh/ssh_budgets.h"
#include "ssh/ssh_pool.h"
#include "ssh/ssh_target.h"
#include "ssh/transport_config.h"

namespace kel::local_preparation {
struct Joined;
struct Election;
class Leader;
}

namespace kel::orchestrator {

// ---- run targets and deploy payloads ------------------------------------------

// The run targets and platforms the road deploys to (ssh/run_target.h).
using run_target::RemoteOs;
using run_target::RemoteArch;
using run_target::osName;
using run_target::archName;
using run_target::CurrentImage;
using run_target::LocalPath;
using run_target::PortableLinux;
using run_target::Standalone;
using run_target::BinaryResolver;
using run_target::RunCurrentImage;
using run_target::RunFile;
using run_target::HostRunSelection;
using run_target::explicitBinaryPath;
using run_target::appResourcesDirectory;
using run_target::runTargetCandidate;
using run_target::findHostRunSelection;
using run_target::findHostRunTarget;
using run_target::ensureLocalDaemon;

// Whether a path's last component is a launcher generation: at least ten
// characters, beginning ".keld-set.".
bool isLauncherGeneration(std::string_view path);

// Logs an app-backend refusal's text as a warning and copies it into `out`
// when `out` is given and still empty (the first refusal wins).
void reportAppBackendRefusal(std::optional<std::string>* out, const app_home::Refusal& refusal);


// The file deployed as keld to a host of that platform, first hit wins:
// KEL_BINARY_PATH, KEL_APP_RESOURCES, beside this executable, an app
// bundle's resources, the build tree's bin/, the home's launcher generation,
// and finally this executable for linux/x86_64.
std::optional<std::string> findDeployPayload(const BinaryResolver& resolver, std::string_view home, RemoteOs os,
                                             RemoteArch arch);


// ---- remote homes --------------------------------------------------------------

enum class RemoteHomeSource : std::uint8_t { option = 0, environment = 1, host_config = 2, derived = 3 };
// "InitOptions.remote_home", "KEL_REMOTE_HOME", "config.json:kel_home", "default".
std::string_view sourceLabel(RemoteHomeSource source);

struct ResolvedRemoteHome {
  std::string path;  // "~/…", or an enrolled home target's absolute home
  bool self_targeting = false;
};

// Whether a home may be written unquoted into a shell command (letters,
// digits, - . / _ ~, 1 to 2048 bytes, no trailing "/", no ".." component).
bool isSafeHome(std::string_view home);
// A chosen remote home: longer than two bytes, "~/…", and a safe home.
bool isAcceptableRemoteHome(std::string_view home);
// What a refused remote home's sentence tells the user to do.
inline constexpr std::string_view kRemoteHomeRemedy =
    "Select a valid isolated home outside the account .kel and the local client home";

// "~/.kel", or for this machine "~/.kel-self-" + 8 hex digits of SHA-256 of
// the host text; a chosen home must be acceptable (and not "~/.kel" for this
// machine). InvalidRemoteHome.
Result<ResolvedRemoteHome> resolveRemoteHome(std::string_view host, bool self_targeting,
                                             std::optional<std::string_view> chosen);
// The same, deciding self-targeting from this machine's identity.
Result<ResolvedRemoteHome> resolveRemoteHomeByName(std::string_view host, std::optional<std::string_view> chosen);

struct HomeRefusal {
  std::string_view host;
  std::string_view home;
  std::string_view cause;
  std::string_view remedy;
  RemoteHomeSource source = RemoteHomeSource::derived;

  // Logs the warning; stores the caller's message in an empty `out`. A slot
  // that already holds a message keeps it (the first refusal wins).
  void report(std::optional<std::string>* out) const;
};

// A local entry's configured home must be this process's admitted home
// (canonical paths compared). InvalidRemoteHome, KelHomeUnresolved, the
// admission's errors.
Result<void> admitConfiguredLocalHome(const home_admission::AdmittedHome& local, std::string_view configured);

// ---- construction ----------------------------------------------------------------

// KEL_TUNNEL_SHUTDOWN_MS: 100 to 30000, anything else 1000.
std::uint32_t tunnelShutdownMsFromEnv();

struct LauncherEnvValue {
  enum class Kind : std::uint8_t { unset, stated, ignored };
  enum class Rejection : std::uint8_t { empty = 0, relative = 1, unsafe = 2, not_executable = 3 };
  Kind kind = Kind::unset;
  std::string stated;
  Rejection rejection = Rejection::empty;
};
LauncherEnvValue launcherHomeValue(std::optional<std::string_view> home);
LauncherEnvValue launcherShellValue(std::optional<std::string_view> shell);
// The stated value; an ignored one logs "launcher_env_ignored name=… reason=…".
std::optional<std::string> ownLauncherEnv(env_vars::Var variable, const LauncherEnvValue& value);

struct SessionContext {
  struct Starting {
    std::string_view ssh_host;
    std::optional<std::string_view> raw_project_root;
  };
  struct Persisted {
    std::string_view ssh_host;
    std::optional<std::string_view> project_root;
  };
  struct HostOnly {
    std::optional<std::string_view> raw_project_root;
  };
  std::variant<HostOnly, Starting, Persisted> value;
};

struct SelfIdentitySource {
  enum class Kind : std::uint8_t { probe, probe_session, fixed, none };
  Kind kind = Kind::probe;
  transport_config::SelfIdentity fixed;
};

struct RemoteHomeSelection {
  enum class Kind : std::uint8_t { ambient, selected, resolved };
  Kind kind = Kind::ambient;
  std::optional<std::string_view> selected;   // selected (absent: ambient)
  const ResolvedRemoteHome* resolved = nullptr;
  RemoteHomeSource resolved_source = RemoteHomeSource::derived;
};

struct CallerEnvironment {
  struct Values {
    std::optional<std::string> home;
    std::optional<std::string> shell;
  };
  bool process = true;  // else `explicit_values`
  Values explicit_values;
  Values values() const;
};

enum class BudgetProfile : std::uint8_t { fleet = 0, inventory_walk = 1 };

// What the local road needs of the daemon's lifecycle, which lives above
// this library.
struct PreparedRunTarget {
  std::string path;                               // the private copy to run
  const build_hash::Executable* executable = nullptr;  // the selected image
  std::shared_ptr<void> keep;                     // owns both; dropping it removes the copy
  // Starts removing the copy once its ensure has run, beside what the road
  // still does; dropping `keep` waits for the removal. Empty: the copy goes
  // with `keep`.
  std::function<void()> retire_copy;
};
struct LocalServices {
  // Opens and retains the run target (`fd` is its open file) and copies it
  // privately into the home before the wall-clock deadline; a refusal that
  // has a text fills `refusal`.
  std::function<Result<PreparedRunTarget>(std::string_view run_target, int fd, std::string_view home,
                                          std::int64_t wall_deadline_ms, std::string& refusal)>
      prepare_run_target;
  // The home's build-order lock, retried until the wall-clock deadline.
  std::function<Result<std::shared_ptr<void>>(std::string_view home, std::int64_t wall_deadline_ms)>
      take_build_order_lock;
};

struct InitOptions {
  std::optional<std::string_view> kel_home;  // else KEL_HOME
  SessionContext session;
  SelfIdentitySource self_identity;
  RemoteHomeSelection remote_home;
  std::optional<std::string_view> configured_remote_home;
  std::optional<std::string>* home_refusal_out = nullptr;
  const app_home::Selection* app_selection = nullptr;
  ssh::AgentSelectionSource agent_selection;
  std::optional<std::int64_t> ssh_deadline_ms;  // wall clock
  ssh_owner_client::LeaseSet* ssh_leases = nullptr;
  std::optional<std::string_view> term;
  CallerEnvironment caller_environment;
  bool forward_agent = false;
  agent_selection::Mode agent_mode = agent_selection::Mode::cli;
  BudgetProfile budget_profile = BudgetProfile::fleet;
  bool attach_history_apc = false;
  bool attach_operator_presence = false;
  const LocalServices* local_services = nullptr;  // the local road's; borrowed for the orchestrator's life
  // How the user addresses the host (the route's alias), handed to what
  // the host runs for a terminal (see `host_qualifier`); a view of `target`.
  std::optional<std::string_view> host_qualifier;

  // The options of an orchestrator for a host: its configured remote home,
  // the word it is typed as and its agent forwarding, the one place they are read from a host value
  // (the views borrow `target`, which outlives the orchestrator's init). A
  // destination known only by its registry row gives the same two directly.
  static InitOptions forHost(const host_target::HostTarget& target);
  static InitOptions forHost(std::optional<std::string_view> remote_home, bool forward_agent);
};

struct TunnelHealth {
  std::int64_t died_at_ms = 0;
  std::optional<std::string> last_exit_status;
  bool alive = false;
};

// One RPC tunnel: a forwarding child (pid >= 1) or a proven forward the
// ControlMaster holds (pid 0, its handle in mux_forward), and the local Unix
// socket it listens on.
using Tunnel = tunnel::Tunnel;

struct RpcVerificationTiming {
  std::uint32_t duration_ms = 0;
  std::uint32_t rounds = 0;
};

enum class Preparation : std::uint8_t { skip = 0, foreground = 1 };

// The health snapshot, readable without a lock: bit 0 alive, bits 1..16 the
// tunnel's TCP port when alive (always 0: the tunnel is a Unix socket, whose
// path readers take from rpc_tunnel), bits 17..63 the death time in
// wall-clock ms (at most 2^47 - 1) when not alive.
struct TunnelHealthView {
  std::int64_t rpc_died_at_ms = 0;
  std::uint16_t rpc_port = 0;
  bool rpc_alive = false;
};
constexpr std::uint64_t packHealth(bool alive, std::uint16_t port, std::int64_t died_at_ms) {
  if (alive) return 1u | (static_cast<std::uint64_t>(port) << 1);
  if (died_at_ms <= 0) return 0;
  constexpr std::int64_t kMax = (std::int64_t{1} << 47) - 1;
  return static_cast<std::uint64_t>(died_at_ms < kMax ? died_at_ms : kMax) << 17;
}
// The snapshot read back; defined in test builds only, where tests read it.
TunnelHealthView healthView(std::uint64_t snapshot);
// "exited_<code>", "signal_<HUP|INT|QUIT|KILL|PIPE|TERM|UNKNOWN>", or
// "unknown" for no status.
std::string tunnelExitText(std::optional<std::uint32_t> wait_status);
// Why the host's alias could not be resolved, naming the part that failed:
// the home's SSH owner service (which hands out the ssh binding), an ssh
// executable replaced under a master that still runs (with its remedy), or
// the resolution itself. A service too old to serve it names the upgrade of
// the daemon of `home`, which the resolution never reached ssh without.
std::string resolutionFailure(std::string_view host, std::string_view home, Error e, bool with_host);
// Why a host reached through this machine's daemon was not asked when that
// daemon could not start, with the command that names the cause.
inline constexpr std::string_view kLocalDaemonNotStarted =
    "this machine's kel daemon did not start (`kel daemon --ensure` says why)";
// What a local start tells the user when this home's state needs an upgrade
// only `kel daemon --ensure` may claim; a home the printed line would show
// escaped is not spelled in it.
std::string foreignSchemaUpgradeSentence(std::string_view kel_home);
// The daemon a start reached answers another version. A remote one is
// named by its host word and its home there, where it is stopped.
// When KEL_BINARY_PATH names an executable that is not of this kel's
// version (`version` its version, when readable), every start runs or
// deploys that executable again: the remedy undoes the variable first, or,
// for a build `newer` than this one (whose home takes no older build), names
// the start made with that executable.
struct RemoteDaemon {
  std::string_view host, home;
};
struct SelectedBuild {
  std::string_view path;
  std::optional<std::string_view> version;
  bool newer = false;
};
std::string versionMismatchSentence(std::string_view place, std::optional<std::string_view> version,
                                    std::string_view own_version, std::optional<RemoteDaemon> remote,
                                    std::optional<SelectedBuild> selected = std::nullopt);

// ---- recovery and reachability ----------------------------------------------------

enum class RecoveryOutcome : std::uint8_t { none = 0, ok = 1, fail = 2, timeout = 3 };

// What one RPC exchange tells about the channel to the daemon.
enum class ChannelReachabilityEvent : std::uint8_t {
  transport_failure = 0,
  channel_recovered = 1,
  daemon_responded = 2,
  no_evidence = 3,
};
enum class ChannelReachabilityOrigin : std::uint8_t { genuine_use = 0, reconnect_grace_probe = 1 };

// The owner's observer; runs under recovery_gate_mutex (often under
// recovery_mutex too) and must not call back into the orchestrator.
using ChannelReachabilityCallback = void (*)(void* userdata, ChannelReachabilityEvent event,
                                             ChannelReachabilityOrigin origin);

class SessionOrchestrator;

// The phase log as the deploy roads write it: a step never stops the road
// for a missing log, and a failing log ends it with the log's error.
struct Phases {
  phase_timer::PhaseLog* log;
  Result<void> start(phase_timer::Phase p) const { return log ? log->start(p) : Result<void>{}; }
  Result<void> ok(phase_timer::Phase p, const phase_timer::PhaseData& data = {}) const {
    return log ? log->endOkWithData(p, data) : Result<void>{};
  }
  Result<void> failed(phase_timer::Phase p, Error e, const phase_timer::PhaseData& data = {}) const {
    return log ? log->endFailWithData(p, e, data) : Result<void>{};
  }
};

// The three transport operations recovery uses; construction fills the real
// ones, tests swap in their own.
struct RecoveryBackend {
  std::function<Result<ssh::PoolEnsureResult>(SessionOrchestrator&)> ensure_master;
  // A new tunnel, not yet installed.
  std::function<Result<std::unique_ptr<Tunnel>>(SessionOrchestrator&)> forward_rpc;
  // Dials the tunnel socket (the host is not used) with the shell-RPC read
  // budget.
  std::function<Result<rpc_client::RpcClient>(std::string_view host, std::string_view socket_path,
                                              std::uint32_t timeout_ms, std::uint32_t read_ms)>
      connect_rpc;
  static RecoveryBackend real();
};

// The conflict check's answer: whether a roster is stored for the workspace
// and whether live shells of the session remain.
enum class ConflictStatus : std::uint8_t { none = 0, reattach = 1, stale = 2 };
struct ConflictCheck {
  std::optional<std::string> workspace_json;
  std::uint32_t live_shell_count = 0;
  ConflictStatus status = ConflictStatus::none;
};

struct WorkspaceWriteIntent {
  enum class Kind : std::uint8_t { explicit_save, implicit };
  Kind kind = Kind::explicit_save;
  std::function<void()> schedule_retry;  // implicit: called once for a refused write
};

// The shell codecs of the daemon's replies, which live above this library;
// the session manager hands them in.
struct ResolvedSlot {
  std::string backing_id;
  bool reserved = false;
};
struct DaemonCodecs {
  // The names of the listed shells under the prefix (an "error" member or a
  // malformed reply is an error).
  std::function<Result<std::vector<std::string>>(std::string_view reply, std::string_view prefix)> shell_list_names;
  // shell_resolve of a backing on a connected client.
  std::function<Result<ResolvedSlot>(rpc_client::RpcClient& client, std::string_view backing_id)> resolve_slot;
};

using ReleaseOutcome = rpc_client::ReleaseSettlement;

// ---- launch commands (orchestrator_launch.cpp) ----------------------------------------

// One environment variable a mint forwards to a launched attach; one without
// a value is not rendered.
struct MintForward {
  std::string name;
  std::optional<std::string> value;
};

struct ClientTiming {
  enum class Source : std::uint8_t { cli = 0, gui = 1, ios = 2, android = 3, unknown = 4 };
  std::optional<std::uint32_t> gui_request_ms;
  std::optional<std::uint32_t> rpc_tunnel_verify_ms;
  std::optional<std::uint32_t> mint_ms;
  Source source = Source::cli;
  std::optional<std::uint8_t> rpc_verify_rounds;
};

struct LocalAttachWords {
  std::vector<MintForward> forwards;
  std::string tail;  // the verb words, appended last
  std::optional<ClientTiming> timing;
  bool zdotdir = false;
};

// How a release token reaches a launched attach. It never travels in a
// command: only a descriptor number or a staged transfer's reference does.
struct TokenArgument {
  enum class Kind : std::uint8_t { absent = 0, fd = 1, file = 2, reference_slot = 3 };
  Kind kind = Kind::absent;
  int fd = -1;
  std::array<std::uint8_t, 16> reference{};
};

// The resolved inputs of a local launch.
struct LocalLauncher {
  std::string term;
  std::optional<std::string> agent_declaration;  // none: leave alone; "": clear
  std::string caps;
  std::string program_resume;
  std::optional<std::string> home;
  std::optional<std::string> shell;
  std::string kel_home;
  std::string keld;
  // The path the command runs in place of `keld` (which the shell's
  // environment still names): the run target the local road checked.
  std::optional<std::string> exec_image;
  std::optional<std::string> app_digest;

  // "/usr/bin/env TERM=… …assignments… '<keld>' <tail>"; BufferTooSmall for
  // a value beyond its quoting limit.
  Result<std::string> render(const LocalAttachWords& words) const;
  // NAME='value' and a space.
  static Result<void> appendAssignment(std::string& command, std::string_view name, std::string_view value);
};

// Each returns its text ending in one space, or the empty text.
Result<std::string> mintForwardEnvironment(const std::vector<MintForward>& forwards);
Result<std::string> timingAssignment(const std::optional<ClientTiming>& timing);
Result<std::string> formatTokenArgument(const TokenArgument& source);
// "~" and "~/" as "$HOME", "~/rest" as "$HOME"/'rest', anything else
// quoted; none beyond 2048 bytes.
std::optional<std::string> shellPathExpression(std::string_view path);
// One shell word quoted with '"'"' for each apostrophe, within `limit`.
Result<std::string> quoteWord(std::string_view value, std::size_t limit);
// The remote shell's word for the sentence a host with no launcher prints:
// the start that installs it names `host` as the user types it.
Result<std::string> noInstalledDaemonWord(std::string_view host);
// "--kel-internal-presentation-notice-v1 <reason> " for a notice, else
// the empty text.
std::string privateWords(const std::optional<presentation_cli::Ineligible>& notice);
// The presentation view a launch's words name: the 32 lower-hex digits after
// the view option when the option occurs exactly once, else none.
std::optional<std::string> presentationView(std::string_view words);

// One local command line that starts an attach, with what it carries: the
// agent-gate admission reserved for its own SSH authentication (remote
// launches only; the caller drops it when the launch ends) and a local
// release transfer prepared for it.
struct SpawnCommand {
  std::string command;
  std::shared_ptr<agent_gate::AdmissionReservation> admission;
  std::unique_ptr<release_authority::PreparedTransfer> transfer;
  // The carried transfer is the launched process's now: dropping the spawn
  // command no longer deletes it.
  void publish();
};

struct LocalAttachInvocation {
  std::string prefix;  // up to where the release-token argument goes
  std::string suffix;
};

struct AttachLaunchRequest;
class DirectAttachLaunch;

class SessionOrchestrator {
 public:
  enum class DaemonVerify : std::uint8_t {
    reachable = 0,
    unanswered = 1,
    route_lost = 2,
    master_lost = 3,
    version_mismatch = 4,
    stale_binary = 5,
    // Every answer until the deadline was "server-busy": the daemon runs,
    // but none of its workers was free.
    busy = 6,
  };
  static std::optional<Error> failure(DaemonVerify verdict);

  struct DaemonIdentity {
    enum class Kind : std::uint8_t { version_only, deployed_binary, joined_local };
    Kind kind = Kind::version_only;
    const local_preparation::Joined* joined = nullptr;
  };

  // Builds the orchestrator for `host`; never connects and never starts a
  // process. The admission's errors, AppBackendRefused, InvalidRemoteHome,
  // KelHomeUnresolved, UnsafeTerm, OutOfMemory.
  static Result<std::unique_ptr<SessionOrchestrator>> init(std::string_view host, const InitOptions& opts);
  ~SessionOrchestrator();
  SessionOrchestrator(const SessionOrchestrator&) = delete;
  SessionOrchestrator& operator=(const SessionOrchestrator&) = delete;

  // ---- connection ----
  Result<void> connectCapturingWithSelection(std::optional<ssh_failure::Failure>* failure_out,
                                             const app_home::Selection* app_selection);
  Result<void> ensureSshTargetResolved(std::optional<ssh_failure::Failure>* failure_out,
                                       const app_home::Selection* app_selection);
  // Points the pool's agent phase log at this orchestrator's phase log and
  // ensures the pool's agent selection: every selection an orchestrator asks
  // for is recorded in its session's log.
  Result<void> selectAgent();
  Result<ssh_command::AgentEnv> agentEnvForSsh();

  // ---- start-failure message ----
  void setFailureMessageOwned(std::string message, session_start_error::Code code);
  // A session channel refused for what lay at its gate's name in this home
  // (no ssh ran): the start's failure is that file's sentence, with `code`.
  // Returns the refusal's error, its path kept only in that message.
  Error refusedAtChannelGate(const name_refusal::Refusal& refusal, session_start_error::Code code);
  void clearFailureMessage();
  std::optional<std::string> dupeFailureMessage();
  std::optional<std::string> takeFailureMessage();
  session_start_error::Code failureCode();
  void recordMissingBinaryFailure(RemoteOs os, RemoteArch arch);

  // ---- deploy ----
  // Brings the host's daemon to answering RPC as this build; the local
  // road on a local entry. Takes recovery_mutex.
  Result<void> ensureDeployedWithPhaseLog(phase_timer::PhaseLog* phase_log, Preparation preparation);
  // The entry of connection recovery and the session manager's control
  // plane: no phase log, no terminfo preparation; an app-backend refusal of
  // the local road goes into `app_refusal_out` when given. RpcNotConnected,
  // touching nothing, once recovery is switched off. Takes recovery_mutex.
  Result<void> ensureDeployedForAdmission(app_home::Refusal* app_refusal_out);
  Result<void> ensureDeployedLocked(phase_timer::PhaseLog* phase_log, Preparation preparation,
                                    app_home::Refusal* app_refusal_out = nullptr);

  // ---- recovery (orchestrator_recovery.cpp) ----
  // Repairs the link; no orchestrator lock held. True when it works again
  // and recovery is still enabled.
  bool recoverConnection();
  // The same with recovery_mutex held on entry and on return (released for
  // the run).
  bool recoverConnectionLocked();
  // Switches recovery and reachability reports off for good.
  void fenceRecovery();
  bool allowsRecovery();
  // Takes the gate; true (gate held, the caller releases it) while recovery
  // is enabled.
  bool admitReachability();
  // Leaves a usable rpc_client in place, or none.
  void reconnectRpcLocked();
  // Runs one request in the recovering pattern: admitted, sent once,
  // classified, recovered and retried once after a transport failure.
  // `send` runs on the current client. Caller holds recovery_mutex.
  Result<std::string> recoveringExchangeLocked(const std::function<Result<std::string>(rpc_client::RpcClient&)>& send,
                                               ChannelReachabilityOrigin origin);
  void recoveryTrace(fmt::string_view format, fmt::format_args args);
  template <class... Args>
  void trace(fmt::format_string<Args...> format, Args&&... args) {
    recoveryTrace(format, fmt::make_format_args(args...));
  }
  // The real forward_rpc: the remote socket path, then a forward on the
  // master; no orchestrator lock held.
  Result<std::unique_ptr<Tunnel>> forwardRpcForRecovery();
  void emitRecoveryCoalesced(RecoveryOutcome outcome, std::uint32_t waiters, std::int64_t elapsed_ms);

  // ---- reachability (orchestrator_reachability.cpp) ----
  void setChannelReachabilityObserver(ChannelReachabilityCallback callback, void* userdata);
  void clearChannelReachabilityObserver();
  void notifyChannelReachabilityWithOrigin(ChannelReachabilityEvent event, ChannelReachabilityOrigin origin);
  static ChannelReachabilityEvent classifyRpcFailure(bool response_received, Error err);
  std::optional<ConflictCheck> adoptOrphanConflictLocked(std::string_view session_prefix);
  void emitRecoveryIdempotencyCheck(std::string_view session_prefix, std::uint32_t daemon_orphan_count, bool adopted);

  // ---- launch commands (orchestrator_launch.cpp) ----
  // NoBinaryForArch (after the search trace) without a run target.
  Result<LocalLauncher> localLauncher(bool detached);
  std::string capsAssignment(bool detached) const;
  // From this home's program-resume switch (program_resume_reader).
  std::string programResumeAssignment() const;
  // TERM, TERMINFO and the home assignments of a remote attach; the home
  // must be a safe home (InvalidRemoteHome).
  Result<std::string> remoteAttachEnvironment(std::string_view target_home) const;
  // "KEL_HOST_QUALIFIER=<word> KEL_HOST_REACH=<ssh words> " for an
  // orchestrator with a qualifier (the ssh words that reach the host, empty
  // when they print escaped), else "".
  Result<std::string> hostQualifierAssignment() const;
  // The attach for `words`: a local launch on a local entry; on a remote
  // host the command run there through the master (environment,
  // capabilities, program resume, the diagnostics assignment when given,
  // then the home's launcher and the words).
  Result<std::string> buildDaemonAttachInvocation(std::string_view words, bool detached,
                                                  std::optional<std::string_view> diagnostics_assignment);
  // The words that reattach an existing backing: attach [--local-only]
  // [notice words] --no-create --expect-backing '<name>' '<handle>'. InvalidShellIdentity
  // for a name that is no backing id yet holds a ".".
  Result<std::string> shellReconnectWords(std::string_view name,
                                          const std::optional<presentation_cli::Ineligible>& notice = std::nullopt) const;
  // <launcher> _release-transfer-stage-v1 [--expect-backing '<b>'] '<target>'.
  Result<std::string> remoteStageCommand(std::string_view target, std::optional<std::string_view> expect_backing) const;
  // Stages the authority's token on the remote host through its master; the
  // token travels on the staging child's standard input only.
  name_refusal::Refused<release_authority::Reference> stageRemoteRelease(std::string_view target,
                                                         std::optional<std::string_view> expect_backing,
                                                         const release_authority::ReleaseAuthority& authority);
  // The program-resume assignment of a home's switch ("KEL_PROGRAM_RESUME=on "
  // or "...=off "); the switch file's reader lives above this library, and
  // the verbs that launch set it. Unset reads as an absent switch (on).
  std::function<std::string_view(std::string_view home)> program_resume_reader;

  // ---- attach launches (orchestrator_attach.cpp) ----
  // The attach for `words` as a spawn command: on a local entry the local
  // launch (no admission, no diagnostics); on a remote host a prepared SSH
  // launch record of its own terminal session, rendered as the
  // `_ssh-launch-v1` command, with the agent-gate admission it reserved.
  // TargetHomeRefused, InvalidRemoteHome, BufferTooSmall,
  // LocalBinaryNotFound, NoBinaryForArch, the agent selection's, the
  // gate's, the creator binding's and the record's errors. The launch asks
  // its admission at `offer_endpoint` when given (an exchange server the
  // caller hands to an exec holder), else at the gate's own endpoint.
  Result<SpawnCommand> buildDaemonAttachInvocationObserved(std::string_view words, bool detached,
                                                           std::optional<std::string_view> session_log_path,
                                                           std::optional<std::string_view> diagnostics_assignment,
                                                           std::optional<std::string_view> offer_endpoint = {});
  // The spawn command that reattaches an existing backing, carrying the
  // presentation notice words. InvalidShellIdentity, BufferTooSmall.
  Result<SpawnCommand> shellReconnectCommandWithNotice(std::string_view name,
                                                       const std::optional<presentation_cli::Ineligible>& notice,
                                                       std::optional<std::string_view> offer_endpoint = {});
  // Everything one shell's attach needs to start in a fresh process: a
  // local attach, a remote terminal session of its own, or (detached) a
  // command that rides the host's master. The shell is created by that
  // attach when it does not exist yet.
  name_refusal::Refused<DirectAttachLaunch> directShellAttachLaunch(const AttachLaunchRequest& request);
  // Its text pieces: the attach words after the token argument (detached
  // flags, the name, the startup script and the exec piece); a local
  // entry's invocation around the token argument; a remote host's command,
  // `slot_at` receiving where a release slot's reference goes.
  // InvalidShellIdentity, ExecEmptyArgv, BufferTooSmall, InvalidRemoteHome.
  Result<std::string> attachTail(const AttachLaunchRequest& request);
  Result<LocalAttachInvocation> localAttachInvocation(const AttachLaunchRequest& request);
  Result<std::string> remoteAttachCommand(const AttachLaunchRequest& request, const TokenArgument& token,
                                          std::size_t* slot_at);
  // Whether a launch forwards the SSH agent.
  Result<bool> launchForwardsAgent();
  // Whether a session riding the host's master is handed the forwarded
  // agent (one short session over the master asks the host); a master opened
  // without forwarding never hands it on. MasterUnhealthy when the session
  // could not run; what lay at the name of the channel's gate is refused
  // naming it.
  name_refusal::Refused<bool> masterForwardsAgent();
  // Whether a launch asks to forward the agent over a master that was
  // opened without forwarding, so its shell would get none.
  name_refusal::Refused<bool> forwardingWithheldByMaster();
  // ssh words that run `remote_command` on the host over its master, with
  // a terminal the master allocates or with none, and the session log when
  // given. MissingResolvedSshTarget, the creator binding's, the agent
  // selection's and the builder's errors.
  Result<ssh_command::RidingCommand> ridingAttachCommand(std::string_view remote_command, bool terminal,
                                                         const std::optional<std::string>& session_log_path);
  // The shell text that exports a shell's own agent socket in a launch
  // ("export SSH_AUTH_SOCK=<home>/agent/<handle>.sock && "); the agent
  // paths live above this library. Unset: InvalidRemoteHome.
  std::function<Result<std::string>(std::string_view home, std::string_view handle)> agent_export_prefix;

  // ---- daemon exchanges (orchestrator_exchange.cpp) ----
  Result<std::optional<std::string>> workspaceRead(std::string_view slug);
  Result<void> workspaceWrite(std::string_view slug, std::string_view json, const WorkspaceWriteIntent& intent);
  // Fails as the listing did; a host that refused it for what lies at a
  // name of its home leaves its sentence in host_name_refusal.
  Result<ConflictCheck> checkConflict(std::string_view slug, std::string_view session_prefix);
  // The sentence the daemon refused a listing with, naming what lies at a
  // name of its home and the remedy; empty until one refuses so.
  std::optional<std::string> host_name_refusal;
  Result<void> resolveProjectRootForSession();
  Result<void> applyResolveProjectRootResult(const rpc_client::ResolveResult& result, std::string_view suffix);
  enum class CreationAgent : std::uint8_t { none = 0, automatic = 1 };
  struct MintArgs {
    std::string create_request_id;  // 32 lower hex
    std::optional<std::string_view> project_root;
    std::optional<std::string_view> cwd;
    std::optional<std::string_view> shell_prefix;
    std::vector<std::string> cmd;
    CreationAgent creation_agent = CreationAgent::none;
  };
  // The shell_create request body, byte for byte.
  static std::string mintRequestJson(const MintArgs& args);
  // Mints one shell identity with recovery; the reply object on success (the
  // caller reads the identity from it). A refusal's text goes to
  // `refusal_out`: ShellCwdUnavailable, ShellCreateRefused, RpcError. One
  // naming what lay at a name of the host's home is worded here from its
  // fields, which go to `named_out`.
  Result<std::string> shellCreateIdentityWithAgentMode(const MintArgs& args, std::string* refusal_out,
                                                       std::optional<name_refusal::Refusal>* named_out = nullptr);
  // Best effort, never recovers.
  Result<ReleaseOutcome> shellReleaseUnmaterialized(std::string_view backing_id,
                                                    release_authority::ReleaseAuthority& authority);
  // The shell_list reply: bounded (10 s, no recovery) or recovering.
  Result<std::string> shellListSnapshotBounded();
  Result<std::string> shellListSnapshotWithOrigin(ChannelReachabilityOrigin origin);
  void beginInventoryTick(std::int64_t deadline_ms);

  // ---- local daemon backend ----
  Result<void> spawnLocalBackend(process_compat::Child& child);
  // A finished ensure child: success on exit 0; the app backend's exit 28
  // is its refusal (its output the text, into `app_refusal_out` when given),
  // AppBackendRefused; everything else DaemonEnsureFailedOnDeploy with its
  // failure message.
  Result<void> handleLocalDaemonEnsureResult(const process_compat::Term& term, std::string_view stdout_bytes,
                                             std::string_view stderr_bytes, bool supervised_app = false,
                                             app_home::Refusal* app_refusal_out = nullptr);
  void recordLocalDaemonStartupFailure(std::string_view details);
  void traceLocalPlatformMiss();
  bool reconnectLocalClientWithinBudget();

  // ---- verification ----
  // The caller holds recovery_mutex; it is released across waits. On
  // `reachable` the verified client becomes rpc_client.
  DaemonVerify verifyDaemonReachableEndpointUntil(const rpc_client::Endpoint& endpoint, DaemonIdentity identity,
                                                  std::uint32_t* attempts_out, std::optional<std::int64_t> until);
  void recordVerifyTransportFailure(Error err);
  // A client on the endpoint: on the installed tunnel's socket through its
  // route proof (recovery_mutex released across the dial; RpcListenerUnverified
  // when the route was replaced meanwhile), the reference kept in `proof_out`
  // when asked; any other Unix socket dialled plainly.
  Result<rpc_client::RpcClient> dialRpcEndpointWithProofLocked(const rpc_client::Endpoint& endpoint,
                                                               std::uint32_t timeout_ms,
                                                               rpc_client::ReadBudget read_budget,
                                                               std::optional<tunnel::MuxLocalForward>* proof_out);
  // After a failed exchange on a proven route: RpcRouteLost or RpcMasterLost
  // when the route is demonstrably lost, another error otherwise.
  Error confirmRouteAfterFailedExchange(tunnel::MuxLocalForward& proof, std::string_view socket, std::int64_t deadline);
  // The installed tunnel is still the one `captured` was taken from.
  bool rpcRouteStillInstalledLocked(std::string_view socket, const tunnel::MuxLocalForward& captured) const;
  std::optional<RpcVerificationTiming> rpcVerificationTiming();
  // The remote daemon's socket: <home>/kel.sock with "~" expanded through
  // the master (cached until the master is rebuilt).
  Result<std::string> remoteSockPath();
  // A detached shell that forwards the agent holds this orchestrator's
  // forwarding master with the owner service until its kill releases it,
  // so its agent stays while nothing else rides the master. Without the
  // hold the master closes on its idle, and the agent with it: the start
  // says so.
  // True when held, false when the shell forwards nothing to hold for.
  Result<bool> holdForwardingShell(std::string_view backing);
  // Tells the home's SSH owner service that this home's remote home was
  // deployed to or resolved on the host, after the road to it stood: the
  // service holds the shells of such homes only. Forwarding hosts only;
  // a refusal is logged.
  void noteDeployedHome();
  // Takes again the hold the home's SSH owner service ended for `shell` (a
  // backing id or a handle) while it may still live, and says why it
  // ended; none when nothing was lost or this road forwards nothing.
  Result<std::optional<std::string>> regainForwardingShell(std::string_view shell);
  void releaseForwardingShell(std::string_view shell);

  // ---- RPC tunnel (orchestrator_tunnel.cpp) ----
  // Installs a started tunnel (owned in every outcome) and its watcher
  // thread. TunnelAlreadyInstalled while one is installed (the installed one
  // untouched, the offered one discarded), SystemResources.
  Result<void> installTunnelLocked(std::unique_ptr<Tunnel> tunnel);
  // A tunnel carried by a child process `pid` (or, pid 0, by no process).
  Result<void> installTunnelLocked(std::int32_t pid, std::string socket_path);
  // Tears down a tunnel that is not installed; releases recovery_mutex
  // while its forward is cancelled.
  void discardTunnelLocked(Tunnel& tunnel);
  // The probe watchdog of a master-held tunnel, and its pieces.
  void runProbeWatchdog(Tunnel* tunnel);
  void markProbeTunnelDead(const Tunnel* tunnel, std::string_view status);
  // The host's master answers `-O check` within master_probe_ms (riding as
  // the forward's target when there is one).
  bool controlMasterAlive(const std::optional<tunnel::MuxTarget>& forward_target);
  // Records a death of the installed tunnel (once, unless expected).
  void recordTunnelDeathLocked(std::int32_t pid, std::string exit_status, bool expected_shutdown);
  // Stops the installed tunnel (SIGTERM, then SIGKILL after
  // tunnel_shutdown_ms), joins its watcher and forgets it.
  void shutdownTunnelLocked();
  // Closes the RPC client and shuts the tunnel down; takes recovery_mutex.
  void detach();
  // Defined in test builds only, where tests read it.
  std::uint64_t healthSnapshot() const;
  // Defined in test builds only, where tests read it.
  TunnelHealth healthCopy();

  // ---- RPC endpoints for callers (orchestrator_endpoints.cpp) ----
  // Whether a failed call writes its "[kel-rpc] FAIL" traces.
  enum class RpcDiagnostics : std::uint8_t { report = 0, quiet = 1 };
  // A fresh client to the host's daemon, verified first (the verified one
  // becomes rpc_client), building the RPC tunnel when none is installed;
  // the caller owns and closes the one returned. verify_ms and rpc_read_ms
  // are lowered to the timeout for the call only. Takes recovery_mutex.
  // RpcDaemonUnreachable (also for timeout 0), RpcTunnelFailed,
  // RpcRouteLost, RpcMasterLost, DaemonVersionMismatch, SshConnectFailed,
  // remoteSockPath's errors; the start-failure message explains the
  // failures it can.
  Result<rpc_client::RpcClient> appRpcClientWithin(std::uint32_t timeout_ms, RpcDiagnostics diagnostics);
  // A client on the installed route, unverified. RpcNotConnected without a
  // tunnel on a remote host; the dial's errors.
  Result<rpc_client::RpcClient> dialInstalledRpc(std::uint32_t timeout_ms, rpc_client::ReadBudget read_budget);
  // The current route, for dialling outside the lock. Timeout,
  // RouteNotInstalled, OutOfMemory.
  Result<live_rpc::LiveRoute> captureLiveRoute(live_rpc::Deadline deadline);
  // A Unix route is always installed; a forward route is while the tunnel
  // it was captured from is the installed one.
  live_rpc::RouteCheck liveRouteStillInstalled(const live_rpc::LiveRoute& route, live_rpc::Deadline deadline);
  // Stores the failure's one-line reason as the start-failure message.
  void recordRpcFailure(Error category, const rpc_failure::Failure& failure);
  // "[kel-rpc] FAIL: <start-failure message>" when one is stored.
  void traceRpcFailure();

  // ---- deploy target ----
  struct AdmittedTarget;
  // The target the remote steps (deploy, attach, release, a daemon start)
  // work with: this orchestrator's pool, host and remote home, no account
  // yet. It borrows the pool, so it goes before the orchestrator.
  Result<AdmittedTarget> admitTarget();

  // ---- fields ----
  std::string host;
  bool is_local = false;
  std::unique_ptr<home_admission::AdmittedHome> local_home;
  std::string kel_home;
  std::string local_sock_path;
  std::string remote_home;
  std::optional<std::string> configured_remote_home;
  RemoteHomeSource remote_home_source = RemoteHomeSource::derived;
  bool self_targeting = false;
  std::optional<std::string> remote_sock_path;
  std::optional<std::string> resolved_project_root;
  std::optional<std::string> raw_project_root;
  std::string term;
  bool term_explicit = false;
  std::optional<std::string> launcher_home;
  std::optional<std::string> launcher_shell;
  bool forward_agent = false;
  // The shell an attach reaches refused the agent at its start: its session
  // carries none, whatever the user's ssh config says.
  bool agent_refused_shell = false;
  // How the user addresses this host (the route's alias): a remote attach
  // hands it to the host, whose refusals then name its shells as the user
  // types them here, also where no relay can rewrite them (a terminal).
  std::optional<std::string> host_qualifier;
  bool attach_history_apc = false;
  bool attach_operator_presence = false;
  std::unique_ptr<recovery_log::TextLog> recovery_text;
  phase_timer::PhaseLog* phase_log = nullptr;
  bool shell_prefix_was_sent = false;

  std::unique_ptr<ssh::Pool> ssh_pool;
  std::optional<ssh_target::ResolvedTarget> resolved_ssh_target;
  io_ctx::Mutex ssh_target_resolve_mutex;
  bool ssh_connected = false;

  std::optional<std::string> local_binaries[2][2];
  deploy::PayloadSelection payload_selection;
  std::optional<std::string> host_run_target;
  std::optional<app_home::Backend> app_backend;
  bool deployed = false;
  const LocalServices* local_services = nullptr;
  // How the last local road took part in the preparation election.
  enum class LocalRole : std::uint8_t { none, leader, joined };
  LocalRole last_local_role = LocalRole::none;
  // The run target file the last local road proved (its bytes hashed by the
  // leader, or the same file a leader proved for a joiner), kept open so a
  // detached attach child this process waits for runs exactly those bytes
  // through /proc/<pid>/fd/<n>, whatever the path names by then.
  std::optional<fs_compat::File> checked_run_target;

  std::unique_ptr<Tunnel> rpc_tunnel;
  thread_start::Thread rpc_watchdog;
  TunnelHealth rpc_health;  // under health_mutex
  io_ctx::Mutex health_mutex;
  std::atomic<std::uint64_t> rpc_health_snapshot{0};
  std::optional<rpc_client::RpcClient> rpc_client;
  bool rpc_client_used = false;
  std::optional<RpcVerificationTiming> last_rpc_verification;

  std::uint32_t verify_ms = 0;
  std::uint32_t rpc_read_ms = 0;
  std::uint32_t daemon_ensure_ms = 0;
  std::uint32_t tunnel_probe_ms = 0;
  std::uint32_t tunnel_shutdown_ms = 1000;
  struct TickBudgets {
    ssh_budgets::SshBudgets ssh;
    std::uint32_t verify_ms = 0;
    std::uint32_t rpc_read_ms = 0;
  } tick_budgets;

  io_ctx::Mutex recovery_mutex;
  io_ctx::Mutex recovery_gate_mutex;
  io_ctx::Condition recovery_complete;
  bool recovery_enabled = true;          // under the gate; never set again once cleared
  std::atomic<bool> recovery_in_flight{false};  // written under the gate
  std::uint32_t recovery_waiters = 0;
  std::uint64_t recovery_runs_finished = 0;  // under the gate
  RecoveryOutcome recovery_last_outcome = RecoveryOutcome::none;
  std::int64_t recovery_complete_at_ms = 0;  // wall clock
  RecoveryBackend recovery_backend;
  std::atomic<std::uintptr_t> channel_reachability_callback{0};
  std::atomic<std::uintptr_t> channel_reachability_userdata{0};
  DaemonCodecs daemon_codecs;

  io_ctx::Mutex failure_mutex;
  std::optional<std::string> last_failure_message;
  session_start_error::Code last_failure_code = session_start_error::Code::generic;

 private:
  SessionOrchestrator() = default;
  // The steps of init, in its order: the admitted local home with the app's
  // backend and a local entry's configured home; the unconnected pool and
  // every budget; the remote home, its source and self-targeting; the
  // project root, the terminal type and the launcher's HOME and SHELL; the
  // run target and the deploy payloads; the tunnel shutdown budget and the
  // recovery log.
  Result<void> initLocalHome(const InitOptions& opts);
  void initPool(const InitOptions& opts);
  Result<void> initRemoteHome(const InitOptions& opts);
  Result<void> initSessionWords(const InitOptions& opts);
  Result<void> initPayloads(const InitOptions& opts);
  void initRecoveryLog(const InitOptions& opts);
  bool recoverConnectionUnlockedWithBackend();
  bool recoverLocal();
  bool recoverRemote();
  // Dials the local socket, or the tunnel socket, within verify_ms.
  Result<rpc_client::RpcClient> dialRpcEndpointLocked(std::string_view path);
  void reportLocked(ChannelReachabilityEvent event, ChannelReachabilityOrigin origin);
  Result<void> ensureLocalRoadLocked(phase_timer::PhaseLog* phase_log, Preparation preparation,
                                     app_home::Refusal* app_refusal_out);
  // The local road's failed ensure: its message, which says what the ensure
  // met (`met`, a file and its error where one was named), the daemon_ensure
  // phase ended with `phase_error`, DaemonEnsureFailedOnDeploy returned.
  Result<void> localEnsureFailed(phase_timer::PhaseLog* phase_log, Error phase_error, std::string_view met);
  // One local daemon ensure run to its end: the budget left before
  // `deadline` (clamped to the verb's range) appended to `argv` as its last
  // word, the child run with KEL_HOME=`home` (and the terminfo preparation
  // in the foreground). A child that could not start or run has its failure
  // recorded and the daemon_ensure phase ended; its outcome is the caller's.
  Result<ssh::RunResult> runLocalEnsureLocked(phase_timer::PhaseLog* phase_log, Preparation preparation,
                                              io_ctx::MonotonicMs deadline, std::string_view home,
                                              std::vector<std::string> argv);
  // After a local ensure that succeeded: the daemon_ensure phase ended, the
  // rpc_forward phase started and the local socket verified, with the
  // connect attempts it took; a failed verification ends that phase.
  Result<phase_timer::PhaseData> verifyLocalDaemonLocked(phase_timer::PhaseLog* phase_log);
  // The elected leader's part of the local road: the prepared run target,
  // its ensure, the verification, the launcher's publication and the word
  // to the joiners.
  Result<void> leadLocalPreparationLocked(phase_timer::PhaseLog* phase_log, Preparation preparation,
                                          local_preparation::Election& election, local_preparation::Leader& leader,
                                          io_ctx::MonotonicMs deadline);
  // The local road's app-backend branch, after binary_deploy: the served
  // build's refusal, then the backend's ensure and verification.
  Result<void> ensureAppBackendLocked(phase_timer::PhaseLog* phase_log, Preparation preparation,
                                      io_ctx::MonotonicMs deadline, app_home::Refusal* app_refusal_out);
  // The remote road (orchestrator_remote.cpp).
  Result<void> ensureRemoteRoadLocked(phase_timer::PhaseLog* phase_log, Preparation preparation);
  // Its steps: the host's platform from `uname -sm` (ArchDetectionFailed);
  // the upload of a payload the host does not hold yet, after the bin/
  // directory's check and the free-space check, true when it sent one (the
  // failure in `record`); the home preflight after an upload and the
  // daemon ensure, in the daemon_ensure phase; the RPC forward (or the
  // gate's forward to the same socket) and its verification, in the
  // rpc_forward phase.
  name_refusal::Refused<std::pair<RemoteOs, RemoteArch>> detectPlatformLocked();
  Result<bool> transferPayloadLocked(std::string_view writable_command, const build_hash::Executable& payload,
                                     bool macos, const std::optional<deploy::ProvenDigest>& proven,
                                     std::optional<deploy::FailureInfo>* record);
  Result<void> ensureRemoteDaemonLocked(phase_timer::PhaseLog* phase_log, Preparation preparation, bool uploaded,
                                        std::string_view result);
  Result<ssh::RunResult> remoteExecLocked(std::string_view command, std::size_t max_output,
                                          std::optional<std::uint32_t> timeout_ms);
  // A proven forward of a fresh `<home>/run/tunnels/s/<16 hex>.sock` to the
  // remote socket on the host's master (tunnel::forwardRpcWithVerifier).
  Result<std::unique_ptr<Tunnel>> forwardRpcLocked(std::string_view remote_socket);
  // What the gate leaves for the rest of the road: the inspection's digest
  // when it proved the installed file settled (the hash check then asks the
  // host for a stat only), and the forward that asked the running daemon,
  // with the remote socket it reaches, when that daemon passed.
  struct GateFindings {
    std::optional<deploy::ProvenDigest> proven;
    std::unique_ptr<Tunnel> forward;
    std::string forward_socket;
  };
  Result<void> versionGateLocked(const build_hash::Executable& payload, bool macos,
                                 std::optional<deploy::FailureInfo>* out, GateFindings& findings);
  Result<void> checkRunningVersionLocked(std::string_view socket_path, const build_hash::Executable& payload,
                                         const deploy::HighWater& water, std::optional<deploy::FailureInfo>* out,
                                         std::unique_ptr<Tunnel>* kept = nullptr);
  Result<void> deployBinaryLocked(const build_hash::Executable& payload, std::optional<deploy::FailureInfo>* out);
  Result<void> forwardAndVerifyLocked(phase_timer::PhaseLog* phase_log, GateFindings& findings);
  // The endpoints' tunnel and client steps (orchestrator_endpoints.cpp).
  Result<void> ensureCallerTunnelLocked(RpcDiagnostics diagnostics);
  Result<rpc_client::RpcClient> dialCallerClientLocked(std::uint32_t timeout_ms);
  void refreshHealthSnapshot();
};

// The admitted remote target that deploy, attach and release steps take; it
// borrows the orchestrator's pool and must go before the orchestrator.
struct SessionOrchestrator::AdmittedTarget {
  ssh::Pool* pool = nullptr;
  std::string host;
  std::string home;
  std::string account;
  std::optional<std::uint32_t> uid;
};

// One shell's attach launch request (directShellAttachLaunch).
struct AttachLaunchRequest {
  std::string_view name;  // a backing id, or a name without "."
  std::optional<std::string_view> cwd;
  // The token the attach must receive; borrowed, the launch takes its own
  // reference.
  release_authority::ReleaseAuthority* release_authority = nullptr;
  std::optional<std::vector<std::string>> exec_argv;
  bool detached = false;
  std::vector<MintForward> forwards;
  std::optional<ClientTiming> timing;
  std::optional<presentation_cli::Ineligible> notice;  // only without `detached`
  SessionOrchestrator::CreationAgent creation_agent = SessionOrchestrator::CreationAgent::none;  // automatic only detached
  // The start refused the user's agent: the host's shell takes none from
  // any attach for its life.
  bool agent_refused = false;
  // The start forwards the user's agent over the connection held for its
  // shell (set by the launch itself).
  bool agent_forwarded = false;
  // Where a remote terminal session asks its admission: an exchange server
  // the caller hands to an exec holder; none: the gate's own endpoint.
  std::optional<std::string> offer_endpoint;
  // The ssh session log of a riding launch.
  std::optional<std::string> session_log_path;
};

// A prepared attach launch. `local`: the invocation around the release-token
// argument and one reference to the token; `ssh_pty`: the spawn command of
// a terminal session of its own; `ssh_riding`: ssh words that ride the
// host's master and the session-channel lock held until the launch goes.
class DirectAttachLaunch {
 public:
  enum class Kind : std::uint8_t { local = 0, ssh_pty = 1, ssh_riding = 2 };
  struct Bound {
    std::string command;
    int pipe = -1;  // the token pipe's read end (close-on-exec), or -1
  };

  DirectAttachLaunch() = default;
  DirectAttachLaunch(DirectAttachLaunch&& other) noexcept;
  DirectAttachLaunch& operator=(DirectAttachLaunch&& other) noexcept;
  DirectAttachLaunch(const DirectAttachLaunch&) = delete;
  DirectAttachLaunch& operator=(const DirectAttachLaunch&) = delete;
  // Drops the token reference (the last one wipes it), the admission, the
  // prepared transfer and the channel lock.
  ~DirectAttachLaunch();

  // The command to run and the token pipe (`local`), or the spawn command's
  // text with its transfer published (`ssh_pty`). A riding launch is run
  // from its words and is never bound. ReleaseTokenPreloadIncomplete and the
  // pipe's errors; the pipe is closed on failure.
  Result<Bound> bind();

  Kind kind = Kind::local;
  LocalAttachInvocation invocation;
  release_authority::ReleaseAuthority* authority = nullptr;
  SpawnCommand spawn;
  std::optional<ssh_command::RidingCommand> riding;
  ssh::LockGuard channel;
};

// Writes one trace line ("[kel-deploy] …\n") to standard error in one write.
void traceLine(std::string_view line);

// What a failed daemon start (a `kel daemon` child, here or on a host) told
// the user: its last "kel: " line, without the verb's own `lead` ("daemon
// ensure: "). The log lines beside it (with their level, scope and time)
// say the same again, or only what a log keeps, and are left out. When that
// line holds only an error's bare name, the line before it, which names what
// stopped the start; the whole text when it holds no such line.
std::string_view startRefusalSentence(std::string_view text, std::string_view lead);

}  // namespace kel::orchestrator
