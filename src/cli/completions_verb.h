// `kel completions`: one shell handle candidate per line for shell
// completion, from the same inventory as `ls` (shell_inventory.h) but never
// starting a daemon. `__complete` is the same verb read by a parser that
// never fails.
//
// Client process, main thread.
#pragma once

#include <string_view>

#include "cli/command.h"
#include "cli/command_options.h"

namespace kel::completions_verb {

// The verb's row of the command table: its word, texts, options and parser.
inline constexpr command::VerbRow kRow = {
    .tag = command::Tag::completions,
    .word = "completions",
    .usage = "completions",
    .summary = "Print shell handle candidates",
    .help = "Usage: kel completions [--deadline-ms N]\n"
            "\n"
            "Print shell handle candidates for shell completion, one per line.\n"
            "\n",
    .help_after = "\n",
    .options = command::completionsOptions,
    .option_column = 18,
    .parse = command::parseAs<command::CompletionsArgs, command::parseCompletionsArgs>,
    .help_form = command::HelpForm::help_text,
    .home = command::HomeForm::inline_,
};

// `__complete` is the completions verb read by a parser that never fails.
inline constexpr command::VerbRow kAliasRow = {
    .tag = command::Tag::completions,
    .word = "__complete",
    .parse = command::parseAs<command::CompletionsArgs, command::parseCompleteArgs>,
    .help_form = command::HelpForm::help_text,
    .home = command::HomeForm::inline_,
};

// The verb row's run.
void runCompletions(std::string_view home, const command::CompletionsArgs& args);

}  // namespace kel::completions_verb
