// `kel which <pid>`: names the shell of this home that a process runs in,
// from the daemon's shell_pids and the process's ancestry.
//
// Client process, main thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/command.h"
#include "cli/command_options.h"

namespace kel::shell_inventory {
struct LocalInventoryFailure;
}  // namespace kel::shell_inventory

namespace kel::which_verb {

// The verb's row of the command table: its word, texts, options and parser.
inline constexpr command::VerbRow kRow = {
    .tag = command::Tag::which,
    .word = "which",
    .usage = "which <pid>",
    .summary = "Name the shell a process is running inside",
    .help = "Usage: kel which <pid>\n"
            "\n"
            "Name the shell a process is running inside.\n"
            "\n",
    .help_after = "\n",
    .options = command::whichOptions,
    .option_column = 13,
    .parse = command::parseAs<command::WhichArgs, command::parseWhichArgs>,
    .help_form = command::HelpForm::help_text,
    .home = command::HomeForm::inline_,
};

// The verb row's run.
void runWhich(std::string_view home, const command::WhichArgs& args);

// The fatal sentence when this home's listing could not name the shell.
std::string whichRefusalSentence(std::string_view home, std::int32_t pid, Error error,
                                 const shell_inventory::LocalInventoryFailure& failure);

}  // namespace kel::which_verb
