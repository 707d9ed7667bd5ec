// The local deploy road and the local daemon backend: a local entry's
// "deploy" makes sure this home's daemon runs this build, through the
// preparation election, a daemon ensure run from a private copy of the run
// target, verification and the launcher publication.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "base/build_order.h"
#include "base/ensure_lineage.h"
#include "base/fs_compat.h"
#include "base/keld_launcher.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "base/private_file.h"
#include "base/sha256.h"
#include "base/text_sanitize.h"
#include "remote/local_preparation.h"
#include "remote/orchestrator.h"
#include "rpc/shell_escape.h"
#include "state/owned_files.h"
#include "ssh/ssh.h"

namespace kel::orchestrator {
namespace {

constexpr auto kLog = log::scoped("orchestrator");
constexpr auto kPrepLog = log::scoped("local_preparation");
constexpr std::string_view kEnsureFailed = "Couldn't start local kel daemon (ensure failed).";
// A daemon start marks the processes it launches with KEL_ENSURE_DEPTH, and
// such a process starts no daemon of its own: a value left in a user's
// environment stops every start, so the refusal names it.
constexpr std::string_view kEnsureDepthSet =
    "Couldn't run the local daemon start: KEL_ENSURE_DEPTH is set in this environment, which marks a process that "
    "a daemon start launched, and such a process runs no daemon start of its own (every session start runs one). "
    "Unset KEL_ENSURE_DEPTH and run the command again.";
constexpr std::string_view kOutOfFiles =
    "Couldn't start local kel daemon: this process may open no more files ({}). Raise the open-file limit "
    "(`ulimit -n`; 1024 is ample) and run the command again.";

// The refusal of an ensure child that could not be started, when its cause
// is one the user mends: none for the others.
std::optional<std::string> ensureSpawnRefusal(Error cause) {
  if (cause == Error::EnsureDepthExceeded) return std::string(kEnsureDepthSet);
  if (cause == Error::ProcessFdQuotaExceeded || cause == Error::SystemFdQuotaExceeded) {
    // fmt::runtime skips the compile-time check of the format, and one argument is passed, so
    // kOutOfFiles must not gain a second placeholder: formatting would then throw.
    return fmt::format(fmt::runtime(kOutOfFiles), errorName(cause));
  }
  return std::nullopt;
}
// This caps the bytes taken from a child's output for a failure message. It applies before
// escaping, so the finished message can be longer.
constexpr std::size_t kDetailMax = 4180;

// This stands in for an app refusal that arrives with no words, so that the user is never shown an
// empty one.
constexpr std::string_view kAppCannotUse = "No shells were stopped. Kel.app cannot use this Kel home's backend.";
constexpr std::size_t kServedRecordMax = 135;

using Phase = phase_timer::Phase;

// Paths, hosts and child output pass through here before they join a trace or failure line, so
// that a newline or escape sequence inside them cannot break the line or drive the terminal.
std::string safe(std::string_view text) { return text_sanitize::escapeControlsForLog(text); }

// The ensure child's lines that name a temporary it could not remove (a
// directory of the home refusing its rename and its removal). Its standard
// error is kept only for the words of a failure, so without these lines told
// here no output would name the file it left.
void tellLeftTemporaries(std::string_view err) {
  // The leading slash ties the match to the start of a file name, so the prefix in the middle of a
  // name does not count.
  const std::string named = "/" + std::string(private_file::kTemporaryPrefix);
  while (!err.empty()) {
    const auto nl = err.find('\n');
    const std::string_view line = err.substr(0, nl);
    // The last line may lack a newline; emptying the view then ends the loop after that line has
    // been looked at.
    err = nl == std::string_view::npos ? std::string_view{} : err.substr(nl + 1);
    if (line.find(named) != std::string_view::npos) traceLine(safe(line));
  }
}

std::string_view termKind(process_compat::Term::Kind kind) {
  switch (kind) {
    case process_compat::Term::Kind::exited: return "exited";
    case process_compat::Term::Kind::signal: return "signal";
    case process_compat::Term::Kind::stopped: return "stopped";
    case process_compat::Term::Kind::unknown: return "unknown";
  }
  return "unknown";
}

// The word a POSIX shell reads back as `text`.
std::optional<std::string> shellQuote(std::string_view text) {
  std::string buffer(text.size() * 5 + 2, '\0');
  auto word = shell_escape::shellEscape(text, buffer);
  if (!word) return std::nullopt;
  return std::string(*word);
}

// The build that last served a home, from its daemon-build-order record:
// none when the record is absent, not a regular file, unreadable or not a
// build.
std::optional<build_order_marker::Build> servedBuild(std::string_view home) {
  const std::string path = std::string(home) + "/daemon-build-order";
  auto opened = private_file::openOwnedAt(AT_FDCWD, path.c_str(), O_RDONLY);
  if (!opened) return std::nullopt;
  const int fd = *opened;
  struct stat st {};
  std::string bytes(kServedRecordMax, '\0');
  std::size_t got = 0;
  // The type is checked on the open descriptor, so the file checked is the file read. A failed
  // read counts as zero bytes and ends as no record.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) got = posix_compat::read(fd, bytes).value_or(0);
  ::close(fd);
  if (got == 0) return std::nullopt;
  // The buffer is cut to the bytes read, or the parser would also see the zero bytes that filled
  // it.
  bytes.resize(got);
  auto build = build_order_marker::parse(bytes);
  if (!build) return std::nullopt;
  return *build;
}

// The refusal of an app backend whose home was last served by a newer
// build: a greater version, or the same version committed or built later.
std::optional<std::string> servedBuildRefusal(const app_home::Backend& backend) {
  auto served = servedBuild(backend.binding.home);
  if (!served) return std::nullopt;
  const auto display = app_home::DisplayPath::init(backend.binding.home);
  // One buffer for each label, so that describing the app's build cannot overwrite the served
  // build's words before both are formatted.
  build_order::LabelBuffer served_buf{}, app_buf{};
  const std::string_view served_label = build_order::describe(*served, served_buf);
  const std::string_view app_label = build_order::describe(backend.build, app_buf);
  const std::string_view served_version = served->versionText();
  if (build_order_marker::Build::versionOrder(*served, backend.build) > 0) {
    return fmt::format(
        "No shells were stopped. Install Kel.app v{} or newer, then open it. Kel home {} was last served by v{}. "
        "This Kel.app is v{}. Build details: last served by {}; this Kel.app is {}.",
        served_version, display.text(), served_version, backend.build.versionText(), served_label, app_label);
  }
  if (build_order_marker::Build::order(*served, backend.build) > 0) {
    return fmt::format(
        "No shells were stopped. Install the build that last served Kel home {}, or a newer one, then open it. "
        "That build is {}. This Kel.app is {}.",
        display.text(), served_label, app_label);
  }
  return std::nullopt;
}

}  // namespace

// The whole road, daemon start and verification included, runs under recovery_mutex, so two
// callers cannot deploy through this orchestrator at the same time.
Result<void> SessionOrchestrator::ensureDeployedWithPhaseLog(phase_timer::PhaseLog* log, Preparation preparation) {
  recovery_mutex.lock();
  auto result = ensureDeployedLocked(log, preparation);
  recovery_mutex.unlock();
  return result;
}

Result<void> SessionOrchestrator::ensureDeployedForAdmission(app_home::Refusal* app_refusal_out) {
  recovery_mutex.lock();
  // The permission is asked under the same lock that covers the deploy, so it is not decided
  // before another holder of the lock has finished. A refusal starts nothing and reads as
  // RpcNotConnected.
  Result<void> result = allowsRecovery() ? ensureDeployedLocked(nullptr, Preparation::skip, app_refusal_out)
                                         : fail(Error::RpcNotConnected);
  recovery_mutex.unlock();
  return result;
}

// The caller must hold recovery_mutex. The home is noted only for a remote target, and only after
// its road succeeded, since the error return above it leaves first.
Result<void> SessionOrchestrator::ensureDeployedLocked(phase_timer::PhaseLog* log, Preparation preparation,
                                                       app_home::Refusal* app_refusal_out) {
  if (is_local) return ensureLocalRoadLocked(log, preparation, app_refusal_out);
  KEL_TRY_VOID(ensureRemoteRoadLocked(log, preparation));
  noteDeployedHome();
  return {};
}

// This only reports where a binary was looked for; it searches nothing itself. An environment
// variable set to an empty value is shown as unset.
void SessionOrchestrator::traceLocalPlatformMiss() {
  traceLine("[kel-deploy] FAIL: no local kel binary to run; searched:");
  auto binary = env_vars::get(env_vars::Var::KEL_BINARY_PATH);
  traceLine(fmt::format("[kel-deploy]   KEL_BINARY_PATH: {}",
                        binary && !binary->empty() ? safe(*binary) : std::string("(unset)")));
  auto resources = env_vars::get(env_vars::Var::KEL_APP_RESOURCES);
  if (resources && !resources->empty()) {
    traceLine(fmt::format("[kel-deploy]   {}", keld_launcher::of(safe(*resources))));
  } else {
    traceLine("[kel-deploy]   KEL_APP_RESOURCES: (unset)");
  }
  auto dir = fs_compat::selfExeDirPath();
  if (dir) {
    traceLine(fmt::format("[kel-deploy]   {}/keld", safe(*dir)));
  } else {
    traceLine("[kel-deploy]   this standalone kel executable");
  }
  traceLine(fmt::format("[kel-deploy]   {}", keld_launcher::of(safe(kel_home))));
}

// Empty details give the bare sentence. Longer ones are cut before they are escaped: of 5000
// bytes, the first 4180 are kept. Cutting after escaping could split an escape in two.
void SessionOrchestrator::recordLocalDaemonStartupFailure(std::string_view details) {
  if (details.empty()) {
    setFailureMessageOwned(std::string(kEnsureFailed), session_start_error::Code::daemon_startup_failed);
    return;
  }
  setFailureMessageOwned(fmt::format("{} Details: {}", kEnsureFailed, safe(details.substr(0, kDetailMax))),
                         session_start_error::Code::daemon_startup_failed);
}

Result<void> SessionOrchestrator::spawnLocalBackend(process_compat::Child& child) {
  // An app backend's executable would be run from the descriptor the app
  // opened, which this platform cannot do: the descriptor is proved usable,
  // and its ensure is never started.
  if (app_backend) {
    // The clone's own error is returned first, so an unusable descriptor is told apart from the
    // refusal of the platform.
    auto proof = app_backend->clone();
    if (!proof) return fail(proof.error());
    return fail(Error::MintBackendChanged);
  }
  return child.spawn();
}

// The order of the cases matters. Exit 0 wins whatever was printed, then comes an app's worded
// refusal, then a foreign schema, then a busy daemon, and the general failure takes the rest. Exit
// 28 without supervised_app has no special meaning here and falls through to the later cases.
Result<void> SessionOrchestrator::handleLocalDaemonEnsureResult(const process_compat::Term& term,
                                                                std::string_view out, std::string_view err,
                                                                bool supervised_app,
                                                                app_home::Refusal* app_refusal_out) {
  if (term == process_compat::Term{process_compat::Term::Kind::exited, 0}) {
    traceLine("[kel-deploy] local daemon ensure ok");
    return {};
  }
  if (supervised_app && term == process_compat::Term{process_compat::Term::Kind::exited, 28}) {
    // The refusal's words come on standard output. Line ends are stripped first, so output of
    // nothing but newlines counts as empty and gets the fallback sentence.
    std::string_view text = out;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (text.empty()) text = kAppCannotUse;
    if (app_refusal_out != nullptr) app_refusal_out->set(Error::AppBackendRefused, text);
    setFailureMessageOwned(std::string(text.substr(0, kDetailMax)), session_start_error::Code::app_backend_refused);
    return fail(Error::AppBackendRefused);
  }
  const std::string_view kSchema = errorName(Error::ForeignHomeSchemaUpgrade);
  // Standard output is searched only when standard error is empty, so an error that was reported
  // is not overruled by ordinary output.
  if (err.find(kSchema) != std::string_view::npos ||
      (err.empty() && out.find(kSchema) != std::string_view::npos)) {
    // This sentence becomes the details of the start failure and is escaped on the way, which is
    // why foreignSchemaUpgradeSentence looks at the bytes of the home before spelling it.
    recordLocalDaemonStartupFailure(foreignSchemaUpgradeSentence(kel_home));
    return fail(Error::DaemonEnsureFailedOnDeploy);
  }
  // The ensure's words go into the start's one failure sentence; the trace
  // names only how the ensure ended.
  traceLine(fmt::format("[kel-deploy] FAIL: local daemon ensure non-zero exit (term=.{{ .{} = {} }})",
                        termKind(term.kind), term.value));
  // A daemon that answered busy through the whole ensure is running: the
  // start failed for want of a worker, not for want of a daemon.
  if (err.find("daemon ensure: " + std::string(errorName(Error::DaemonBusy))) != std::string_view::npos) {
    // No failure message is recorded here; the error code alone carries the busy state to the
    // caller.
    return fail(Error::DaemonBusy);
  }
  recordLocalDaemonStartupFailure(startRefusalSentence(!err.empty() ? err : out, "daemon ensure: "));
  return fail(Error::DaemonEnsureFailedOnDeploy);
}

// Connecting and sleeping happen without recovery_mutex, which is taken only to swap the client
// in, so other users of the lock are not held up for the whole budget. The caller must therefore
// not already hold it.
bool SessionOrchestrator::reconnectLocalClientWithinBudget() {
  const std::int64_t deadline = io_ctx::systemClock().wallMs() + verify_ms;
  std::uint32_t attempts = 0;
  std::optional<Error> last;
  while (io_ctx::systemClock().wallMs() < deadline) {
    auto client = rpc_client::RpcClient::connectUnix(local_sock_path,
                                                     rpc_client::ReadBudget::millis(ssh_pool->budgets.shell_rpc_ms));
    if (client) {
      recovery_mutex.lock();
      // The old client is closed before it is replaced, and the health is reset under its own lock
      // inside recovery_mutex. health_mutex is released again before the snapshot is refreshed.
      if (rpc_client) rpc_client->close();
      health_mutex.lock();
      rpc_health = TunnelHealth{0, std::nullopt, true};
      health_mutex.unlock();
      refreshHealthSnapshot();
      rpc_client = std::move(*client);
      rpc_client_used = true;
      recovery_mutex.unlock();
      // The counter holds failed attempts, so two failures and then a success print attempt 3.
      recovery_text->print(recovery_log::TextLog::Kind::trace, "local RPC reconnected on attempt {}", attempts + 1);
      return true;
    }
    last = client.error();
    io_ctx::sleepMs(100);
    ++attempts;
  }
  // With a budget that has already run out no connect is tried, and the line reads 0 attempts with
  // "none" as the error.
  recovery_text->print(recovery_log::TextLog::Kind::trace, "FAIL: local RPC reconnect after {} attempts err={}",
                       attempts, last ? errorName(*last) : std::string_view("none"));
  return false;
}

// The caller holds recovery_mutex. The binary phase only confirms that there is a run target,
// since nothing is copied to another host. The daemon phase then goes either to the app's backend
// or to the election, where this process joins another start or leads its own.
Result<void> SessionOrchestrator::ensureLocalRoadLocked(phase_timer::PhaseLog* log, Preparation preparation,
                                                        app_home::Refusal* app_refusal_out) {
  const Phases phases{log};
  traceLine(fmt::format("[kel-deploy] local target host={}", safe(host)));
  KEL_TRY_VOID(phases.start(Phase::binary_deploy));
  if (!host_run_target) {
    traceLocalPlatformMiss();
    recordMissingBinaryFailure(RemoteOs::linux, RemoteArch::x86_64);
    KEL_TRY_VOID(phases.failed(Phase::binary_deploy, Error::NoBinaryForArch));
    return fail(Error::NoBinaryForArch);
  }
  // This is set once a run target exists, before any daemon has answered. The earlier failure
  // message is cleared with it, so a later one belongs to this run.
  deployed = true;
  clearFailureMessage();
  phase_timer::PhaseData local_target;
  local_target.reason = "local_target";
  KEL_TRY_VOID(phases.ok(Phase::binary_deploy, local_target));
  KEL_TRY_VOID(phases.start(Phase::daemon_ensure));

  io_ctx::MonotonicMs deadline = io_ctx::MonotonicMs::now().plus(daemon_ensure_ms);
  // An operation deadline on the pool can only shorten the time for the ensure, never extend it.
  if (ssh_pool->operation_deadline) deadline = io_ctx::MonotonicMs::min(deadline, *ssh_pool->operation_deadline);
  // The app's backend takes no part in the election.
  if (app_backend) return ensureAppBackendLocked(log, preparation, deadline, app_refusal_out);

  // The run target, its identity and the bundle it sits in.
  const std::string& target = *host_run_target;
  std::array<std::uint8_t, 32> bundle{};
  constexpr std::string_view kBundleBin = "/Contents/Resources/bin";
  const std::string target_dir = target.substr(0, target.rfind('/'));
  // A target at /Applications/Kel.app/Contents/Resources/bin/keld has a directory ending in the
  // bundle path; dropping the last 4 characters, "/bin", leaves the Resources directory, whose
  // path is hashed. Any other target gets no bundle digest.
  if (target_dir.ends_with(kBundleBin)) {
    bundle = sha256::digest(std::string_view(target_dir).substr(0, target_dir.size() - 4));
  }
  // The file a refusal of what lies at a name is about.
  std::string refused_at = target;
  // refused_at is moved along before each step, so that when one fails the message names the path
  // being worked on: the run target, then the home, then the election's gate. The target is opened
  // before the home is made, so a missing binary creates no directory.
  auto opened = [&]() -> Result<local_preparation::Election> {
    auto source = KEL_TRY(build_hash::openExecutable(target));
    refused_at = kel_home;
    // A home that already exists is the usual case and not an error. A new one is made for its
    // owner alone.
    if (auto made = fs_compat::makeDirAbsolute(kel_home, 0700); !made && made.error() != Error::PathAlreadyExists) {
      return fail(made.error());
    }
    refused_at = local_preparation::Election::gatePath(kel_home);
    return local_preparation::Election::open(kel_home, std::move(source), deadline.value(), bundle,
                                             preparation == Preparation::foreground
                                                 ? local_preparation::Mode::foreground
                                                 : local_preparation::Mode::skip);
  }();
  if (!opened) {
    traceLine(fmt::format("[kel-deploy] local run target admission failed: {}", errorName(opened.error())));
    if (private_file::refusedAsForeign(opened.error())) {
      // Something else lies at the name: retrying cannot help until it is
      // moved aside, so the refusal says which file.
      setFailureMessageOwned(safe(owned_files::foreignNote(refused_at, opened.error())),
                             session_start_error::Code::daemon_startup_failed);
      KEL_TRY_VOID(phases.failed(Phase::daemon_ensure, Error::DaemonEnsureFailedOnDeploy));
      return fail(Error::DaemonEnsureFailedOnDeploy);
    }
    return localEnsureFailed(log, Error::DaemonEnsureFailedOnDeploy,
                             fmt::format("{} ({})", refused_at, errorName(opened.error())));
  }
  local_preparation::Election& election = *opened;

  // Another turn comes only after joining a start whose daemon did not answer while time was left.
  // The election is then run afresh, and this process may become the leader itself.
  for (;;) {
    auto role = election.run();
    if (!role) {
      traceLine(fmt::format("[kel-deploy] local daemon ensure FAILED: {}", errorName(role.error())));
      if (const std::string said = role.error().sentence(); !said.empty()) {
        // Something else lies at the preparation socket's name: the
        // refusal says which, and what to type.
        setFailureMessageOwned(safe(said), session_start_error::Code::daemon_startup_failed);
        KEL_TRY_VOID(phases.failed(Phase::daemon_ensure, Error::DaemonEnsureFailedOnDeploy));
        return fail(Error::DaemonEnsureFailedOnDeploy);
      }
      // An error without a path of its own is reported against the gate path, so the message still
      // names a place to look at.
      const name_refusal::Refusal& met = role.error();
      return localEnsureFailed(log, met.error,
                               fmt::format("the election of this home's starts at {} failed ({})",
                                           met.path.empty() ? local_preparation::Election::gatePath(kel_home)
                                                            : met.path,
                                           errorName(met.error)));
    }
    if (auto* joined = std::get_if<local_preparation::Joined>(&*role)) {
      last_local_role = LocalRole::joined;
      std::uint32_t attempts = 0;
      // The check is tied to what the leader told its joiners, not just to some daemon answering
      // on the socket, and it ends at the shared deadline.
      DaemonIdentity identity{DaemonIdentity::Kind::joined_local, joined};
      const auto verdict =
          verifyDaemonReachableEndpointUntil(rpc_client::Endpoint::unixPath(local_sock_path), identity, &attempts,
                                             deadline.value());
      phase_timer::PhaseData attempts_data;
      attempts_data.connect_attempts = attempts;
      // A daemon of another version did answer, so the ensure phase ends well and the mismatch is
      // booked against the rpc_forward phase.
      if (verdict == DaemonVerify::reachable || verdict == DaemonVerify::version_mismatch) {
        traceLine("[kel-deploy] local daemon ensure ok");
        KEL_TRY_VOID(phases.ok(Phase::daemon_ensure));
        KEL_TRY_VOID(phases.start(Phase::rpc_forward));
        if (verdict == DaemonVerify::version_mismatch) {
          KEL_TRY_VOID(phases.failed(Phase::rpc_forward, Error::DaemonVersionMismatch, attempts_data));
          return fail(Error::DaemonVersionMismatch);
        }
        KEL_TRY_VOID(phases.ok(Phase::rpc_forward, attempts_data));
        traceLine("[kel-deploy] SUCCESS (local)");
        // The opened run target is kept beyond the election, so that localLauncher can start
        // detached children from the very file that was admitted.
        checked_run_target = std::move(election.source);
        return {};
      }
      // Time is looked at before the verdict is: a busy or silent daemon is final only once the
      // deadline has passed.
      if (io_ctx::systemClock().monotonicMs() < deadline.value()) continue;
      if (verdict == DaemonVerify::busy) {
        // The daemon runs; it had no worker free for the check.
        KEL_TRY_VOID(phases.failed(Phase::daemon_ensure, Error::DaemonBusy, attempts_data));
        return fail(Error::DaemonBusy);
      }
      return localEnsureFailed(log, Error::DaemonEnsureFailedOnDeploy,
                               fmt::format("the daemon another start prepared did not answer at {} in time",
                                           local_sock_path));
    }

    // Leader: prepare the run target, ensure, verify, publish, tell the joiners.
    return leadLocalPreparationLocked(log, preparation, election, std::get<local_preparation::Leader>(*role), deadline);
  }
}

// phase_error goes to the phase log only. The caller gets DaemonEnsureFailedOnDeploy, unless
// writing the phase itself fails, in which case that error is returned instead. The text in met
// becomes the details of the failure message.
Result<void> SessionOrchestrator::localEnsureFailed(phase_timer::PhaseLog* log, Error phase_error,
                                                   std::string_view met) {
  const Phases phases{log};
  recordLocalDaemonStartupFailure(met);
  KEL_TRY_VOID(phases.failed(Phase::daemon_ensure, phase_error));
  return fail(Error::DaemonEnsureFailedOnDeploy);
}

// This runs the ensure child to its end and returns its output and exit state without judging
// them; the caller passes those to handleLocalDaemonEnsureResult. Each failure in here has already
// recorded its message and closed the phase, so a caller just passes the error on.
Result<ssh::RunResult> SessionOrchestrator::runLocalEnsureLocked(phase_timer::PhaseLog* log, Preparation preparation,
                                                                io_ctx::MonotonicMs deadline, std::string_view home,
                                                                std::vector<std::string> argv) {
  const Phases phases{log};
  const std::int64_t left = io_ctx::MonotonicMs::now().msUntil(deadline);
  // This check must come before the clamp below, which would raise a spent or negative remainder
  // to the smallest budget and start a child after the deadline.
  if (left <= 0) {
    return fail(localEnsureFailed(log, Error::DaemonEnsureFailedOnDeploy,
                                  "the start's deadline passed before the ensure could run")
                    .error());
  }
  // The verb takes budgets inside its range only.
  const std::int64_t budget =
      std::clamp<std::int64_t>(left, keld_launcher::kBudgetMinMs, keld_launcher::kBudgetMaxMs);
  // The child gets a copy of this process's environment with a few entries replaced. KEL_HOME is
  // set to the given home even when the parent has another value, since an app backend's home
  // comes from its binding.
  auto env = io_ctx::getEnvMap();
  if (!env) {
    traceLine(fmt::format("[kel-deploy] local daemon ensure spawn FAILED: {}", errorName(env.error())));
    return fail(localEnsureFailed(log, Error::DaemonEnsureFailedOnDeploy,
                                  fmt::format("this process's environment could not be read ({})",
                                              errorName(env.error())))
                    .error());
  }
  (*env)[std::string(env_vars::name(env_vars::Var::KEL_HOME))] = std::string(home);
  auto depth = ensure_lineage::childDepth(ensure_lineage::Child::start);
  if (!depth) {
    traceLine(fmt::format("[kel-deploy] local daemon ensure spawn FAILED: {}", errorName(depth.error())));
    auto failed = localEnsureFailed(log, Error::DaemonEnsureFailedOnDeploy,
                                    fmt::format("the depth of this start's ensure could not be set ({})",
                                                errorName(depth.error())));
    // The general message was recorded just above; the one that tells the user what to do replaces
    // it. In the other order the general one would win.
    if (auto text = ensureSpawnRefusal(depth.error())) {
      setFailureMessageOwned(std::move(*text), session_start_error::Code::daemon_startup_failed);
    }
    return fail(failed.error());
  }
  (*env)[std::string(env_vars::name(env_vars::Var::KEL_ENSURE_DEPTH))] = *depth;
  // Only a foreground preparation asks the child for terminfo as well; the other modes leave the
  // variable as it was inherited.
  if (preparation == Preparation::foreground) {
    // Assigned as a character: g++ 12 misreads the literal's copy as an overrun.
    (*env)[std::string(env_vars::name(env_vars::Var::KEL_PREPARE_TERMINFO))].assign(1, '1');
  }
  // The budget word goes last, after the verb and its options, so callers pass argv without it.
  argv.push_back(keld_launcher::budgetWord(budget));
  // The name is copied before argv is moved into the child, because the messages below still need
  // it.
  const std::string program = argv.empty() ? std::string() : argv.front();
  process_compat::Child child(std::move(argv));
  // The child holds a pointer to this map, so the map has to live until the child has run.
  child.env_declared = &*env;
  child.stdin_behavior = process_compat::StdIo::Ignore;
  child.stdout_behavior = process_compat::StdIo::Pipe;
  child.stderr_behavior = process_compat::StdIo::Pipe;
  if (auto spawned = spawnLocalBackend(child); !spawned) {
    traceLine(fmt::format("[kel-deploy] local daemon ensure spawn FAILED: {}", errorName(spawned.error())));
    auto failed = localEnsureFailed(log, Error::DaemonEnsureFailedOnDeploy,
                                    fmt::format("the ensure child {} could not be started ({})", program,
                                                errorName(spawned.error())));
    if (auto text = ensureSpawnRefusal(spawned.error())) {
      setFailureMessageOwned(std::move(*text), session_start_error::Code::daemon_startup_failed);
    }
    return fail(failed.error());
  }
  // The child is told its budget and is stopped only 3000 ms after it: a budget of 20000 ms gives
  // a bound of 23000 ms after setup. The margin lets the ensure reach its own limit first and say
  // why it failed.
  auto run = ssh::runSpawnedChildWithInput(
      child, ssh::ChildBound::afterSetupMs(static_cast<std::uint32_t>(budget + 3000)), 65536, std::nullopt);
  // This comes before the exit state is judged, so files left behind are named even after an
  // ensure that succeeded.
  if (run) tellLeftTemporaries(run->stderr_bytes);
  if (!run) {
    traceLine(fmt::format("[kel-deploy] local daemon ensure FAILED: {}", errorName(run.error())));
    recordLocalDaemonStartupFailure(
        fmt::format("the ensure child {} did not run to its end ({})", program, errorName(run.error())));
    KEL_TRY_VOID(phases.failed(Phase::daemon_ensure, Error::DaemonEnsureFailedOnDeploy));
    return fail(Error::DaemonEnsureFailedOnDeploy);
  }
  return std::move(*run);
}

// This ends the ensure phase and opens rpc_forward. On success that phase is left open on purpose
// of its callers: each must close it, with the attempts returned here, once its own last step is
// done. On failure it is already closed.
Result<phase_timer::PhaseData> SessionOrchestrator::verifyLocalDaemonLocked(phase_timer::PhaseLog* log) {
  const Phases phases{log};
  KEL_TRY_VOID(phases.ok(Phase::daemon_ensure));
  KEL_TRY_VOID(phases.start(Phase::rpc_forward));
  std::uint32_t attempts = 0;
  // No deadline of the start is passed, and no identity from an election either: this process ran
  // the ensure itself, so there is no leader's word to compare with.
  const auto verdict = verifyDaemonReachableEndpointUntil(rpc_client::Endpoint::unixPath(local_sock_path),
                                                          DaemonIdentity{}, &attempts, std::nullopt);
  phase_timer::PhaseData attempts_data;
  attempts_data.connect_attempts = attempts;
  if (verdict == DaemonVerify::version_mismatch) {
    KEL_TRY_VOID(phases.failed(Phase::rpc_forward, Error::DaemonVersionMismatch, attempts_data));
    return fail(Error::DaemonVersionMismatch);
  }
  if (verdict == DaemonVerify::busy) {
    traceLine(fmt::format("[kel-deploy] FAIL: daemon busy on {} for {}ms", safe(local_sock_path), verify_ms));
    KEL_TRY_VOID(phases.failed(Phase::rpc_forward, Error::DaemonBusy, attempts_data));
    return fail(Error::DaemonBusy);
  }
  if (verdict != DaemonVerify::reachable) {
    traceLine(fmt::format("[kel-deploy] FAIL: daemon verify on {} within {}ms", safe(local_sock_path), verify_ms));
    KEL_TRY_VOID(phases.failed(Phase::rpc_forward, Error::RpcDaemonUnreachable, attempts_data));
    return fail(Error::RpcDaemonUnreachable);
  }
  return attempts_data;
}

// The leader's steps build on each other: prepare a private copy, run the ensure from it, verify
// the daemon, publish the launcher, and only then tell the joiners. A failure at any step returns
// before the next, so joiners are not told of a build that has not answered. host_run_target and
// local_home must be set.
Result<void> SessionOrchestrator::leadLocalPreparationLocked(phase_timer::PhaseLog* log, Preparation preparation,
                                                            local_preparation::Election& election,
                                                            local_preparation::Leader& leader,
                                                            io_ctx::MonotonicMs deadline) {
  const Phases phases{log};
  const std::string& target = *host_run_target;
  // The preparation takes a wall-clock deadline while the start keeps a monotonic one. The time
  // left is added to the present wall time: at 1000000 with 5000 ms left the result is 1005000. It
  // is worked out at the call, so time already spent is counted.
  auto wallDeadline = [&]() {
    return io_ctx::MonotonicMs(io_ctx::systemClock().wallMs()).plus(io_ctx::MonotonicMs::now().msUntil(deadline)).value();
  };
  last_local_role = LocalRole::leader;
  if (local_services == nullptr || !local_services->prepare_run_target) {
    traceLine(fmt::format("[kel-deploy] local run target admission failed: {}",
                          errorName(Error::LocalServicesMissing)));
    return localEnsureFailed(log, Error::DaemonEnsureFailedOnDeploy, errorName(Error::LocalServicesMissing));
  }
  std::string refusal;
  auto prepared =
      local_services->prepare_run_target(target, election.source.handle(), kel_home, wallDeadline(), refusal);
  if (!prepared) {
    traceLine(fmt::format("[kel-deploy] local run target admission failed: {}", errorName(prepared.error())));
    // The preparation may word its own refusal through the out parameter, and those words are
    // shown as they are, escaped. If it gave none, the target's path and the error name serve as
    // details.
    if (refusal.empty()) {
      recordLocalDaemonStartupFailure(fmt::format("{} ({})", target, errorName(prepared.error())));
    } else {
      setFailureMessageOwned(safe(refusal), session_start_error::Code::daemon_startup_failed);
    }
    KEL_TRY_VOID(phases.failed(Phase::daemon_ensure, Error::DaemonEnsureFailedOnDeploy));
    return fail(Error::DaemonEnsureFailedOnDeploy);
  }

  auto run = KEL_TRY(runLocalEnsureLocked(
      log, preparation, deadline, kel_home,
      {prepared->path, std::string(keld_launcher::kDaemonVerb), std::string(keld_launcher::kEnsure),
       std::string(keld_launcher::kForeignHome)}));
  // The child has run and been reaped: nothing reads the copy again.
  if (prepared->retire_copy) prepared->retire_copy();
  // An ensure that ended badly stops here, with its own error in the phase log, so a daemon that
  // is busy stays distinct from one that failed to start.
  if (auto handled = handleLocalDaemonEnsureResult(run.term, run.stdout_bytes, run.stderr_bytes); !handled) {
    KEL_TRY_VOID(phases.failed(Phase::daemon_ensure, handled.error()));
    return fail(handled.error());
  }
  const phase_timer::PhaseData attempts_data = KEL_TRY(verifyLocalDaemonLocked(log));
  // The lock is not taken here but handed over as a function, so that publishProvenLauncher
  // decides when to take it and how long to wait. The shared_ptr holds the lock for as long as it
  // is kept.
  deploy::LockTaker take_lock = [&](std::int64_t lock_deadline) -> Result<std::shared_ptr<void>> {
    if (!local_services->take_build_order_lock) return fail(Error::LocalServicesMissing);
    return local_services->take_build_order_lock(kel_home, lock_deadline);
  };
  // Publication follows verification, so the home's launcher is replaced only by a build whose
  // daemon has just answered.
  auto published = deploy::publishProvenLauncher(*local_home, target, deploy::LauncherSource::local_copy,
                                                 *prepared->executable, take_lock);
  // The daemon is running by now, yet the start still fails without a launcher. The cases go from
  // the most exact to the least: a foreign entry at the launcher's name, an error that names its
  // file, a full disk, and last a warning in the log alone.
  if (!published) {
    // Where a sentence below says what failed, it is said once: the warning
    // is for the failures no sentence words.
    if (auto foreign = deploy::foreignLauncherEntry(keld_launcher::of(kel_home))) {
      setFailureMessageOwned(safe(owned_files::foreignNote(*foreign, Error::PrivateFileNotRegular)),
                             session_start_error::Code::daemon_startup_failed);
    } else if (!published.error().path.empty()) {
      // A file the compare refused (another account's launcher) names itself.
      setFailureMessageOwned(safe(published.error().sentence()), session_start_error::Code::daemon_startup_failed);
    } else if (published.error().error == Error::NoSpaceLeft || published.error().error == Error::DiskQuota) {
      // A full disk says where the copy goes and the room it needs, as a
      // start whose private copy found no room does.
      setFailureMessageOwned(
          safe(deploy::executableCopyFailure(local_home->path() + "/bin",
                                             "Every start keeps a copy of this build there as the home's launcher",
                                             prepared->executable->size(), published.error().error)),
          session_start_error::Code::daemon_startup_failed);
    } else {
      kLog.warn("local launcher publication failed: {}", errorName(published.error()));
    }
    KEL_TRY_VOID(phases.failed(Phase::rpc_forward, Error::LocalLauncherInstallFailed, attempts_data));
    return fail(Error::LocalLauncherInstallFailed);
  }
  // Joiners are told only when the publication returned a value. Failing to tell them is just a
  // warning: this start has its daemon and launcher, and a joiner that is not told runs into its
  // own verification or deadline.
  if (*published) {
    if (auto told = leader.complete(*prepared->executable, **published); !told) {
      kPrepLog.warn("notify local preparation joiners: {}", errorName(told.error()));
    }
  }
  KEL_TRY_VOID(phases.ok(Phase::rpc_forward, attempts_data));
  traceLine("[kel-deploy] SUCCESS (local)");
  checked_run_target = std::move(election.source);
  return {};
}

// Unlike the leader, this road prepares no copy, joins no election and publishes no launcher: it
// checks the home's record, runs the ensure through the backend and verifies the daemon on the
// socket.
Result<void> SessionOrchestrator::ensureAppBackendLocked(phase_timer::PhaseLog* log, Preparation preparation,
                                                         io_ctx::MonotonicMs deadline,
                                                         app_home::Refusal* app_refusal_out) {
  const Phases phases{log};
  const app_home::Backend& backend = *app_backend;
  // A home last served by a newer build is refused before anything runs.
  if (auto refused = servedBuildRefusal(backend)) {
    // The cut comes before the replacement of unsafe bytes, so a character split by the cut still
    // goes through it. The same text then serves the log, the caller's refusal and the failure
    // message.
    std::string text = refused->substr(0, app_home::Refusal::kMax);
    text_sanitize::replaceUnsafeDiagnosticBytes(text);
    if (text.empty()) text = std::string(kAppCannotUse);
    kLog.warn("{}", text);
    if (app_refusal_out != nullptr) app_refusal_out->set(Error::AppBackendRefused, text);
    setFailureMessageOwned(text, session_start_error::Code::app_backend_refused);
    KEL_TRY_VOID(phases.failed(Phase::daemon_ensure, Error::AppBackendRefused));
    return fail(Error::AppBackendRefused);
  }

  // The app's own words come first: the backend path, the ensure word, the home and the digest.
  // After them follow the same daemon words that the leader uses, and the budget is added last.
  auto run = KEL_TRY(runLocalEnsureLocked(
      log, preparation, deadline, backend.binding.home,
      {backend.path, std::string(app_home::kBackendEnsureWord), backend.binding.home, backend.digest,
       std::string(keld_launcher::kDaemonVerb), std::string(keld_launcher::kEnsure),
       std::string(keld_launcher::kForeignHome)}));
  // Passing true makes exit 28 count as a refusal in the backend's own words, which also reach
  // app_refusal_out when the caller gave one.
  if (auto handled = handleLocalDaemonEnsureResult(run.term, run.stdout_bytes, run.stderr_bytes, true,
                                                   app_refusal_out);
      !handled) {
    KEL_TRY_VOID(phases.failed(Phase::daemon_ensure, handled.error()));
    return fail(handled.error());
  }
  const phase_timer::PhaseData attempts_data = KEL_TRY(verifyLocalDaemonLocked(log));
  // There is no launcher to publish here, so the phase that verifyLocalDaemonLocked left open can
  // end at once.
  KEL_TRY_VOID(phases.ok(Phase::rpc_forward, attempts_data));
  traceLine("[kel-deploy] SUCCESS (local)");
  return {};
}

std::string foreignSchemaUpgradeSentence(std::string_view kel_home) {
  // The failure line is printed with control bytes and backslashes escaped:
  // a home holding one could not be typed back from it, so the sentence
  // then says what to run without spelling the home.
  const bool printed_as_is = std::none_of(kel_home.begin(), kel_home.end(), [](char ch) {
    // The cast matters where char is signed: byte 0xC3 of a UTF-8 name would be -61, fall below
    // 0x20 and be taken for a control character.
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7F || c == '\\';
  });
  // A home such as /tmp/a\b takes the second sentence, as does one that cannot be quoted. A home
  // with spaces keeps the first, since quoting makes it typable.
  auto quoted = printed_as_is ? shellQuote(kel_home) : std::nullopt;
  return quoted ? "this home's session state needs an upgrade that a session start cannot claim. On this machine, "
                  "run `KEL_HOME=" +
                      *quoted + " kel daemon --ensure`, then retry."
                : std::string("Set KEL_HOME to this home and run `kel daemon --ensure` on this machine, then retry.");
}

}  // namespace kel::orchestrator
