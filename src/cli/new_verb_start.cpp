// The driver of `kel up` and `kel new`: host and project root, the pane the
// command runs in, the progress line, the cli-mode session manager, the
// reservation owner, and then one of four roads: ensure the host only
// (`up --no-attach`), create a shell detached and print its backing id
// (`new --no-attach`), or mint or reuse a shell and replace this process
// with its attach command (on another host a terminal session of its own,
// whose authentication an exec holder sees through the agent gate). Every
// failure is one "kel: " line and its exit status.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "agent/agent_grant.h"
#include "agent/agent_path.h"
#include "agent/agent_route.h"
#include "app/presentation_cli.h"
#include "base/config.h"
#include "base/env_vars.h"
#include "base/errno_error.h"
#include "base/fs_compat.h"
#include "base/home_dirs.h"
#include "base/log.h"
#include "base/name_refusal.h"
#include "cli/agent_refusal.h"
#include "cli/cli_verbs.h"
#include "cli/remote_runner.h"
#include "ssh/ssh_budgets.h"
#include "cli/new_verb.h"
#include "cli/command.h"
#include "cli/home_agent_host.h"
#include "session_host/cfg.h"
#include "session_host/crowded_sentence.h"
#include "ssh/transport_config.h"
#include "cli/io_bridge.h"
#include "cli/owning_daemon.h"
#include "cli/attach_verb.h"
#include "daemon/daemon_local_road.h"
#include "daemon/shell_labels.h"
#include "program/program_resume_switch.h"
#include "rpc/shell_escape.h"
#include "rpc/rpc_client.h"
#include "rpc/rpc_wire.h"
#include "session_host/session_start_error.h"
#include "ssh/exec_command.h"
#include "ssh/host_config.h"
#include "ssh/ssh_command.h"
#include "ssh/ssh_launch.h"
#include "ssh/ssh_pool.h"
#include "state/session_liveness.h"
#include "state/shell_identity.h"
#include "state/socket_witness.h"

