// `kel up [host] [path]`: a host made ready (connected, kel deployed, its
// daemon started) and then a shell there attached or created. The verb hands
// its options to the start driver it shares with `kel new`
// (cli/new_verb.h), which resolves the host, asks the home agent which home
// the session goes to, presents the shell in the desktop app's native tab
// when run in one of its panes, and otherwise replaces this process with the
// attach command; `up --no-attach` stops once the host is ready.
//
// Client process, main thread.
#pragma once

#include "cli/command.h"
#include "cli/command_options.h"

namespace kel::up_verb {

// The verb's row of the command table: its word, texts, options and parser.
inline constexpr command::VerbRow kRow = {
    .tag = command::Tag::up,
    .word = "up",
    .usage = "up [host] [path] [options]",
    .summary = "Ensure a host and attach or create a shell",
    .help = "Usage: kel up [host] [path] [options] [--exec -- <argv>]\n"
            "\n"
            "Ensure a host is connected (deploying kel and starting its daemon when\n"
            "needed), then attach to a shell there or create one. Without a host, the\n"
            "configured default host is used, else this machine.\n"
            "\n"
            "Arguments:\n"
            "  host                 Host alias or ssh destination (host:path was removed)\n"
            "  path                 Project directory; a first argument starting with / or ~\n"
            "                       is a path on the default host\n"
            "\n",
    .help_after = "\n"
                  "\n"
                  "Examples:\n"
                  "  kel up devhost ~/work\n"
                  "  kel up devhost --exec -- make test\n",
    .options = command::upOptions,
    .option_column = 21,
    .exit_codes = true,
    .parse = command::parseAs<command::UpArgs, command::parseUpArgs>,
    .help_form = command::HelpForm::help_text,
    .home = command::HomeForm::none,
};

// The verb row's run: passes its options to the start driver.
void runUp(const command::UpArgs& args);

}  // namespace kel::up_verb
