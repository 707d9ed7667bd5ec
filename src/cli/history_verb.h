// `kel history <target>`: the newest rows (--tail), the whole scrollback
// (--all) or the visible screen (--screen) of a shell. The verb's road, top
// to bottom: a raw read to a terminal refused, the target routed (a remote
// one goes over ssh), resolved through the owning daemon
// (cli/owning_daemon.h), and then read from the shell's session host.
//
// The verb ends the process: a return is success (exit 0), every failure
// prints one "kel: " message on standard error and exits with its status.
// The exchanges below it return results instead, so they can be driven
// against a session host on their own.
//
// Client process, main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/name_refusal.h"
#include "cli/command.h"
#include "cli/command_options.h"
#include "state/socket_witness.h"
#include "history/history_screen.h"
#include "session_host/history_page.h"
#include "session_host/history_tail.h"
#include "ssh/ssh_command.h"

namespace kel::cli_verbs {
class VerbTarget;
}  // namespace kel::cli_verbs

namespace kel::remote_runner {
struct RemoteHandle;
struct RemoteVerb;
class RemoteStderr;
class RemoteStderrRelay;
}  // namespace kel::remote_runner

namespace kel::history_verb {

// The verb's row of the command table: its word, texts, options and parser.
inline constexpr command::VerbRow kRow = {
    .tag = command::Tag::history,
    .word = "history",
    .usage = "history [host/]<target> --tail N|--all|--screen",
    .summary = "Read history or visible screen",
    .help = "Usage: kel history [<host>/]<target> --screen [--max-bytes B] [--json]\n"
            "       kel history [<host>/]<target> --tail N [--max-bytes B]\n"
            "       kel history [<host>/]<target> --all [--vt|--html] [--timeout S]\n"
            "\n"
            "Read a shell's visible screen, the newest rows of its scrollback, or its\n"
            "whole history.\n"
            "\n",
    .help_after = "\n"
                  "\n"
                  "The plain text of --screen and --tail writes each backslash, control\n"
                  "character and byte of no valid UTF-8 sequence as \\xNN, so what is read\n"
                  "back cannot drive the terminal it is shown on: a backslash in the shell's\n"
                  "text reads back as \\x5c. --json escapes a backslash as \\\\.\n",
    .options = command::historyOptions,
    .option_column = 23,
    .parse = command::parseAs<command::HistoryArgs, command::parseHistoryArgs>,
    .help_form = command::HelpForm::command_help,
    // The run refuses a raw read to a terminal before it resolves the home.
    .home = command::HomeForm::none,
    .target = command::TargetForm::shell,
};

// The verb row's run. Refuses a raw `--all` read to a terminal before it
// resolves the home.
void runHistory(std::string_view, const command::HistoryArgs& args, cli_verbs::VerbTarget& target);

// A shell on another host read there (history_verb_remote.cpp), its output
// staged and checked before it reaches standard output.
[[noreturn]] void runRemoteHistory(std::string_view home, const remote_runner::RemoteHandle& remote,
                                   const command::HistoryArgs& args);
// The request hands the runner a staged run: ssh's output checked before
// any of it reaches standard output, the mode's own refusals ending the
// process.
remote_runner::RemoteVerb remoteHistoryRequest(std::string_view alias, std::string_view name,
                                             const command::HistoryArgs& args);

// A VT or HTML `--all` read to a terminal ends with exit 2 and its sentence.
void refuseRawHistoryOnTerminal(const command::HistoryRead& read);

// A target routed to this machine, read through its owning daemon.
void daemonHistory(std::string_view home, const command::HistoryArgs& args);

// One HistoryTail exchange on the session socket within 3,000 ms: the
// reply's status, and for ok the rendered rows (each escaped, one "\n"
// after each). Malformed for an invalid reply, Oversized for a payload over
// 65,536 bytes, or the connection's error.
struct TailOutcome {
  history_tail::Status status = history_tail::Status::ok;
  std::string rendered;
  std::uint16_t rows = 0;
};
Result<TailOutcome> exchangeTail(std::string_view socket_path, const history_tail::Request& request);

// The rendered screen of `backing` as the session host's snapshot endpoint
// serves it under <home>/peek, re-decoded within the request's bounds.
// Version for a host that cannot serve the asked form, or the read's error.
name_refusal::Refused<std::string> readScreen(std::string_view home, std::string_view socket_dir, std::string_view backing,
                               const history_screen::Request& request);

// A shell's whole scrollback off its host's socket, written to stdout as it
// is paged; a read that fails ends the process with its sentence.
// `home`, when given, names the host's pid from its birth ledger in a
// deadline's refusal, closed by its facts when `relayed`.
void historyAll(std::string_view handle, std::string_view backing, std::string_view socket,
                const command::HistoryAll& all, std::string_view home = {}, bool relayed = false);
// A tail or page read the host did not answer before the deadline, with
// what was seen of the host.
std::string noHistoryReplySentence(std::string_view handle, const socket_witness::Silence& silence,
                                   std::string_view through = {});
std::string noHistoryPageSentence(std::string_view handle, const socket_witness::Silence& silence,
                                  std::string_view through = {});
// A screen read whose host's screen socket did not answer within its 5 s.
inline constexpr std::int64_t kScreenExchangeMs = 5000;
std::string screenUnansweredSentence(std::string_view backing, const socket_witness::Silence& silence,
                                     std::string_view through = {});
// The refusal of a history read whose host closed it before the first page.
std::string closedBeforePageSentence(std::string_view handle);
// The refusal of a history read whose host refused the connection as crowded.
std::string crowdedReadSentence(std::string_view handle);
// `relayed`: a client on another host reads the refusal (cli_verbs::relayedHere).
[[noreturn]] void fatalHistoryRead(std::string_view reference, Error err, bool relayed = false);
// A history read of a cold shell (no session host answers): names the
// attach of its handle, which revives it.
std::string coldShellSentence(std::string_view handle, std::string_view backing);
// A screen read of another host's shell whose kel predates screen reads.
std::string remoteScreenUnsupportedSentence(std::string_view host);
// The refusal of raw --vt or --html output to a terminal (`fmt` "vt" or "html").
std::string rawOnTerminalSentence(std::string_view fmt);
// What a tail read of a shell with no scrollback says.
inline constexpr std::string_view kNoScrollbackLine =
    "no scrollback; try 'kel history <target> --screen' if screen reads are available";
// The same refusal from this machine's daemon.
inline constexpr std::string_view kScreenUnsupported =
    "ScreenUnavailable: screen expectations are unsupported on this shell. Update Kel on the target host and "
    "start a normal new shell; then run kel history <new-target> --screen --json on that new shell to obtain a "
    "screen hash.";
// A silent host's refusal closed by its facts when `relayed`.
// A screen read stopped by what lay at a name of the screen evidence: the
// shell's own screen socket or pin (`path`; the owned open's error `cause`),
// or another name under the home's peek (moved aside whole). `backing` is
// <host>/<backing> for a shell of another host, whose commands are typed
// through `through` (the ssh words that reach it).
std::string screenSocketSentence(std::string_view backing, std::string_view path, std::string_view cause,
                                 std::string_view through = {});
std::string screenEvidenceSentence(std::string_view backing, std::string_view home, std::string_view path,
                                   std::string_view cause, std::string_view through = {});
[[noreturn]] void fatalScreenRead(std::string_view home, std::string_view backing,
                                  const name_refusal::Refusal& err, bool relayed = false);

}  // namespace kel::history_verb
