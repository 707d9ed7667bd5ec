// `kel wait` and `kel watch` on this host: one observation routine over the
// home's deaths journal and its daemon's roster, and for `watch` the
// workload's lifecycle from the attention store and from the program status
// the daemon's broker holds (readOwnProgram, also the send guard's). Client
// process, main thread; each observation opens and closes its own daemon
// connection, bounded by the verb's deadline.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>

#include "attention/attention.h"
#include "base/errno_error.h"
#include "base/hex.h"
#include "base/io_ctx.h"
#include "base/kel_home.h"
#include "base/posix_compat.h"
#include "base/strict_json.h"
#include "cli/cli_verbs.h"
#include "cli/remote_verb.h"
#include "cli/command.h"
#include "cli/verbs.h"
#include "daemon/shell_defaults.h"
#include "daemon/shell_rpc.h"
#include "rpc/rpc_client.h"
#include "session_host/cfg.h"
#include "state/session_liveness.h"
#include "state/shell_identity.h"

namespace kel::cli_verbs {
namespace {

using std::string_view;

// Both verbs start at this pause and double it up to the maximum: 250, 500, 1000, 2000, 2000 ms
// and so on.
constexpr std::int64_t kFirstIntervalMs = 250;
constexpr std::int64_t kIntervalMaxMs = 2000;
// How long an unbroken run of `gone` must last before wait believes it. Watch does not use it and
// reports `gone` at once.
constexpr std::int64_t kGoneSettleMs = 2000;
// The most one watch observation spends on the program status; less when the deadline is nearer.
constexpr std::uint32_t kProgramBudgetMs = 1000;

// One answer about a shell. `code` means something only with `exited`; the other kinds carry 0,
// which must not be read as success.
struct Observation {
  // `retired`: the daemon retired the shell's lineage, so it is gone for
  // good and no journal holds its code (a socket that refuses may yet be a
  // shell between two states: `gone`, which is given time to settle).
  enum class Kind : std::uint8_t { live, exited, exit_unrecorded, gone, retired, login_shell, unknown };
  Kind kind = Kind::unknown;
  std::uint8_t code = 0;
};

std::string socketDir(string_view home) {
  auto cfg = cfg::initCfg(home);
  return cfg ? cfg->socket_dir : std::string(home) + "/dod";
}

// An empty result means that no death is journaled, which is not the same as a death without a
// code (`exit_unrecorded`).
Result<std::optional<Observation>> journaledDeath(string_view home, string_view backing) {
  auto death = KEL_TRY(session_liveness::lookupJournaledDeath(socketDir(home), backing));
  if (!death) return std::nullopt;
  if (!death->exit_code) return std::optional<Observation>(Observation{Observation::Kind::exit_unrecorded, 0});
  const auto& c = *death->exit_code;
  // A death by signal becomes 128 plus its number, so signal 9 gives 137. Negative values and
  // those above 255 become 255: a plain cast would turn 256 into 0 and report a failure as
  // success.
  std::int64_t code = c.kind == watch::ExitCode::Kind::signal ? 128 + static_cast<std::int64_t>(c.value) : c.value;
  if (c.value < 0 || code > 255) code = 255;
  return std::optional<Observation>(Observation{Observation::Kind::exited, static_cast<std::uint8_t>(code)});
}

// "ended_at_ms" / "last_exit_code" of the target's "shell_meta" entry.
Result<std::optional<Observation>> metaObservation(string_view reply, string_view target, bool present) {
  using K = strict_json::Value::Kind;
  // A reply that does not parse is an error, while one without an entry for the target gives an
  // empty result, which lets askDaemon go on to the probe's answer.
  auto tree = strict_json::parseTree(reply);
  if (!tree) return fail(Error::InvalidShellListResponse);
  const auto* meta = tree->root().find("shell_meta");
  const auto* entry = meta ? meta->find(target) : nullptr;
  if (!entry) return std::nullopt;
  // A missing or null field counts as not given. One that is there must be an integer from 0 to
  // `max`, or the whole reply is refused; the limit of 255 is what makes the cast of the exit code
  // below exact.
  auto number = [&](const char* name, std::int64_t max) -> Result<std::optional<std::int64_t>> {
    const auto* v = entry->find(name);
    if (!v || v->kind == K::Null) return std::nullopt;
    std::int64_t n = 0;
    if (v->kind != K::Number || !strict_json::detail::integerFrom(v->text, n) || n < 0 || n > max)
      return fail(Error::InvalidShellListResponse);
    return std::optional<std::int64_t>(n);
  };
  const auto ended = KEL_TRY(number("ended_at_ms", INT64_MAX));
  const auto code = KEL_TRY(number("last_exit_code", 255));
  // An end time of 0 counts as not ended. An end without a code is `unknown` and not
  // `exit_unrecorded`, because the journal may hold the code: observeBackingOrDeath looks there
  // again for this kind.
  if (ended && *ended >= 1) {
    if (code) return std::optional<Observation>(Observation{Observation::Kind::exited, static_cast<std::uint8_t>(*code)});
    return std::optional<Observation>(Observation{Observation::Kind::unknown, 0});
  }
  // Without an end time, an entry for a shell that is not present settles nothing, so the probe's
  // kind decides.
  if (!present) return std::nullopt;
  const auto* cmd = entry->find("cmd");
  if (cmd && cmd->kind != K::String) return fail(Error::InvalidShellListResponse);
  // Told apart from `live` because wait refuses a login shell, which is no task with an exit to
  // wait for. Watch treats the two alike.
  if (cmd && shell_defaults::isCanonicalLoginShellWrapper(cmd->text))
    return std::optional<Observation>(Observation{Observation::Kind::login_shell, 0});
  return std::optional<Observation>(Observation{Observation::Kind::live, 0});
}

// The observation's deadline bounds the whole exchange, not each read: a
// daemon that dribbles its reply cannot hold the observer past it.
void observeUntil(rpc_client::RpcClient& client, std::int64_t deadline_ms) {
  // The deadline is on the wall clock and the client's is monotonic, so the time left is carried
  // over: with 5000 ms to go it becomes the monotonic now plus 5000. A deadline already past
  // leaves zero.
  client.exchange_deadline_ms = io_ctx::MonotonicMs::now().value() + std::max<std::int64_t>(0, deadline_ms - io_ctx::systemClock().wallMs());
}

// Takes up to two connections: the first lists the shells, and only if the target is absent there
// does the second ask what became of it. `target` must parse as a split backing id, since `split`
// is used below without a check; observeBackingOrDeath makes sure of that before it calls.
Result<Observation> askDaemon(string_view home, string_view target, std::int64_t deadline_ms) {
  const std::int64_t left = deadline_ms - io_ctx::systemClock().wallMs();
  if (left <= 0) return fail(Error::Timeout);
  // The budget is a 32-bit count of milliseconds, so a longer time left is capped and not cut to
  // its low bits.
  auto client = KEL_TRY(rpc_client::RpcClient::connectUnix(
      std::string(home) + "/kel.sock", rpc_client::ReadBudget::millis(static_cast<std::uint32_t>(std::min<std::int64_t>(left, UINT32_MAX)))));
  observeUntil(client, deadline_ms);
  const std::string reply = KEL_TRY(shell_rpc::shellListSnapshot(client));
  const auto probe = KEL_TRY(shell_rpc::parseShellProbeOutcome(reply, target));
  using P = shell_rpc::ShellProbeOutcome::Kind;
  // The entry comes before the probe's kind, so a recorded exit with its code wins over a bare
  // present or refused.
  if (auto m = KEL_TRY(metaObservation(reply, target, probe.kind == P::present))) return *m;
  switch (probe.kind) {
    case P::present: return Observation{Observation::Kind::live, 0};
    case P::connection_refused: return Observation{Observation::Kind::gone, 0};
    case P::indeterminate: return Observation{Observation::Kind::unknown, 0};
    case P::absent: break;
  }
  // The first exchange may have used up the time; the second is not begun without any.
  if (io_ctx::systemClock().wallMs() >= deadline_ms) return fail(Error::Timeout);
  const auto split = shell_identity::parseSplitBackingId(target);
  auto again = KEL_TRY(rpc_client::RpcClient::connectUnix(
      std::string(home) + "/kel.sock",
      rpc_client::ReadBudget::millis(static_cast<std::uint32_t>(std::max<std::int64_t>(1, deadline_ms - io_ctx::systemClock().wallMs())))));
  observeUntil(again, deadline_ms);
  auto resolved = shell_rpc::shellResolve(again, split->handle, target, nullptr);
  if (!resolved) {
    // Both errors mean that this lineage will not come back, even when another shell now sits in
    // its slot.
    if (resolved.error() == Error::LineageRetired || resolved.error() == Error::LineageRetiredSlotReoccupied)
      return Observation{Observation::Kind::retired, 0};
    return fail(resolved.error());
  }
  // The daemon resolves the very shell its list left out. The two answers disagree, so nothing is
  // concluded and the caller asks again; a different id is an error.
  if (resolved->backing_id == target) return Observation{Observation::Kind::unknown, 0};
  return fail(Error::ShellExpectationMismatch);
}

// Looks in the journal, then asks the daemon, then looks in the journal again. The first look
// answers for a dead shell without any daemon; the second catches a shell that died in between and
// so keeps its exit code from being lost.
Result<Observation> observeBackingOrDeath(string_view home, string_view target, std::int64_t deadline_ms) {
  if (auto d = KEL_TRY(journaledDeath(home, target))) return *d;
  if (!shell_identity::parseSplitBackingId(target)) return fail(Error::InvalidShellIdentity);
  auto seen = askDaemon(home, target, deadline_ms);
  if (!seen && seen.error() == Error::ShellHandleNotFound) {
    // Unlike the first look, a journal that cannot be read here is passed over, and the daemon's
    // answer stands.
    if (auto d = journaledDeath(home, target); d && *d) return **d;
    return fail(Error::ShellHandleNotFound);
  }
  if (seen && (seen->kind == Observation::Kind::gone || seen->kind == Observation::Kind::retired ||
               seen->kind == Observation::Kind::unknown)) {
    if (auto d = journaledDeath(home, target); d && *d) return **d;
  }
  return seen;
}

// Waits up to `ms`; true when standard output lost its reader.
bool pauseUnlessObserverGone(std::int64_t ms) {
  // The end is fixed once on the monotonic clock, so a poll interrupted by a signal goes on for
  // the rest of the time and not for the whole of it again.
  const std::int64_t end = posix_compat::monotonicMs() + std::max<std::int64_t>(0, ms);
  for (;;) {
    const std::int64_t left = end - posix_compat::monotonicMs();
    if (left <= 0) return false;
    // No events are asked for: poll reports a hang-up or an error regardless, whereas asking for
    // writability would wake it at once.
    pollfd p{STDOUT_FILENO, 0, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n > 0 && (p.revents & (POLLHUP | POLLERR))) return true;
    // Poll failed or reported something else. The rest of the time is slept away, because
    // returning early would make the callers' loops ask the daemon without a pause.
    if (n != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::max<std::int64_t>(0, end - posix_compat::monotonicMs())));
      return false;
    }
    return false;
  }
}

