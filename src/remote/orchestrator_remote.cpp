// The remote deploy road: platform detection over the master, the payload
// and its version gate against what the remote home runs and has run, the
// upload that publishes itself as the home's launcher, the home check, the
// daemon ensure, the RPC forward to the daemon's socket and verification.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "base/build_order.h"
#include "base/env_vars.h"
#include "base/fs_compat.h"
#include "base/hex.h"
#include "base/keld_launcher.h"
#include "base/log.h"
#include "base/text_sanitize.h"
#include "base/thread_start.h"
#include "base/version_verbose.h"
#include "remote/deploy.h"
#include "remote/orchestrator.h"
#include "rpc/shell_escape.h"
#include "ssh/ssh.h"

namespace kel::orchestrator {
namespace {

constexpr auto kDeployLog = log::scoped("deploy");
constexpr auto kHoldLog = log::scoped("ssh_owner");
constexpr std::size_t kMiB = 1u << 20;
constexpr std::uint64_t kPayloadMax = 512ull * kMiB;

using Phase = phase_timer::Phase;
using deploy::FailureClass;
using deploy::FailureInfo;

std::string safe(std::string_view text) { return text_sanitize::escapeControlsForLog(text); }

std::string_view trimmed(std::string_view s) {
  auto is = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && is(s.front())) s.remove_prefix(1);
  while (!s.empty() && is(s.back())) s.remove_suffix(1);
  return s;
}

std::string termText(const process_compat::Term& term) {
  static constexpr std::string_view kinds[] = {"exited", "signal", "stopped", "unknown"};
  return fmt::format(".{{ .{} = {} }}", kinds[static_cast<int>(term.kind)], term.value);
}

// "" for a clean exit, else how the process ended, as a refusal names it.
std::string howItEnded(const process_compat::Term& term) {
  using Kind = process_compat::Term::Kind;
  switch (term.kind) {
    case Kind::exited: return term.value == 0 ? std::string() : fmt::format("exited {}", term.value);
    case Kind::signal: return fmt::format("signal {}", term.value);
    case Kind::stopped: return fmt::format("stopped {}", term.value);
    case Kind::unknown: break;
  }
  return fmt::format("status {}", term.value);
}

bool exitedZero(const process_compat::Term& term) {
  return term == process_compat::Term{process_compat::Term::Kind::exited, 0};
}

std::string_view className(FailureClass c) {
  static constexpr std::string_view names[] = {"local_binary_not_found", "remote_hash_check_failed",
                                                "remote_no_space",        "remote_permission_denied",
                                                "deploy_timeout",         "remote_deploy_failed",
                                                "downgrade_refused",      "version_check_failed"};
  return names[static_cast<int>(c)];
}

FailureClass classOfError(Error e) {
  switch (e) {
    case Error::DeployDowngradeRefused: return FailureClass::downgrade_refused;
    case Error::DeployTimeout: return FailureClass::deploy_timeout;
    case Error::RemoteHashCheckFailed: return FailureClass::remote_hash_check_failed;
    case Error::LocalBinaryNotFound: return FailureClass::local_binary_not_found;
    case Error::RemoteNoSpace: return FailureClass::remote_no_space;
    case Error::RemotePermissionDenied: return FailureClass::remote_permission_denied;
    case Error::DeployVersionCheckFailed: return FailureClass::version_check_failed;
    default: return FailureClass::remote_deploy_failed;
  }
}

// The places the payload search looked in, in its order, for a platform it
// found nothing for.
void traceMissingPayload(std::string_view kel_home, RemoteOs os, RemoteArch arch) {
  const std::string name = fmt::format("keld-{}-{}", osName(os), archName(arch));
  traceLine(fmt::format("[kel-deploy] FAIL: no local {} binary; searched:", name));
  auto binary = env_vars::get(env_vars::Var::KEL_BINARY_PATH);
  traceLine(fmt::format("[kel-deploy]   KEL_BINARY_PATH: {}",
                        binary && !binary->empty() ? safe(*binary) : std::string("(unset)")));
  auto resources = env_vars::get(env_vars::Var::KEL_APP_RESOURCES);
  if (resources && !resources->empty()) {
    traceLine(fmt::format("[kel-deploy]   {}/{}", safe(*resources), name));
  } else {
    traceLine(fmt::format("[kel-deploy]   $KEL_APP_RESOURCES/{} (unset)", name));
  }
  const auto resolver = BinaryResolver::forRunningExecutable();
  if (resolver.exe_dir) {
    traceLine(fmt::format("[kel-deploy]   {}/{}", safe(*resolver.exe_dir), name));
    constexpr std::string_view kBundleBin = "/Contents/Resources/bin";
    if (resolver.exe_dir->ends_with(kBundleBin)) {
      traceLine(fmt::format("[kel-deploy]   {}/{}", safe(resolver.exe_dir->substr(0, resolver.exe_dir->size() - 4)),
                            name));
    }
  }
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) != nullptr) {
    traceLine(fmt::format("[kel-deploy]   {}/build/bin/{}", safe(cwd), name));
  } else {
    traceLine(fmt::format("[kel-deploy]   build/bin/{} (cwd-relative)", name));
  }
  traceLine(fmt::format("[kel-deploy]   {}/bin/{}", safe(kel_home), name));
  if (resolver.deploySelf(os, arch)) {
    traceLine("[kel-deploy]   this portable standalone kel executable (matching platform)");
  }
}

}  // namespace

