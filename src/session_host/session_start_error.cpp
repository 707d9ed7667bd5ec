#include "session_host/session_start_error.h"

#include <string_view>

namespace kel::session_start_error {
namespace {

struct Row {
  std::string_view error;
  Code code;
};

// By error name: the errors belong to the deploy, SSH and RPC layers, which
// add them to the one error table; an error not (yet) there maps to generic.
constexpr Row kRows[] = {
    {"ArchDetectionFailed", Code::arch_detection_failed},
    {"NoBinaryForArch", Code::no_binary_for_arch},
    {"RemoteDeployNoSpace", Code::remote_deploy_no_space},
    {"RemoteDeployPermissionDenied", Code::remote_deploy_permission_denied},
    {"RemoteDeployFailed", Code::remote_deploy_failed},
    {"DeployTimeout", Code::deploy_timeout},
    {"LocalBinaryMissing", Code::local_binary_missing},
    {"RemoteHashCheckFailed", Code::remote_hash_check_failed},
    {"SshConnectFailed", Code::ssh_connect_failed},
    {"SshMasterUnhealthy", Code::ssh_connect_failed},
    {"SshExecutableNotFound", Code::ssh_connect_failed},
    {"SshExecutableUnavailable", Code::ssh_connect_failed},
    {"SshExecutableChanged", Code::ssh_connect_failed},
    {"OwnerUnsupported", Code::ssh_connect_failed},
    {"RpcMasterLost", Code::ssh_connect_failed},
    {"RpcTunnelFailed", Code::rpc_tunnel_failed},
    {"RpcDaemonUnreachable", Code::rpc_daemon_unreachable},
    {"DaemonEnsureTimeout", Code::rpc_daemon_unreachable},
    {"DaemonVersionMismatch", Code::daemon_version_mismatch},
    {"RemoteHomeUnreadable", Code::remote_home_unreadable},
    {"DaemonStartupFailed", Code::daemon_startup_failed},
    {"DaemonEnsureFailedOnDeploy", Code::daemon_startup_failed},
    {"AppBackendRefused", Code::app_backend_refused},
    {"RpcRouteLost", Code::rpc_route_lost},
};

}  // namespace

Code codeFromError(Error e) {
  std::string_view name = errorName(e);
  for (const auto& r : kRows) {
    if (r.error == name) return r.code;
  }
  return Code::generic;
}

}  // namespace kel::session_start_error
