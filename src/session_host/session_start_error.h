// The numeric codes of session-start failures, which the shell-creation verbs
// use as their exit codes 10 to 29, and their one table of names: the usage
// page's "Exit codes:" rows for 10 to 29 are printed from kFailures and from
// nothing else. Any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace kel::session_start_error {

// The failures with a code of their own, each written once: its name (as
// the usage page prints it), its code, and the rest of its usage line as
// printed after the name ("" when the name says it all; continuation lines
// follow "\n", indented as printed).
#define KEL_START_FAILURES(X)                                                                       \
  X(arch_detection_failed, 10, "")                                                                  \
  X(no_binary_for_arch, 11, "")                                                                     \
  X(remote_deploy_no_space, 12, "")                                                                 \
  X(remote_deploy_permission_denied, 13, "")                                                        \
  X(remote_deploy_failed, 14, "")                                                                   \
  X(deploy_timeout, 15, "")                                                                         \
  X(local_binary_missing, 16, "")                                                                   \
  X(remote_hash_check_failed, 17, "")                                                               \
  X(ssh_connect_failed, 20, "")                                                                     \
  X(rpc_tunnel_failed, 21, "")                                                                      \
  X(rpc_daemon_unreachable, 22, "")                                                                 \
  X(daemon_version_mismatch, 25, "")                                                                \
  X(remote_home_unreadable, 26, "")                                                                 \
  X(daemon_startup_failed, 27,                                                                      \
    "   daemon died at startup, or declined to start\n"                                             \
    "                        (see daemon-stderr.log)")                                              \
  X(app_backend_refused, 28, "     Kel.app or its home refused this backend")                       \
  X(rpc_route_lost, 29, "         SSH RPC forward withdrawn during verification")

enum class Code : std::uint32_t {
  ok = 0,
  generic = 1,
#define KEL_START_FAILURE_CODE(name, code, meaning) name = code,
  KEL_START_FAILURES(KEL_START_FAILURE_CODE)
#undef KEL_START_FAILURE_CODE
};

// One start failure: its code, its name and the rest of its usage line.
struct Row {
  Code code;
  std::string_view name;
  std::string_view meaning;
};

inline constexpr Row kFailures[] = {
#define KEL_START_FAILURE_ROW(name, code, meaning) {Code::name, #name, meaning},
    KEL_START_FAILURES(KEL_START_FAILURE_ROW)
#undef KEL_START_FAILURE_ROW
};

Code codeFromError(Error e);

}  // namespace kel::session_start_error
