// The numeric codes of session-start failures, which the shell-creation verbs
// use as their exit codes 10 to 29. Any thread.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace kel::session_start_error {

enum class Code : std::uint32_t {
  ok = 0,
  generic = 1,
  arch_detection_failed = 10,
  no_binary_for_arch = 11,
  remote_deploy_no_space = 12,
  remote_deploy_permission_denied = 13,
  remote_deploy_failed = 14,
  deploy_timeout = 15,
  local_binary_missing = 16,
  remote_hash_check_failed = 17,
  ssh_connect_failed = 20,
  rpc_tunnel_failed = 21,
  rpc_daemon_unreachable = 22,
  daemon_version_mismatch = 25,
  remote_home_unreadable = 26,
  daemon_startup_failed = 27,
  app_backend_refused = 28,
  rpc_route_lost = 29,
};

Code codeFromError(Error e);

}  // namespace kel::session_start_error
