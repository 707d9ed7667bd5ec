// `kel attention`: an agent hook reports what it is doing for the calling
// shell (one attention document submitted to the attention home's daemon),
// clears it, or checks the hook wiring (`--doctor`); `kel attention dismiss`
// asks the home daemon to dismiss a shell's finished program status entries
// (attention_verb_dismiss.cpp). The verb never starts a daemon.
//
// Client process, main thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/command.h"
#include "cli/command_options.h"

namespace kel::cli_verbs {
class VerbTarget;
}

namespace kel::attention_verb {

// The verb's row of the command table: its word, texts, options and parser.
inline constexpr command::VerbRow kRow = {
    .tag = command::Tag::attention,
    .word = "attention",
    .usage = "attention [--state S] [--clear]",
    .summary = "Submit surface attention (agent plugins)",
    .help = "Usage: kel attention [--state S] [--reason T] [--native-session ID] [--progress JSON] [--clear]\n"
            "       kel attention dismiss [<host>/]<handle> [--id ID] [--json]\n"
            "       kel attention --doctor [--json]\n"
            "\n"
            "Report attention for the calling shell (used by agent plugins), clear it,\n"
            "dismiss a program's attention, or check the plugin wiring.\n"
            "\n",
    .help_after = "\n"
                  "\n"
                  "Exit status: 2 for usage errors, 47 for an indeterminate dismiss.\n",
    .options = command::attentionOptions,
    .option_column = 21,
    .subcommands = "dismiss",
    .parse = command::parseAs<command::AttentionArgs, command::parseAttentionArgs>,
    .help_form = command::HelpForm::none,
    .home = command::HomeForm::none,
    .target = command::TargetForm::shell,
};

// The verb row's run: the submit, the doctor or the dismiss.
void runAttention(std::string_view, const command::AttentionArgs& args, cli_verbs::VerbTarget& target);

// `kel attention dismiss`: exit 1 when nothing changed, 47 when the outcome
// is indeterminate.
// A dismiss that failed with `e`, or whose outcome is unknown; no retry
// was made.
std::string dismissFailedSentence(std::string_view target, Error e);
std::string dismissIndeterminateSentence(std::string_view target);
void runProgramDismiss(const command::AttentionDismissArgs& args, cli_verbs::VerbTarget& target);

}  // namespace kel::attention_verb
