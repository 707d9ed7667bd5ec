// `kel new [host] [-- cmd...]`: a new shell, started detached or attached.
// The verb's road, top to bottom: its labels checked, its agent grant
// decided (an auto grant refuses to forward SSH_AUTH_SOCK), and the start
// request built; then the start driver it shares with `up`
// (cli/cli_verbs_start.h) picks the host, starts the session manager and
// mints the shell, and an attached one goes on through the attach road.
//
// Client process, main thread.
#pragma once

#include "cli/command.h"

namespace kel::new_verb {

// The verb row's run: returns after `new --no-attach` and ends the process
// on every other outcome.
void runNew(const command::NewArgs& args);

}  // namespace kel::new_verb
