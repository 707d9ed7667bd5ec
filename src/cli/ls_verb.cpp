// `kel ls`: the shells of every connected host (or of one host, or of this
// machine alone) as text rows, JSON lines or bare backing ids. It chooses
// between the walk over configured hosts and a listing of this home's daemon
// alone, then renders what it got; output goes through one buffer.
//
// Client process, main thread.
#include "cli/ls_verb.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>

#include "base/errno_error.h"
#include "cli/cli_verbs.h"
#include "cli/shell_inventory.h"
#include "state/socket_witness.h"

namespace kel::ls_verb {

using cli_verbs::HostTable;
using cli_verbs::loadHostTable;
using cli_verbs::printKelHomeHeader;
using namespace shell_inventory;

namespace {

using std::string;
using std::string_view;

// A listing that reached no host could not look: it never says none run.
constexpr string_view kNoHostAnswered = "Shells not listed: no host answered.\n";

bool matches(const SurfaceRosterEntry& row, const std::optional<string_view>& prefix) {
  return !prefix || string_view(row.durable_id).starts_with(*prefix);
}

string idLines(const std::vector<SurfaceRosterEntry>& rows, const std::optional<string_view>& prefix) {
  string out;
  for (const auto& row : rows) {
    if (matches(row, prefix)) out += command::terminalSafe(row.durable_id) + "\n";
  }
  return out;
}

string jsonOrFatal(const DaemonRoster& roster, const std::optional<string_view>& prefix) {
  auto json = renderLsJsonAnswer(roster, prefix);
  if (!json) command::fatalWithError("failed to render shell roster json", json.error());
  return std::move(*json);
}

Result<void> writeAll(int fd, string_view rest) {
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n < 0 ? errno_error::fromErrno(errno_error::Family::write, errno) : Error::BrokenPipe);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// One line per host that did not answer, as the listing prints it: which
// host, and why.
string unreachedLines(const std::vector<UnreachedHost>& unreached) {
  string out;
  for (const auto& u : unreached) {
    out += string(u.unusable ? "unusable" : "unreachable") + "  " + command::terminalSafe(u.host) + "  " +
           command::terminalSafe(u.reason) + "\n";
  }
  return out;
}

// A listing that prints nothing on standard output still says, on standard
// error, which host did not answer and why, before its failure line.
void tellUnreached(const std::vector<UnreachedHost>& unreached) {
  // Unwritten, the failure line that follows is all that can be said.
  (void)writeAll(STDERR_FILENO, unreachedLines(unreached));
}

// A shell of this machine whose host did not answer the listing's probe,
// and whose /proc state says the host is stopped: its row says "stopped",
// and a line after the rows names the pid and the command that resumes it
// (a host on another machine is not looked at from here).
std::optional<socket_witness::Silence> stoppedHost(string_view home, const SurfaceRosterEntry& row,
                                                   string_view status) {
  const bool here = row.ssh_host.empty() || host_config::isLocalName(row.ssh_host);
  if (!here || row.reserved) return std::nullopt;
  if (status != "busy" && !status.starts_with("no-reply")) return std::nullopt;
  auto seen = socket_witness::observeSessionHostAt(home, row.durable_id, 0);
  if (!seen.stopped || !seen.pid) return std::nullopt;
  return seen;
}

// The row's line, its status "stopped" for a stopped host, whose note joins
// `notes`.
string rowLine(string_view home, const SurfaceRosterEntry& row, LsIdentity identity, string status, string& notes) {
  if (auto stopped = stoppedHost(home, row, status)) {
    status = "stopped";
    notes += surfaceRosterHandle(row) + ": " + socket_witness::account(*stopped) + "\n";
  }
  return surfaceRosterLine(row, identity, status);
}

void lsThisMachine(string_view home, const command::LsArgs& args, LsIdentity identity, std::uint32_t deadline_ms,
                   InventoryCapability capability) {
  const bool text = !args.json && !args.backing_ids;
  if (args.host_filter && !host_config::isLocalName(*args.host_filter)) {
    command::fatal(unconfiguredHostSentence(*args.host_filter));
  }
  if (text) printKelHomeHeader(home);
  LocalInventoryFailure failure;
  std::size_t started = 0;
  auto rows = localInventoryRoster(home, deadline_ms, capability, &failure, &started);
  DaemonRoster roster;
  roster.hosts_selected = 1;
  roster.daemons_started = started;
  if (!rows) {
    const string reason = localInventoryFailureReason(rows.error(), failure);
    if (args.backing_ids) {
      tellUnreached({{"local", reason, {}, false}});
      // A daemon that answered with a refusal did answer.
      const bool answered = !failure.refusal.empty() || rows.error() == Error::AppBackendRefused;
      if (answered) command::fatalWithError("failed to render this home's shells", rows.error());
      command::fatal("authoritative backing-id walk failed: this home's daemon did not answer; no ids were emitted");
    }
    if (args.json) {
      roster.unreached.push_back({"", reason, {}, false});
      emit(jsonOrFatal(roster, args.prefix), "render shell roster");
    } else {
      emit(unreachedLines({{"local", reason, {}, false}}) + "\n" + string(kNoHostAnswered), "render this home's shells");
    }
    // Shells may run that no answer named: the listing failed.
    std::exit(1);
  }
  roster.entries = std::move(*rows);
  string out;
  if (args.json) {
    out = jsonOrFatal(roster, args.prefix);
  } else if (args.backing_ids) {
    out = idLines(roster.entries, args.prefix);
  } else {
    string notes;
    for (const auto& row : roster.entries) {
      if (!matches(row, args.prefix)) continue;
      string status = "live";
      if (row.reserved) status = "cold";
      else if (row.belief == "no-reply" || row.belief.starts_with("no-reply:")) status = row.belief;
      out += rowLine(home, row, identity, status, notes);
    }
    if (out.empty()) out = "No shells found.\n";
    out += notes;
  }
  emit(out, "render this home's shells");
}

}  // namespace

void emit(const string& out, string_view what) {
  if (auto written = writeAll(STDOUT_FILENO, out); !written) {
    command::fatalWithError("failed to " + string(what), written.error());
  }
}

void runLs(string_view home, const command::LsArgs& args) {
  const LsIdentity identity = args.backing_ids         ? LsIdentity::ids_only
                              : ::isatty(STDOUT_FILENO) ? LsIdentity::handle
                                                        : LsIdentity::handle_and_backing;
  const std::uint32_t deadline_ms = args.deadline_ms.value_or(kDefaultDeadlineMs);
  const InventoryCapability capability =
      args.backing_ids ? InventoryCapability::observe : InventoryCapability::start_absent;
  const HostTable table = loadHostTable(home);
  if (selectWalkTargets(table.registryRoutes(), args.host_filter).empty()) {
    lsThisMachine(home, args, identity, deadline_ms, capability);
    return;
  }
  DaemonRoster roster = collectDaemonRoster(home, table, args.host_filter, deadline_ms, capability);
  if (args.backing_ids && !roster.unreached.empty()) {
    tellUnreached(roster.unreached);
    // A host whose daemon refused the listing answered: only when every
    // host not listed refused is that the sentence.
    const bool all_refused =
        std::all_of(roster.unreached.begin(), roster.unreached.end(), [](const auto& u) { return u.refused; });
    command::fatal("authoritative backing-id walk failed: " + std::to_string(roster.unreached.size()) + " of " +
                   std::to_string(roster.hosts_selected) + " selected host(s) " +
                   (all_refused ? "refused the listing" : "did not answer") + "; no ids were emitted");
  }
  const bool text = !args.json && !args.backing_ids;
  if (text) printKelHomeHeader(home);
  string out;
  if (args.json) {
    out = jsonOrFatal(roster, args.prefix);
  } else if (args.backing_ids) {
    out = idLines(roster.entries, args.prefix);
  } else {
    out += unreachedLines(roster.unreached);
    bool any = false;
    string notes;
    for (const auto& row : roster.entries) {
      if (!matches(row, args.prefix)) continue;
      any = true;
      out += rowLine(home, row, identity, surfaceRosterTextStatus(roster.entries, row), notes);
    }
    out += notes;
    // A host that was never asked may hold shells: saying none were found
    // would be false.
    const auto not_asked = static_cast<std::size_t>(
        std::count_if(roster.unreached.begin(), roster.unreached.end(), [](const auto& u) { return u.not_asked; }));
    if (!any && not_asked != 0) {
      out += "Shells not listed: " + std::to_string(not_asked) + (not_asked == 1 ? " host was" : " hosts were") +
             " not asked.\n";
    } else if (!any) {
      out += roster.unreached.size() < roster.hosts_selected ? string("No shells found.\n") : string(kNoHostAnswered);
    }
  }
  emit(out, "render shell roster");
  // No host answered: shells may run that no answer named, so the listing
  // failed whatever form it took.
  const bool none_answered = roster.hosts_selected != 0 && roster.unreached.size() >= roster.hosts_selected;
  if (none_answered || (args.host_filter && !roster.unreached.empty())) std::exit(1);
}

std::string unconfiguredHostSentence(std::string_view host) {
  // A bare `kel up` connects the default host or this machine, not this one.
  return "host '" + command::terminalSafe(host) + "' is not configured; connect with `kel up " +
         command::terminalSafe(host) + " --no-attach` first";
}

}  // namespace kel::ls_verb
