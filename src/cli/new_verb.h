// `kel new [host] [-- cmd...]`: a new shell, started detached or attached,
// and the start driver it shares with `kel up`.
// The verb's road, top to bottom: its labels checked, its agent grant
// decided (an auto grant refuses to forward SSH_AUTH_SOCK), and the start
// request built; then the driver picks the host, starts a cli-mode session
// manager for it, and then ensures the host only, mints a shell and starts
// it detached, reuses the host's first live shell, or mints one and replaces
// this process with its attach command. Beside the driver: the process-wide
// owner of a minted reservation that is released when the process ends
// before handing it over; the declared environment of a minted shell; the
// attach launches and the judgement of a detached child.
//
// Client process, main thread (the owner's exit hook runs on whichever
// thread ends the process).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent_gate/admission_exchange.h"
#include "agent_gate/agent_gate.h"
#include "agent_gate/agent_selection.h"
#include "app/presentation_cli.h"
#include "base/error.h"
#include "base/name_refusal.h"
#include "base/io_ctx.h"
#include "cli/command.h"
#include "cli/command_options.h"
#include "cli/refusal_record.h"
#include "daemon/shell_rpc.h"
#include "manager/session_manager.h"
#include "remote/orchestrator.h"
#include "session_host/process_compat.h"
#include "ssh/transport_config.h"

namespace kel::remote_runner {
class RemoteStderr;
class RemoteStderrRelay;
}  // namespace kel::remote_runner

namespace kel::host_table {
struct HostTable;
}  // namespace kel::host_table