struct Routed {
  std::string backing;
  std::optional<HostRoute> remote;  // a backing on another host
};

// The check is on the routed name, while the refusal quotes the word as typed, host part included,
// so the user recognises it.
Routed backingOf(string_view home, VerbTarget& target, string_view verb, string_view handle_hint) {
  const string_view typed = target.spelling();
  const HandleTarget& t = target.routed(home);
  if (!shell_identity::parseBackingGeneration(t.local)) {
    command::fatal(std::string(verb) + " needs a backing id, not a handle: '" + command::terminalSafe(typed) +
                   "'. Use the id `" + std::string(handle_hint) + "` prints");
  }
  return {t.local, t.remote};
}

// An expectation that holds no backing id passes; one that does must match character for
// character.
void expect(const command::TargetExpectation& e, string_view backing, string_view verb) {
  if (auto id = e.backingId(); id && *id != backing) {
    command::fatal(std::string(verb) + " expectation does not name the requested backing '" +
                   command::terminalSafe(backing) + "'");
  }
}

bool hex32(string_view s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) { return hex::digitValue(c) >= 0; });
}

// Decides what a missing daemon, or one without program status, means: `legacy` when this entry is
// not found, so that the stored slots count as they are, else `unavailable`.
bool programNamespaceAbsent(string_view home) {
  return ::access((std::string(home) + "/attention-program").c_str(), F_OK) != 0;
}

}  // namespace

