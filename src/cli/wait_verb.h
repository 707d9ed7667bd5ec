// `kel wait [<host>/]<backing-id> [--timeout S]`: blocks until a detached
// task exits and exits with its status (3 timed out, 42 gone or not
// recorded, 141 reader gone). A backing on another host is waited for by
// that host's own `wait`.
//
// Client process, main thread.
#pragma once

#include <string>
#include <string_view>

#include "cli/command.h"
#include "cli/command_options.h"

namespace kel::cli_verbs {
class VerbTarget;
}

namespace kel::wait_verb {

// The verb's row of the command table: its word, texts, options and parser.
inline constexpr command::VerbRow kRow = {
    .tag = command::Tag::wait,
    .word = "wait",
    .usage = "wait [host/]<backing> [--timeout S]",
    .summary = "Block until a detached task exits; propagate its code",
    .help = "Usage: kel wait [<host>/]<backing-id> [--timeout S]\n"
            "\n"
            "Block until a detached task exits and exit with its status (default\n"
            "timeout 600 seconds).\n"
            "\n",
    .help_after = "\n"
                  "\n"
                  "Exit status:\n"
                  "  the task's own, 3 timed out, 42 gone or not recorded, 141 reader gone\n",
    .options = command::waitOptions,
    .option_column = 14,
    .parse = command::parseAs<command::WaitArgs, command::parseWaitArgs>,
    .help_form = command::HelpForm::help_text,
    .home = command::HomeForm::or_fatal,
    .target = command::TargetForm::shell,
};

// The verb row's run; ends the process with the verb's exit code.
// The refusal to wait for a backing that runs a login shell; `shown` is
// safe for the terminal.
std::string loginShellSentence(std::string_view shown);
[[noreturn]] void runWait(std::string_view home, const command::WaitArgs& args, cli_verbs::VerbTarget& target);

}  // namespace kel::wait_verb