namespace kel::new_verb {

// The verb's row of the command table: its word, texts, options and parser.
inline constexpr command::VerbRow kRow = {
    .tag = command::Tag::new_,
    .word = "new",
    .usage = "new [host] [--no-attach]",
    .summary = "Create a persistent shell",
    .help = "Usage: kel new [host] [--no-attach] [--label k=v ...] [--exec -- <argv>]\n"
            "\n"
            "Create a persistent shell on this machine or a host and attach to it.\n"
            "\n",
    .help_after = "\n"
                  "\n"
                  "Examples:\n"
                  "  kel new --no-attach --label role=worker --exec -- make watch\n",
    .options = command::newOptions,
    .option_column = 21,
    .parse = command::parseAs<command::NewArgs, command::parseNewArgs>,
    .help_form = command::HelpForm::help_text,
    .home = command::HomeForm::none,
};

// The verb row's run: returns after `new --no-attach` and ends the process
// on every other outcome.
void runNew(const command::NewArgs& args);

// Which verb ran the driver; `new` carries its labels.
struct StartVerb {
  enum class Kind : std::uint8_t { up = 0, new_ = 1 };
  struct Label {
    std::string key;
    std::string value;
  };
  Kind kind = Kind::up;
  std::vector<Label> labels;
};

// The session a start made: it lives until the process ends or execs and is
// never torn down (its threads are stopped by the owner before either).
extern session_manager::InitResult* started_session;

// The driver: returns after `up --no-attach`, `new --no-attach` and help;
// ends the process on every other outcome.
void runStart(const command::UpArgs& args, const StartVerb& verb);

// "Starting local session..." for a local host, else "Starting session for
// <host>..." (or "Starting session..." beyond 320 bytes).
std::string upStartMessage(std::string_view host);

// A session-start failure: its exit status and the text after
// "kel: session start failed: ".
struct StartFailure {
  int status = 1;
  std::string text;
};
StartFailure startFailure(Error error, const std::optional<std::string>& diagnostic,
                          const std::optional<transport_config::ParseError>& parse, std::string_view host);
// What a local start that failed with `error` says of this home's daemon
// (its log under `home`, when known), where the remote start's words would
// name a forward or a deployed daemon; none for any other error.
std::optional<std::string> localStartFailureText(Error error, std::optional<std::string_view> home);

// ---- native presentation ----

// What pane detection found: nothing to present (with why, when there is a
// reason to tell), or an operation the app's presentation owner claimed.
struct NativeUp {
  std::optional<presentation_cli::Ineligible> reason;
  std::optional<presentation_cli::Operation> claimed;
  // How the claimed tab reaches its shell: this home's own daemon, or a
  // configured host pinned at the revision of its settings the claim named.
  presentation_wire::Route route;
};
// Whether `up` aims at this machine: the registry entry named `host` decides
// by its destination, else the name itself.
bool upTargetIsLocal(std::string_view home, std::string_view host);
NativeUp beginNativeUp(std::string_view home, std::string_view host, const command::UpArgs& args,
                       std::optional<presentation_cli::Source> source);
// The reason's sentence on standard output; nothing for a reason without one.
void printIneligible(const presentation_cli::Ineligible& why);
// Picks the host's first live shell (when `reuses_live`) or mints one and
// starts it detached, checks that a configured host's settings still have
// the revision the claim named, and shows the shell in a native tab: the
// exit status (0, 5 or 6), or why it cannot be presented.
std::variant<int, presentation_cli::Ineligible> presentNative(session_manager::SessionManager& sm,
                                                              presentation_cli::Operation& op,
                                                              const presentation_wire::Route& route,
                                                              std::string_view host, bool reuses_live,
                                                              const command::UpArgs& args);

// ---- the reservation owner ----

// The process's one owner of a minted reservation not yet handed to an
// attach client. Every operation takes the owner's mutex only to read and
// write the owner's state; the release request runs outside it.
class CliSessionOwner {
 public:
  // Makes this manager the process's owner and installs the exit hook once.
  static CliSessionOwner claim(session_manager::SessionManager& manager);
  // Takes over the identity when it carries a release token; nothing else.
  static void arm(session_manager::SessionManager& manager, shell_rpc::MintedIdentity identity);
  // The pending identity is someone else's business now; nothing is sent.
  static void disarm(session_manager::SessionManager& manager);
  // The dispatched child ended saying the daemon refused the mint and
  // released the reservation. The release is sent once more all the same,
  // so that a reservation the daemon still holds (the child's word was
  // wrong) is not left to the daemon's sweep; an already released one is
  // answered as absent. Nothing is printed: the refusal is the ending, and
  // a release that cannot be known to have happened goes to the log.
  static void releaseRefusedMint(session_manager::SessionManager& manager);
  static bool wasDispatched(session_manager::SessionManager& manager);
  // A child that will materialize the reservation was started (only by
  // the process that claimed the owner).
  static void markDispatched(session_manager::SessionManager& manager, std::int32_t owner_pid);
  void release() const;
  void handOffToExec() const;
  // The exit hook.
  static void releaseAtProcessExit();
  static void releaseMatching(session_manager::SessionManager* expected, bool failed);

