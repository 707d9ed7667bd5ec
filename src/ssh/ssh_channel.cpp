// Remote execs over a destination's master: the per-destination session
// channel lock shared by every process of a home, the command line that
// rides the master with the remote wrapper, and the pool's preset builder.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/hex.h"
#include "base/name_refusal.h"
#include "base/posix_compat.h"
#include "base/private_file.h"
#include "ssh/ssh_pool.h"

namespace kel::ssh {

name_refusal::Refused<LockGuard> acquireChannelGate(std::string_view path, io_ctx::MonotonicMs deadline) {
  if (io_ctx::MonotonicMs::now().reached(deadline)) return fail(Error::ChannelLockTimeout);
  const std::string named(path);
  auto opened = private_file::openOwnedAt(AT_FDCWD, named.c_str(), O_RDWR | O_CREAT);
  if (!opened) return fail(name_refusal::at(named, opened.error()));
  const int fd = *opened;
  LockGuard guard(fd);
  for (;;) {
    auto r = posix_compat::flock(fd, LOCK_EX | LOCK_NB);
    if (r) return guard;
    if (r.error() != Error::WouldBlock) return fail(r.error());
    auto now = io_ctx::MonotonicMs::now();
    if (now.reached(deadline)) return fail(Error::ChannelLockTimeout);
    io_ctx::sleepMs(static_cast<std::uint64_t>(std::min<std::int64_t>(20, now.msUntil(deadline))));
  }
}

Result<std::string> Pool::controlChannelLockPath(std::string_view host) {
  auto found = KEL_TRY(lookupConnectionIdentity(host));
  // Beside the pool's own sockets: a private pool's home has no ssh/o2.
  std::string path = masterDirectory() + "/";
  hex::appendLower(path, found.digest.data(), 8);
  path += ".channel.lock";
  if (path.size() > kControlPathMax) return fail(Error::BufferTooSmall);
  return path;
}

name_refusal::Refused<LockGuard> Pool::lockSessionChannel(std::string_view host) {
  KEL_TRY_VOID(ensureSshDir());
  auto path = KEL_TRY(controlChannelLockPath(host));
  return acquireChannelGate(path, operationDeadline(budgets.channel_lock_ms));
}

name_refusal::Refused<Pool::SessionChannel> Pool::openSessionChannel(std::string_view host) {
  auto* socket = KEL_TRY(controlSocketFor(host));
  if (cancelRequested() || (operation_deadline && io_ctx::MonotonicMs::now().reached(*operation_deadline))) {
    return fail(Error::ExecTimeout);
  }
  KEL_TRY_VOID(ensureSshDir());
  auto path = KEL_TRY(controlChannelLockPath(host));
  auto guard = KEL_TRY(acquireChannelGate(path, operationDeadline(budgets.channel_lock_ms)));
  return SessionChannel(*this, std::string(host), *socket, std::move(guard));
}

Result<RunResult> Pool::SessionChannel::exec(std::string_view command, const ExecOptions& options) {
  auto encoded = KEL_TRY(EncodedRemoteCommand::init(command));
  auto riding = KEL_TRY(pool_->buildMasterExecCommand(host_, *socket_, kRemoteExecWrapper, ExecPty::refuse));
  std::uint32_t timeout = options.timeout_ms.value_or(pool_->budgets.exec_default_ms);
  if (pool_->decline_cold_wake) timeout = std::min(timeout, pool_->budgets.master_establish_ms);
  if (pool_->cancelRequested()) return fail(Error::ExecTimeout);
  if (pool_->operation_deadline) {
    auto now = io_ctx::MonotonicMs::now();
    if (now.reached(*pool_->operation_deadline)) return fail(Error::ExecTimeout);
    timeout = static_cast<std::uint32_t>(std::min<std::int64_t>(timeout, now.msUntil(*pool_->operation_deadline)));
  }
  return riding.start(ssh_command::ObservedStart{options.max_output_bytes, encoded.bytes, timeout});
}

name_refusal::Refused<RunResult> Pool::exec(std::string_view host, std::string_view command,
                                            const ExecOptions& options) {
  auto channel = KEL_TRY(openSessionChannel(host));
  return channel.exec(command, options);
}

Result<RunResult> Pool::execRaw(std::string_view host, std::string_view command, const ExecOptions& options) {
  auto* socket = KEL_TRY(controlSocketFor(host));
  if (cancelRequested() || (operation_deadline && io_ctx::MonotonicMs::now().reached(*operation_deadline))) {
    return fail(Error::ExecTimeout);
  }
  auto guard = KEL_TRY_DROP_PATH(lockSessionChannel(host));
  SessionChannel channel(*this, std::string(host), *socket, std::move(guard));
  return channel.exec(command, options);
}

Result<ssh_command::RidingCommand> Pool::buildMasterExecCommand(std::string_view host, const ControlSocket& socket,
                                                                std::string_view command, ExecPty pty) {
  const std::uint32_t establish = budgets.master_establish_ms;
  const std::uint32_t kel_s = establish < 2000 ? 1 : establish / 1000 - 1;
  const std::uint32_t seconds = ssh_budgets::honorUserConnectTimeout(kel_s, userConnectTimeoutSec(host));
  auto binding = KEL_TRY(creatorFor(host));
  auto agent = KEL_TRY(selectedAgent());
  auto b = KEL_TRY(sshCommand(binding.image, host, agent.agentEnv(), agent.posture()));
  b.control = {};
  b.connect_timeout = std::to_string(seconds);
  b.remote_command = std::string(command);
  b.refuse_pty = pty == ExecPty::refuse;
  b.clear_forwardings = true;
  return b.buildRiding({&socket, ssh_command::Role::session});
}

Result<ssh_command::SshCommandBuilder> Pool::sshCommand(const ssh_executable::Image& executable,
                                                        std::string_view host,
                                                        const ssh_command::AgentEnv& agent_env,
                                                        agent_selection::Posture posture) {
  ssh_command::SshCommandBuilder b;
  b.executable = executable;
  b.host = std::string(host);
  b.agent_env = agent_env;
  b.agent_posture = posture;
  b.ssh_config = ssh_config;
  b.caller_env = KEL_TRY(childCallerEnv());
  if (role_ != PoolRole::private_) {
    b.mux_target = home_endpoint;
    b.purpose = home_target ? ssh_command::Purpose::home_service : ssh_command::Purpose::foreground;
  }
  return b;
}

}  // namespace kel::ssh
