// `kel pair`: enrolls a phone on this host. It works out the identity to
// publish and the host key the phone pins, binds the consume port, mints
// the token and payload, shows them as a QR code and a line, and serves the
// consume port until a phone authorises its key or the token expires. With
// --json it only prints the inspection report.
//
// Client process, main thread.
#pragma once

#include "cli/command.h"
#include "cli/command_options.h"

namespace kel::pair_verb {

// The verb's row of the command table: its word, texts, options and parser.
inline constexpr command::VerbRow kRow = {
    .tag = command::Tag::pair,
    .word = "pair",
    .usage = "pair [options]",
    .summary = "Enroll a phone on this host",
    .help = "Usage: kel pair [options]\n"
            "\n"
            "Enroll a phone on this host: mint a pairing payload, show it as a QR code\n"
            "and wait for the phone to consume it. Run it on the machine the phone\n"
            "will dial; it takes no host.\n"
            "\n",
    .help_after = "\n",
    .options = command::pairOptions,
    .option_column = 32,
    .parse = command::parseAs<command::PairArgs, command::parsePairArgs>,
    .help_form = command::HelpForm::help_text,
    .home = command::HomeForm::none,
};

// The verb row's run.
void runPair(const command::PairArgs& args);

}  // namespace kel::pair_verb
