// `kel wait [<host>/]<backing-id>`: observes the backing until its task
// exits and exits with its status (backing_observation.h); a backing on
// another host is waited for by that host's own `wait`.
//
// Client process, main thread.
#include "cli/wait_verb.h"

#include <algorithm>
#include <string>

#include "base/io_ctx.h"
#include "cli/backing_observation.h"
#include "cli/cli_verbs.h"
#include "cli/owning_daemon.h"
#include "cli/remote_runner.h"

namespace kel::wait_verb {

using backing_observation::backingOf;
using backing_observation::expect;
using backing_observation::journaledDeath;
using backing_observation::kFirstIntervalMs;
using backing_observation::kIntervalMaxMs;
using backing_observation::Observation;
using backing_observation::observeBackingOrDeath;
using backing_observation::pauseUnlessObserverGone;
using backing_observation::Routed;
using cli_verbs::fatalNoShellOnThisHost;
using remote_runner::RemoteHandle;
using remote_runner::runRemoteWait;
using cli_verbs::VerbTarget;
using std::string_view;

namespace {

constexpr std::int64_t kGoneSettleMs = 2000;

}  // namespace

void runWait(string_view home, const command::WaitArgs& args, VerbTarget& target) {
  if (!args.backing) command::fatal("missing backing id. Usage: kel wait [<host>/]<backing-id> [--timeout S]");
  const Routed routed = backingOf(home, target, "wait", "kel new --no-attach --exec -- <argv>");
  const std::string& backing = routed.backing;
  const std::uint32_t timeout = args.timeout_s.value_or(600);
  expect(args.expect_backing, backing, "wait");
  if (routed.remote) runRemoteWait(home, RemoteHandle{*routed.remote, backing, std::string(*args.backing)}, timeout);
  // Every outcome names the shell by its name on this machine, the
  // qualifier that routed here left out.
  const std::string shown = command::terminalSafe(backing);
  const std::string timed_out = "wait timed out after " + std::to_string(timeout) + "s: ";
  const std::int64_t deadline = io_ctx::systemClock().wallMs() + static_cast<std::int64_t>(timeout) * 1000;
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
  std::optional<std::int64_t> gone_since;
  std::optional<Error> last_error;
  std::int64_t unanswered_since = 0;  // monotonic: the ask that began the errors
  auto finishAtDeadline = [&]() {
    if (gone_since)
      command::fatalWithExitCode(42, "backing gone: " + shown + " is no longer running, so its exit code is unavailable");
    if (last_error) {
      owning_daemon::tellIfUnanswered(home, "wait", *last_error, unanswered_since, cli_verbs::relayedHere(args.local_only));
      command::fatalWithExitCode(3, timed_out + "the daemon that owns " + shown + " did not answer (" +
                                        std::string(errorName(*last_error)) + "), so its exit receipt could not be read");
    }
    command::fatalWithExitCode(3, timed_out + shown + " has not exited");
  };
  for (;;) {
    const std::int64_t asked_ms = io_ctx::systemClock().monotonicMs();
    auto seen = observeBackingOrDeath(home, backing, deadline);
    if (seen) {
      last_error.reset();
      switch (seen->kind) {
        case Observation::Kind::exited: ::_exit(seen->code);
        case Observation::Kind::exit_unrecorded:
          command::fatalWithExitCode(42, "backing gone: " + shown + " ended, but its exit code was not recorded");
        case Observation::Kind::login_shell:
          command::fatal(loginShellSentence(shown));
        case Observation::Kind::retired:
          command::fatalWithExitCode(42, "backing gone: " + shown + " is no longer running, so its exit code is unavailable");
        case Observation::Kind::gone:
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
      // What lies at a name of the home the wait reads is not waited out:
      // it is told at once, naming it.
      cli_verbs::fatalIfNamed("wait failed: ", seen.error(), cli_verbs::relayedHere(args.local_only));
      if (!last_error) unanswered_since = asked_ms;
      last_error = seen.error().error;
      gone_since.reset();
    }
    if (io_ctx::systemClock().wallMs() >= deadline) finishAtDeadline();
    if (pauseUnlessObserverGone(std::min(interval, deadline - io_ctx::systemClock().wallMs()))) ::_exit(141);
    interval = std::min(interval * 2, kIntervalMaxMs);
    if (io_ctx::systemClock().wallMs() >= deadline) finishAtDeadline();
  }
}

std::string loginShellSentence(std::string_view shown) {
  return "wait refused: " + std::string(shown) +
         " runs a login shell, not a task, so there is no exit to wait for. Mint a task with 'kel new --no-attach "
         "--exec -- <argv>'";
}

}  // namespace kel::wait_verb
