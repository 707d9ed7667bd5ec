// `kel attach <target>`: the verb's road, top to bottom. The target is
// routed (a remote one goes over ssh); a local attach that may create a
// shell binds the terminal type a shell born here prefers, links the user's
// upstream SSH agent and takes this machine's configured project root as
// its fallback directory (attach_verb.cpp); then the local road
// (attach_verb_local.cpp) takes the environment, resolves the shell through
// the owning daemon, asks for spawn authority, starts a reserved shell's
// session host when it may, and connects the user's terminal through the
// terminal end of cli/main_attach.h, ending every way an attach stops.
//
// Client process, main thread, before any other thread of the attach exists.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_verbs.h"
#include "cli/command.h"
#include "daemon/release_token.h"
#include "session_host/release_authority.h"
#include "session_host/host_loop.h"
#include "state/session_state.h"

namespace kel::attach_verb {

// The verb row's run.
void runAttach(std::string_view home, const command::AttachRequest& request, cli_verbs::VerbTarget& target);

// The TERM a shell born on this machine prefers: the `term` of the first
// registry host that dials this machine (or of the configuration file's host
// of that name), else the configuration file's host "local", else
// "xterm-devivad". `table` is the home's, read with RegistryFault::skip.
std::string localBirthPreference(const cli_verbs::HostTable& table);
// Before a local attach that may create a shell: the birth preference as
// KEL_TERM_PREFERENCE and the account's terminal database as TERMINFO (with
// TERMINFO_DIRS dropped), inherited by any session host the attach forks.
// Left alone for --local-only, when KEL_TERM_PREFERENCE is already set (even
// empty), and when the create command freezes its own TERM. `defaults` is
// the attach's host table, loaded here when it is needed and not yet read.
void bindBirthTermPreferences(std::string_view home, const command::AttachRequest& request,
                              std::optional<cli_verbs::HostTable>& defaults);

// The attach verb's local entry: links the upstream agent and supplies this
// machine's configured project root as the fallback directory, then attaches
// through the local attach road. `defaults` as for bindBirthTermPreferences:
// one attach reads the host registry and the configuration file once.
// `token` is the attach's release token (owned; null without one).
void attachHere(std::string_view home, command::AttachRequest request, std::optional<cli_verbs::HostTable>& defaults,
                release_authority::ReleaseAuthority* token = nullptr);

// The release token of one attach, read before its target is routed so a
// token that cannot be read is refused whatever the target; the replay
// words are the attach line's, spelled as given.
struct AttachToken {
  explicit AttachToken(const command::AttachRequest& request);
  AttachToken(const AttachToken&) = delete;
  AttachToken& operator=(const AttachToken&) = delete;
  // Ends the process with "kel: attach release token refused: <Error>".
  void read(std::string_view home);
  // The target is a shell of this host named `local_handle`: the replay
  // names it so. Ends with "kel: attach replay refused: <Error>".
  void routeLocal(std::string_view local_handle);
  // The token, now the caller's; null without one.
  release_authority::ReleaseAuthority* release();

  std::vector<std::string_view> replay;
  release_token::Request request;
  release_token::Resolved resolved;
};

// The local road: resolves the routed handle through the owning daemon and
// attaches the user's terminal; every failure ends the process. `token` is
// the attach's release token, read before the target was routed (owned;
// null without one).
void daemonAttach(std::string_view home, const command::AttachRequest& request,
                  release_authority::ReleaseAuthority* token = nullptr);

// Why a spawned backing's shell starts again, from its slot and the home's
// epoch stamp: a slot of this epoch that continues an earlier backing takes
// the boot of the epoch recorded for that one (this boot: its session host
// ended; another boot: the machine restarted). Anything else is unknown.
host_loop::RestartCause restartCauseOf(const session_state::ShellSlot& slot, std::string_view stamp);

}  // namespace kel::attach_verb
