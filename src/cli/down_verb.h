// `kel down <host>`: disconnects this home from a host and leaves the
// host's shells running. The home agent stage suspends the signer of the
// enrolled target that serves the host's home and retires its transport;
// the foreground stage has this home's SSH owner service disconnect the
// host's destination, then removes the host's tunnel records and proves no
// master socket of that destination is left.
//
// Client process, main thread.
#pragma once

#include <string_view>

#include "cli/command.h"
#include "cli/command_options.h"

namespace kel::down_verb {

// The verb's row of the command table: its word, texts, options and parser.
inline constexpr command::VerbRow kRow = {
    .tag = command::Tag::down,
    .word = "down",
    .usage = "down <host>",
    .summary = "Disconnect; leave shells running",
    .help = "Usage: kel down <host>\n"
            "\n"
            "Disconnect from a host: close its shared SSH transport and tunnels. Shells\n"
            "on the host keep running; attach again later with 'kel up <host>'. To\n"
            "destroy shells use 'kel kill --all <host>'.\n"
            "\n"
            "Arguments:\n"
            "  host         Host alias or ssh destination\n"
            "\n",
    .help_after = "\n",
    .options = command::downOptions,
    .option_column = 13,
    .exit_codes = true,
    .parse = command::parseAs<command::DownArgs, command::parseDownArgs>,
    .help_form = command::HelpForm::help_text,
    .home = command::HomeForm::inline_,
};

// The verb row's run: the foreground disconnect through the SSH owner service.
void runDown(std::string_view home, const command::DownArgs& args);

}  // namespace kel::down_verb
