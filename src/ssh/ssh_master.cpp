// A master's health and end: the two-stage probe, the non-intrusive
// endpoint look of inventory walks, exit requests, ending a master child,
// refusing sockets whose receipt does not prove them, retirement and
// withdrawing establishment claims.
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include <fmt/format.h>

#include "base/errno_error.h"
#include "base/log.h"
#include "base/text_sanitize.h"
#include "ssh/ssh_pool.h"
#include "base/phase_timer.h"

namespace kel::ssh {
namespace {

constexpr auto log = kel::log::scoped("ssh_pool");

std::string forLog(std::string_view word) { return text_sanitize::escapeControlsForLog(word); }

std::string errnoWord(int e) {
  const char* name = ::strerrorname_np(e);
  if (!name) return std::to_string(e);
  std::string_view n(name);
  if (!n.empty() && n[0] == 'E') n.remove_prefix(1);
  return std::string(n);
}

std::string_view stageName(ProbeMasterStage s) {
  return s == ProbeMasterStage::control_check ? "control_check" : "session_probe";
}

std::string signalName(std::uint32_t sig) {
  const char* abbrev = ::sigabbrev_np(static_cast<int>(sig));
  return abbrev ? fmt::format("SIG{}", abbrev) : std::to_string(sig);
}

std::string termText(const Term& t) {
  switch (t.kind) {
    case Term::Kind::exited: return fmt::format(".{{ .exited = {} }}", t.value);
    case Term::Kind::signal: return fmt::format(".{{ .signal = {} }}", signalName(t.value));
    case Term::Kind::stopped: return fmt::format(".{{ .stopped = {} }}", signalName(t.value));
    case Term::Kind::unknown: return fmt::format(".{{ .unknown = {} }}", t.value);
  }
  return ".{ .unknown = 0 }";
}

std::uint32_t ceilSeconds(std::uint32_t ms) { return std::max<std::uint32_t>(1, (ms + 999) / 1000); }

}  // namespace

// ---- probing ------------------------------------------------------------------

namespace {

struct StageStart {
  Pool* pool;
  std::string_view host;
  std::uint32_t budget_ms;
  ProbeMasterStage stage;

