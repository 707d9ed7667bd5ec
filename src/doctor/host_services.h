// The services a session host's event loop runs with in this system: the
// session shell's process identity, the lifecycle-watch notices and the
// census-backed termination of the shell's workload with its kill failure
// receipts (shell_workload). Whoever assembles a session host installs them
// through daemon_loop::installHooks.
#pragma once

#include "session_host/daemon_loop_services.h"

namespace kel::host_services {

daemon_loop::Services daemonLoopServices();

}  // namespace kel::host_services
