// The verb frame of the kel client: `run` carries out one parsed command line
// through its verb row. The frame answers the row's --help before it touches
// anything, resolves the home the row asks for, and then calls the row's run,
// which does the verb's work or hands it to the subsystem that owns it. A
// run that returns means success (the entry point exits 0); every failure
// ends the process inside it with a fatal message and its status.
//
// Client process, main thread, entered once per process.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/config.h"
#include "base/error.h"
#include "base/strict_json.h"
#include "cli/command.h"
#include "cli/host_table.h"
#include "daemon/shell_rpc.h"
#include "program/program_status.h"
#include "ssh/host_config.h"
#include "ssh/host_target.h"
#include "ssh/ssh_endpoint.h"
#include "attention/attention.h"
#include "relay/relay_provenance.h"

namespace kel::cli_verbs {

class VerbTarget;

// Runs `cmd` through its row; `process_started_ms` is the process start on
// the monotonic clock.
void run(const command::Command& cmd, std::int64_t process_started_ms);

// ---- the rows' runs (each row names its run) ----
void runVersion(const command::VersionArgs& args);
void runHelp(const command::HelpArgs& args, const command::RunContext& context);
void runUnknown(const command::UnknownArgs& args);
void runDaemon(const command::DaemonArgs& args, const command::RunContext& context);
// `kel provenance match` (cli_verbs_provenance.cpp).
void runProvenance(const command::ProvenanceArgs& args);
// `_mobile-file-read-v1` (cli_verbs_mobile.cpp): ends the process.
[[noreturn]] void runMobileFileRead(const command::MobileFileReadArgs& args);

// A target routed to this machine: the driver reads the reference's name,
// its qualifier gone, and the handle is that name.
void routedHere(std::optional<std::string_view>& handle, std::optional<command::ShellReference>& reference);

// The admitted home from KEL_HOME, or the refusal sentence.
struct HomeResolution {
  std::optional<std::string> path;
  std::string refusal;
};
HomeResolution resolveKelHome();
// The admitted home, or "kel: " + the refusal and exit 1.
std::string resolveKelHomeOrFatal();

// "KEL_HOME=<escaped path>" on standard output unless `path` is the default home.
void printKelHomeHeader(std::string_view path);
// The escaped form of a path in that header line.
std::string escapeHomePath(std::string_view path);

// The outcome of one home-agent step, as `down` prints it.
struct HomeStep {
  enum class State : std::uint8_t { not_applicable, not_attempted, complete, failed, unknown };
  State state = State::not_applicable;
  std::string_view failure;  // at most 256 bytes; failed and unknown only
};
void printHomeStep(std::string_view label, const HomeStep& step);

void printLine(std::string_view text);
void printErrLine(std::string_view text);

// "kel: '<verb>' is not available in this build." and exit 1: the arm of a
// verb whose road this build does not carry.
[[noreturn]] void fatalUnavailable(std::string_view verb);

// `kel doctor` (cli_verbs_doctor.cpp): the supervised diagnosis; its
// exit code (the worker's 0, 1 or 2, 70, 128 + signal, 130) or the
// supervisor's error. runDoctor ends the process with it.
Result<std::uint8_t> runDoctorSupervised(const command::DoctorArgs& args);
[[noreturn]] void runDoctor(const command::DoctorArgs& args);
bool doctorCancelled();

// The doctor's supervising process: while its forked worker runs, SIGINT
// and SIGTERM set doctor_cancelled and write the byte 0x01 to the wake pipe
// whose write end doctor_wake_fd holds (-1 while no supervisor is
// installed). deinit detaches the handler (doctor_wake_fd first, so a late
// signal writes nowhere), restores the previous actions and closes the pipe.
extern std::atomic<bool> doctor_cancelled;
extern std::atomic<int> doctor_wake_fd;
class DoctorSupervisor {
 public:
  enum class State : std::uint8_t { idle, running, reaped };
  struct Worker {
    pid_t pid = 0;
    int completion_fd = -1;
  };

  DoctorSupervisor() = default;
  DoctorSupervisor(const DoctorSupervisor&) = delete;
  DoctorSupervisor& operator=(const DoctorSupervisor&) = delete;
  ~DoctorSupervisor() { deinit(); }