  bool startWithEnv(std::span<const std::string> argv, const ssh_command::CallerEnv& env) const {
    if (pool->cancelRequested()) return false;
    std::uint32_t budget = budget_ms;
    if (pool->operation_deadline) {
      auto now = io_ctx::MonotonicMs::now();
      if (now.reached(*pool->operation_deadline)) return false;
      budget = static_cast<std::uint32_t>(std::min<std::int64_t>(budget, now.msUntil(*pool->operation_deadline)));
    }
    std::uint32_t grace = std::min<std::uint32_t>(budget, 250);
    if (pool->decline_cold_wake) budget -= grace;
    BoundedTimeoutInfo info;
    auto run = runBoundedChildDetailed(argv, env, budget, grace, &info,
                                       pool->decline_cold_wake ? ChildScope::group : ChildScope::child);
    if (run) return run->term.kind == Term::Kind::exited && run->term.value == 0;
    if (run.error() == Error::ProbeDeadline) {
      if (pool->phase_log) {
        const auto killed = info.killed_signal == BoundedKillSignal::term ? phase_timer::ProbeMasterKilledSignal::term
                                                                          : phase_timer::ProbeMasterKilledSignal::kill;
        const auto pstage = stage == ProbeMasterStage::control_check ? phase_timer::ProbeMasterStage::control_check
                                                                     : phase_timer::ProbeMasterStage::session_probe;
        if (auto e = pool->phase_log->emitProbeMasterTimeout(host, pstage, info.elapsed_ms, killed); !e) {
          log.warn("probe_master_timeout event failed err={}", e.error());
        }
      }
      log.warn("probe_master_timeout host={} stage={} elapsed_ms={} killed={}", forLog(host), stageName(stage),
               info.elapsed_ms, info.killed_signal == BoundedKillSignal::term ? "term" : "kill");
    }
    return false;
  }
};

Result<bool> startReached(MasterReach reach, ssh_command::SshCommandBuilder& b, const StageStart& starter) {
  if (reach.kind == MasterReach::Kind::claimed) {
    b.control = {ssh_command::Control::Kind::claimed, reach.socket};
    auto built = KEL_TRY(b.buildWithEnv());
    return starter.startWithEnv(built.argv, built.caller_env);
  }
  auto riding = KEL_TRY(b.buildRiding({reach.socket, ssh_command::Role::control_request}));
  KEL_TRY_VOID(ssh_command::verifyCreator(*reach.socket, riding.deadline));
  auto argv = KEL_TRY(ssh_command::renderStart(riding.words, riding.control_at, riding.words[riding.host_index],
                                               *reach.socket, riding.riding.role));
  return starter.startWithEnv(argv, riding.caller_env);
}

}  // namespace

MasterProbeState Pool::probeMasterState(std::string_view destination, MasterReach reach) {
  return probeStages(destination, reach, std::nullopt, true);
}

MasterProbeState Pool::probeStages(std::string_view destination, MasterReach reach, std::optional<bool> checked,
                                   bool session) {
  if (checked && !*checked) return MasterProbeState::dead_or_absent;
  if (!checked && reach.kind == MasterReach::Kind::claimed) {
    if (::access(reach.socket->path.c_str(), F_OK) != 0) return MasterProbeState::dead_or_absent;
  }
  const std::uint32_t kel_s = ceilSeconds(budgets.master_probe_ms);
  const std::string timeout_text = std::to_string(connectTimeoutSec(destination, kel_s));
  const std::uint32_t stage_budget = kel_s * 1000 + 2000;

  auto base = [&]() -> Result<ssh_command::SshCommandBuilder> {
    auto binding = KEL_TRY(creatorFor(destination));
    auto agent = KEL_TRY(selectedAgent());
    auto b = KEL_TRY(sshCommand(binding.image, destination, agent.agentEnv(), agent.posture()));
    b.batch_mode = true;
    b.connect_timeout = timeout_text;
    return b;
  };
  if (!checked) {
    auto b = base();
    if (!b) return MasterProbeState::dead_or_absent;
    b->control_op = ssh_command::ControlOperation::check;
    auto ok = startReached(reach, *b, {this, destination, stage_budget, ProbeMasterStage::control_check});
    if (!ok || !*ok) return MasterProbeState::dead_or_absent;
  }
  if (!session) return MasterProbeState::healthy;
  auto b = base();
  if (!b) return MasterProbeState::alive_saturated;
  b->remote_command = "true";
  b->extra_args = std::vector<std::string>{"-o", "PubkeyAuthentication=no", "-o", "PasswordAuthentication=no",
                                           "-o", "KbdInteractiveAuthentication=no", "-o",
                                           "GSSAPIAuthentication=no"};
  b->clear_forwardings = true;
  auto ok = startReached(reach, *b, {this, destination, stage_budget, ProbeMasterStage::session_probe});
  return ok && *ok ? MasterProbeState::healthy : MasterProbeState::alive_saturated;
}

Result<bool> Pool::endpointGone(std::string_view socket_path) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return fail(errno_error::fromErrno(errno,
                                       {{EACCES, Error::PermissionDenied},
                                        {EPERM, Error::PermissionDenied},
                                        {ENOMEM, Error::SystemResources},
                                        {ENOBUFS, Error::SystemResources},
                                        {ENFILE, Error::SystemFdQuotaExceeded},
                                        {EMFILE, Error::ProcessFdQuotaExceeded},
                                        {EAFNOSUPPORT, Error::AddressFamilyNotSupported},
                                        {EPROTONOSUPPORT, Error::ProtocolNotSupported}},
                                       Error::Unexpected));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail(Error::DescriptorFlagsFailed);
  sockaddr_un addr{};
  if (socket_path.size() >= sizeof addr.sun_path) return fail(Error::NameTooLong);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return false;
  // A datagram socket cannot connect to the master's stream socket: the
  // kernel's refusal tells whether a listener is bound there.
  const int e = errno;
  if (e == EAGAIN || e == EPROTOTYPE || e == EALREADY || e == EINPROGRESS) return false;
  if (e == ENOENT || e == ECONNREFUSED) return true;
  log.warn("inventory endpoint check failed sock={} errno={}", forLog(socket_path), errnoWord(e));
  return fail(Error::MasterPresenceUnknown);
}

