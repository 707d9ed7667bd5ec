// The RPC tunnel of an orchestrator: installing it with its watcher thread,
// recording its death, the lock-free health snapshot, and teardown.
//
// A tunnel carried by a child process (pid >= 1) is watched by a waiter that
// polls the child's pidfd; a proven forward the ControlMaster holds (pid 0)
// by a probe watchdog that connects to its socket every tunnel_probe_ms and
// asks the master `-O check` about every 30 s. The forward is cancelled at
// shutdown, or left to the reaper by its cleanup ticket when the
// cancellation cannot run.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "base/log.h"
#include "base/thread_start.h"
#include "remote/orchestrator.h"
#include "ssh/mux_forward_cleanup.h"

namespace kel::orchestrator {
namespace {

constexpr int kWaiterPollMs = 100;

}  // namespace

std::string tunnelExitText(std::optional<std::uint32_t> wait_status) {
  if (!wait_status) return "unknown";
  const std::uint32_t s = *wait_status;
  if ((s & 0x7f) == 0) return "exited_" + std::to_string((s >> 8) & 0xff);
  const std::uint32_t low = s & 0xffff;
  if (low >= 1 && low <= 255) {
    switch (s & 0x7f) {
      case 1: return "signal_HUP";
      case 2: return "signal_INT";
      case 3: return "signal_QUIT";
      case 9: return "signal_KILL";
      case 13: return "signal_PIPE";
      case 15: return "signal_TERM";
      default: return "signal_UNKNOWN";
    }
  }
  return "unknown";
}

void SessionOrchestrator::refreshHealthSnapshot() {
  health_mutex.lock();
  const bool alive = rpc_health.alive && rpc_tunnel != nullptr;
  const std::uint64_t packed = packHealth(alive, rpc_tunnel ? rpc_tunnel->local_port : 0, rpc_health.died_at_ms);
  health_mutex.unlock();
  rpc_health_snapshot.store(packed, std::memory_order_release);
}

#if defined(KEL_TEST_SEAMS)
TunnelHealth SessionOrchestrator::healthCopy() {
  health_mutex.lock();
  TunnelHealth copy = rpc_health;
  health_mutex.unlock();
  return copy;
}
#endif

void SessionOrchestrator::recordTunnelDeathLocked(std::int32_t pid, std::string exit_status, bool expected_shutdown) {
  health_mutex.lock();
  if (!expected_shutdown && !rpc_health.alive) {
    health_mutex.unlock();
    return;
  }
  rpc_health.alive = false;
  rpc_health.died_at_ms = io_ctx::systemClock().wallMs();
  rpc_health.last_exit_status = exit_status;
  health_mutex.unlock();
  if (!expected_shutdown && phase_log != nullptr) {
    (void)phase_log->emitTunnelDied(exit_status, host, pid, 0,
                                    pid <= 0 ? phase_timer::TunnelOwner::control_master
                                             : phase_timer::TunnelOwner::child);
  }
  refreshHealthSnapshot();
}

Result<void> SessionOrchestrator::installTunnelLocked(std::int32_t pid, std::string socket_path) {
  auto tunnel = std::make_unique<Tunnel>();
  tunnel->pid = pid;
  tunnel->socket_path = std::move(socket_path);
  return installTunnelLocked(std::move(tunnel));
}

bool SessionOrchestrator::controlMasterAlive(const std::optional<tunnel::MuxTarget>& forward_target) {
  // The forward's own target, else one made from the pool now.
  std::optional<tunnel::MuxTarget> made;
  if (!forward_target) {
    auto target = tunnel::muxTargetFor(*ssh_pool, host);
    if (!target) return false;
    made = std::move(*target);
  }
  const std::uint32_t budget = ssh_pool->budgets.master_probe_ms;
  return tunnel::masterProcessPid(forward_target ? *forward_target : *made, budget, budget, nullptr).has_value();
}

void SessionOrchestrator::markProbeTunnelDead(const Tunnel* t, std::string_view status) {
  recovery_mutex.lock();
  if (rpc_tunnel.get() == t && t->pid == 0 && !t->expected_shutdown.load()) {
    recordTunnelDeathLocked(0, std::string(status), false);
  }
  recovery_mutex.unlock();
}

void SessionOrchestrator::runProbeWatchdog(Tunnel* t) {
  // Whether `t` is still the installed, live, master-held tunnel.
  auto current = [&] { return rpc_tunnel.get() == t && t->pid == 0 && !t->expected_shutdown.load(); };
  for (;;) {
    recovery_mutex.lock();
    if (!current()) break;
    const std::string socket = t->socket_path;
    std::optional<tunnel::MuxTarget> target;
    if (t->mux_forward) {
      const tunnel::MuxTarget& f = t->mux_forward->target;
      target = tunnel::MuxTarget{f.host, f.ssh_config, f.control_socket.dupe(), f.base};
    }
    recovery_mutex.unlock();
    if (!mux_forward_cleanup::socketAnswers(socket)) {
      const bool master = controlMasterAlive(target);
      markProbeTunnelDead(t, master ? "probe_tcp_listener_gone" : "probe_control_master_gone");
      recovery_mutex.lock();
      break;
    }
    recovery_mutex.lock();
    if (!current() || t->socket_path != socket) break;
    bool ask_master = false;
    if (tunnel_probe_ms != 0) {
      const std::uint32_t ticks = t->control_master_probe_ticks.load();
      if (ticks != UINT32_MAX) t->control_master_probe_ticks.store(ticks + 1);
      const std::uint32_t limit = std::clamp<std::uint32_t>((tunnel_probe_ms / 2 + 30000) / tunnel_probe_ms, 1, 15);
      if (t->control_master_probe_ticks.load() >= limit) {
        t->control_master_probe_ticks.store(0);
        ask_master = true;
      }
    }
    recovery_mutex.unlock();
    if (ask_master && !controlMasterAlive(target)) {
      markProbeTunnelDead(t, "probe_control_master_gone");
      recovery_mutex.lock();
      break;
    }
    const std::uint64_t wait_ms = std::max<std::uint32_t>(tunnel_probe_ms, 1);
    if (t->stop_event.timedWait(wait_ms * 1000000)) {
      recovery_mutex.lock();
      break;
    }
  }
  t->done_event.set();
  recovery_mutex.unlock();
}

void SessionOrchestrator::discardTunnelLocked(Tunnel& tunnel) {
  std::optional<tunnel::MuxLocalForward> forward = std::move(tunnel.mux_forward);
  tunnel.mux_forward.reset();
  tunnel.expected_shutdown.store(true);
  tunnel.stop_event.set();
  if (tunnel.pid >= 1) ::kill(tunnel.pid, SIGTERM);
  tunnel.pid = 0;  // signalled once; nothing watches it
  if (forward) {
    // An `ssh -O cancel` round trip: not under the lock.
    recovery_mutex.unlock();
    forward->cancel();
    recovery_mutex.lock();
  }
}

Result<void> SessionOrchestrator::installTunnelLocked(std::unique_ptr<Tunnel> offered) {
  if (rpc_tunnel) {
    // The offered tunnel is disposed of; the installed one stays.
    discardTunnelLocked(*offered);
    offered.reset();
    return fail(Error::TunnelAlreadyInstalled);
  }
  const std::int32_t pid = offered->pid;
  Tunnel* t = offered.get();
  rpc_tunnel = std::move(offered);
  Result<thread_start::Thread> watcher = fail(Error::Unexpected);
  int pidfd = -1;
  if (pid <= 0) {
    watcher = thread_start::Thread::start([this, t] { runProbeWatchdog(t); });
  } else {
    pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    watcher = thread_start::Thread::start([this, t, pid, pidfd] {
      std::optional<std::uint32_t> status;
      for (;;) {
        if (pidfd >= 0) {
          pollfd p{pidfd, POLLIN, 0};
          int rc = ::poll(&p, 1, kWaiterPollMs);
          if (rc < 0 && errno != EINTR) break;
          if (rc <= 0) continue;
        }
        int raw = 0;
        pid_t got = ::waitpid(pid, &raw, pidfd >= 0 ? WNOHANG : 0);
        if (got == pid) {
          status = static_cast<std::uint32_t>(raw);
          break;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
      }
      if (pidfd >= 0) ::close(pidfd);
      recovery_mutex.lock();
      t->reaped.store(true);
      const bool expected = rpc_tunnel.get() != t || t->expected_shutdown.load();
      recordTunnelDeathLocked(pid, tunnelExitText(status), expected);
      t->done_event.set();
      recovery_mutex.unlock();
    });
  }
  if (!watcher) {
    // Nothing watches the tunnel: it is taken back and disposed of.
    if (pidfd >= 0) ::close(pidfd);
    std::unique_ptr<Tunnel> back = std::move(rpc_tunnel);
    discardTunnelLocked(*back);
    back.reset();
    return fail(watcher.error());
  }
  rpc_watchdog = std::move(*watcher);
  health_mutex.lock();
  rpc_health = TunnelHealth{0, std::nullopt, true};
  health_mutex.unlock();
  refreshHealthSnapshot();
  if (phase_log != nullptr) {
    (void)phase_log->emitTunnelStarted(host, pid, 0,
                                       pid <= 0 ? phase_timer::TunnelOwner::control_master
                                                : phase_timer::TunnelOwner::child);
  }
  return {};
}

void SessionOrchestrator::shutdownTunnelLocked() {
  health_mutex.lock();
  rpc_health.alive = false;
  health_mutex.unlock();
  refreshHealthSnapshot();
  thread_start::Thread watcher = std::move(rpc_watchdog);
  Tunnel* t = rpc_tunnel.get();
  std::int32_t pid = 0;
  std::optional<tunnel::MuxLocalForward> forward;
  if (t != nullptr) {
    pid = t->pid;
    forward = std::move(t->mux_forward);
    t->mux_forward.reset();
    t->expected_shutdown.store(true);
    t->stop_event.set();
    if (pid >= 1 && !t->reaped.load()) ::kill(pid, SIGTERM);
  }
  recovery_mutex.unlock();
  // The master's forward goes with the tunnel (or waits for the reaper).
  if (forward) forward->cancel();
  forward.reset();
  if (watcher.joinable()) {
    if (pid >= 1 && t != nullptr) {
      if (!t->done_event.timedWait(static_cast<std::uint64_t>(tunnel_shutdown_ms) * 1000000)) ::kill(pid, SIGKILL);
    }
    watcher.join();
  }
  recovery_mutex.lock();
  if (rpc_tunnel) rpc_tunnel->pid = 0;  // reaped above: its deinit signals nothing
  rpc_tunnel.reset();
  refreshHealthSnapshot();
}

void SessionOrchestrator::detach() {
  recovery_mutex.lock();
  if (rpc_client) rpc_client->close();
  rpc_client.reset();
  shutdownTunnelLocked();
  recovery_mutex.unlock();
}

}  // namespace kel::orchestrator