// ---- the master's commands --------------------------------------------------------

Result<ssh::RunResult> SessionOrchestrator::remoteExecLocked(std::string_view command, std::size_t max_output,
                                                             std::optional<std::uint32_t> timeout_ms) {
  ssh::ExecOptions options;
  options.max_output_bytes = max_output;
  options.timeout_ms = timeout_ms;
  return ssh_pool->execRaw(host, command, options);
}

Result<bool> SessionOrchestrator::holdForwardingShell(std::string_view backing) {
  if (is_local || !ssh_pool || !ssh_pool->forwards_agent || !ssh_pool->owner_client) return false;
  const auto deadline = io_ctx::MonotonicMs::now().plus(2000).value();
  auto held = [&]() -> Result<void> {
    const auto context = KEL_TRY(ssh_pool->ownerContext(host));
    // The service looks at this home's shells with a command of its own.
    return ssh_pool->owner_client->holdShell(context.destination, backing, remote_home, deadline);
  }();
  if (!held) {
    kHoldLog.warn("forwarding shell hold refused host={} err={}", text_sanitize::escapeLogWord(host),
                  errorName(held.error()));
    return fail(held.error());
  }
  return true;
}

void SessionOrchestrator::noteDeployedHome() {
  if (is_local || !ssh_pool || !ssh_pool->forwards_agent || !ssh_pool->owner_client) return;
  const auto deadline = io_ctx::MonotonicMs::now().plus(2000).value();
  auto noted = [&]() -> Result<void> {
    const auto context = KEL_TRY(ssh_pool->ownerContext(host));
    return ssh_pool->owner_client->noteDeployedHome(context.destination, remote_home, deadline);
  }();
  if (!noted) {
    kHoldLog.warn("deployed remote home not told to the owner host={} err={}", text_sanitize::escapeLogWord(host),
                  errorName(noted.error()));
  }
}

Result<std::optional<std::string>> SessionOrchestrator::regainForwardingShell(std::string_view shell) {
  if (is_local || !ssh_pool || !ssh_pool->forwards_agent || !ssh_pool->owner_client) return std::optional<std::string>();
  const auto deadline = io_ctx::MonotonicMs::now().plus(2000).value();
  const auto context = KEL_TRY(ssh_pool->ownerContext(host));
  auto regained = ssh_pool->owner_client->regainShellHold(context.destination, shell, remote_home, deadline);
  if (!regained) {
    kHoldLog.warn("forwarding shell hold not taken again host={} err={}", text_sanitize::escapeLogWord(host),
                  errorName(regained.error()));
  }
  return regained;
}

void SessionOrchestrator::releaseForwardingShell(std::string_view shell) {
  if (is_local || !ssh_pool || !ssh_pool->owner_client) return;
  const auto deadline = io_ctx::MonotonicMs::now().plus(2000).value();
  if (auto r = ssh_pool->owner_client->releaseShellHold(host, shell, deadline); !r) {
    kHoldLog.warn("forwarding shell hold release refused host={} err={}", text_sanitize::escapeLogWord(host),
                  errorName(r.error()));
  }
}

Result<std::unique_ptr<Tunnel>> SessionOrchestrator::forwardRpcLocked(std::string_view remote_socket) {
  tunnel::CallerContext caller{host, std::string(remote_socket)};
  return tunnel::forwardRpcWithVerifier(caller, *ssh_pool, tunnel::ForwardOptions{});
}

// ---- the version gate -----------------------------------------------------------------