// ---- the program slot -------------------------------------------------------------

ProgramObservation readOwnProgram(string_view home, string_view backing, std::uint32_t budget_ms) {
  using K = strict_json::Value::Kind;
  // Three kinds of answer: `unavailable` says nothing about the program, `legacy` leaves the
  // attention store to speak alone, and `entry` is the daemon's word, where an empty lifecycle
  // means that the program has none.
  const ProgramObservation unavailable{ProgramObservation::Kind::unavailable, std::nullopt};
  const ProgramObservation legacy{ProgramObservation::Kind::legacy, std::nullopt};
  // lifecycleState passes 0 once its deadline has come; no connection is opened then.
  if (budget_ms == 0) return unavailable;
  auto client = rpc_client::RpcClient::connectUnix(std::string(home) + "/kel.sock", rpc_client::ReadBudget::millis(budget_ms));
  if (!client) {
    if (client.error() == Error::FileNotFound || client.error() == Error::ConnectionRefused)
      return programNamespaceAbsent(home) ? legacy : unavailable;
    return unavailable;
  }
  if (backing.size() > 256 || !shell_identity::parseSplitBackingId(backing)) return unavailable;
  std::string body = "{\"surface_key\":";
  strict_json::writeString(body, backing, strict_json::string_policy::kBytes);
  body += "}";
  // The request goes behind the version frame, so the daemon is waited for
  // once; its answer is read only when the version reply says it serves it.
  auto exchanged = client->versionThenProgramExchange(body, [](const rpc_client::RpcClient& c) {
    return c.program_status_supported && c.program_attention_read_supported;
  });
  // Three cases in turn: the exchange failed; the daemon has no program status, which may be
  // `legacy`; it has the status but not the read, so there is no reply to look at.
  if (!exchanged) return unavailable;
  if (!client->program_status_supported) return programNamespaceAbsent(home) ? legacy : unavailable;
  if (!*exchanged) return unavailable;
  const auto& reply = *exchanged;
  if (reply->size() > 1024) return unavailable;
  auto tree = strict_json::parseTree(*reply);
  if (!tree || tree->root().kind != K::Object) return unavailable;
  const auto& root = tree->root();
  const auto* key = root.find("surface_key");
  const auto* broker = root.find("broker_instance");
  const auto* status = root.find("status");
  const auto* instance = root.find("instance");
  const auto* program = root.find("program");
  // The reply must echo the backing that was asked for, so that another shell's status is never
  // taken for this one's.
  if (!key || key->kind != K::String || key->text != backing || !broker || broker->kind != K::String ||
      !hex32(broker->text) || !status || status->kind != K::String)
    return unavailable;
  // Both fields must be there and null; a reply that merely leaves them out is refused as
  // malformed.
  if (status->text == "absent") {
    if (!instance || instance->kind != K::Null || !program || program->kind != K::Null) return unavailable;
    return ProgramObservation{ProgramObservation::Kind::entry, std::nullopt};
  }
  if (status->text != "available" || !instance || instance->kind != K::String || !hex32(instance->text) || !program)
    return unavailable;
  // An instance that has reported no status yet: the same result as `absent`.
  if (program->kind == K::Null) return ProgramObservation{ProgramObservation::Kind::entry, std::nullopt};
  const auto* state = program->find("state");
  const auto* ts = program->find("ts");
  std::int64_t seconds = 0;
  if (program->kind != K::Object || !state || state->kind != K::String || !ts || ts->kind != K::Number ||
      !strict_json::detail::integerFrom(ts->text, seconds) || seconds < 0)
    return unavailable;
  auto parsed = attention::parseState(state->text);
  if (!parsed) return unavailable;
  return ProgramObservation{ProgramObservation::Kind::entry, attention::Lifecycle{seconds, *parsed}};
}

