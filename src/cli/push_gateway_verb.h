// `kel push-gateway`: runs the push gateway server with the parsed
// options; the gateway's refusal becomes the verb's one fatal line.
//
// Client process, main thread.
#pragma once

#include "cli/command.h"
#include "cli/command_options.h"

namespace kel::push_gateway_verb {

// The verb's row of the command table: its word, texts, options and parser.
inline constexpr command::VerbRow kRow = {
    .tag = command::Tag::push_gateway,
    .word = "push-gateway",
    .help = "Usage: kel push-gateway [options]\n"
            "\n"
            "Run the push gateway server. Credentials come from the KEL_PUSH_*\n"
            "environment variables; without them the gateway runs in recording mode\n"
            "and prints each provider request.\n"
            "\n",
    .help_after = "\n",
    .options = command::pushGatewayOptions,
    .option_column = 24,
    .parse = command::parseAs<command::PushGatewayArgs, command::parsePushGatewayArgs>,
    .help_form = command::HelpForm::help_text,
    .home = command::HomeForm::none,
};

// The verb row's run: runs the gateway; a refusal is its fatal line.
void runPushGateway(const command::PushGatewayArgs& args);

}  // namespace kel::push_gateway_verb