  // Creates the wake pipe, clears doctor_cancelled and installs the
  // handlers for SIGINT, then SIGTERM.
  Result<void> init();
  void deinit();
  // The worker gets std::nullopt back; the supervisor its worker.
  Result<std::optional<Worker>> start();
  // The exit code of the run, or the supervisor's error.
  Result<std::uint8_t> wait(Worker w);
  State state() const { return state_; }
  int wakeReadFd() const { return wake_[0]; }
  // waitpid with WNOHANG every 10 ms for at most two seconds.
  static Result<int> reap(pid_t pid);

 private:
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  int wake_[2] = {-1, -1};
  State state_ = State::idle;
  pid_t pid_ = 0;
  bool installed_ = false;
};
// The build description `version --verbose` prints after its marker line,
// and the same facts as one compact JSON object.
std::string buildIdentityText();
std::string buildIdentityJson();

// `kel push-gateway`: runs the gateway; a refusal is its fatal line.
void runPushGateway(const command::PushGatewayArgs& args);
void runPushConfig(std::string_view home, const command::PushConfigArgs& args);
void runPair(const command::PairArgs& args);

[[noreturn]] void fatalNoShellOnThisHost(std::string_view handle);

// The version verb's outputs.
std::string versionLine();

// ---- which and label (cli_verbs_which_label.cpp) ----

// Why this home's listing could not be had.
struct LocalInventoryFailure {
  enum class Phase : std::uint8_t { transport = 0, rpc = 1 };
  std::string refusal;  // the daemon's refusal text, when it gave one
  std::optional<std::string> detail;
  Phase phase = Phase::transport;
};
// This home daemon's shell_list answer (RpcError for a refusal).
Result<std::string> localShellListSnapshot(std::string_view home, std::uint32_t deadline_ms,
                                           LocalInventoryFailure* failure);
std::string unreachedReasonSentence(std::string_view refusal);
std::string whichRefusalSentence(std::string_view home, std::int32_t pid, Error error,
                                 const LocalInventoryFailure& failure);
std::string_view labelErrorText(Error error);
Result<std::optional<std::string>> labelsThroughOwningDaemon(std::string_view home,
                                                             const shell_rpc::ShellLabelRequest& request,
                                                             shell_rpc::RefusalToken* refusal);
void runWhich(std::string_view home, const command::WhichArgs& args);
// `kel down <host>`: the foreground disconnect through the SSH owner service.
void runDown(std::string_view home, const command::DownArgs& args);
void runLabel(std::string_view home, const command::LabelArgs& args, VerbTarget& target);
// `kel wait` and `kel watch` on this host (cli_verbs_watch.cpp); each ends
// the process with the verb's exit code.
[[noreturn]] void runWait(std::string_view home, const command::WaitArgs& args, VerbTarget& target);
[[noreturn]] void runWatch(std::string_view home, const command::WatchArgs& args, VerbTarget& target);
// `kel attention dismiss` (cli_verbs_dismiss.cpp); the submit and the
// doctor (cli_verbs_attention.cpp).
void runProgramDismiss(const command::AttentionDismissArgs& args, VerbTarget& target);
void runAttention(std::string_view, const command::AttentionArgs& args, VerbTarget& target);
// `kel presence` (cli_verbs_presence.cpp): ends the process with its code.
[[noreturn]] void runPresence(const command::PresenceArgs& args);
// The attention home, or the home refusal ("kel: ..." and exit 1).
std::string resolveAttentionHomeOrFatal();
// The line and a newline on standard output unless it has lost its reader;
// whether the whole line was written.
bool writeStdoutLineChecked(std::string_view text);

// ---- reads several verbs share ----

// Any text from a daemon, a host or a shell, safe to print on a terminal.
using command::terminalSafe;

// What the home daemon says of the program running in a shell.
struct ProgramObservation {
  enum class Kind : std::uint8_t { legacy = 0, unavailable = 1, entry = 2 };
  Kind kind = Kind::legacy;
  std::optional<attention::Lifecycle> lifecycle;  // entry only
};
ProgramObservation readOwnProgram(std::string_view home, std::string_view backing, std::uint32_t budget_ms);
attention::StoredLifecycle combineProgramLifecycle(const attention::StoredLifecycle& stored,
                                                   const ProgramObservation& program);
// Whether two paths name the same place once resolved (as given otherwise).
bool samePath(std::string_view a, std::string_view b);

// The home daemon's shell_list reply within `budget_ms`, without starting it.
Result<std::string> localShellListSnapshot(std::string_view home, std::uint32_t budget_ms);
// The walk from `pid` up its ancestry to the first listed shell: the index
// in `pids`, pid 1 (outside), or a failure (sender_lookup_failed).
struct AncestryVerdict {
  enum class Kind : std::uint8_t { shell, outside, failed };
  Kind kind = Kind::failed;
  std::size_t index = 0;
};
AncestryVerdict walkAncestry(std::int32_t pid, std::span<const std::int32_t> pids);

// ---- target routing (cli/host_table.h) ----

// The host table's names, as the verbs of the frame name them.
using host_table::entryTarget;
using host_table::fatalHostConfig;
using host_table::fatalUnusableRoute;
using host_table::HandleTarget;
using host_table::HostRoute;
using host_table::HostTable;
using host_table::hostTableOf;
using host_table::hostTarget;
using host_table::loadHostTable;
using host_table::qualifiedSpelling;
using host_table::QualifiedSpelling;
using host_table::qualifierRoute;
using host_table::RegistryFault;
using host_table::ResolvedHost;
using host_table::resolveHost;
using host_table::UnreadableHostFiles;
using host_table::UnusableTarget;

// A verb's shell target as its row names it (command::TargetForm), bound
// by the dispatcher from the parsed line and routed from the parser's
// reading of the word on the verb's first read, once. A verb refuses what
// is wrong with its own line (a missing target, a raw read to a terminal, a
// bad label) before it reads the target, so those refusals come first.
class VerbTarget {
 public:
  VerbTarget(command::TargetForm form, std::optional<command::TargetWord> word)
      : form_(form), word_(std::move(word)) {}
  // The word as typed; empty when the line names none.
  std::string_view spelling() const { return word_ ? word_->spelling : std::string_view(); }
  // The target, routed from `home` the first time; every refusal ends the
  // process. Only for a line that names a target.
  const HandleTarget& routed(std::string_view home);

