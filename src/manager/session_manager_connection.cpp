// The session manager's links to its host connection: the session budgets,
// the reconnect grace setting, the remote-command probe that feeds adaptive
// budgets, recording the connected host in the host registry and publishing
// the RPC tunnel so later processes of the home can use and clean it up,
// and the phase-log events that point at earlier sessions of the same
// project under another slug.
// Client process; the constructor's thread and the verb driver's.
#include <charconv>
#include <cmath>

#include "base/env_vars.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/slug.h"
#include "base/text_sanitize.h"
#include "manager/session_manager.h"
#include "remote/tunnel.h"
#include "ssh/host_config.h"
#include "ssh/ssh_pool.h"
#include "ssh/tunnel_record.h"
#include "state/session_state.h"

namespace kel::session_manager {
namespace {

constexpr auto kLog = log::scoped("session_manager");
// How long a publication waits for the master's control lock.
constexpr std::uint32_t kPublishLockMs = 2000;

// A plain unsigned decimal within [lo, hi], else none.
std::optional<std::uint64_t> decimalIn(std::optional<std::string_view> text, std::uint64_t lo, std::uint64_t hi) {
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t v = 0;
  const char* end = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), end, v);
  if (ec != std::errc() || ptr != end || v < lo || v > hi) return std::nullopt;
  return v;
}

// A session takes these SSH budgets from the environment; the others keep
// their defaults for the whole session.
constexpr env_vars::Var kSessionSshOverrides[] = {
    env_vars::Var::KEL_CHANNEL_LOCK_MS, env_vars::Var::KEL_DEPLOY_WAIT_MS, env_vars::Var::KEL_AGENT_WARM_MS,
    env_vars::Var::KEL_AUTH_BACKSTOP_MS, env_vars::Var::KEL_SHELL_RPC_MS,
};

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

SessionBudgets buildSessionBudgets(const transport_config::TransportConfig& config, std::string_view host,
                                   std::optional<std::uint32_t> measured_exec_ms) {
  using transport_config::TimeoutMsKey;
  SessionBudgets b;
  const bool adaptive = config.resolveAdaptive(host).value;
  const float multiplier = config.resolveRttMultiplier(host).value;
  const auto verify = config.resolveTimeoutMs(TimeoutMsKey::verify_ms, host);
  const auto read = config.resolveTimeoutMs(TimeoutMsKey::rpc_read_ms, host);
  const auto ensure = config.resolveTimeoutMs(TimeoutMsKey::daemon_ensure_ms, host);
  b.verify_ms = verify.value;
  b.verify_ms_source = verify.source;
  b.rpc_read_ms = read.value;
  b.rpc_read_ms_source = read.source;
  b.daemon_ensure_ms = ensure.value;
  b.daemon_ensure_ms_source = ensure.source;
  std::uint32_t exec_default = 60000;
  if (adaptive && measured_exec_ms && multiplier > 0.0f) {
    // A product beyond the u32 range is clamped to its maximum.
    const double scaled_d = std::round(static_cast<double>(multiplier) * static_cast<double>(*measured_exec_ms));
    const std::uint32_t scaled = scaled_d >= 4294967295.0 ? UINT32_MAX : static_cast<std::uint32_t>(scaled_d);
    b.verify_ms = std::max(b.verify_ms, scaled);
    b.rpc_read_ms = std::max(b.rpc_read_ms, scaled);
    b.daemon_ensure_ms = std::max(b.daemon_ensure_ms, scaled);
    exec_default = std::max<std::uint32_t>(60000, scaled);
  }
  b.ssh = ssh_budgets::loadFromEnv(kSessionSshOverrides);
  b.ssh.exec_default_ms = exec_default;
  return b;
}

std::int64_t parseReconnectGraceMs() {
  auto v = decimalIn(env_vars::get(env_vars::Var::KEL_RECONNECT_GRACE_MS), 100, 10000);
  return v ? static_cast<std::int64_t>(*v) : 750;
}

