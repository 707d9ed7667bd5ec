// RPC endpoints for callers outside the deploy road (the app verb, the
// inventory walk behind `ls` and `kill --all`, the watch subscription, the
// lifecycle and release batches of `up`): a verified client within a
// timeout, building the RPC tunnel when none is installed; a client on the
// installed route; a route captured for dialling outside the lock and the
// later check that it is still the installed one; and the recording and
// tracing of RPC failures into the start-failure message.
//
// A remote daemon is reached through the tunnel's Unix socket under
// <home>/run/tunnels/s/, so where a trace names the place it names that
// path (there is no TCP port); dials on it go through the forward's route
// proof, also those of a captured route.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <climits>

#include "base/text_sanitize.h"
#include "remote/orchestrator.h"

namespace kel::orchestrator {
namespace {

void rpcTrace(std::string_view line) {
  // One write of at most 1024 bytes; the path is the only free text.
  std::string bytes(line.substr(0, 1023));
  traceLine(bytes);
}

std::string safe(std::string_view text) { return text_sanitize::escapeLogWord(text); }

// Lowers verify_ms and rpc_read_ms to a call's timeout and restores both on
// every exit, with recovery_mutex released last.
class BudgetLowering {
 public:
  BudgetLowering(SessionOrchestrator& o, std::uint32_t timeout_ms)
      : o_(o), verify_ms_(o.verify_ms), rpc_read_ms_(o.rpc_read_ms) {
    o_.verify_ms = std::min(o_.verify_ms, timeout_ms);
    o_.rpc_read_ms = std::min(o_.rpc_read_ms, timeout_ms);
  }
  ~BudgetLowering() {
    o_.verify_ms = verify_ms_;
    o_.rpc_read_ms = rpc_read_ms_;
    o_.recovery_mutex.unlock();
  }
  BudgetLowering(const BudgetLowering&) = delete;
  BudgetLowering& operator=(const BudgetLowering&) = delete;

