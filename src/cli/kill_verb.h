// `kel kill <target> [--prove-gone]` and `kel kill --all <host>`. The verb's
// road, top to bottom: the target routed (a remote one goes over ssh), then
// the one shell ended through the home's daemon (shell_kill) with every
// refusal explained by what this host can observe (the birth ledger's view
// of the shell's session host, whether the roster sees the backing as
// cold); `--all` plans, confirms and batch-kills every shell of one home.
// The daemon's reply is read apart from the verb's roads (kill_verb_reply.cpp):
// it is input from another process.
//
// The verb ends the process: a return is success (exit 0), every failure
// prints one "kel: " message on standard error and exits with its status.
//
// Client process, main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/name_refusal.h"
#include "cli/command.h"
#include "state/socket_witness.h"
#include "cli/command_options.h"
#include "state/session_liveness.h"

namespace kel::cli_verbs {
class VerbTarget;
}  // namespace kel::cli_verbs

namespace kel::remote_runner {
struct RemoteHandle;
struct RemoteVerb;
}  // namespace kel::remote_runner

namespace kel::kill_verb {

// The verb's row of the command table: its word, texts, options and parser.
inline constexpr command::VerbRow kRow = {
    .tag = command::Tag::kill,
    .word = "kill",
    .usage = "kill [host/]<handle>\nkill --all <host> [--yes]",
    .summary = "Kill a shell by durable handle\nKill a live snapshot after assent",
    .help = "Usage: kel kill <target>\n"
            "       kel kill --all <host> [--yes] [--home <path>]\n"
            "\n"
            "Kill a shell by durable handle or backing id, or every shell of a host\n"
            "after you assent to the live snapshot.\n"
            "\n"
            "Arguments:\n"
            "  target                  [<host>/]<handle> or [<host>/]<backing-id>\n"
            "\n",
    .help_after = "\n"
                  "\n"
                  "Exit codes:\n"
                  "  0 the shell was killed, and also when the kill was accepted but the shell\n"
                  "    has not exited yet (\"kill accepted: ...\"; `kel ls` lists it until it exits)\n"
                  "  1 the kill was refused or failed\n",
    .options = command::killOptions,
    .option_column = 24,
    .parse = command::parseAs<command::KillArgs, command::parseKillArgs>,
    .help_form = command::HelpForm::command_help,
    .home = command::HomeForm::or_fatal,
    .target = command::TargetForm::shell,
};

// The verb row's run.
void runKill(std::string_view home, const command::KillArgs& args, cli_verbs::VerbTarget& target);

// One shell of this machine's home, through its daemon.
void daemonKill(std::string_view home, const command::KillArgs& args);

// A shell on another host, killed there (kill_verb_remote.cpp); the request
// names the host by `alias` in the hints it rewrites, and a command to run
// there by the ssh words `there` (remote_runner::sshWordsTo; empty: "ssh
// <alias>").
[[noreturn]] void runRemoteKill(std::string_view home, const remote_runner::RemoteHandle& remote,
                                const command::KillArgs& args);
remote_runner::RemoteVerb remoteKillRequest(std::string_view alias, std::string_view name,
                                          const command::KillArgs& args, std::string_view there = {});

// `kel kill --all <host>`: plans, confirms and batch-kills every shell of
// this machine's home; returns when nothing was left standing.
void runKillAll(std::string_view home, const command::KillArgs& args);
// The one note for the shells of this machine's home `home` that a kill
// ended while something else lay at a name of the deaths journal: what
// kept their ends from being journaled, naming the file. Empty when the
// journal takes entries. `relayed`: closed by the refusal's fields, for a
// client on another host that reads this standard output to word them.
std::string unjournaledNote(std::string_view home, const std::vector<std::string>& names, bool relayed = false);
// The one note for the shells a full disk kept the daemon from recording:
// what happened to them and what the user does next. `home` is this
// machine's home, empty for another host's.
std::string fullDiskNote(std::string_view home, std::string_view host, const std::vector<std::string>& names);

// The refusal of a kill whose shell's session host did not answer the
// daemon's probe in time: nothing was removed, and once the host answers a
// plain kill ends it. `silence` is what was seen of the host (its pid, the
// connections at its socket, whether it is stopped: only a stopped one is
// told to resume); `retry` the target to retype.
std::string probeUnansweredSentence(std::string_view handle, const socket_witness::Silence& silence,
                                    std::string_view retry);
// The refusal of a kill whose custody proofs ran out of budget before they
// told which kel processes of the shell are other homes' daemons: they are
// named, since only the user can tell them apart, and ending them lets the
// next kill prove the rest.
std::string proofOverBudgetSentence(std::string_view handle, std::vector<std::int32_t> pids,
                                    std::string_view retry);
// The refusal of a kill whose shell's workload outgrew the census: kel ends
// a shell only when it can account for every process of it, so it signalled
// none, and the shell runs on. It names the limit that was met (the children
// or threads of process `pid`, or the processes of the whole shell), how
// many there are (`count`; 0 when no count could be taken), and how the user
// brings the shell back under it. `adopted`: the shell has exited and its
// session host (`pid`) holds the processes it left, and ends when they do.
enum class ProcessLimit : std::uint8_t { children, threads, processes, adopted };
std::string processLimitSentence(std::string_view handle, ProcessLimit limit, std::int32_t pid, std::size_t count,
                                 std::string_view retry);
// The line that follows a refusal of a cold shell: how the user removes its
// row once its processes are gone.
std::string coldShellLine(std::string_view retry);
// A kill refused for want of a gone proof: the socket is absent, yet the
// home's epoch has not turned over. `name` is the shell's own name, retyped
// after "<host>/" when the kill was local-only.
std::string noGoneProofSentence(std::string_view handle, std::string_view name, bool local_only);
// A kill refused because something else lies at the name of the shell's
// socket (`seen`, as the socket check refused it): with its session host
// still running (`host`), what lies there, how to end the host, and that
// `kel kill --prove-gone <retry>` removes a row its end leaves; else the
// socket sentence, naming what to move aside.
std::string replacedSocketSentence(std::string_view handle, const name_refusal::Refusal& seen,
                                   const session_liveness::ShellDaemon& host, std::string_view retry);
// A --prove-gone kill refused since the shell's daemon still runs.
std::string daemonAliveSentence(std::string_view handle, std::string_view pid, std::string_view retry);
// A --prove-gone refused because processes of the shell's workload run on
// without its host: the first of their pids, how many there are and, when
// they all share one session, that session's id for the `pkill -s` that
// ends them.
std::string workloadRunsSentence(std::string_view handle, const std::vector<std::int32_t>& pids,
                                 std::optional<std::int32_t> session, std::string_view retry);
// The same refusal when what ran had ended by the time this side looked.
std::string workloadEndedSentence(std::string_view handle, std::string_view retry);
// A kill-all whose host's ssh was replaced under its connection; `shown` is
// the host as the terminal may show it.
std::string replacedSshSentence(std::string_view shown);
// A kill-all whose connection ended before the daemon answered: each entry
// is its own operation, so the same command finishes the rest.
std::string batchEndedSentence(std::string_view shown, Error error, std::size_t count, bool yes);
// A kill the shell did not take within its probe budget: nothing was killed.
// With what was seen of its running session host, the sentence says so, and
// how to resume it when it is stopped, before the retry.
std::string notDeliveredSentence(std::string_view handle, std::string_view retry,
                                 const std::optional<socket_witness::Silence>& silence = std::nullopt);
// The same, as a host words it for the client that relayed the kill: the
// older words that client rewrites, naming the session host's pid only when
// this host sees it stopped.
std::string relayedNotDeliveredSentence(std::string_view handle, std::string_view retry,
                                        std::optional<std::int32_t> host_pid);
// A kill refused because the shell is cold: its session host ended in this
// boot and nothing proves its processes did (coldShellLine follows it).
std::string coldRefusalSentence(std::string_view handle);
// A --prove-gone refused because this boot's birth ledger cannot be read
// (`cause`: its error name, or why the daemon could not read it).
std::string ledgerUnverifiedSentence(std::string_view handle, std::string_view cause);
// A kill of a reservation no backing has reported yet.
std::string reservationSentence(std::string_view handle);
// A --prove-gone kill of a shell that answered: a plain kill ends it.
std::string reachableSentence(std::string_view handle, std::string_view retry);
// A shell that took the kill and has not exited yet; `shown` is safe for the
// terminal.
std::string killAcceptedSentence(std::string_view shown);
// No shell `name` on `host` (both safe for the terminal; "<host>" when the
// other side names it).
std::string noShellThereSentence(std::string_view host, std::string_view name);
// A kill-all whose daemon did not answer within its wait: what was seen of
// it (its pid, the connections on its socket, a stopped state) and, for a
// stopped one, how to resume it.
std::string batchUnansweredSentence(std::string_view shown, const socket_witness::Silence& daemon, Error error,
                                    std::size_t count);

// The daemon's shell_kill reply: nothing for "ok":true, else the error it
// names (the text is copied into `refusal_text`); RpcError for any other
// reply.
Result<void> parseKillReply(std::string_view reply, std::string& refusal_text);

}  // namespace kel::kill_verb
