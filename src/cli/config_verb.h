// `kel config program-resume [on|off]`: shows, or sets and then shows, the
// home's switch that says whether programs registered for resume are
// relaunched when a shell restarts on this device.
//
// Client process, main thread.
#pragma once

#include <string_view>

#include "cli/command.h"
#include "cli/command_options.h"

namespace kel::config_verb {

// The verb's row of the command table: its word, texts, options and parser.
inline constexpr command::VerbRow kRow = {
    .tag = command::Tag::config,
    .word = "config",
    .usage = "config program-resume [on|off]",
    .summary = "Inspect or set per-device program resume",
    .help = "Usage: kel config program-resume [on|off]\n"
            "\n"
            "Show or set whether programs that registered for resume are relaunched\n"
            "when a shell restarts on this device.\n"
            "\n"
            "Subcommands:\n"
            "  program-resume [on|off]   Show, or set, the switch\n",
    .options = command::configOptions,
    .subcommands = "program-resume",
    .named_subcommands = "program-resume",
    .parse = command::parseAs<command::ConfigArgs, command::parseConfigArgs>,
    .help_form = command::HelpForm::help_text,
    .home = command::HomeForm::inline_,
};

// The verb row's run.
void runConfig(std::string_view home, const command::ConfigArgs& args);

}  // namespace kel::config_verb
