// Connection recovery of a session orchestrator: the coalesced run behind
// recoverConnection (one executor, any number of waiters, a finished outcome
// reused for a second), its local and remote steps, the fence, the RPC
// reconnect made before each request, the recovering exchange every
// recoverable RPC operation runs, and the "[kel-recovery]" trace lines.
//
// Lock order: recovery_mutex, then recovery_gate_mutex, then the text log's
// mutex. A run takes recovery_mutex only in short sections, never while it
// waits for the master or the forward; dials of the RPC endpoint run with it
// held.
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <limits>

#include "base/log.h"
#include "base/text_sanitize.h"
#include "remote/orchestrator.h"

namespace kel::orchestrator {
namespace {

constexpr std::string_view kMasterGone = "probe_control_master_gone";
constexpr std::string_view kListenerGone = "probe_tcp_listener_gone";
constexpr int kReconnectAttempts = 5;
constexpr std::uint64_t kReconnectPauseMs = 200;
constexpr std::uint64_t kRecoveryPauseMs = 100;
constexpr std::int64_t kReuseWindowMs = 999;

std::uint32_t dialBudget(std::uint32_t verify_ms) { return std::min<std::uint32_t>(verify_ms, INT32_MAX); }

std::string_view outcomeWord(RecoveryOutcome outcome) {
  switch (outcome) {
    case RecoveryOutcome::ok: return "ok";
    case RecoveryOutcome::timeout: return "timeout";
    case RecoveryOutcome::none:
    case RecoveryOutcome::fail: break;
  }
  return "fail";
}

bool liveMasterForward(const Tunnel* t) { return t != nullptr && t->pid == 0 && !t->expected_shutdown.load(); }

}  // namespace

RecoveryBackend RecoveryBackend::real() {
  RecoveryBackend backend;
  backend.ensure_master = [](SessionOrchestrator& self) -> Result<ssh::PoolEnsureResult> {
    KEL_TRY_VOID(self.selectAgent());
    return self.ssh_pool->ensureMasterWithSelection(self.host, nullptr);
  };
  backend.forward_rpc = [](SessionOrchestrator& self) { return self.forwardRpcForRecovery(); };
  backend.connect_rpc = [](std::string_view, std::string_view path, std::uint32_t timeout_ms,
                           std::uint32_t read_ms) -> Result<rpc_client::RpcClient> {
    return rpc_client::RpcClient::connectEndpointWithin(rpc_client::Endpoint::unixPath(path), timeout_ms,
                                                        rpc_client::ReadBudget::millis(read_ms));
  };
  return backend;
}

Result<std::unique_ptr<Tunnel>> SessionOrchestrator::forwardRpcForRecovery() {
  KEL_TRY_VOID(selectAgent());
  recovery_mutex.lock();
  // A rebuilt master may have another home expansion behind it.
  auto remote = remoteSockPath();
  recovery_mutex.unlock();
  if (!remote) return fail(remote.error());
  // The forward runs on the master alone; no orchestrator state is touched.
  return forwardRpcLocked(*remote);
}

// ---- the gate -------------------------------------------------------------------------

bool SessionOrchestrator::allowsRecovery() {
  recovery_gate_mutex.lock();
  const bool enabled = recovery_enabled;
  recovery_gate_mutex.unlock();
  return enabled;
}

bool SessionOrchestrator::admitReachability() {
  recovery_gate_mutex.lock();
  if (recovery_enabled) return true;
  recovery_gate_mutex.unlock();
  return false;
}

void SessionOrchestrator::fenceRecovery() {
  recovery_gate_mutex.lock();
  recovery_enabled = false;
  recovery_complete.broadcast();
  recovery_gate_mutex.unlock();
}

// ---- traces ---------------------------------------------------------------------------

void SessionOrchestrator::recoveryTrace(fmt::string_view format, fmt::format_args args) {
  if (recovery_text) recovery_text->vprint(recovery_log::TextLog::Kind::trace, format, args);
}

void SessionOrchestrator::emitRecoveryCoalesced(RecoveryOutcome outcome, std::uint32_t waiters,
                                                std::int64_t elapsed_ms) {
  const std::uint32_t wait_ms =
      static_cast<std::uint32_t>(std::clamp<std::int64_t>(elapsed_ms, 0, std::numeric_limits<std::uint32_t>::max()));
  if (phase_log != nullptr && recovery_text) {
    phase_timer::RecoveryCoalescedOutcome mapped = phase_timer::RecoveryCoalescedOutcome::fail;
    if (outcome == RecoveryOutcome::ok) mapped = phase_timer::RecoveryCoalescedOutcome::ok;
    if (outcome == RecoveryOutcome::timeout) mapped = phase_timer::RecoveryCoalescedOutcome::timeout;
    if (auto emitted = phase_log->emitRecoveryCoalesced(recovery_text->identity(), host, waiters, wait_ms, mapped);
        !emitted) {
      log::scoped("orchestrator").warn("recovery_coalesced emit failed err={}", errorName(emitted.error()));
    }
  }
  trace("coalesced host={} waiters={} wait_ms={} outcome={}\n", host, waiters, wait_ms, outcomeWord(outcome));
}

// ---- coalesced recovery ---------------------------------------------------------------

bool SessionOrchestrator::recoverConnectionLocked() {
  recovery_mutex.unlock();
  const bool recovered = recoverConnection();
  recovery_mutex.lock();
  return recovered;
}

bool SessionOrchestrator::recoverConnection() {
  recovery_gate_mutex.lock();
  if (!recovery_enabled) {
    recovery_gate_mutex.unlock();
    return false;
  }
  if (auto cb = channel_reachability_callback.load(); cb != 0) {
    reinterpret_cast<ChannelReachabilityCallback>(cb)(
        reinterpret_cast<void*>(channel_reachability_userdata.load()), ChannelReachabilityEvent::transport_failure,
        ChannelReachabilityOrigin::genuine_use);
  }
  const std::int64_t start = io_ctx::systemClock().wallMs();

  if (recovery_in_flight.load()) {
    const std::uint32_t waiters = ++recovery_waiters;
    const std::uint64_t budget_ms = std::max(daemon_ensure_ms, verify_ms);
    const std::uint64_t run = recovery_runs_finished;
    const io_ctx::MonotonicMs deadline = io_ctx::MonotonicMs::now().plus(static_cast<std::int64_t>(budget_ms));
    // Woken by the run's end or by the fence; a spurious wake waits on.
    bool timed_out = false;
    while (recovery_enabled && recovery_runs_finished == run) {
      const std::int64_t left = io_ctx::MonotonicMs::now().msUntil(deadline);
      if (left <= 0) {
        timed_out = true;
        break;
      }
      (void)recovery_complete.timedWait(recovery_gate_mutex, static_cast<std::uint64_t>(left) * 1000000);
    }
    --recovery_waiters;
    const std::int64_t elapsed = io_ctx::systemClock().wallMs() - start;
    if (timed_out) {
      recovery_gate_mutex.unlock();
      emitRecoveryCoalesced(RecoveryOutcome::timeout, waiters, elapsed);
      return false;
    }
    const RecoveryOutcome outcome = recovery_enabled ? recovery_last_outcome : RecoveryOutcome::fail;
    recovery_gate_mutex.unlock();
    emitRecoveryCoalesced(outcome, waiters, elapsed);
    return outcome == RecoveryOutcome::ok;
  }

  if (recovery_last_outcome != RecoveryOutcome::none && start - recovery_complete_at_ms <= kReuseWindowMs) {
    const bool ok = recovery_last_outcome == RecoveryOutcome::ok;
    recovery_gate_mutex.unlock();
    return ok;
  }

  recovery_in_flight.store(true);
  recovery_gate_mutex.unlock();
  const bool recovered = recoverConnectionUnlockedWithBackend();
  recovery_gate_mutex.lock();
  recovery_last_outcome = recovered ? RecoveryOutcome::ok : RecoveryOutcome::fail;
  recovery_complete_at_ms = io_ctx::systemClock().wallMs();
  ++recovery_runs_finished;
  recovery_in_flight.store(false);
  recovery_complete.broadcast();
  recovery_gate_mutex.unlock();
  if (!recovered) return false;
  // A fence set during the run turns its success into false.
  return allowsRecovery();
}

bool SessionOrchestrator::recoverConnectionUnlockedWithBackend() {
  return is_local ? recoverLocal() : recoverRemote();
}

bool SessionOrchestrator::recoverLocal() {
  trace("starting (local)\n");
  recovery_mutex.lock();
  if (rpc_client) rpc_client->close();
  rpc_client.reset();
  rpc_client_used = false;
  recovery_mutex.unlock();

  if (channel_reachability_callback.load() != 0) {
    // The observer owns re-ensuring the daemon.
    if (admitReachability()) {
      if (auto cb = channel_reachability_callback.load(); cb != 0) {
        reinterpret_cast<ChannelReachabilityCallback>(cb)(
            reinterpret_cast<void*>(channel_reachability_userdata.load()),
            ChannelReachabilityEvent::channel_recovered, ChannelReachabilityOrigin::genuine_use);
      }
      recovery_gate_mutex.unlock();
    }
    return reconnectLocalClientWithinBudget();
  }
  if (reconnectLocalClientWithinBudget()) return true;
  if (auto ensured = ensureDeployedForAdmission(nullptr); !ensured) {
    trace("FAIL: local daemon ensure\n");
    return false;
  }
  return reconnectLocalClientWithinBudget();
}

bool SessionOrchestrator::recoverRemote() {
  trace("starting\n");
  std::optional<std::string> starting;
  recovery_mutex.lock();
  if (rpc_client) rpc_client->close();
  rpc_client.reset();
  rpc_client_used = false;
  if (liveMasterForward(rpc_tunnel.get())) starting = rpc_tunnel->socket_path;
  recovery_mutex.unlock();

  auto ensured = recovery_backend.ensure_master(*this);
  if (!ensured) {
    trace("FAIL: ensureMaster err={}\n", errorName(ensured.error()));
    return false;
  }
  trace("master state={}\n", ssh::poolEnsureResultName(*ensured));
  recovery_mutex.lock();
  ssh_connected = true;
  recovery_mutex.unlock();
  const bool rebuilt = *ensured == ssh::PoolEnsureResult::rebuilt;

  // A reused master whose tunnel still answers: only the daemon stalled.
  std::string target;
  bool healthy = false;
  if (*ensured == ssh::PoolEnsureResult::reused_owned || *ensured == ssh::PoolEnsureResult::reused_adopted) {
    recovery_mutex.lock();
    if (liveMasterForward(rpc_tunnel.get())) {
      const std::string path = rpc_tunnel->socket_path;
      auto probe = dialRpcEndpointLocked(path);
      if (probe) {
        probe->close();
        recovery_mutex.unlock();
        trace("transport healthy on {}; daemon stalled \u2014 skipping tunnel rebuild\n", path);
        target = path;
        healthy = true;
      } else {
        recovery_mutex.unlock();
      }
    } else {
      recovery_mutex.unlock();
    }
  }

  if (!healthy) {
    recovery_mutex.lock();
    if (rebuilt) remote_sock_path.reset();
    if (liveMasterForward(rpc_tunnel.get()) && !(starting && rpc_tunnel->socket_path != *starting)) {
      recordTunnelDeathLocked(0, std::string(rebuilt ? kMasterGone : kListenerGone), false);
    }
    // The forward died with the old master: release it, cancel nothing.
    if (rebuilt && rpc_tunnel && rpc_tunnel->mux_forward) {
      rpc_tunnel->mux_forward->release();
      rpc_tunnel->mux_forward.reset();
    }
    shutdownTunnelLocked();
    recovery_mutex.unlock();

    auto forwarded = recovery_backend.forward_rpc(*this);
    if (!forwarded) {
      trace("FAIL: forwardRpc attempt=1 err={}\n", errorName(forwarded.error()));
      if (forwarded.error() != Error::MuxForwardFailed) return false;
      auto again = recovery_backend.ensure_master(*this);
      if (!again) {
        trace("FAIL: ensureMaster after MuxForwardFailed err={}\n", errorName(again.error()));
        return false;
      }
      trace("master state after mux rebuild={}\n", ssh::poolEnsureResultName(*again));
      recovery_mutex.lock();
      ssh_connected = true;
      recovery_mutex.unlock();
      forwarded = recovery_backend.forward_rpc(*this);
      if (!forwarded) {
        trace("FAIL: forwardRpc attempt=2 err={}\n", errorName(forwarded.error()));
        return false;
      }
    }

    recovery_mutex.lock();
    const std::string path = (*forwarded)->socket_path;
    // An offered tunnel that cannot be installed is discarded with its forward.
    if (auto installed = installTunnelLocked(std::move(*forwarded)); !installed) {
      recovery_mutex.unlock();
      trace("FAIL: tunnel watchdog err={}\n", errorName(installed.error()));
      return false;
    }
    target = path;
    recovery_mutex.unlock();
  }

  if (admitReachability()) {
    if (auto cb = channel_reachability_callback.load(); cb != 0) {
      reinterpret_cast<ChannelReachabilityCallback>(cb)(reinterpret_cast<void*>(channel_reachability_userdata.load()),
                                                        ChannelReachabilityEvent::channel_recovered,
                                                        ChannelReachabilityOrigin::genuine_use);
    }
    recovery_gate_mutex.unlock();
  }

  const std::int64_t deadline = io_ctx::systemClock().wallMs() + verify_ms;
  std::uint32_t attempts = 0;
  std::optional<rpc_client::RpcClient> client;
  while (io_ctx::systemClock().wallMs() < deadline) {
    recovery_mutex.lock();
    if (liveMasterForward(rpc_tunnel.get())) {
      auto dialled = dialRpcEndpointLocked(target);
      if (dialled) client = std::move(*dialled);
    }
    recovery_mutex.unlock();
    if (client) break;
    io_ctx::sleepMs(kRecoveryPauseMs);
    ++attempts;
  }
  if (!client) {
    trace("FAIL: RPC reconnect after {} attempts\n", attempts);
    if (!healthy) {
      recovery_mutex.lock();
      // A fresh tunnel that never answered is not trusted by the next run.
      if (liveMasterForward(rpc_tunnel.get()) && rpc_tunnel->socket_path == target) {
        recordTunnelDeathLocked(0, std::string(kListenerGone), false);
      }
      recovery_mutex.unlock();
    }
    return false;
  }

  recovery_mutex.lock();
  if (!liveMasterForward(rpc_tunnel.get()) || rpc_tunnel->socket_path != target) {
    recovery_mutex.unlock();
    client->close();
    trace("FAIL: rpc tunnel changed during reconnect\n");
    return false;
  }
  if (rpc_client) rpc_client->close();
  health_mutex.lock();
  rpc_health = TunnelHealth{0, std::nullopt, true};
  health_mutex.unlock();
  refreshHealthSnapshot();
  rpc_client = std::move(*client);
  rpc_client_used = true;
  recovery_mutex.unlock();
  trace("RPC reconnected on attempt {}\n", attempts + 1);
  ssh_pool->recordUse(host);
  return true;
}

// ---- the RPC reconnect before a request ----------------------------------------------

Result<rpc_client::RpcClient> SessionOrchestrator::dialRpcEndpointLocked(std::string_view path) {
  // A proven forward is dialled between two confirmations of its route
  // (recovery_mutex is released meanwhile); any other socket plainly.
  if (!is_local && rpc_tunnel && rpc_tunnel->mux_forward && rpc_tunnel->socket_path == path) {
    return dialRpcEndpointWithProofLocked(rpc_client::Endpoint::unixPath(path), dialBudget(verify_ms),
                                          rpc_client::ReadBudget::millis(ssh_pool->budgets.shell_rpc_ms), nullptr);
  }
  return recovery_backend.connect_rpc(host, path, dialBudget(verify_ms), ssh_pool->budgets.shell_rpc_ms);
}

void SessionOrchestrator::reconnectRpcLocked() {
  if (rpc_client && rpc_client->isOpen()) {
    if (!rpc_client_used) {
      // The client verification just installed serves this request.
      rpc_client_used = true;
      return;
    }
  }
  if (rpc_client) rpc_client->close();
  rpc_client.reset();
  std::string path;
  if (is_local) {
    path = local_sock_path;
  } else if (rpc_tunnel) {
    path = rpc_tunnel->socket_path;
  } else {
    return;
  }
  std::optional<Error> last;
  for (int attempt = 0; attempt < kReconnectAttempts; ++attempt) {
    if (attempt > 0) io_ctx::sleepMs(kReconnectPauseMs);
    auto dialled = dialRpcEndpointLocked(path);
    if (dialled) {
      rpc_client = std::move(*dialled);
      rpc_client_used = true;
      return;
    }
    last = dialled.error();
  }
  traceLine(fmt::format("[kel-rpc] reconnect failed after {} attempts on {} err={}", kReconnectAttempts,
                        text_sanitize::escapeControlsForLog(path), errorName(*last)));
}

// ---- the recovering exchange ----------------------------------------------------------

void SessionOrchestrator::reportLocked(ChannelReachabilityEvent event, ChannelReachabilityOrigin origin) {
  notifyChannelReachabilityWithOrigin(event, origin);
}

Result<std::string> SessionOrchestrator::recoveringExchangeLocked(
    const std::function<Result<std::string>(rpc_client::RpcClient&)>& send, ChannelReachabilityOrigin origin) {
  using Event = ChannelReachabilityEvent;
  if (!allowsRecovery()) return fail(Error::RpcNotConnected);
  reconnectRpcLocked();
  if (!rpc_client && channel_reachability_callback.load() != 0) {
    if (!recoverConnectionLocked()) return fail(Error::RpcNotConnected);
  }
  if (!rpc_client) {
    reportLocked(Event::transport_failure, ChannelReachabilityOrigin::genuine_use);
    return fail(Error::RpcNotConnected);
  }
  auto answered = [&](std::string reply) -> Result<std::string> {
    reportLocked(Event::daemon_responded, origin);
    if (!is_local) ssh_pool->recordUse(host);
    return reply;
  };
  auto first = send(*rpc_client);
  if (first) return answered(std::move(*first));
  const Event evidence = classifyRpcFailure(rpc_client->response_received_for_last_call, first.error());
  if (evidence != Event::transport_failure) {
    reportLocked(evidence, origin);
    return fail(first.error());
  }
  if (!recoverConnectionLocked()) return fail(Error::RpcNotConnected);
  reconnectRpcLocked();
  if (!rpc_client) {
    reportLocked(Event::transport_failure, ChannelReachabilityOrigin::genuine_use);
    return fail(Error::RpcNotConnected);
  }
  auto second = send(*rpc_client);
  if (second) return answered(std::move(*second));
  reportLocked(classifyRpcFailure(rpc_client->response_received_for_last_call, second.error()), origin);
  return fail(second.error());
}

}  // namespace kel::orchestrator