// ---- wait ------------------------------------------------------------------------------

void runWait(string_view home, const command::WaitArgs& args, VerbTarget& target) {
  // The exit status is the answer: the task's own code when it exited, 42 when it is gone without
  // a known code, 3 on a timeout, 141 when standard output lost its reader. A task may itself exit
  // with one of these numbers; the sentence on a failure tells them apart.
  if (!args.backing) command::fatal("missing backing id. Usage: kel wait [<host>/]<backing-id> [--timeout S]");
  const Routed routed = backingOf(home, target, "wait", "kel new --no-attach --exec -- <argv>");
  const std::string& backing = routed.backing;
  const std::uint32_t timeout = args.timeout_s.value_or(600);
  // Checked before the remote branch, so a wrong expectation is refused here without reaching the
  // other host.
  expect(args.expect_backing, backing, "wait");
  if (routed.remote) {
    remote_verb::runRemoteWait(home, remote_verb::RemoteHandle{*routed.remote, backing}, timeout);
  }
  // Every outcome names the shell by its name on this machine, the
  // qualifier that routed here left out.
  const std::string shown = command::terminalSafe(backing);
  const std::string timed_out = "wait timed out after " + std::to_string(timeout) + "s: ";
  // Widened before the multiplication: in 32 bits a timeout above 4294967 seconds would wrap.
  const std::int64_t deadline = io_ctx::systemClock().wallMs() + static_cast<std::int64_t>(timeout) * 1000;
  // The way of --timeout 0.
  if (io_ctx::systemClock().wallMs() >= deadline) {
    // No time is left to ask the daemon, but a death already journaled is
    // still the answer: a task that has exited is never said not to have.
    if (auto d = journaledDeath(home, backing); d && *d) {
      if ((*d)->kind == Observation::Kind::exited) ::_exit((*d)->code);
      if ((*d)->kind == Observation::Kind::exit_unrecorded)
        command::fatalWithExitCode(42, "backing gone: " + shown + " ended, but its exit code was not recorded");
    }
    command::fatalWithExitCode(3, timed_out + shown + " has not exited");
  }
  std::int64_t interval = kFirstIntervalMs;
  // When the present unbroken run of `gone` began. A live or unknown answer, or an error, clears
  // it.
  std::optional<std::int64_t> gone_since;
  // The error of the latest observation only; an answer of any kind clears it.
  std::optional<Error> last_error;
  // At most one of the two is set, since each outcome clears the other. A run of `gone` that has
  // not yet settled still ends with 42 here, because no time is left to see the shell return.
  auto finishAtDeadline = [&]() {
    if (gone_since)
      command::fatalWithExitCode(42, "backing gone: " + shown + " is no longer running, so its exit code is unavailable");
    if (last_error)
      command::fatalWithExitCode(3, timed_out + "the daemon that owns " + shown + " did not answer (" +
                                        std::string(errorName(*last_error)) + "), so its exit receipt could not be read");
    command::fatalWithExitCode(3, timed_out + shown + " has not exited");
  };
  for (;;) {
    auto seen = observeBackingOrDeath(home, backing, deadline);
    if (seen) {
      last_error.reset();
      switch (seen->kind) {
        case Observation::Kind::exited: ::_exit(seen->code);
        case Observation::Kind::exit_unrecorded:
          command::fatalWithExitCode(42, "backing gone: " + shown + " ended, but its exit code was not recorded");
        case Observation::Kind::login_shell:
          command::fatal("wait refused: " + shown +
                         " runs a login shell, not a task, so there is no exit to wait for. Mint a task with 'kel "
                         "new --no-attach --exec -- <argv>'");
        case Observation::Kind::retired:
          command::fatalWithExitCode(42, "backing gone: " + shown + " is no longer running, so its exit code is unavailable");
        case Observation::Kind::gone:
          // With `gone` first seen at 0 and quick answers, the looks come at 250, 750, 1750 and
          // 3750 ms; 1750 is short of the 2000 needed, so the last one ends the wait.
          if (!gone_since) gone_since = io_ctx::systemClock().wallMs();
          if (io_ctx::systemClock().wallMs() - *gone_since >= kGoneSettleMs)
            command::fatalWithExitCode(42, "backing gone: " + shown + " is no longer running, so its exit code is unavailable");
          break;
        case Observation::Kind::live:
        case Observation::Kind::unknown: gone_since.reset(); break;
      }
    } else if (seen.error() == Error::ShellHandleNotFound) {
      fatalNoShellOnThisHost(backing);
    } else {
      // Other errors are not final, as the daemon may only be restarting: the loop asks again and
      // names the error only if it still stands at the deadline.
      last_error = seen.error();
      gone_since.reset();
    }
    // Checked here because the observation may have used up the time, and again after the pause so
    // that no further one starts late.
    if (io_ctx::systemClock().wallMs() >= deadline) finishAtDeadline();
    // The pause is cut to the time left. 141 is 128 plus 13, the status a shell shows for a
    // process ended by SIGPIPE.
    if (pauseUnlessObserverGone(std::min(interval, deadline - io_ctx::systemClock().wallMs()))) ::_exit(141);
    interval = std::min(interval * 2, kIntervalMaxMs);
    if (io_ctx::systemClock().wallMs() >= deadline) finishAtDeadline();
  }
}

