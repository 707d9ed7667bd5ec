// `kel attach <target>`: the verb's road, top to bottom. The target is
// routed (a remote one goes over ssh); a local attach that may create a
// shell binds the terminal type a shell born here prefers, links the user's
// upstream SSH agent and takes this machine's configured project root as
// its fallback directory (attach_verb.cpp); then the local road
// (attach_verb_local.cpp) takes the environment, resolves the shell through
// the owning daemon (attach_verb_resolve.cpp), revives a cold one
// (attach_verb_cold.cpp), asks for spawn authority (attach_verb_spawn.cpp),
// starts a reserved shell's session host when it may (the create step,
// attach_verb_create.cpp and attach_verb_create_sequence.cpp, its failures
// in attach_verb_outcome.cpp), and connects the user's terminal
// (attach_verb_terminal.cpp, the zsh wrapper in attach_verb_zdot.cpp) or the
// desktop app (attach_verb_native.cpp), ending every way an attach stops.
//
// Client process, main thread, before any other thread of the attach exists.
#pragma once

#include <signal.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/agent_binding.h"
#include "app/app_delegate.h"
#include "app/attach_refusal.h"
#include "app/presentation_id.h"
#include "base/error.h"
#include "base/name_refusal.h"
#include "state/socket_witness.h"
#include "cli/cli_verbs.h"
#include "cli/command.h"
#include "cli/command_options.h"
#include "cli/owning_daemon.h"
#include "daemon/release_token.h"
#include "daemon/shell_rpc.h"
#include "remote/orchestrator.h"
#include "rpc/rpc_client.h"
#include "session_host/cfg.h"
#include "session_host/host_loop.h"
#include "session_host/host_record.h"
#include "session_host/ipc.h"
#include "session_host/release_authority.h"
#include "session_host/spawn_authority.h"
#include "state/session_state.h"
#include "state/watch.h"

namespace kel::remote_runner {
struct RemoteHandle;
struct RemoteVerb;
}  // namespace kel::remote_runner

namespace kel::attach_verb {

// The verb's row of the command table: its word, texts, options and parser.
inline constexpr command::VerbRow kRow = {
    .tag = command::Tag::attach,
    .word = "attach",
    .usage = "attach [host/]<handle>",
    .summary = "Attach to a shell by durable handle",
    .help = "Usage: kel attach [<host>/]<handle>\n"
            "       kel attach [<host>/]<handle> -- <argv>\n"
            "\n"
            "Attach this terminal to a shell by its durable handle. Detach and the\n"
            "shell keeps running.\n"
            "\n"
            "Arguments:\n"
            "  [<host>/]<handle>       s3, or devhost/s3 for a shell on another host\n"
            "\n",
    .help_after = "\n"
                  "\n"
                  "Exit codes:\n"
                  "  42 backing gone, 43 backing absent or end unconfirmed, 44 retry,\n"
                  "  49 this terminal fell behind (the shell runs on)\n",
    .options = command::attachOptions,
    .option_column = 24,
    .parse = command::parseAs<command::AttachRequest, command::parseAttachArgs>,
    .help_form = command::HelpForm::command_help,
    .home = command::HomeForm::or_fatal,
    .target = command::TargetForm::shell,
};

// An attach that names no create command, --no-create, expectation or
// release token.
bool plainAttach(const command::AttachRequest& request);
// A plain attach of a name that carries a generation: refused before any
// daemon is asked, since a raw backing id needs the backing it expects.
bool refusesRawBackingId(const command::AttachRequest& request);

// The verb row's run.
void runAttach(std::string_view home, const command::AttachRequest& request, cli_verbs::VerbTarget& target);

// `kel attach host/<shell>` (attach_verb_remote.cpp): the remote
// attach over the host's master with the user's terminal; never returns.
// `token` is the attach's release token, already read; it is staged on the
// host and then released.
[[noreturn]] void runRemoteAttach(std::string_view home, const remote_runner::RemoteHandle& remote,
                                  const command::AttachRequest& request, release_token::Resolved& token);
// The host's answer to `attach --local-only --agent-choice <name>`, one
// line on standard output: "refused <backing>" when a live backing of the
// name's handle was started refusing the agent (its agent binding says so),
// "open" when none was, "unknown" when a live one did not answer. A client
// asks it over the host's plain connection before it chooses the
// connection of a forwarding attach. Exits 0 with the answer.
inline constexpr std::string_view kAgentChoiceRefused = "refused";
inline constexpr std::string_view kAgentChoiceOpen = "open";
inline constexpr std::string_view kAgentChoiceUnknown = "unknown";
[[noreturn]] void answerAgentChoice(std::string_view home, std::string_view name);
// What the host `o` reaches answered of the shell `name`: true when it was
// started refusing the agent (recorded in `home`'s cache), false when it
// was not, none when no usable answer came (an older launcher, a shell that
// did not answer), which a caller must not read as consent.
std::optional<bool> hostSaysAgentRefused(std::string_view home, orchestrator::SessionOrchestrator& o,
                                         std::string_view name);

// The words after the home's launcher of a remote attach.
// With a token staged on the host, its reference is named after
// "--release-token-file". An attach that may create a shell without a
// directory of its own falls back to the project root of the route's only
// client-registry row, else to the route's configured project root.
Result<std::string> remoteAttachWords(const remote_runner::RemoteHandle& remote, const command::AttachRequest& request,
                                      const std::optional<release_authority::Reference>& staged);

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
  // Ends the process with "kel: attach release token refused: <Error>", or
  // with the sentence naming what lay at the transfer store's name.
  void read(std::string_view home);
  // The target is a shell of this host named `local_handle`: the replay
  // names it so. Ends with "kel: attach replay refused: <Error>".
  void routeLocal(std::string_view local_handle);
  // The token, now the caller's; null without one.
  release_authority::ReleaseAuthority* release();

