// How an attach ended, and the refusals that journaled deaths and a foreign
// daemon give before a create, and the reports of a failed create.
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "agent/home_agent_broker.h"
#include "agent_gate/home_agent_paths.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "cli/ledger_refusal.h"
#include "cli/cli_verbs.h"
#include "cli/command.h"
#include "cli/exit_codes.h"
#include "cli/attach_verb.h"
#include "cli/owning_daemon.h"
#include "cli/refusal_record.h"
#include "manager/arrangement_journal.h"
#include "state/session_liveness.h"
#include "state/shell_identity.h"

namespace kel::attach_verb {

using owning_daemon::createBuildSkewMessage;
using owning_daemon::daemonBusyMessage;
using owning_daemon::isThisBuild;
using owning_daemon::runningShellBuildSkewMessage;
using owning_daemon::terminalSafe;

namespace {

using std::string_view;
using attach_refusal::GoneProof;

constexpr std::int64_t kSilenceWindowMs = 2000;
constexpr std::int64_t kSilenceProbeMaxMs = 1000;
constexpr std::uint32_t kDeathWaitMs = 2000;
constexpr std::uint32_t kPreflightMs = 5000;
constexpr std::size_t kSocketAddressMax = 106;
constexpr auto kOutcomeEndLog = log::scoped("libkel");

std::optional<session_liveness::JournaledDeath> waitDeath(string_view socket_dir, string_view name) {
  auto death = session_liveness::waitForJournaledDeath(socket_dir, name, kDeathWaitMs);
  if (!death) command::fatalFailed("death journal wait", death.error());
  return *death;
}

[[noreturn]] void refuseJournaledDeath(string_view name, const std::optional<watch::ExitCode>& code, GoneProof proof,
                                       const attach_refusal::Report& report) {
  if (!code) report.endedBeforeConnectWithoutStatus(name, proof);
  if (code->kind == watch::ExitCode::Kind::signal) report.killedBeforeConnect(name, code->value, proof);
  report.exitedBeforeConnect(name, code->value, proof);
}

// Ends a connected attach as the deaths journal says its shell ended: a
// clean exit returns true (the attach ends 0, silent), any other status or
// a signal prints its line and exits 42. Returns false when the journal
// holds no status for the session by the deadline (none: look once), when
// the session name is no backing id (a reused name proves nothing), or when
// the journal cannot be read (the end is judged as if it held nothing).
bool endAsJournaled(const host_record::Record& host, std::optional<std::int64_t> deadline_ms, string_view name,
                    const attach_refusal::Report& report) {
  if (!shell_identity::parseSplitBackingId(host.session_name)) return false;
  const std::string_view socket_dir = host.cfg->socket_dir;
  const std::int64_t left = deadline_ms ? *deadline_ms - posix_compat::monotonicMs() : 0;
  auto death = left > 0 ? session_liveness::waitForJournaledDeath(socket_dir, host.session_name,
                                                                  static_cast<std::uint32_t>(left))
                        : session_liveness::lookupJournaledDeath(socket_dir, host.session_name);
  if (!death) {
    kOutcomeEndLog.info("attach end: death journal unreadable session={} err={}", host.session_name,
                        errorName(death.error()));
    return false;
  }
  if (!*death || !(*death)->exit_code) return false;
  const watch::ExitCode code = *(*death)->exit_code;
  if (code.kind == watch::ExitCode::Kind::signal) report.shellKilled(name, code.value);
  if (code.value != 0) report.shellExited(name, code.value);
  return true;
}

}  // namespace

void exitForAttachEnd(const host_record::ClientResult& result, std::int64_t ended_ms, string_view name,
                      const host_record::Record& host, const attach_refusal::Report& report) {
  using Kind = host_record::ClientResult::Kind;
  const std::int64_t deadline = ended_ms + kSilenceWindowMs;
  if (result.kind == Kind::switch_session) return;
  if (result.kind != Kind::server_closed) {
    // The attach left on its own; the shell runs on unless it had ended
    // already, which the host journals before it lets go of its socket.
    (void)endAsJournaled(host, std::nullopt, name, report);
    return;
  }
  if (!result.goodbye) {
    if (endAsJournaled(host, std::nullopt, name, report)) return;
    std::int64_t left = deadline - posix_compat::monotonicMs();
    if (left > 0) {
      auto budget = static_cast<std::uint32_t>(std::min(left, kSilenceProbeMaxMs));
      auto probe = session_liveness::probeSocketPathWithConfig(host.socket_path, budget);
      if (probe && *probe == session_state::BackingSocketPresence::reachable) return;
    }
    // A host that stopped answering may be journaling its shell's end.
    if (endAsJournaled(host, deadline, name, report)) return;
    report.closedWithoutReason(name);
  }
  const ipc::Goodbye& g = *result.goodbye;
  switch (g.cause) {
    case ipc::GoodbyeCause::shell_ended:
    case ipc::GoodbyeCause::killed:
      if (g.status) {
        if (g.status->kind == ipc::ShellStatus::Kind::signaled) report.shellKilled(name, g.status->value);
        if (g.status->value != 0) report.shellExited(name, g.status->value);
      }
      return;
    case ipc::GoodbyeCause::detached_all: return;
    case ipc::GoodbyeCause::shutdown: report.shellEndedByDaemonShutdown(name);
    case ipc::GoodbyeCause::output_overflow: report.fellBehind(name);
    case ipc::GoodbyeCause::crowded: report.hostCrowded(name);
  }
}

void exitIfJournaledDeathBeforeConnect(string_view socket_dir, string_view name, const attach_refusal::Report& report) {
  auto death = waitDeath(socket_dir, name);
  if (!death) return;
  exitForJournaledDeath(name, death->exit_code, report);
}

void exitForJournaledDeath(string_view name, const std::optional<watch::ExitCode>& code,
                           const attach_refusal::Report& report) {
  if (!shell_identity::parseSplitBackingId(name)) report.nameReused(name);
  if (code && code->kind == watch::ExitCode::Kind::code && code->value == 0) report.refuseShellExitedClean();
  refuseJournaledDeath(name, code, GoneProof::journaled_death_at_check, report);
}

void exitIfJournaledDeathAtConnect(string_view socket_dir, string_view name, const attach_refusal::Report& report) {
  auto death = waitDeath(socket_dir, name);
  if (!death || !shell_identity::parseSplitBackingId(name)) return;
  if (death->exit_code && death->exit_code->kind == watch::ExitCode::Kind::code && death->exit_code->value == 0) return;
  refuseJournaledDeath(name, death->exit_code, GoneProof::journaled_death_at_connect, report);
}

std::string sessionNameTooLongMessage(std::size_t name_length, string_view socket_dir) {
  constexpr std::size_t kBuffer = 512;
  if (socket_dir.size() + 1 > kSocketAddressMax) {
    std::string s = "socket directory path is too long (\"" + std::string(socket_dir) + "\")";
    return s.size() > kBuffer ? "socket directory path is too long" : s;
  }
  std::string s = "session name is too long (" + std::to_string(name_length) + " bytes, max " +
                  std::to_string(kSocketAddressMax - socket_dir.size()) + " for socket directory \"" +
                  std::string(socket_dir) + "\")";
  return s.size() > kBuffer ? "session name is too long" : s;
}

Result<void> refuseCreateAgainstForeignBuild(string_view home, shell_rpc::RefusalToken& reason_out) {
  std::string sock = std::string(home) + "/kel.sock";
  struct stat st{};
  if (::lstat(sock.c_str(), &st) != 0) return {};
  auto client = rpc_client::RpcClient::connectUnixAnswered(sock, kPreflightMs, kPreflightMs,
                                                           rpc_client::ReadBudget::millis(kPreflightMs));
  if (!client) {
    if (client.error() == Error::ServerBusy) {
      reason_out.set(errorName(Error::ServerBusy));
      return fail(Error::DaemonBusy);
    }
    return {};
  }
  std::string commit(client->peerGitSha());
  client->close();
  if (!isThisBuild(commit)) {
    reason_out.set(commit);
    return fail(Error::DaemonBuildSkew);
  }
  return {};
}

void fatalReleasedReservation(string_view name) { command::fatal(releasedReservationSentence(name)); }

}  // namespace kel::attach_verb