// ---- watch -----------------------------------------------------------------------------

namespace {

// Ends the process with 3 on a timeout, else 0. `state` goes into the JSON unescaped, so callers
// must pass plain words, as they do; the backing id is escaped.
[[noreturn]] void printWatch(string_view backing, string_view state, std::int64_t at_ms, bool timeout) {
  std::string line = "{\"backing_id\":";
  strict_json::writeString(line, backing, strict_json::string_policy::kNoDel);
  line += ",\"state\":\"" + std::string(state) + "\",\"at_ms\":" + std::to_string(at_ms) +
          ",\"timeout\":" + (timeout ? "true" : "false") + "}\n";
  std::size_t done = 0;
  // A write may take only part of the line, so the rest is sent until all is out. A write of zero
  // bytes counts as a failure, or the loop could spin.
  while (done < line.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const Error e = n < 0 ? errno_error::fromErrno(errno_error::Family::write, errno) : Error::WriteFailed;
      command::fatalWithError("failed to write watch result", e);
    }
    done += static_cast<std::size_t>(n);
  }
  ::_exit(timeout ? 3 : 0);
}

// The states one can wait for. "working" and "unknown" are also printed, but only on a timeout.
bool isWatchState(string_view s) { return s == "done" || s == "blocked" || s == "gone" || s == "exited"; }