namespace kel::new_verb {

using host_table::HostTable;
using cli_verbs::printErrLine;
using cli_verbs::printLine;
using cli_verbs::qualifierRoute;
using remote_runner::RemoteStderr;
using remote_runner::RemoteStderrRelay;
using cli_verbs::ResolvedHost;
using cli_verbs::resolveHost;
using cli_verbs::resolveKelHomeOrFatal;
using cli_verbs::UnreadableHostFiles;
using cli_verbs::UnusableTarget;

namespace {

using orchestrator::SessionOrchestrator;
using CreationAgent = SessionOrchestrator::CreationAgent;
using session_manager::SessionManager;

bool isLocalName(std::string_view host) { return transport_config::isLocalTarget(host); }

// The copy of standard output kept while `new --no-attach` sets up.
int saved_stdout = -1;

void silenceStdout() {
  saved_stdout = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (saved_stdout < 0) command::fatal("cannot capture mint stdout: Unexpected");
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull < 0 || ::dup2(devnull, STDOUT_FILENO) < 0) {
    const Error e = errno_error::fromErrno(errno, {}, Error::Unexpected);
    command::fatalWithError("cannot silence mint setup", e);
  }
  ::close(devnull);
}

void restoreMachineStdout() {
  if (saved_stdout < 0) return;
  if (::dup2(saved_stdout, STDOUT_FILENO) < 0) {
    const Error e = errno_error::fromErrno(errno, {}, Error::Unexpected);
    command::fatalWithError("cannot restore mint stdout", e);
  }
  ::close(saved_stdout);
  saved_stdout = -1;
}

// A second identity over the same reservation, for the owner.
shell_rpc::MintedIdentity ownerCopy(const shell_rpc::MintedIdentity& id) {
  shell_rpc::MintedIdentity copy;
  copy.handle = id.handle;
  copy.backing_id = id.backing_id;
  copy.release_token = id.retainRelease();
  copy.creation_epoch = id.creation_epoch;
  copy.cwd = id.cwd;
  copy.adopted = id.adopted;
  return copy;
}

// The session's project root: the tree's, else the root the daemon resolved,
// else the one the user named.
std::optional<std::string_view> sessionRoot(const SessionManager& sm, const command::UpArgs& args) {
  if (sm.tree.project_root) return *sm.tree.project_root;
  if (sm.orch->resolved_project_root) return *sm.orch->resolved_project_root;
  return args.project_root;
}

// ---- pane detection ----

// "Already in <host>/<handle>." and exit 0 when this command runs inside a
// live shell of this home; otherwise nothing.
void exitIfAlreadyIn(std::string_view home, std::string_view host, const command::UpArgs& args,
                     const std::optional<presentation_cli::Source>& source) {
  if (!source) return;
  if (!upTargetIsLocal(home, host) || args.project_root || args.exec_argv) return;
  auto client = rpc_client::RpcClient::connectEndpointWithin(rpc_client::Endpoint::unixPath(std::string(home) + "/kel.sock"),
                                                             1000, rpc_client::ReadBudget::millis(1000));
  if (!client) return;
  auto reply = client->sendRequest(static_cast<std::uint8_t>(rpc_wire::MethodId::shell_list), "{}");
  client->close();
  if (!reply) return;
  auto probe = shell_rpc::parseShellProbeOutcome(*reply, source->backing);
  if (!probe || probe->kind != shell_rpc::ShellProbeOutcome::Kind::present) return;
  auto handle = shell_identity::handleForBackingId(source->backing);
  const std::string shown = handle ? std::string(*handle) : source->backing;
  printLine("Already in " + command::terminalSafe(host) + "/" + command::terminalSafe(shown) + ".");
  std::fflush(stdout);
  std::exit(0);
}

// ---- the attach hand-over ----

// Replaces this process with `words` (the first is the program's path) in
// `env`; returns only when execve failed.
void execWords(std::vector<std::string> words, const io_ctx::EnvMap& env) {
  std::vector<std::string> entries;
  entries.reserve(env.size());
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::fflush(stdout);
  ::execve(argv[0], argv.data(), envp.data());
}

// Replaces this process with "/bin/sh -c <command>" in `env`; returns only
// when execve failed.
void execShell(const std::string& command, const io_ctx::EnvMap& env) {
  execWords({"/bin/sh", "-c", command}, env);
}

[[noreturn]] void execAttach(const std::string& command, const io_ctx::EnvMap& declared, int pipe_reader) {
  io_ctx::EnvMap env = declared;
  if (auto stamped = ssh_launch::setStart(env, std::nullopt); !stamped) command::fatal("out of memory");
  if (pipe_reader >= 0) {
    const int flags = ::fcntl(pipe_reader, F_GETFD);
    if (flags < 0 || ::fcntl(pipe_reader, F_SETFD, flags & ~FD_CLOEXEC) < 0) {
      const Error e = errno_error::fromErrno(errno, {}, Error::Unexpected);
      ::close(pipe_reader);
      command::fatalFailed("attach descriptor transfer", e);
    }
  }
  execShell(command, env);
  if (pipe_reader >= 0) ::close(pipe_reader);
  command::fatal("exec failed: Unexpected");
}

// A launch whose ssh must be admitted by the agent gate: the ticket goes to
// an exec holder, which serves the launch's admission exchange, watches for
// its evidence and records the outcome after this process has become the
// launch; the holder's death pipe stays open through the exec.
[[noreturn]] void execAdmittedAttach(orchestrator::SpawnCommand& spawn, const io_ctx::EnvMap& declared,
                                     std::unique_ptr<admission_exchange::Server> server) {
  auto exe = fs_compat::selfExePath();
  if (!exe) command::fatalFailed("local executable", exe.error());
  auto rendered = spawn.admission->gate().commandForExec(*spawn.admission, *exe);
  if (!rendered) command::fatalFailed("holder launch", rendered.error());
  // Nothing rendered again: the launch was built for this very reservation.
  std::string launch = *rendered ? std::move(**rendered) : spawn.command;
  auto gate = agent_gate::shared();
  if (!gate) command::fatalFailed("agent gate init", gate.error());
  auto ticket = (*gate)->beginReserved(agent_gate::Class::attach, spawn.admission);
  if (!ticket) command::fatalFailed("agent gate begin", ticket.error());
  (*gate)->detachOffersForExec();
  auto holder = forkExecHolderServing(**gate, *ticket, server.get());
  if (!holder) {
    (*gate)->abandon(*ticket);
    command::fatalFailed("agent gate holder fork", holder.error());
  }
  // The holder serves the exchange from here; this process keeps no copy.
  if (server) server->leaveToHolder();
  io_ctx::EnvMap env = declared;
  if (auto stamped = ssh_launch::setStart(env, *ticket); !stamped) command::fatal("out of memory");
  if (spawn.transfer) spawn.publish();
  execShell(launch, env);
  ::close(holder->death_pipe);
  command::fatal("exec failed: Unexpected");
}

// ---- new --no-attach ----

// Whether the home's deaths journal records the death of that backing.
bool journaledBackingDeath(std::string_view home, std::string_view backing_id) {
  auto death = session_liveness::waitForJournaledDeath(home_dirs::kDod.at(home), backing_id, 2000);
  return death && death->has_value();
}

[[noreturn]] void fatalDetached(std::string_view text) { command::fatal("detached create failed: " + std::string(text)); }

// An attaching create whose launch could not be built: what lies at a name
// of the host's home that stopped it is told as the sentence naming it.
[[noreturn]] void fatalLaunchUnbuilt(const name_refusal::Refusal& refusal) {
  if (const std::string said = refusal.sentence(); !said.empty()) {
    command::fatal("build attach command failed: " + command::terminalSafe(said));
  }
  command::fatalFailed("build attach command", name_refusal::dropPath(refusal));
}

// The daemon refuses a mint while the home's shell directories hold
// something else: the start names that directory and the way to mend it,
// on the host whose daemon named it.
void fatalIfShellLogsBlocked(const SessionOrchestrator& orch, std::string_view host, std::string_view prefix,
                             std::string_view refusal, const std::optional<name_refusal::Refusal>& named) {
  const std::string logs = home_dirs::kLogs.at(orch.kel_home);
  if (orch.is_local && refusal == errorName(Error::ShellLogUnavailable)) {
    command::fatal(attach_verb::shellLogRefusalSentence(logs, Error::NotDir));
  }
  if (!named) return;
  if (orch.is_local && named->path == logs) command::fatal(attach_verb::shellLogRefusalSentence(logs, named->cause));
  if (orch.is_local) command::fatal(std::string(prefix) + command::terminalSafe(named->sentence()));
  // On a host the words are those of the start that meets it attached, so
  // a detached and an attached start say the same; its remedy is typed
  // through the ssh that reaches the host.
  const std::string said = name_refusal::thereSentence(*named, remote_runner::sshWordsTo(orch.host));
  command::fatal("session start failed: on " + command::terminalSafe(host) + ", " + command::terminalSafe(said));
}

// What the daemon knows of a birth the detached child may have started:
// ShellBirthNoEffect when it proves no effect, else the recorded failure.
Error detachedBirthProof(SessionOrchestrator& orch, const shell_rpc::MintedIdentity& id, Error recorded,
                         std::uint32_t shell_rpc_ms) {
  if (!id.creation_epoch) return recorded;
  const std::uint32_t timeout = std::min<std::uint32_t>(shell_rpc_ms, 2147483647u);
  auto client = orch.dialInstalledRpc(timeout, rpc_client::ReadBudget::millis(timeout));
  if (!client) return client.error();
  shell_birth::ClaimCommand observe;
  observe.kind = shell_birth::ClaimCommand::Kind::observe;
  observe.identity = {id.backing_id, *id.creation_epoch};
  auto reply = client->shellBirthClaim(observe);
  client->close();
  if (!reply) return reply.error();
  const auto* observed = std::get_if<shell_birth::ClaimObserved>(&reply->outcome);
  if (observed == nullptr) return recorded;
  using State = shell_birth_protocol::State;
  const auto& env = observed->envelope;
  if ((env.state != State::degraded_reserved && env.state != State::unavailable) ||
      env.reason != shell_birth_protocol::Reason::start_failed) {
    return recorded;
  }
  // The birth failed to start: ask for its refusal, if the daemon has one.
  auto second = orch.dialInstalledRpc(timeout, rpc_client::ReadBudget::millis(timeout));
  Error left = Error::Unexpected;
  if (second) {
    auto version = second->version();
    if (!version) {
      left = version.error();
    } else if (!second->birth_refusal_supported) {
      left = Error::UnsupportedShellBirth;
    } else {
      shell_birth::ClaimCommand refusal;
      refusal.kind = shell_birth::ClaimCommand::Kind::refusal;
      refusal.identity = observe.identity;
      auto answer = second->shellBirthClaim(refusal);
      if (answer) {
        if (const auto* refused = std::get_if<shell_birth::ClaimRefused>(&answer->outcome)) {
          printErrLine("kel: " + agent_grant::refusalLine(refused->refusal));
          left = Error::ShellBirthNoEffect;
        } else {
          left = Error::ShellBirthNoEffect;
        }
      } else {
        left = answer.error();
      }
    }
    second->close();
  } else {
    left = second.error();
  }
  if (left != Error::ShellBirthNoEffect) {
    log::default_log.warn("birth refusal unavailable backing={} err={}", command::terminalSafe(id.backing_id),
                          errorName(left));
  }
  return Error::ShellBirthNoEffect;
}

// A detached shell on a host rides the host's master, and only a master
// opened forwarding hands a session the agent: a start asked to forward on
// any other master would quietly give its shell none, so it stops and says
// how to reopen the connection.
void requireForwardingMaster(SessionOrchestrator& orch, std::string_view shown_host) {
  auto withheld = orch.forwardingWithheldByMaster();
  if (!withheld) {
    // A file of this home in the way of the channel's gate: no ssh ran.
    if (const std::string said = withheld.error().sentence(); !said.empty()) fatalDetached(command::terminalSafe(said));
    fatalDetached(name_refusal::errorName(withheld.error()));
  }
  if (*withheld) command::fatal(unforwardedConnectionSentence(shown_host));
}

// Whether the shell of a dispatched local create was started: the daemon no
// longer holds its backing as a create reservation nothing has started. An
// attach child that was not kel at all (its executable replaced while the
// start ran) exits 0 too, and only this tells the two apart.
Result<bool> detachedShellStarted(SessionOrchestrator& orch, std::string_view backing, std::uint32_t shell_rpc_ms) {
  const std::uint32_t timeout = std::min<std::uint32_t>(shell_rpc_ms, 2147483647u);
  auto client = KEL_TRY(orch.dialInstalledRpc(timeout, rpc_client::ReadBudget::millis(timeout)));
  auto reply = client.shellListOne(backing);
  client.close();
  if (!reply) return fail(reply.error());
  const auto unstarted = KEL_TRY(shell_rpc::parseShellCreateReservations(*reply));
  return std::find(unstarted.begin(), unstarted.end(), backing) == unstarted.end();
}

// The line a start that changed the host's forward_agent setting prints.
std::string forwardAgentSettingLine(std::string_view host, bool on) {
  return "kel: " + command::terminalSafe(host) + "'s forward_agent setting is now " + (on ? "on" : "off") +
         ": starts and attaches that state neither --forward-agent nor --no-forward-agent " +
         (on ? "forward" : "do not forward") + " your SSH agent";
}

// What the start's agent choice leaves behind for its shell: a forwarding
// shell holds its master; a shell whose start refused the agent (which its
// host was told by the launch) is remembered here too, so that no later
// attach naming it offers the agent whatever the host's setting becomes;
// the records of earlier backings of the handle go. Whether the shell's
// forwarding master is held for it.
bool keepAgentChoice(SessionManager& sm, const command::UpArgs& args, std::string_view backing, bool started) {
  SessionOrchestrator& orch = *sm.orch;
  auto held = orch.holdForwardingShell(backing);
  if (!held) {
    printErrLine("kel: the SSH agent will not stay with " + command::terminalSafe(sm.host) + "/" +
                 command::terminalSafe(backing) + " once nothing else uses its connection: its hold was refused (" +
                 std::string(errorName(held.error())) + ")");
  }
  const bool holds = held && *held;
  if (orch.is_local) return holds;
  auto place = agent_refusal::placeOf(orch);
  if (args.forward_agent != false) {
    if (place) agent_refusal::supersede(sm.home, *place, backing);
    return holds;
  }
  Result<void> r = place ? agent_refusal::record(sm.home, *place, backing) : fail(place.error());
  if (!r) {
    const std::string shell = command::terminalSafe(sm.host) + "/" + command::terminalSafe(backing);
    command::fatal(agentRefusalUnrecordedSentence(shell, r.error(), started));
  }
  return holds;
}

// One detached create (`new --no-attach`), cut into the steps its driver
// lists in order. The state the steps share lives here for the whole
// create, as the driver's own locals would: the standard-error capture and
// its relay (whose thread reads the riding launch's stderr) last until the
// create ends.
struct DetachedMint {
  using Kind = process_compat::Term::Kind;