 private:
  SessionOrchestrator& o_;
  std::uint32_t verify_ms_;
  std::uint32_t rpc_read_ms_;
};

// A captured route's reference to the tunnel's forward: dials go through
// its route proof, and dropping the route releases the reference only.
class ForwardReference final : public live_rpc::Forward {
 public:
  explicit ForwardReference(tunnel::MuxLocalForward reference) : forward(std::move(reference)) {}
  ~ForwardReference() override { forward.release(); }
  Result<rpc_client::RpcClient> connect(std::string_view socket, std::uint32_t timeout_ms,
                                        rpc_client::ReadBudget read_budget) override {
    return forward.connectWithProof(socket, timeout_ms, std::move(read_budget), false);
  }
  tunnel::MuxLocalForward forward;
};

}  // namespace

void SessionOrchestrator::recordRpcFailure(Error category, const rpc_failure::Failure& failure) {
  std::array<char, rpc_failure::kReasonMax> buffer{};
  const std::string_view reason = failure.reason(category, buffer);
  setFailureMessageOwned(std::string(reason), session_start_error::Code::generic);
}

void SessionOrchestrator::traceRpcFailure() {
  auto message = dupeFailureMessage();
  if (!message) return;
  rpcTrace("[kel-rpc] FAIL: " + safe(*message));
}

Result<void> SessionOrchestrator::ensureCallerTunnelLocked(RpcDiagnostics diagnostics) {
  const bool report = diagnostics == RpcDiagnostics::report;
  if (rpc_tunnel) return {};
  auto remote_sock = remoteSockPath();
  if (!remote_sock) {
    if (report) {
      if (dupeFailureMessage()) {
        traceRpcFailure();
      } else {
        rpcTrace(fmt::format("[kel-rpc] FAIL: remote RPC socket resolution err={}", errorName(remote_sock.error())));
      }
    }
    return fail(remote_sock.error());
  }
  auto made = forwardRpcLocked(*remote_sock);
  if (!made) {
    recordRpcFailure(Error::RpcTunnelFailed,
                     rpc_failure::Failure{rpc_failure::Step::rpc_forward, rpc_failure::Execution{made.error(), {}}});
    if (report) traceRpcFailure();
    return fail(Error::RpcTunnelFailed);
  }
  if (auto installed = installTunnelLocked(std::move(*made)); !installed) {
    recordRpcFailure(Error::RpcTunnelFailed, rpc_failure::Failure{rpc_failure::Step::tunnel_watchdog,
                                                                  rpc_failure::Execution{installed.error(), {}}});
    if (report) traceRpcFailure();
    return fail(Error::RpcTunnelFailed);
  }
  return {};
}

Result<rpc_client::RpcClient> SessionOrchestrator::dialCallerClientLocked(std::uint32_t timeout_ms) {
  std::uint32_t dial_ms = timeout_ms;
  if (ssh_pool->operation_deadline) {
    const std::int64_t left = ssh_pool->operation_deadline->value() - io_ctx::systemClock().monotonicMs();
    if (left <= 0) return fail(Error::RpcDaemonUnreachable);
    dial_ms = static_cast<std::uint32_t>(std::min<std::int64_t>(dial_ms, left));
  }
  std::string place;
  if (is_local) {
    place = local_sock_path;
  } else if (rpc_tunnel) {
    place = rpc_tunnel->socket_path;
  } else {
    return fail(Error::RpcTunnelFailed);
  }
  auto client = dialRpcEndpointWithProofLocked(
      rpc_client::Endpoint::unixPath(place), dial_ms,
      rpc_client::ReadBudget::callerControlled("app exchange owns an absolute deadline"), nullptr);
  if (client) return client;
  if (client.error() == Error::RpcRouteLost || client.error() == Error::RpcMasterLost) {
    recordVerifyTransportFailure(client.error());
    return fail(client.error());
  }
  return fail(Error::RpcDaemonUnreachable);
}

Result<rpc_client::RpcClient> SessionOrchestrator::appRpcClientWithin(std::uint32_t timeout_ms,
                                                                      RpcDiagnostics diagnostics) {
  timeout_ms &= 0x7fffffffu;
  if (timeout_ms == 0) return fail(Error::RpcDaemonUnreachable);
  const bool report = diagnostics == RpcDiagnostics::report;
  recovery_mutex.lock();
  BudgetLowering lowered(*this, timeout_ms);
  clearFailureMessage();

  if (is_local) {
    const auto verdict = verifyDaemonReachableEndpointUntil(rpc_client::Endpoint::unixPath(local_sock_path),
                                                            DaemonIdentity{}, nullptr, std::nullopt);
    if (verdict == DaemonVerify::unanswered) {
      if (report) {
        rpcTrace(fmt::format("[kel-rpc] FAIL: daemon verify on {} within {}ms", safe(local_sock_path), verify_ms));
      }
      return fail(Error::RpcDaemonUnreachable);
    }
    if (verdict != DaemonVerify::reachable) return fail(*failure(verdict));
  } else {
    if (auto agent = selectAgent(); !agent) return fail(Error::SshConnectFailed);
    KEL_TRY_VOID(ensureCallerTunnelLocked(diagnostics));
    const std::string place = safe(rpc_tunnel->socket_path);
    rpcTrace("[kel-rpc] tunnel on " + place);
    rpcTrace("[kel-rpc] verifying on " + place + "...");
    const auto verdict = verifyDaemonReachableEndpointUntil(rpc_client::Endpoint::unixPath(rpc_tunnel->socket_path),
                                                            DaemonIdentity{}, nullptr, std::nullopt);
    switch (verdict) {
      case DaemonVerify::reachable: rpcTrace("[kel-rpc] verified on " + place); break;
      case DaemonVerify::unanswered:
        if (report) rpcTrace(fmt::format("[kel-rpc] FAIL: daemon verify on {} within {}ms", place, verify_ms));
        return fail(Error::RpcDaemonUnreachable);
      case DaemonVerify::route_lost:
      case DaemonVerify::master_lost:
        recordVerifyTransportFailure(*failure(verdict));
        return fail(*failure(verdict));
      default: return fail(*failure(verdict));
    }
  }
  return dialCallerClientLocked(timeout_ms);
}

Result<rpc_client::RpcClient> SessionOrchestrator::dialInstalledRpc(std::uint32_t timeout_ms,
                                                                    rpc_client::ReadBudget read_budget) {
  recovery_mutex.lock();
  std::string place;
  if (is_local) {
    place = local_sock_path;
  } else if (rpc_tunnel) {
    place = rpc_tunnel->socket_path;
  } else {
    recovery_mutex.unlock();
    return fail(Error::RpcNotConnected);
  }
  auto client = dialRpcEndpointWithProofLocked(rpc_client::Endpoint::unixPath(place), timeout_ms & 0x7fffffffu,
                                               std::move(read_budget), nullptr);
  recovery_mutex.unlock();
  return client;
}

Result<live_rpc::LiveRoute> SessionOrchestrator::captureLiveRoute(live_rpc::Deadline deadline) {
  const std::int64_t left = deadline.at_ms - io_ctx::systemClock().monotonicMs();
  if (left < 1) return fail(Error::Timeout);
  if (!recovery_mutex.lockWithin(static_cast<std::uint64_t>(left) * 1000000)) return fail(Error::Timeout);
  live_rpc::LiveRoute route;
  if (is_local) {
    route.unix_path = local_sock_path;
  } else if (!rpc_tunnel || rpc_tunnel->expected_shutdown.load() || !rpc_tunnel->mux_forward) {
    recovery_mutex.unlock();
    return fail(Error::RouteNotInstalled);
  } else {
    route.unix_path = rpc_tunnel->socket_path;
    route.kind = live_rpc::LiveRoute::Kind::mux_forward;
    route.port = rpc_tunnel->local_port;
    route.forward = std::make_shared<ForwardReference>(rpc_tunnel->mux_forward->reference());
  }
  recovery_mutex.unlock();
  return route;
}

live_rpc::RouteCheck SessionOrchestrator::liveRouteStillInstalled(const live_rpc::LiveRoute& route,
                                                                  live_rpc::Deadline deadline) {
  if (route.kind == live_rpc::LiveRoute::Kind::unix_path) return live_rpc::RouteCheck::installed;
  const std::int64_t left = deadline.at_ms - io_ctx::systemClock().monotonicMs();
  if (left < 1) return live_rpc::RouteCheck::timed_out;
  if (!recovery_mutex.lockWithin(static_cast<std::uint64_t>(left) * 1000000)) return live_rpc::RouteCheck::timed_out;
  const auto* captured = dynamic_cast<const ForwardReference*>(route.forward.get());
  const bool same = captured != nullptr && rpc_tunnel && !rpc_tunnel->expected_shutdown.load() &&
                    rpcRouteStillInstalledLocked(route.unix_path, captured->forward);
  recovery_mutex.unlock();
  return same ? live_rpc::RouteCheck::installed : live_rpc::RouteCheck::changed;
}

}  // namespace kel::orchestrator
