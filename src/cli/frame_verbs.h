// The rows of the verbs the frame answers itself: `kel version` prints
// this build's version (and with --verbose checks and describes the build
// record the executable carries), `kel help` prints the usage page, one
// command's usage or one topic. Their runs are the frame's (cli/cli_verbs.h).
//
// Client process, main thread.
#pragma once

#include "cli/command.h"

namespace kel::frame_verbs {

// The version verb's row of the command table: its word and texts.
inline constexpr command::VerbRow kVersionRow = {
    .tag = command::Tag::version,
    .word = "version",
    .usage = "version",
    .summary = "Print version",
    .help = "Usage: kel version [--verbose]\n"
            "\n"
            "Print this build's version and commit. --verbose (or -v) also checks the\n"
            "build record carried in the executable against the build compiled into it\n"
            "and prints the full build description; a record that disagrees ends with\n"
            "status 1.\n",
};

// The help verb's row of the command table: its word and texts.
inline constexpr command::VerbRow kHelpRow = {
    .tag = command::Tag::help,
    .word = "help",
    .usage = "help [command|topic]",
    .summary = "Print help",
    .help = "Usage: kel help [command|topic]\n"
            "\n"
            "Print the commands and topics, the usage of one command, or one topic.\n"
            "A name that is neither ends with status 1.\n",
};

}  // namespace kel::frame_verbs
