// The shell verbs' conversation with the daemon that owns the admitted home:
// reaching it (starting it only when its socket file is missing), reading the
// roster without ever starting it, resolving a shell reference to exactly one
// backing, and the wording of every failure of those steps.
//
// Which backing a handle names today is known to that daemon alone, so
// `attach`, `history`, `send` and `kill` all pass through here before they
// touch a shell. The attach resolution also carries the daemon's disposition
// of the backing and its verdict on the caller's release token, and can fall
// back to the session sockets present in the home when the home's state
// documents are newer than this build.
//
// Part of the `main` module of the command line; client process, main thread.
// Nothing here keeps state between calls; a client handed to a caller is
// owned and closed by it.
#pragma once

#include <functional>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/attach_refusal.h"
#include "base/error.h"
#include "cli/command.h"
#include "rpc/rpc_client.h"
#include "daemon/shell_rpc.h"
#include "session_host/release_authority.h"
#include "state/session_state.h"

namespace kel::main {

// ---- the owning-daemon connection ----

// The connect-or-ensure budget from KEL_SHELL_RPC_MS (5000..600000, else 60000).
std::uint32_t shellRpcBudgetMs();

// Makes sure a daemon of this build serves `home`, never upgrading the home's
// state schema (ForeignHomeSchemaUpgrade when that would be needed).
Result<void> ensureDaemonForAttach(std::string_view home);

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

// "kel: <message>" and exit 1 for a failure classified above.
[[noreturn]] void fatalReadOnlyDaemonFailure(std::string_view home, std::string_view op, Error error,
                                             const shell_rpc::RefusalToken& refusal);

// Whether a peer that reported `commit` is this very build.
bool isThisBuild(std::string_view commit);
// This executable's 40-digit commit.
std::string_view ownCommit();

// "from commit <c>" / "from a build too old to name its commit", fitted to 128 bytes.
std::string peerBuildClause(std::string_view commit);

std::string daemonBusyMessage(std::string_view home, std::string_view name, bool shell_started);
std::string createBuildSkewMessage(std::string_view home, std::string_view name, std::string_view commit);
std::string runningShellBuildSkewMessage(std::string_view home, std::string_view name, std::string_view commit);

// The refusal for a retired backing whose handle may live on in a newer
// generation; the roster is read to name that generation.
std::string retiredSlotReoccupiedLine(std::string_view home, std::string_view retired);
[[noreturn]] void fatalRetiredSlotReoccupied(std::string_view home, std::string_view retired);
[[noreturn]] void refuseRetiredSlotReoccupied(std::string_view home, std::string_view retired,
                                              const attach_refusal::Report& report);

[[noreturn]] void fatalForeignHomeSchemaUpgrade(std::string_view home);

// The shared refusals of history, send and kill.
[[noreturn]] void fatalLineageRetired(std::string_view ref);
[[noreturn]] void fatalStaleShellHandle(std::string_view ref);
[[noreturn]] void fatalRawBackingIdRequiresExpectation(std::string_view ref);
[[noreturn]] void fatalShellExpectationMismatch(std::string_view ref);

// The terminal-safe form of a text a daemon or a shell supplied, for messages.
using command::terminalSafe;

// ---- shell reference resolution ----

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

// The backing an attach settled on.
struct ResolvedAttachTarget {
  std::string backing_id;
  std::optional<std::string> spawn_cwd;
  bool awaits_spawn = false;  // the daemon holds a reservation nobody started
  bool roster_blind = false;  // resolved from the home's sockets alone
};

enum class AttachResolvePeer : std::uint8_t { unanswered, this_build, foreign };

// What the daemon said of an attach's backing, filled even when it refused.
struct AttachDisposition {
  std::optional<std::string> backing_id;
  shell_rpc::RefusalToken peer_commit;
  std::optional<session_state::ShellDisposition> disposition;
  session_state::ReleaseTokenVerdict token = session_state::ReleaseTokenVerdict::absent;
  AttachResolvePeer peer = AttachResolvePeer::unanswered;
};

// Attach's resolution with the daemon's answers, in one 5,000 ms window.
Result<ResolvedAttachTarget> resolveShellReferenceThroughDaemon(
    std::string_view home, std::string_view reference, std::optional<std::string_view> expected,
    const release_authority::ReleaseAuthority* release_token, shell_rpc::RefusalToken& reason_out,
    AttachDisposition* answer_out, bool exact_no_create);
// The same, falling back to the roster-blind target when the home's state
// cannot be used by this build and the caller names the expected backing.
Result<ResolvedAttachTarget> resolveShellReferenceAnswering(
    std::string_view home, std::string_view reference, std::optional<std::string_view> expected,
    const release_authority::ReleaseAuthority* release_token, shell_rpc::RefusalToken& reason_out,
    AttachDisposition* answer_out);

Result<ResolvedAttachTarget> rosterBlindAttachTarget(std::string_view home, std::string_view reference,
                                                     std::optional<std::string_view> expected);
Result<ResolvedAttachTarget> rosterBlindExactNoCreateTarget(std::string_view home, std::string_view reference,
                                                            std::string_view expected);

// ---- liveness decisions of a no-create attach ----

enum class NoCreateSocketProbe : std::uint8_t { reachable, absent, connection_refused };
enum class NoCreateAttachDecision : std::uint8_t { proceed, gone, absent };

Result<NoCreateSocketProbe> observeNoCreateBacking(std::string_view home, std::string_view backing,
                                                   bool expectation_held);
Result<NoCreateAttachDecision> materializedBackingDecision(std::string_view home, std::string_view backing,
                                                           bool expectation_held);
Result<NoCreateAttachDecision> noCreateBackingDecision(std::string_view home, std::string_view backing,
                                                       bool expectation_held);

// The handle part of a backing id, else the name as given.
std::string_view handleOrBackingName(std::string_view name);

// The attach refusal reporter for a request's channel; lines go to standard
// error as "kel: " + line.
attach_refusal::Report attachReporter(const command::AttachRequest& request);
void printAttachLine(std::string_view line);

[[noreturn]] void fatalNoCreateBackingProbe(Error error, std::string_view name,
                                            const attach_refusal::Report& report);
[[noreturn]] void fatalAttachResolution(std::string_view home, std::string_view ref,
                                        const command::AttachRequest& request, Error error,
                                        const shell_rpc::RefusalToken& reason);

}  // namespace kel::main