 private:
  command::TargetForm form_;
  std::optional<command::TargetWord> word_;
  std::optional<HandleTarget> routed_;
};
// `kel host ls|rm <name>` and `kel config program-resume [on|off]`.
void runHost(std::string_view home, const command::HostArgs& args);
void runConfig(std::string_view home, const command::ConfigArgs& args);

// ---- inventory: the walk's host table, the roster walk, roster rows, ls and
// completions (cli_verbs_inventory.cpp, cli_verbs_roster.cpp, cli_verbs_ls.cpp)

// The routes an inventory walk visits, as ascending indexes into `routes`
// (the registry's routes of a host table, HostTable::registryRoutes):
// every connected route (destinations walked once, unusable ones kept to be
// reported), this machine's one usable route for a local filter, or the
// route the filter names (alias first, then destination).
std::vector<std::size_t> selectWalkTargets(std::span<const HostRoute> routes, std::optional<std::string_view> filter);

enum class InventoryCapability : std::uint8_t { observe = 0, start_absent = 1 };

// One row of `ls` and `completions`: a shell or a reserved slot one daemon listed.
struct SurfaceRosterEntry {
  std::string host;      // the route's alias; empty for this machine's own rows
  std::string ssh_host;  // the route's destination; empty for this machine's own rows
  std::string slug;
  std::string handle;
  std::string durable_id;
  std::string belief;  // live, cold, unknown; own rows: no-reply, no-reply:<detail>
  std::optional<std::string> cmd;
  std::optional<std::string> cwd;
  std::optional<std::string> foreground;
  std::optional<std::string> attention;
  std::optional<std::string> attention_reason;
  std::optional<std::int64_t> attention_ts_s;
  std::optional<program_status::Projection> program;
  std::optional<std::string> native_session;
  std::optional<std::string> labels;
  std::optional<std::string> shell_prefix;
  bool reserved = false;
};

struct UnreachedHost {
  std::string host;
  std::string reason;
  std::optional<std::string> ssh_error;  // the SSH failure's name
  bool unusable = false;
};

struct DaemonRoster {
  std::vector<SurfaceRosterEntry> entries;
  std::vector<UnreachedHost> unreached;
  std::vector<std::string> answered;
  std::size_t hosts_selected = 0;
  std::size_t daemons_started = 0;
};

// Appends the rows of one shell_list reply (names, then reservations);
// on an error nothing is appended.
Result<void> appendDaemonRosterRows(std::vector<SurfaceRosterEntry>& rows, const HostRoute& route,
                                    std::string_view reply);
// This machine's rows: no-reply beliefs from the probe, sorted by backing id bytes.
Result<std::vector<SurfaceRosterEntry>> localRosterFromSnapshot(std::string_view reply);
// "daemon refused shell_list (<refusal>)" within `capacity` bytes (else
// without the refusal); without one, the daemon or transport sentence.
enum class UnreachedKind : std::uint8_t { transport = 0, daemon = 1 };
std::string unreachedReasonSentence(UnreachedKind kind, std::optional<std::string_view> refusal,
                                    std::size_t capacity);
// "kel ls: started absent daemon on <host>" on standard error.
void printInventoryStartup(std::string_view host);

// What one host's visit gave; the walk folds these in host order.
struct HostVisit {
  enum class Kind : std::uint8_t { snapshot, unreached, stopped };
  Kind kind = Kind::unreached;
  std::string text;  // the reply, or the reason
  std::optional<std::string> ssh_error;
  std::size_t daemons_started = 0;
};
using HostVisitor = std::function<HostVisit(const HostRoute& route)>;
// Visits the routes at `targets` with at most four workers and folds the
// visits in target order.
DaemonRoster walkRoster(std::span<const HostRoute> routes, std::span<const std::size_t> targets,
                        const HostVisitor& visit);
// What `watch` across hosts keeps from one walk to the next: at most one
// connected orchestrator per host (taken back by a later walk to the same
// host with the same settings, dropped after any failure) and the owner
// leases their SSH pools share. One per run; its walks take it in turn.
class WatchHosts {
 public:
  struct State;
  WatchHosts();
  ~WatchHosts();
  WatchHosts(const WatchHosts&) = delete;
  WatchHosts& operator=(const WatchHosts&) = delete;
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// The walk of `ls` and `completions` over the verb's host table: each host
// through its own orchestrator within min(deadline_ms, 10000) - 500 ms;
// with `hosts`, through the orchestrators kept there.
DaemonRoster collectDaemonRoster(std::string_view home, const HostTable& table, std::optional<std::string_view> filter,
                                 std::uint32_t deadline_ms, InventoryCapability capability,
                                 WatchHosts* hosts = nullptr);
// This machine's rows when no host is walked: a plain listing (observe), or
// through a local orchestrator that may start an absent daemon.
Result<std::vector<SurfaceRosterEntry>> localInventoryRoster(std::string_view home, std::uint32_t deadline_ms,
                                                             InventoryCapability capability,
                                                             LocalInventoryFailure* failure,
                                                             std::size_t* daemons_started);

// The reason sentence of a failed listing of this machine's daemon.
std::string localInventoryFailureReason(Error error, const LocalInventoryFailure& failure);

// `kel watch --all --json`: every shell of every host this home selects, one
// JSON line a change, until the timeout (0), the reader of standard output
// going away (141) or a fatal message (1). Never returns.
[[noreturn]] void runWatchAll(std::string_view home, const command::WatchArgs& args);

enum class LsIdentity : std::uint8_t { ids_only = 0, handle = 1, handle_and_backing = 2 };
std::string surfaceRosterHandle(const SurfaceRosterEntry& row);
std::string surfaceRosterStatus(std::span<const SurfaceRosterEntry> rows, const SurfaceRosterEntry& row);
std::string surfaceRosterLine(const SurfaceRosterEntry& row, LsIdentity identity, std::string_view status);
// The JSON lines of `ls --json`: shells (prefix-filtered), unreached hosts, a summary.
Result<std::string> renderLsJsonAnswer(const DaemonRoster& roster, std::optional<std::string_view> prefix);
std::string completionLine(const SurfaceRosterEntry& row);

void runLs(std::string_view home, const command::LsArgs& args);
void runCompletions(std::string_view home, const command::CompletionsArgs& args);

}  // namespace kel::cli_verbs
