// The local pipeline: the admitted home's checks in their report order, with
// the early end after a failed rpc_tunnel row.
#include "doctor/doctor.h"
#include "base/slug.h"
#include "rpc/rpc_wire.h"

namespace kel::doctor {

std::string localProjectRoot(std::string_view root, std::string_view cwd) {
  if (root.starts_with('~') || root.starts_with('/')) return slug::canonicalizeProjectRootLocal(root);
  std::string joined(cwd);
  if (joined.empty() || joined.back() != '/') joined += '/';
  joined += root;
  return slug::canonicalizeProjectRootLocal(joined);
}

Result<Rows> runLocalPipeline(std::string_view home, const Target& target, const PipelineOpts& options) {
  Rows rows;
  rows.push_back(KEL_TRY(localPushCheck(home)));
  {
    const std::int64_t start = nowMs();
    auto observed = KEL_TRY(machine_name::observe(home));
    CheckResult row = machineNameCheck(observed, std::string(home) + "/" + std::string(machine_name::kFilename),
                                       MachineNameHome::local);
    row.elapsed_ms = elapsedSince(start);
    rows.push_back(std::move(row));
  }
  rows.push_back(programResumeCheck(home));
  rows.push_back(skippedLocalCheck());
  rows.push_back(checkLocalRpc(home, options.deadline_mono_ms));
  if (rows.back().status == Status::fail) return rows;
  const std::string root = localProjectRoot(target.project_root, options.cwd);
  if (root.empty() || root.front() != '/') return std::unexpected(Error::InvalidTarget);
  DiagnosticEndpoint endpoint{std::string(home) + "/kel.sock"};
  rows.push_back(checkWatchStream(endpoint, root));
  auto shells = checkShellsJoin(home, options.shell ? std::optional<std::string_view>(*options.shell) : std::nullopt,
                                endpoint);
  rows.push_back(std::move(shells.login_session));
  rows.push_back(std::move(shells.shells));
  rows.push_back(checkProjectRoot(endpoint, root, options.deadline_mono_ms));
  return rows;
}

namespace {

void appendUnknown(Rows& rows, std::initializer_list<Step> remaining) {
  for (Step step : remaining) {
    CheckResult row;
    row.step = step;
    row.status = Status::warn;
    row.summary = "unknown (transport lost)";
    rows.push_back(std::move(row));
  }
}

constexpr std::string_view kRemoteSuffix = " (remote home)";

}  // namespace

Result<CheckResult> checkRemoteMachineName(const DiagnosticEndpoint& endpoint, std::string_view remote_home) {
  const std::int64_t start = nowMs();
  auto unknown = [&](std::string_view why) {
    CheckResult row;
    row.step = Step::machine_name;
    row.status = Status::warn;
    row.summary = "machine name: unknown (" + std::string(why) + ")" + std::string(kRemoteSuffix);
    row.elapsed_ms = elapsedSince(start);
    return row;
  };
  auto failed = [&](Error e, bool refused) -> Result<CheckResult> {
    if (e == Error::OutOfMemory) return std::unexpected(e);
    if (e == Error::MethodMismatch && refused) {
      return unknown("remote kel daemon does not serve machine_name; upgrade the daemon");
    }
    if (isTransportLoss(e)) return rpcStepFailure(Step::machine_name, e, elapsedSince(start));
    return unknown(errorName(e));
  };
  auto client = endpoint.connect(rpc_client::ReadBudget::millis(5000));
  if (!client) return failed(client.error(), false);
  if (auto t = client->setReadTimeout(5000); !t) return failed(t.error(), false);
  client->inspect_method_refusal = true;
  auto reply = client->sendRequest(static_cast<std::uint8_t>(rpc_wire::MethodId::machine_name), "{}");
  const bool refused = client->method_unavailable_for_last_call;
  client->close();
  if (!reply) return failed(reply.error(), refused);
  auto observed = machine_name::decode(*reply);
  if (!observed) return failed(observed.error(), false);
  CheckResult row = machineNameCheck(*observed, std::string(remote_home) + "/" + std::string(machine_name::kFilename),
                                     MachineNameHome::remote);
  row.elapsed_ms = elapsedSince(start);
  return row;
}

Result<void> appendRemoteDaemonSteps(Rows& rows, const DiagnosticEndpoint& endpoint, const RemoteDaemonSteps& steps) {
  rows.push_back(checkRemotePush(endpoint));
  if (rows.back().transport_lost) {
    appendUnknown(rows, {Step::machine_name, Step::watch, Step::login_session, Step::shells, Step::project_root});
    return {};
  }
  rows.push_back(KEL_TRY(checkRemoteMachineName(endpoint, steps.remote_home)));
  if (rows.back().transport_lost) {
    appendUnknown(rows, {Step::watch, Step::login_session, Step::shells, Step::project_root});
    return {};
  }
  rows.push_back(checkWatchStream(endpoint, steps.project_root));
  if (rows.back().transport_lost) {
    appendUnknown(rows, {Step::login_session, Step::shells, Step::project_root});
    return {};
  }
  auto shells = checkShellsJoin(steps.home, steps.shell ? std::optional<std::string_view>(*steps.shell) : std::nullopt,
                                endpoint);
  const bool lost = shells.shells.transport_lost;
  rows.push_back(std::move(shells.login_session));
  rows.push_back(std::move(shells.shells));
  if (lost) {
    appendUnknown(rows, {Step::project_root});
    return {};
  }
  rows.push_back(checkProjectRoot(endpoint, steps.project_root, steps.deadline_mono_ms));
  return {};
}

}  // namespace kel::doctor
