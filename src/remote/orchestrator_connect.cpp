// The connection of an orchestrator (target resolution, the agent, the
// master lease) and its start-failure message store.
#include <fmt/format.h>

#include "base/log.h"
#include "base/text_sanitize.h"
#include "ssh/ssh_owner_wire.h"
#include "remote/orchestrator.h"

namespace kel::orchestrator {
namespace {

constexpr auto kLog = log::scoped("orchestrator");

bool passesThrough(Error e) {
  switch (e) {
    case Error::SshExecutableNotFound:
    case Error::SshExecutableUnavailable:
    case Error::SshExecutableChanged:
    case Error::OwnerUnsupported:
    case Error::CooloffActive:
    case Error::AdmissionDeadline:
    case Error::LocalDaemonNotStarted:
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---- start-failure message store -----------------------------------------------

void SessionOrchestrator::setFailureMessageOwned(std::string message, session_start_error::Code code) {
  failure_mutex.lock();
  last_failure_message = std::move(message);
  last_failure_code = code;
  failure_mutex.unlock();
}

Error SessionOrchestrator::refusedAtChannelGate(const name_refusal::Refusal& refusal, session_start_error::Code code) {
  if (const std::string told = refusal.sentence(); !told.empty()) {
    setFailureMessageOwned(text_sanitize::escapeControlsForLog(told), code);
  }
  return name_refusal::dropPath(refusal);
}

void SessionOrchestrator::clearFailureMessage() {
  failure_mutex.lock();
  last_failure_message.reset();
  last_failure_code = session_start_error::Code::generic;
  failure_mutex.unlock();
}

std::optional<std::string> SessionOrchestrator::dupeFailureMessage() {
  failure_mutex.lock();
  auto copy = last_failure_message;
  failure_mutex.unlock();
  return copy;
}

std::optional<std::string> SessionOrchestrator::takeFailureMessage() {
  failure_mutex.lock();
  auto taken = std::move(last_failure_message);
  last_failure_message.reset();
  failure_mutex.unlock();
  return taken;
}

session_start_error::Code SessionOrchestrator::failureCode() {
  failure_mutex.lock();
  auto code = last_failure_code;
  failure_mutex.unlock();
  return code;
}

void SessionOrchestrator::recordMissingBinaryFailure(RemoteOs os, RemoteArch arch) {
  setFailureMessageOwned(fmt::format("No local kel binary for remote platform {}/{} on {}. This Kel build supports "
                                     "linux/macos \u00d7 x86_64/aarch64.",
                                     osName(os), archName(arch), text_sanitize::escapeControlsForLog(host)),
                         session_start_error::Code::no_binary_for_arch);
}

// ---- connection ---------------------------------------------------------------------

std::string resolutionFailure(std::string_view host, std::string_view home, Error e, bool with_host) {
  switch (e) {
    case Error::OwnerUnsupported: return ssh_owner_wire::FailureText::connectionError(home, e).text;
    case Error::OwnerCapacity:
    case Error::OwnerDisconnected:
    case Error::OwnerFailed:
    case Error::OwnerReplyMalformed:
    case Error::OwnerReplyMismatch:
      return fmt::format("the SSH owner service of this home did not serve the request: {}", errorName(e));
    case Error::LocalDaemonNotStarted:
      // The host is reached through this machine's daemon; its own fault
      // is named where this machine is listed, or by the ensure.
      return with_host ? fmt::format("{} was not asked: {}", host, kLocalDaemonNotStarted)
                       : fmt::format("not asked: {}", kLocalDaemonNotStarted);
    case Error::SshExecutableChanged:
      return fmt::format("the ssh that created the connection to {} has been replaced (SshExecutableChanged); run "
                         "kel down {}, then retry",
                         host, host);
    default:
      return with_host ? fmt::format("SSH alias resolution failed for {}: {}", host, errorName(e))
                       : fmt::format("SSH alias resolution failed: {}", errorName(e));
  }
}

Result<void> SessionOrchestrator::ensureSshTargetResolved(std::optional<ssh_failure::Failure>* failure_out,
                                                          const app_home::Selection*) {
  // A local entry has no SSH destination: no `ssh -G`, no binding.
  if (is_local) return {};
  ssh_target_resolve_mutex.lock();
  if (resolved_ssh_target) {
    ssh_target_resolve_mutex.unlock();
    return {};
  }
  auto resolved = [&]() -> Result<ssh_target::ResolvedTarget> {
    auto binding = KEL_TRY(ssh_pool->creatorFor(host));
    KEL_TRY_VOID(selectAgent());
    auto agent = KEL_TRY(ssh_pool->selectedAgent());
    ssh::StepDeadline deadline;
    if (ssh_pool->cancelRequested()) {
      deadline = {ssh::StepDeadline::Kind::operation, io_ctx::MonotonicMs::now()};
    } else {
      deadline = {ssh::StepDeadline::Kind::cap, io_ctx::MonotonicMs::now().plus(8000)};
      if (ssh_pool->operation_deadline && *ssh_pool->operation_deadline < deadline.at) {
        deadline = {ssh::StepDeadline::Kind::operation, *ssh_pool->operation_deadline};
      }
    }
    auto snapshot = KEL_TRY(ssh_pool->configSnapshotAlloc(host, binding, agent, deadline));
    return ssh_target::parseSshG(snapshot.config);
  }();
  if (resolved) {
    resolved_ssh_target = std::move(*resolved);
    ssh_target_resolve_mutex.unlock();
    return {};
  }
  const Error e = resolved.error();
  const std::string safe_host = text_sanitize::escapeControlsForLog(host);
  ssh_pool->recordFailure(resolutionFailure(safe_host, kel_home, e, false), ssh::FailureKind::unknown);
  if (failure_out != nullptr) *failure_out = ssh_failure::Failure::local(e);
  setFailureMessageOwned(resolutionFailure(safe_host, kel_home, e, true), session_start_error::Code::ssh_connect_failed);
  ssh_target_resolve_mutex.unlock();
  if (passesThrough(e) || e == Error::OwnerDisconnected || e == Error::OutOfMemory) return fail(e);
  return fail(Error::SshMasterUnhealthy);
}

Result<void> SessionOrchestrator::connectCapturingWithSelection(std::optional<ssh_failure::Failure>* failure_out,
                                                                const app_home::Selection* app_selection) {
  if (failure_out != nullptr) failure_out->reset();
  if (ssh_pool->decline_cold_wake) {
    const auto& b = ssh_pool->budgets;
    const std::uint32_t cap = std::min({b.master_establish_ms, b.master_establish_cold_ms, 10000u});
    auto tightened = io_ctx::MonotonicMs::now().plus(static_cast<std::int64_t>(cap) - 500);
    if (!ssh_pool->operation_deadline || tightened < *ssh_pool->operation_deadline) {
      ssh_pool->operation_deadline = tightened;
    }
  }
  KEL_TRY_VOID(ensureSshTargetResolved(failure_out, app_selection));
  KEL_TRY_VOID(selectAgent());

  recovery_mutex.lock();
  if (auto selected = selectAgent(); !selected) {
    recovery_mutex.unlock();
    return fail(selected.error());
  }
  if (is_local) {
    ssh_connected = true;
    recovery_mutex.unlock();
    return {};
  }
  if (!resolved_ssh_target) {
    recovery_mutex.unlock();
    return fail(Error::SshMasterUnhealthy);
  }
  auto ensured = ssh_pool->ensureMasterWithSelection(host, failure_out);
  if (!ensured) {
    const Error e = ensured.error();
    recovery_mutex.unlock();
    if (e == Error::OwnerDisconnected) return fail(e);
    traceLine(fmt::format("[kel-connect] FAIL: ensureMaster err={}", errorName(e)));
    kLog.warn("ensureMaster failed for host={} forward_agent={} err={}", text_sanitize::escapeControlsForLog(host),
              forward_agent ? "true" : "false", errorName(e));
    return fail(passesThrough(e) ? e : Error::SshMasterUnhealthy);
  }
  traceLine(fmt::format("[kel-connect] master state={}", ssh::poolEnsureResultName(*ensured)));
  ssh_connected = true;
  if (*ensured == ssh::PoolEnsureResult::rebuilt) {
    // Everything bound to the previous master went with it.
    shutdownTunnelLocked();
    if (rpc_client) rpc_client->close();
    rpc_client.reset();
    rpc_client_used = false;
    remote_sock_path.reset();
  }
  recovery_mutex.unlock();
  return {};
}

Result<void> SessionOrchestrator::selectAgent() { return ssh_pool->ensureAgentSelectedInto(phase_log); }

Result<ssh_command::AgentEnv> SessionOrchestrator::agentEnvForSsh() {
  KEL_TRY_VOID(selectAgent());
  return ssh_pool->selectedAgentEnv();
}

}  // namespace kel::orchestrator