Result<void> SessionOrchestrator::versionGateLocked(const build_hash::Executable& payload, bool macos,
                                                    std::optional<FailureInfo>* out, GateFindings& findings) {
  const build_order_marker::Build& target = payload.build();
  const std::string digest(build_hash::text(payload.digest()));
  const build_order::Location home_at{host, remote_home};
  auto probeFailed = [&](Error e, bool installed, std::string_view detail) -> Result<void> {
    if (e == Error::OutOfMemory) return fail(e);
    const std::string text = fmt::format("{}{}", installed ? "InstalledBuildOrderUnreadable: " : "", detail);
    deploy::setRefusal(out, FailureClass::version_check_failed, errorName(Error::DeployVersionCheckFailed), target,
                       std::nullopt, home_at, text);
    return fail(Error::DeployVersionCheckFailed);
  };
  // Runs a probe; a run that fails over SSH is refused.
  auto ran = [&](std::string_view command, bool installed) -> Result<ssh::RunResult> {
    auto run = remoteExecLocked(command, 4096, 5000);
    if (!run) {
      KEL_TRY_VOID(probeFailed(run.error(), installed,
                               fmt::format("remote version inspection SSH failed: {}. Check the connection and "
                                           "reconnect.",
                                           errorName(run.error()))));
    }
    return run;
  };
  // Runs a probe that must exit 0.
  auto probe = [&](std::string_view command, bool installed) -> Result<ssh::RunResult> {
    auto run = KEL_TRY(ran(command, installed));
    if (!exitedZero(run.term)) {
      KEL_TRY_VOID(probeFailed(Error::DeployVersionCheckFailed, installed,
                               fmt::format("remote version inspection term={}: {}. The file was left in place.",
                                           termText(run.term), safe(std::string_view(run.stderr_bytes).substr(0, 120)))));
    }
    return run;
  };

  // A home the desktop app binds takes no upload from a client. The probe
  // and, for a plain home, the inspection share one remote run.
  auto gate_command = KEL_TRY(deploy::gateCommand(remote_home, macos, deploy::knownDigest(host, remote_home)));
  auto answer = KEL_TRY(probe(gate_command, false));
  const auto [bound, inspected] = deploy::bindingAnswer(answer.stdout_bytes);
  if (answer.stdout_bytes == "present\n") {
    // Its installed backend must serve exactly this build: the app keeps the
    // home, a client never replaces what it runs.
    const std::string installed_path = keld_launcher::of(remote_home);
    const build_order::Location installed_at{host, installed_path};
    auto probe_command = KEL_TRY(deploy::installedProbeCommand(remote_home));
    auto run = KEL_TRY(ran(probe_command, true));
    KEL_TRY_VOID(deploy::checkAppHome(target, howItEnded(run.term), run.stdout_bytes, run.stderr_bytes,
                                      installed_at, out));
    return fail(Error::AppOwnedHome);
  }
  if (bound != "absent\n") {
    deploy::setRefusal(out, FailureClass::version_check_failed, errorName(Error::DeployVersionCheckFailed), target,
                       std::nullopt, home_at,
                       "Remote app binding could not be inspected. Restore SSH access to that home and reconnect.");
    return fail(Error::DeployVersionCheckFailed);
  }

  auto inspection = deploy::parseRemoteInspection(inspected);
  if (inspection) {
    deploy::rememberDigest(host, remote_home, inspection->proven);
    findings.proven = inspection->proven;
    // The socket the running daemon listens on is the path the tunnel
    // forwards to later: this connection need not ask the host for it again.
    if (inspection->socket && !remote_sock_path && isAcceptableRemoteHome(remote_home)) {
      remote_sock_path = deploy::homeSocketPath(*inspection->socket, remote_home);
    }
  }
  if (!inspection) {
    deploy::setFailure(out, FailureClass::version_check_failed,
                       fmt::format("DeployVersionCheckFailed ({}): Remote version inspection returned invalid output. "
                                   "Check remote shell tools and reconnect.",
                                   errorName(inspection.error())));
    return fail(Error::DeployVersionCheckFailed);
  }
  if (inspection->socket) {
    auto running = checkRunningVersionLocked(*inspection->socket, payload, inspection->highwater, out,
                                             &findings.forward);
    if (running) {
      if (findings.forward) findings.forward_socket = *inspection->socket;
      return {};
    }
    if (running.error() == Error::DeployDowngradeRefused || running.error() == Error::DeployVersionCheckFailed ||
        running.error() == Error::OutOfMemory) {
      return fail(running.error());
    }
    kDeployLog.warn("remote Version probe failed host={} socket={} cause={}; checking installed binary", safe(host),
                    safe(*inspection->socket), errorName(running.error()));
  }
  const std::string installed_path = keld_launcher::of(remote_home);
  const build_order::Location installed_at{host, installed_path};
  if (inspection->installed) {
    auto probe_command = KEL_TRY(deploy::installedProbeCommand(remote_home));
    auto reply = KEL_TRY(probe(probe_command, true));
    auto observed = version_verbose::parse(reply.stdout_bytes);
    if (!observed || std::holds_alternative<build_order_marker::Unreadable>(observed->order)) {
      deploy::setRefusal(out, FailureClass::version_check_failed, errorName(Error::InstalledBuildOrderUnreadable),
                         target, std::nullopt, installed_at,
                         "The file was left in place. Stop the daemon and delete that unreadable file, then reconnect.");
      return fail(Error::DeployVersionCheckFailed);
    }
    if (const auto* build = std::get_if<build_order_marker::Build>(&observed->order)) {
      KEL_TRY_VOID(deploy::checkAgainstMarked(target, *build, inspection->hash == digest, installed_at, out));
    } else {
      KEL_TRY_VOID(deploy::checkVersionOrder(out, target.versionText(), observed->version));
    }
  }
  return deploy::checkHighWater(target, inspection->highwater, home_at, out);
}

