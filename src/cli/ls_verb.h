// `kel ls [host]`: the shell inventory by durable handle, as the daemons of
// this machine and the configured hosts report them (shell_inventory.h),
// printed as text rows, JSON lines or bare backing ids. Hosts that do not
// answer in time are listed as unreachable.
//
// Client process, main thread.
#pragma once

#include <string>
#include <string_view>

#include "cli/command.h"
#include "cli/command_options.h"

namespace kel::ls_verb {

// The verb's row of the command table: its word, texts, options and parser.
inline constexpr command::VerbRow kRow = {
    .tag = command::Tag::ls,
    .word = "ls",
    .usage = "ls [host] [--deadline-ms N]",
    .summary = "Shell inventory by durable handle, from the daemons",
    .help = "Usage: kel ls [host] [--deadline-ms N] [--prefix P] [--backing-ids] [--json]\n"
            "\n"
            "List shells by durable handle, as the daemons of this machine and the\n"
            "configured hosts report them. Hosts that do not answer in time are listed\n"
            "as unreachable.\n"
            "\n"
            "Arguments:\n"
            "  host               List only this host (exact slug or host name)\n"
            "\n",
    .help_after = "\n"
                  "\n"
                  "Output columns:\n"
                  "  handle, backing id, status, foreground command, working directory,\n"
                  "  annotations. The backing id (s0.g1: what send, wait and watch take) is\n"
                  "  printed only when standard output is not a terminal, so a pipe or a file\n"
                  "  gets it and a terminal shows the handle alone.\n",
    .options = command::lsOptions,
    .option_column = 19,
    .parse = command::parseAs<command::LsArgs, command::parseLsArgs>,
    .help_form = command::HelpForm::help_text,
    .home = command::HomeForm::inline_,
};

// The verb row's run.
void runLs(std::string_view home, const command::LsArgs& args);
// The refusal of a host filter naming no configured host.
std::string unconfiguredHostSentence(std::string_view host);

// The listing's deadline when the line names none (also `completions`').
inline constexpr std::uint32_t kDefaultDeadlineMs = 10000;
// The rendering in one buffer, written at once; a failed write is fatal
// ("failed to <what>").
void emit(const std::string& out, std::string_view what);

}  // namespace kel::ls_verb