Result<std::uint32_t> runExecProbe(const ProbeExec& exec, std::optional<std::string>* detail_out) {
  using Kind = process_compat::Term::Kind;
  if (detail_out) detail_out->reset();
  const std::int64_t started = io_ctx::systemClock().monotonicMs();
  auto ran = exec();
  if (!ran) {
    if (detail_out) *detail_out = "exec " + std::string(errorName(ran.error()));
    return fail(ran.error());
  }
  const auto& term = ran->term;
  if (term.kind != Kind::exited || term.value != 0) {
    std::string detail;
    switch (term.kind) {
      case Kind::exited: {
        std::string_view err = trimmed(ran->stderr_bytes);
        if (err.size() > 160) err = err.substr(0, 160);
        detail = "exit " + std::to_string(term.value) + ": " + text_sanitize::escapeControlsForLog(err);
        break;
      }
      case Kind::signal: detail = "signal " + std::to_string(term.value); break;
      case Kind::stopped: detail = "stopped " + std::to_string(term.value); break;
      case Kind::unknown: detail = "unknown " + std::to_string(term.value); break;
    }
    if (detail_out) *detail_out = std::move(detail);
    return fail(Error::ProbeFailed);
  }
  const std::int64_t elapsed = io_ctx::systemClock().monotonicMs() - started;
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(elapsed, 0, UINT32_MAX));
}

Result<std::uint32_t> sshPoolProbeTrampoline(void* ctx, std::string_view host, std::optional<std::string>* detail_out) {
  auto* pool = static_cast<ssh::Pool*>(ctx);
  return runExecProbe([&]() { return pool->execRaw(host, "true", ssh::ExecOptions{}); }, detail_out);
}

Result<RttProbeOutcome> runRttProbePhase(phase_timer::PhaseLog& phases,
                                         const transport_config::TransportConfig& config, std::string_view host,
                                         const ProbeRunner& probe, log::LogSink sink) {
  using Phase = phase_timer::Phase;
  KEL_TRY_VOID(phases.start(Phase::rtt_probe));
  const bool adaptive = config.resolveAdaptive(host).value;
  std::optional<std::uint32_t> measured;
  std::optional<std::string> detail;
  std::string failure;
  if (adaptive && probe.run != nullptr) {
    auto ran = probe.run(probe.ctx, host, &detail);
    if (ran) {
      measured = *ran;
    } else {
      failure = detail ? *detail : std::string(errorName(ran.error()));
      // Beside NDJSON on standard error a warning line would break the
      // stream; the phase's end carries the detail there.
      if (sink != log::LogSink::stderr_) {
        kLog.warn("rtt probe failed: {}; falling back to static budgets", text_sanitize::escapeControlsForLog(failure));
      }
    }
  }
  RttProbeOutcome out;
  out.budgets = buildSessionBudgets(config, host, measured);
  out.measured_exec_ms = measured;
  phase_timer::PhaseData data;
  if (measured) {
    data.measured_exec_ms = measured;
    data.verify_ms = out.budgets.verify_ms;
    data.rpc_read_ms = out.budgets.rpc_read_ms;
    data.daemon_ensure_ms = out.budgets.daemon_ensure_ms;
    KEL_TRY_VOID(phases.endOkWithData(Phase::rtt_probe, data));
  } else if (adaptive && probe.run != nullptr) {
    data.reason = "probe_failed";
    data.err_msg = failure;
    KEL_TRY_VOID(phases.endSkippedWithData(Phase::rtt_probe, data));
  } else {
    data.reason = "adaptive_disabled";
    KEL_TRY_VOID(phases.endSkippedWithData(Phase::rtt_probe, data));
  }
  return out;
}

Result<bool> tryAdoptExistingRpcTunnel(orchestrator::SessionOrchestrator& o, std::string_view record_host) {
  if (o.is_local || o.ssh_pool == nullptr) return false;
  auto digest = o.ssh_pool->rpcTunnelIdentity(o.host, record_host);
  if (!digest) return false;
  const std::string home = o.ssh_pool->kelHome();
  const tunnel_record::MasterIdentity identity{*digest};
  auto record = tunnel_record::read(home, identity);
  if (!record) return false;
  o.recovery_mutex.lock();
  struct Unlock {
    io_ctx::Mutex& m;
    ~Unlock() { m.unlock(); }
  } unlock{o.recovery_mutex};
  if (o.rpc_tunnel) return false;
  auto adopted = [&]() -> Result<bool> {
    const std::string remote = KEL_TRY(o.remoteSockPath());
    auto tunnel = tunnel::adoptPublishedTunnel(*o.ssh_pool, o.host, *record, remote);
    if (!tunnel) {
      kLog.info("tunnel record not adopted host={}: {}", text_sanitize::escapeControlsForLog(record_host),
                errorName(tunnel.error()));
      return false;
    }
    KEL_TRY_VOID(o.installTunnelLocked(std::move(*tunnel)));
    std::uint32_t attempts = 0;
    const auto verdict =
        o.verifyDaemonReachableEndpointUntil(rpc_client::Endpoint::unixPath(o.rpc_tunnel->socket_path),
                                             orchestrator::SessionOrchestrator::DaemonIdentity{}, &attempts,
                                             std::nullopt);
    if (verdict != orchestrator::SessionOrchestrator::DaemonVerify::reachable) {
      // The borrowed forward is left as it is: only its owner cancels it.
      if (o.rpc_tunnel) o.shutdownTunnelLocked();
      return false;
    }
    return true;
  }();
  // A record nobody owns is nobody's to clean up but ours.
  if ((!adopted || !*adopted) && !record->owner) tunnel_record::remove(home, identity);
  return adopted;
}

