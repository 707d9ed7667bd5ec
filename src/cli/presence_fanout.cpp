#include "cli/presence_fanout.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "agent/agent_route.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/net_compat.h"
#include "base/strict_json.h"
#include "base/text_sanitize.h"
#include "base/thread_start.h"
#include "daemon/daemon.h"
#include "daemon/rpc_server.h"
#include "remote/orchestrator.h"
#include "rpc/rpc_client.h"
#include "state/session_state.h"

namespace kel::presence_fanout {

namespace {

constexpr auto log = log::scoped("libkel");
constexpr std::size_t kWorkerStack = 16u << 20;
constexpr std::size_t kWorkerGuard = 4096;

using presence_lease::SetInput;
using presence_lease::Snapshot;

DialOutcome failed(FailureReason r) { return DialOutcome{r}; }
DialOutcome failedBy(Error e) { return DialOutcome{reasonFor(e)}; }

struct WorkerCtx {
  const std::vector<FanoutTarget>* targets = nullptr;
  std::vector<std::optional<DialOutcome>>* outcomes = nullptr;
  const SetInput* input = nullptr;
  const Dialer* dialer = nullptr;
  std::atomic<std::size_t> next{0};
};

void workerLoop(WorkerCtx& ctx) {
  for (;;) {
    const std::size_t i = ctx.next.fetch_add(1, std::memory_order_seq_cst);
    if (i >= ctx.targets->size()) return;
    (*ctx.outcomes)[i] = ctx.dialer->setFn(ctx.dialer->context, (*ctx.targets)[i], *ctx.input, kHostBudgetMs);
  }
}

void* workerMain(void* arg) {
  workerLoop(*static_cast<WorkerCtx*>(arg));
  return nullptr;
}

// ---- the production dialer ----

DialOutcome setLocal(std::string_view home, const SetInput& input) {
  const std::string socket_home = rpc_server::resolveSocketHome(home).value_or(std::string(home));
  const std::string path = socket_home + "/kel.sock";
  const std::int64_t deadline = io_ctx::systemClock().monotonicMs() + kHostBudgetMs;
  auto first = dialAndSetUnix(path, input, deadline);
  if (first.updated() || std::get<FailureReason>(first.value) != FailureReason::unreachable) return first;
  const std::int64_t left = deadline - io_ctx::systemClock().monotonicMs();
  if (left < 1) return failed(FailureReason::timeout);
  auto started = daemon::startIfAbsent(home, static_cast<std::uint32_t>(left));
  if (!started) return failedBy(started.error().error);
  return dialAndSetUnix(path, input, deadline);
}

DialOutcome setRemote(std::string_view home, const FanoutTarget& target, const SetInput& input) {
  const std::int64_t deadline = io_ctx::systemClock().monotonicMs() + kHostBudgetMs;
  orchestrator::InitOptions opts = orchestrator::InitOptions::forHost(
      target.remote_home ? std::optional<std::string_view>(*target.remote_home) : std::nullopt, target.forward_agent);
  opts.kel_home = home;
  opts.agent_selection.resolver = &agent_route::inheritedFor;
  opts.session.value = orchestrator::SessionContext::HostOnly{};
  opts.ssh_deadline_ms = io_ctx::systemClock().wallMs() + kHostBudgetMs;
  opts.budget_profile = orchestrator::BudgetProfile::inventory_walk;
  auto orch = orchestrator::SessionOrchestrator::init(target.ssh_host, opts);
  if (!orch) return failedBy(orch.error());
  std::optional<ssh_failure::Failure> failure;
  if (auto c = (*orch)->connectCapturingWithSelection(&failure, nullptr); !c) return failedBy(c.error());
  const std::int64_t left = deadline - io_ctx::systemClock().monotonicMs();
  if (left < 1) return failed(FailureReason::timeout);
  auto client = (*orch)->appRpcClientWithin(static_cast<std::uint32_t>(left),
                                             orchestrator::SessionOrchestrator::RpcDiagnostics::quiet);
  if (!client) return failedBy(client.error());
  client->exchange_deadline_ms = deadline;
  auto set = client->presenceSet(input);
  client->close();
  if (!set) return failedBy(set.error());
  return DialOutcome{set->snapshot};
}

DialOutcome productionSet(void* context, const FanoutTarget& target, const SetInput& input, std::uint32_t) {
  const auto& home = *static_cast<const std::string*>(context);
  if (target.unusable) return failed(FailureReason::unusable_entry);
  if (target.is_local) return setLocal(home, input);
  return setRemote(home, target, input);
}

}  // namespace

std::string_view reasonName(FailureReason reason) {
  switch (reason) {
    case FailureReason::unreachable: return "unreachable";
    case FailureReason::timeout: return "timeout";
    case FailureReason::older_daemon: return "older_daemon";
    case FailureReason::refused: return "refused";
    case FailureReason::unusable_entry: return "unusable_entry";
  }
  return "unreachable";
}

FailureReason reasonFor(Error error) {
  switch (error) {
    case Error::WouldBlock:
    case Error::Timeout:
    case Error::DaemonReadyTimeout:
    case Error::AdmissionDeadline: return FailureReason::timeout;
    case Error::ResponseMalformed:
    case Error::InvalidReply:
    case Error::PayloadTooLarge:
    case Error::PresenceWaitersFull:
    case Error::SetTimestampTooFarAhead:
    case Error::RemoteRefused: return FailureReason::refused;
    case Error::DaemonVersionMismatch:
    case Error::PresenceUnsupported: return FailureReason::older_daemon;
    default: return FailureReason::unreachable;
  }
}

std::string_view normalizeHost(std::string_view host) {
  if (host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "local") return "local";
  return host;
}

std::vector<FanoutTarget> buildTargets(const host_config::Config& config,
                                       const std::vector<std::string>& session_hosts) {
  std::vector<FanoutTarget> out;
  std::vector<std::string_view> keys;
  for (const auto& row : config.hosts) {
    const std::string_view key = normalizeHost(row.ssh_host);
    const bool live = std::any_of(session_hosts.begin(), session_hosts.end(),
                                  [&](const std::string& h) { return normalizeHost(h) == key; });
    if (!row.connected && !live) continue;
    if (host_config::unusableShape(row.display_name, row.ssh_host)) {
      out.push_back(FanoutTarget{row.display_name, row.ssh_host, std::nullopt, false, false, true});
      continue;
    }
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    keys.push_back(key);
    out.push_back(FanoutTarget{row.display_name, row.ssh_host, row.kel_home, key == "local", row.forward_agent, false});
  }
  if (std::none_of(out.begin(), out.end(), [](const FanoutTarget& t) { return t.is_local; }))
    out.insert(out.begin(), FanoutTarget{"local", "local", std::nullopt, true, false, false});
  return out;
}

FanoutResult executeTargets(const std::vector<FanoutTarget>& targets, const SetInput& input, const Dialer& dialer) {
  std::vector<std::optional<DialOutcome>> outcomes(targets.size());
  WorkerCtx ctx;
  ctx.targets = &targets;
  ctx.outcomes = &outcomes;
  ctx.input = &input;
  ctx.dialer = &dialer;
  std::vector<pthread_t> started;
  if (targets.size() >= 2) {
    // A worker that cannot start is skipped; the others share its targets.
    for (std::size_t i = 0; i < std::min(targets.size(), kWorkersMax); ++i) {
      if (auto t = thread_start::start(kWorkerStack, kWorkerGuard, &workerMain, &ctx)) started.push_back(*t);
    }
  }
  if (started.empty()) {
    workerLoop(ctx);
  } else {
    for (pthread_t t : started) ::pthread_join(t, nullptr);
  }

  FanoutResult result;
  result.snapshot = input.here ? Snapshot{Snapshot::Kind::here_toggle, (input.set_at_ms + input.ttl_ms) / 1000}
                               : Snapshot{Snapshot::Kind::away_toggle, 0};
  bool local_taken = false;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const DialOutcome outcome = outcomes[i].value_or(failed(FailureReason::unreachable));
    if (outcome.updated()) {
      result.updated.push_back(targets[i].display_name);
      if (targets[i].is_local && !local_taken) {
        result.snapshot = std::get<Snapshot>(outcome.value);
        local_taken = true;
      }
    } else {
      result.failed.push_back(HostFailure{targets[i].display_name, std::get<FailureReason>(outcome.value)});
    }
  }
  return result;
}