  std::vector<std::string_view> replay;
  release_token::Request request;
  release_token::Resolved resolved;
  // Run for a client on another host (--local-only), which words a refusal
  // from its fields.
  bool local_only = false;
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

// ---- the target resolved through the owning daemon (attach_verb_resolve.cpp) ----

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
name_refusal::Refused<ResolvedAttachTarget> resolveShellReferenceThroughDaemon(
    std::string_view home, std::string_view reference, std::optional<std::string_view> expected,
    const release_authority::ReleaseAuthority* release_token, shell_rpc::RefusalToken& reason_out,
    AttachDisposition* answer_out, bool exact_no_create);
// The same, falling back to the roster-blind target when the home's state
// cannot be used by this build and the caller names the expected backing.
name_refusal::Refused<ResolvedAttachTarget> resolveShellReferenceAnswering(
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

// What lies at a name of the home the probe reads (the state document, the
// epoch stamp) is refused naming it.
name_refusal::Refused<NoCreateSocketProbe> observeNoCreateBacking(std::string_view home, std::string_view backing,
                                                                  bool expectation_held);
name_refusal::Refused<NoCreateAttachDecision> materializedBackingDecision(std::string_view home,
                                                                          std::string_view backing,
                                                                          bool expectation_held);
name_refusal::Refused<NoCreateAttachDecision> noCreateBackingDecision(std::string_view home, std::string_view backing,
                                                                      bool expectation_held);

// The handle part of a backing id, else the name as given.
std::string_view handleOrBackingName(std::string_view name);

// The attach refusal reporter for a request's channel; lines go to standard
// error as "kel: " + line.
attach_refusal::Report attachReporter(const command::AttachRequest& request);
void printAttachLine(std::string_view line);

// What an attach says of a reserved successor not yet started, naming the
// attach that starts it.
std::string unstartedSuccessorSentence(std::string_view name);
// `what` of `name` failed because its session host closed the connection.
std::string closedProbeSentence(std::string_view what, std::string_view name);
[[noreturn]] void fatalNoCreateBackingProbe(std::string_view home, Error error, std::string_view name,
                                            const attach_refusal::Report& report);
// `what` of `name` ran out of time: what was seen of its session host.
std::string probeTimeoutSentence(std::string_view what, std::string_view name, const socket_witness::Silence& silence);
// "`what` failed" for `error`, worded by what it says of the session host
// of `name`: closed, or silent past the probe's budget (as seen now).
[[noreturn]] void fatalProbeFailed(std::string_view home, std::string_view what, std::string_view name, Error error);
// `telling`: how a refusal of a file of this home is told (the attach's).
[[noreturn]] void fatalAttachResolution(std::string_view home, std::string_view ref,
                                        const command::AttachRequest& request,
                                        const name_refusal::Refusal& error,
                                        const shell_rpc::RefusalToken& reason,
                                        const cli_verbs::RefusalTelling& telling);

// ---- cold activation (attach_verb_cold.cpp) ----

// Revives a cold backing under a successor generation through the daemon
// (shell_resurrect); exits with the cold-activation refusal when it cannot.
// The successor's minted release token replaces `token` (dropping the old one).
// `host_qualifier`: for an attach a client on another host runs here
// (--local-only), how that client addresses this host, which its refusals
// name the shell through.
ResolvedAttachTarget reviveColdShell(std::string_view home, std::string_view cold_backing,
                                     const command::AttachRequest& request, const attach_refusal::Report& report,
                                     release_authority::ReleaseAuthority*& token, std::string_view host_qualifier);
// The successor a daemon committed for `dead_backing` although its answer
// failed: the one successor the shell list still names whose recorded
// predecessor is the dead backing and whose handle is `handle`. Two
// different successors, or one under another handle, count as none.
std::optional<std::string> committedSuccessorFromSnapshot(std::string_view snapshot, std::string_view dead_backing,
                                                          std::string_view handle);

// ---- spawn authority (attach_verb_spawn.cpp) ----

struct SpawnRequest {
  std::string_view home;
  std::string backing_id;
  std::optional<std::string> expected_backing;
  std::string session_prefix;
  release_authority::ReleaseAuthority* release_token = nullptr;
  bool create_argv = false;
  bool cold_successor = false;
  // The daemon's answer to this attach's own resolution, when it has one.
  // An answer that names this backing live or cold is already the word a
  // second question would get, and is used in its place.
  const AttachDisposition* resolution = nullptr;
};

// Asks the daemon (disposition answers, 5,000 ms), unless the resolution
// already answered, and decides; never fails:
// every failure is a refused grant.
spawn_authority::Grant grantSpawnAuthority(const SpawnRequest& request);

struct StaleSpawnTarget {
  std::string handle;
  std::string backing_id;
};
// The backing that now holds the handle of `name`, if another one does:
// in the home's state document as read now, or in one already read.
std::optional<StaleSpawnTarget> staleSpawnTarget(std::string_view home, std::string_view name);
std::optional<StaleSpawnTarget> staleSpawnTarget(const Result<session_state::SessionState>& state,
                                                 std::string_view name);
// The refusal of an attach whose generation another backing's has replaced
// behind its handle, naming the attach of the handle.
// The home's daemon did not answer the attach (`reason`, safe for the
// terminal, is its error's name); `why` says what waited on it. One that
// let its answer window pass is told as seen (its pid, the connections at
// kel.sock), and a stopped one is to be resumed rather than started.
inline constexpr std::int64_t kDaemonAnswerMs = 5000;
std::string daemonUnansweredSentence(std::string_view home, std::string_view reason, std::string_view why);
// The daemon that resolves handles, or creates a shell, did not answer;
// `reason` is its refusal, already safe for the terminal when the creator's.
std::string resolverUnansweredSentence(std::string_view home, std::string_view reason);
std::string creatorUnansweredSentence(std::string_view home, std::string_view reason);
// An attach with a create argv to a handle no shell of this host has.
// With `host` (the word a client on another host names this host by), as
// that client would say it: the shell named <host>/<ref>, the start made
// on that host.
std::string noShellForCreateArgvSentence(std::string_view ref, std::string_view host = {});
// The resolving daemon is another build that lacks a method this one calls.
std::string resolverOtherBuildSentence(std::string_view home, std::string_view commit);
// An attach typed inside the shell it names: `name` as the user gave it,
// `backing` the shell's backing id.
std::string insideItselfSentence(std::string_view name, std::string_view backing);
// A reservation the daemon released before its shell started.
std::string releasedReservationSentence(std::string_view name);
// A start whose host could not set up the shell's log in `dir` (`cause`):
// the refusal with what lies there now, and its sentence (the directory,
// what is wrong with it and the command that mends it).
name_refusal::Refusal shellLogRefusal(std::string_view dir, Error cause);
std::string shellLogRefusalSentence(std::string_view dir, Error cause);
// A home whose path cannot be written into a shell's agent export (a byte
// outside the safe ones, a traversal): what every start in it says, the
// home escaped for the terminal.
std::string unexportableHomeSentence(std::string_view home);
// What an attach whose mint the daemon refused says before it exits 48:
// the shell it named, and that its reservation went when it did.
std::string mintRefusedSentence(std::string_view name, bool reservation_released);
// A cold shell that could not be restarted in place: its recorded directory
// is gone. Both ways out it names work when typed: the attach once the
// directory is back, and the asserted kill, which alone removes a cold row
// (a plain kill has no gone proof for it). For a client on another host
// (`host`, its qualifier for this one) the shell is named as that client
// addresses it, and the directory as that host's.
std::string cwdUnavailableSentence(std::string_view backing, std::string_view directory, std::string_view handle,
                                   std::optional<std::string_view> host = std::nullopt);
std::string staleGenerationSentence(std::string_view name, const StaleSpawnTarget& occupant);
[[noreturn]] void fatalStaleGeneration(std::string_view name, const StaleSpawnTarget& occupant);

// The command a revived or reserved successor runs: the user's login shell
// with a true-colour terminal and a UTF-8 locale where none is set, outside
// any direnv session, with the home exported.
inline constexpr std::string_view kLoginCommand =
    "export COLORTERM=truecolor LANG=\"${LANG:-C.UTF-8}\" LC_CTYPE=\"${LC_CTYPE:-C.UTF-8}\" TERM_PROGRAM=kel"
    " && unset DIRENV_DIR DIRENV_DIFF DIRENV_WATCHES DIRENV_FILE BASH_ENV && export KEL_HOME"
    " && exec ${SHELL:-/bin/bash} -l";

// The argument vector a spawn runs: the wrapped exec form built into a
// /bin/sh command that exports the shell's agent socket, changes into the
// directory and execs the program; the login command for a reserved
// successor without a create argv; else the create argv as given (none: the
// host's default shell). `cwd` is the attach's directory. Ends the process
// on a program or directory that cannot be used.
std::optional<std::vector<std::string>> attachSpawnPlan(std::string_view home, std::string_view name,
                                                        std::span<const std::string_view> create_argv,
                                                        spawn_authority::Route route, std::string_view cwd);

// `there`: the host the daemon runs on, for a client on another host.
[[noreturn]] void fatalSpawnRefusal(std::string_view home, std::string_view name,
                                    const spawn_authority::Refusal& refusal, const attach_refusal::Report& report,
                                    const owning_daemon::DaemonThere& there = {});

// ---- the terminal end and the endings of an attach (attach_verb_terminal.cpp,
// attach_verb_outcome.cpp, attach_verb_zdot.cpp) ----
//
// Raw mode, the frames, the detach key and resize; signal handlers only
// write a byte into a wake pipe the loop polls.

// What the client declares to the host after connecting.
struct AttachCaps {
  std::uint32_t history_budget_bytes = 0;
  bool history_apc = false;
  bool operator_presence = false;
};

// A notice shown inside the pane: at most 240 bytes of printable ASCII.
struct AttachNotice {
  std::string bytes;
};

enum class FirstConnectFailure : std::uint8_t { refused, absent };

struct InteractiveAttachResult {
  std::variant<host_record::ClientResult, FirstConnectFailure, Error> value;
};

// Connects the user's terminal (standard input and output) to the host of
// `daemon`; never exits the process.
InteractiveAttachResult attachInteractive(const host_record::Record& daemon, const std::optional<AttachCaps>& caps,
                                          std::optional<std::string_view> view,
                                          const std::optional<AttachNotice>& notice, std::int64_t started_ns);

// Whether a chunk read from standard input is the detach key: 0x1C first, or
// Ctrl+\ as a kitty keyboard report (CSI 92;5u) or in the modifyOtherKeys
// form (CSI 27;5;92~) anywhere in the chunk.
bool isDetachKey(std::string_view chunk);

// The 10-byte payload of the attach-capabilities frame.
std::string encodeAttachCaps(const AttachCaps& caps);

// Judges a connected attach's end: returns for a clean end, otherwise prints
// the outcome and exits (42 or 43). `ended_ms` is the monotonic end time;
// `host` names the session the attach was connected to. An end that says
// nothing of the shell (input ended, a detach, a close without a goodbye)
// is checked against the deaths journal first, so a shell that had already
// ended is reported as it ended, never as a clean detach.
void exitForAttachEnd(const host_record::ClientResult& result, std::int64_t ended_ms, std::string_view name,
                      const host_record::Record& host, const attach_refusal::Report& report);

// The refusals of a journaled death; the "at connect" form returns when the
// record proves nothing.
void exitIfJournaledDeathBeforeConnect(std::string_view socket_dir, std::string_view name,
                                       const attach_refusal::Report& report);
// The refusal of a death already read from the journal.
[[noreturn]] void exitForJournaledDeath(std::string_view name, const std::optional<watch::ExitCode>& code,
                                        const attach_refusal::Report& report);
void exitIfJournaledDeathAtConnect(std::string_view socket_dir, std::string_view name,
                                   const attach_refusal::Report& report);

// "socket directory path is too long (...)" / "session name is too long (...)".
std::string sessionNameTooLongMessage(std::size_t name_length, std::string_view socket_dir);

// The pre-flight of every create: DaemonBusy or DaemonBuildSkew (the daemon's
// commit in `reason_out`), or nothing.
Result<void> refuseCreateAgainstForeignBuild(std::string_view home, shell_rpc::RefusalToken& reason_out);

[[noreturn]] void fatalReleasedReservation(std::string_view name);

// Rewrites "<home>/zdot/.zshenv"; a failure is a warning and nothing more.
void writeZdotWrapper(std::string_view home);

// ---- the create step (attach_verb_create.cpp, attach_verb_create_sequence.cpp,
// attach_verb_outcome.cpp) ----

enum class CreateStage : std::uint8_t {
  preflight, ensure, materialize, materialize_journal, ensure_session, connect, journal, proof,
  spawn_outcome_unknown, probe, mint_outcome_unknown, mint_refused,
};

enum class CreateAttachMode : std::uint8_t { managed_interactive = 0, legacy_interactive = 1, detached = 2 };

// The constant inputs of judging one create.
struct CreateAttachPolicy {
  std::string_view home;
  std::string_view socket_dir;
  std::string_view attach_name;   // the backing id being created or joined
  std::string_view session_name;  // the name its session host runs under
  CreateAttachMode mode = CreateAttachMode::managed_interactive;
  bool expectation_held = false;
  bool managed() const { return mode == CreateAttachMode::managed_interactive; }
};

enum class JoinRefusal : std::uint8_t { gone = 0, absent = 1, slot_missing = 2 };

// What probing the backing of a create said.
struct CreateJoinProbe {
  enum class Kind : std::uint8_t { ready, refused, failure };
  Kind kind = Kind::ready;
  JoinRefusal refusal = JoinRefusal::gone;  // refused
  Error error = Error::Unexpected;          // failure
};

struct DelegatedBirth {
  bool accepts_death = false;  // a journaled death of the new shell is the create's receipt
  bool born_with_notice = false;
};

// A create another party performed while this client joins it.
struct DelegatedProbe {
  app_delegate::DelegatedMint mint{};
  CreateJoinProbe probe{};
  DelegatedBirth birth{};
  bool created = false;
  bool unknown_app = false;
  bool materialized = false;
};

struct CreateStageFailure {
  CreateStage stage = CreateStage::ensure;
  Error error = Error::Unexpected;    // every stage but the two mint ones
  bool reservation_released = false;  // mint_refused
};

// How a create ended before this client connected.
struct CreateTerminal {
  enum class Kind : std::uint8_t {
    failure, gate_refused, released, death, detached_receipt,
    connect_gone,    // the backing is proven gone
    connect_absent,  // nothing answers for the backing, and nothing proves it dead
  };
  Kind kind = Kind::failure;
  CreateStageFailure failure{};              // failure
  JoinRefusal refusal = JoinRefusal::gone;   // gate_refused
  std::optional<watch::ExitCode> exit_code{};  // death
  attach_refusal::GoneProof proof = attach_refusal::GoneProof::connect_refused;  // connect_gone
};

// Go on and connect, or stop with an ending.
struct CreateSettlement {
  std::variant<DelegatedBirth, CreateTerminal> value;
};

// Judges a delegated create by its probe, the home's durable state and the
// deaths journal, waiting at most 2,000 ms for a death.
CreateSettlement settleDelegatedProbe(const CreateAttachPolicy& policy, const DelegatedProbe& probe);

// Judges a first connect to the fresh host that found no socket or a
// refusing one. The shell may already have ended (a task that exits at
// once): unless an unmanaged join found no socket, the deaths journal is
// waited on for 2,000 ms and a death found ends the create as that death.
// Otherwise the miss is settled by `settleConnectMiss`.
CreateTerminal settleFirstConnect(const CreateAttachPolicy& policy, FirstConnectFailure failure,
                                  bool joined_unmanaged);
// A refused socket proves the backing gone and records the proof; an absent
// one is probed without creating it.
CreateTerminal settleConnectMiss(const CreateAttachPolicy& policy, FirstConnectFailure failure);

// Logs a delegated create that could not be joined and returns its ending:
// for the app route a creation failure with `error`; for launchd an outcome
// nobody can know.
CreateTerminal delegatedJoinFailure(const app_delegate::DelegatedMint& mint, std::string_view name, Error error);

// Probes what a route's create left behind for the policy's backing.
DelegatedProbe observeDelegatedCreate(const CreateAttachPolicy& policy, const app_delegate::MintReport& report);

// Whether the backing was minted once and has since been released: it
// parses with a generation below the document's next one and no slot holds
// it. Any read failure is false.
bool releasedSpawnTarget(std::string_view home, std::string_view backing);
// Whether a slot holding the backing is materialized; false on read failure.
bool materializedSpawnTarget(std::string_view home, std::string_view backing);

// What the driver hands the run.
struct CreateContext {
  std::int64_t started_ns = 0;
  std::string_view home;
  std::string backing;
  std::string attach_name;  // the handle or backing id as the user gave it
  host_record::Record* daemon = nullptr;
  cfg::Cfg* cfg = nullptr;
  spawn_authority::Grant* grant = nullptr;  // a spawn grant
  std::optional<std::string> term_preference;
  std::optional<AttachCaps> caps;
  std::optional<std::string_view> view;
  std::optional<AttachNotice> notice;
  shell_rpc::RefusalToken materialize_reason;
  attach_refusal::Report report;
  agent_binding::BirthRequest* birth_request = nullptr;  // the pre-spawn data
  // Who creates the shell instead of this client forking its host; none on
  // this platform.
  app_delegate::Route* delegate = nullptr;
  bool detached = false;
  // How its refusals of this home's files are told (a client on another
  // host words them, or they are worded here for one in a terminal).
  cli_verbs::RefusalTelling telling;
  // This host as the client on another host that runs this attach names
  // it, and that client's ssh words that reach it; empty when none does.
  std::string host_qualifier;
  std::string reach;
  bool expectation_held = false;  // the attach named the backing it expects
  bool cold_successor = false;  // the target came from a cold activation
};

// Runs the stages; returns for a clean end (detached, or an attach that
// ended quietly), otherwise exits.
void runCreateAttach(CreateContext& ctx);

[[noreturn]] void renderCreateFailure(const CreateContext& ctx, const CreateStageFailure& failure);
[[noreturn]] inline void renderCreateFailure(const CreateContext& ctx, CreateStage stage, Error error) {
  renderCreateFailure(ctx, CreateStageFailure{stage, error, false});
}
// Prints an ending and exits; returns only for a detached receipt.
void renderCreateTerminal(const CreateContext& ctx, const CreateTerminal& ending);

// Records a failed create in the home's arrangement journal and returns its
// exit status: 44 when a shell may be running (`started`, and the failure
// does not reclaim its workload), else 1.
int reportCreateAttachFailure(std::string_view home, std::string_view name, Error error, bool started);
// The busy daemon's refusal of a create of `name`; one that says nothing
// was started is also handed to a detached start as its record.
std::string toldBusyMessage(std::string_view home, std::string_view name, bool started);
// The daemon-busy and build-skew endings of a create that started nothing,
// recorded first.
[[noreturn]] void fatalCreateDaemonBusy(std::string_view home, std::string_view name);
[[noreturn]] void fatalCreateBuildSkew(std::string_view home, std::string_view name, std::string_view commit,
                                       const owning_daemon::DaemonThere& there = {});

// A name that may be handed to a shell as its TERM: 1 to 32 letters, digits,
// '+', '-', '.' or '_', the first a letter or digit.
bool isSafeTerm(std::string_view name);

// ---- the native attach (attach_verb_native.cpp) ----
//
// The desktop app, not a terminal, is the client. Once the attach has a live
// session host it calls attachNative, which connects to the host's socket
// within a second and runs the native relay (app/native_relay.h) between the
// host and the app, which speaks native packets on the process's standard
// input and output, until one side ends. SIGTERM and SIGHUP end the relay
// through a pipe it polls; the standard streams are put in raw mode while it
// runs when they are terminals and put back afterwards.

// The write end of the termination pipe (-1 when none is installed) and the
// flag that a termination signal arrived; the handler uses only these.
extern std::atomic<int> native_stop_write_fd;
extern std::atomic<bool> native_sigterm_received;

// Installs the termination handler for `sig` (empty mask, restart flag): it
// sets native_sigterm_received and writes one zero byte to the published
// pipe, if any. Returns the action it replaced.
struct sigaction installTerminationHandler(int sig);

// SIGTERM taken over for a scope (a session host being claimed and forked
// must not be abandoned half way); the previous action comes back when the
// scope ends.
class SigtermTakeover {
 public:
  SigtermTakeover() : prior_(installTerminationHandler(SIGTERM)) {}
  ~SigtermTakeover() { ::sigaction(SIGTERM, &prior_, nullptr); }
  SigtermTakeover(const SigtermTakeover&) = delete;
  SigtermTakeover& operator=(const SigtermTakeover&) = delete;

 private:
  struct sigaction prior_;
};

// SIGTERM and SIGHUP write one byte to a pipe while installed. One at a time.
class NativeAttachTermination {
 public:
  // ProcessFdQuotaExceeded, SystemFdQuotaExceeded or Unexpected.
  static Result<NativeAttachTermination> install();
  NativeAttachTermination(NativeAttachTermination&& other) noexcept;
  NativeAttachTermination& operator=(NativeAttachTermination&&) = delete;
  ~NativeAttachTermination();

  int readFd() const { return pipe_[0]; }
  // Puts back both previous actions and closes the pipe; idempotent.
  void end();

 private:
  NativeAttachTermination() = default;
  struct sigaction prior_term_ {};
  struct sigaction prior_hup_ {};
  int pipe_[2] = {-1, -1};
  bool installed_ = false;
};

using NativeAttachCaps = std::array<std::uint8_t, 10>;

// Relays between the host of `daemon` (its socket_path) and the app.
// Results: local_detach (SIGTERM/SIGHUP), stdin_eof (the app closed its
// side), server_closed (with the host's goodbye when one came). Errors:
// the termination pipe's, TerminalUnavailable, SessionRefused (native_active)
// or ConnectionRefused, SessionAbsent, Timeout, Transport, the descriptor
// errors, HandshakeTimeout and the relay's protocol errors, and
// TerminalRestoreFailed. An active relay whose host cannot serve an active
// view exits the process with 66 once the app has been told.
Result<host_record::ClientResult> attachNative(const host_record::Record& daemon, const std::optional<NativeAttachCaps>& caps,
                                        std::optional<ipc::Resize> native_size,
                                        const std::optional<presentation_id::ViewId>& view, bool active,
                                        const attach_refusal::Report& report);

// Relays natively to the host of `daemon`; returns for a clean end,
// otherwise exits with the outcome's status.
void nativeAttach(const host_record::Record& daemon, const std::optional<AttachCaps>& caps,
                  std::optional<ipc::Resize> native_size, std::optional<std::string_view> view, bool native_active,
                  const attach_refusal::Report& report);

// Judges how a native attach ended: returns for a clean end, otherwise
// reports the outcome on the report's channel and exits.
void exitForNativeEnd(const Result<host_record::ClientResult>& r, std::int64_t ended_ms, std::string_view name,
                      const host_record::Record& host, const attach_refusal::Report& report);

// ---- what a spawned backing continues (attach_verb_resurrection.cpp) ----

// What a spawned backing continues and why it starts again, from its slot
// in the home's state: the backing it is resurrected from with the creation
// epoch recorded for that one (empty when none was recorded, which no
// retained key matches), and the restart cause. No predecessor and an
// unknown cause for a fresh backing, and when the state or the epoch stamp
// cannot be read.
struct Resurrection {
  std::optional<agent_retained::Predecessor> predecessor;
  host_loop::RestartCause cause = host_loop::RestartCause::unknown;
};
// `state` is the home's state document as this attach read it.
Resurrection readResurrection(std::string_view home, const Result<session_state::SessionState>& state,
                              std::string_view backing);

}  // namespace kel::attach_verb
