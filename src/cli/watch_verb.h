// `kel watch [<host>/]<backing-id> --until done|blocked|gone|exited`: blocks
// until a backing reaches a state and prints it as one JSON line (exit 0, or
// 3 at the timeout); `kel watch --all --json` streams every backing's
// changes as JSON lines. A backing on another host is watched by that host's
// own `watch`.
//
// Client process, main thread.
#pragma once

#include <string_view>

#include "cli/command.h"
#include "cli/command_options.h"

namespace kel::cli_verbs {
class VerbTarget;
}

namespace kel::watch_verb {

// The verb's row of the command table: its word, texts, options and parser.
inline constexpr command::VerbRow kRow = {
    .tag = command::Tag::watch,
    .word = "watch",
    .usage = "watch [host/]<backing> --until S",
    .summary = "Block until a backing reaches a state",
    .help = "Usage: kel watch [<host>/]<backing-id> --until done|blocked|gone|exited [--timeout S]\n"
            "       kel watch --all --json [--label k=v]\n"
            "\n"
            "Block until a backing reaches a state (default timeout 60 seconds), or\n"
            "stream every backing's changes as NDJSON.\n"
            "\n"
            "States:\n"
            "  done, blocked, gone, exited\n"
            "\n",
    .help_after = "\n",
    .options = command::watchOptions,
    .option_column = 15,
    .parse = command::parseAs<command::WatchArgs, command::parseWatchArgs>,
    .help_form = command::HelpForm::help_text,
    .home = command::HomeForm::or_fatal,
    .target = command::TargetForm::shell,
};

// The verb row's run; ends the process with the verb's exit code.
[[noreturn]] void runWatch(std::string_view home, const command::WatchArgs& args, cli_verbs::VerbTarget& target);

// `kel watch --all --json`: every shell of every host this home selects, one
// JSON line a change, until the timeout (0), the reader of standard output
// going away (141) or a fatal message (1). Never returns.
[[noreturn]] void runWatchAll(std::string_view home, const command::WatchArgs& args);

}  // namespace kel::watch_verb
