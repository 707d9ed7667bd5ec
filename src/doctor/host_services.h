// The services every session host's event loop runs with in this system: the
// session shell's process identity, the lifecycle-watch notices, the
// census-backed termination of the shell's workload with its kill failure
// receipts (shell_workload), the opening client's timings and the relay's
// admission of every send. They live here, above the session host, because
// the workload's termination does. The client's assembly
// (main::installSessionHostServices) starts from them and adds the services
// of the folders above; tests that run a real host start from them too.
#pragma once

#include <string>

#include "session_host/host_loop_services.h"
#include "session_host/spawn_hooks.h"

namespace kel::host_services {

host_loop::Services baseServices();

// The spawn hooks' birth record (appended to the birth ledger under
// `account_home`, the user's own when empty) and death notice (the
// lifecycle watch's shell_died).
void installSpawnServices(spawn_hooks::Services& spawn, std::string account_home = {});

}  // namespace kel::host_services
