// Running a decoded prepared launch: the ticket and internal variables,
// the hold deadline, the creator proven again (file and owner service), the
// master named by the record's proof, the child's agent environment, the
// final `ssh` words, and the exec that replaces this process.
//
// Not built yet: the admission and evidence exchanges with the agent gate
// (roles that carry a locator are refused once their ticket has been
// checked), the upload status acknowledgement of image uploads, and release
// staging before the main command (a record with a stage is refused).
#include <unistd.h>

#include <cstdlib>

#include "base/env_vars.h"
#include "base/errno_error.h"
#include "base/io_ctx.h"
#include "ssh/ssh_launch.h"
#include "ssh/ssh_owner_client.h"
#include "ssh/ssh_pool.h"

namespace kel::ssh_launch {
namespace {

bool isTicket(std::string_view v) {
  if (v.size() != 16) return false;
  for (char c : v) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return v != "0000000000000000";
}

io_ctx::MonotonicMs monotonicFromWall(std::int64_t wall_ms) {
  const std::int64_t left = wall_ms - io_ctx::milliTimestamp();
  return io_ctx::MonotonicMs::now().plus(left);
}

Result<ssh::ControlSocket> socketOf(const Proof& proof, const ssh_executable::Binding& creator) {
  auto s = KEL_TRY(ssh::ControlSocket::mint(proof.socket, proof.digest));
  s.creator = creator;
  return s;
}

}  // namespace

Result<void> requireSocket(const Proof& proof) {
  auto s = KEL_TRY(ssh::ControlSocket::mint(proof.socket, proof.digest));
  auto seen = s.check();
  switch (seen.kind) {
    case ssh::control_receipt::Outcome::Kind::absent:
    case ssh::control_receipt::Outcome::Kind::establishing: return fail(Error::ControlMasterAbsent);
    case ssh::control_receipt::Outcome::Kind::unverified: return fail(Error::ControlSocketUnverified);
    case ssh::control_receipt::Outcome::Kind::verified:
      if (proof.instance && *proof.instance != seen.instance) return fail(Error::ControlSocketUnverified);
      return {};
  }
  return fail(Error::ControlSocketUnverified);
}

Result<void> verifyUntil(const PreparedSshLaunch& record, io_ctx::MonotonicMs hold) {
  auto now = io_ctx::MonotonicMs::now();
  if (now.reached(hold)) return fail(Error::PreparedLaunchAdmissionRefused);
  KEL_TRY_VOID(record.creator.image.check());
  auto until = io_ctx::MonotonicMs::min(hold, now.plus(1000));
  auto client = KEL_TRY(ssh_owner_client::Client::connectWithSelection(record.home, until.value()));
  const std::int64_t stated_wall = io_ctx::milliTimestamp() + io_ctx::MonotonicMs::now().msUntil(hold);
  KEL_TRY_VOID(client.verifyCreator(record.creator, until.value(), stated_wall));
  return record.creator.image.check();
}

Result<void> setStart(io_ctx::EnvMap& environment, std::optional<std::uint64_t> ticket) {
  environment.erase(std::string(env_vars::name(env_vars::Var::KEL_INTERNAL_SSH_START_V1)));
  environment.erase(std::string(env_vars::name(env_vars::Var::KEL_INTERNAL_UPLOAD_STATUS_V1)));
  if (ticket) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(*ticket));
    environment[std::string(env_vars::name(env_vars::Var::KEL_INTERNAL_SSH_START_V1))] = hex;
  }
  return {};
}