  SessionManager& sm;
  const command::UpArgs& args;
  const StartVerb& verb;
  const CliSessionOwner& owner;
  const std::optional<std::string>& qualifier;
  SessionOrchestrator& orch;
  CreationAgent agent = CreationAgent::none;
  MintEnvironment env;
  shell_rpc::MintedIdentity id;
  // A launch that rides the host's master has its standard error read
  // through the relay, which passes the host's words on.
  RemoteStderr capture;
  RemoteStderrRelay relay;
  DetachedRun run;
  bool riding = false;
  bool dispatched = false;
  std::string shown;

  DetachedMint(SessionManager& sm_, const command::UpArgs& args_, const StartVerb& verb_,
               const CliSessionOwner& owner_, const std::optional<std::string>& qualifier_)
      : sm(sm_), args(args_), verb(verb_), owner(owner_), qualifier(qualifier_), orch(*sm_.orch) {}

  void chooseAgent();
  void refuseUnfoundProgram();
  void mintIdentity();
  void output();
  void outputAdopted();
  void labelReservation();
  void launchDetached();
  bool shellBorn() const;
  void afterShellBorn();
  [[noreturn]] void failUnborn();
  void tellUnanswered(Error e, std::int64_t asked_ms) const;
};

// The agent the shell is created with: the grant --no-grant-agent did not
// turn off, resolved now, or none when no grant can take the chosen agent.
void DetachedMint::chooseAgent() {
  agent = args.creation_agent == agent_grant::Mode::auto_ ? CreationAgent::automatic : CreationAgent::none;
  if (agent == CreationAgent::automatic) {
    if (auto selected = orch.selectAgent(); !selected) {
      command::fatal("agent grant refused: unresolved (" + std::string(errorName(selected.error())) +
                     "); use --no-grant-agent to create without a grant");
    }
    auto chosen = orch.ssh_pool->selectedAgent();
    if (chosen && chosen->failure && chosen->unasked) command::fatal(agentRouteUnaskedSentence(*chosen->unasked));
    if (chosen && chosen->failure) {
      command::fatal("agent grant refused: unresolved (" + std::string(errorName(Error::AgentGrantUnresolved)) +
                     "); use --no-grant-agent to create without a grant");
    }
    // Here the offer is the local pool's; a host's shell takes what its
    // own start is handed there.
    if (orch.is_local && chosen && chosen->socket) {
      auto offer = orch.ssh_pool->creationGrantOffer();
      if (!offer) {
        command::fatal("agent grant refused: unresolved (" + std::string(errorName(offer.error())) +
                       "); use --no-grant-agent to create without a grant");
      }
      if (!*offer) {
        // No grant could take this agent: the shell is made as with
        // --no-grant-agent, and gets an agent from the clients that attach.
        printErrLine("kel: creating without an agent grant: " + command::terminalSafe(*chosen->socket) +
                     " is not a forwarded agent, and a console agent is granted only when an attached Kel client "
                     "declared it; attach to the shell to give it your agent");
        agent = CreationAgent::none;
      }
    }
  }
  env = declaredMintEnv(orch, args.env_forwards);
}

void DetachedMint::refuseUnfoundProgram() {
  // A program this machine cannot find is a definite failure, known before
  // any slot is reserved: the detached child would only fail to start it,
  // and its outcome would read as unknown. A relative path with a "/" is
  // the child's to judge, in its own directory.
  if (orch.is_local && args.exec_argv && !args.exec_argv->empty()) {
    const std::string_view program = args.exec_argv->front();
    if (program.find('/') == std::string_view::npos || program.starts_with("/")) {
      auto found = exec_command::resolvePath(
          program, io_bridge::env(env_vars::Var::PATH).value_or(exec_command::kDefaultSearchPath), "/");
      if (!found) {
        fatalDetached("could not resolve exec program '" + command::terminalSafe(program) +
                      "': " + std::string(errorName(found.error())));
      }
    }
  }
}

// The shell's identity, reserved with the daemon and armed in the owner,
// which gives it back if this process ends before the shell starts.
void DetachedMint::mintIdentity() {
  std::string refusal;
  std::optional<name_refusal::Refusal> named;
  auto minted =
      createDurableShellIdentityWithArgv(orch, sessionRoot(sm, args), args.exec_argv, agent, &refusal, &named);
  if (!minted) {
    if (minted.error() == Error::DetachedAgentGrantUnsupported) {
      command::fatal("agent grant refused: unsupported; backend lacks detached_agent_grant_v1; upgrade the backend "
                     "or use --no-grant-agent to create without a grant");
    }
    if (minted.error() == Error::DetachedAgentGrantCapabilityInvalid) {
      command::fatal("agent grant refused: unsupported; backend capability response is invalid; upgrade the "
                     "backend or use --no-grant-agent to create without a grant");
    }
    if (owning_daemon::daemonStayedBusy(minted.error()) && refusal.empty()) {
      command::fatal(owning_daemon::daemonBusyBeforeCreateMessage(orch.kel_home));
    }
    fatalIfShellLogsBlocked(orch, sm.host, "detached create failed: ", refusal, named);
    fatalDetached(createShellIdentityFailureName(minted.error(), refusal));
  }
  id = std::move(*minted);
  CliSessionOwner::arm(sm, ownerCopy(id));
}

// The one line of machine output: the shell's name, qualified by its host.
void DetachedMint::output() {
  restoreMachineStdout();
  const std::string target = qualifier ? *qualifier + "/" + id.backing_id : id.backing_id;
  printLine(command::terminalSafe(target));
  owner.release();
}

// A create the daemon answered with a shell it already had: nothing to start.
void DetachedMint::outputAdopted() {
  CliSessionOwner::disarm(sm);
  output();
}

void DetachedMint::labelReservation() {
  shell_rpc::RefusalToken label_refusal;
  if (auto labelled = applyReservationLabels(orch, id, verb.labels, label_refusal); !labelled) {
    fatalDetached(createShellIdentityFailureName(labelled.error(), label_refusal.slice()));
  }
}

// The detached child that starts the shell from the reservation, run to its
// end: over the host's master (riding) or as a local attach child.
void DetachedMint::launchDetached() {
  MintLaunch wanted;
  wanted.detached = true;
  wanted.agent = agent;
  wanted.agent_refused = args.forward_agent == false;
  wanted.forwards = env.forwards;
  wanted.exec_argv = args.exec_argv;
  wanted.cwd = sessionRoot(sm, args);
  if (!orch.is_local) {
    auto binding = orch.ssh_pool->creatorFor(orch.host);
    if (!binding) fatalDetached(errorName(binding.error()));
    capture.init(orch.kel_home, binding->image.path);
    wanted.session_log_path = capture.logPath();
  }
  auto launch = cliMintLaunch(orch, id, wanted);
  if (!launch) {
    // A file of the host's home in the way is told as the sentence naming it.
    if (const std::string said = launch.error().sentence(); !said.empty()) fatalDetached(command::terminalSafe(said));
    fatalDetached(errorName(launch.error()));
  }
  riding = launch->kind == orchestrator::DirectAttachLaunch::Kind::ssh_riding;
  const io_ctx::EnvMap& child_env = env.transport ? *env.transport : env.map;
  const std::string starts = " that starts " + command::terminalSafe(id.backing_id);
  if (riding) {
    relay.prepare(&capture, true);
    const std::string what =
        "the ssh to " + command::terminalSafe(orch.host_qualifier.value_or(orch.host)) + starts + " there";
    run = spawnDetachedRiding(*launch->riding, orch.host, orch.host_qualifier.value_or(orch.host), child_env, owner,
                              capture, relay, detachedChildBoundMs(sm.session_budgets.ssh), what);
    capture.closeLog();
  } else {
    auto bound = launch->bind();
    if (!bound) fatalDetached(errorName(bound.error()));
    run = spawnDetachedAttachChild(BoundLaunch{std::move(bound->command), bound->pipe}, child_env, owner,
                                   detachedChildBoundMs(sm.session_budgets.ssh), "the attach" + starts);
  }
  // The launch (and with it the master's session channel) goes before the
  // judgement, which may talk to the daemon.
  *launch = orchestrator::DirectAttachLaunch();
  dispatched = CliSessionOwner::wasDispatched(sm);
  shown = command::terminalSafe(id.backing_id);
}

bool DetachedMint::shellBorn() const { return run.term && run.term->kind == Kind::exited && run.term->value == 0; }

// The child started the shell: the reservation is the shell's now, and its
// name is printed.
void DetachedMint::afterShellBorn() {
  if (dispatched && !riding) {
    const std::int64_t asked_ms = io_ctx::systemClock().monotonicMs();
    auto started = detachedShellStarted(orch, id.backing_id, sm.session_budgets.ssh.shell_rpc_ms);
    if (!started) {
      tellUnanswered(started.error(), asked_ms);
      command::fatalWithExitCode(44, "creation outcome unknown for " + shown + " (" +
                                         std::string(errorName(started.error())) + "); retry this identity");
    }
    if (!*started) {
      // Nothing will start it now: the reservation goes with this run.
      CliSessionOwner::releaseRefusedMint(sm);
      printErrLine("kel: failed to report detached shell: " + std::string(errorName(Error::ShellBirthNoEffect)));
      command::fatalFailed("detached create", Error::ShellBirthNoEffect);
    }
  }
  CliSessionOwner::disarm(sm);
  keepAgentChoice(sm, args, id.backing_id, true);
  output();
}

// A daemon that did not answer the start's question in time, asked at
// `asked_ms` (monotonic), is told as seen before the start's own line:
// this home's looked at, another host's only waited on.
void DetachedMint::tellUnanswered(Error e, std::int64_t asked_ms) const {
  if (orch.is_local) {
    owning_daemon::tellIfUnanswered(orch.kel_home, "the start", e, asked_ms, false);
    return;
  }
  if (e != Error::Timeout && e != Error::DaemonRpcTimeout) return;
  socket_witness::Silence daemon;
  daemon.process = "the kel daemon on " + command::terminalSafe(orch.host_qualifier.value_or(orch.host));
  daemon.waited_ms = io_ctx::systemClock().monotonicMs() - asked_ms;
  owning_daemon::tellUnanswered(daemon);
}

// The child ended otherwise: what that proves about the shell decides the
// failure and whether the reservation goes with this run.
void DetachedMint::failUnborn() {
  if (!run.term) {
    // What did not finish, and within how long, before the fixed words.
    if (!run.unfinished.empty()) printErrLine("kel: " + run.unfinished);
    if (dispatched) {
      command::fatalWithExitCode(44, "creation outcome unknown for " + shown + " (" +
                                         std::string(errorName(run.term.error())) + "); retry this identity");
    }
    printErrLine("kel: detached spawn for " + shown + " failed: " + std::string(errorName(run.term.error())));
    command::fatalFailed("detached create", run.term.error());
  }
  const process_compat::Term term = *run.term;
  // What the child said itself, from the record it handed over (a child on
  // another host through ssh's connection); without one nothing counts as
  // said, and this process words the failure after the child's words.
  using Said = refusal_record::Kind;
  auto said = [&](Said what) { return run.said && run.said->what == what; };
  auto namesThisShell = [&] {
    if (!run.said) return false;
    const auto handle = shell_identity::handleForBackingId(id.backing_id);
    return run.said->path == id.backing_id || (handle && run.said->path == *handle);
  };
  const bool said_mint = said(Said::mint_refused) && run.said->path == id.backing_id;
  const bool said_busy = said(Said::busy_before_start) && namesThisShell();
  const bool said_home = said(Said::ledger) || said(Said::name);
  const bool said_log = said(Said::shell_log);
  if (dispatched && id.release_token != nullptr && term.kind == Kind::exited && term.value == 48 &&
      shell_identity::parseSplitBackingId(id.backing_id) && said_mint) {
    CliSessionOwner::releaseRefusedMint(sm);
    command::fatalFailed("detached create", Error::MintRouteRefused);
  }
  // A child whose shell could not execute the attach command (the kel
  // binary removed or made non-executable meanwhile: the shell's 126 or
  // 127, which kel itself never exits with) started nothing: the outcome is
  // known, and the reservation nothing will start goes with this run.
  if (dispatched && !riding && term.kind == Kind::exited && (term.value == 126 || term.value == 127)) {
    CliSessionOwner::releaseRefusedMint(sm);
    command::fatal("detached create failed: the attach command for " + shown + " could not be executed (exit " +
                   std::to_string(term.value) + "); nothing was started; retry");
  }
  // A child the daemon kept refusing as busy before it started anything
  // says so in its own line: the outcome is known, that line is the whole
  // failure, and the reservation nothing will start goes with this run.
  if (dispatched && term.kind == Kind::exited && term.value == 1 && said_busy) {
    CliSessionOwner::releaseRefusedMint(sm);
    command::exitAlreadySaid(1);
  }
  Error failure = Error::DetachedChildFailed;
  if (dispatched) {
    const std::int64_t asked_ms = io_ctx::systemClock().monotonicMs();
    failure = detachedBirthProof(orch, id, failure, sm.session_budgets.ssh.shell_rpc_ms);
    tellUnanswered(failure, asked_ms);
  }
  // A child that found the birth ledger damaged, or something at a name of
  // the home in the start's way, named the file and what to do in its own
  // line: that line is the whole failure.
  if (failure == Error::ShellBirthNoEffect && said_home) {
    CliSessionOwner::releaseRefusedMint(sm);
    command::exitAlreadySaid(1);
  }
  // A child whose host could not set up the shell's log named the
  // directory and what to do in its own line: that line is the whole
  // failure, and a birth proved to have started nothing leaves no
  // reservation behind.
  if (dispatched && term.kind == Kind::exited && said_log) {
    if (failure == Error::ShellBirthNoEffect) CliSessionOwner::releaseRefusedMint(sm);
    command::exitAlreadySaid(1);
  }
  // A local attach child that reports the shell's end (42) proves the
  // outcome when the home's deaths journal records that backing's death.
  const bool death_known = dispatched && !riding && term.kind == Kind::exited && term.value == 42 &&
                           journaledBackingDeath(orch.kel_home, id.backing_id);
  if (dispatched && failure != Error::ShellBirthNoEffect && !death_known) {
    command::fatalWithExitCode(44, "creation outcome unknown for " + shown + " (" + std::string(errorName(failure)) +
                                       "); retry this identity");
  }
  // A birth proved to have started nothing leaves no reservation behind: its
  // outcome is known, so it is not left for the daemon's sweep of unknown ones.
  if (failure == Error::ShellBirthNoEffect) CliSessionOwner::releaseRefusedMint(sm);
  std::string ended = "kel: detached spawn for " + shown;
  switch (term.kind) {
    case Kind::exited: ended += " exited " + std::to_string(term.value); break;
    case Kind::signal: ended += " terminated by signal " + std::to_string(term.value); break;
    case Kind::stopped: ended += " stopped by signal " + std::to_string(term.value); break;
    case Kind::unknown: ended += " ended with status " + std::to_string(term.value); break;
  }
  printErrLine(ended);
  command::fatalFailed("detached create", failure);
}

void mintDetachedExecShell(SessionManager& sm, const command::UpArgs& args, const StartVerb& verb,
                           const CliSessionOwner& owner, const std::optional<std::string>& qualifier) {
  DetachedMint mint(sm, args, verb, owner, qualifier);
  SessionOrchestrator& orch = mint.orch;
  requireForwardingMaster(orch, qualifier ? std::string_view(*qualifier) : std::string_view(orch.host));
  mint.chooseAgent();
  mint.refuseUnfoundProgram();
  mint.mintIdentity();
  if (mint.id.adopted) {
    mint.outputAdopted();
    return;
  }
  mint.labelReservation();
  mint.launchDetached();
  if (mint.shellBorn()) {
    mint.afterShellBorn();
    return;
  }
  mint.failUnborn();
}

// ---- the attaching roads ----

// The admission exchange server an attach on another host asks: made before
// the launch is built, since the launch names its socket; the exec holder
// serves it once this process has become the launch.
// An attached start that rides the shell's held forwarding master: the
// process becomes the riding ssh, whose terminal session is the attach.
[[noreturn]] void execRidingAttach(const ssh_command::RidingCommand& riding, std::string_view host,
                                   const io_ctx::EnvMap& declared) {
  const ssh::ControlSocket& socket = *riding.riding.socket;
  if (auto verified = ssh_command::verifyCreator(socket, std::nullopt); !verified) {
    command::fatalFailed("shell attach", verified.error());
  }
  auto argv = ssh_command::renderStart(riding.words, riding.control_at, host, socket, riding.riding.role);
  if (!argv) command::fatalFailed("build attach command", argv.error());
  io_ctx::EnvMap env = ridingEnvironment(declared, riding.caller_env);
  if (auto stamped = ssh_launch::setStart(env, std::nullopt); !stamped) command::fatal("out of memory");
  execWords(std::move(*argv), env);
  command::fatalWithError("exec failed", errno_error::fromErrno(errno, {}, Error::Unexpected));
}

std::unique_ptr<admission_exchange::Server> holderListener() {
  auto server = admission_exchange::Server::init();
  if (!server) command::fatalFailed("holder listener", server.error());
  return std::move(*server);
}

[[noreturn]] void attachShell(SessionManager& sm, const command::UpArgs& args, const StartVerb& verb,
                              const CliSessionOwner& owner, NativeUp& native, std::string_view host) {
  SessionOrchestrator& orch = *sm.orch;
  if (native.claimed) {
    const bool reuses_live = verb.kind == StartVerb::Kind::up && !args.project_root && !args.exec_argv;
    auto presented = presentNative(sm, *native.claimed, native.route, host, reuses_live, args);
    if (auto* status = std::get_if<int>(&presented)) {
      owner.release();
      std::fflush(stdout);
      std::exit(*status);
    }
    native.reason = std::get<presentation_cli::Ineligible>(presented);
  }
  if (native.reason) printIneligible(*native.reason);
  const bool reuses_live = verb.kind == StartVerb::Kind::up && !args.project_root && !args.exec_argv;
  std::optional<std::string> live;
  if (reuses_live) live = firstLiveUpShell(orch);

  if (live) {
    // This start forwards the agent; the live shell refused it at its own
    // start, and no attach gives it one (this home's record, else its host,
    // says so). A host that gives no usable answer is not taken as consent:
    // the shell is attached without the agent, as a plain attach would.
    if (!orch.is_local && sm.forward_agent) {
      const std::optional<bool> refused = agent_refusal::refused(sm.home, orch, *live)
                                              ? std::optional<bool>(true)
                                              : attach_verb::hostSaysAgentRefused(sm.home, orch, *live);
      if (refused == true) command::fatal(agentRefusedLiveShellSentence(host, *live));
      if (!refused) orch.forward_agent = false;
    }
    printLine("Attaching to shell " + command::terminalSafe(*live) + "...");
    MintEnvironment env = declaredMintEnv(orch, args.env_forwards);
    auto words = orch.shellReconnectWords(*live, native.reason);
    if (!words) command::fatalFailed("build attach command", words.error());
    if (!orch.is_local) {
      auto server = holderListener();
      auto spawn = orch.shellReconnectCommandWithNotice(*live, native.reason, server->path());
      if (!spawn) command::fatalFailed("build attach command", spawn.error());
      owner.handOffToExec();
      if (spawn->admission) execAdmittedAttach(*spawn, env.transport ? *env.transport : env.map, std::move(server));
      execAttach(spawn->command, env.transport ? *env.transport : env.map, -1);
    }
    auto command = orch.buildDaemonAttachInvocation(*words, false, std::nullopt);
    if (!command) command::fatalFailed("build attach command", command.error());
    owner.handOffToExec();
    execAttach(*command, env.transport ? *env.transport : env.map, -1);
  }

  auto timing = orch.rpcVerificationTiming();
  if (!timing) command::fatal("shell RPC verification timing unavailable");
  const std::int64_t started = io_ctx::systemClock().monotonicNs();
  std::string refusal;
  std::optional<name_refusal::Refusal> named;
  auto minted = createDurableShellIdentityWithArgv(orch, sessionRoot(sm, args), args.exec_argv, CreationAgent::none,
                                                   &refusal, &named);
  if (!minted) {
    if (owning_daemon::daemonStayedBusy(minted.error()) && refusal.empty()) {
      command::fatal(owning_daemon::daemonBusyBeforeCreateMessage(orch.kel_home));
    }
    fatalIfShellLogsBlocked(orch, sm.host, "failed to create shell id: ", refusal, named);
    command::fatal("failed to create shell id: " + createShellIdentityFailureName(minted.error(), refusal));
  }
  shell_rpc::MintedIdentity& id = *minted;
  CliSessionOwner::arm(sm, ownerCopy(id));
  if (verb.kind == StartVerb::Kind::new_) {
    shell_rpc::RefusalToken label_refusal;
    if (auto labelled = applyReservationLabels(orch, id, verb.labels, label_refusal); !labelled) {
      command::fatal("labelling " + command::terminalSafe(id.backing_id) + " failed (" +
                     createShellIdentityFailureName(labelled.error(), label_refusal.slice()) +
                     "); no shell was started");
    }
  }
  const std::int64_t mint_ns = io_ctx::systemClock().monotonicNs() - started;
  const std::uint64_t mint_ms = mint_ns > 0 ? static_cast<std::uint64_t>(mint_ns) / 1000000u : 0;

  printLine("Attaching to shell " + command::terminalSafe(id.handle) + "...");
  MintEnvironment env = declaredMintEnv(orch, args.env_forwards);
  orchestrator::ClientTiming client_timing;
  client_timing.rpc_tunnel_verify_ms = timing->duration_ms;
  client_timing.mint_ms = static_cast<std::uint32_t>(std::min<std::uint64_t>(mint_ms, UINT32_MAX));
  client_timing.source = orchestrator::ClientTiming::Source::cli;
  client_timing.rpc_verify_rounds = static_cast<std::uint8_t>(std::min<std::uint32_t>(timing->rounds, 255));
  MintLaunch wanted;
  wanted.timing = client_timing;
  wanted.notice = native.reason;
  wanted.agent_refused = args.forward_agent == false;
  wanted.forwards = env.forwards;
  wanted.exec_argv = args.exec_argv;
  wanted.cwd = sessionRoot(sm, args);
  if (!orch.is_local) {
    // A forwarding shell keeps its agent when detached however it was
    // started: its creation grant is the agent of its held forwarding
    // master, which the attach rides, as a detached start's is.
    const bool held = keepAgentChoice(sm, args, id.backing_id, false);
    const auto agents = env_vars::get(env_vars::Var::KEL_AGENT);
    bool grantable = !(agents && *agents == "none");
    for (std::size_t i = 0; i < args.env_forwards.len; ++i) {
      if (parseMintEnvForward(args.env_forwards.entries[i]).name == "SSH_AUTH_SOCK") grantable = false;
    }
    if (held && grantable) wanted.agent = CreationAgent::automatic;
    auto server = holderListener();
    wanted.offer_endpoint = std::string(server->path());
    auto launch = cliMintLaunch(orch, id, wanted);
    if (!launch) fatalLaunchUnbuilt(launch.error());
    if (launch->kind == orchestrator::DirectAttachLaunch::Kind::ssh_riding) {
      owner.handOffToExec();
      execRidingAttach(*launch->riding, orch.host, env.transport ? *env.transport : env.map);
    }
    KEL_ASSERT(launch->kind == orchestrator::DirectAttachLaunch::Kind::ssh_pty);
    owner.handOffToExec();
    orchestrator::SpawnCommand& spawn = launch->spawn;
    if (spawn.admission) execAdmittedAttach(spawn, env.transport ? *env.transport : env.map, std::move(server));
    execAttach(spawn.command, env.transport ? *env.transport : env.map, -1);
  }
  auto launch = cliMintLaunch(orch, id, wanted);
  if (!launch) fatalLaunchUnbuilt(launch.error());
  auto bound = launch->bind();
  if (!bound) command::fatalFailed("attach pipe setup", bound.error());
  owner.handOffToExec();
  execAttach(bound->command, env.transport ? *env.transport : env.map, bound->pipe);
}

transport_config::CliFlags cliFlags(const command::UpArgs& args) {
  transport_config::CliFlags flags;
  if (args.progress_stream) {
    flags.progress_stream = transport_config::CliFlags::Progress{*args.progress_stream ? "--progress" : "--no-progress",
                                                                 *args.progress_stream};
  }
  flags.log_json = args.log_json;
  return flags;
}

}  // namespace

