// The doctor's RPC checks: the local rpc_tunnel probe, the watch stream, the
// project root, and the rows of the local-only steps.
#include <algorithm>

#include "base/io_ctx.h"
#include "base/name_refusal.h"
#include "base/slug.h"
#include "daemon/shell_watch.h"
#include "doctor/doctor.h"
#include "program/program_resume_switch.h"
#include "remote/tunnel.h"
#include "state/socket_witness.h"

namespace kel::doctor {

namespace {

using std::string;
using std::string_view;

constexpr std::uint32_t kWatchWindowMs = 2000;
constexpr std::uint32_t kTunnelProofMs = 5000;

// The milliseconds left before an absolute monotonic deadline, at least 1.
std::uint32_t leftUntil(std::int64_t deadline_mono_ms) {
  const std::int64_t left = deadline_mono_ms - io_ctx::systemClock().monotonicMs();
  return left <= 1 ? 1u : static_cast<std::uint32_t>(std::min<std::int64_t>(left, 0x7fffffff));
}

// A client whose every exchange ends by the diagnosis deadline.
Result<rpc_client::RpcClient> connectBounded(const DiagnosticEndpoint& endpoint, std::int64_t deadline_mono_ms) {
  auto client = endpoint.connect(rpc_client::ReadBudget::millis(leftUntil(deadline_mono_ms)));
  if (!client) return client;
  client->exchange_deadline_ms = deadline_mono_ms;
  return client;
}

enum class WatchAttempt : std::uint8_t { passed, unhealthy, retry, transport_lost };

struct AttemptOutcome {
  WatchAttempt kind = WatchAttempt::retry;
  Error error = Error::Unexpected;
};

AttemptOutcome watchAttempt(const DiagnosticEndpoint& endpoint, string_view prefix, std::int64_t deadline) {
  auto client = endpoint.connect(rpc_client::ReadBudget::millis(kWatchWindowMs));
  if (!client) return {WatchAttempt::retry, client.error()};
  shell_watch::WatchRequest req;
  req.prefix = string(prefix);
  req.subscriber = "doctor";
  auto sub = shell_watch::Subscription::open(*client, req, std::nullopt);
  if (!sub) return {WatchAttempt::retry, sub.error()};
  bool begun = false;
  while (true) {
    if (io_ctx::systemClock().monotonicMs() >= deadline) {
      sub->close();
      return {WatchAttempt::unhealthy, Error::Timeout};
    }
    auto line = sub->next();
    if (!line) {
      sub->close();
      const Error e = line.error();
      if (e == Error::WouldBlock || ((e == Error::Timeout) && io_ctx::systemClock().monotonicMs() >= deadline)) {
        return {WatchAttempt::unhealthy, e};
      }
      if (e == Error::Timeout || e == Error::ConnectionTimedOut) return {WatchAttempt::transport_lost, e};
      return {WatchAttempt::retry, e};
    }
    // The event member is matched as raw text, exactly as the daemon writes it.
    if (line->find("\"t\":\"snapshot_begin\"") != string::npos) {
      begun = true;
    } else if (line->find("\"t\":\"snapshot_end\"") != string::npos) {
      if (begun) {
        sub->close();
        return {WatchAttempt::passed, Error::Unexpected};
      }
    } else if (line->find("\"t\":\"overflow\"") != string::npos) {
      sub->close();
      return {WatchAttempt::retry, Error::Overflow};
    }
  }
}

}  // namespace

Result<rpc_client::RpcClient> DiagnosticEndpoint::connect(rpc_client::ReadBudget budget) const {
  if (mux == nullptr) return rpc_client::RpcClient::connectUnix(unix_path, std::move(budget));
  auto client = mux->connectWithProof(unix_path, kTunnelProofMs, std::move(budget), true);
  if (!client && client.error() != Error::OutOfMemory) return std::unexpected(Error::RpcTransportLost);
  return client;
}

CheckResult localRpcFail(string_view socket_path, Error error, std::int64_t start_ms) {
  CheckResult row;
  row.step = Step::rpc_tunnel;
  row.status = Status::fail;
  row.elapsed_ms = elapsedSince(start_ms);
  if (error == Error::ConnectionRefused || error == Error::FileNotFound) {
    row.summary = "local RPC socket not found";
    // A bare `kel up` would go to a configured default host.
    row.details = string(socket_path) + "; start a local session with `kel up localhost`";
  } else {
    row.summary = string(errorName(error));
    row.details = string(socket_path);
  }
  return row;
}

CheckResult checkLocalRpc(string_view home, std::int64_t deadline_mono_ms) {
  const std::int64_t start = nowMs();
  const string path = string(home) + "/kel.sock";
  // A daemon that never answered within the budget: the row also says which
  // process it is, how long it was given, and how to resume it when it is
  // stopped, as every verb that gives up on it does.
  auto failed = [&](Error e) {
    CheckResult row = localRpcFail(path, e, start);
    if (e == Error::Timeout || e == Error::DaemonRpcTimeout) {
      row.details = row.details.value_or(path) + "; " +
                    socket_witness::account(
                        socket_witness::observeHomeDaemon(home, static_cast<std::int64_t>(row.elapsed_ms)));
    }
    return row;
  };
  // A daemon whose /proc state says it is stopped cannot answer: the row
  // says so at once instead of after the whole budget.
  if (auto seen = socket_witness::observeHomeDaemon(home, 0); seen.stopped && seen.pid) {
    CheckResult row = localRpcFail(path, Error::Timeout, start);
    row.summary = "daemon stopped";
    row.details = path + "; " + socket_witness::account(seen);
    return row;
  }
  DiagnosticEndpoint endpoint{path};
  auto client = connectBounded(endpoint, deadline_mono_ms);
  if (!client) return failed(client.error());
  auto v = client->version();
  client->close();
  if (!v) return failed(v.error());
  CheckResult row;
  row.step = Step::rpc_tunnel;
  row.summary = "responding (unix socket)";
  row.elapsed_ms = elapsedSince(start);
  return row;
}

CheckResult skippedLocalCheck() {
  CheckResult row;
  row.step = Step::ssh_master;
  row.summary = "skipped (local target)";
  return row;
}

CheckResult checkWatchStream(const DiagnosticEndpoint& endpoint, string_view project_root) {
  const std::int64_t start = nowMs();
  CheckResult row;
  row.step = Step::watch;
  const string canonical = slug::canonicalizeProjectRootLocal(project_root);
  if (canonical.empty() || canonical.front() != '/') {
    row.status = Status::warn;
    row.summary = "project_root is not absolute";
    row.elapsed_ms = elapsedSince(start);
    return row;
  }
  slug::ProjectBuffer buf{};
  const string prefix = string(slug::projectSlug(canonical, buf)) + "-";
  const std::int64_t deadline = io_ctx::systemClock().monotonicMs() + kWatchWindowMs;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const AttemptOutcome out = watchAttempt(endpoint, prefix, deadline);
    row.elapsed_ms = elapsedSince(start);
    switch (out.kind) {
      case WatchAttempt::passed:
        row.summary = attempt == 0 ? "watch: connected" : "watch: reconnecting";
        return row;
      case WatchAttempt::unhealthy:
        row.status = Status::warn;
        row.summary = "watch: unhealthy";
        row.details = "no snapshot_end within 2000ms";
        return row;
      case WatchAttempt::transport_lost: return rpcStepFailure(Step::watch, out.error, row.elapsed_ms);
      case WatchAttempt::retry:
        if (attempt == 1) {
          if (isTransportLoss(out.error)) return rpcStepFailure(Step::watch, out.error, row.elapsed_ms);
          row.status = Status::warn;
          row.summary = "watch: degraded";
          return row;
        }
        break;
    }
  }
  return row;
}