// `state` owns nothing and must point at text that outlives it; here it is given string literals.
struct Seen {
  string_view state;
  std::int64_t at_ms = 0;
};

// The workload's lifecycle: the attention store's slots and the program
// status the daemon holds.
Seen lifecycleState(string_view home, string_view observing, string_view backing, std::int64_t deadline) {
  auto attention_home = kel_home::resolveAttentionHome();
  // The store is read from the attention home when that is another directory, while the program
  // status is asked of the observing home's daemon in either case.
  const bool elsewhere = attention_home && !samePath(*attention_home, observing);
  attention::StoredLifecycle stored = attention::readStoredLifecycle(elsewhere ? *attention_home : observing, backing);
  (void)home;
  const std::int64_t left = std::clamp<std::int64_t>(deadline - io_ctx::systemClock().wallMs(), 0, kProgramBudgetMs);
  const ProgramObservation program = readOwnProgram(observing, backing, static_cast<std::uint32_t>(left));
  auto r = attention::resolved(stored);
  const auto* e = std::get_if<attention::Lifecycle>(&r);
  const bool stored_blocked = e && e->state == attention::State::blocked;
  // A stored `blocked` stands whatever the program says, and `legacy` has nothing to add.
  // Otherwise the program's answer is merged in and the lifecycle resolved anew.
  if (program.kind != ProgramObservation::Kind::legacy && !stored_blocked) {
    stored = combineProgramLifecycle(stored, program);
    r = attention::resolved(stored);
    e = std::get_if<attention::Lifecycle>(&r);
  }
  if (!e) return Seen{"working", io_ctx::systemClock().wallMs()};
  string_view state = "working";
  if (e->state == attention::State::blocked) state = "blocked";
  else if (e->state == attention::State::done) state = "done";
  // Seconds become milliseconds: 1700000000 gives 1700000000000. The limits keep the
  // multiplication from overflowing, and a negative time becomes 0.
  const std::int64_t at = e->ts > INT64_MAX / 1000 ? INT64_MAX : e->ts < 0 ? 0 : e->ts * 1000;
  return Seen{state, at};
}

}  // namespace