std::optional<host_config::Config> SessionManager::recordConnectedHost() {
  host_config::HostSpec spec;
  spec.name = host;
  spec.ssh_host = ssh_host;
  if (orch != nullptr && orch->configured_remote_home) spec.kel_home = orch->configured_remote_home;
  spec.forward_agent = forward_agent;
  spec.forward_agent_stated = forward_agent_stated && !saved_restore;
  // The registry the verb read already holds this host as connected, with
  // this destination, home and agent choice: there is nothing to rewrite,
  // and the file is not read again for it.
  if (const auto& t = host_target; t && t->registered && t->connected && t->dial() == spec.ssh_host &&
                                   t->remote_home == spec.kel_home &&
                                   !(spec.forward_agent_stated && spec.forward_agent != t->forward_agent)) {
    return std::nullopt;
  }
  host_config::Config after;
  if (auto recorded = host_config::recordConnect(home, spec, &after); !recorded) {
    kLog.warn("host {} not recorded in config.json: {}", text_sanitize::escapeControlsForLog(host),
              errorName(recorded.error()));
    return std::nullopt;
  }
  return after;
}

void SessionManager::retainRpcTunnel() {
  // A local session's daemon is reached on its home socket: there is no
  // forward to publish.
  if (orch == nullptr || orch->is_local || orch->ssh_pool == nullptr) return;
  orchestrator::SessionOrchestrator& o = *orch;
  // The recovery mutex is held through the publication too: the record
  // names the very forward the orchestrator holds, and a recovery on the
  // control-plane thread could otherwise discard it under the replacement.
  o.recovery_mutex.lock();
  struct Unlock {
    io_ctx::Mutex& m;
    ~Unlock() { m.unlock(); }
  } unlock{o.recovery_mutex};
  if (!o.rpc_tunnel || !o.rpc_tunnel->mux_forward) return;
  tunnel::MuxLocalForward& forward = *o.rpc_tunnel->mux_forward;
  // A borrowed forward (an adopted record's, or one another process made on
  // the same socket) is not this process's to hand to a record.
  if (forward.runtime_hint || forward.ownership == tunnel::MuxLocalForward::Ownership::borrowed) return;
  auto digest = o.ssh_pool->rpcTunnelIdentity(ssh_host.empty() ? std::string_view(host) : ssh_host, host);
  if (!digest) return;
  const tunnel_record::MasterIdentity identity{*digest};
  auto record = forward.publicationRecord();
  if (!record) {
    kLog.warn("tunnel hint ownership not recorded: {}", errorName(record.error()));
    return;
  }
  forward.setRuntimeHint(home, identity, *record);
  auto outcome = tunnel::publishRecord(home, identity, *record, forward, kPublishLockMs);
  if (!outcome) {
    forward.runtime_hint.reset();
    kLog.warn("tunnel record not replaced: {}", errorName(outcome.error()));
    return;
  }
  forward.retainPublished(o.rpc_tunnel->socket_path, identity, *record, *outcome);
}

void emitSlugMigrationCandidates(phase_timer::PhaseLog& phases, std::string_view home, std::string_view host,
                                 std::string_view new_slug, std::string_view project_root) {
  auto state = session_state::readHomeState(home, session_state::ClientRegistryReadMode::strict);
  if (!state) return;
  for (const auto& entry : state->sessions) {
    if (entry.host != host || entry.slug == new_slug) continue;
    std::string root;
    if (entry.project_root) {
      root = *entry.project_root;
    } else if (entry.raw_project_root) {
      root = slug::canonicalizeProjectRootLocal(*entry.raw_project_root);
      if (root.empty()) continue;
    } else {
      continue;
    }
    // The same project under an older slug: its canonical form moved.
    if (root != project_root) continue;
    const std::string_view raw = entry.raw_project_root ? std::string_view(*entry.raw_project_root) : root;
    if (auto emitted = phases.emitSlugMigrationCandidate(entry.slug, new_slug, raw, "canonicalization_drift");
        !emitted) {
      log::scoped("libkel").warn("slug_migration_candidate emit failed err={}", errorName(emitted.error()));
    }
  }
}

}  // namespace kel::session_manager
