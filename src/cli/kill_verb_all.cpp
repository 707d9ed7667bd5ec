// `kel kill --all <host>`: every shell one home's daemon holds on one host,
// with the reservations not yet started, taken from the live snapshot the
// daemon returns now. The plan (home, host, exact backing ids) is printed
// before anything happens; nothing is destroyed without --yes or a "y" typed
// at a terminal; one batch request kills them all and each shell that could
// not be killed is named. The host's daemon is reached through an
// orchestrator for the host, which for this machine touches no SSH; another
// host's daemon is reached through its master and RPC tunnel. Either daemon
// is started first when it is not running, as the inventory walk starts it.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string>
#include <vector>

#include "base/io_ctx.h"
#include "base/ascii.h"
#include "agent/agent_route.h"
#include "base/io_ctx.h"
#include "base/kel_home.h"
#include "base/posix_compat.h"
#include "base/strict_json.h"
#include "cli/cli_verbs.h"
#include "cli/remote_runner.h"
#include "cli/command.h"
#include "cli/agent_refusal.h"
#include "cli/host_table.h"
#include "cli/kill_verb.h"
#include "cli/shell_inventory.h"
#include "cli/owning_daemon.h"
#include "state/socket_witness.h"
#include "cli/verb_readers.h"
#include "daemon/shell_rpc.h"
#include "remote/orchestrator.h"
#include "rpc/rpc_wire.h"
#include "session_host/cfg.h"
#include "session_host/crowded_sentence.h"
#include "ssh/host_config.h"
#include "state/lifecycle_journal.h"
#include "state/session_state_json.h"
#include "state/session_liveness.h"
#include "state/shell_identity.h"

namespace kel::kill_verb {

using cli_verbs::UnusableTarget;
using cli_verbs::entryTarget;
using cli_verbs::fatalHostConfig;
using cli_verbs::fatalUnusableRoute;
using cli_verbs::terminalSafe;

namespace {

using std::string;
using std::string_view;
using strict_json::Member;
using strict_json::Value;

constexpr std::uint32_t kClientMs = 10000;
// The longest one shell of a batch may keep the daemon: the kill's round
// trip (1 s) and the settle of its death (2 s), or a reservation's reclaim
// (1 s), with a second to spare. The daemon ends the shells one after the
// other, so the batch's answer is waited for that long per shell on top of
// the client's own read budget.
constexpr std::uint64_t kPerShellMs = 4000;
// What a daemon's start leaves for the client after its own budget: the
// start command's bound past that budget, with room to spare.
constexpr std::uint32_t kStartSlackMs = 1500;

struct PlanEntry {
  string name;
  bool started = false;
  bool cold = false;
};

string sourceText(kel_home::HomeSource s) {
  return s == kel_home::HomeSource::kel_home_env ? "KEL_HOME" : "default";
}

// Whole text to standard output; false on a write error.
bool writeOut(string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The plan from a shell_list snapshot. Shape errors are
// InvalidShellListResponse; a probe outcome other than a refused connection
// marks the snapshot degraded.
struct Plan {
  std::vector<PlanEntry> entries;
  bool degraded = false;
  // The first shell whose probe could not tell, and what its probe said.
  string degraded_name;
  string degraded_outcome;
};

Result<Plan> planFromSnapshot(string_view reply) {
  using Doc = session_state::json::Value;
  (void)KEL_TRY(shell_rpc::parseShellProbeOutcome(reply, ""));
  auto started = shell_rpc::parseShellListNames(reply, "");
  if (!started) return fail(started.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::InvalidShellListResponse);
  // Members in the reply's own order: the reservations keep it.
  auto doc = session_state::json::parse(reply);
  if (!doc) return fail(doc.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::InvalidShellListResponse);
  if (!doc->isObject()) return fail(Error::InvalidShellListResponse);
  Plan plan;
  auto add = [&](string_view name, bool is_started) -> Result<void> {
    if (!shell_identity::parseSplitBackingId(name)) return fail(Error::InvalidShellListResponse);
    for (const auto& e : plan.entries) {
      if (e.name == name) return fail(Error::InvalidShellListResponse);
    }
    plan.entries.push_back(PlanEntry{string(name), is_started, false});
    return {};
  };
  for (const auto& n : *started) KEL_TRY_VOID(add(n, true));
  if (const Doc* r = doc->find("shell_reservations")) {
    if (!r->isObject()) return fail(Error::InvalidShellListResponse);
    for (const auto& m : r->members) KEL_TRY_VOID(add(m.name, false));
  }
  if (const Doc* r = doc->find("shell_create_reservations")) {
    if (!r->isArray()) return fail(Error::InvalidShellListResponse);
    for (const auto& item : r->items) {
      if (!item.isString()) return fail(Error::InvalidShellListResponse);
      KEL_TRY_VOID(add(item.text, false));
    }
  }
  if (const Doc* p = doc->find("shell_probe")) {
    if (!p->isObject()) return fail(Error::InvalidShellListResponse);
    for (const auto& m : p->members) {
      if (!shell_identity::parseSplitBackingId(m.name) || !m.value.isString()) {
        return fail(Error::InvalidShellListResponse);
      }
      if (m.value.text != errorName(Error::ConnectionRefused)) {
        if (!plan.degraded) {
          plan.degraded_name = string(m.name);
          plan.degraded_outcome = string(m.value.text);
        }
        plan.degraded = true;
        continue;
      }
      for (auto& e : plan.entries) {
        if (e.name == m.name) e.cold = true;
      }
    }
  }
  return plan;
}

string trimmed(string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return string(s);
}

bool assented(bool yes) {
  if (yes) return true;
  if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) return false;
  if (!writeOut("Kill these shells? [y/N] ")) return false;
  char buf[32];
  const auto n = posix_compat::read(STDIN_FILENO, buf);
  if (!n || *n == 0) return false;
  const string answer = trimmed(string_view(buf, *n));
  return ascii::equalsIgnoringCase(answer, "y") || ascii::equalsIgnoringCase(answer, "yes");
}

bool contains(const std::vector<string>& list, string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}


// One `kel kill --all`, cut into the steps its driver lists in order. The
// state the steps share lives here until the verb ends, as the driver's own
// locals would: the host file the entry points into, the orchestrator, the
// snapshot's client, the plan and the batch's answer.
struct KillAll {
  string_view home;
  const command::KillArgs& args;
  const string host;
  // The host as the messages and the plan quote it.
  const string shown;
  const string source;
  Result<std::optional<host_config::Config>> registry = fail(Error::Unexpected);
  const host_config::HostEntry* entry = nullptr;
  host_target::HostTarget target;
  bool local = false;
  Result<std::unique_ptr<orchestrator::SessionOrchestrator>> built = fail(Error::Unexpected);
  // Whether masters of a replaced ssh executable were retired once already.
  bool retried_replaced_ssh = false;
  Result<rpc_client::RpcClient> client = fail(Error::Unexpected);
  Result<Plan> plan = fail(Error::Unexpected);
  std::vector<string> names;
  std::uint64_t answer_ms = 0;
  Result<string> reply = fail(Error::Unexpected);
  Result<verb_readers::KillBatchReply> b = fail(Error::Unexpected);

