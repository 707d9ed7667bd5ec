// The assembly of a session host of this build, beside the host's loop and
// below the command line: the services every host's event loop runs with (the
// session shell's process identity, the lifecycle-watch notices, the
// census-backed termination of the shell's workload with its kill failure
// receipts, the opening client's timings and the relay's admission of every
// send), the spawn hooks' birth record and death notice, and the whole of a
// host that a client forks, which adds the client-metadata endpoint, native
// app clients, the agent binding, program status and program resume. Tests
// that run a real host start from baseServices. Client process, main thread,
// before the host is forked.
#pragma once

#include <string>

#include "session_host/host_loop.h"
#include "session_host/host_loop_services.h"
#include "session_host/spawn_hooks.h"
#include "daemon/daemon.h"

namespace kel::host_services {

host_loop::Services baseServices();

// The spawn hooks' birth record (appended to the birth ledger under
// `account_home`, the user's own when empty) and death notice (the
// lifecycle watch's shell_died).
void installSpawnServices(spawn_hooks::Services& spawn, std::string account_home = {});

// Installs the event loop and spawn hooks of a session host of this build
// into `d`, before its session is ensured; the loop is bound to `cause`.
void installSessionHost(host_record::Record& d, host_loop::RestartCause cause);

// The services a daemon of this build runs with: the census's kill receipts,
// the attach grammar of the command line (`mint_words`, which lives above
// this folder), the doctor's shell probes, the retained agent key's discard
// and the home agent's target maker.
// Built once in the daemon process before it serves.
daemon::Services daemonServices(app_mint::AttachParser mint_words);

}  // namespace kel::host_services