session_manager::InitResult* started_session = nullptr;

std::string upStartMessage(std::string_view host) {
  if (isLocalName(host)) return "Starting local session...";
  std::string text = "Starting session for " + command::terminalSafe(host) + "...";
  if (text.size() >= 320) return "Starting session...";
  return text;
}

std::string mintedQualifier(std::string_view home, std::string_view host, std::string_view destination,
                            const HostTable& table) {
  const std::string shown = command::terminalSafe(host);
  for (const auto& route : table.routes) {
    if (route.target.unusable || route.target.dial() != destination) continue;
    // The name must lead back to this destination, or the printed target
    // would name another host.
    auto back = qualifierRoute(home, table, route.target.name);
    if (!back) command::fatal("cannot print a remote handle under local name " + command::terminalSafe(route.target.name));
    if (back->target.dial() != destination) {
      command::fatal("cannot print a usable handle for " + shown + ": configured name " +
                     command::terminalSafe(route.target.name) + " reaches " + command::terminalSafe(back->target.dial()));
    }
    return route.target.name;
  }
  command::fatal("cannot print a usable handle for " + shown + ": no configured display name reaches it");
}

std::string unforwardedConnectionSentence(std::string_view shown_host) {
  const std::string host = command::terminalSafe(shown_host);
  return "the SSH server of " + host + " did not forward the agent, so this shell would get no agent; allow agent "
         "forwarding there (AllowAgentForwarding), run `kel down " + host + "` (its shells keep running), then this "
         "command again";
}