  KillAll(string_view home_, const command::KillArgs& args_)
      : home(home_),
        args(args_),
        host(args_.host.value_or("")),
        shown(terminalSafe(host)),
        source(sourceText(kel_home::homeSource())) {}

  void refuseOtherHome();
  void resolveHost();
  void connect();
  Result<rpc_client::RpcClient> underShellBudget(Result<rpc_client::RpcClient> c);
  [[noreturn]] void unreachable(string_view when, Error e, std::int64_t waited_ms);
  void ensureDaemon();
  void takeSnapshot();
  bool printPlan();
  void requireAssent();
  void sendBatch();
  void afterBatchAnswered();
  const string* causeOf(string_view n) const;
  bool unrecorded(string_view n) const;
  // A shell of the plan as a verb here takes it: a host's with the host in
  // front.
  string named(string_view n) const { return (local ? string() : shown + "/") + terminalSafe(n); }
  void reportOutcomes();
  void failUnkilled();
};

// A --home that is not the resolved one destroys nothing.
void KillAll::refuseOtherHome() {
  if (args.home && *args.home != home) {
    command::fatal("--home " + terminalSafe(*args.home) + " is not the home this process resolved: " + string(home) +
                   " (from " + source + "). Nothing was destroyed.");
  }
}

// The host, before any connection.
void KillAll::resolveHost() {
  registry = host_config::readWithDiagnostics(home, host_config::ReadDiagnostics::emit);
  if (!registry) fatalHostConfig(home, registry.error());
  if (*registry) {
    for (const auto& e : (*registry)->hosts) {
      if (e.display_name != host) continue;
      if (entry) {
        command::fatal(host_table::twoHostsSentence(host, entry->ssh_host, e.ssh_host));
      }
      entry = &e;
    }
  }
  if (!entry && !host_config::isLocalName(host)) {
    command::fatal(host_table::notConfiguredHostSentence(shown));
  }
  target = entryTarget(home, host, entry, UnusableTarget::keep);
  if (entry && target.unusable) fatalUnusableRoute(home, entry->display_name, *target.unusable);
  local = !entry || host_config::daemonKeyFor(target.dial()) == "local";
}

// Connect through an orchestrator for the host.
void KillAll::connect() {
  std::optional<string> refusal;
  // This machine's own home, and no forwarding, for a name no entry holds.
  orchestrator::InitOptions opts = orchestrator::InitOptions::forHost(
      !local && target.remote_home ? std::optional<std::string_view>(*target.remote_home) : std::nullopt,
      entry && target.forward_agent);
  opts.kel_home = home;
  opts.agent_selection.resolver = &agent_route::inheritedFor;
  opts.session.value = orchestrator::SessionContext::HostOnly{};
  opts.home_refusal_out = &refusal;
  opts.budget_profile = orchestrator::BudgetProfile::inventory_walk;
  built = orchestrator::SessionOrchestrator::init(entry ? target.dial() : "local", opts);
  if (!built && built.error() == Error::AppBackendRefused) {
    command::fatal(refusal ? *refusal : string("No shells were stopped. Kel.app cannot use this Kel home's backend."));
  }
  if (!built) command::fatalWithError("kill-all host " + shown + " unreachable", built.error());
  orchestrator::SessionOrchestrator& o = **built;
  auto connected = o.connectCapturingWithSelection(nullptr, nullptr);
  if (!connected && connected.error() == Error::SshExecutableChanged && !retried_replaced_ssh) {
    // As a single kill does: the masters the replaced executable made are
    // retired and the host is reached through one the ssh on PATH makes.
    if (!remote_runner::retireReplacedMasters(home, o)) {
      command::fatal(replacedSshSentence(shown));
    }
    cli_verbs::printErrLine("kel: the ssh that created the connection to " + shown +
                            " has been replaced; that connection was closed to reach the host");
    retried_replaced_ssh = true;
    return connect();
  }
  if (!connected && (connected.error() == Error::LocalDaemonNotStarted || connected.error() == Error::OwnerUnsupported)) {
    // No ssh ran: the host is reached through this machine's daemon, which
    // did not start or is too old to hand out the connection.
    command::fatal("kill-all host " + shown + " unreachable: " +
                   orchestrator::resolutionFailure(shown, home, connected.error(), false));
  }
  if (!connected) {
    // A file of this home in the way, not an ssh that failed.
    if (auto file = remote_runner::fileInTheWay(o.ssh_pool->copyEstablishFailure(ssh::kFailureTextMax))) {
      command::fatal(remote_runner::fileRefusalSentence(shown, *file));
    }
    // The gate holds the host back: for how long is told.
    if (connected.error() == Error::CooloffActive) {
      command::fatal(remote_runner::coolOffSentence(shown, shown, o.host));
    }
    command::fatalWithError("kill-all host " + shown + " unreachable", connected.error());
  }
}

// The client `c`, its requests run under the shell-RPC read budget.
Result<rpc_client::RpcClient> KillAll::underShellBudget(Result<rpc_client::RpcClient> c) {
  if (!c) return c;
  orchestrator::SessionOrchestrator& o = **built;
  const std::uint32_t budget = o.ssh_pool->budgets.shell_rpc_ms;
  c->read_budget = rpc_client::ReadBudget::millis(budget);
  if (auto set = c->setReadTimeout(budget); !set) {
    c->close();
    return fail(set.error());
  }
  return c;
}

// The snapshot's client, within 10 s of the host's daemon answering. A
// daemon that is not running is started first, here and on another host,
// as the inventory walk starts it: the snapshot is the running daemon's, and
// a kill --all typed again after its daemon died in the batch finishes the
// work.
void KillAll::ensureDaemon() {
  orchestrator::SessionOrchestrator& o = **built;
  if (local && shell_inventory::localDaemonListens(o.local_sock_path)) {
    // A stopped daemon holds its socket and answers nothing: waiting for
    // it, or starting another beside it, would only end refused.
    const auto daemon = owning_daemon::observeDaemon(home, 0);
    if (daemon.stopped) {
      owning_daemon::tellUnanswered(daemon);
      command::fatalWithError("kill-all daemon for " + shown + " unreachable", Error::RpcDaemonUnreachable);
    }
  }
  const std::int64_t asked_ms = io_ctx::systemClock().monotonicMs();
  const std::int64_t deadline = asked_ms + kClientMs + o.daemon_ensure_ms + kStartSlackMs;
  std::size_t started = 0;
  client = underShellBudget(shell_inventory::daemonClientStartingAbsent(o, deadline, &started));
  if (!client) unreachable("", client.error(), io_ctx::systemClock().monotonicMs() - asked_ms);
}

// A daemon that could not be asked for the snapshot or the batch. The line
// names an error only: one that did not answer within `waited_ms`, or
// answered only that it was busy all that while, is told as seen before it
// (this machine's is looked at: its pid, its socket, a stopped state;
// another host's is only waited on).
void KillAll::unreachable(string_view when, Error e, std::int64_t waited_ms) {
  // One that answered only busy all that while runs, and is told so. A
  // start tried after an unanswered probe that did not finish (the host's
  // `kel daemon --ensure` waits for the same daemon) is the same silence.
  const bool busy = e == Error::DaemonBusy || e == Error::ServerBusy;
  if (e == Error::Timeout || e == Error::DaemonRpcTimeout || e == Error::ExecTimeout || busy) {
    socket_witness::Silence daemon;
    daemon.process = "the daemon of " + shown;
    daemon.waited_ms = waited_ms;
    if (local) daemon = owning_daemon::observeDaemon(home, waited_ms);
    daemon.busy = busy;
    owning_daemon::tellUnanswered(daemon);
  }
  command::fatalWithError("kill-all daemon for " + shown + " unreachable" + string(when), e);
}

// The live snapshot, and the plan from it.
void KillAll::takeSnapshot() {
  auto snapshot = shell_rpc::shellListSnapshot(*client);
  if (!snapshot) unreachable("", snapshot.error(), (**built).ssh_pool->budgets.shell_rpc_ms);
  plan = planFromSnapshot(*snapshot);
  const string refused = "kill-all refused incomplete or degraded snapshot for " + shown + ": ";
  if (!plan) command::fatal(refused + string(errorName(plan.error())) + ". Nothing was destroyed.");
  if (plan->degraded) {
    // Which shell could not be told live or gone, and what to do about it.
    const string name = named(plan->degraded_name);
    const string opening = refused + "IndeterminateShellProbe: shell '" + name + "' did not answer its probe (" +
                           terminalSafe(plan->degraded_outcome) + "), so kel cannot tell whether it still runs";
    // A stopped session host of this machine answers nothing, a kill of it
    // alone included, until it is resumed: say so, and how.
    if (local) {
      const auto seen = socket_witness::observeSessionHostAt(home, plan->degraded_name, 0);
      if (seen.stopped && socket_witness::remedy(seen)) {
        command::fatal(opening + ": " + socket_witness::account(seen) + ". Nothing was destroyed; once it runs, "
                       "`kel kill " + name + "` ends it alone.");
      }
    }
    command::fatal(opening + ". Nothing was destroyed; `kel ls` shows it, and `kel kill " + name + "` ends it alone.");
  }
}

// The plan, in one write; false when it destroys nothing.
bool KillAll::printPlan() {
  std::size_t not_started = 0;
  string out = "kill plan\n  home " + string(home) + " (from " + source + ")\n  host " + shown + "\n";
  for (const auto& e : plan->entries) {
    out += "  " + e.name + (e.started ? "\n" : " (not started)\n");
    if (!e.started) ++not_started;
  }
  const std::size_t total = plan->entries.size();
  out += "  destroys " + std::to_string(total) + (total == 1 ? " shell" : " shells");
  if (not_started) out += ", " + std::to_string(not_started) + " of them not started";
  out += "\n";
  if (!writeOut(out)) {
    command::fatalWithError("failed to write kill plan", Error::BrokenPipe);
  }
  if (total == 0) {
    writeOut("No shells to kill.\n");
    client->close();
    return false;
  }
  return true;
}

void KillAll::requireAssent() {
  if (!assented(args.yes)) {
    command::fatal("refusing to destroy shells without assent: pass --yes, or answer the terminal prompt "
                   "(kill-needs-assent)");
  }
}

// One batch, sent and waited for under a budget that grows with the shells.
void KillAll::sendBatch() {
  orchestrator::SessionOrchestrator& o = **built;
  const string operation_id = shell_rpc::generateCreateRequestId();
  auto batch = underShellBudget(
      o.appRpcClientWithin(kClientMs, orchestrator::SessionOrchestrator::RpcDiagnostics::report));
  if (!batch) unreachable(" after assent", batch.error(), kClientMs);
  string body = "{\"names\":[";
  for (const auto& e : plan->entries) {
    if (!names.empty()) body += ",";
    body += "\"";
    rpc_client::appendJsonEscaped(body, e.name);
    body += "\"";
    names.push_back(e.name);
  }
  body += "],\"operation_id\":\"";
  rpc_client::appendJsonEscaped(body, operation_id);
  body += "\",\"cancel_reservations\":true,\"report_cause\":true}";
  answer_ms = std::min<std::uint64_t>(o.ssh_pool->budgets.shell_rpc_ms + kPerShellMs * names.size(), 0x7fffffffu);
  batch->read_budget = rpc_client::ReadBudget::millis(static_cast<std::uint32_t>(answer_ms));
  if (auto set = batch->setReadTimeout(static_cast<std::uint32_t>(answer_ms)); !set) {
    reply = fail(set.error());
  } else {
    reply = batch->sendRequest(static_cast<std::uint8_t>(rpc_wire::MethodId::shell_kill_batch), body);
  }
  batch->close();
  client->close();
}

// The batch answered, or its connection ended first.
void KillAll::afterBatchAnswered() {
  const string failed_for = "kill-all failed for " + shown + ": ";
  if (!reply && (reply.error() == Error::Timeout || reply.error() == Error::DaemonRpcTimeout)) {
    // The request was sent: the daemon may have ended any of the shells.
    // This machine's daemon is looked at; another host's is only waited on.
    socket_witness::Silence daemon;
    daemon.process = "the daemon";
    daemon.waited_ms = static_cast<std::int64_t>(answer_ms);
    if (local) daemon = owning_daemon::observeDaemon(home, static_cast<std::int64_t>(answer_ms));
    command::fatal(batchUnansweredSentence(shown, daemon, reply.error(), names.size()));
  }
  if (!reply) {
    // The connection ended before the answer (a daemon that died or was
    // restarted meanwhile): each entry is its own recorded operation, so
    // those done stay done and a second batch finishes the rest.
    command::fatal(batchEndedSentence(shown, reply.error(), names.size(), args.yes));
  }
  b = verb_readers::parseBatchReply(*reply, names);
  if (!b) command::fatal(failed_for + string(errorName(b.error())));
  // A shell gone with the batch keeps no forwarding master standing.
  if (!local) {
    orchestrator::SessionOrchestrator& o = **built;
    for (const auto& n : names) {
      if (contains(b->failed, n)) continue;
      o.releaseForwardingShell(n);
      agent_refusal::forget(home, o, n);
    }
  }
}

const string* KillAll::causeOf(string_view n) const {
  for (const auto& [name, c] : b->causes) {
    if (name == n) return &c;
  }
  return nullptr;
}

// A shell the daemon ended although the full disk took no record of it:
// killed, with one note for all of them.
bool KillAll::unrecorded(string_view n) const {
  const string* c = causeOf(n);
  return c && *c == errorName(Error::KillNotRecorded);
}

// What became of each shell the batch ended, cancelled or found gone.
void KillAll::reportOutcomes() {
  std::vector<string> not_recorded, killed;
  for (const auto& n : names) {
    if (contains(b->failed, n) && unrecorded(n)) not_recorded.push_back(n);
    if ((!contains(b->failed, n) || unrecorded(n)) && !contains(b->unresolved, n) && !contains(b->cancelled, n)) {
      writeOut("Killed: " + named(n) + "\n");
      killed.push_back(n);
    }
  }
  if (!not_recorded.empty()) writeOut(fullDiskNote(local ? terminalSafe(home) : string(), shown, not_recorded));
  if (local) writeOut(unjournaledNote(home, killed));
  for (const auto& n : b->cancelled) writeOut("Cancelled before start: " + named(n) + "\n");
  for (const auto& n : b->unresolved) writeOut("Already gone: " + named(n) + "\n");
  for (const auto& n : b->exit_pending) {
    writeOut(killAcceptedSentence(named(n)) + "\n");
  }
}

// The sentence naming what lies at one of this home's deaths journal's
// names when it refuses the journal's appender with `cause`, else empty.
// What keeps the home's deaths journal from taking an entry, when something
// else lies at one of its names.
std::optional<name_refusal::Refusal> deathsJournalRefusal(string_view home) {
  auto cfg = cfg::shellDirs(home);
  if (!cfg) return std::nullopt;
  auto refused = lifecycle_journal::appendRefusal(cfg->socket_dir);
  if (refused || refused.error().path.empty()) return std::nullopt;
  return std::move(refused.error());
}

string deathsJournalSentence(string_view home, string_view cause) {
  auto refused = deathsJournalRefusal(home);
  if (!refused || errorName(refused->error) != cause) return {};
  return terminalSafe(refused->sentence());
}

// The shells the batch could not kill, each named with its cause.
void KillAll::failUnkilled() {
  std::size_t f = 0;
  string report;
  for (const auto& n : b->failed) {
    if (contains(b->exit_pending, n) || unrecorded(n)) continue;
    ++f;
    const string* cause = causeOf(n);
    report += "Failed to kill " + terminalSafe(n) + (cause ? ": " + *cause : string()) + "\n";
    if (local && cause) {
      // The batch's reply carries only the cause's name: a cause met at
      // the deaths journal's names is told with the file and what to do.
      if (const string told = deathsJournalSentence(home, *cause); !told.empty()) report += told + "\n";
    }
    if (cause && *cause == errorName(Error::KillNotDelivered)) {
      // What the cause's name means and what to do, as a single kill says
      // it, from what this machine's session host shows of itself.
      std::optional<socket_witness::Silence> silence;
      if (local) {
        silence = socket_witness::observeSessionHostAt(home, n, session_liveness::kProbeConfig.kill_session_roundtrip_ms);
      }
      report += "  " + notDeliveredSentence(named(n), named(n), silence) + "\n";
    }
    if (cause && *cause == errorName(Error::HostCrowded)) {
      report += "  " + crowded_sentence::of("kill refused: ", named(n), "it was not killed") + "\n";
    }
    bool cold = false;
    for (const auto& e : plan->entries) cold = cold || (e.name == n && e.cold);
    if (cause && cold && (*cause == errorName(Error::KillProcessesRemain) || *cause == errorName(Error::KillNoGoneProof))) {
      // A shell of another host is named with its host in front.
      report += coldShellLine(named(n)) + "\n";
    }
  }
  if (f == 0) return;
  if (!writeOut(report)) {
    command::fatalWithError("failed to write kill-all refusal", Error::BrokenPipe);
  }
  command::fatal("kill-all failed for " + std::to_string(f) + (f == 1 ? " shell" : " shells"));
}

}  // namespace

string unjournaledNote(string_view home, const std::vector<string>& names, bool relayed) {
  if (names.empty()) return {};
  auto refused = deathsJournalRefusal(home);
  if (!refused) return {};
  string listed;
  for (const auto& n : names) listed += (listed.empty() ? "" : ", ") + terminalSafe(n);
  const string whose = names.size() == 1 ? "the end of shell '" + listed + "'"
                                         : "the ends of " + std::to_string(names.size()) + " shells (" + listed + ")";
  const string note =
      "note: kel could not journal " + whose + ", so no wait or watch learns of it: " + terminalSafe(refused->sentence());
  // A client on another host tells the file from its fields, on this host.
  return (relayed ? name_refusal::withFields(note, *refused) : note) + "\n";
}

string fullDiskNote(string_view home, string_view host, const std::vector<string>& names) {
  const string where = home.empty() ? "the disk of " + string(host) + "'s kel home" : "the disk under " + string(home);
  const string prefix = home.empty() ? string(host) + "/" : string();
  string listed;
  for (const auto& n : names) listed += (listed.empty() ? "" : ", ") + prefix + terminalSafe(n);
  if (names.size() == 1) {
    return "note: " + where + " is full, so kel could not record the kill of shell '" + listed +
           "'; its processes have ended. Free some space: `kel ls` then drops it once its end is recorded, and "
           "`kel kill --prove-gone " + listed + "` removes a row that stays.\n";
  }
  return "note: " + where + " is full, so kel could not record the kills of " + std::to_string(names.size()) +
         " shells (" + listed + "); their processes have ended. Free some space: `kel ls` then drops each once its "
         "end is recorded, and `kel kill --prove-gone " + prefix + "<shell>` removes a row that stays.\n";
}

void runKillAll(string_view home, const command::KillArgs& args) {
  KillAll kill(home, args);
  kill.refuseOtherHome();
  kill.resolveHost();
  kill.connect();
  kill.ensureDaemon();
  kill.takeSnapshot();
  if (!kill.printPlan()) return;
  kill.requireAssent();
  kill.sendBatch();
  kill.afterBatchAnswered();
  kill.reportOutcomes();
  kill.failUnkilled();
}

}  // namespace kel::kill_verb