Result<bool> Pool::inventoryMasterGone(const ControlSocket& socket) {
  auto seen = control_receipt::observe(socket.path, socket.digest);
  switch (seen.kind) {
    case control_receipt::Outcome::Kind::absent: return true;
    case control_receipt::Outcome::Kind::establishing: return fail(Error::ControlMasterAbsent);
    case control_receipt::Outcome::Kind::unverified: return fail(Error::ControlSocketUnverified);
    case control_receipt::Outcome::Kind::verified: return endpointGone(socket.path);
  }
  return fail(Error::ControlSocketUnverified);
}

// ---- exit and retirement ------------------------------------------------------

Result<void> Pool::exitMaster(std::string_view destination, MasterReach reach) {
  const std::string timeout_text = std::to_string(ceilSeconds(budgets.master_exit_ms));
  auto binding = KEL_TRY(creatorFor(destination));
  auto agent = KEL_TRY(selectedAgent());
  const auto started = io_ctx::MonotonicMs::now();
  const std::uint32_t budget = cleanupRemainingMs(budgets.master_exit_ms);
  if (budget == 0) return fail(Error::ExecTimeout);
  auto b = KEL_TRY(sshCommand(binding.image, destination, agent.agentEnv(), agent.posture()));
  if (role_ == PoolRole::private_) {
    b.mux_target = home_endpoint;
    b.purpose = home_target ? ssh_command::Purpose::home_service : ssh_command::Purpose::foreground;
  }
  b.control_op = ssh_command::ControlOperation::retire;
  b.connect_timeout = timeout_text;
  b.batch_mode = true;
  const ChildScope scope =
      role_ == PoolRole::owner || decline_cold_wake ? ChildScope::group : ChildScope::child;
  Result<RunResult> run = fail(Error::Unexpected);
  if (reach.kind == MasterReach::Kind::claimed) {
    b.control = {ssh_command::Control::Kind::claimed, reach.socket};
    auto built = KEL_TRY(b.buildWithEnv());
    run = runBoundedInScope(built.argv, built.caller_env, budget, 65536, scope);
  } else {
    auto riding = KEL_TRY(b.buildRiding({reach.socket, ssh_command::Role::control_request}));
    run = riding.start(ssh_command::BoundedStart{65536, budget, scope});
  }
  if (!run) {
    if (run.error() == Error::ExecTimeout) {
      log.warn("ssh_pool master_exit_timeout host={} sock={} elapsed_ms={}", forLog(destination),
               forLog(reach.socket->path), std::max<std::int64_t>(0, started.msUntil(io_ctx::MonotonicMs::now())));
    }
    return fail(run.error());
  }
  if (run->term.kind == Term::Kind::exited && run->term.value == 0) return {};
  log.warn("ssh_pool master_exit_failed host={} sock={} term={}", forLog(destination), forLog(reach.socket->path),
           termText(run->term));
  return fail(Error::MasterExitFailed);
}

void Pool::exitMasterBestEffort(std::string_view destination, MasterReach reach) {
  if (auto r = exitMaster(destination, reach); !r) {
    log.warn("ssh_pool master_exit_cleanup host={} err={}", forLog(destination), errorName(r.error()));
  }
}

ReapOutcome Pool::reapMasterChild(process_compat::Child& child) {
  if ((role_ == PoolRole::owner || decline_cold_wake) && !child.group_supervisor && child.spawned()) {
    ::kill(child.pgid && *child.pgid == 0 ? -child.id : child.id, SIGKILL);
  }
  return reapChildBounded(child, cleanupRemainingMs(budgets.master_kill_ms));
}

