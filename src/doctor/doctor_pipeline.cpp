// The local pipeline: the admitted home's checks in their report order, with
// the early end after a failed rpc_tunnel row.
#include "doctor/doctor.h"
#include "base/slug.h"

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

}  // namespace kel::doctor
