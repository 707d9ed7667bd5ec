// The shell verbs' conversation with the daemon that owns the admitted home:
// reaching it (starting it only when its socket file is missing), reading the
// roster without ever starting it, resolving a shell reference to exactly one
// backing, and the wording of every failure of those steps.
//
// Which backing a handle names today is known to that daemon alone, so
// `attach`, `history`, `send` and `kill` all pass through here before they
// touch a shell (attach's own resolution, which also carries the daemon's
// disposition of the backing, is the attach verb's).
//
// Client process, main thread. Nothing here keeps state between calls; a
// client handed to a caller is owned and closed by it.
#pragma once

#include <functional>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include "app/attach_refusal.h"
#include "base/error.h"
#include "base/name_refusal.h"
#include "cli/silent_refusal.h"
#include "state/socket_witness.h"
#include "cli/command.h"
#include "rpc/rpc_client.h"
#include "daemon/shell_rpc.h"

namespace kel::owning_daemon {

// ---- the owning-daemon connection ----

// The connect-or-ensure budget from KEL_SHELL_RPC_MS (5000..600000, else 60000).
std::uint32_t shellRpcBudgetMs();

// Makes sure a daemon of this build serves `home`, never upgrading the home's
// state schema (ForeignHomeSchemaUpgrade when that would be needed).
name_refusal::Refused<void> ensureDaemonForAttach(std::string_view home);

// <home>/kel.sock, NoSpaceLeft beyond 4,096 bytes.
Result<std::string> daemonSocketPath(std::string_view home);

// A client that completed the version handshake with the home's daemon. The
// daemon is started first only when its socket file is missing. Failures:
// DaemonUnreachable, DaemonBusy (the daemon stayed busy), NoSpaceLeft or the
// socket-file check's own error; the reason goes into `reason_out`.
Result<rpc_client::RpcClient> connectOwningDaemon(std::string_view home, shell_rpc::RefusalToken& reason_out);

// The same road with the connection's first request pipelined behind the
// version frame, so the daemon answers both in one wake-up: `call` makes
// that request on the fresh client and returns its failure, if any. A
// version answered busy is asked again on a new connection (10 ms doubling
// to 250 ms) within the answer window; a failed version exchange is worded
// as connectOwningDaemon words it. A failure of the call itself after the
// version was answered is the caller's, with the client returned.
using OwningDaemonCall = std::function<std::optional<Error>(rpc_client::RpcClient&)>;
Result<rpc_client::RpcClient> callOwningDaemon(std::string_view home, shell_rpc::RefusalToken& reason_out,
                                               const OwningDaemonCall& call);

// The shell_list reply text, never starting a daemon. ShellListRefused with
// the daemon's text in `refusal`, or the request's classified error.
Result<std::string> shellListFromOwningDaemon(std::string_view home, shell_rpc::RefusalToken& refusal);

// The error to report for a failed request on `client`: Timeout becomes
// DaemonRpcTimeout; UnknownMethod or MethodMismatch from an answered daemon of
// another build becomes DaemonBuildSkew with the peer's commit in `refusal`.
Error readOnlyDaemonFailure(const rpc_client::RpcClient& client, Error error, shell_rpc::RefusalToken& refusal);

// What is seen now of the home's daemon that did not answer within
// `waited_ms`: its pid (this boot's registration), whether it is stopped,
// the connections at kel.sock.
socket_witness::Silence observeDaemon(std::string_view home, std::int64_t waited_ms);
// For a verb a client on another host runs (`relayed`), whose bound there is
// shorter than the waits on a daemon that cannot answer: when this home's
// daemon is stopped, ends the verb at once with what is seen of it, as the
// facts that client words (its `kill -CONT` typed through its ssh). `op` is
// the daemon method the verb would have asked first.
void refuseStoppedDaemon(std::string_view home, std::string_view op, bool relayed);
// When `e` says this home's daemon did not answer (it was asked at
// `asked_ms`, monotonic), one line on standard error of what is seen of it
// now: written before a verb's own failure line, whose fixed words name no
// process and no wait. `op` names what was asked; `relayed`
// (cli_verbs::relayedHere) closes the line with its facts, which the kel
// relaying it words for the host it happened on.
void tellIfUnanswered(std::string_view home, std::string_view op, Error e, std::int64_t asked_ms, bool relayed);
// The same line for a process already looked at.
void tellUnanswered(const socket_witness::Silence& silence, std::string_view op = "daemon", bool relayed = false);
// DaemonRpcTimeout's sentence: the daemon did not answer `op` as `silence`
// saw it, and how to resume it when it is stopped.
std::string daemonTimeoutSentence(std::string_view op, const socket_witness::Silence& silence,
                                  std::string_view through = {});
// What lies at this home's kel.sock when it is not a socket of this account
// (a pipe, a link, a directory, another account's entry): the sentence
// naming it and how to move it aside; none when the name is free or a
// socket of this account.
std::optional<std::string> daemonSocketSentence(std::string_view home);
// The message of a failure classified above; `refusal` is the daemon's
// token's text, `named` what it said lay at a name of the home.
std::string readOnlyDaemonFailureMessage(std::string_view home, std::string_view op, Error error,
                                         std::string_view refusal,
                                         const std::optional<name_refusal::Refusal>& named = std::nullopt);
// The facts of a failure classified above that names no file of the home
// (the daemon unreachable, silent, or another build), for
// silent_refusal's sentence; none for any other error.
std::optional<silent_refusal::Refusal> readOnlyDaemonRefusal(std::string_view home, std::string_view op, Error error,
                                                             std::string_view refusal);
// "kel: <message>" and exit 1 for a failure classified above; a named
// refusal closed by its fields when `relayed` (cli_verbs::relayedHere).
[[noreturn]] void fatalReadOnlyDaemonFailure(std::string_view home, std::string_view op, Error error,
                                             const shell_rpc::RefusalToken& refusal, bool relayed = false);

// Whether a peer that reported `commit` is this very build.
bool isThisBuild(std::string_view commit);
// This executable's 40-digit commit.
std::string_view ownCommit();

// "from commit <c>" / "from a build too old to name its commit", fitted to 128 bytes.
std::string peerBuildClause(std::string_view commit);

std::string daemonBusyMessage(std::string_view home, std::string_view name, bool shell_started);
// The busy refusal of a create that had no shell name yet: the daemon stayed
// busy past the verb's deadline before any reservation was made.
std::string daemonBusyBeforeCreateMessage(std::string_view home);
// Whether `error` says the daemon stayed busy (its own refusal or the
// verb's reading of it).
bool daemonStayedBusy(Error error);
// The daemon a sentence is about when it is another host's: that host as a
// verb here names it, and the ssh words that run a command there from here
// (ssh_command::sshWordsFor). Empty: this machine's daemon.
struct DaemonThere {
  std::string_view host = {};
  std::string_view through = {};
};
// How another host's daemon is replaced from here: "stop it (`<through>
// <stop>`) and start it again from here: `kel up <host> --no-attach`" (the
// stop named on the host when its home cannot be typed as one word).
std::string replaceDaemonThere(std::string_view home, std::string_view host, std::string_view through);
// A daemon of another build refused to record a new shell (`create…`) or
// the one this attach started (`runningShell…`); `there` names its host.
std::string createBuildSkewMessage(std::string_view home, std::string_view name, std::string_view commit,
                                   const DaemonThere& there = {});
std::string runningShellBuildSkewMessage(std::string_view home, std::string_view name, std::string_view commit,
                                         const DaemonThere& there = {});

// The refusal for a retired backing whose handle may live on in a newer
// generation; the roster is read to name that generation.
std::string retiredSlotReoccupiedLine(std::string_view home, std::string_view retired);
[[noreturn]] void fatalRetiredSlotReoccupied(std::string_view home, std::string_view retired);
[[noreturn]] void refuseRetiredSlotReoccupied(std::string_view home, std::string_view retired,
                                              const attach_refusal::Report& report);

[[noreturn]] void fatalForeignHomeSchemaUpgrade(std::string_view home);

// The shared refusals of history, send and kill, and their sentences (an
// attach on this host for a client on another tells them as that client
// names the shell).
std::string lineageRetiredSentence(std::string_view ref);
std::string staleShellHandleSentence(std::string_view ref);
std::string shellExpectationMismatchSentence(std::string_view ref);
std::string rawBackingIdSentence(std::string_view ref);
[[noreturn]] void fatalLineageRetired(std::string_view ref);
[[noreturn]] void fatalStaleShellHandle(std::string_view ref);
[[noreturn]] void fatalRawBackingIdRequiresExpectation(std::string_view ref);
[[noreturn]] void fatalShellExpectationMismatch(std::string_view ref);

// The terminal-safe form of a text a daemon or a shell supplied, for messages.
using command::terminalSafe;

// The classic resolution of history, send (answers false) and kill (answers
// true: a cold backing needs an expectation when named by generation, an
// unstarted reservation is KillUnmaterializedReservation). The reference
// names a shell of this machine: routing took its qualifier.
Result<std::string> resolveShellReferenceFromDaemon(std::string_view home, const command::ShellReference& reference,
                                                    std::optional<std::string_view> expected,
                                                    shell_rpc::RefusalToken& refusal, bool answers);
// The same for a name held as text (a backing id the daemon gave).
Result<std::string> resolveShellReferenceFromDaemon(std::string_view home, std::string_view name,
                                                    std::optional<std::string_view> expected,
                                                    shell_rpc::RefusalToken& refusal, bool answers);

}  // namespace kel::owning_daemon
