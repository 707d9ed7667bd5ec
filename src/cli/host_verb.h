// `kel host ls` lists the hosts this client connects to (the home's host
// registry); `kel host rm <name>` forgets one, under the registry's writer
// lock. A registry that cannot be read or written ends the process with its
// sentence.
//
// Client process, main thread.
#pragma once

#include <string>
#include <string_view>

#include "cli/command.h"
#include "cli/command_options.h"

namespace kel::host_verb {

// The verb's row of the command table: its word, texts, options and parser.
inline constexpr command::VerbRow kRow = {
    .tag = command::Tag::host,
    .word = "host",
    .usage = "host ls|rm <host>",
    .summary = "List or remove the hosts this client connects to",
    .help = "Usage: kel host ls\n"
            "       kel host rm <host>\n"
            "\n"
            "List the hosts this client connects to, or forget one.\n"
            "\n"
            "Subcommands:\n"
            "  ls          List hosts\n"
            "  rm <host>   Remove a host from config.json\n",
    .options = command::hostOptions,
    .subcommands = "ls;rm",
    .named_subcommands = "ls, rm",
    .parse = command::parseAs<command::HostArgs, command::parseHostArgs>,
    .help_form = command::HelpForm::help_text,
    .home = command::HomeForm::inline_,
};

// What `host ls` prints when no host is configured.
inline constexpr std::string_view kNoHostsLine = "No hosts configured. `kel up <host>` adds one.\n";
// The refusal of `host rm` for a name no configured host has.
std::string noConfiguredHostSentence(std::string_view name);
// The verb row's run.
void runHost(std::string_view home, const command::HostArgs& args);

}  // namespace kel::host_verb
