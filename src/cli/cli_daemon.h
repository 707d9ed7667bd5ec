// The daemon verb: --ensure, --start-if-absent, --stop, --check-home and
// --publish-launcher, after the home is resolved, the preparation context
// consumed, help answered and the home admitted. Client process, main
// thread; every failure ends the process with its message and status.
#pragma once

#include <cstdint>

#include "cli/command.h"

namespace kel::cli_daemon {

// `started_ms` is the process start on the monotonic clock.
void run(const command::DaemonArgs& args, std::int64_t started_ms);
// `kel daemon --help`: the same common steps, then the help text.
void runHelp(std::int64_t started_ms);

}  // namespace kel::cli_daemon
