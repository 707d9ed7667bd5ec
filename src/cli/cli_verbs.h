// The verb frame of the kel client: `run` carries out one parsed command line
// through its verb row. The frame answers the row's --help before it touches
// anything, resolves the home the row asks for, and then calls the row's run,
// which does the verb's work or hands it to the subsystem that owns it. A
// run that returns means success (the entry point exits 0); every failure
// ends the process inside it with a fatal message and its status.
//
// Client process, main thread, entered once per process.
#pragma once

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
// The frame's own verbs (their rows: cli/frame_verbs.h) and the unknown word.
void runVersion(const command::VersionArgs& args);
void runHelp(const command::HelpArgs& args, const command::RunContext& context);
void runUnknown(const command::UnknownArgs& args);
// `kel provenance match` (cli_verbs_provenance.cpp).
void runProvenance(const command::ProvenanceArgs& args);
void runSshLaunch(const command::SshLaunchArgs& args);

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

void printLine(std::string_view text);
void printErrLine(std::string_view text);

// "kel: '<verb>' is not available in this build." and exit 1: the arm of a
// verb whose road this build does not carry.
[[noreturn]] void fatalUnavailable(std::string_view verb);

// The build description `version --verbose` prints after its marker line,
// and the same facts as one compact JSON object.
std::string buildIdentityText();
std::string buildIdentityJson();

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

// ---- target routing ----

// One configured host: from the home's host registry, or from the user
// configuration file for an alias the registry does not hold.
struct HostRoute {
  std::string alias;
  std::string dial;
  std::optional<std::string> remote_home;  // the entry's kel_home
  // The configuration file's `project_root` of the host of this alias.
  std::optional<std::string> project_root;
  // The entry's `term`, else the configuration file's of this alias.
  std::optional<std::string> term;
  bool forward_agent = false;
  // The entry's flag, or a client-registry row that dials its destination.
  bool connected = false;
  std::optional<host_config::Unusable> unusable;
  // With `unusable`, for a destination that is not the registry's (it came
  // from config.toml or is the alias itself): its refusal, which names
  // where it came from.
  std::optional<std::string> file_refusal;
  // The project roots of the client-registry rows that dial this route's
  // destination, in row order (registry routes only).
  std::vector<std::optional<std::string>> sessions;
};
// The one host table of every verb that needs to know the configured hosts
// (target routing, attach, up and new, down, the inventory walks, the
// doctor): the home's host registry, the user configuration file and the
// client registry of connected sessions, merged.
struct HostTable {
  std::vector<HostRoute> routes;          // registry first, then the file's other aliases
  std::optional<config::KelConfig> file;  // the user configuration file
  std::size_t registered = 0;             // routes[0, registered) are the registry's
  // The registry's routes: what an inventory walk visits.
  std::span<const HostRoute> registryRoutes() const { return std::span(routes).first(registered); }
};
// A registry that cannot be read ends the process with its sentence; a
// lookup that only supplies a default reads it without importing older
// state and leaves out one it cannot read. A configuration file that cannot
// be read ends the process ("failed to load config"); an unreadable client
// registry only warns.
enum class RegistryFault : std::uint8_t { fatal = 0, skip = 1 };
HostTable loadHostTable(std::string_view home, RegistryFault fault = RegistryFault::fatal);
// The same table over a registry the verb has already read (none: no file,
// or one it goes on without), and the configuration file read here or
// already read too; reads the client registry.
HostTable hostTableOf(std::string_view home, std::optional<host_config::Config> registry);
HostTable hostTableOf(std::string_view home, std::optional<host_config::Config> registry, config::KelConfig file);
[[noreturn]] void fatalHostConfig(std::string_view home, Error error);
// A host named on the command line, resolved once (ssh/host_target.h) from
// the home's registry and the configuration file, each read once. A
// registry that cannot be read ends the process with its sentence, a
// configuration file that cannot be read with "failed to load connection
// settings", and, when `refuse_unusable`, a destination of a shape no
// connection can use with its refusal.
enum class UnusableTarget : std::uint8_t { refuse = 0, keep = 1 };
host_target::HostTarget hostTarget(std::string_view home, std::string_view word,
                                   UnusableTarget unusable = UnusableTarget::refuse);
// The same for a registry entry already looked up (none: the word is not
// registered); reads only the configuration file.
host_target::HostTarget entryTarget(std::string_view home, std::string_view word, const host_config::HostEntry* entry,
                                    UnusableTarget unusable = UnusableTarget::refuse);
// The host of a start, resolved as hostTarget does: the word, or without
// one the registry's default host, else this machine. The two files it was
// resolved from come with it, for a later step that needs the whole host
// table (hostTableOf) without reading them again.
struct ResolvedHost {
  host_target::HostTarget target;
  std::optional<host_config::Config> registry;  // none: the home has no registry
  config::KelConfig file;
};
// How a start takes a host file it cannot read: it refuses, or (a named
// host only) goes on as if the file were empty, the registry with the
// warning "host config unavailable (<error>); using config.toml connection
// settings".
enum class UnreadableHostFiles : std::uint8_t { refuse = 0, empty = 1 };
ResolvedHost resolveHost(std::string_view home, std::optional<std::string_view> word,
                         UnusableTarget unusable = UnusableTarget::refuse,
                         UnreadableHostFiles unreadable = UnreadableHostFiles::refuse);
[[noreturn]] void fatalUnusableRoute(std::string_view home, std::string_view alias,
                                     const host_config::Unusable& reason);

struct QualifiedSpelling {
  std::string_view qualifier;
  std::string_view name;
};
// None without a slash; a malformed spelling ends the process.
std::optional<QualifiedSpelling> qualifiedSpelling(std::string_view text);
// None for a qualifier that routes to this machine; a refusal ends the process.
std::optional<HostRoute> qualifierRoute(std::string_view home, const HostTable& table, std::string_view qualifier);

struct HandleTarget {
  std::string local;                // the name on this machine, or on the remote host
  std::string qualifier;            // empty without a slash
  std::optional<HostRoute> remote;  // none: this machine
};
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
