// `kel kill <target> [--prove-gone]` (declared in cli/kill_verb.h): routes
// the target, then ends one shell through the home's
// daemon (shell_kill) and explains every refusal with what this host can
// observe: the birth ledger's view of the shell's session host, and whether
// the roster sees the backing as cold.
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "base/assert.h"
#include "base/posix_compat.h"
#include "base/socket_name.h"
#include "base/strict_json.h"
#include "cli/cli_verbs.h"
#include "cli/owning_daemon.h"
#include "cli/remote_runner.h"
#include "cli/kill_verb.h"
#include "state/socket_witness.h"
#include "rpc/rpc_client.h"
#include "rpc/rpc_wire.h"
#include "daemon/shell_rpc.h"
#include "shell_workload/shell_workload.h"
#include "session_host/cfg.h"
#include "session_host/crowded_sentence.h"
#include "session_host/signal.h"
#include "session_host/socket.h"
#include "state/session_liveness.h"

namespace kel::kill_verb {

using owning_daemon::connectOwningDaemon;
using owning_daemon::fatalReadOnlyDaemonFailure;
using owning_daemon::fatalRetiredSlotReoccupied;
using owning_daemon::readOnlyDaemonFailure;
using owning_daemon::resolveShellReferenceFromDaemon;
using owning_daemon::shellListFromOwningDaemon;

using cli_verbs::HandleTarget;
using cli_verbs::printLine;
using remote_runner::RemoteHandle;
using cli_verbs::routedHere;
using cli_verbs::VerbTarget;
using std::string;
using std::string_view;

// Decides where the kill runs. `--all` leaves before the handle check because it needs no handle;
// a single kill needs a nonempty one, which is then routed to another host or to this machine's
// daemon.
void runKill(string_view home, const command::KillArgs& given, VerbTarget& verb_target) {
  // A working copy: routing adds the reference and the qualifier below, and the caller's arguments
  // are const.
  command::KillArgs args = given;
  if (args.all) return runKillAll(home, args);
  if (!args.host || args.host->empty()) command::fatal("missing shell handle. Usage: kel kill <handle>");
  const HandleTarget& target = verb_target.routed(home);
  if (target.remote) runRemoteKill(home, RemoteHandle{*target.remote, target.local, remote_runner::typedTarget(target, args.expect_backing)}, args);
  // Must come before daemonKill, which asserts that the reference is set and names the same shell
  // as `host`.
  routedHere(args.host, args.reference);
  // Kept for the not-found refusal: with a qualifier, fatalKillNoShell can answer with the host
  // and name as addressed.
  if (!target.qualifier.empty()) args.addressed_qualifier = target.qualifier;
  daemonKill(home, args);
}

// Suggests a plain kill and not `--prove-gone`, since silence on the socket proves nothing about
// the shell's end. When the silence has a remedy, that step is placed before the retry; otherwise
// the user is told to wait for an answer.
std::string probeUnansweredSentence(string_view handle, const socket_witness::Silence& silence, string_view retry) {
  const string opening = "kill refused: shell '" + string(handle) +
                         "' did not answer on its socket in time, so kel cannot tell whether it is gone, and nothing "
                         "was removed. " +
                         socket_witness::seen(silence, true);
  if (auto resume = socket_witness::remedy(silence)) return opening + ": " + *resume + ", then run: kel kill " + string(retry);
  return opening + "; when it answers, run: kel kill " + string(retry);
}

// Takes the pids by value so that it can sort them; one sorted list then serves both the statement
// and the suggested command. For 912 and 85 it reads "Not proved: pids 85 912" and "(kill 85
// 912)", while a single pid turns the nouns and pronouns singular. The list must not be empty, or
// the command would name no process; daemonKill checks this before calling.
std::string proofOverBudgetSentence(string_view handle, std::vector<std::int32_t> pids, string_view retry) {
  std::ranges::sort(pids);
  string list;
  for (std::int32_t pid : pids) list += (list.empty() ? "" : " ") + std::to_string(pid);
  return "kill refused: within its budget, kel could not prove which kel processes in shell '" + string(handle) +
         "' are other homes' daemons, so it did not end the shell. Not proved: pid" + (pids.size() == 1 ? " " : "s ") +
         list + ". " + (pids.size() == 1 ? "It" : "They") + " may be the daemon" + (pids.size() == 1 ? "" : "s") +
         " or session host" + (pids.size() == 1 ? "" : "s") +
         " of kel homes started inside this shell: ending one ends every shell of its home. If that is meant, end " +
         (pids.size() == 1 ? "it" : "them") + " (kill " + list + "), then end the shell: kel kill " + string(retry);
}

namespace {

// A count as a person reads it: 4300 as "4,300".
string grouped(std::size_t n) {
  // Works on the decimal text from the left, so the number's size does not matter and 0 stays "0".
  string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the digits left, this one included, are a multiple of
    // three. In 1234567 that holds at index 1 (six left) and index 4 (three left), giving
    // 1,234,567. The test on `i` keeps a comma off the front of numbers such as 123456.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace

// `pid` means something different per limit: the process with too many children or threads, or the
// session host for `adopted`. The `processes` wording does not use it, because there the total
// over the whole shell is what counts.
std::string processLimitSentence(string_view handle, ProcessLimit limit, std::int32_t pid, std::size_t count,
                                 string_view retry) {
  const string max = grouped(shell_workload::kMaxPids), p = std::to_string(pid);
  // The count is taken after the refusal and may have dropped, or be 0 when the session host was
  // not seen running. Such a number would contradict the sentence, so at or below the limit the
  // text falls back to "more than" the limit.
  const string how_many = count > shell_workload::kMaxPids ? grouped(count) : "more than " + max;
  string what, remedy;
  switch (limit) {
    case ProcessLimit::children:
      what = "process " + p + " has " + how_many + " children, and kel follows at most " + max +
             " children of one process";
      remedy = "End some of them (`pkill -P " + p + "` ends every child of process " + p + ")";
      break;
    case ProcessLimit::threads:
      what = "process " + p + " has " + how_many + " threads, and kel reads at most " + max +
             " threads of one process";
      remedy = "End that process (`kill " + p + "`)";
      break;
    case ProcessLimit::processes:
      what = "it runs " + how_many + " processes, and kel tracks at most " + max + " processes of one shell";
      remedy = "End some of them";
      break;
    case ProcessLimit::adopted:
      // Returns here instead of breaking: the shared ending says that the shell runs on and offers
      // a retry, and neither fits a shell that has exited and whose host ends along with the
      // remaining processes.
      return "kill refused: shell '" + string(handle) +
             "' has more processes than kel can account for, so it ended none of them: its shell has exited, and "
             "its session host (pid " +
             p + ") holds the " + how_many + " processes it left, more than the " + max +
             " children of one process kel follows. The host ends when they have ended: end them yourself (`pkill "
             "-P " +
             p + "` ends every child of process " + p + ") or let them finish.";
  }
  return "kill refused: shell '" + string(handle) +
         "' has more processes than kel can account for, so it ended none of them and the shell runs on: " + what +
         ". " + remedy + ", then run: kel kill " + string(retry);
}

// Indented by two spaces because daemonKill and fatalKillNoGoneProof append it as a second line
// below their refusal.
std::string coldShellLine(string_view retry) {
  return "  cold shell: if its processes are gone, remove the row in the app or run: kel kill --prove-gone " +
         string(retry);
}

// `shown` is inserted as given and also becomes the argument of the suggested `kel down`, so it
// has to be printable and usable as a host at once.
std::string replacedSshSentence(string_view shown) {
  const string s(shown);
  return "kill-all host " + s + " unreachable: the ssh that created the connection to " + s +
         " has been replaced (SshExecutableChanged); run kel down " + s + ", then retry";
}

// `count` is the size of the batch, not the number killed, which is unknown once the daemon is
// lost. `yes` repeats the flag in the suggested command: for host box, one shell and `yes` set,
// the text offers `kel kill --all box --yes`.
std::string batchEndedSentence(string_view shown, Error error, std::size_t count, bool yes) {
  const string s(shown);
  return "kill-all for " + s + " ended before the daemon answered (" + string(errorName(error)) + "); some of the " +
         std::to_string(count) + (count == 1 ? " shell" : " shells") + " may already be gone. Running `kel kill --all " +
         s + (yes ? " --yes" : "") + "` again finishes the work";
}

// A relayed kill cannot know what the user's machine calls this host, so the hint then holds a
// literal `<host>` to fill in, followed by the backing name. With handle web and name b7 the hint
// is `kel kill --prove-gone <host>/b7` when `local_only` is set, and `kel kill web --prove-gone`
// otherwise.
std::string noGoneProofSentence(string_view handle, string_view name, bool local_only) {
  const string hint = local_only ? "kel kill --prove-gone <host>/" + string(name)
                                 : "kel kill " + string(handle) + " --prove-gone";
  return "kill refused: shell '" + string(handle) +
         "' has no positive gone proof. Its socket is absent but this home's epoch has not turned over, "
         "which is also what a daemon rebinding its socket looks like. If the process was killed outside "
         "kel, assert it: " +
         hint;
}

// `handle` and `retry` arrive already terminal-safe, as fatalKillNoGoneProof passes them; the path
// and the sentence taken from `seen` are escaped here. The advice depends on whether a session
// host is still running behind the replaced name.
std::string replacedSocketSentence(string_view handle, const name_refusal::Refusal& seen,
                                   const session_liveness::ShellDaemon& host, string_view retry) {
  const string m = "kill refused: shell '" + string(handle) + "' could not be reached: ";
  // No host listens there any more: what lies at the name is all there is
  // to mend.
  if (host.tag != session_liveness::ShellDaemon::Tag::running) return m + cli_verbs::terminalSafe(seen.sentence());
  // From here on the host is alive but cut off from its socket, so its pid is the only hold the
  // user has on it and must be part of the text.
  const string pid = std::to_string(host.pid);
  return m + "its socket's name " + cli_verbs::terminalSafe(seen.path) + " holds " +
         string(socket_name::whatLies(seen.cause)) + " (" +
         string(errorName(seen.cause)) + "). Its session host (pid " + pid +
         ") still runs but no longer listens there, so kel cannot end it: end the programs running in that shell, "
         "then its session host (`kill " + pid + "`). `kel ls` then drops the shell once its end is journaled, and "
         "`kel kill --prove-gone " + string(retry) + "` removes a row that stays";
}

// `pid` is text and not a number because fatalKillDaemonAlive passes "unknown" when its own look
// no longer finds the host running.
std::string daemonAliveSentence(string_view handle, string_view pid, string_view retry) {
  return "kill refused: shell '" + string(handle) + "' has no socket, but its session host (pid " + string(pid) +
         ") still runs, so --prove-gone does not apply. End the programs running in that shell, then its "
         "session host (pid " +
         string(pid) + "), and assert it: kel kill --prove-gone " + string(retry);
}

// `session` may be given only when every pid belongs to it, since the remedy then becomes one
// `pkill -s` for the whole session. Without it, the remedy spells out the pids.
std::string workloadRunsSentence(string_view handle, const std::vector<std::int32_t>& pids,
                                 std::optional<std::int32_t> session, string_view retry) {
  // Caps the descriptive list only: 20 pids are shown as the first 16 "and 4 more".
  constexpr std::size_t kShown = 16;
  string list;
  for (std::size_t i = 0; i < pids.size() && i < kShown; ++i) list += (list.empty() ? "" : " ") + std::to_string(pids[i]);
  const bool one = pids.size() == 1;
  string named = (one ? "pid " : "pids ") + list;
  if (pids.size() > kShown) named += " and " + std::to_string(pids.size() - kShown) + " more";
  string remedy;
  if (session) {
    const string s = std::to_string(*session);
    remedy = "End " + string(one ? "it" : "them") + " (`pkill -s " + s + "` ends every process of session " + s + ")";
  } else {
    // Built from all pids, not from the capped list: a command that covered just the first 16
    // would leave the others running, and the next `--prove-gone` would meet them again.
    string all;
    for (std::int32_t pid : pids) all += (all.empty() ? "" : " ") + std::to_string(pid);
    remedy = "End " + string(one ? "it" : "them") + " (kill " + all + ")";
  }
  return "kill refused: shell '" + string(handle) + "' has no session host, but " +
         (one ? "a process it started still runs" : "processes it started still run") + " (" + named +
         "), so --prove-gone does not apply. " + remedy + ", then assert it: kel kill --prove-gone " + string(retry);
}

// For the case where the daemon saw survivors but a second look found none. The text stays
// conditional ("if they have ended") and has the user run the command again, so that the daemon
// repeats its own check.
std::string workloadEndedSentence(string_view handle, string_view retry) {
  return "kill refused: shell '" + string(handle) +
         "' had processes running without its session host, so nothing was removed; if they have ended, run again: "
         "kel kill --prove-gone " + string(retry);
}

// Has three endings. Without an observation it can only suggest a blocked write; with one it
// reports what was seen, and when that has a remedy the remedy comes before the retry.
std::string notDeliveredSentence(string_view handle, string_view retry,
                                 const std::optional<socket_witness::Silence>& silence) {
  const string opening = "kill not delivered: shell '" + string(handle) +
                         "' did not answer within its probe budget, so nothing was killed. ";
  if (!silence) return opening + "It may be blocked on a durable write; retry: kel kill " + string(retry);
  // A stopped host never answers, so a bare retry would fail the same way.
  const string seen = socket_witness::seen(*silence, true);
  if (auto resume = socket_witness::remedy(*silence)) return opening + seen + ": " + *resume + ", then retry: kel kill " + string(retry);
  return opening + seen + "; it may be blocked on a durable write; retry: kel kill " + string(retry);
}

// The client that relayed the kill words it again from this text, so treat the phrasing as a
// format shared with that client. Without a pid it is identical to notDeliveredSentence without an
// observation.
std::string relayedNotDeliveredSentence(string_view handle, string_view retry, std::optional<std::int32_t> host_pid) {
  const string opening = "kill not delivered: shell '" + string(handle) +
                         "' did not answer within its probe budget, so nothing was killed. ";
  if (!host_pid) return opening + "It may be blocked on a durable write; retry: kel kill " + string(retry);
  const string pid = std::to_string(*host_pid);
  return opening + "Its session host (pid " + pid + ", still running) may be stopped or blocked on a durable write: " +
         "if it is stopped, resume it with `kill -CONT " + pid + "`, then retry: kel kill " + string(retry);
}

// Ends without a full stop or a next step, because fatalKillNoGoneProof puts coldShellLine on the
// line below it.
std::string coldRefusalSentence(string_view handle) {
  return "kill refused: shell '" + string(handle) +
         "' is cold: its session host ended in this boot, so kel cannot prove its processes exited";
}

// `cause` stands in parentheses and so has to be a short phrase: unverifiedLedgerCause supplies an
// error name or "unreadable when the daemon checked".
std::string ledgerUnverifiedSentence(string_view handle, string_view cause) {
  return "kill refused: kel cannot read this boot's birth ledger (" + string(cause) +
         "), so it cannot tell whether shell '" + string(handle) +
         "' still has a running daemon, and --prove-gone does not apply. Nothing was removed. The ledger is under "
         "~/.local/state/kel/birth-ledger/.";
}

// Offers no command to retry, because neither a plain kill nor `--prove-gone` has a backing to
// work on yet.
std::string reservationSentence(string_view handle) {
  return "kill refused: shell '" + string(handle) +
         "' is a reservation, not a shell: nothing has reported a backing for it, so there is no workload to kill. "
         "The daemon completes it as soon as the backing answers. A reservation with no backing is released by the "
         "mint that holds its token.";
}

// An answer on the socket contradicts the claim that the shell is gone, so the advice drops the
// flag and keeps the target.
std::string reachableSentence(string_view handle, string_view retry) {
  return "kill refused: shell '" + string(handle) +
         "' answered its socket, so --prove-gone does not apply. A reachable shell is killed by a "
         "plain: kel kill " +
         string(retry);
}

// Reports an outcome, not a failure: daemonKill prints it and returns normally, so a caller must
// not take a normal return as proof that the shell has exited.
std::string killAcceptedSentence(string_view shown) {
  return "kill accepted: shell '" + string(shown) +
         "' received the kill and has not exited yet; it may be finishing a durable write. `kel ls` lists it until "
         "it exits.";
}

// Does no escaping, and `host` may be the literal placeholder `<host>` when the kill was relayed.
std::string noShellThereSentence(string_view host, string_view name) {
  return "no shell '" + string(host) + "/" + string(name) + "'. `kel ls` lists each host's shells.";
}

// Here it is the daemon that fell silent, not a shell, so the outcome of each shell in the batch
// is unknown and the text points to `kel ls` instead of naming victims. A remedy for the daemon,
// if there is one, is added last with "first", since listing needs the daemon to answer.
std::string batchUnansweredSentence(string_view shown, const socket_witness::Silence& daemon, Error error,
                                    std::size_t count) {
  std::string s = "kill-all for " + string(shown) + ": " + socket_witness::seen(daemon) + " (" +
                  string(errorName(error)) + "); it may have killed some or all of the " + std::to_string(count) +
                  (count == 1 ? " shell" : " shells") + ". `kel ls` lists those still running";
  if (auto resume = socket_witness::remedy(daemon)) s += "; " + *resume + " first";
  return s;
}

namespace {

using std::string_view;
using strict_json::Value;

// The names one kill goes by. The first three are set before the daemon is asked; `resolved` is
// filled by killShellThroughOwningDaemon and stays empty when resolution fails, which the refusals
// use to tell how far the kill got.
struct KillNames {
  command::ShellReference reference;
  string handle;     // as typed
  string requested;  // the expected backing when given, else the handle
  std::optional<string> resolved;
  // The most exact name known so far: the resolved backing, or what the user asked for when
  // resolution did not get that far.
  const string& named() const { return resolved ? *resolved : requested; }
};

// The identities and reservations a roster advertises; a backing that is in
// neither is resolved once more before it is killed.
bool rosterAdvertises(string_view reply, string_view backing) {
  // A reply that does not parse counts as "not advertised". That costs one more resolution in the
  // caller and does not by itself refuse the kill.
  auto tree = strict_json::parseTree(reply);
  if (!tree || tree->root().kind != Value::Kind::Object) return false;
  const auto& root = tree->root();
  if (const auto* ids = root.find("shell_identity"); ids && ids->kind == Value::Kind::Object) {
    for (std::size_t i = 0; i < ids->count; ++i) {
      const auto& v = ids->members[i].value;
      if (v.kind != Value::Kind::Object) continue;
      const auto* durable = v.find("durableId");
      // Both spellings of the key are accepted; `durableId` is used when both are present.
      if (!durable) durable = v.find("durable_id");
      if (durable && durable->kind == Value::Kind::String && durable->text == backing) return true;
    }
  }
  if (const auto* res = root.find("shell_reservations"); res && res->kind == Value::Kind::Object) {
    // Reservations are keyed by backing, so the key's presence is enough and its value is not
    // examined.
    if (res->find(backing)) return true;
  }
  return false;
}

// Cold means that the roster's probe of this backing ended in a refused connection. A failed
// request or an unreadable outcome gives false, so callers fall back to a more general refusal
// instead of claiming a cold shell.
bool isBackingColdBestEffort(string_view home, string_view backing) {
  // A token of its own, so that the caller's refusal text survives: daemonKill still reads its
  // token after this call.
  shell_rpc::RefusalToken refusal;
  auto reply = shellListFromOwningDaemon(home, refusal);
  if (!reply) return false;
  auto outcome = shell_rpc::parseShellProbeOutcome(*reply, backing);
  return outcome && outcome->kind == shell_rpc::ShellProbeOutcome::Kind::connection_refused;
}

// Looks at the ledger a second time, after the daemon has already refused. If it can be read by
// now, there is no error left to name, and the fallback phrase places the problem at the time of
// the daemon's check.
string unverifiedLedgerCause(string_view home, string_view backing) {
  auto obs = session_liveness::observeShellDaemon(home, backing);
  if (obs.tag == session_liveness::ShellDaemon::Tag::unverifiable) return string(errorName(obs.cause));
  return "unreadable when the daemon checked";
}

// The target to put in a suggested command. With `local_only` the command will be typed on another
// machine, so plain web with name b7 becomes `<host>/b7`; otherwise it is just web.
string retryTarget(const command::KillArgs& args, string_view plain, string_view name) {
  return args.local_only ? "<host>/" + string(name) : string(plain);
}

// Picks the most specific explanation it can observe, in order: the shell directories cannot be
// used, something else lies at the socket's name, the shell is cold, and last the general lack of
// proof. The first three need a resolved backing, since the socket path is derived from it.
[[noreturn]] void fatalKillNoGoneProof(string_view home, const command::KillArgs& args, const KillNames& n) {
  const string h = cli_verbs::terminalSafe(n.handle);
  bool cold = false;
  if (n.resolved) {
    auto cfg = cfg::shellDirs(home);
    if (!cfg) {
      // The socket cannot be looked at: what lies at the home's directory
      // is what the user must mend first.
      cli_verbs::fatalIfNamed("", cfg.error(), cli_verbs::relayedHere(args.local_only));
    } else if (auto path = socket::getSocketPath(cfg->socket_dir, *n.resolved)) {
      // Ends here only for a refusal that has words; one with an empty sentence goes on to the
      // cold check.
      if (auto free = socket_name::refuseForeign(*path); !free && !free.error().sentence().empty()) {
        const string b = cli_verbs::terminalSafe(*n.resolved);
        const auto host = session_liveness::observeShellDaemon(home, *n.resolved);
        string line = replacedSocketSentence(h, free.error(), host, retryTarget(args, b, b));
        // With no host left what lies at the name is all there is to mend: a
        // client on another host words its fields, its remedy typed there.
        if (host.tag != session_liveness::ShellDaemon::Tag::running) {
          line = cli_verbs::relayedRefusalLine(std::move(line), free.error(), cli_verbs::relayedHere(args.local_only));
        }
        command::fatal(line);
      }
      struct stat st{};
      // lstat looks at the name itself and follows no link. It also runs first, so the roster is
      // asked only when something exists at the path; with no socket there, the general refusal
      // below is the right one.
      cold = ::lstat(path->c_str(), &st) == 0 && isBackingColdBestEffort(home, *n.resolved);
    }
  }
  if (cold) {
    const string b = cli_verbs::terminalSafe(*n.resolved);
    command::fatal(coldRefusalSentence(h) + "\n" + coldShellLine(retryTarget(args, b, b)));
  }
  // Also reached when nothing was resolved or no socket path could be formed; named() then falls
  // back to the requested name.
  command::fatal(noGoneProofSentence(h, cli_verbs::terminalSafe(n.named()), args.local_only));
}

// The error from the daemon carries no pid, so the host is observed again here. It may have ended
// in between, in which case the text says "unknown".
[[noreturn]] void fatalKillDaemonAlive(string_view home, const command::KillArgs& args, const KillNames& n) {
  auto obs = session_liveness::observeShellDaemon(home, n.named());
  string pid = obs.tag == session_liveness::ShellDaemon::Tag::running ? std::to_string(obs.pid) : "unknown";
  const string h = cli_verbs::terminalSafe(n.handle), name = cli_verbs::terminalSafe(n.named());
  command::fatal(daemonAliveSentence(h, pid, retryTarget(args, name, name)));
}

// Lists the survivors afresh and works out whether a single session covers them. Pids 40 and 41,
// both in session 40, give the session form of the remedy; if 41 were in session 39, the pids
// would be listed instead.
[[noreturn]] void fatalKillWorkloadRuns(string_view home, const command::KillArgs& args, const KillNames& n) {
  const auto survivors = session_liveness::survivingWorkload(home, n.named());
  std::vector<std::int32_t> pids;
  std::optional<std::int32_t> session;
  // Starts false for an empty list, which keeps the later use of front() from touching a list
  // without elements.
  bool shared = !survivors.empty();
  for (const auto& s : survivors) {
    pids.push_back(s.pid);
    if (s.session != survivors.front().session) shared = false;
  }
  if (shared) session = survivors.front().session;
  const string h = cli_verbs::terminalSafe(n.handle), name = cli_verbs::terminalSafe(n.named());
  if (pids.empty()) {
    // They ended between the daemon's look and this one.
    command::fatal(workloadEndedSentence(h, retryTarget(args, name, name)));
  }
  command::fatal(workloadRunsSentence(h, pids, session, retryTarget(args, name, name)));
}

// Uses the requested name, since nothing was resolved. The host part follows how the shell was
// addressed: a placeholder for a relayed kill, the typed qualifier when there was one, and
// otherwise the wording for this machine.
[[noreturn]] void fatalKillNoShell(const command::KillArgs& args, const KillNames& n) {
  const string name = cli_verbs::terminalSafe(n.requested);
  if (args.local_only) command::fatal(noShellThereSentence("<host>", name));
  if (args.addressed_qualifier) {
    command::fatal(noShellThereSentence(cli_verbs::terminalSafe(*args.addressed_qualifier), name));
  }
  cli_verbs::fatalNoShellOnThisHost(n.requested);
}

// Observes the host with the roster's probe time, whereas the undelivered kill in daemonKill
// passes the kill round trip's time, so each sentence speaks of the kind of wait that ran out.
[[noreturn]] void fatalKillProbeUnanswered(string_view home, const command::KillArgs& args, const KillNames& n) {
  const string h = cli_verbs::terminalSafe(n.handle), name = cli_verbs::terminalSafe(n.named());
  const auto silence =
      socket_witness::observeSessionHostAt(home, n.named(), session_liveness::kProbeConfig.roster_socket_probe_ms);
  command::fatal(probeUnansweredSentence(h, silence, retryTarget(args, h, name)));
}

[[noreturn]] void fatalKillProofOverBudget(const command::KillArgs& args, const KillNames& n,
                                           std::vector<std::int32_t> pids) {
  const string h = cli_verbs::terminalSafe(n.handle);
  command::fatal(proofOverBudgetSentence(h, std::move(pids), retryTarget(args, h, cli_verbs::terminalSafe(n.named()))));
}

// The census stopped at `pid`: the limit it met is told by counting what
// is there now, past the census's own limits.
[[noreturn]] void fatalKillProcessLimit(string_view home, const command::KillArgs& args, const KillNames& n,
                                        std::int32_t pid) {
  const string h = cli_verbs::terminalSafe(n.handle);
  const string retry = retryTarget(args, h, cli_verbs::terminalSafe(n.named()));
  // Processes may have come or gone since the census, so these counts choose the wording and need
  // not exceed any limit any more.
  const auto at = shell_workload::countProcessesBelow(pid);
  auto obs = session_liveness::observeShellDaemon(home, n.named());
  const bool host = obs.tag == session_liveness::ShellDaemon::Tag::running;
  // Must precede the plain children test, which the same numbers would also satisfy. When the
  // crowded process is the session host itself, its children are what the exited shell left
  // behind, and the advice differs.
  if (host && obs.pid == pid && at.children > shell_workload::kMaxPids) {
    command::fatal(processLimitSentence(h, ProcessLimit::adopted, pid, at.children, retry));
  }
  if (at.children > shell_workload::kMaxPids) {
    command::fatal(processLimitSentence(h, ProcessLimit::children, pid, at.children, retry));
  }
  if (at.threads > shell_workload::kMaxPids) {
    command::fatal(processLimitSentence(h, ProcessLimit::threads, pid, at.threads, retry));
  }
  // Past the limit of the whole shell: everything below its session host.
  const std::size_t all = host ? shell_workload::countProcessesBelow(obs.pid).descendants : 0;
  // The remaining case, taken when `pid` itself is under both limits. `all` is 0 if no running
  // session host was found, and the sentence then says "more than" the limit instead of a number.
  command::fatal(processLimitSentence(h, ProcessLimit::processes, pid, all, retry));
}

// Resolves the reference, confirms the backing against the roster, then sends a single shell_kill
// request. Each step returns its error at once and leaves details in `refusal`; `n.resolved` is
// written early so that daemonKill can name the backing even when a later step fails.
Result<void> killShellThroughOwningDaemon(string_view home, const command::KillArgs& args, KillNames& n,
                                          std::string_view operation_id, shell_rpc::RefusalToken& refusal) {
  auto expect = args.expect_backing.backingId();
  n.resolved = KEL_TRY(resolveShellReferenceFromDaemon(home, n.reference, expect, refusal, true));
  auto roster = KEL_TRY(shellListFromOwningDaemon(home, refusal));
  if (!rosterAdvertises(roster, *n.resolved)) {
    // The roster moved since the resolution: the backing must still resolve
    // as itself before anything is killed.
    KEL_TRY(resolveShellReferenceFromDaemon(home, *n.resolved, string_view(*n.resolved), refusal, true));
  }
  auto client = KEL_TRY(connectOwningDaemon(home, refusal));
  // Both `name` and `expect_backing` carry the resolved backing and not the typed handle, so the
  // request stays tied to the shell that was checked above even if the handle comes to mean
  // another one.
  string req = "{\"name\":\"";
  rpc_client::appendJsonEscaped(req, *n.resolved);
  req += "\",\"expect_backing\":\"";
  rpc_client::appendJsonEscaped(req, *n.resolved);
  // The id is inserted without JSON escaping, unlike the backing, so it must not contain quotes,
  // backslashes or control characters.
  req += "\",\"operation_id\":\"" + string(operation_id) + "\"";
  if (args.prove_gone) req += ",\"prove_gone\":true";
  req += "}";
  auto reply = client.sendRequest(static_cast<std::uint8_t>(rpc_wire::MethodId::shell_kill), req);
  if (!reply) {
    // Needs the client while it is still open, hence the close only after it.
    Error e = readOnlyDaemonFailure(client, reply.error(), refusal);
    client.close();
    return fail(e);
  }
  client.close();
  string text;
  // A reply that arrived can still carry a refusal. The transport failed in the branch above; here
  // the daemon answered, and its verdict decides.
  auto verdict = parseKillReply(*reply, text);
  if (!verdict) {
    // A refusal the reply names in structured form takes precedence over the free text; with
    // neither, only the error code reaches the caller.
    if (auto named = rpc_client::replyRefusal(*reply)) {
      refusal.setNamed(*named);
    } else if (!text.empty()) {
      refusal.set(text);
    }
    return fail(verdict.error());
  }
  return {};
}

}  // namespace

// Runs one kill on this machine and turns its result into output. Three results return normally:
// killed, accepted but not yet exited, and killed but not recorded. The other outcomes end the
// process with a sentence, often after a fresh look at the host, because the daemon's error code
// alone does not say what the user can do.
void daemonKill(string_view home, const command::KillArgs& args) {
  if (!args.host) command::fatal("missing shell handle. Usage: kel kill <handle>");
  // The dispatcher routed the target here: its reference names a shell of
  // this machine.
  KEL_ASSERT(args.reference && args.reference->name == *args.host);
  // Set before any connection is made: writing to a daemon that has gone away then fails with an
  // error that can be explained, instead of ending the process by signal.
  signal::ignoreSigpipe();
  cli_verbs::refuseUnusableShellDirs(home, cli_verbs::relayedHere(args.local_only));
  const string operation_id = shell_rpc::generateCreateRequestId();
  // A failure receipt lists every process the host could not prove gone:
  // the refusal keeps it whole, not the inline token's first bytes.
  std::unique_ptr<char[]> refusal_storage(new (std::nothrow) char[shell_rpc::RefusalToken::kFull]);
  // The allocation is the nothrow form, so running out of memory shows up as null and gets its own
  // message here.
  if (!refusal_storage) command::fatal("out of memory");
  shell_rpc::RefusalToken refusal;
  // The token holds a bare pointer; the storage is declared before it and therefore outlives it.
  refusal.full_storage = refusal_storage.get();
  KillNames n;
  n.reference = *args.reference;
  n.handle = string(n.reference.name);
  // An explicitly expected backing takes the handle's place in refusals, while `handle` keeps what
  // the user typed.
  n.requested = args.expect_backing.backingId() ? string(*args.expect_backing.backingId()) : n.handle;
  auto killed = killShellThroughOwningDaemon(home, args, n, operation_id, refusal);
  const string h = cli_verbs::terminalSafe(n.handle);
  if (killed) {
    printLine("killed: " + h);
    if (string note = unjournaledNote(home, {n.handle}, cli_verbs::relayedHere(args.local_only)); !note.empty()) {
      // Drops the note's last character before printing it as a line. The empty test above has to
      // come first, because pop_back on an empty string is undefined.
      note.pop_back();
      printLine(note);
    }
    return;
  }
  switch (killed.error()) {
    case Error::KillNotConfirmed:
      printLine(killAcceptedSentence(h));
      return;
    // The shell did end, so this is reported as killed and returns; what failed is the record of
    // it, and the note about the full disk is added when there is one.
    case Error::KillNotRecorded:
      printLine("killed: " + h);
      if (string note = fullDiskNote(cli_verbs::terminalSafe(home), {}, {n.handle}); !note.empty()) {
        note.pop_back();
        printLine(note);
      }
      return;
    case Error::KillNotDelivered: {
      if (args.local_only) {
        // A kill relayed from another host is worded there again from these
        // older words: the pid is named only when this host sees its session
        // host stopped, so that client tells its user how to resume it here.
        std::optional<std::int32_t> pid;
        auto obs = session_liveness::observeShellDaemon(home, n.named());
        // Running is not enough: a host that runs but is not stopped leaves `pid` empty, and the
        // text then speaks only of a blocked write, without advice to resume.
        if (obs.tag == session_liveness::ShellDaemon::Tag::running && socket_witness::isStopped(obs.pid)) {
          pid = obs.pid;
        }
        command::fatal(relayedNotDeliveredSentence(h, retryTarget(args, h, cli_verbs::terminalSafe(n.named())), pid));
      }
      const auto silence = socket_witness::observeSessionHostAt(home, n.named(),
                                                                 session_liveness::kProbeConfig.kill_session_roundtrip_ms);
      command::fatal(notDeliveredSentence(h, retryTarget(args, h, cli_verbs::terminalSafe(n.named())), silence));
    }
    // The cases from here on have no break and rely on their calls not returning. A helper that
    // could return would fall through into the next refusal.
    case Error::KillNoGoneProof: fatalKillNoGoneProof(home, args, n);
    case Error::KillAssertedGoneButReachable:
      command::fatal(reachableSentence(h, retryTarget(args, h, cli_verbs::terminalSafe(n.named()))));
    case Error::KillAssertedGoneButDaemonAlive: fatalKillDaemonAlive(home, args, n);
    case Error::KillAssertedGoneButWorkloadRuns: fatalKillWorkloadRuns(home, args, n);
    case Error::KillAssertedGoneDaemonUnverified:
      command::fatal(ledgerUnverifiedSentence(h, unverifiedLedgerCause(home, n.named())));
    case Error::KillUnmaterializedReservation:
      command::fatal(reservationSentence(h));
    case Error::RawBackingIdRequiresExpectation: command::fatal("raw backing id requires --expect-backing: " + h);
    case Error::LineageRetiredSlotReoccupied: fatalRetiredSlotReoccupied(home, n.requested);
    case Error::ShellHandleNotFound: fatalKillNoShell(args, n);
    case Error::StaleShellHandle: command::fatal("stale shell handle: " + h);
    case Error::ShellExpectationMismatch:
      command::fatal("shell expectation mismatch: " + h +
                     " is live, but --expect-backing names another shell's backing");
    case Error::LineageRetired: command::fatal("lineage retired: " + h);
    case Error::RpcError:
      // The refusal text tells the causes behind RpcError apart, so the tests below run from
      // specific to general. The receipt test comes first in this condition to spare other
      // failures a roster request.
      if (n.resolved && shell_workload::isFailureReceipt(refusal.slice()) &&
          isBackingColdBestEffort(home, *n.resolved)) {
        const string b = cli_verbs::terminalSafe(*n.resolved);
        command::fatal("kill failed: RpcError " + cli_verbs::terminalSafe(refusal.slice()) + "\n" +
                       coldShellLine(retryTarget(args, b, b)));
      }
      // The daemon passes some errors on as text, so the refusal is compared with the error's name
      // and not with a code.
      if (refusal.slice() == errorName(Error::SocketProbeTimeout)) fatalKillProbeUnanswered(home, args, n);
      // Met before the kill was sent: a crowded host after it is looked at
      // again until its death shows.
      if (refusal.slice() == errorName(Error::HostCrowded)) {
        command::fatal(crowded_sentence::of("kill refused: ", cli_verbs::terminalSafe(n.handle), "nothing was killed"));
      }
      // An empty list is passed over because the sentence and its kill command need at least one
      // pid.
      if (auto pids = shell_workload::unprovedOverBudget(refusal.slice()); pids && !pids->empty())
        fatalKillProofOverBudget(args, n, *pids);
      if (auto pid = shell_workload::processLimitPid(refusal.slice())) fatalKillProcessLimit(home, args, n, *pid);
      // Catches the refusals no test above recognised, with the token still holding the daemon's
      // own words.
      fatalReadOnlyDaemonFailure(home, "kill", Error::RpcError, refusal, cli_verbs::relayedHere(args.local_only));
    // Covers errors without a wording of their own here, such as a failed connection to the
    // daemon; the actual code is passed on, not RpcError.
    default:
      fatalReadOnlyDaemonFailure(home, "kill", killed.error(), refusal, cli_verbs::relayedHere(args.local_only));
  }
}

}  // namespace kel::kill_verb
