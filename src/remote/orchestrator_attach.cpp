// The attach launches of one shell: the spawn command of an attach (a local
// launch, or on a remote host a prepared SSH launch record of its own
// terminal session with the agent-gate admission it reserved), the
// reconnect command of an existing backing, and the direct shell attach
// launch that `up`, `new` and the mint paths start a shell with: local,
// a terminal session of its own, or ssh words that ride the host's master.
//
// A release token never appears in a command: locally it travels through a
// pipe made at bind time, remotely it is staged on the host first (only the
// staged transfer's reference is written), or a local transfer is prepared
// for the launch record's release slot.
#include <unistd.h>

#include <utility>

#include "base/env_vars.h"
#include "base/hex.h"
#include "base/io_ctx.h"
#include "base/keld_launcher.h"
#include "remote/orchestrator.h"
#include "ssh/exec_command.h"
#include "ssh/ssh_launch.h"
#include "state/shell_identity.h"

namespace kel::orchestrator {
namespace {

constexpr std::string_view kNoticeOption = "--kel-internal-presentation-notice-v1 ";
constexpr std::string_view kLoginTail =
    "unset DIRENV_DIR DIRENV_DIFF DIRENV_WATCHES DIRENV_FILE BASH_ENV && export KEL_HOME && exec ${SHELL:-/bin/bash} -l";
constexpr std::size_t kScriptMax = 4096;
constexpr std::size_t kQuotedScriptMax = 8192;
constexpr std::size_t kExecPieceMax = 8192;
constexpr std::size_t kRemoteDirMax = 2304;
constexpr std::size_t kRemoteCommandMax = 16384;
constexpr std::size_t kNameMax = 512;
constexpr std::size_t kLocalTailMax = 171;
// The descriptor a detached start's attach on a host writes the record of
// the refusal it said on: its standard output as ssh carries it back, the
// attach's own standard output going to /dev/null, so nothing else shares
// the stream. A host kel that knows no record leaves it empty.
constexpr std::string_view kStartRefusalFd = "3";

// The connect timeout of a staging ride, in seconds: the master budget less
// a second (at least one), or the user's own when it is smaller.
std::string stageConnectTimeout(ssh::Pool& pool, std::string_view host) {
  const std::uint32_t establish = pool.budgets.master_establish_ms;
  const std::uint32_t kel_s = establish < 2000 ? 1 : establish / 1000 - 1;
  return std::to_string(ssh_budgets::honorUserConnectTimeout(kel_s, pool.userConnectTimeoutSec(host)));
}

}  // namespace

std::string privateWords(const std::optional<presentation_cli::Ineligible>& notice) {
  if (!notice) return {};
  return std::string(kNoticeOption) + presentation_cli::noticeToken(*notice) + " ";
}

std::optional<std::string> presentationView(std::string_view words) {
  // Appended rather than built with operator+: g++ 12 at -O2 warns of a
  // copy past the temporary's end there (-Warray-bounds, a false positive).
  std::string marker(ssh_launch::kViewOption);
  marker += ' ';
  const std::size_t first = words.find(marker);
  if (first == std::string_view::npos) return std::nullopt;
  if (words.find(marker, first + 1) != std::string_view::npos) return std::nullopt;
  const std::string_view rest = words.substr(first + marker.size());
  if (rest.size() < 32 || !hex::isLowerHex(rest.substr(0, 32))) return std::nullopt;
  if (rest.size() > 32 && rest[32] != ' ') return std::nullopt;
  return std::string(rest.substr(0, 32));
}

void SpawnCommand::publish() {
  if (transfer) (void)transfer->exportReference();
}

// ---- the launch --------------------------------------------------------------------

DirectAttachLaunch::DirectAttachLaunch(DirectAttachLaunch&& other) noexcept
    : kind(other.kind),
      invocation(std::move(other.invocation)),
      authority(std::exchange(other.authority, nullptr)),
      spawn(std::move(other.spawn)),
      riding(std::move(other.riding)),
      channel(std::move(other.channel)) {}

DirectAttachLaunch& DirectAttachLaunch::operator=(DirectAttachLaunch&& other) noexcept {
  if (this == &other) return *this;
  if (authority != nullptr) authority->drop();
  kind = other.kind;
  invocation = std::move(other.invocation);
  authority = std::exchange(other.authority, nullptr);
  spawn = std::move(other.spawn);
  riding = std::move(other.riding);
  channel = std::move(other.channel);
  return *this;
}

DirectAttachLaunch::~DirectAttachLaunch() {
  if (authority != nullptr) authority->drop();
}

Result<DirectAttachLaunch::Bound> DirectAttachLaunch::bind() {
  KEL_ASSERT(kind != Kind::ssh_riding);
  Bound bound;
  if (kind == Kind::ssh_pty) {
    bound.command = spawn.command;
    spawn.publish();
    return bound;
  }
  std::string token;
  if (authority != nullptr) {
    bound.pipe = KEL_TRY(authority->bindPipe());
    TokenArgument argument;
    argument.kind = TokenArgument::Kind::fd;
    argument.fd = bound.pipe;
    auto text = formatTokenArgument(argument);
    if (!text) {
      ::close(bound.pipe);
      return fail(text.error());
    }
    token = std::move(*text);
  }
  bound.command = invocation.prefix + token + invocation.suffix;
  return bound;
}

// ---- the spawn command ---------------------------------------------------------------

Result<bool> SessionOrchestrator::launchForwardsAgent() {
  if (!forward_agent) return false;
  KEL_TRY_VOID(selectAgent());
  KEL_TRY_VOID(selectAgent());
  auto agent = KEL_TRY(ssh_pool->selectedAgent());
  return !agent.disabled;
}

name_refusal::Refused<bool> SessionOrchestrator::masterForwardsAgent() {
  KEL_ASSERT(!is_local);
  // sshd gives a session the forwarded socket only when its master was
  // opened forwarding; a session that asks for it on any other master runs
  // without one, and its shell would have no agent.
  auto riding = KEL_TRY(ridingAttachCommand("test -n \"$SSH_AUTH_SOCK\"", false, std::nullopt));
  auto channel = KEL_TRY(ssh_pool->lockSessionChannel(host));
  auto ran = KEL_TRY(riding.start(ssh_command::BoundedStart{1024, ssh_pool->budgets.exec_default_ms}));
  using Kind = process_compat::Term::Kind;
  if (ran.term.kind == Kind::exited && ran.term.value <= 1) return ran.term.value == 0;
  return fail(Error::MasterUnhealthy);
}

name_refusal::Refused<bool> SessionOrchestrator::forwardingWithheldByMaster() {
  if (is_local || !KEL_TRY(launchForwardsAgent())) return false;
  return !KEL_TRY(masterForwardsAgent());
}

Result<SpawnCommand> SessionOrchestrator::buildDaemonAttachInvocationObserved(
    std::string_view words, bool detached, std::optional<std::string_view> session_log_path,
    std::optional<std::string_view> diagnostics_assignment, std::optional<std::string_view> offer_endpoint) {
  KEL_TRY_VOID(selectAgent());
  if (is_local) {
    // A local launch reserves nothing and carries no diagnostics.
    SpawnCommand spawn;
    spawn.command = KEL_TRY(buildDaemonAttachInvocation(words, detached, std::nullopt));
    return spawn;
  }
  const std::string remote = KEL_TRY(buildDaemonAttachInvocation(words, detached, diagnostics_assignment));

  auto gate = KEL_TRY(agent_gate::shared());
  auto reservation = KEL_TRY(gate->reserve(host));
  auto binding = KEL_TRY(ssh_pool->creatorFor(host));
  KEL_TRY_VOID(selectAgent());
  auto agent = KEL_TRY(ssh_pool->selectedAgent());
  auto locator = KEL_TRY(ssh_launch::newLocator(reservation.get()));
  if (offer_endpoint) locator.endpoint = std::string(*offer_endpoint);
  const bool forward = KEL_TRY(launchForwardsAgent());

  ssh_launch::PreparedSshLaunch record;
  record.home = kel_home;
  record.creator = binding;
  record.agent = agent.agentEnv();
  record.role.kind = ssh_launch::Role::Kind::independent_pty;
  record.role.offer = std::move(locator);
  record.options.host = host;
  record.options.ssh_config = ssh_pool->ssh_config;
  record.options.session_log_path = session_log_path ? std::optional<std::string>(*session_log_path) : std::nullopt;
  record.options.forward_agent = forward;
  record.options.allocate_pty = true;
  record.options.key_only_auth = true;
  record.remote.kind = ssh_launch::Remote::Kind::complete;
  record.remote.complete = remote;
  record.view = presentationView(words);
  if (!host_run_target) return fail(Error::LocalBinaryNotFound);

  SpawnCommand spawn;
  spawn.command = KEL_TRY(record.render(*host_run_target, reservation.get()));
  spawn.admission = std::move(reservation);
  return spawn;
}

Result<SpawnCommand> SessionOrchestrator::shellReconnectCommandWithNotice(
    std::string_view name, const std::optional<presentation_cli::Ineligible>& notice,
    std::optional<std::string_view> offer_endpoint) {
  KEL_TRY_VOID(selectAgent());
  const std::string words = KEL_TRY(shellReconnectWords(name, notice));
  return buildDaemonAttachInvocationObserved(words, false, std::nullopt, std::nullopt, offer_endpoint);
}

Result<ssh_command::RidingCommand> SessionOrchestrator::ridingAttachCommand(
    std::string_view remote_command, bool terminal, const std::optional<std::string>& session_log_path) {
  if (!resolved_ssh_target) return fail(Error::MissingResolvedSshTarget);
  auto binding = KEL_TRY(ssh_pool->creatorFor(host));
  KEL_TRY_VOID(selectAgent());
  const auto agent_env = KEL_TRY(ssh_pool->selectedAgentEnv());
  const auto posture = KEL_TRY(ssh_pool->selectedAgentPosture());
  auto b = KEL_TRY(ssh_pool->sshCommand(binding.image, host, agent_env, posture));
  b.session_log_path = session_log_path;
  b.remote_command = std::string(remote_command);
  b.clear_forwardings = true;
  b.key_only_auth = true;
  b.purpose = ssh_command::Purpose::foreground;
  b.forward_agent = !agent_refused_shell && KEL_TRY(launchForwardsAgent());
  // A riding session asks the master for its terminal itself.
  if (terminal) {
    b.extra_args = std::vector<std::string>{"-t"};
  } else {
    b.refuse_pty = true;
  }
  auto* socket = KEL_TRY(ssh_pool->controlSocketFor(host));
  return b.buildRiding({socket, ssh_command::Role::session});
}

// ---- the direct shell attach launch --------------------------------------------------

Result<std::string> SessionOrchestrator::attachTail(const AttachLaunchRequest& request) {
  std::string_view handle = request.name;
  if (shell_identity::parseSplitBackingId(request.name)) {
    handle = KEL_TRY(shell_identity::handleForBackingId(request.name));
  } else if (request.name.find('.') != std::string_view::npos) {
    return fail(Error::InvalidShellIdentity);
  }
  if (!agent_export_prefix) return fail(Error::InvalidRemoteHome);
  const std::string agent_export = KEL_TRY(agent_export_prefix(is_local ? kel_home : remote_home, handle));

  // The startup script: an exec is carried by its own piece and the script
  // only exits; a login shell starts in the directory (locally: a remote
  // launch changes directory before the attach runs).
  std::optional<std::string> cwd_expression;
  if (request.cwd) {
    cwd_expression = shellPathExpression(*request.cwd);
    if (!cwd_expression) return fail(Error::BufferTooSmall);
  }
  std::string script;
  if (request.exec_argv) {
    if (request.exec_argv->empty()) return fail(Error::ExecEmptyArgv);
    script = "exit 1";
  } else {
    script = agent_export;
    if (is_local && cwd_expression) script += "cd -- " + *cwd_expression + " && ";
    script += kLoginTail;
    if (script.size() > kScriptMax) return fail(Error::BufferTooSmall);
  }
  const std::string quoted_script = KEL_TRY(quoteWord(script, kQuotedScriptMax));
  std::string exec_piece;
  if (request.exec_argv) {
    const std::string dir = is_local && request.cwd ? std::string(*request.cwd) : std::string();
    std::vector<std::string_view> words(request.exec_argv->begin(), request.exec_argv->end());
    const std::string joined = KEL_TRY(exec_command::joinArgv(words));
    if (joined.size() > 3072) return fail(Error::BufferTooSmall);
    exec_piece = " kel-exec " + KEL_TRY(quoteWord(dir, kQuotedScriptMax)) + " " + joined;
    if (exec_piece.size() > kExecPieceMax) return fail(Error::BufferTooSmall);
  }
  std::string tail;
  if (request.detached) tail = "--detached ";
  if (request.creation_agent == CreationAgent::automatic) tail += "--agent-grant=auto ";
  if (request.agent_refused) tail += "--agent-refused ";
  if (request.agent_forwarded && !request.agent_refused) tail += "--agent-forwarded ";
  tail += KEL_TRY(quoteWord(request.name, kNameMax)) + " -- bash -c " + quoted_script + exec_piece;
  return tail;
}

Result<LocalAttachInvocation> SessionOrchestrator::localAttachInvocation(const AttachLaunchRequest& request) {
  KEL_ASSERT(is_local);
  const std::string tail = KEL_TRY(attachTail(request));
  auto launcher = KEL_TRY(localLauncher(request.detached));
  if (request.creation_agent == CreationAgent::automatic) {
    auto offer = KEL_TRY(ssh_pool->creationGrantOffer());
    launcher.agent_declaration = offer.value_or(std::string());
  } else if (request.detached) {
    launcher.agent_declaration = std::string();
  }
  LocalAttachWords words;
  words.tail = "attach --local-only " + privateWords(request.notice);
  if (words.tail.size() > kLocalTailMax) return fail(Error::BufferTooSmall);
  words.forwards = request.forwards;
  words.timing = request.timing;
  words.zdotdir = true;
  LocalAttachInvocation invocation;
  invocation.prefix = KEL_TRY(launcher.render(words));
  invocation.suffix = tail;
  return invocation;
}

Result<std::string> SessionOrchestrator::remoteAttachCommand(const AttachLaunchRequest& request,
                                                             const TokenArgument& token, std::size_t* slot_at) {
  KEL_ASSERT(!is_local);
  const AdmittedTarget target = KEL_TRY(admitTarget());
  // Once one session of a master forwarded the agent, sshd hands its socket
  // to every later session of that connection. A start that was not asked
  // to forward is kept from it: its attach sees no agent socket and its
  // birth takes no creation grant.
  const bool forwards = KEL_TRY(launchForwardsAgent());
  AttachLaunchRequest withheld = request;
  if (!forwards && request.creation_agent == CreationAgent::automatic) withheld.creation_agent = CreationAgent::none;
  // A start over the forwarding master (the one held for its shell) tells
  // the shell so: its agent comes through that connection.
  withheld.agent_forwarded = forwards && (request.detached || request.creation_agent == CreationAgent::automatic);
  const AttachLaunchRequest* asked = &withheld;
  const std::string tail = KEL_TRY(attachTail(*asked));
  std::string remote;
  if (request.cwd) {
    auto expression = shellPathExpression(*request.cwd);
    if (!expression) return fail(Error::BufferTooSmall);
    remote = "cd -- " + *expression + " && ";
    if (remote.size() > kRemoteDirMax) return fail(Error::BufferTooSmall);
  }
  remote += KEL_TRY(remoteAttachEnvironment(target.home));
  remote += KEL_TRY(hostQualifierAssignment());
  if (!forwards) remote += "SSH_AUTH_SOCK= ";
  remote += KEL_TRY(timingAssignment(request.timing));
  remote += KEL_TRY(mintForwardEnvironment(request.forwards));
  remote += capsAssignment(request.detached);
  remote += programResumeAssignment();
  if (request.detached) {
    remote += std::string(env_vars::name(env_vars::Var::KEL_START_REFUSAL_FD)) + "=" + std::string(kStartRefusalFd) + " ";
  }
  remote += keld_launcher::of(target.home) + " attach " + privateWords(request.notice);
  remote += KEL_TRY(formatTokenArgument(token));
  if (slot_at != nullptr) *slot_at = remote.size();
  // The release slot's reference goes between the option and this space.
  if (token.kind == TokenArgument::Kind::reference_slot) remote += ' ';
  remote += tail;
  if (request.detached) remote += " " + std::string(kStartRefusalFd) + ">&1 >/dev/null";
  if (remote.size() > kRemoteCommandMax) return fail(Error::BufferTooSmall);
  return remote;
}

name_refusal::Refused<DirectAttachLaunch> SessionOrchestrator::directShellAttachLaunch(const AttachLaunchRequest& request) {
  KEL_ASSERT(request.creation_agent == CreationAgent::none || request.detached || !is_local);
  KEL_ASSERT(!request.notice || !request.detached);
  // A shell created with a grant takes the agent of the connection that
  // launches it, so a remote one rides the master kept for it.
  const bool rides = !is_local && (request.detached || request.creation_agent == CreationAgent::automatic);
  DirectAttachLaunch launch;

  // The release token: a pipe at bind time locally, staged on the host now
  // for a riding launch, or the launch record's release slot.
  TokenArgument token;
  if (request.release_authority != nullptr) {
    if (is_local) {
      launch.authority = request.release_authority->retain();
    } else if (rides) {
      auto staged = KEL_TRY(stageRemoteRelease(request.name, std::nullopt, *request.release_authority));
      token.kind = TokenArgument::Kind::file;
      token.reference = staged.bytes;
    } else {
      token.kind = TokenArgument::Kind::reference_slot;
      launch.authority = request.release_authority->retain();
    }
  }
  KEL_TRY_VOID(selectAgent());

  if (is_local) {
    launch.invocation = KEL_TRY(localAttachInvocation(request));
    launch.kind = DirectAttachLaunch::Kind::local;
    return launch;
  }

  std::size_t slot_at = 0;
  const std::string remote = KEL_TRY(remoteAttachCommand(request, token, &slot_at));
  if (rides) {
    launch.riding = KEL_TRY(ridingAttachCommand(remote, !request.detached, request.session_log_path));
    // A detached start keeps this master's session channel to itself until
    // it ends; an interactive one shares it with the user's other verbs.
    if (request.detached) launch.channel = KEL_TRY(ssh_pool->lockSessionChannel(host));
    launch.kind = DirectAttachLaunch::Kind::ssh_riding;
    return launch;
  }

  // A terminal session of its own, admitted through the agent gate.
  auto gate = KEL_TRY(agent_gate::shared());
  auto reservation = KEL_TRY(gate->reserve(host));
  auto binding = KEL_TRY(ssh_pool->creatorFor(host));
  const auto agent_env = KEL_TRY(agentEnvForSsh());
  auto locator = KEL_TRY(ssh_launch::newLocator(reservation.get()));
  if (request.offer_endpoint) locator.endpoint = *request.offer_endpoint;
  const bool forward = KEL_TRY(launchForwardsAgent());

  ssh_launch::PreparedSshLaunch record;
  record.home = kel_home;
  record.creator = binding;
  record.agent = agent_env;
  record.role.kind = ssh_launch::Role::Kind::independent_pty;
  record.role.offer = std::move(locator);
  record.options.host = host;
  record.options.ssh_config = ssh_pool->ssh_config;
  record.options.forward_agent = forward;
  record.options.allocate_pty = true;
  record.options.key_only_auth = true;
  if (token.kind == TokenArgument::Kind::reference_slot) {
    record.remote.kind = ssh_launch::Remote::Kind::release_slot;
    record.remote.prefix = remote.substr(0, slot_at);
    record.remote.suffix = remote.substr(slot_at);
  } else {
    record.remote.kind = ssh_launch::Remote::Kind::complete;
    record.remote.complete = remote;
  }
  std::unique_ptr<release_authority::PreparedTransfer> transfer;
  if (launch.authority != nullptr) {
    if (!resolved_ssh_target) return fail(Error::MissingResolvedSshTarget);
    release_authority::Binding bound{kel_home, std::string(request.name), std::nullopt};
    transfer = std::make_unique<release_authority::PreparedTransfer>(
        KEL_TRY(release_authority::prepare(*launch.authority, bound, io_ctx::systemClock().wallMs())));
    auto* socket = KEL_TRY(ssh_pool->controlSocketFor(host));
    ssh_launch::Stage stage;
    stage.reference = transfer->reference();
    stage.target = std::string(request.name);
    stage.proof.socket = socket->path;
    stage.proof.digest = socket->digest;
    if (auto seen = socket->check(); seen.kind == ssh::control_receipt::Outcome::Kind::verified) {
      stage.proof.instance = seen.instance;
    }
    stage.options.host = host;
    stage.options.connect_timeout = stageConnectTimeout(*ssh_pool, host);
    stage.options.mux_target =
        ssh_command::MuxOnlyTarget{resolved_ssh_target->hostname, resolved_ssh_target->user, resolved_ssh_target->port};
    stage.options.refuse_pty = true;
    stage.options.clear_forwardings = true;
    stage.remote_command = KEL_TRY(remoteStageCommand(request.name, std::nullopt));
    record.stage = std::move(stage);
  }
  // The launch owns a copy of its own, read back as a peer would (a release
  // slot is valid only together with its stage).
  auto owned = KEL_TRY(ssh_launch::fromBytes(record.document()));
  if (!host_run_target) return fail(Error::LocalBinaryNotFound);

  launch.kind = DirectAttachLaunch::Kind::ssh_pty;
  launch.spawn.command = KEL_TRY(owned.render(*host_run_target, reservation.get()));
  launch.spawn.admission = std::move(reservation);
  launch.spawn.transfer = std::move(transfer);
  if (launch.authority != nullptr) {
    launch.authority->drop();
    launch.authority = nullptr;
  }
  return launch;
}

}  // namespace kel::orchestrator
