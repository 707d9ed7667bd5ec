// `kel push config`: writes the home's two push setting files when asked
// to, then prints the effective push state (gateway, devices, registered
// gateways, terminal notifications). The bearer token is only checked,
// never stored. Every failure ends the process with one "kel: " message.
//
// Client process, main thread.
#pragma once

#include <string_view>

#include "cli/command.h"
#include "cli/command_options.h"

namespace kel::push_verb {

// The verb's row of the command table: its word, texts, options and parser.
inline constexpr command::VerbRow kRow = {
    .tag = command::Tag::push,
    .word = "push",
    .usage = "push config",
    .summary = "Inspect or configure local push gateway",
    .help = "Usage: kel push config [--gateway <url>|off] [--token-stdin]\n"
            "       kel push config --terminal-notifications on|off\n"
            "\n"
            "Show or change this home's push gateway setting. KEL_PUSH_GATEWAY\n"
            "overrides the stored URL.\n"
            "\n",
    .options = command::pushConfigOptions,
    .option_column = 33,
    .subcommands = "config",
    .named_subcommands = "config",
    .parse = command::parseAs<command::PushConfigArgs, command::parsePushConfigArgs>,
    .help_form = command::HelpForm::none,
    .home = command::HomeForm::inline_,
};

// The verb row's run.
void runPushConfig(std::string_view home, const command::PushConfigArgs& args);

}  // namespace kel::push_verb