  session_manager::SessionManager* manager = nullptr;
  std::int32_t process_id = 0;
};

// ---- the minted environment ----

struct MintForward {
  std::string name;
  std::optional<std::string> value;  // none: the caller's value
};
// The refusal text of a bad forward (without "kel: "), or the forward.
std::variant<MintForward, std::string> checkMintEnvForward(const command::MintEnvForwards::Entry& entry);
// The same; a refusal ends the process (exit 1).
MintForward parseMintEnvForward(const command::MintEnvForwards::Entry& entry);

struct MintEnvOptions {
  enum class Database : std::uint8_t { inherited = 0, account = 1, directory = 2 };
  std::string kel_home;
  std::optional<std::string> ssh_auth_sock;
  std::vector<MintForward> forwards;
  Database database = Database::account;
  std::string database_dir;  // directory
};
// The declared environment of a minted shell from the caller's.
Result<io_ctx::EnvMap> buildMintMap(const io_ctx::EnvMap& source, const MintEnvOptions& options, std::string_view term);

struct MintEnvironment {
  io_ctx::EnvMap map;
  std::optional<io_ctx::EnvMap> transport;  // remote hosts only
  std::vector<orchestrator::MintForward> forwards;  // the forwards that ended up in `map`
};
MintEnvironment declaredMintEnv(orchestrator::SessionOrchestrator& orch, const command::MintEnvForwards& forwards);

// The first roster entry whose probe says present; ends the process when
// the roster cannot be read.
std::optional<std::string> firstLiveUpShell(orchestrator::SessionOrchestrator& orch);

// The mint of an attaching path: a fresh request id, the session's project
// root as root and directory, `argv` or the login shell, prefix "kel-".
Result<shell_rpc::MintedIdentity> createDurableShellIdentityWithArgv(orchestrator::SessionOrchestrator& orch,
                                                                     std::optional<std::string_view> project_root,
                                                                     const std::optional<command::Words>& argv,
                                                                     orchestrator::SessionOrchestrator::CreationAgent agent,
                                                                     std::string* refusal_out,
                                                                     std::optional<name_refusal::Refusal>* named_out);
// The refusal text when there is one, else the error's name.
std::string createShellIdentityFailureName(Error error, std::string_view refusal);
// Labels a reservation before its shell starts; nothing is sent without labels.
Result<void> applyReservationLabels(orchestrator::SessionOrchestrator& orch, const shell_rpc::MintedIdentity& identity,
                                    const std::vector<StartVerb::Label>& labels, shell_rpc::RefusalToken& refusal);

// ---- attach launches ----

// The bound attach command of a minted shell on this machine and the
// release-token descriptor it reads (close-on-exec, -1 without a token).
struct BoundLaunch {
  std::string command;
  int pipe_reader = -1;
};
Result<BoundLaunch> localMintLaunch(orchestrator::SessionOrchestrator& orch, const shell_rpc::MintedIdentity& identity,
                                    bool detached, const std::optional<orchestrator::ClientTiming>& timing,
                                    orchestrator::SessionOrchestrator::CreationAgent agent,
                                    const std::vector<orchestrator::MintForward>& forwards,
                                    const std::vector<std::string>& cmd);

// The launch of a minted shell: its attach creates the shell from the
// reservation, locally, or on a remote host: detached over its master, or
// attached in a terminal session of its own.
struct MintLaunch {
  bool detached = false;
  std::optional<orchestrator::ClientTiming> timing;
  std::optional<presentation_cli::Ineligible> notice;
  orchestrator::SessionOrchestrator::CreationAgent agent = orchestrator::SessionOrchestrator::CreationAgent::none;
  bool agent_refused = false;  // a host's shell whose start refused the agent
  std::vector<orchestrator::MintForward> forwards;
  std::optional<command::Words> exec_argv;
  std::optional<std::string_view> cwd;
  std::optional<std::string> session_log_path;  // a riding launch's ssh session log
  // A remote terminal session's admission endpoint (see AttachLaunchRequest).
  std::optional<std::string> offer_endpoint;
};
name_refusal::Refused<orchestrator::DirectAttachLaunch> cliMintLaunch(orchestrator::SessionOrchestrator& orch,
                                                                      const shell_rpc::MintedIdentity& identity,
                                                                      const MintLaunch& options);

// The environment of an ssh process riding a master: the declared one with
// the caller changes of its command applied and the launch start stamped.
io_ctx::EnvMap ridingEnvironment(const io_ctx::EnvMap& declared, const ssh_command::CallerEnv& caller);

// The qualifier a shell minted on a remote host is printed under: the first
// usable configured name of the verb's host table whose route dials the
// session's SSH destination. Ends the process when no configured name
// reaches it.
std::string mintedQualifier(std::string_view home, std::string_view host, std::string_view destination,
                            const host_table::HostTable& table);

// The sentence for a failure of the connection's pinned ssh executable
// (SshExecutableNotFound, SshExecutableUnavailable, SshExecutableChanged),
// none for any other error.
std::optional<std::string> creatorFailureMessage(Error error, std::string_view host);
// What a start or an attach says when it asks to forward the agent and the
// forwarding connection to `host` carries none.
std::string unforwardedConnectionSentence(std::string_view host);
// What a forwarding `up` says when the live shell it would take, `backing` on
// `host`, refused the agent at its start: the attach it names takes exactly
// that generation and never starts another.
std::string agentRefusedLiveShellSentence(std::string_view host, std::string_view backing);
// What a create says when SSH_AUTH_SOCK is another shell's agent socket and
// that shell's session host could not be asked where it leads: refused as
// crowded, or no answer within the question's time (which process, how
// long, how many connections hold its socket); nothing was created.
std::string agentRouteUnaskedSentence(const agent_selection::Unasked& unasked);
// A refusal of the agent that could not be recorded; a started shell is named
// for the kill that ends it.
std::string agentRefusalUnrecordedSentence(std::string_view shell, Error error, bool started);

// How long a detached start waits for its attach child (a local one or the
// ssh of a riding launch): the session's shell-RPC budget, since starting
// the shell is the one exchange the child makes, each of its own steps
// bounded well inside it. A child that outlasts it is ended, and its
// outcome is unknown.
std::uint32_t detachedChildBoundMs(const ssh_budgets::SshBudgets& budgets);

// How a detached child ended, the tail of its standard error and the
// refusal it said itself, when it handed one over.
struct DetachedRun {
  Result<process_compat::Term> term = fail(Error::Unexpected);
  std::string stderr_tail;  // at most 2048 bytes
  std::optional<refusal_record::Record> said;
  // For a child ended at its bound: "<what> (pid N) did not finish within
  // B ms …", the line told before the outcome.
  std::string unfinished;
};
// Runs "/bin/sh -c <command>" with the environment and the token
// descriptor, its standard error passed on and its tail kept, and a
// refusal record's pipe named by KEL_START_REFUSAL_FD; marks the owner's
// pending create dispatched once the child started. A child still running
// `bound_ms` after its start is killed with its process group and reaped:
// its term is then Timeout. `what`, when given, names the child ("the
// attach that starts s1.g1"): a wait past a few seconds says once on
// standard error what it waits for, and a child ended at its bound is
// told in `unfinished`.
DetachedRun spawnDetachedAttachChild(const BoundLaunch& launch, const io_ctx::EnvMap& env,
                                     const std::optional<CliSessionOwner>& owner, std::uint32_t bound_ms,
                                     std::string_view what = {});

// Runs a detached riding launch's ssh to its end: the master's creator
// checked first, standard error through the relay (whose capture keeps the
// tail), the host attach's refusal record read from ssh's standard output;
// marks the owner's pending create dispatched once ssh started. The host's
// refusal of a file of its home is told naming it as `shown_host` (how the
// user addresses it), its remedy typed through the ssh that reaches `host`.
// An ssh still running `bound_ms` after its start is killed with its process
// group (its ProxyCommand among it) and reaped: its term is then Timeout.
// `what` as for spawnDetachedAttachChild.
DetachedRun spawnDetachedRiding(const ssh_command::RidingCommand& riding, std::string_view host,
                                std::string_view shown_host, const io_ctx::EnvMap& env,
                                const std::optional<CliSessionOwner>& owner, remote_runner::RemoteStderr& capture,
                                remote_runner::RemoteStderrRelay& relay, std::uint32_t bound_ms,
                                std::string_view what = {});

// The exec holder of a ticket whose launch this process is about to exec:
// a grandchild that outlives the exec, serves the launch's admission
// exchange (when `server` is given), records the authentication's outcome
// and releases the agent lock. Its death pipe's write end is inheritable and
// stays open through the exec, so the holder learns when the launch and all
// it started are gone. MissingExecHolder, the pipe and fork errors, and the
// ExecHolder* errors of the intermediate child (which is always reaped).
struct ExecHolderStart {
  pid_t pid = -1;
  int death_pipe = -1;
};
Result<ExecHolderStart> forkExecHolderServing(agent_gate::AgentGate& gate, agent_gate::Ticket ticket,
                                              admission_exchange::Server* server);

}  // namespace kel::new_verb
