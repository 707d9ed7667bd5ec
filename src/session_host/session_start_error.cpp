/*
 * Maps an internal error to the numeric start-failure code by scanning a small table, in which
 * several errors may share one code. No row yields Code::ok, so a caller passing any error gets a
 * nonzero code.
 */
#include "session_host/session_start_error.h"

namespace kel::session_start_error {
namespace {

// Distinct from the header's Row, which pairs a code with its printed name; inside this unnamed
// namespace the plain name finds this one.
struct Row {
  Error error;
  Code code;
};

// Errors of the deploy, SSH and RPC layers that carry a code of their own;
// every other error is generic.
constexpr Row kRows[] = {
    {Error::ArchDetectionFailed, Code::arch_detection_failed},
    {Error::NoBinaryForArch, Code::no_binary_for_arch},
    {Error::RemoteDeployNoSpace, Code::remote_deploy_no_space},
    {Error::RemoteDeployPermissionDenied, Code::remote_deploy_permission_denied},
    {Error::RemoteDeployFailed, Code::remote_deploy_failed},
    {Error::DeployTimeout, Code::deploy_timeout},
    {Error::LocalBinaryMissing, Code::local_binary_missing},
    {Error::RemoteHashCheckFailed, Code::remote_hash_check_failed},
    {Error::SshConnectFailed, Code::ssh_connect_failed},
    {Error::SshMasterUnhealthy, Code::ssh_connect_failed},
    {Error::SshExecutableNotFound, Code::ssh_connect_failed},
    {Error::SshExecutableUnavailable, Code::ssh_connect_failed},
    {Error::SshExecutableChanged, Code::ssh_connect_failed},
    {Error::OwnerUnsupported, Code::ssh_connect_failed},
    {Error::RpcMasterLost, Code::ssh_connect_failed},
    {Error::RpcTunnelFailed, Code::rpc_tunnel_failed},
    {Error::RpcDaemonUnreachable, Code::rpc_daemon_unreachable},
    {Error::DaemonEnsureTimeout, Code::rpc_daemon_unreachable},
    {Error::DaemonVersionMismatch, Code::daemon_version_mismatch},
    {Error::RemoteHomeUnreadable, Code::remote_home_unreadable},
    {Error::DaemonStartupFailed, Code::daemon_startup_failed},
    {Error::DaemonEnsureFailedOnDeploy, Code::daemon_startup_failed},
    {Error::AppBackendRefused, Code::app_backend_refused},
    {Error::RpcRouteLost, Code::rpc_route_lost},
};

}  // namespace

// SshMasterUnhealthy, for example, gives ssh_connect_failed, 20, and DaemonEnsureTimeout gives
// rpc_daemon_unreachable, 22.
Code codeFromError(Error e) {
  // Naming Row here would be ambiguous between the two types, which auto avoids.
  for (const auto& r : kRows) {
    if (r.error == e) return r.code;
  }
  // An error without a row ends up here as 1, so a new error needs a row to get its own code.
  return Code::generic;
}

}  // namespace kel::session_start_error