void runWatch(string_view home, const command::WatchArgs& args, VerbTarget& target) {
  if (args.all) runWatchAll(home, args);
  if (!args.backing)
    command::fatal("missing backing id. Usage: kel watch [<host>/]<backing-id> --until done|blocked|gone|exited");
  const string_view typed = *args.backing;
  const Routed routed = backingOf(home, target, "watch", "kel ls");
  const std::string& backing = routed.backing;
  if (!args.until) command::fatal("watch needs --until done|blocked|gone|exited");
  if (!isWatchState(*args.until))
    command::fatal("invalid --until '" + command::terminalSafe(*args.until) +
                   "'. Expected done, blocked, gone, or exited.");
  const string_view until = *args.until;
  expect(args.expect_backing, backing, "watch");
  if (routed.remote) {
    remote_verb::runRemoteWatch(home, remote_verb::RemoteHandle{*routed.remote, backing}, until,
                                args.timeout_s.value_or(60));
  }
  const std::int64_t start = io_ctx::systemClock().wallMs();
  const std::int64_t deadline = start + static_cast<std::int64_t>(args.timeout_s.value_or(60)) * 1000;
  // With --timeout 0 nothing is asked: the line says "working" with the timeout set.
  if (io_ctx::systemClock().wallMs() >= deadline) printWatch(backing, "working", io_ctx::systemClock().wallMs(), true);

  // The observing home: this one, or the attention home when this home has
  // no daemon or no such backing and that one does.
  std::string observing(home);
  if (auto attention_home = kel_home::resolveAttentionHome(); attention_home && *attention_home != home) {
    auto first = observeBackingOrDeath(home, backing, deadline);
    if (!first && (first.error() == Error::FileNotFound || first.error() == Error::ConnectionRefused ||
                   first.error() == Error::ShellHandleNotFound)) {
      // The other home is taken only if it gives an answer; if it fails too, this home stays. The
      // choice is made once, before the loop, and its time counts against the same deadline.
      if (observeBackingOrDeath(*attention_home, backing, deadline)) observing = *attention_home;
    }
  }

  std::int64_t interval = kFirstIntervalMs;
  for (;;) {
    auto seen = observeBackingOrDeath(observing, backing, deadline);
    const std::int64_t now = io_ctx::systemClock().wallMs();
    // Stands when the daemon gives no usable answer: errors other than a missing shell are not
    // reported, and the loop tries again.
    Seen s{"unknown", now};
    if (!seen) {
      if (seen.error() == Error::ShellHandleNotFound) fatalNoShellOnThisHost(typed);
    } else {
      switch (seen->kind) {
        case Observation::Kind::exited:
        // A recorded death satisfies both words, so it takes the name that was asked for. The
        // reverse does not hold: a shell that is merely gone never ends a watch for "exited",
        // which then runs to its timeout.
        case Observation::Kind::exit_unrecorded: s.state = until == "exited" ? "exited" : "gone"; break;
        case Observation::Kind::gone:
        case Observation::Kind::retired: s.state = "gone"; break;
        case Observation::Kind::unknown: break;
        case Observation::Kind::live:
        case Observation::Kind::login_shell:
          // For these two a living shell is enough to know, which saves reading the store and
          // asking for the program status.
          if (until == "gone" || until == "exited") s.state = "working";
          else s = lifecycleState(home, observing, backing, deadline);
          break;
      }
    }
    // Comes before the match, so a state reached only at the deadline is printed as a timeout,
    // with status 3.
    if (io_ctx::systemClock().wallMs() >= deadline) printWatch(backing, s.state, s.at_ms, true);
    // A lifecycle from an earlier whole second than the watch's start is
    // older than the watch and never ends it.
    if (s.state == until && s.at_ms + 999 >= start) printWatch(backing, s.state, s.at_ms, false);
    if (pauseUnlessObserverGone(std::min(interval, deadline - io_ctx::systemClock().wallMs()))) ::_exit(141);
    interval = std::min(interval * 2, kIntervalMaxMs);
    // Prints the state seen before the pause; no new look is taken.
    if (io_ctx::systemClock().wallMs() >= deadline) printWatch(backing, s.state, s.at_ms, true);
  }
}

