// `kel label [<host>/]<backing-id> [k=v ...]`: prints a backing's durable
// labels, or sets them, through this home's daemon; a shell on another host
// is labelled by that host's own `label`.
//
// Client process, main thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/command.h"
#include "cli/command_options.h"
#include "daemon/shell_rpc.h"

namespace kel::cli_verbs {
class VerbTarget;
}

namespace kel::label_verb {

// The verb's row of the command table: its word, texts, options and parser.
inline constexpr command::VerbRow kRow = {
    .tag = command::Tag::label,
    .word = "label",
    .usage = "label [host/]<backing> [k=v ...]",
    .summary = "Set or print a backing's durable labels",
    .help = "Usage: kel label [<host>/]<backing-id> [k=v ...]\n"
            "\n"
            "Print a backing's durable labels, or set them.\n"
            "\n",
    .help_after = "\n",
    .options = command::labelOptions,
    .option_column = 13,
    .parse = command::parseAs<command::LabelArgs, command::parseLabelArgs>,
    .help_form = command::HelpForm::help_text,
    .home = command::HomeForm::inline_,
    .target = command::TargetForm::shell,
};

// The verb row's run.
void runLabel(std::string_view home, const command::LabelArgs& args, cli_verbs::VerbTarget& target);

// The sentence for a label that cannot be parsed or stored (also `new`'s).
std::string_view labelErrorText(Error error);
// The refusal of a handle where a backing id is needed.
std::string handleNotBackingSentence(std::string_view argument);
// The labels of the request's backing as this home's daemon holds them
// after the request (none: no labels).
Result<std::optional<std::string>> labelsThroughOwningDaemon(std::string_view home,
                                                             const shell_rpc::ShellLabelRequest& request,
                                                             shell_rpc::RefusalToken* refusal);

}  // namespace kel::label_verb