Result<void> SessionOrchestrator::checkRunningVersionLocked(std::string_view socket_path,
                                                            const build_hash::Executable& payload,
                                                            const deploy::HighWater& water,
                                                            std::optional<FailureInfo>* out,
                                                            std::unique_ptr<Tunnel>* kept) {
  const build_order_marker::Build& target = payload.build();
  const build_order::Location at{host, socket_path};
  // A forward of its own for the question; gone with it, unless the caller
  // keeps it for the daemon it found.
  auto probe = KEL_TRY(forwardRpcLocked(socket_path));
  auto checked = [&]() -> Result<void> {
    auto client = KEL_TRY(probe->mux_forward->connectWithProof(probe->socket_path, 5000,
                                                               rpc_client::ReadBudget::millis(5000), false));
    auto reply = KEL_TRY(client.version());
    const auto hash = rpc_client::parseBuildHashFromVersion(reply);
    const bool same_hash = hash && *hash == build_hash::text(payload.digest());
    auto marker = KEL_TRY(build_order::fromVersion(reply));
    if (const auto* build = std::get_if<build_order_marker::Build>(&marker)) {
      KEL_TRY_VOID(deploy::checkAgainstMarked(target, *build, same_hash, at, out));
      if (same_hash) return {};
      return deploy::checkHighWater(target, water, at, out);
    }
    if (std::holds_alternative<build_order_marker::Unreadable>(marker)) {
      deploy::setRefusal(out, FailureClass::version_check_failed, errorName(Error::DaemonBuildOrderUnreadable), target,
                         std::nullopt, at,
                         "Stop this home's daemon and update the binary that reports this unreadable order, then "
                         "reconnect.");
      return fail(Error::DeployVersionCheckFailed);
    }
    auto legacy = KEL_TRY(build_order::legacyFromVersion(reply));
    if (!legacy) return fail(Error::RemoteVersionUnreadable);
    if (legacy->newerThan(target)) {
      build_order::Refusal refusal;
      refusal.setLabels(errorName(Error::DeployDowngradeRefused), target, *legacy, at,
                        "Update or rebuild the selected payload, then reconnect.");
      if (out != nullptr) *out = FailureInfo{std::string(refusal.message()), FailureClass::downgrade_refused};
      return fail(Error::DeployDowngradeRefused);
    }
    if (same_hash) return {};
    return deploy::checkHighWater(target, water, at, out);
  }();
  if (checked && kept != nullptr) {
    *kept = std::move(probe);
  } else {
    probe.reset();
  }
  return checked;
}

// ---- the upload ----------------------------------------------------------------------------

