// The hidden verbs an SSH road runs on this host, each with its row of the
// command table: `_ssh-launch-v1` (the ssh layer's launch of a session),
// `_ssh-ride-v1` (an ssh invocation over an existing master, its creator
// checked first), `_release-transfer-stage-v1` (a release token from
// standard input staged in this home's transfer store) and
// `_release-transfer-ssh-v1` (a staged reference consumed and the token
// staged on the remote host before the attach command is exec'd). Each
// replaces the process or ends it, apart from the stage, which returns after
// printing the reference.
//
// Client process, main thread.
#pragma once

#include <optional>
#include <string_view>

#include "base/keld_launcher.h"
#include "cli/command.h"
#include "cli/command_options.h"
#include "ssh/ssh_launch.h"

namespace kel::ssh_entry_verb {

// The verbs' rows of the command table.
inline constexpr command::VerbRow kReleaseTransferStageRow = {
    .tag = command::Tag::release_transfer_stage,
    .word = keld_launcher::kReleaseTransferStage,
    .hidden = true,
    .parse = command::parseAs<command::ReleaseTransferStageArgs, command::parseReleaseTransferStageArgs>,
    .home = command::HomeForm::inline_,
};
inline constexpr command::VerbRow kReleaseTransferSshRow = {
    .tag = command::Tag::release_transfer_ssh,
    .word = "_release-transfer-ssh-v1",
    .hidden = true,
    .parse = command::parseAs<command::ReleaseTransferSshArgs, command::parseReleaseTransferSshArgs>,
};
inline constexpr command::VerbRow kSshLaunchRow = {
    .tag = command::Tag::ssh_launch,
    .word = ssh_launch::kVerb,
    .hidden = true,
    .parse = command::parseAs<command::SshLaunchArgs, command::parseSshLaunchArgs>,
};
inline constexpr command::VerbRow kSshRideRow = {
    .tag = command::Tag::ssh_ride,
    .word = "_ssh-ride-v1",
    .hidden = true,
    .parse = command::parseAs<command::SshRideArgs, command::parseSshRideArgs>,
};

// The rows' runs.
void runSshLaunch(const command::SshLaunchArgs& args);
[[noreturn]] void runSshRide(const command::SshRideArgs& args);
// The token from standard input staged in this home's transfer store, its
// reference printed; a refusal ends the process.
void runReleaseTransferStage(const command::ReleaseTransferStageArgs& args);
[[noreturn]] void runReleaseTransferSsh(const command::ReleaseTransferSshArgs& args);


}  // namespace kel::ssh_entry_verb
