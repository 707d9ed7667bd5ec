// The numeric codes of session-start failures, which the shell-creation verbs
// use as their exit codes 10 to 29, and their one table of names: the usage
// page's "Exit codes:" rows for 10 to 29 are printed from kFailures and from
// nothing else. Any thread.
#pragma once

#include <cstdint>
#include <string_view>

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

// One start failure: its code, its name (the enumerator's, as the usage page
// prints it) and the rest of its usage line as printed after the name ("" when
// the name says it all; continuation lines follow "\n", indented as printed).
struct Row {
  Code code;
  std::string_view name;
  std::string_view meaning;
};

inline constexpr Row kFailures[] = {
    {Code::arch_detection_failed, "arch_detection_failed", ""},
    {Code::no_binary_for_arch, "no_binary_for_arch", ""},
    {Code::remote_deploy_no_space, "remote_deploy_no_space", ""},
    {Code::remote_deploy_permission_denied, "remote_deploy_permission_denied", ""},
    {Code::remote_deploy_failed, "remote_deploy_failed", ""},
    {Code::deploy_timeout, "deploy_timeout", ""},
    {Code::local_binary_missing, "local_binary_missing", ""},
    {Code::remote_hash_check_failed, "remote_hash_check_failed", ""},
    {Code::ssh_connect_failed, "ssh_connect_failed", ""},
    {Code::rpc_tunnel_failed, "rpc_tunnel_failed", ""},
    {Code::rpc_daemon_unreachable, "rpc_daemon_unreachable", ""},
    {Code::daemon_version_mismatch, "daemon_version_mismatch", ""},
    {Code::remote_home_unreadable, "remote_home_unreadable", ""},
    {Code::daemon_startup_failed, "daemon_startup_failed",
     "   daemon died at startup, or declined to start\n"
     "                        (see daemon-stderr.log)"},
    {Code::app_backend_refused, "app_backend_refused", "     Kel.app or its home refused this backend"},
    {Code::rpc_route_lost, "rpc_route_lost", "         SSH RPC forward withdrawn during verification"},
};

Code codeFromError(Error e);

}  // namespace kel::session_start_error