std::string agentRouteUnaskedSentence(const agent_selection::Unasked& unasked) {
  const std::string shell = command::terminalSafe(unasked.backing);
  const std::string_view grantless = "use --no-grant-agent to create without a grant";
  if (unasked.why == agent_selection::Unasked::Why::crowded) {
    return "agent grant refused: " +
           crowded_sentence::of("", shell,
                                "SSH_AUTH_SOCK here is that shell's agent socket, so where it leads could not be "
                                "asked, and no shell was created") +
           ", or " + std::string(grantless);
  }
  const std::string socket = home_dirs::kDod.at(unasked.home) + "/" + unasked.backing;
  const auto silence = socket_witness::observeSessionHost(unasked.home, unasked.backing, socket, unasked.waited_ms);
  std::string out = "agent grant refused: SSH_AUTH_SOCK here is the agent socket of shell '" + shell + "', and " +
                    socket_witness::seen(silence, false, "the question where it leads") + "; no shell was created; ";
  if (auto resume = socket_witness::remedy(silence)) return out + *resume + " and try again, or " + std::string(grantless);
  return out + "try again once it answers, or " + std::string(grantless);
}

std::string agentRefusedLiveShellSentence(std::string_view host, std::string_view backing) {
  const std::string shell = command::terminalSafe(host) + "/" + command::terminalSafe(backing);
  return shell + " refused the SSH agent at its start and gets it from no attach; attach it without the agent "
         "with `kel attach --exact-backing " + shell + "`";
}

