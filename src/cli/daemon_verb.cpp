/*
 * Runs one action on the home this process resolves: starting its daemon, stopping it, checking
 * its state or publishing an uploaded launcher. run() goes through fixed steps first: it consumes
 * the terminfo variable, answers a help request, compares `--home` with the resolved home and asks
 * for admission, so a refused home never reaches the action switch. The helpers return their
 * errors, and run() turns them into a message and an exit, preferring a sentence that names the
 * file in the way over the bare error name. The home check reports through its exit status instead
 * of returning.
 */
#include "cli/daemon_verb.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "base/build_hash.h"
#include "base/env_vars.h"
#include "base/fs_compat.h"
#include "base/home_admission.h"
#include "base/io_ctx.h"
#include "base/kel_home.h"
#include "base/keld_launcher.h"
#include "base/log.h"
#include "base/name_refusal.h"
#include "base/posix_compat.h"
#include "base/private_file.h"
#include "cli/cli_verbs.h"
#include "cli/io_bridge.h"
#include "daemon/daemon.h"
#include "daemon/daemon_build_order.h"
#include "remote/deploy.h"
#include "ssh/devivad_terminfo.h"
#include "ssh/machine_name.h"
#include "state/epoch.h"
#include "state/session_state.h"

namespace kel::daemon_verb {
namespace {

using std::string;
using std::string_view;

string sourceWord() { return kel_home::homeSource() == kel_home::HomeSource::kel_home_env ? "KEL_HOME" : "default"; }

string foreignHomeSentence(string_view home) {
  // The verdict is worked out again here because the error alone does not carry the found and
  // written schema versions. If it cannot be read, or is no longer a refusal, the general wording
  // below is used.
  auto verdict = daemon::schemaVerdict(home, daemon::SchemaAuthority::deployed);
  if (verdict && verdict->kind == daemon::SchemaVerdict::Kind::refuse) {
    // The home's machine name (its record, else this system's name); the
    // sentence names it generically when neither is known.
    const string machine = machine_name::homeMachineName(home);
    return session_state::foreignSchemaUpgradeMessage(machine, verdict->found, verdict->writes);
  }
  return "this start declared no claim on the machine that owns this home (--foreign-home), and only a start "
         "that does may upgrade its session state. Start Kel on the machine that owns this home, then retry.";
}

void budgetCheck(const command::DaemonArgs& a) {
  // A budget out of range arrives as raw text instead of failing the parse. Only the two starting
  // actions call this, so the other actions ignore it.
  if (!a.invalid_budget_raw) return;
  const string_view option = keld_launcher::kBudgetOption.substr(0, keld_launcher::kBudgetOption.size() - 1);
  command::fatalWithExitCode(2, string(option) + " out of range " + keld_launcher::budgetRangeText() + ": " +
                                    string(*a.invalid_budget_raw));
}

// A stage lies directly in <home>/bin and is named ".keld.<…>.tmp".
bool isLauncherStage(const string& home, string_view stage) {
  // The directory is compared as text. For the home `/h`, `/h/bin/.keld.42.tmp` passes, while
  // `/h/bin/sub/.keld.42.tmp` fails because its directory is `/h/bin/sub`.
  auto slash = stage.rfind('/');
  if (slash == string_view::npos || stage.substr(0, slash) != home + "/bin") return false;
  string_view name = stage.substr(slash + 1);
  return name.size() >= 6 && name.starts_with(".keld.") && name.ends_with(".tmp");
}

// Proves an uploaded stage by hashing it and publishes it as the home's
// launcher; a well-named stage is deleted whatever happens to it. A refusal
// names what lies at the launcher's name.
name_refusal::Refused<void> publishLauncher(const home_admission::AdmittedHome& home, string_view stage_view) {
  const string stage(stage_view);
  // Has to come before everything else: the cleanup below deletes the path it was given, so a path
  // that is not a stage must leave here untouched.
  if (!isLauncherStage(home.path(), stage)) return fail(Error::InvalidLauncherStage);
  const std::int64_t deadline = io_ctx::systemClock().wallMs() + 7000;
  // The work sits in a lambda so that an early return from KEL_TRY leaves only the lambda, and the
  // deletion below runs on failure as well as on success.
  auto published = [&]() -> name_refusal::Refused<void> {
    fs_compat::File file(KEL_TRY(private_file::openOwnedAt(AT_FDCWD, stage.c_str(), O_RDONLY)));
    auto exe = KEL_TRY(build_hash::Executable::fromOwnedFile(std::move(file), UINT64_C(1) << 32, deadline));
    // The lock is passed as a callback, so the publishing code chooses when to take it and with
    // what deadline. The shared_ptr<void> hides the lock's type and holds it until the last copy
    // is gone.
    deploy::LockTaker take_lock = [&](std::int64_t lock_deadline) -> Result<std::shared_ptr<void>> {
      auto lock = KEL_TRY_DROP_PATH(daemon_build_order::Lock::acquire(home.path(), lock_deadline));
      return std::shared_ptr<void>(std::make_shared<daemon_build_order::Lock>(std::move(lock)));
    };
    KEL_TRY(deploy::publishProvenLauncher(home, stage, deploy::LauncherSource::uploaded_stage, exe, take_lock));
    return {};
  }();
  // A stage that is already gone counts as cleaned up. Other failures are logged and do not change
  // the result of the publishing.
  if (auto removed = fs_compat::deleteFileAbsolute(stage); !removed && removed.error() != Error::FileNotFound) {
    log::scoped("deploy").warn("launcher stage cleanup {}: {}", stage, errorName(removed.error()));
  }
  return published;
}

}  // namespace

void runHelp(std::int64_t started_ms) {
  command::DaemonArgs help;
  help.show_help = true;
  run(help, started_ms);
}

void run(const command::DaemonArgs& a, std::int64_t started_ms) {
  using Action = command::DaemonArgs::Action;
  string home = cli_verbs::resolveKelHomeOrFatal();

  std::optional<string_view> prep = io_bridge::env(env_vars::Var::KEL_PREPARE_TERMINFO);
  // Read before the variable is dropped below, since the view may point into the environment. Only
  // the exact value `1` asks for the preparation.
  bool prepare = prep && *prep == "1";
  if (prep) {
    string_view names[] = {env_vars::name(env_vars::Var::KEL_PREPARE_TERMINFO)};
    // Dropped whatever its value, and before any action, so that a daemon launched from here does
    // not inherit it.
    if (auto dropped = io_ctx::dropEnvironNames(names); !dropped) {
      command::fatalWithError("cannot consume preparation context", dropped.error());
    }
  }

  if (a.show_help) {
    command::printCommandHelp("daemon");
    return;
  }
  // `--home` asserts a home and does not choose one: a path that differs from the resolved one as
  // text stops the run.
  if (a.home && *a.home != home) {
    command::fatal("--home " + command::terminalSafe(*a.home) + " is not the home this process resolved: " +
                   command::terminalSafe(home) + " (from " +
                   sourceWord() + "). Nothing was done.");
  }
  auto admitted = home_admission::resolve(io_bridge::env(env_vars::Var::KEL_HOME));
  if (!admitted) {
    command::fatal("non-release Kel refuses this home: use an absolute isolated KEL_HOME outside the account's "
                   ".kel, or use the release app (" + string(errorName(admitted.error())) + ")");
  }
  auto authority = a.foreign_home ? daemon::SchemaAuthority::deployed : daemon::SchemaAuthority::owner;

  switch (a.action.value_or(Action::ensure)) {
    case Action::ensure: {
      budgetCheck(a);
      build_order::Refusal refusal;
      auto ensured = daemon::ensureWithContext(home, a.budget_ms, authority, &refusal);
      if (!ensured) {
        // The build-order refusal is tried first, then the file in the way, then the schema
        // upgrade, and the bare error name only when none of these explains the failure.
        if (refusal.len > 0) command::fatal("daemon ensure: " + string(refusal.message()));
        // A file of the home that is not kel's to use stopped the start (here
        // or in the daemon it launched): the sentence names it.
        if (const string note = ensured.error().sentence(); !note.empty()) command::fatal("daemon ensure: " + note);
        if (ensured.error() == Error::ForeignHomeSchemaUpgrade) {
          command::fatal("daemon ensure: " + foreignHomeSentence(home) + " (" + string(errorName(ensured.error())) +
                         ")");
        }
        command::fatalWithError("daemon ensure", name_refusal::dropPath(ensured.error()));
      }
      // The limit counts from the start of the process, not from here. With started_ms at 1000 and
      // no budget it is 16000, however much of that the ensure has used.
      if (prepare) devivad_terminfo::prepare(home, started_ms + a.budget_ms.value_or(15000));
      return;
    }
    case Action::start_if_absent: {
      budgetCheck(a);
      auto started = daemon::startIfAbsent(home, a.budget_ms.value_or(10000));
      if (!started) {
        // A file of the home that is not kel's to use stopped the start: the
        // sentence names it.
        if (const string note = started.error().sentence(); !note.empty()) {
          command::fatal("daemon start-if-absent: " + note);
        }
        command::fatalWithError("daemon start-if-absent", name_refusal::dropPath(started.error()));
      }
      string_view word = *started == daemon::StartOutcome::started ? "started\n" : "existing\n";
      // A short write counts as a failure just like an error, because the caller reads this word
      // as the result.
      if (::write(STDOUT_FILENO, word.data(), word.size()) != static_cast<ssize_t>(word.size())) {
        command::fatalWithError("daemon startup result", Error::BrokenPipe);
      }
      return;
    }
    case Action::stop: {
      string line = "stopping the daemon for " + command::terminalSafe(home) + " (from " + sourceWord() + ")";
      if (line.size() >= 4160) line = "stopping this home's daemon";
      cli_verbs::printLine(line);
      auto stopped = daemon::teardownControlPlane(home);
      // What the stop could not read it tells once, as its own line.
      if (const string note = stopped ? string() : stopped.error().sentence(); !note.empty()) {
        cli_verbs::printErrLine("kel: " + note);
      }
      if (stopped) {
        for (const auto& unread : stopped->unread) cli_verbs::printErrLine("kel: " + unread.sentence());
      }
      if (!stopped) command::fatalFailed("daemon stop", name_refusal::dropPath(stopped.error()));
      // The stop itself succeeded, but another daemon now serves the home. It is left alone, and
      // exit code 3 sets this case apart.
      if (stopped->successor) {
        command::fatalWithExitCode(3, "daemon stop incomplete: successor pid " + std::to_string(*stopped->successor) +
                                          " is serving " + command::terminalSafe(home) + "; left running (" +
                                          string(errorName(Error::ControlPlaneReplaced)) + ")");
      }
      return;
    }
    case Action::check_home: {
      if (a.foreign_home) {
        auto verdict = daemon::schemaVerdict(home, daemon::SchemaAuthority::deployed);
        if (!verdict) ::_exit(1);
        if (verdict->kind == daemon::SchemaVerdict::Kind::refuse) {
          // Written straight to the descriptor, since _exit flushes no stdio buffers.
          io_bridge::writeAll(STDERR_FILENO, foreignHomeSentence(home) + "\n");
          ::_exit(1);
        }
      }
      if (!session_state::readDaemonState(home)) ::_exit(1);
      if (!epoch::checkJournalReadable(home)) ::_exit(1);
      ::_exit(0);
    }
    case Action::publish_launcher:
      if (auto published = publishLauncher(*admitted, a.publish_from); !published) {
        // What lies at the launcher's name is told as the sentence naming it.
        if (const std::string said = published.error().sentence(); !said.empty()) {
          command::fatal(command::terminalSafe(said));
        }
        command::fatalWithError("daemon publish-launcher", name_refusal::dropPath(published.error()));
      }
      return;
  }
}

// The daemon verb resolves (and may refuse) the home before its help.
void runDaemon(const command::DaemonArgs& args, const command::RunContext& context) {
  run(args, context.process_started_ms);
}

}  // namespace kel::daemon_verb
