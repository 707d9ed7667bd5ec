// The daemon verb: --ensure, --start-if-absent, --stop, --check-home and
// --publish-launcher, after the home is resolved, the preparation context
// consumed, help answered and the home admitted. Client process, main
// thread; every failure ends the process with its message and status.
#pragma once

#include <cstdint>

#include "cli/command.h"
#include "cli/command_options.h"

namespace kel::daemon_verb {

// The verb's row of the command table: its word, texts, options and parser.
inline constexpr command::VerbRow kRow = {
    .tag = command::Tag::daemon,
    .word = "daemon",
    .usage = "daemon --ensure|--stop",
    .summary = "Start or stop this home's kel daemon",
    .help = "Usage: kel daemon --ensure [--budget-ms=N]\n"
            "       kel daemon --start-if-absent [--budget-ms=N]\n"
            "       kel daemon --stop\n"
            "       kel daemon --check-home\n"
            "       kel daemon --publish-launcher --from <path>\n"
            "\n"
            "Start, stop or check this home's kel daemon.\n"
            "\n",
    .help_after = "\n"
                  "\n"
                  "Exit codes:\n"
                  "  2 --budget-ms out of range, 3 a successor daemon was left serving\n",
    .options = command::daemonOptions,
    .option_column = 20,
    .parse = command::parseAs<command::DaemonArgs, command::parseDaemonArgs>,
    // The daemon verb resolves (and may refuse) the home before its help.
    .help_form = command::HelpForm::none,
    .home = command::HomeForm::none,
};

// `started_ms` is the process start on the monotonic clock.
void run(const command::DaemonArgs& args, std::int64_t started_ms);
// `kel daemon --help`: the same common steps, then the help text.
void runHelp(std::int64_t started_ms);
// The verb row's run: `run` from the process start the frame carries.
void runDaemon(const command::DaemonArgs& args, const command::RunContext& context);

}  // namespace kel::daemon_verb
