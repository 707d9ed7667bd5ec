// `kel presence`: reads the operator's presence from the attention home's
// daemon, sets it on the whole fleet of KEL_HOME, or waits until it is
// "here". Reads and waits never start a daemon.
//
// Client process, main thread.
#pragma once

#include <string>
#include <string_view>

#include "cli/command.h"
#include "cli/command_options.h"

namespace kel::presence_verb {

// The verb's row of the command table: its word, texts, options and parser.
inline constexpr command::VerbRow kRow = {
    .tag = command::Tag::presence,
    .word = "presence",
    .usage = "presence [here|away|--wait here]",
    .summary = "Read, set, or wait for operator presence",
    .help = "Usage: kel presence [--json]\n"
            "       kel presence here [--for DURATION]\n"
            "       kel presence away\n"
            "       kel presence --wait here [--timeout S]\n"
            "\n"
            "Read, set or wait for operator presence. Presence 'here' lapses after\n"
            "15 minutes unless --for says otherwise.\n"
            "\n",
    .help_after = "\n"
                  "\n"
                  "Exit status: 2 for usage errors.\n",
    .options = command::presenceOptions,
    .option_column = 17,
    .subcommands = "here;away",
    .parse = command::parseAs<command::PresenceArgs, command::parsePresenceArgs>,
    .help_form = command::HelpForm::none,
    .home = command::HomeForm::none,
};

// The verb row's run: ends the process with its code.
[[noreturn]] void runPresence(const command::PresenceArgs& args);

// The attention home, or the home refusal ("kel: ..." and exit 1).
std::string resolveAttentionHomeOrFatal();
// The line and a newline on standard output unless it has lost its reader;
// whether the whole line was written.
bool writeStdoutLineChecked(std::string_view text);

}  // namespace kel::presence_verb