// Merges the daemon's word on the program into the stored slots without changing its inputs.
// lifecycleState then resolves the result as it would a stored one.
attention::StoredLifecycle combineProgramLifecycle(const attention::StoredLifecycle& stored,
                                                   const ProgramObservation& program) {
  using attention::LifecycleSlots;
  switch (program.kind) {
    case ProgramObservation::Kind::legacy: return stored;
    case ProgramObservation::Kind::unavailable: {
      auto r = attention::resolved(stored);
      const auto* e = std::get_if<attention::Lifecycle>(&r);
      // Without the daemon's word only a stored `blocked` is kept. A stored `done` is dropped,
      // since the program may have gone on since, and a watch must not end on it.
      if (e && e->state == attention::State::blocked) return stored;
      return attention::Absent{};
    }
    case ProgramObservation::Kind::entry: break;
  }
  // An unreadable store stays so even when the program's lifecycle is known, as the other slot
  // might contradict it.
  if (std::holds_alternative<attention::Unreadable>(stored)) return attention::Unreadable{};
  if (std::holds_alternative<attention::Absent>(stored)) {
    if (!program.lifecycle) return attention::Absent{};
    return LifecycleSlots{std::nullopt, program.lifecycle};
  }
  LifecycleSlots slots = std::get<LifecycleSlots>(stored);
  // The daemon's word replaces the stored program slot even when it is empty, which clears an old
  // status; the other slot is left as it was.
  slots.program = program.lifecycle;
  return slots;
}

bool samePath(string_view a, string_view b) {
  std::string sa(a), sb(b);
  char ra[PATH_MAX], rb[PATH_MAX];
  // Resolving both follows links, so two spellings of one directory compare equal. If either
  // cannot be resolved, for instance because it does not exist, the spellings themselves are
  // compared.
  if (::realpath(sa.c_str(), ra) && ::realpath(sb.c_str(), rb)) return string_view(ra) == rb;
  return a == b;
}

}  // namespace kel::cli_verbs
