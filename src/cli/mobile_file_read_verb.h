// `_mobile-file-read-v1`: the hidden verb a phone app showing a shell of
// this host runs over SSH to view a file named on the screen; the relay
// folder does the whole work (relay/mobile_file_read.h) and its status is
// the process's.
//
// Client process, main thread.
#pragma once

#include "cli/command.h"
#include "cli/command_options.h"

namespace kel::mobile_file_read_verb {

// The verb's row of the command table: its word and parser.
inline constexpr command::VerbRow kRow = {
    .tag = command::Tag::mobile_file_read,
    .word = "_mobile-file-read-v1",
    .hidden = true,
    .parse = command::parseAs<command::MobileFileReadArgs, command::parseMobileFileReadArgs>,
};

// The verb row's run: ends the process.
[[noreturn]] void runMobileFileRead(const command::MobileFileReadArgs& args);

}  // namespace kel::mobile_file_read_verb
