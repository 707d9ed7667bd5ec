// `kel provenance match --pid PID --hook-output|--json`, run by an agent
// tool's prompt hook with the hook's event JSON on standard input: checks the
// relay markers in the prompt against this home's relay store, bound to the
// shell that runs PID, and prints what it found.
//
// Client process, main thread.
#pragma once

#include "cli/command.h"
#include "cli/command_options.h"

namespace kel::provenance_verb {

// The verb's row of the command table: its word, texts, options and parser.
inline constexpr command::VerbRow kRow = {
    .tag = command::Tag::provenance,
    .word = "provenance",
    .help = "Usage: kel provenance match --pid PID --hook-output|--json\n"
            "\n"
            "Check the relay markers in a prompt handed to an agent hook on standard\n"
            "input, binding them to the shell that runs PID.\n"
            "\n",
    .help_after = "\n"
                  "\n"
                  "Exit status: 2 for usage errors.\n",
    .options = command::provenanceOptions,
    .option_column = 17,
    .subcommands = "match",
    .parse = command::parseAs<command::ProvenanceArgs, command::parseProvenanceArgs>,
    .help_form = command::HelpForm::help_text,
    .home = command::HomeForm::none,
};

// The verb row's run.
void runProvenance(const command::ProvenanceArgs& args);

}  // namespace kel::provenance_verb
