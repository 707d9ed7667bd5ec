// The services a session host's event loop runs with in this system: the
// session shell's process identity, the lifecycle-watch notices and the
// census-backed termination of the shell's workload with its kill failure
// receipts (shell_workload). Whoever assembles a session host installs them
// through host_loop::installHooks.
#pragma once

#include <string>

#include "session_host/host_loop_services.h"
#include "session_host/spawn_hooks.h"

namespace kel::host_services {

host_loop::Services daemonLoopServices();

// The spawn hooks' birth record (appended to the birth ledger under
// `account_home`, the user's own when empty) and death notice (the
// lifecycle watch's shell_died).
void installSpawnServices(spawn_hooks::Services& spawn, std::string account_home = {});

}  // namespace kel::host_services
