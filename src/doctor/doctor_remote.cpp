// The remote pipeline: the private master, the remote home, the temporary
// tunnel to the remote daemon and the daemon's steps through it.
//
// The tunnel is a multiplexed forward the private master holds, from a
// socket in the private home to the remote home's kel.sock; every
// connection through it first proves the forward is still that master's.
// It is cancelled when the pipeline returns; the master itself lives until
// the worker's teardown.
#include <sys/stat.h>

#include <algorithm>

#include "base/assert.h"
#include "base/env_vars.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "doctor/doctor_private.h"
#include "remote/orchestrator.h"
#include "remote/tunnel.h"
#include "ssh/transport_config.h"

namespace kel::doctor {

namespace {

using std::string;
using std::string_view;

constexpr auto log = kel::log::scoped("doctor");

constexpr std::size_t kRemoteSocketMax = 496;
constexpr std::uint32_t kTunnelProofMs = 5000;
constexpr string_view kHomeRemedy = "Select a valid isolated home outside the account .kel and the local client home";

CheckResult failRow(Step step, string summary, std::int64_t start) {
  CheckResult row;
  row.step = step;
  row.status = Status::fail;
  row.summary = std::move(summary);
  row.elapsed_ms = elapsedSince(start);
  return row;
}

// The fail row of a step before the establishment: the error's name only.
CheckResult sshMasterFailure(Error e, std::int64_t start) { return failRow(Step::ssh_master, string(errorName(e)), start); }

// The row of an establishment the pool recorded a failure for.
CheckResult recordedEstablishFailure(ssh::Pool& pool, Error e, std::int64_t start) {
  auto failure = pool.copyEstablishFailure(ssh::kFailureTextMax);
  std::optional<string_view> reason;
  ssh::FailureKind kind = ssh::FailureKind::unknown;
  if (failure) {
    if (failure->reason) reason = *failure->reason;
    kind = failure->kind;
  }
  return sshEstablishFailure(e, start, reason, kind);
}

// The milliseconds left before an absolute monotonic deadline, at least 1.
std::uint32_t leftUntil(std::int64_t deadline_mono_ms) {
  const std::int64_t left = deadline_mono_ms - io_ctx::systemClock().monotonicMs();
  return left <= 1 ? 1u : static_cast<std::uint32_t>(std::min<std::int64_t>(left, 0x7fffffff));
}

struct DoctorRemoteHome {
  string path;
  bool self_targeting = false;
  orchestrator::RemoteHomeSource source = orchestrator::RemoteHomeSource::derived;
};

// KEL_REMOTE_HOME when set and not empty, else the target's own, else the
// default; the orchestrator's rule decides. A refusal is the rpc_tunnel
// fail row (returned as the second member).
std::pair<std::optional<DoctorRemoteHome>, std::optional<CheckResult>> chooseRemoteHome(const Target& target,
                                                                                        bool self_targeting) {
  const std::int64_t start = nowMs();
  std::optional<string> chosen;
  auto source = orchestrator::RemoteHomeSource::derived;
  if (auto env = env_vars::get(env_vars::Var::KEL_REMOTE_HOME); env && !env->empty()) {
    chosen = string(*env);
    source = orchestrator::RemoteHomeSource::environment;
  } else if (target.remote_home) {
    chosen = *target.remote_home;
    source = orchestrator::RemoteHomeSource::option;
  }
  const string_view destination = target.sshDestination();
  auto resolved = orchestrator::resolveRemoteHome(destination, self_targeting,
                                                  chosen ? std::optional<string_view>(*chosen) : std::nullopt);
  if (resolved) return {DoctorRemoteHome{std::move(resolved->path), resolved->self_targeting, source}, std::nullopt};
  std::optional<string> message;
  orchestrator::HomeRefusal{destination, chosen ? string_view(*chosen) : string_view("(default)"),
                            errorName(resolved.error()), kHomeRemedy, source}
      .report(&message);
  return {std::nullopt, failRow(Step::rpc_tunnel, message ? *message : string(errorName(resolved.error())), start)};
}

// The temporary tunnel and its probe: a passing row with the tunnel, or the
// failing row (the tunnel already cancelled). OutOfMemory only.
struct TunnelStep {
  CheckResult row;
  std::unique_ptr<tunnel::Tunnel> tunnel;
};

Result<TunnelStep> checkRpcTunnel(ssh::Pool& pool, string_view destination, string_view remote_home,
                          std::int64_t deadline_mono_ms) {
  const std::int64_t start = nowMs();
  TunnelStep out;
  auto socket = remoteSocketPath(pool, destination, remote_home);
  if (!socket) {
    if (socket.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    // A file of this home in the way of the channel is the row's whole reason.
    const string told = socket.error().sentence();
    out.row = failRow(Step::rpc_tunnel, told.empty() ? string(errorName(socket.error().error)) : told, start);
    return out;
  }
  tunnel::CallerContext caller{string(destination), *socket};
  auto made = tunnel::forwardRpcWithVerifier(caller, pool, tunnel::ForwardOptions{});
  if (!made) {
    if (made.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    out.row = failRow(Step::rpc_tunnel, string(errorName(made.error())), start);
    return out;
  }
  std::unique_ptr<tunnel::Tunnel> tunnel = std::move(*made);
  KEL_ASSERT(tunnel->mux_forward.has_value());
  // The probe is bounded by what is left of the diagnosis deadline.
  auto client = tunnel->mux_forward->connectWithProof(tunnel->socket_path, kTunnelProofMs,
                                                      rpc_client::ReadBudget::millis(leftUntil(deadline_mono_ms)), true);
  Result<string> version = std::unexpected(Error::RpcTransportLost);
  if (!client) {
    if (client.error() == Error::OutOfMemory) version = std::unexpected(Error::OutOfMemory);
  } else {
    client->exchange_deadline_ms = deadline_mono_ms;
    version = client->version();
    client->close();
    if (!version && isTransportLoss(version.error())) version = std::unexpected(Error::RpcTransportLost);
  }
  if (!version) {
    tunnel.reset();
    if (version.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    out.row = failRow(Step::rpc_tunnel, string(errorName(version.error())), start);
    return out;
  }
  out.row.step = Step::rpc_tunnel;
  out.row.summary = "responding (temporary tunnel)";
  out.row.elapsed_ms = elapsedSince(start);
  out.tunnel = std::move(tunnel);
  return out;
}

}  // namespace

Result<CheckResult> checkSshMaster(string_view destination, RemoteDoctorPool& remote, std::int64_t deadline_mono_ms) {
  const std::int64_t start = nowMs();
  ssh::Pool& pool = *remote.pool;
  string forwarding_line;
  // Everything the private pool does from here on ends by the diagnosis
  // deadline; above all the agent gate's admission, which would otherwise
  // sleep out a cool-off of up to a minute that failed connections to this
  // host (by any process of the user) left behind.
  pool.operation_deadline = io_ctx::MonotonicMs(deadline_mono_ms);
  {
    // The agent is chosen as the user's own pool would choose it, so the
    // private master authenticates as the user's sessions do.
    ssh::Pool user(ssh::PoolRole::client, remote.session_home);
    user.agent_selection.resolver = remote.route_resolver;
    auto selected = user.selectedAgent();
    if (!selected) {
      if (selected.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
      return sshMasterFailure(selected.error(), start);
    }
    pool.setSelectedAgent(std::move(*selected));
    if (remote.session_probe) {
      // The user's live session to the target is looked at first; any of
      // its answers lets the step go on. Its probe ends by the diagnosis
      // deadline too, whatever the budgets of the environment say.
      user.operation_deadline = io_ctx::MonotonicMs(deadline_mono_ms);
      auto socket = user.controlSocketFor(destination);
      if (!socket) return sshMasterFailure(Error::MasterUnhealthy, start);
      (void)user.probeMasterState(destination, {ssh::MasterReach::Kind::riding, *socket});
    }
    // The host's forwarding master, which carries the agent to the shells
    // that forward it, is a master of its own beside the plain one. It is
    // looked for only while the home's owner service runs, which a doctor
    // run never starts.
    struct stat owner_st {};
    if (::stat((remote.session_home + "/ssh-owner.sock").c_str(), &owner_st) == 0) {
      ssh::Pool forwarding(ssh::PoolRole::client, remote.session_home);
      forwarding.agent_selection.resolver = remote.route_resolver;
      forwarding.forwards_agent = true;
      forwarding.operation_deadline = io_ctx::MonotonicMs(deadline_mono_ms);
      if (auto fs = forwarding.controlSocketFor(destination)) {
        const auto state = forwarding.probeMasterState(destination, {ssh::MasterReach::Kind::riding, *fs});
        forwarding_line = "forwarding_master=";
        switch (state) {
          case ssh::MasterProbeState::healthy: forwarding_line += "healthy"; break;
          case ssh::MasterProbeState::alive_saturated: forwarding_line += "alive_saturated"; break;
          case ssh::MasterProbeState::dead_or_absent: forwarding_line += "absent"; break;
        }
        forwarding_line += " sock=" + (*fs)->path;
      } else {
        forwarding_line = "forwarding_master=unknown err=" + string(errorName(fs.error()));
      }
    }
  }
  auto socket = pool.controlSocketFor(destination);
  if (!socket) {
    if (socket.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    return recordedEstablishFailure(pool, socket.error(), start);
  }
  {
    // The private pool's establishment waits for this lock without a
    // deadline; the step takes it first within the cold budget, then hands
    // it on (the establishment takes it itself).
    auto held = (*socket)->lockUntil(
        std::min<std::int64_t>(io_ctx::systemClock().monotonicMs() + pool.budgets.master_establish_cold_ms, deadline_mono_ms));
    if (!held) return sshMasterFailure(held.error(), start);
  }
  auto ensured = pool.ensureMasterCaptured(destination, false);
  if (!ensured) {
    if (ensured.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    return recordedEstablishFailure(pool, ensured.error(), start);
  }
  CheckResult master;
  master.step = Step::ssh_master;
  switch (*ensured) {
    case ssh::PoolEnsureResult::reused_owned:
    case ssh::PoolEnsureResult::reused_adopted: master.summary = "healthy (reused)"; break;
    case ssh::PoolEnsureResult::reused_saturated: master.summary = "alive, session-saturated"; break;
    case ssh::PoolEnsureResult::rebuilt: master.summary = "healthy (established)"; break;
  }
  if (auto facts = pool.describeAgentAlloc(destination); facts) {
    if (!facts->empty()) master.details = *facts;
  } else {
    log.warn("doctor agent facts unavailable host={} err={}", destination, facts.error());
  }
  if (!forwarding_line.empty()) {
    master.details = master.details ? *master.details + "\n" + forwarding_line : forwarding_line;
  }
  master.elapsed_ms = elapsedSince(start);
  return master;
}

name_refusal::Refused<string> remoteSocketPath(ssh::Pool& pool, string_view destination, string_view home) {
  if (!home.empty() && home.front() == '/') {
    if (home.size() + 9 > kRemoteSocketMax) return std::unexpected(Error::RemoteSocketPathTooLong);
    return string(home) + "/kel.sock";
  }
  // The home goes bare into nothing here, but only a home the orchestrator
  // would accept is resolved at all.
  if (!orchestrator::isAcceptableRemoteHome(home)) return std::unexpected(Error::UnsafeRemoteHome);
  ssh::ExecOptions options;
  options.max_output_bytes = 1 << 20;
  auto run = pool.exec(destination, "printf '%s' \"$HOME\"", options);
  if (!run) {
    if (run.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    // A file of this home in the way of the channel is refused naming it.
    if (!run.error().sentence().empty()) return fail(run.error());
    return std::unexpected(Error::RemoteHomeExecutionFailed);
  }
  if (run->term != process_compat::Term{process_compat::Term::Kind::exited, 0}) {
    return std::unexpected(Error::RemoteHomeCommandFailed);
  }
  string_view out = run->stdout_bytes;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!out.empty() && space(out.front())) out.remove_prefix(1);
  while (!out.empty() && space(out.back())) out.remove_suffix(1);
  if (out.empty()) return std::unexpected(Error::RemoteHomeEmpty);
  string path = string(out) + string(home.substr(1)) + "/kel.sock";
  if (path.size() > kRemoteSocketMax) return std::unexpected(Error::RemoteSocketPathTooLong);
  return path;
}

Result<Rows> runRemotePipeline(const Target& target, RemoteDoctorPool& remote, const PipelineOpts& options) {
  Rows rows;
  const string destination(target.sshDestination());
  rows.push_back(KEL_TRY(checkSshMaster(destination, remote, options.deadline_mono_ms)));
  if (rows.back().status == Status::fail) return rows;

  // Self identity: whether the destination is this very machine, which
  // moves the default remote home aside.
  const bool self_targeting = transport_config::readSelfIdentity().isSelfTarget(destination);
  auto [home, refusal] = chooseRemoteHome(target, self_targeting);
  if (!home) {
    rows.push_back(std::move(*refusal));
    return rows;
  }

  TunnelStep tunnel = KEL_TRY(checkRpcTunnel(*remote.pool, destination, home->path, options.deadline_mono_ms));
  rows.push_back(std::move(tunnel.row));
  if (rows.back().status == Status::fail) return rows;

  DiagnosticEndpoint endpoint{tunnel.tunnel->socket_path, &*tunnel.tunnel->mux_forward};
  RemoteDaemonSteps steps;
  steps.home = remote.session_home;
  steps.remote_home = home->path;
  steps.project_root = target.project_root;
  steps.shell = options.shell;
  steps.deadline_mono_ms = options.deadline_mono_ms;
  auto appended = appendRemoteDaemonSteps(rows, endpoint, steps);
  // The tunnel goes first, whatever the steps returned.
  tunnel.tunnel.reset();
  if (!appended) return std::unexpected(appended.error());
  return rows;
}

}  // namespace kel::doctor