void Pool::reapMasterEntryLocked(MasterEntry& entry) {
  if (!entry.child) return;
  reapMasterChild(*entry.child);
  entry.child.reset();
}

void Pool::removeMasterEntryLocked(std::string_view destination) {
  if (auto it = masters.find(destination); it != masters.end()) masters.erase(it);
}

void Pool::refuseUnverifiedSocket(std::string_view destination, std::string_view socket_path) {
  const std::string d = forLog(destination), s = forLog(socket_path);
  std::string hint = ssh_command::exitHint(socket_path, destination);
  // The hint is quoted for the log line; the failure text carries its words.
  std::string words = hint.substr(1, hint.size() - 2);
  std::string text = fmt::format("master destination unverified host={} sock={}; leaving existing master untouched; {}",
                                 d, s, words);
  if (text.size() > kFailureTextMax) {
    text = "master destination unverified; leave the existing socket untouched and inspect its owner";
  }
  // A receipt's name that holds something else is what left the socket
  // unverified: it is named with its remedy, not the master's.
  auto refused = control_receipt::refusedReceipt(socket_path);
  if (refused) text = refused->sentence();
  {
    std::lock_guard l(failure_mutex_);
    auto keep = establish_failure_.ssh_error;
    // No ssh ran: what lies at the socket's name, or at a receipt's, is
    // this home's to clear.
    establish_failure_.record(text, FailureKind::local_file);
    establish_failure_.ssh_error = keep;
    named_failure_ = refused;
  }
  log.warn("master destination unverified host={} sock={}; leaving existing master untouched hint={}", d, s, hint);
}

void Pool::withdrawEstablishmentClaim(std::string_view socket_path) {
  std::string claim = std::string(socket_path) + ".establishing";
  if (claim.size() > kControlPathMax) return;
  if (::unlink(claim.c_str()) != 0 && errno != ENOENT) {
    log.warn("establishment claim not withdrawn sock={} err={}", forLog(socket_path),
             errorName(errno_error::fromErrno(errno_error::Family::open, errno)));
  }
}

void Pool::retireMasterLocked(std::string_view destination, std::string_view socket_path) {
  const std::string d = forLog(destination), s = forLog(socket_path);
  log.warn("retiring master host={} sock={}", d, s);
  auto record = controlSocketFor(destination);
  if (!record) {
    log.warn("retired master socket not identified host={} err={}", d, errorName(record.error()));
    return;
  }
  auto exited = exitMaster(destination, {MasterReach::Kind::claimed, *record});
  if (!exited && exited.error() == Error::ExecTimeout) {
    // A master that is our own child is ended as teardown ends one: the
    // child record proves the pid. Any other is left running.
    auto it = masters.find(destination);
    if (role_ == PoolRole::owner && it != masters.end() && it->second.child) {
      reapMasterEntryLocked(it->second);
    } else {
      log.warn("master did not answer exit host={} sock={} budget_ms={}; removing its socket, its ssh process may "
               "still be running hint=\"find it with `pgrep -af -- '-S {}'` and stop it\"",
               d, s, budgets.master_exit_ms, s);
    }
  } else if (!exited) {
    log.warn("master exit request failed host={} sock={} err={}", d, s, errorName(exited.error()));
  }
  if (::unlink(std::string(socket_path).c_str()) != 0 && errno != ENOENT) {
    log.warn("retired master socket not removed sock={} err={}", s,
             errorName(errno_error::fromErrno(errno_error::Family::open, errno)));
  }
  withdrawEstablishmentClaim(socket_path);
}

void Pool::teardownEntryLocked(std::string_view destination, MasterEntry& entry, const ControlSocket& socket) {
  if (auto r = exitMaster(destination, {MasterReach::Kind::riding, &socket}); !r) {
    log.warn("ssh_pool master_exit_cleanup host={} err={}", forLog(destination), errorName(r.error()));
  }
  reapMasterEntryLocked(entry);
  ::unlink(socket.path.c_str());
  removeMasterEntryLocked(destination);
}

}  // namespace kel::ssh
