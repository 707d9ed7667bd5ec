// The one builder of every ssh argument vector (ssh_command.h).
#include <array>

#include <fmt/format.h>

#include "base/assert.h"
#include "ssh/ssh_command.h"
#include "ssh/transport_config.h"

namespace kel::ssh_command {
namespace {

constexpr std::size_t kOptionWordMax = 128;

void option(std::vector<std::string>& out, std::string_view setting) {
  out.emplace_back("-o");
  out.emplace_back(setting);
}

}  // namespace

std::string_view operationWord(ControlOperation op) { return op == ControlOperation::check ? "check" : "exit"; }
std::string_view operationWord(ForwardOperation op) { return op == ForwardOperation::forward ? "forward" : "cancel"; }

Result<std::size_t> appendSshExecutable(std::vector<std::string>& words, const AgentEnv& agent_env,
                                        agent_selection::Posture posture,
                                        const std::optional<ssh_executable::Image>& executable) {
  const std::size_t before = words.size();
  const AgentEnv effective = posture == agent_selection::Posture::opted_out ? AgentEnv::removed() : agent_env;
  switch (effective.kind) {
    case AgentEnv::Kind::set:
      words.emplace_back("/usr/bin/env");
      words.emplace_back("SSH_AUTH_SOCK=" + effective.path);
      break;
    case AgentEnv::Kind::remove:
      words.emplace_back("/usr/bin/env");
      words.emplace_back("-u");
      words.emplace_back("SSH_AUTH_SOCK");
      break;
    case AgentEnv::Kind::inherit: break;
  }
  if (!executable) return fail(Error::OwnerUnsupported);
  KEL_TRY_VOID(executable->check());
  words.push_back(executable->path);
  return words.size() - before;
}

void ControlConnection::appendClient(std::vector<std::string>& out, std::string_view path, bool mux_only) {
  option(out, "ControlMaster=no");
  if (mux_only) {
    option(out, fmt::format("ControlPath={}", path));
  } else {
    out.emplace_back("-S");
    out.emplace_back(path);
  }
}

void ControlConnection::append(std::vector<std::string>& out) const {
  switch (kind) {
    case Kind::unpooled: break;
    case Kind::independent:
      option(out, "ControlPath=none");
      option(out, "ControlMaster=no");
      break;
    case Kind::master:
      out.emplace_back("-M");
      out.emplace_back("-S");
      out.emplace_back(path);
      break;
    case Kind::claimed: appendClient(out, path, false); break;
    case Kind::verified: appendClient(out, path, mux_only); break;
  }
}

ControlConnection SshCommandBuilder::controlConnection() const {
  if (allocate_pty) {
    KEL_ASSERT(control.kind == Control::Kind::none);
    return {ControlConnection::Kind::independent, {}, false};
  }
  switch (control.kind) {
    case Control::Kind::none: return {ControlConnection::Kind::unpooled, {}, false};
    case Control::Kind::master: return {ControlConnection::Kind::master, control.socket->path, false};
    case Control::Kind::claimed: return {ControlConnection::Kind::claimed, control.socket->path, false};
  }
  return {};
}

std::optional<std::string_view> SshCommandBuilder::operationName() const {
  if (control_op) return operationWord(*control_op);
  if (mux_command) return operationWord(*mux_command);
  return std::nullopt;
}

Result<SshCommandBuilder::Words> SshCommandBuilder::buildWords(const std::optional<ControlConnection>& control_words,
                                                               bool mux_only) const {
  using agent_selection::Posture;
  KEL_ASSERT(!(refuse_pty && allocate_pty));
  if (transport_config::destinationFault(host)) return fail(Error::UnusableDestination);
  if (control_op && mux_command) return fail(Error::ConflictingMuxOperation);
  // OpenSSH runs LocalCommand through the user's shell: the evidence path
  // is checked here rather than trusted.
  if (auth_admission && !agent_gate::isSafeTokenPath(auth_admission->evidencePath())) {
    return fail(Error::InvalidEvidencePath);
  }

  Words w;
  auto& out = w.argv;
  if (invocation == Invocation::child) {
    KEL_TRY(appendSshExecutable(out, agent_env, agent_posture, executable));
  } else {
    KEL_ASSERT(caller_env.isInherited());
    if (!executable) return fail(Error::OwnerUnsupported);
    KEL_TRY_VOID(executable->check());
    out.push_back(executable->path);
  }
  w.control_at = out.size();
  if (control_words) control_words->append(out);
  option(out, "ServerAliveInterval=3");
  option(out, "ServerAliveCountMax=2");
  if (mux_only) {
    out.emplace_back("-F");
    out.emplace_back("none");
  } else if (ssh_config) {
    out.emplace_back("-F");
    out.push_back(*ssh_config);
  }

  const bool opted_out = agent_posture == Posture::opted_out;
  const bool home_service = purpose == Purpose::home_service;
  // A session that kel does not forward the agent to withholds it even
  // where the user's ssh config forwards for the host: sshd makes the
  // forwarded socket for the whole connection, where any process of the
  // host account can reach it while the connection stands. A master or a
  // control request opens no session of its own and asks for nothing.
  const bool session = remote_command && !mux_command;
  if (opted_out || home_service) {
    out.emplace_back("-a");
    option(out, "ForwardAgent=no");
  } else if (forward_agent) {
    out.emplace_back("-A");
  } else if (mux_only) {
    out.emplace_back("-a");
  } else if (session) {
    out.emplace_back("-a");
    option(out, "ForwardAgent=no");
  }

  if (opted_out) {
    option(out, "ProxyJump=none");
    option(out, "ProxyCommand=none");
    option(out, "IdentityAgent=none");
  } else if (home_service || (forward_agent && (allocate_pty || refuse_pty))) {
    option(out, "IdentityAgent=SSH_AUTH_SOCK");
  } else if (mux_only) {
    option(out, "IdentityAgent=none");
  }

  if (mux_only) {
    if (mux_target) {
      option(out, "HostName=" + mux_target->hostname);
      option(out, "User=" + mux_target->user);
      option(out, fmt::format("Port={}", mux_target->port));
    } else {
      KEL_ASSERT(control_op == ControlOperation::retire);
    }
    for (std::string_view pair :
         {"ProxyJump=none", "ProxyCommand=none", "PubkeyAuthentication=no", "PasswordAuthentication=no",
          "KbdInteractiveAuthentication=no", "GSSAPIAuthentication=no", "HostbasedAuthentication=no",
          "IdentitiesOnly=yes", "IdentityFile=none", "NumberOfPasswordPrompts=0"}) {
      option(out, pair);
    }
  }

  if ((remote_command || no_command) && !mux_command) option(out, "RemoteCommand=none");
  if (clear_forwardings) option(out, "ClearAllForwardings=yes");
  if (control_persist) {
    constexpr std::string_view kKey = "ControlPersist=";
    if (kKey.size() + control_persist->size() > kOptionWordMax) return fail(Error::NameTooLong);
    option(out, std::string(kKey) + *control_persist);
  }
  if (foreground_master) option(out, "ForkAfterAuthentication=no");
  if (auto name = operationName()) {
    out.emplace_back("-O");
    out.emplace_back(*name);
  }
  if (local_forward) {
    out.emplace_back("-L");
    out.push_back(*local_forward);
  }
  if (allocate_pty) {
    out.emplace_back("-t");
  } else if (refuse_pty) {
    out.emplace_back("-T");
  }
  if (session_log_path) {
    option(out, "LogVerbose=clientloop.c:client_loop():*,mux.c:mux_client_request_session():*");
    out.emplace_back("-E");
    out.push_back(*session_log_path);
  }
  if (extra_args) out.insert(out.end(), extra_args->begin(), extra_args->end());
  if (auth_admission) {
    std::array<char, agent_gate::kLocalCommandOptionMax> buf;
    auto word = KEL_TRY(auth_admission->renderLocalCommandOption(buf));
    option(out, "PermitLocalCommand=yes");
    option(out, word);
  }
  if (key_only_auth && !mux_only) {
    option(out, "PasswordAuthentication=no");
    option(out, "KbdInteractiveAuthentication=no");
    option(out, "NumberOfPasswordPrompts=0");
  }
  if (batch_mode) option(out, "BatchMode=yes");
  if (connect_timeout) option(out, "ConnectTimeout=" + *connect_timeout);
  // A master binds the Unix-socket RPC tunnels of its destination: private
  // to us, and replacing a stale socket file left by an earlier master.
  if (control_words && control_words->kind == ControlConnection::Kind::master) {
    option(out, "StreamLocalBindMask=0177");
    option(out, "StreamLocalBindUnlink=yes");
  }
  if (no_command && !mux_command) out.emplace_back("-N");
  out.emplace_back("--");
  w.host_index = out.size();
  out.push_back(host);
  if (remote_command && !mux_command) out.push_back(*remote_command);
  return w;
}

Result<BuiltCommand> SshCommandBuilder::buildWithEnv() const {
  if (mux_command) return fail(Error::MissingControlSocket);
  auto w = KEL_TRY(buildWords(controlConnection(), false));
  return BuiltCommand{std::move(w.argv), caller_env};
}

Result<RidingCommand> SshCommandBuilder::buildRiding(Riding riding) const {
  KEL_ASSERT(control.kind == Control::Kind::none && !allocate_pty);
  KEL_ASSERT(!(control_op || mux_command) || riding.role == Role::control_request);
  const bool retire = control_op == ControlOperation::retire;
  const bool mux_only = riding.role == Role::mux_only ||
                        (riding.role == Role::control_request && (purpose == Purpose::home_service || retire));
  if (mux_only && !mux_target && !retire) return fail(Error::MissingMuxTarget);
  SshCommandBuilder copy = *this;
  if (riding.socket && riding.socket->creator) copy.executable = riding.socket->creator->image;
  auto w = KEL_TRY(copy.buildWords(std::nullopt, mux_only));
  RidingCommand rc;
  rc.words = std::move(w.argv);
  rc.control_at = w.control_at;
  rc.host_index = w.host_index;
  rc.riding = riding;
  rc.caller_env = caller_env;
  return rc;
}

}  // namespace kel::ssh_command