std::optional<std::string> creatorFailureMessage(Error error, std::string_view host) {
  std::string_view phrase;
  switch (error) {
    case Error::SshExecutableNotFound: break;
    case Error::SshExecutableUnavailable: phrase = "is no longer available"; break;
    case Error::SshExecutableChanged: phrase = "has been replaced"; break;
    default: return std::nullopt;
  }
  // The host is shown as itself only when it is one a user could type back
  // as the host of `up` and that shows unchanged.
  bool plain = !host.empty() && host[0] != '-' && command::terminalSafe(host) == host;
  if (plain) {
    const std::string_view words[] = {host};
    command::ParseDiagnostics diag;
    auto parsed = command::parseUpArgs(command::Words(words), diag);
    plain = parsed && parsed->host && *parsed->host == host;
  }
  std::string shown = "<configured-host>";
  std::string word = shown;
  if (plain) {
    std::string buffer(host.size() * 5 + 2, '\0');
    auto quoted = shell_escape::shellWord(host, buffer);
    if (!quoted) return std::nullopt;
    shown = std::string(host);
    word = std::string(*quoted);
  }
  const std::string name(errorName(error));
  if (error == Error::SshExecutableNotFound) {
    return "no ssh was found on PATH for the connection to " + shown + " (" + name +
           "); install ssh or put one on PATH, then run the command again";
  }
  const std::string advice =
      plain ? "Run these commands in order." : "Use a valid host alias in place of <configured-host> in these commands.";
  return "the ssh that created the connection to " + shown + " " + std::string(phrase) + " (" + name + "). " + advice +
         "\n  kel down " + word + "\n  kel up " + word;
}

