// The observation routine of `wait` and `watch` (backing_observation.h).
#include "cli/backing_observation.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>

#include "base/home_dirs.h"
#include "base/io_ctx.h"
#include "base/posix_compat.h"
#include "daemon/shell_defaults.h"
#include "daemon/shell_rpc.h"
#include "rpc/rpc_client.h"
#include "session_host/cfg.h"
#include "state/session_liveness.h"
#include "state/shell_identity.h"

namespace kel::backing_observation {

using cli_verbs::HandleTarget;
using cli_verbs::VerbTarget;
using std::string_view;

namespace {

// When the home's shell configuration cannot be read, the error is dropped and the default
// directory under `home` is used, so a journal lookup still has a place to look.
std::string socketDir(string_view home) {
  auto cfg = cfg::shellDirs(home);
  return cfg ? cfg->socket_dir : home_dirs::kDod.at(home);
}


// "ended_at_ms" / "last_exit_code" of the target's "shell_meta" entry.
Result<std::optional<Observation>> metaObservation(string_view reply, string_view target, bool present) {
  using K = strict_json::Value::Kind;
  auto tree = strict_json::parseTree(reply);
  if (!tree) return fail(Error::InvalidShellListResponse);
  const auto* meta = tree->root().find("shell_meta");
  const auto* entry = meta ? meta->find(target) : nullptr;
  // No entry is not an error: the caller falls back to what the probe of the same reply says.
  if (!entry) return std::nullopt;
  // An absent or null field reads as none, while a wrong type, a non-integer or a value outside
  // 0..max fails the whole reply. For `last_exit_code`, 255 is accepted and 256 is refused, which
  // keeps the later narrowing to one byte lossless.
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
  // An end time of 0 counts as not ended. With an end time of 5000 and code 3 the result is
  // `exited` 3; without a code it is `unknown`, which sends observeBackingOrDeath back to the
  // journal.
  if (ended && *ended >= 1) {
    if (code) return std::optional<Observation>(Observation{Observation::Kind::exited, static_cast<std::uint8_t>(*code)});
    return std::optional<Observation>(Observation{Observation::Kind::unknown, 0});
  }
  // An entry with no end time proves nothing about a shell the probe did not find, so the probe's
  // outcome decides.
  if (!present) return std::nullopt;
  const auto* cmd = entry->find("cmd");
  if (cmd && cmd->kind != K::String) return fail(Error::InvalidShellListResponse);
  if (cmd && shell_defaults::isCanonicalLoginShellWrapper(cmd->text))
    return std::optional<Observation>(Observation{Observation::Kind::login_shell, 0});
  return std::optional<Observation>(Observation{Observation::Kind::live, 0});
}

// The observation's deadline bounds the whole exchange, not each read: a
// daemon that dribbles its reply cannot hold the observer past it.
void observeUntil(rpc_client::RpcClient& client, std::int64_t deadline_ms) {
  // The deadline is wall-clock time but the client wants a monotonic one, so only the remaining
  // time is carried over: 3000 ms left becomes now plus 3000. A deadline already past gives zero,
  // not a negative span.
  client.exchange_deadline_ms = io_ctx::MonotonicMs::now().value() + std::max<std::int64_t>(0, deadline_ms - io_ctx::systemClock().wallMs());
}

Result<Observation> askDaemon(string_view home, string_view target, std::int64_t deadline_ms) {
  const std::int64_t left = deadline_ms - io_ctx::systemClock().wallMs();
  if (left <= 0) return fail(Error::Timeout);
  // The remaining time is capped before it is narrowed to 32 bits; a very distant deadline would
  // otherwise wrap to a short budget.
  auto client = KEL_TRY(rpc_client::RpcClient::connectUnix(
      std::string(home) + "/kel.sock", rpc_client::ReadBudget::millis(static_cast<std::uint32_t>(std::min<std::int64_t>(left, UINT32_MAX)))));
  observeUntil(client, deadline_ms);
  const std::string reply = KEL_TRY(shell_rpc::shellListSnapshot(client));
  const auto probe = KEL_TRY(shell_rpc::parseShellProbeOutcome(reply, target));
  using P = shell_rpc::ShellProbeOutcome::Kind;
  // The metadata comes from the same reply as the probe and wins over it, so a recorded end is
  // reported even if the shell is still listed.
  if (auto m = KEL_TRY(metaObservation(reply, target, probe.kind == P::present))) return *m;
  switch (probe.kind) {
    case P::present: return Observation{Observation::Kind::live, 0};
    case P::connection_refused: return Observation{Observation::Kind::gone, 0};
    case P::indeterminate: return Observation{Observation::Kind::unknown, 0};
    case P::absent: break;
  }
  // Absence from the listing is not yet an answer; a second connection asks who holds the handle
  // now, if time is left.
  if (io_ctx::systemClock().wallMs() >= deadline_ms) return fail(Error::Timeout);
  // Dereferenced unchecked below: observeBackingOrDeath has already refused a target that does not
  // parse.
  const auto split = shell_identity::parseSplitBackingId(target);
  auto again = KEL_TRY(rpc_client::RpcClient::connectUnix(
      std::string(home) + "/kel.sock",
      rpc_client::ReadBudget::millis(static_cast<std::uint32_t>(std::max<std::int64_t>(1, deadline_ms - io_ctx::systemClock().wallMs())))));
  observeUntil(again, deadline_ms);
  auto resolved = shell_rpc::shellResolve(again, split->handle, target, nullptr);
  if (!resolved) {
    // These two errors are answers about the shell, so they become an observation; other errors
    // are passed on as failures.
    if (resolved.error() == Error::LineageRetired || resolved.error() == Error::LineageRetiredSlotReoccupied)
      return Observation{Observation::Kind::retired, 0};
    return fail(resolved.error());
  }
  // The listing lacked this backing, yet the resolve names it: the two answers disagree, so
  // neither life nor death is claimed.
  if (resolved->backing_id == target) return Observation{Observation::Kind::unknown, 0};
  // The daemon answered with the generation that now holds the handle: the
  // named backing was replaced, so it will never exit where it can be seen.
  return Observation{Observation::Kind::retired, 0};
}

}  // namespace

name_refusal::Refused<std::optional<Observation>> journaledDeath(string_view home, string_view backing) {
  // What lies at a name of the deaths journal is told naming it.
  auto death = KEL_TRY(
      session_liveness::lookupJournaledDeathBy(socketDir(home), backing, io_ctx::MonotonicMs::now().plus(2000)));
  if (!death) return std::nullopt;
  if (!death->exit_code) return std::optional<Observation>(Observation{Observation::Kind::exit_unrecorded, 0});
  const auto& c = *death->exit_code;
  // A death by signal is folded into the shell convention: signal 9 gives 137. Negative values,
  // and results above 255, become 255 so that the cast below cannot wrap to a misleading code such
  // as 0.
  std::int64_t code = c.kind == watch::ExitCode::Kind::signal ? 128 + static_cast<std::int64_t>(c.value) : c.value;
  if (c.value < 0 || code > 255) code = 255;
  return std::optional<Observation>(Observation{Observation::Kind::exited, static_cast<std::uint8_t>(code)});
}

name_refusal::Refused<Observation> observeBackingOrDeath(string_view home, string_view target,
                                                         std::int64_t deadline_ms) {
  // A journaled death settles the matter without a daemon, and also before the target's form is
  // checked. A refusal from this first lookup ends the observation.
  if (auto d = KEL_TRY(journaledDeath(home, target))) return *d;
  if (!shell_identity::parseSplitBackingId(target)) return fail(Error::InvalidShellIdentity);
  auto seen = askDaemon(home, target, deadline_ms);
  // The death may have been journaled after the first lookup, while the daemon was being asked. A
  // refusal in this second lookup is ignored and the daemon's answer stands.
  if (!seen && seen.error() == Error::ShellHandleNotFound) {
    if (auto d = journaledDeath(home, target); d && *d) return **d;
    return fail(Error::ShellHandleNotFound);
  }
  // None of these kinds carries an exit code, so a journal record is preferred: `unknown` from the
  // daemon becomes `exited` 3 if the journal now holds code 3.
  if (seen && (seen->kind == Observation::Kind::gone || seen->kind == Observation::Kind::retired ||
               seen->kind == Observation::Kind::unknown)) {
    if (auto d = journaledDeath(home, target); d && *d) return **d;
  }
  return seen;
}

// Waits up to `ms`; true when standard output lost its reader.
bool pauseUnlessObserverGone(std::int64_t ms) {
  // The end is fixed once, so a wait restarted after a signal covers only what is left of `ms`.
  const std::int64_t end = posix_compat::monotonicMs() + std::max<std::int64_t>(0, ms);
  for (;;) {
    const std::int64_t left = end - posix_compat::monotonicMs();
    if (left <= 0) return false;
    // No events are requested because poll reports hangup and error regardless; ordinary
    // writability therefore never cuts the pause short.
    pollfd p{STDOUT_FILENO, 0, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n > 0 && (p.revents & (POLLHUP | POLLERR))) return true;
    // Poll failed or reported something other than a lost reader. Sleeping out the remainder keeps
    // the caller's loop from spinning.
    if (n != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::max<std::int64_t>(0, end - posix_compat::monotonicMs())));
      return false;
    }
    return false;
  }
}

Routed backingOf(string_view home, VerbTarget& target, string_view verb, string_view handle_hint) {
  const string_view typed = target.spelling();
  const HandleTarget& t = target.routed(home);
  // The check is made on the routed name, while the message quotes the word as typed.
  if (!shell_identity::parseBackingGeneration(t.local)) {
    command::fatal(std::string(verb) + " needs a backing id, not a handle: '" + command::terminalSafe(typed) +
                   "'. Use the id `" + std::string(handle_hint) + "` prints");
  }
  return {t.local, t.remote};
}

void expect(const command::TargetExpectation& e, string_view backing, string_view verb) {
  // An expectation that carries no backing id passes.
  if (auto id = e.backingId(); id && *id != backing) {
    command::fatal(std::string(verb) + " expectation does not name the requested backing '" +
                   command::terminalSafe(backing) + "'");
  }
}

}  // namespace kel::backing_observation
