// `kel watch [<host>/]<backing-id> --until S` on this host: the backing
// observed as `wait` observes it (backing_observation.h) and, while it lives,
// the workload's lifecycle from the attention store and from the program
// status the daemon's broker holds (shell_program.h). `--all --json` is the
// stream of every shell's changes (watch_verb_all.cpp).
//
// Client process, main thread.
#include "cli/watch_verb.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "attention/attention.h"
#include "base/errno_error.h"
#include "base/io_ctx.h"
#include "base/kel_home.h"
#include "base/strict_json.h"
#include "cli/backing_observation.h"
#include "cli/cli_verbs.h"
#include "cli/remote_runner.h"
#include "cli/command.h"
#include "cli/shell_program.h"

namespace kel::watch_verb {

using backing_observation::backingOf;
using backing_observation::expect;
using backing_observation::kFirstIntervalMs;
using backing_observation::kIntervalMaxMs;
using backing_observation::Observation;
using backing_observation::observeBackingOrDeath;
using backing_observation::pauseUnlessObserverGone;
using backing_observation::Routed;
using remote_runner::RemoteHandle;
using remote_runner::runRemoteWatch;
using cli_verbs::VerbTarget;
using shell_program::combineProgramLifecycle;
using shell_program::ProgramObservation;
using shell_program::readOwnProgram;
using shell_program::samePath;
using std::string_view;

namespace {

constexpr std::uint32_t kProgramBudgetMs = 1000;

[[noreturn]] void printWatch(string_view backing, string_view state, std::int64_t at_ms, bool timeout) {
  std::string line = "{\"backing_id\":";
  strict_json::writeString(line, backing, strict_json::string_policy::kNoDel);
  line += ",\"state\":\"" + std::string(state) + "\",\"at_ms\":" + std::to_string(at_ms) +
          ",\"timeout\":" + (timeout ? "true" : "false") + "}\n";
  std::size_t done = 0;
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

bool isWatchState(string_view s) { return s == "done" || s == "blocked" || s == "gone" || s == "exited"; }

struct Seen {
  string_view state;
  std::int64_t at_ms = 0;
};

// The workload's lifecycle: the attention store's slots and the program
// status the daemon holds.
Seen lifecycleState(string_view home, string_view observing, string_view backing, std::int64_t deadline) {
  auto attention_home = kel_home::resolveAttentionHome();
  const bool elsewhere = attention_home && !samePath(*attention_home, observing);
  attention::StoredLifecycle stored = attention::readStoredLifecycle(elsewhere ? *attention_home : observing, backing);
  (void)home;
  const std::int64_t left = std::clamp<std::int64_t>(deadline - io_ctx::systemClock().wallMs(), 0, kProgramBudgetMs);
  const ProgramObservation program = readOwnProgram(observing, backing, static_cast<std::uint32_t>(left));
  auto r = attention::resolved(stored);
  const auto* e = std::get_if<attention::Lifecycle>(&r);
  const bool stored_blocked = e && e->state == attention::State::blocked;
  if (program.kind != ProgramObservation::Kind::legacy && !stored_blocked) {
    stored = combineProgramLifecycle(stored, program);
    r = attention::resolved(stored);
    e = std::get_if<attention::Lifecycle>(&r);
  }
  if (!e) return Seen{"working", io_ctx::systemClock().wallMs()};
  string_view state = "working";
  if (e->state == attention::State::blocked) state = "blocked";
  else if (e->state == attention::State::done) state = "done";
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
  if (routed.remote) runRemoteWatch(home, RemoteHandle{*routed.remote, backing, std::string(typed)}, until, args.timeout_s.value_or(60));
  const std::int64_t start = io_ctx::systemClock().wallMs();
  const std::int64_t deadline = start + static_cast<std::int64_t>(args.timeout_s.value_or(60)) * 1000;
  if (io_ctx::systemClock().wallMs() >= deadline) printWatch(backing, "working", io_ctx::systemClock().wallMs(), true);

  // The observing home: this one, or the attention home when this home has
  // no daemon or no such backing and that one does.
  std::string observing(home);
  if (auto attention_home = kel_home::resolveAttentionHome(); attention_home && *attention_home != home) {
    auto first = observeBackingOrDeath(home, backing, deadline);
    if (!first && (first.error() == Error::FileNotFound || first.error() == Error::ConnectionRefused ||
                   first.error() == Error::ShellHandleNotFound)) {
      if (observeBackingOrDeath(*attention_home, backing, deadline)) observing = *attention_home;
    }
  }

  // On a host, a client's terminal shows these words unread: they name
  // this host and type their remedies as that client would.
  const cli_verbs::RefusalTelling telling = cli_verbs::tellingHere(args.local_only);
  std::int64_t interval = kFirstIntervalMs;
  for (;;) {
    auto seen = observeBackingOrDeath(observing, backing, deadline);
    const std::int64_t now = io_ctx::systemClock().wallMs();
    Seen s{"unknown", now};
    if (!seen) {
      if (seen.error() == Error::ShellHandleNotFound) {
        command::fatal(cli_verbs::toldThere(cli_verbs::noShellOnThisHostSentence(typed), telling));
      }
      // What lies at a name the watch reads stops it naming that file: it
      // would meet it at every look until its deadline.
      cli_verbs::fatalIfNamed("watch failed: ", seen.error(), telling);
    } else {
      switch (seen->kind) {
        case Observation::Kind::exited:
        case Observation::Kind::exit_unrecorded: s.state = until == "exited" ? "exited" : "gone"; break;
        case Observation::Kind::gone:
        case Observation::Kind::retired: s.state = "gone"; break;
        case Observation::Kind::unknown: break;
        case Observation::Kind::live:
        case Observation::Kind::login_shell:
          if (until == "gone" || until == "exited") s.state = "working";
          else s = lifecycleState(home, observing, backing, deadline);
          break;
      }
    }
    if (io_ctx::systemClock().wallMs() >= deadline) printWatch(backing, s.state, s.at_ms, true);
    // A lifecycle from an earlier whole second than the watch's start is
    // older than the watch and never ends it.
    if (s.state == until && s.at_ms + 999 >= start) printWatch(backing, s.state, s.at_ms, false);
    if (pauseUnlessObserverGone(std::min(interval, deadline - io_ctx::systemClock().wallMs()))) ::_exit(141);
    interval = std::min(interval * 2, kIntervalMaxMs);
    if (io_ctx::systemClock().wallMs() >= deadline) printWatch(backing, s.state, s.at_ms, true);
  }
}

}  // namespace kel::watch_verb