std::optional<std::string> localStartFailureText(Error error, std::optional<std::string_view> home) {
  const std::string log =
      home ? command::terminalSafe(std::string(*home) + "/daemon-stderr.log") : std::string("the home's daemon-stderr.log");
  switch (error) {
    case Error::RpcDaemonUnreachable: return "the local kel daemon did not respond on its socket (see " + log + ")";
    case Error::DaemonStartupFailed:
    case Error::DaemonEnsureFailedOnDeploy: return "the local kel daemon died at startup (see " + log + ")";
    default: return std::nullopt;
  }
}

StartFailure startFailure(Error error, const std::optional<std::string>& diagnostic,
                          const std::optional<transport_config::ParseError>& parse, std::string_view host) {
  StartFailure f;
  f.status = static_cast<int>(session_start_error::codeFromError(error));
  if (diagnostic) {
    f.text = *diagnostic;
    return f;
  }
  struct Row {
    Error error;
    std::string_view text;
  };
  static constexpr Row kTexts[] = {
      {Error::ArchDetectionFailed, "failed to detect remote architecture"},
      {Error::NoBinaryForArch, "no local binary for remote architecture"},
      {Error::RemoteDeployNoSpace, "Couldn't deploy kel daemon: not enough free space on the remote home volume"},
      {Error::RemoteDeployPermissionDenied,
       "Couldn't deploy kel daemon: permission denied writing the kel bin directory on the remote host"},
      {Error::RemoteDeployFailed, "Couldn't deploy kel daemon: remote install failed"},
      {Error::DeployTimeout, "Couldn't deploy kel daemon: deploy timed out"},
      {Error::LocalBinaryMissing, "Local kel binary missing during deploy"},
      {Error::RemoteHashCheckFailed, "Couldn't deploy kel daemon: remote hash check failed"},
      {Error::SshMasterUnhealthy, ""},
      {Error::RpcMasterLost,
       "the SSH ControlMaster became unavailable while verifying the remote kel daemon. Retry the start."},
      {Error::RpcTunnelFailed, "failed to forward the remote RPC socket (SSH tunnel did not come up)"},
      {Error::RpcDaemonUnreachable, "remote kel daemon did not respond on the forwarded port"},
      {Error::RemoteHomeUnreadable,
       "the deployed kel refused to serve this host's session state file -- it is either newer than that binary "
       "reads or older than only its own machine may upgrade -- so the running daemon was left alone. See the "
       "remote ~/.kel/daemon-stderr.log"},
      {Error::DaemonStartupFailed, "remote kel daemon died at startup (see the home's daemon-stderr.log)"},
      {Error::DaemonEnsureFailedOnDeploy, "remote kel daemon died at startup (see the home's daemon-stderr.log)"},
      {Error::AppBackendRefused, "No shells were stopped. Kel.app cannot use this Kel home's backend."},
      {Error::RpcRouteLost, "the SSH RPC forward to the remote kel daemon was withdrawn. Retry the start."},
      {Error::ProjectRootEmptyPath, "project_root resolution failed: EmptyPath (check kel daemon log for details)"},
      {Error::ProjectRootHomeEmpty, "project_root resolution failed: HomeEmpty (check kel daemon log for details)"},
      {Error::ProjectRootUnsupportedTildeForm,
       "project_root resolution failed: UnsupportedTildeForm (check kel daemon log for details)"},
      {Error::ProjectRootNotAbsolute, "project_root resolution failed: NotAbsolute (check kel daemon log for details)"},
      {Error::ProjectRootNotADirectory,
       "project_root resolution failed: NotADirectory (check kel daemon log for details)"},
      {Error::ProjectRootInvalidResponse,
       "project_root resolution failed: InvalidResponse (check kel daemon log for details)"},
  };
  if (owning_daemon::daemonStayedBusy(error) && isLocalName(host)) {
    if (auto home = cli_verbs::resolveKelHome().path) {
      f.text = owning_daemon::daemonBusyBeforeCreateMessage(*home);
      return f;
    }
  }
  if (error == Error::ProcessFdQuotaExceeded || error == Error::SystemFdQuotaExceeded) {
    f.text = "kel or this home's daemon may open no more files (" + std::string(errorName(error)) +
             "). A daemon keeps the open-file limit of the start that launched it: raise the limit (`ulimit -n`; "
             "1024 is ample), stop a daemon started under the low one with `kel daemon --stop`, and run the command "
             "again.";
    return f;
  }
  if (error == Error::LocalDaemonNotStarted && !isLocalName(host)) {
    // No ssh ran: the host is reached through this machine's daemon, which
    // did not start.
    f.text = orchestrator::resolutionFailure(command::terminalSafe(host), {}, error, true);
    return f;
  }
  if (error == Error::CooloffActive && !isLocalName(host)) {
    f.text = remote_runner::coolOffSentence(host, host, host);
    return f;
  }
  if (error == Error::SshMasterUnhealthy) {
    // The ssh it names reads the config file this process's ssh read.
    f.text = "could not bring up a working SSH ControlMaster (MasterUnhealthy; is the host reachable? try " +
             ssh_command::tryCommandText(env_vars::get(env_vars::Var::KEL_SSH_CONFIG), host) + " first)";
    return f;
  }
  if (auto creator = creatorFailureMessage(error, host)) {
    f.text = std::move(*creator);
    return f;
  }
  if ((error == Error::InvalidConfig || error == Error::UnknownBackend || error == Error::BackendTargetMismatch) &&
      parse) {
    f.text = parse->message;
    return f;
  }
  // A local start forwards nothing and deploys nothing: it names this
  // home's own daemon.
  if (isLocalName(host)) {
    const auto home = cli_verbs::resolveKelHome().path;
    if (auto text = localStartFailureText(error, home ? std::optional<std::string_view>(*home) : std::nullopt)) {
      f.text = std::move(*text);
      return f;
    }
  }
  for (const auto& row : kTexts) {
    if (row.error == error) {
      f.text = std::string(row.text);
      return f;
    }
  }
  f.text = std::string(errorName(error));
  return f;
}

namespace {

// The home agent's start target for the host: the enrolled home that
// serves it, if any, and the remote home the start goes to. A refusal ends
// the verb. The target is looked up by the name the host's endpoint
// dials, the endpoint the start then dials too.
home_agent_host::Start homeStart(const std::string& home, const host_target::HostTarget& target) {
  std::optional<std::string> refusal;
  home_agent_host::HomeRequest request{target.remote_home};
  request.refusal_out = &refusal;
  auto start = home_agent_host::resolveStart(home, target.endpoint.view(), request);
  if (!start) {
    command::fatal(refusal ? command::terminalSafe(*refusal)
                           : "home selection refused: " + std::string(errorName(start.error())) +
                                 "; use the recorded canonical path or enrollment selector");
  }
  return std::move(*start);
}

}  // namespace