Result<void> execute(const Decoded& decoded) {
  const PreparedSshLaunch& record = decoded.parsed;
  const bool agents_disabled = agent_selection::postureFromAgentVar(env_vars::get(env_vars::Var::KEL_AGENT)) ==
                               agent_selection::Posture::opted_out;
  const auto locator = record.locator();
  std::optional<std::string> ticket;
  if (locator) {
    auto v = env_vars::get(env_vars::Var::KEL_INTERNAL_SSH_START_V1);
    if (!v || !isTicket(*v)) return fail(Error::PreparedLaunchAdmissionRefused);
    ticket = std::string(*v);
  }
  std::optional<std::string> upload_status;
  if (record.role.kind == Role::Kind::image_upload) {
    auto v = env_vars::get(env_vars::Var::KEL_INTERNAL_UPLOAD_STATUS_V1);
    if (!v) return fail(Error::InvalidUploadStatus);
    upload_status = std::string(*v);
  }
  const std::string_view internal[] = {env_vars::name(env_vars::Var::KEL_INTERNAL_SSH_START_V1),
                                       env_vars::name(env_vars::Var::KEL_INTERNAL_UPLOAD_STATUS_V1)};
  KEL_TRY_VOID(io_ctx::dropEnvironNames(internal));

  const auto budgets = ssh_budgets::loadFromEnv();
  const std::int64_t backstop_wall = io_ctx::milliTimestamp() + budgets.auth_backstop_ms;
  io_ctx::MonotonicMs hold = monotonicFromWall(backstop_wall);
  auto checkHold = [&]() -> Result<void> {
    if (io_ctx::MonotonicMs::now().reached(hold)) return fail(Error::PreparedLaunchAdmissionRefused);
    return {};
  };
  // Admitted roles need the gate's admission and evidence, which this
  // build does not exchange yet: nothing runs without them.
  if (locator) return fail(Error::PreparedLaunchAdmissionRefused);
  if (record.stage) return fail(Error::ReleaseTransferStageRefused);

  KEL_TRY_VOID(checkHold());
  KEL_TRY_VOID(verifyUntil(record, hold));

  auto env = KEL_TRY(io_ctx::getEnvMap());
  const std::string auth_sock(env_vars::name(env_vars::Var::SSH_AUTH_SOCK));
  if (agents_disabled) {
    env.erase(auth_sock);
  } else {
    switch (record.agent.kind) {
      case ssh_command::AgentEnv::Kind::inherit: break;
      case ssh_command::AgentEnv::Kind::set: env[auth_sock] = record.agent.path; break;
      case ssh_command::AgentEnv::Kind::remove: env.erase(auth_sock); break;
    }
  }

  std::string remote = record.remote.kind == Remote::Kind::complete
                           ? record.remote.complete
                           : record.remote.prefix + std::string(32, '0') + record.remote.suffix;
  if (record.remote.kind == Remote::Kind::release_slot) return fail(Error::ReleaseTransferStageRefused);

  ssh_command::SshCommandBuilder b;
  b.executable = record.creator.image;
  b.host = record.options.host;
  b.ssh_config = record.options.ssh_config;
  b.connect_timeout = record.options.connect_timeout;
  b.session_log_path = record.options.session_log_path;
  b.mux_target = record.options.mux_target;
  b.refuse_pty = record.options.refuse_pty;
  b.clear_forwardings = record.options.clear_forwardings;
  b.allocate_pty = record.options.allocate_pty;
  b.forward_agent = record.options.forward_agent;
  b.key_only_auth = record.options.key_only_auth;
  b.remote_command = remote;
  b.invocation = ssh_command::Invocation::final_exec;
  b.purpose = ssh_command::Purpose::foreground;
  b.agent_env = ssh_command::AgentEnv::inherited();
  b.agent_posture = agents_disabled ? agent_selection::Posture::opted_out : agent_selection::Posture::ordinary;

  std::vector<std::string> words;
  if (record.role.kind == Role::Kind::independent_pty) {
    auto built = KEL_TRY(b.buildWithEnv());
    words = std::move(built.argv);
  } else {
    const ssh_command::Role riding_role = record.role.kind == Role::Kind::control_request
                                              ? ssh_command::Role::control_request
                                          : record.role.kind == Role::Kind::riding_session
                                              ? ssh_command::Role::session
                                              : ssh_command::Role::mux_only;
    auto socket = KEL_TRY(socketOf(record.role.proof, record.creator));
    auto riding = KEL_TRY(b.buildRiding({&socket, riding_role}));
    riding.deadline = hold.value();
    words = KEL_TRY(riding.start(ssh_command::CopyStarter{}));
  }
  if (words.empty()) return fail(Error::InvalidPreparedSshLaunch);

  KEL_TRY_VOID(checkHold());
  KEL_TRY_VOID(verifyUntil(record, hold));

  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> block;
  block.reserve(env.size());
  for (auto& [k, v] : env) block.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : block) envp.push_back(e.data());
  envp.push_back(nullptr);

  KEL_TRY_VOID(checkHold());
  ::execve(argv[0], argv.data(), envp.data());
  return fail(errno_error::fromErrno(errno_error::Family::exec, errno));
}

VerbFailure runVerb(std::span<const std::string_view> chunks, std::optional<std::string_view> view) {
  auto decoded = decode(chunks, view);
  if (!decoded) return {VerbFailure::Stage::refused, decoded.error()};
  auto ran = execute(*decoded);
  return {VerbFailure::Stage::ran_nothing, ran ? Error::Unexpected : ran.error()};
}

}  // namespace kel::ssh_launch