Result<FanoutResult> setFleetWith(std::string_view home, const SetTarget& target, const Dialer& dialer) {
  host_config::Config config;
  if (auto loaded = host_config::load(home)) {
    config = std::move(*loaded);
  } else if (loaded.error() == Error::OutOfMemory) {
    return fail(Error::OutOfMemory);
  } else if (loaded.error() != Error::HostConfigMissing) {
    log.warn("presence fan-out could not load host config home={} err={}", text_sanitize::escapeControlsForLog(home), errorName(loaded.error()));
  }
  std::vector<std::string> session_hosts;
  if (auto state = session_state::readHomeState(home, session_state::ClientRegistryReadMode::strict)) {
    for (const auto& s : state->sessions) session_hosts.push_back(s.host);
  }
  const auto targets = buildTargets(config, session_hosts);
  SetInput input;
  input.here = target.here;
  input.ttl_ms = target.here ? target.ttl_ms : 0;
  const std::int64_t wall = io_ctx::systemClock().wallMs();
  input.set_at_ms = wall < 1 ? 1 : static_cast<std::uint64_t>(wall);
  return executeTargets(targets, input, dialer);
}

Result<FanoutResult> setFleet(std::string_view home, const SetTarget& target) {
  std::string context(home);
  return setFleetWith(home, target, Dialer{&context, &productionSet});
}

DialOutcome dialAndSetUnix(std::string_view socket_path, const SetInput& input, std::int64_t deadline_at_ms) {
  std::int64_t remaining = deadline_at_ms - io_ctx::systemClock().monotonicMs();
  if (remaining <= 0) return failed(FailureReason::timeout);
  remaining = std::min<std::int64_t>(remaining, 2147483647);
  auto stream = net_compat::dialUnixSocketTo(socket_path, io_ctx::systemClock().monotonicMs() + remaining);
  if (!stream) return failedBy(stream.error());
  auto client =
      rpc_client::RpcClient::fromTcpStream(stream->release(), rpc_client::ReadBudget::millis(static_cast<std::uint32_t>(remaining)));
  if (!client) return failedBy(client.error());
  client->exchange_deadline_ms = deadline_at_ms;
  auto set = client->presenceSet(input);
  client->close();
  if (!set) return failedBy(set.error());
  return DialOutcome{set->snapshot};
}

void appendJsonString(std::string& out, std::string_view text) {
  strict_json::writeString(out, text, strict_json::string_policy::kUtf8Checked);
}

std::string formatSnapshotPlain(const Snapshot& snapshot) {
  switch (snapshot.kind) {
    case Snapshot::Kind::away_default: return "away (default)";
    case Snapshot::Kind::away_toggle: return "away (toggle)";
    case Snapshot::Kind::here_toggle: break;
  }
  return "here until " + presence_lease::formatUntilUtc(snapshot.until_epoch_s) + " (toggle)";
}

}  // namespace kel::presence_fanout