void runStart(const command::UpArgs& args, const StartVerb& verb) {
  if (args.show_help) {
    if (auto text = command::commandHelpText("up")) io_bridge::writeAll(STDOUT_FILENO, *text);
    return;
  }
  const bool is_new = verb.kind == StartVerb::Kind::new_;
  if (is_new && args.no_attach) silenceStdout();

  // Host and project root. The host word (without one, the registry's
  // default host), resolved once: the start dials what it names, and the
  // files it was resolved from are the ones a later step reads the host
  // table from. `up` builds its host's connection and refuses a file it
  // cannot read or a destination no connection can use; `new` starts on a
  // named host with what it can read and leaves the unusable destination
  // to the session start's refusal.
  const std::string home = resolveKelHomeOrFatal();
  const bool is_up = verb.kind == StartVerb::Kind::up;
  ResolvedHost resolved = resolveHost(home, args.host, is_up ? UnusableTarget::refuse : UnusableTarget::keep,
                                      is_up ? UnreadableHostFiles::refuse : UnreadableHostFiles::empty);
  const host_target::HostTarget& target = resolved.target;
  const std::string host = target.name;
  std::optional<std::string> root = args.project_root ? std::optional<std::string>(*args.project_root)
                                                       : target.project_root;

  // Every `up` asks the home agent which home the host's session goes to;
  // a detached one first brings back the signer of that home when `down`
  // suspended or retired it.
  std::optional<home_agent_host::Start> home_start;
  if (verb.kind == StartVerb::Kind::up) {
    home_start = homeStart(home, target);
    if (args.no_attach) (void)home_start->up();
  }

  // Inside a live shell of this home a plain `up` is already where it leads.
  NativeUp native;
  if (verb.kind == StartVerb::Kind::up && !args.no_attach) {
    auto source = presentation_cli::Source::capture(env_vars::get(env_vars::Var::DOD_SESSION));
    exitIfAlreadyIn(home, host, args, source);
    native = beginNativeUp(home, host, args, source);
  }

  // A start here makes its shell's socket and log in this home's shell
  // directories: what lies in their place is named before anything starts.
  if (transport_config::isLocalTarget(target.dial())) {
    if (auto cfg = cfg::initCfg(home); !cfg) {
      if (cfg.error().path == home_dirs::kLogs.at(home)) {
        command::fatal(attach_verb::shellLogRefusalSentence(cfg.error().path, cfg.error().cause));
      }
      if (const std::string named = cfg.error().sentence(); !named.empty()) {
        command::fatal(cli_verbs::terminalSafe(named));
      }
    }
  }
  printLine(upStartMessage(host));
  std::fflush(stdout);

  static const orchestrator::LocalServices services = daemon::localRoadServices();
  std::optional<transport_config::ParseError> parse;
  std::optional<std::string> diagnostic;
  session_manager::InitOpts opts;
  opts.host_target = target;
  opts.route_resolver = &agent_route::inheritedFor;
  // A local host's session is this home's own; the target's remote home
  // belongs to a remote one.
  if (home_start) {
    session_manager::StartTarget target{home_start->endpoint, std::nullopt, home_start->target.remote_home_source};
    if (!transport_config::isLocalTarget(home_start->endpoint.view().dial)) target.remote_home = home_start->remote_home;
    opts.target = std::move(target);
  }
  opts.transport_cli_flags = cliFlags(args);
  opts.transport_diagnostic_out = &parse;
  opts.session_diagnostic_out = &diagnostic;
  opts.forwarding_flag = args.forward_agent;
  opts.stderr_is_tty = ::isatty(STDERR_FILENO) == 1;
  if (args.log_file) opts.log_file = std::string(*args.log_file);
  opts.verbose = args.verbose;
  opts.mode = SessionManager::Mode::cli;
  opts.first_shell = SessionManager::FirstShell::composed;
  opts.local_services = &services;
  std::optional<std::string> self_notice;
  opts.self_target_notice_out = &self_notice;
  std::optional<std::string_view> root_view;
  if (root) root_view = *root;
  Result<std::unique_ptr<session_manager::InitResult>> started = fail(Error::Unexpected);
  if (root && root->empty()) {
    started = fail(Error::ProjectRootEmptyPath);
  } else {
    // A host in its cool-off is waited out by the owner service: said at
    // once (the start's own traces tell its later steps).
    if (!transport_config::isLocalTarget(target.dial())) {
      const std::int64_t cooling =
          remote_runner::waitedCoolOffMs(target.dial(), ssh_budgets::SshBudgets{}.master_establish_cold_ms);
      if (cooling > 0) cli_verbs::printErrLine(remote_runner::coolOffWaitLine(target.name, cooling));
      // A connection that takes its time says what it waits for, once and
      // while it is made, as every verb aimed at a host does: the upload
      // after it may take longer, and says nothing of a connection.
      opts.while_connecting = [name = target.name, cooling](orchestrator::SessionOrchestrator& o) {
        const std::uint32_t bound = o.ssh_pool ? o.ssh_pool->budgets.master_establish_cold_ms
                                               : ssh_budgets::SshBudgets{}.master_establish_cold_ms;
        return std::static_pointer_cast<void>(std::make_shared<remote_runner::WaitNotice>(
            STDERR_FILENO, remote_runner::connectingLine(name, bound),
            static_cast<std::uint32_t>(cooling) + remote_runner::WaitNotice::kAfterMs));
      };
    }
    started = session_manager::start(host, root_view, opts);
  }
  if (!started) {
    if (self_notice) printLine(command::terminalSafe(*self_notice));
    const StartFailure failure = startFailure(started.error(), diagnostic, parse, host);
    command::fatalWithExitCode(failure.status, "session start failed: " + failure.text);
  }
  // The manager lives until the process ends or execs; its threads are
  // stopped by the owner before either.
  started_session = started->release();
  SessionManager& sm = *started_session->sm;
  sm.orch->program_resume_reader = program_resume_switch::assignmentForHome;
  sm.orch->agent_export_prefix = [](std::string_view shell_home, std::string_view handle) {
    return agent_path::agentExportPrefix(shell_home, handle);
  };
  const CliSessionOwner owner = CliSessionOwner::claim(sm);
  if (self_notice) printLine(command::terminalSafe(*self_notice));
  // The registry as recording the host left it, when it was read again to
  // be written, is the one the printed qualifier is looked up in.
  const bool was_forwarding = sm.host_target && sm.host_target->forward_agent;
  if (auto recorded = sm.recordConnectedHost()) {
    resolved.registry = std::move(*recorded);
    // A stated flag becomes the host's setting for the starts and attaches
    // that state none: the user is told when it changed.
    if (sm.forward_agent_stated && !sm.orch->is_local && sm.forward_agent != was_forwarding) {
      printErrLine(forwardAgentSettingLine(host, sm.forward_agent));
    }
  }
  std::optional<std::string> qualifier;
  if (is_new && args.no_attach && !sm.orch->is_local) {
    qualifier = mintedQualifier(home, host, sm.ssh_host.empty() ? std::string_view(host) : sm.ssh_host,
                                cli_verbs::hostTableOf(home, std::move(resolved.registry), std::move(resolved.file)));
  }
  sm.retainRpcTunnel();

  if (!is_new && args.no_attach) {
    printLine("Host ready: " + command::terminalSafe(host));
    owner.release();
    return;
  }
  if (is_new && args.no_attach) {
    mintDetachedExecShell(sm, args, verb, owner, qualifier);
    return;
  }
  attachShell(sm, args, verb, owner, native, host);
}

std::string agentRefusalUnrecordedSentence(std::string_view shell, Error error, bool started) {
  return "could not record that " + std::string(shell) + " refuses the SSH agent (" + std::string(errorName(error)) +
         (started ? "); a later attach could forward it to the shell: kill it with `kel kill " + std::string(shell) + "`"
                  : "); the shell was not started");
}

}  // namespace kel::new_verb
