#include "cli/main.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent_retained.h"
#include "agent/home_agent_management.h"
#include "base/cabi_bundle_resources.h"
#include "base/home_admission.h"
#include "base/posix_compat.h"
#include "base/text_sanitize.h"
#include "app/app_home.h"
#include "cli/app_verb.h"
#include "cli/cli_verbs.h"
#include "cli/command.h"
#include "cli/exit_codes.h"
#include "cli/io_bridge.h"
#include "cli/verb_readers.h"
#include "cli/verbs.h"
#include "daemon/daemon.h"
#include "daemon/daemon_exec.h"
#include "daemon/watch_hub.h"
#include "host_services/host_services.h"
#include "program/program_resume_exec.h"
#include "push/pair_probe.h"
#include "ssh/launch_diagnostics_launcher.h"
#include "state/session_liveness.h"

namespace kel::main {

std::array<std::string_view, 64> entry_args{};
std::size_t entry_arg_count = 0;

namespace {

using std::string_view;

command::Isolation g_isolation;

[[noreturn]] void exitNow(int code) { _exit(code); }

// Standard error becomes /dev/null: a native attach writes nothing there.
bool beginIsolation() {
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  if (fd != STDERR_FILENO) {
    if (::dup2(fd, STDERR_FILENO) < 0) {
      ::close(fd);
      return false;
    }
    ::close(fd);
  }
  return true;
}

// An ensure continuation may carry only a command that ensures a backend.
bool appEntryAdmitted(command::Words words) {
  if (words.size() > command::kMaxWords) words = words.subspan(0, command::kMaxWords);
  if (!words.empty() && words[0] == command::kNativeAttachWord) return false;
  command::ParseDiagnostics diag;
  auto cmd = command::parseCommand(words, diag);
  if (!cmd) return false;
  switch (cmd->tag()) {
    case command::Tag::up:
    case command::Tag::new_:
      return true;
    case command::Tag::attach:
      return !cmd->as<command::AttachRequest>().no_create;
    case command::Tag::daemon: {
      const auto& d = cmd->as<command::DaemonArgs>();
      return d.action == command::DaemonArgs::Action::ensure && !d.invalid_budget_raw;
    }
    default:
      return false;
  }
}

// The display form of a diagnostic value: unsafe bytes cannot reach the terminal.
std::string displayForm(string_view v) {
  std::string out(v);
  text_sanitize::replaceUnsafeDiagnosticBytes(out);
  return out;
}

void logAgentOptOut() {
  if (!io_bridge::stderrDebug()) return;
  if (io_bridge::env(env_vars::Var::KEL_AGENT) != std::optional<string_view>("none")) return;
  io_bridge::logInfo("agent_socket", "agent selection disabled by KEL_AGENT=none");
}

// The launch-diagnostics reference this process was started with, kept for
// the report of how its command line fared.
std::optional<launch_diagnostics_launcher::Reference> launch_reference;

// KEL_SSH_CONFIG names a file for ssh, which this process, the home daemon's
// owner service and their ssh children each open from a working directory of
// their own: a relative path is made absolute against this process's
// directory before anything reads it, so every reader opens the one file the
// user meant.
void absoluteSshConfig() {
  const auto name = env_vars::name(env_vars::Var::KEL_SSH_CONFIG);
  auto value = io_bridge::env(env_vars::Var::KEL_SSH_CONFIG);
  if (!value || value->empty() || value->front() == '/') return;
  std::string cwd(PATH_MAX, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    command::fatal(std::string(name) + " is the relative path '" + displayForm(*value) +
                   "' and this directory cannot be read to resolve it; give it as an absolute path");
  }
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  std::string absolute = cwd == "/" ? "/" + std::string(*value) : cwd + "/" + std::string(*value);
  if (::setenv(std::string(name).c_str(), absolute.c_str(), 1) != 0) {
    command::fatal("cannot set " + std::string(name) + " to an absolute path");
  }
}

// What every command line but the system's own continuations meets before
// its row: a launch-diagnostics reference never reaches a child process,
// even when it is invalid.
void setUpEnvironment() {
  launch_reference = launch_diagnostics_launcher::consumeReference();
  absoluteSshConfig();
  logAgentOptOut();
}

std::optional<launch_diagnostics_wire::Verb> diagnosedVerb(string_view word) {
  return launch_diagnostics_wire::verbFromName(word);
}

// The observer waiting on this launch, when there is one to tell.
std::optional<launch_diagnostics_launcher::Reporter> launchReporter() {
  if (!launch_reference) return std::nullopt;
  auto home = home_admission::resolve(io_bridge::env(env_vars::Var::KEL_HOME));
  if (!home) return std::nullopt;
  return launch_diagnostics_launcher::Reporter::connect(home->path(), *launch_reference);
}

// Tells the observer that the command line was refused, then fails as usual.
[[noreturn]] void fatalLaunchParseError(std::optional<launch_diagnostics_launcher::Reporter>& reporter,
                                        command::Words all, Error error, const command::ParseDiagnostics& diag) {
  if (reporter && !all.empty()) {
    if (auto verb = diagnosedVerb(all[0])) {
      const bool predates = error == Error::UnknownFlag && diag.token == std::optional<string_view>("--local-only");
      reporter->report(*verb, predates ? launch_diagnostics_wire::Outcome::parser_refused
                                       : launch_diagnostics_wire::Outcome::parser_error);
    }
  }
  reporter.reset();
  command::fatalParseError(error, diag);
}

// The hidden words served from the raw line, in the order the entry once
// matched them; each is a continuation the system itself writes. Each is
// served right after the process's logging is set up, before the grammar, the
// word limit or the bundled resources are looked at: it ends the process, or
// returns the exit status of the verb it ran.
struct Served {
  string_view word;
  int (*serve)(command::Words words, std::int64_t process_started_ms);
};
constexpr Served kServed[] = {
    {command::kProgramResumeWord, serveProgramResume},
    {command::kProgramResumeExecWord, serveProgramResume},
    {daemon_exec::kContinueWord, serveDaemonContinue},
    {command::kAppBackendEnsureWord, serveAppBackend},
    {command::kAppBackendWord, serveAppBackend},
    {command::kNativeAttachWord, serveNativeAttach},
    {command::kLaunchDiagnosticsWord, serveLaunchDiagnostics},
    {command::kHomeAgentTargetWord, serveHomeAgentTarget},
    {command::kPairResolveWord, servePairResolve},
};

const Served* servedWord(string_view word) {
  for (const Served& s : kServed) {
    if (s.word == word) return &s;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  // The supervisor and the exec helper run before anything else, while the
  // shell's resume token is still in the environment; no other kel process
  // keeps it.
  program_resume_exec::maybeDispatchEarly(argc, argv);
  io_bridge::dropEnvironName(env_vars::Var::OSC7577_TOKEN);
  io_bridge::ensureInit();
  io_bridge::setStderrLevelFromEnv();
  const std::int64_t started_ms = posix_compat::monotonicMs();

  static std::vector<std::string> owned;
  static std::vector<string_view> args;
  owned.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
  args.assign(owned.begin(), owned.end());
  command::Words all(args);

  if (!all.empty()) {
    if (const Served* hidden = servedWord(all[0])) return hidden->serve(all, started_ms);
  }
  setUpEnvironment();

  if (auto bundled = cabi_bundle_resources::ensureForThisProcess(); !bundled) {
    switch (bundled.error()) {
      case Error::OutOfMemory: command::fatal("out of memory");
      case Error::PathTooLong: command::fatal("bundled resource path exceeds filesystem path limit");
      case Error::AppResourcesNotADirectory: command::fatal("KEL_APP_RESOURCES is not a directory");
      case Error::MissingMember:
        command::fatal("missing bundled resource: " +
                       std::string(cabi_bundle_resources::lastMissingMember().value_or("")));
      default: command::fatal(errorName(bundled.error()));
    }
  }

  // Every word is parsed: the grammar refuses a line past the limit (send
  // takes all of its words), so nothing typed is dropped.
  entry_arg_count = std::min(all.size(), entry_args.size());
  for (std::size_t i = 0; i < entry_arg_count; ++i) entry_args[i] = all[i];

  auto reporter = launchReporter();
  command::ParseDiagnostics diag;
  if (auto admitted = command::admitWordCount(all, diag); !admitted) {
    fatalLaunchParseError(reporter, all, admitted.error(), diag);
  }
  auto cmd = command::parseCommand(all, diag);
  if (!cmd) fatalLaunchParseError(reporter, all, cmd.error(), diag);
  if (reporter) {
    if (cmd->tag() == command::Tag::attach) {
      reporter->report(launch_diagnostics_wire::Verb::attach, launch_diagnostics_wire::Outcome::session_admitted);
    } else if (cmd->tag() == command::Tag::watch) {
      reporter->report(launch_diagnostics_wire::Verb::watch, launch_diagnostics_wire::Outcome::session_admitted);
    }
    reporter.reset();
  }

  cli_verbs::run(*cmd, started_ms);
  return 0;
}

// ---- the hidden rows ----

int serveProgramResume(command::Words words, std::int64_t) {
  // Served before the rows by program_resume_exec::maybeDispatchEarly; a
  // line that reaches the row runs the same verb.
  auto arg = [&](std::size_t i) { return i < words.size() ? std::optional<string_view>(words[i]) : std::nullopt; };
  if (words[0] == command::kProgramResumeWord) program_resume_exec::runSupervisor(arg(1), arg(2));
  program_resume_exec::runExecHelper(arg(1), arg(2), arg(3));
}

int serveDaemonContinue(command::Words words, std::int64_t) {
  if (words.size() >= 2 && words[1] == "watch-hub") watch_hub::continueServing(words.subspan(2));
  daemon::continueServing(words.subspan(1), host_services::daemonServices(app_verb::mintWordsParser()));
}

int serveAppBackend(command::Words words, std::int64_t) {
  const bool ensure_mode = words[0] == command::kAppBackendEnsureWord;
  if (words.size() < 4) command::fatal("invalid packaged backend continuation");
  command::Words proper = words.subspan(3);
  if (ensure_mode && !appEntryAdmitted(proper)) {
    command::fatal("invalid packaged backend ensure continuation");
  }
  // The packaged backend is never established on this platform.
  constexpr Error kRefusal = Error::AppBackendPlacementMismatch;
  if (!proper.empty() && proper[0] == command::kNativeAttachWord) {
    if (!beginIsolation()) exitNow(exit_codes::kHiddenVerbFailed);
    if (!verb_readers::parseNativeAttach(proper.subspan(1), &g_isolation)) exitNow(exit_codes::kHiddenVerbArguments);
    exitNow(exit_codes::kHiddenVerbFailed);
  }
  const std::string line = app_home::entryErrorLine(io_bridge::env(env_vars::Var::KEL_HOME), kRefusal);
  if (ensure_mode) {
    cli_verbs::printLine(line);
    exitNow(exit_codes::kAppBackendRefused);
  }
  command::fatal(line);
}

int serveNativeAttach(command::Words words, std::int64_t started_ms) {
  if (!beginIsolation()) exitNow(exit_codes::kHiddenVerbFailed);
  auto native = verb_readers::parseNativeAttach(words.subspan(1), &g_isolation);
  if (!native) exitNow(exit_codes::kHiddenVerbArguments);
  setUpEnvironment();
  cli_verbs::run(command::Command{command::Payload{*native}}, started_ms);
  return 0;
}

int serveLaunchDiagnostics(command::Words words, std::int64_t) {
  setUpEnvironment();
  if (words.size() != 1) exitNow(exit_codes::kHiddenVerbFailed);
  if (!launch_diagnostics_launcher::observe()) exitNow(exit_codes::kHiddenVerbFailed);
  exitNow(0);
}

int serveHomeAgentTarget(command::Words words, std::int64_t) {
  setUpEnvironment();
  if (words.size() != 2) exitNow(exit_codes::kHiddenVerbArguments);
  exitNow(home_agent_management::serve(words[1]) == 0 ? 0 : exit_codes::kHiddenVerbFailed);
}

int servePairResolve(command::Words words, std::int64_t) {
  setUpEnvironment();
  exitNow(pair_probe::dispatchPrivate(words));
}

}  // namespace kel::main