CheckResult checkProjectRoot(const DiagnosticEndpoint& endpoint, string_view project_root,
                             std::int64_t deadline_mono_ms) {
  const std::int64_t start = nowMs();
  auto forced = [&](Error e) {
    CheckResult row = rpcStepFailure(Step::project_root, e, elapsedSince(start));
    row.status = Status::fail;
    return row;
  };
  auto client = connectBounded(endpoint, deadline_mono_ms);
  if (!client) return forced(client.error());
  auto resolved = client->resolveProjectRoot(project_root);
  client->close();
  if (!resolved) return forced(resolved.error());
  CheckResult row;
  row.step = Step::project_root;
  row.elapsed_ms = elapsedSince(start);
  if (const auto* path = std::get_if<string>(&*resolved)) {
    row.summary = "exists";
    row.details = *path;
  } else {
    row.status = Status::fail;
    row.summary = std::get<rpc_client::ResolveProjectRootFailure>(*resolved).code;
  }
  return row;
}

CheckResult sshEstablishFailure(Error error, std::int64_t start_ms, std::optional<string_view> captured,
                                ssh::FailureKind kind) {
  CheckResult row;
  row.step = Step::ssh_master;
  row.status = Status::fail;
  row.summary = string(errorName(error));
  row.elapsed_ms = elapsedSince(start_ms);
  row.hint_context = kind;
  if (captured && !captured->empty()) row.details = string(*captured);
  switch (kind) {
    case ssh::FailureKind::refused: row.description = "SSH connection refused"; break;
    case ssh::FailureKind::timed_out:
    case ssh::FailureKind::silent_timeout: row.description = "SSH connection timed out"; break;
    case ssh::FailureKind::host_unreachable: row.description = "SSH host unreachable"; break;
    case ssh::FailureKind::dns_failed: row.description = "SSH hostname resolution failed"; break;
    case ssh::FailureKind::lost: row.description = "lost SSH connection"; break;
    case ssh::FailureKind::socket_path_too_long: row.description = "SSH control socket path too long"; break;
    case ssh::FailureKind::unknown:
    case ssh::FailureKind::local_file: break;
  }
  return row;
}

CheckResult programResumeCheck(string_view home) {
  const std::int64_t start = nowMs();
  CheckResult row;
  row.step = Step::program_resume;
  using FS = program_resume_switch::FileState;
  const string path = string(home) + "/" + string(program_resume_switch::kFilename);
  const auto read = program_resume_switch::read(home);
  switch (read.value_or(FS::invalid)) {
    case FS::absent: row.summary = "program-resume: on (default)"; break;
    case FS::on: row.summary = "program-resume: on"; break;
    case FS::off: row.summary = "program-resume: off"; break;
    case FS::invalid:
      row.status = Status::warn;
      row.summary = "program-resume: invalid (treated as off)";
      // Rewriting is refused while something else lies at the name: that
      // is told, with what to do about it.
      row.details = read ? path + " holds an unrecognized value; rewrite with 'kel config program-resume on|off'"
                         : name_refusal::sentence(path, read.error());
      break;
  }
  row.elapsed_ms = elapsedSince(start);
  return row;
}

}  // namespace kel::doctor