Result<void> SessionOrchestrator::deployBinaryLocked(const build_hash::Executable& payload,
                                                     std::optional<FailureInfo>* out) {
  if (::lseek(payload.file().handle(), 0, SEEK_SET) != 0) return fail(Error::Unseekable);
  auto* socket = KEL_TRY(ssh_pool->controlSocketFor(host));
  KEL_TRY_VOID(ssh_pool->ensureSshDir());
  auto gate_path = KEL_TRY(ssh_pool->controlChannelLockPath(host));
  auto gate = ssh::acquireChannelGate(gate_path, ssh_pool->operationDeadline(ssh_pool->budgets.channel_lock_ms));
  if (!gate) {
    // A file of this home in the way of the channel: the deploy's failure
    // is that file's sentence.
    if (const std::string told = gate.error().sentence(); !told.empty()) {
      deploy::setFailure(out, FailureClass::remote_deploy_failed, safe(told));
    }
    return fail(name_refusal::dropPath(gate.error()));
  }
  const std::int64_t deadline = io_ctx::systemClock().wallMs() + ssh_pool->budgets.deploy_wait_ms;

  std::array<std::uint8_t, 16> nonce_bytes{};
  io_ctx::randomBytes(nonce_bytes.data(), nonce_bytes.size());
  std::string nonce;
  hex::appendLower(nonce, nonce_bytes.data(), nonce_bytes.size());
  auto command = KEL_TRY(deploy::uploadCommand(remote_home, nonce));
  auto riding = KEL_TRY(ssh_pool->buildMasterExecCommand(host, *socket, command, ssh::ExecPty::refuse));
  KEL_TRY_VOID(ssh_command::verifyCreator(*socket, std::nullopt));
  auto argv = KEL_TRY(ssh_command::renderStart(riding.words, riding.control_at, host, *socket,
                                               ssh_command::Role::session));
  process_compat::Child child(std::move(argv));
  child.stdin_behavior = process_compat::StdIo::Pipe;
  child.stdout_behavior = process_compat::StdIo::Pipe;
  child.stderr_behavior = process_compat::StdIo::Pipe;
  KEL_TRY_VOID(child.spawn());

  // The watchdog kills the child at the deadline, which also ends a copy
  // blocked on a stalled remote side.
  io_ctx::ResetEvent done;
  std::atomic<bool> fired{false};
  const pid_t pid = child.id;
  auto watchdog = thread_start::Thread::start([&] {
    for (;;) {
      if (done.isSet()) return;
      const std::int64_t left = deadline - io_ctx::systemClock().wallMs();
      if (left <= 0) {
        fired = true;
        ::kill(pid, SIGKILL);
        return;
      }
      (void)done.timedWait(static_cast<std::uint64_t>(left) * 1000000);
    }
  });
  if (!watchdog) {
    // Nothing would bound the copy: the child goes before any byte is sent.
    child.kill();
    return fail(watchdog.error());
  }
  auto stopWatchdog = [&] {
    done.set();
    watchdog->join();
  };
  if (!child.stdin_fd) {
    deploy::setFailure(out, FailureClass::remote_deploy_failed, "deploy child has no stdin");
    child.kill();
    stopWatchdog();
    return fail(Error::DeployFailed);
  }
  bool complete = true;
  std::array<char, 8192> buf;
  for (;;) {
    ssize_t n = ::read(payload.file().handle(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      complete = n == 0;
      break;
    }
    std::size_t off = 0;
    while (off < static_cast<std::size_t>(n)) {
      ssize_t w = ::write(*child.stdin_fd, buf.data() + off, static_cast<std::size_t>(n) - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        complete = false;
        break;
      }
      off += static_cast<std::size_t>(w);
    }
    if (!complete) break;
  }
  child.closeStdin();
  const std::int64_t left = std::max<std::int64_t>(0, deadline - io_ctx::systemClock().wallMs());
  auto run = ssh::runSpawnedChildWithInput(
      child, ssh::ChildBound::afterSetupMs(static_cast<std::uint32_t>(std::min<std::int64_t>(left, UINT32_MAX))),
      65536, std::nullopt);
  stopWatchdog();
  if ((!run && run.error() == Error::ExecTimeout) || fired) {
    deploy::setFailure(out, FailureClass::deploy_timeout, "deploy budget exceeded");
    return fail(Error::DeployTimeout);
  }
  if (!run) return fail(run.error());
  if (exitedZero(run->term) && complete) return {};
  const std::string_view text = !run->stderr_bytes.empty() ? run->stderr_bytes : run->stdout_bytes;
  const FailureClass failure_class = deploy::classifyRemoteText(text);
  // Kept as said (trimmed): it is escaped once, where the message for a
  // terminal or the trace is made.
  deploy::setFailure(out, failure_class, text);
  return fail(deploy::classError(failure_class));
}

namespace {

// The user's message, its session-start code and the error a failed deploy
// of class `c` returns.
struct DeployFailure {
  std::string message;
  session_start_error::Code code = session_start_error::Code::remote_deploy_failed;
  Error returned = Error::RemoteDeployFailed;
};

DeployFailure deployFailure(FailureClass c, const std::string& detail, RemoteOs os, RemoteArch arch,
                            std::string_view host, const std::string& remote_home) {
  const std::string suffix = detail.empty() ? std::string() : " Details: " + safe(detail);
  const std::string h = safe(host);
  DeployFailure out;
  std::string& message = out.message;
  session_start_error::Code& code = out.code;
  Error& returned = out.returned;
  switch (c) {
    case FailureClass::local_binary_not_found:
      message = fmt::format("Local kel binary for {}/{} disappeared while deploying to {}. Reinstall or rebuild "
                            "Kel.app with cross daemons.",
                            osName(os), archName(arch), h);
      code = session_start_error::Code::local_binary_missing;
      returned = Error::LocalBinaryMissing;
      break;
    case FailureClass::remote_hash_check_failed:
      message = "Couldn't deploy kel daemon to " + h +
                ": remote hash check failed over SSH. Check SSH access and that the host is reachable, then "
                "reconnect." +
                suffix;
      code = session_start_error::Code::remote_hash_check_failed;
      returned = Error::RemoteHashCheckFailed;
      break;
    case FailureClass::remote_no_space:
      message = "Couldn't deploy kel daemon to " + h +
                ": not enough free space on the remote home volume. Free space under ~, then reconnect." + suffix;
      code = session_start_error::Code::remote_deploy_no_space;
      returned = Error::RemoteDeployNoSpace;
      break;
    case FailureClass::remote_permission_denied:
      message = "Couldn't deploy kel daemon to " + h + ": permission denied writing " + remote_home +
                "/bin. Fix ownership/permissions for the remote user, then reconnect." + suffix;
      code = session_start_error::Code::remote_deploy_permission_denied;
      returned = Error::RemoteDeployPermissionDenied;
      break;
    case FailureClass::deploy_timeout:
      message = "Couldn't deploy kel daemon to " + h +
                ": deploy timed out while streaming the binary. Check the host's network and disk, then "
                "reconnect." +
                suffix;
      code = session_start_error::Code::deploy_timeout;
      returned = Error::DeployTimeout;
      break;
    case FailureClass::remote_deploy_failed:
      message = "Couldn't deploy kel daemon to " + h + ": remote install failed." + suffix;
      break;
    case FailureClass::downgrade_refused:
    case FailureClass::version_check_failed:
      message = "Couldn't deploy kel daemon to " + h + " at " + remote_home + ": " + safe(detail);
      break;
  }
  return out;
}

// The payload's build against the selected one: DeployDowngradeRefused for
// an older build, DeployVersionCheckFailed for one the selection does not
// admit, with the refusal in `record`.
Result<void> checkPayloadBuild(const build_hash::Executable& payload, const deploy::PayloadSelection& selection,
                               const std::string& path, std::optional<FailureInfo>* record) {
  const build_order_marker::Build& selected = selection.build;
  const auto against_selected = build_order_marker::Build::order(payload.build(), selected);
  if (against_selected == std::strong_ordering::less) {
    deploy::setRefusal(record, FailureClass::downgrade_refused, errorName(Error::DeployDowngradeRefused),
                       payload.build(), selected, {"local", path},
                       "Update or rebuild the selected payload, or remove the stale file, then reconnect.");
    return fail(Error::DeployDowngradeRefused);
  }
  // A bundle's payloads are exactly its backend's build; a generation's are
  // when they claim its order.
  using SelectionKind = deploy::PayloadSelection::Kind;
  const bool conflicting =
      (selection.kind == SelectionKind::bundled && payload.build() != selected) ||
      (selection.kind == SelectionKind::generation && against_selected == std::strong_ordering::equal &&
       payload.build() != selected);
  if (conflicting) {
    deploy::setRefusal(record, FailureClass::version_check_failed, "PayloadBuildConflict", payload.build(), selected,
                       {"local", path}, "Restart Kel or reinstall the bundle to restore its matching payload.");
    return fail(Error::DeployVersionCheckFailed);
  }
  return {};
}

}  // namespace

// ---- the road ------------------------------------------------------------------------------------

Result<void> SessionOrchestrator::ensureRemoteRoadLocked(phase_timer::PhaseLog* log, Preparation preparation) {
  const Phases phases{log};
  traceLine(fmt::format("[kel-deploy] starting for host={}", safe(host)));
  KEL_TRY_VOID(phases.start(Phase::binary_deploy));

  auto loadPayload = [](const std::string& file) -> Result<build_hash::Executable> {
    auto opened = KEL_TRY(build_hash::openExecutable(file));
    return build_hash::Executable::fromOwnedFile(std::move(opened), kPayloadMax, io_ctx::systemClock().wallMs() + 5000);
  };
  // One file for every platform (an explicit payload, or a single build):
  // it is read and hashed while the host answers uname, since whatever the
  // platform, the road takes that file or none. The thread is joined before
  // `early` goes, on every way out.
  std::optional<std::string> shared;
  bool one_file = true;
  for (const auto& by_os : local_binaries) {
    for (const auto& entry : by_os) {
      if (!entry) continue;
      if (shared && *shared != *entry) one_file = false;
      if (!shared) shared = *entry;
    }
  }
  if (!one_file) shared.reset();
  std::optional<Result<build_hash::Executable>> early;
  thread_start::Thread early_loader;
  if (shared) {
    auto started = thread_start::Thread::start([&early, &shared, &loadPayload] { early = loadPayload(*shared); });
    if (started) early_loader = std::move(*started);
  }

  // The platform.
  auto detected = detectPlatformLocked();
  if (!detected) {
    traceLine("[kel-deploy] FAIL: detect remote platform");
    // A file of this home in the way of the channel: no uname ran.
    if (!detected.error().sentence().empty()) {
      refusedAtChannelGate(detected.error(), session_start_error::Code::arch_detection_failed);
      KEL_TRY_VOID(phases.failed(Phase::binary_deploy, Error::ArchDetectionFailed));
      return fail(Error::ArchDetectionFailed);
    }
    setFailureMessageOwned(fmt::format("Failed to detect remote platform on {} (uname -sm). Check SSH access and that "
                                       "the host is Linux or macOS on x86_64/arm64.",
                                       safe(host)),
                           session_start_error::Code::arch_detection_failed);
    KEL_TRY_VOID(phases.failed(Phase::binary_deploy, Error::ArchDetectionFailed));
    return fail(Error::ArchDetectionFailed);
  }
  const auto [os, arch] = *detected;
  traceLine(fmt::format("[kel-deploy] platform detected: os={} arch={}", osName(os), archName(arch)));
  const auto& path = local_binaries[static_cast<int>(os)][static_cast<int>(arch)];
  if (!path) {
    traceMissingPayload(kel_home, os, arch);
    recordMissingBinaryFailure(os, arch);
    KEL_TRY_VOID(phases.failed(Phase::binary_deploy, Error::NoBinaryForArch));
    return fail(Error::NoBinaryForArch);
  }
  traceLine(fmt::format("[kel-deploy] selected binary: {}", safe(*path)));
  const bool macos = os == RemoteOs::macos;

  std::optional<FailureInfo> record;
  // The failure tail: the record's class (or the error's), one trace line,
  // the user's message and the class's error.
  auto tail = [&](Error e) -> Result<void> {
    if (e == Error::OutOfMemory) {
      KEL_TRY_VOID(phases.failed(Phase::binary_deploy, e));
      return fail(e);
    }
    const FailureClass c = record ? record->failure_class : classOfError(e);
    const std::string detail = record ? record->detail : std::string();
    traceLine(fmt::format("[kel-deploy] FAIL: deploy error class={} err={} detail={}", className(c), errorName(e),
                          safe(detail)));
    DeployFailure failed = deployFailure(c, detail, os, arch, host, remote_home);
    setFailureMessageOwned(std::move(failed.message), failed.code);
    KEL_TRY_VOID(phases.failed(Phase::binary_deploy, failed.returned));
    return fail(failed.returned);
  };

  // The payload.
  early_loader.join();
  auto loaded = early && shared == *path ? std::move(*early) : loadPayload(*path);
  early.reset();
  if (!loaded) {
    if (loaded.error() == Error::FileNotFound || loaded.error() == Error::LocalBinaryNotFound) {
      deploy::setFailure(&record, FailureClass::local_binary_not_found, *path);
      return tail(Error::LocalBinaryNotFound);
    }
    if (loaded.error() == Error::OutOfMemory) return tail(Error::OutOfMemory);
    deploy::setRefusal(&record, FailureClass::version_check_failed, "PayloadBuildOrderUnreadable",
                       std::nullopt, std::nullopt, {"local", *path},
                       "The executable's metadata is missing or invalid. Use the backend that comes with the app or "
                       "sits beside this executable, or rebuild it, then reconnect.");
    return tail(Error::DeployVersionCheckFailed);
  }
  const build_hash::Executable& payload = *loaded;
  if (auto built = checkPayloadBuild(payload, payload_selection, *path, &record); !built) return tail(built.error());

  // The gate, then the transfer for a plain home.
  bool app_home = false;
  GateFindings findings;
  const auto& proven = findings.proven;
  if (auto gated = versionGateLocked(payload, macos, &record, findings); !gated) {
    if (gated.error() == Error::AppOwnedHome) {
      app_home = true;
    } else {
      return tail(gated.error() == Error::DeployDowngradeRefused || gated.error() == Error::OutOfMemory
                      ? gated.error()
                      : Error::DeployVersionCheckFailed);
    }
  }
  bool uploaded = false;
  if (!app_home) {
    auto writable_command = KEL_TRY(deploy::writableCommand(remote_home));
    auto sent = transferPayloadLocked(writable_command, payload, macos, proven, &record);
    if (!sent) return tail(sent.error());
    uploaded = *sent;
  }
  const std::string_view result = uploaded ? "deployed" : "skipped_up_to_date";
  clearFailureMessage();
  traceLine(fmt::format("[kel-deploy] deploy result={}", result));
  deployed = true;
  phase_timer::PhaseData reason;
  reason.reason = result;
  KEL_TRY_VOID(phases.ok(Phase::binary_deploy, reason));
  KEL_TRY_VOID(ensureRemoteDaemonLocked(log, preparation, uploaded, result));
  return forwardAndVerifyLocked(log, findings);
}

name_refusal::Refused<std::pair<RemoteOs, RemoteArch>> SessionOrchestrator::detectPlatformLocked() {
  auto channel = KEL_TRY(ssh_pool->openSessionChannel(host));
  ssh::ExecOptions options;
  options.max_output_bytes = kMiB;
  options.timeout_ms = ssh_pool->budgets.exec_default_ms;
  auto run = KEL_TRY(channel.exec("uname -sm", options));
  std::string_view text = trimmed(run.stdout_bytes);
  auto space = text.find(' ');
  if (space == std::string_view::npos) return fail(Error::ArchDetectionFailed);
  std::string_view os = text.substr(0, space);
  std::string_view arch = text.substr(space + 1);
  arch = arch.substr(0, arch.find(' '));
  std::pair<RemoteOs, RemoteArch> p;
  if (os == "Linux") {
    p.first = RemoteOs::linux;
  } else if (os == "Darwin") {
    p.first = RemoteOs::macos;
  } else {
    return fail(Error::ArchDetectionFailed);
  }
  if (arch == "x86_64") {
    p.second = RemoteArch::x86_64;
  } else if (arch == "aarch64" || arch == "arm64") {
    p.second = RemoteArch::aarch64;
  } else {
    return fail(Error::ArchDetectionFailed);
  }
  return p;
}

Result<bool> SessionOrchestrator::transferPayloadLocked(std::string_view writable_command,
                                                       const build_hash::Executable& payload, bool macos,
                                                       const std::optional<deploy::ProvenDigest>& proven,
                                                       std::optional<FailureInfo>* record) {
  if (auto w = remoteExecLocked(writable_command, kMiB, std::nullopt);
      w && !(exitedZero(w->term) && w->stdout_bytes.find("KEL_BIN_WRITABLE") != std::string::npos)) {
    const std::string_view text = !w->stderr_bytes.empty() ? w->stderr_bytes : w->stdout_bytes;
    FailureClass c = deploy::classifyRemoteText(text);
    if (c == FailureClass::remote_deploy_failed) c = FailureClass::remote_permission_denied;
    deploy::setFailure(record, c, safe(text));
    return fail(deploy::classError(c));
  }
  auto hash_command = deploy::hashCommand(remote_home, macos);
  if (!hash_command) {
    deploy::setFailure(record, FailureClass::remote_hash_check_failed, "hash command too long");
    return fail(Error::RemoteHashCheckFailed);
  }
  // After an inspection that proved its digest the host only shows the
  // file is unchanged; it hashes it again otherwise.
  if (proven) {
    if (auto shortcut = deploy::provenHashCommand(remote_home, *proven)) hash_command = std::move(*shortcut);
  }
  auto hashed = remoteExecLocked(*hash_command, kMiB, ssh_pool->budgets.exec_default_ms);
  if (!hashed) {
    deploy::setFailure(record, FailureClass::remote_hash_check_failed, "remote hash check exec failed");
    return fail(Error::RemoteHashCheckFailed);
  }
  if (deploy::parseRemoteHash(hashed->stdout_bytes) != build_hash::text(payload.digest())) {
    if (auto df = remoteExecLocked("df -Pk \"$HOME\" 2>/dev/null", kMiB, std::nullopt); df) {
      if (auto kib = deploy::dfAvailableKiB(df->stdout_bytes)) {
        if (auto room = deploy::checkFreeSpace(*kib, payload.size(), record); !room) return fail(room.error());
      }
    }
    if (auto sent = deployBinaryLocked(payload, record); !sent) return fail(sent.error());
    return true;
  }
  return false;
}

Result<void> SessionOrchestrator::ensureRemoteDaemonLocked(phase_timer::PhaseLog* log, Preparation preparation,
                                                          bool uploaded, std::string_view result) {
  const Phases phases{log};
  traceLine("[kel-deploy] ensuring daemon...");
  KEL_TRY_VOID(phases.start(Phase::daemon_ensure));

  if (uploaded) {
    const std::string check = keld_launcher::checkHomeCommand(remote_home);
    if (check.size() >= 512) {
      traceLine("[kel-deploy] home preflight skipped: remote home too long");
    } else if (auto checked = remoteExecLocked(check, kMiB, ssh_pool->budgets.exec_default_ms); !checked) {
      traceLine(fmt::format("[kel-deploy] home preflight unanswered: {}", errorName(checked.error())));
    } else if (!exitedZero(checked->term)) {
      traceLine(fmt::format("[kel-deploy] home preflight REFUSED, keeping the running daemon: {}",
                            safe(checked->stderr_bytes)));
      if (!trimmed(checked->stderr_bytes).empty()) {
        setFailureMessageOwned(safe(trimmed(checked->stderr_bytes)), session_start_error::Code::remote_home_unreadable);
      }
      KEL_TRY_VOID(phases.failed(Phase::daemon_ensure, Error::RemoteHomeUnreadable));
      return fail(Error::RemoteHomeUnreadable);
    }
  }

  const std::string ensure = keld_launcher::ensureCommand(
      preparation == Preparation::foreground ? "KEL_PREPARE_TERMINFO=1 " : "", remote_home, daemon_ensure_ms);
  auto ensured = remoteExecLocked(ensure, kMiB, daemon_ensure_ms + 3000);
  if (!ensured) {
    traceLine(fmt::format("[kel-deploy] daemon ensure FAILED: {}", errorName(ensured.error())));
    KEL_TRY_VOID(phases.failed(Phase::daemon_ensure, Error::DaemonEnsureFailedOnDeploy));
    return fail(Error::DaemonEnsureFailedOnDeploy);
  }
  traceLine(fmt::format("[kel-deploy] daemon ensure ok stdout={} stderr={}", safe(ensured->stdout_bytes),
                        safe(ensured->stderr_bytes)));
  if (!exitedZero(ensured->term)) {
    traceLine(fmt::format("[kel-deploy] FAIL: --ensure non-zero exit (term={} deploy={})", termText(ensured->term),
                          result));
    std::string_view text = trimmed(ensured->stderr_bytes);
    if (text.empty()) text = trimmed(ensured->stdout_bytes);
    if (!text.empty()) setFailureMessageOwned(safe(text), session_start_error::Code::daemon_startup_failed);
    KEL_TRY_VOID(phases.failed(Phase::daemon_ensure, Error::DaemonEnsureFailedOnDeploy));
    return fail(Error::DaemonEnsureFailedOnDeploy);
  }
  KEL_TRY_VOID(phases.ok(Phase::daemon_ensure));
  return {};
}

Result<void> SessionOrchestrator::forwardAndVerifyLocked(phase_timer::PhaseLog* log, GateFindings& findings) {
  const Phases phases{log};
  KEL_TRY_VOID(phases.start(Phase::rpc_forward));
  traceLine("[kel-deploy] forwarding RPC socket...");

  phase_timer::PhaseData zero;
  zero.connect_attempts = 0;
  if (!rpc_tunnel) {
    auto remote_sock = remoteSockPath();
    if (!remote_sock) {
      traceLine(fmt::format("[kel-deploy] FAIL: remote RPC socket resolution err={}", errorName(remote_sock.error())));
      KEL_TRY_VOID(phases.failed(Phase::rpc_forward, remote_sock.error(), zero));
      return fail(remote_sock.error());
    }
    // The forward that asked the running daemon already reaches this socket
    // over this master: it becomes the tunnel in place of a second one.
    auto made = findings.forward && findings.forward_socket == *remote_sock
                    ? Result<std::unique_ptr<Tunnel>>(std::move(findings.forward))
                    : forwardRpcLocked(*remote_sock);
    findings.forward.reset();
    if (!made) {
      traceLine(fmt::format("[kel-deploy] FAIL: RPC tunnel forward err={}", errorName(made.error())));
      KEL_TRY_VOID(phases.failed(Phase::rpc_forward, made.error(), zero));
      return fail(Error::RpcTunnelFailed);
    }
    if (auto installed = installTunnelLocked(std::move(*made)); !installed) {
      traceLine(fmt::format("[kel-deploy] FAIL: tunnel watchdog err={}", errorName(installed.error())));
      KEL_TRY_VOID(phases.failed(Phase::rpc_forward, installed.error(), zero));
      return fail(Error::RpcTunnelFailed);
    }
  }
  const std::string place = rpc_tunnel->socket_path;
  traceLine(fmt::format("[kel-deploy] tunnel on {}", safe(place)));
  std::uint32_t attempts = 0;
  const auto verdict = verifyDaemonReachableEndpointUntil(rpc_client::Endpoint::unixPath(place), DaemonIdentity{},
                                                          &attempts, std::nullopt);
  phase_timer::PhaseData attempts_data;
  attempts_data.connect_attempts = attempts;
  if (verdict != DaemonVerify::reachable) {
    const Error e = *failure(verdict);
    if (verdict == DaemonVerify::unanswered) {
      traceLine(fmt::format("[kel-deploy] FAIL: daemon verify on {} within {}ms", safe(place), verify_ms));
    }
    recordVerifyTransportFailure(e);
    KEL_TRY_VOID(phases.failed(Phase::rpc_forward, e, attempts_data));
    return fail(e);
  }
  traceLine(fmt::format("[kel-deploy] RPC verified on {}", safe(place)));
  ssh_pool->recordUse(host);
  KEL_TRY_VOID(phases.ok(Phase::rpc_forward, attempts_data));
  traceLine("[kel-deploy] SUCCESS");
  return {};
}

}  // namespace kel::orchestrator
