// This machine's and the configured hosts' shell inventory, read by every
// verb that needs to know which shells exist: this home daemon's listing
// (shell_inventory_local.cpp, which never starts a daemon), the walk over the
// configured hosts with at most four workers, each host through its own
// orchestrator, which may start an absent daemon (shell_inventory.cpp), and
// the roster rows read from one daemon's shell_list reply with their
// renderings as `ls` and `completions` print them (shell_inventory_roster.cpp:
// input from another process). Also the walk from a process up its ancestry
// to the listed shell it runs in.
//
// Client process: the calling thread builds and folds; a walk's workers
// only visit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/cli_verbs.h"
#include "daemon/shell_rpc.h"
#include "program/program_status.h"
#include "remote/orchestrator.h"
#include "rpc/rpc_client.h"
#include "ssh/ssh_pool.h"

namespace kel::shell_inventory {

// ---- this home's listing

// The budget of a listing, and of a connection, of this home's daemon.
inline constexpr std::uint32_t kListingMs = 10000;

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
// The home daemon's shell_list reply within `budget_ms`, without starting it.
Result<std::string> localShellListSnapshot(std::string_view home, std::uint32_t budget_ms);
// "the daemon refused: " and the daemon's words on one line.
std::string unreachedReasonSentence(std::string_view refusal);
// The reason sentence of a failed listing of this machine's daemon.
std::string localInventoryFailureReason(Error error, const LocalInventoryFailure& failure);
// Why a host's row could not be visited, its remedy included: `failure` is
// what establishing the connection reported, when it got that far.
std::string connectReason(std::string_view host, Error error, const std::optional<ssh::EstablishFailed>& failure);
// This home daemon's shell_list reply as it came, refusal or not; `failure`
// (when given) says which phase failed.
Result<std::string> fetchLocalShellList(std::string_view home, std::uint32_t deadline_ms,
                                        LocalInventoryFailure* failure);
// RpcError for the refusal a listing carried, its text noted in `failure`.
Result<void> noteShellListRefusal(const std::optional<shell_rpc::RefusalToken>& refusal,
                                  LocalInventoryFailure* failure);
// A connection to this home's daemon within the listing's ten seconds.
Result<rpc_client::RpcClient> openHomeDaemon(std::string_view home);
// The walk from `pid` up its ancestry to the first listed shell: the index
// in `pids`, pid 1 (outside), or a failure (sender_lookup_failed).
struct AncestryVerdict {
  enum class Kind : std::uint8_t { shell, outside, failed };
  Kind kind = Kind::failed;
  std::size_t index = 0;
};
AncestryVerdict walkAncestry(std::int32_t pid, std::span<const std::int32_t> pids);

// ---- the walk and its rows

// Starts this machine's daemon for the orchestrator's home when none runs
// ("daemon --start-if-absent" of the run target); counts a start in
// `started`. NoInstalledDaemon without a run target; DaemonStartupRefused,
// with the orchestrator's failure message, when the start was refused.
Result<void> startLocalDaemon(orchestrator::SessionOrchestrator& o, std::uint32_t budget_ms, std::size_t* started);

// A client of the orchestrator's daemon within `deadline` (monotonic ms),
// the daemon started first when none answers a short probe: this machine's
// through its run target, another host's over a session channel of its
// master; a start counts in `started`. A daemon of this machine that takes
// connections but does not answer the probe is busy, not absent: it is
// waited for within the deadline, not started. The orchestrator's budgets
// are lowered on the way to what is left of the deadline. The errors of the
// probe other than no daemon, of the start, or Timeout and
// DaemonReadyTimeout when too little is left.
Result<rpc_client::RpcClient> daemonClientStartingAbsent(orchestrator::SessionOrchestrator& o,
                                                         std::int64_t deadline, std::size_t* started);

// Whether something listens on a home's daemon socket `sock`: a connection is
// accepted into its backlog, or refused only for a full one. False when the
// name is absent or nothing takes connections there.
bool localDaemonListens(const std::string& sock);

// The routes an inventory walk visits, as ascending indexes into `routes`
// (the registry's routes of a host table, HostTable::registryRoutes):
// every connected route (destinations walked once, unusable ones kept to be
// reported), this machine's one usable route for a local filter, or the
// route the filter names (alias first, then destination).
std::vector<std::size_t> selectWalkTargets(std::span<const cli_verbs::HostRoute> routes,
                                           std::optional<std::string_view> filter);

enum class InventoryCapability : std::uint8_t { observe = 0, start_absent = 1 };

// One row of `ls` and `completions`: a shell or a reserved slot one daemon listed.
struct SurfaceRosterEntry {
  std::string host;      // the route's alias; empty for this machine's own rows
  std::string ssh_host;  // the route's destination; empty for this machine's own rows
  std::string slug;
  std::string handle;
  std::string durable_id;
  std::string belief;  // live, cold, unknown; own rows: no-reply, no-reply:<detail>
  // The daemon's probe of its session host ran out of time: the text listing
  // says the shell is busy, not unknown.
  bool host_silent = false;
  // Its host's persist ticks fail: what the shell shows now is lost with
  // its host.
  bool unsaved = false;
  // The host refused the probe's connection as crowded: the text listing
  // says so.
  bool host_crowded = false;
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
  bool not_asked = false;  // never reached: this machine's daemon did not start
  bool refused = false;    // its daemon answered, refusing the listing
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
Result<void> appendDaemonRosterRows(std::vector<SurfaceRosterEntry>& rows, const cli_verbs::HostRoute& route,
                                    std::string_view reply);
// This machine's rows: no-reply beliefs from the probe, sorted by backing id bytes.
Result<std::vector<SurfaceRosterEntry>> localRosterFromSnapshot(std::string_view reply);
// The same of a reply already parsed as `doc`, for a reader that asks more
// of the same reply.
Result<std::vector<SurfaceRosterEntry>> localRosterFromSnapshot(std::string_view reply,
                                                                const session_state::json::Value& doc);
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
  bool not_asked = false;
};
using HostVisitor = std::function<HostVisit(const cli_verbs::HostRoute& route)>;
// Visits the routes at `targets` with at most four workers and folds the
// visits in target order.
DaemonRoster walkRoster(std::span<const cli_verbs::HostRoute> routes, std::span<const std::size_t> targets,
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
DaemonRoster collectDaemonRoster(std::string_view home, const cli_verbs::HostTable& table,
                                 std::optional<std::string_view> filter, std::uint32_t deadline_ms,
                                 InventoryCapability capability,
                                 WatchHosts* hosts = nullptr);
// This machine's rows when no host is walked: a plain listing (observe), or
// through a local orchestrator that may start an absent daemon.
Result<std::vector<SurfaceRosterEntry>> localInventoryRoster(std::string_view home, std::uint32_t deadline_ms,
                                                             InventoryCapability capability,
                                                             LocalInventoryFailure* failure,
                                                             std::size_t* daemons_started);

enum class LsIdentity : std::uint8_t { ids_only = 0, handle = 1, handle_and_backing = 2 };
std::string surfaceRosterHandle(const SurfaceRosterEntry& row);
std::string surfaceRosterStatus(std::span<const SurfaceRosterEntry> rows, const SurfaceRosterEntry& row);
// The status as the text listing shows it: a shell whose host did not
// answer the daemon's probe in time is "busy".
std::string surfaceRosterTextStatus(std::span<const SurfaceRosterEntry> rows, const SurfaceRosterEntry& row);
std::string surfaceRosterLine(const SurfaceRosterEntry& row, LsIdentity identity, std::string_view status);
// The JSON lines of `ls --json`: shells (prefix-filtered), unreached hosts, a summary.
Result<std::string> renderLsJsonAnswer(const DaemonRoster& roster, std::optional<std::string_view> prefix);
std::string completionLine(const SurfaceRosterEntry& row);

}  // namespace kel::shell_inventory