namespace kel::attach_verb {

namespace {

constexpr auto kOutcomeLog = log::scoped("libkel");

// A materialization refused for these reasons has its workload reclaimed,
// so nothing runs.
bool reclaimsWorkload(Error e) {
  return e == Error::ShellSlotNotFound || e == Error::ShellMaterializeEpochChanged ||
         e == Error::ShellMaterializeUnproven || e == Error::ShellSlotReleaseTokenMismatch ||
         e == Error::InvalidShellSlot;
}

}  // namespace

int reportCreateAttachFailure(string_view home, string_view name, Error error, bool started) {
  auto journal = arrangement_journal::ArrangementJournal::init(home, std::nullopt);
  journal.append({arrangement_journal::Operation::materialize_failed, name, errorName(error)});
  return started && !reclaimsWorkload(error) ? 44 : 1;
}

std::string toldBusyMessage(string_view home, string_view name, bool started) {
  std::string said = daemonBusyMessage(home, name, started);
  // A name too long for the message gives the short form, which does not
  // say whether anything started: only the long one is the whole failure.
  if (!started && said != daemonBusyMessage(home, name, true)) {
    refusal_record::tell({refusal_record::Kind::busy_before_start, Error::DaemonBusy, std::string(name)});
  }
  return said;
}

void fatalCreateDaemonBusy(string_view home, string_view name) {
  const int code = reportCreateAttachFailure(home, name, Error::DaemonBusy, false);
  command::fatalWithExitCode(code, toldBusyMessage(home, name, false));
}

void fatalCreateBuildSkew(string_view home, string_view name, string_view commit,
                          const owning_daemon::DaemonThere& there) {
  const int code = reportCreateAttachFailure(home, name, Error::DaemonBuildSkew, false);
  command::fatalWithExitCode(code, createBuildSkewMessage(home, name, commit, there));
}

namespace {

// A refusal of a file of this home that stopped the create, told as the
// attach tells them.
[[noreturn]] void fatalNamingFile(const CreateContext& ctx, const name_refusal::Refusal& refused) {
  command::fatal(cli_verbs::toldLine(terminalSafe(refused.sentence()), refused, ctx.telling));
}

}  // namespace

void renderCreateFailure(const CreateContext& ctx, const CreateStageFailure& failure) {
  const CreateStage stage = failure.stage;
  const Error error = failure.error;
  const std::string name = ctx.backing;
  const std::string err(errorName(error));
  if (error == Error::ShellLogUnavailable && ctx.daemon != nullptr && ctx.cfg != nullptr) {
    // The host ended before its shell could run: nothing was started, and
    // the directory is what the user must mend.
    if (stage == CreateStage::spawn_outcome_unknown) (void)reportCreateAttachFailure(ctx.home, name, error, true);
    const Error cause = ctx.daemon->log_refusal.value_or(Error::Unexpected);
    refusal_record::tell({refusal_record::Kind::shell_log, cause, ctx.cfg->log_dir});
    // A client on another host words it from its fields, naming this host.
    fatalNamingFile(ctx, shellLogRefusal(ctx.cfg->log_dir, cause));
  }
  if (error == Error::LocalAdmissionCapacity) {
    (void)reportCreateAttachFailure(ctx.home, name, error, false);
    command::fatal("the home broker refused the birth of '" + name + "': all " +
                   std::to_string(home_agent_broker::kLocals) + " places of its route socket " +
                   terminalSafe(home_agent_paths::route(ctx.home).value_or(home_agent_paths::directory(ctx.home) + "/r.sock")) +
                   " are held by connections it is answering, so nothing was started; try again");
  }
  switch (stage) {
    case CreateStage::preflight:
    case CreateStage::ensure:
    case CreateStage::materialize:
    case CreateStage::materialize_journal: {
      const bool started = stage == CreateStage::materialize || stage == CreateStage::materialize_journal;
      std::string reason = terminalSafe(ctx.materialize_reason.slice());
      if (stage == CreateStage::materialize && error == Error::ShellSlotNotFound) {
        kOutcomeLog.warn("materialize refused backing={} err=ShellSlotNotFound token={}", name, reason);
      }
      const int code = reportCreateAttachFailure(ctx.home, name, error, started);
      if (error == Error::DaemonBusy) command::fatalWithExitCode(code, toldBusyMessage(ctx.home, name, started));
      if (error == Error::DaemonBuildSkew) {
        // A client on another host runs this attach: the daemon is replaced
        // on this host, through that client's ssh.
        const owning_daemon::DaemonThere there{ctx.host_qualifier, ctx.reach};
        if (stage == CreateStage::preflight) {
          command::fatalWithExitCode(code, createBuildSkewMessage(ctx.home, name, reason, there));
        }
        command::fatalWithExitCode(code, runningShellBuildSkewMessage(ctx.home, name, reason, there));
      }
      command::fatalWithExitCode(code, started ? "shell slot materialization failed: " + err
                                               : "shell creation failed: " + err);
    }
    case CreateStage::ensure_session:
      // Every failure of this stage comes before a host could start (the
      // claim's connection among them): a daemon that stayed busy through
      // the wait is a busy daemon, and nothing was started.
      if (owning_daemon::daemonStayedBusy(error)) {
        const int code = reportCreateAttachFailure(ctx.home, name, Error::DaemonBusy, false);
        command::fatalWithExitCode(code, toldBusyMessage(ctx.home, name, false));
      }
      [[fallthrough]];
    case CreateStage::connect:
      if (error == Error::ShellBirthNoEffect && ctx.daemon != nullptr && ctx.daemon->birth_refusal) {
        // A client on another host words it from its fields, naming this host.
        if (auto found = birth_ledger::decodeRefusal(*ctx.daemon->birth_refusal)) {
          refusal_record::tell({refusal_record::Kind::ledger, error, {}});
          command::fatal(ledger_refusal::toldLine(*found, ctx.telling));
        }
      }
      // What lay at a name of the home stopped the start before its host
      // was forked: the sentence naming it is the whole failure.
      if (error == Error::ShellBirthNoEffect && ctx.daemon != nullptr && ctx.daemon->start_refusal) {
        cli_verbs::fatalIfNamed("", *ctx.daemon->start_refusal, ctx.telling);
      }
      command::fatalFailed("attach", error);
    case CreateStage::journal: command::fatalFailed("death journal wait", error);
    case CreateStage::proof: command::fatalFailed("backing proof", error);
    case CreateStage::spawn_outcome_unknown:
      (void)reportCreateAttachFailure(ctx.home, name, error, true);
      command::fatalWithExitCode(44, "materialization outcome unknown for '" + name + "' (" + err +
                                         "); retry this identity");
    case CreateStage::probe: fatalNoCreateBackingProbe(ctx.home, error, name, ctx.report);
    case CreateStage::mint_outcome_unknown:
      command::fatalWithExitCode(exit_codes::kMaterializationRetry, "creation outcome unknown for " + name + "; retry this identity");
    case CreateStage::mint_refused:
      if (failure.reservation_released) refusal_record::tell({refusal_record::Kind::mint_refused, error, name});
      command::fatalWithExitCode(exit_codes::kMintRefused, mintRefusedSentence(name, failure.reservation_released));
  }
  command::fatalFailed("shell creation", error);
}

std::string mintRefusedSentence(std::string_view name, bool reservation_released) {
  return "mint refused for " + std::string(name) + (reservation_released ? " (reservation released, mint-refusal-v1)" : "");
}

name_refusal::Refusal shellLogRefusal(std::string_view dir, Error cause) {
  using State = name_refusal::LogsState;
  const std::string path(dir);
  struct stat st{};
  State state = State::unwritable;
  if (::lstat(path.c_str(), &st) != 0) {
    state = State::missing;
  } else if (!S_ISDIR(st.st_mode)) {
    state = State::not_directory;
  } else if (st.st_uid != ::geteuid()) {
    state = State::foreign;
  } else if ((st.st_mode & S_IRWXU) != S_IRWXU) {
    state = State::closed;
  }
  return name_refusal::atLogs(dir, cause, state);
}

std::string shellLogRefusalSentence(std::string_view dir, Error cause) {
  return terminalSafe(shellLogRefusal(dir, cause).sentence());
}

std::string releasedReservationSentence(std::string_view name) {
  return "reservation released: shell '" + terminalSafe(name) +
         "' was reserved but never started, and this home's daemon has since released it; nothing was "
         "created. Start a new shell with: kel new";
}

std::string insideItselfSentence(std::string_view name, std::string_view backing) {
  return "attach refused: this terminal is inside shell '" + terminalSafe(name) + "' (" + terminalSafe(backing) +
         ") itself, and attaching a shell inside itself feeds its screen back into it without end. Attach from a "
         "terminal outside it; the shell was left as it was";
}

}  // namespace kel::attach_verb
