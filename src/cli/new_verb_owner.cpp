// The process-wide owner of a minted reservation: a shell minted by `up` or
// `new` is a reservation in the daemon until an attach client materializes
// it. If this process ends before handing it to one, the exit hook releases
// it with one shell_release_unmaterialized request; a forked child, which
// inherits both the state and the hook, never does.
#include <unistd.h>

#include <cstdlib>

#include "base/env_vars.h"
#include "base/log.h"
#include "base/test_seams.h"
#include "cli/new_verb.h"
#include "cli/command.h"
#include "rpc/live_rpc.h"

namespace kel::new_verb {
namespace {

struct Pending {
  shell_rpc::MintedIdentity identity;
  bool dispatched = false;
};

struct Active {
  session_manager::SessionManager* manager = nullptr;
  std::optional<Pending> pending;
  std::int32_t process_id = 0;
};

io_ctx::Mutex owner_mutex;
std::optional<Active> active;
bool handler_registered = false;
std::int32_t registered_process_id = 0;

std::int32_t currentPid() { return static_cast<std::int32_t>(::getpid()); }

void writeStderr(std::string_view line) {
  std::string out(line);
  out += '\n';
  (void)::write(STDERR_FILENO, out.data(), out.size());
}

// Where a release that cannot be known to have happened is told.
enum class Unknown : std::uint8_t { stderr_line, log_only };

// One release attempt of the pending reservation through the manager's
// orchestrator; reports once when it cannot be known to have happened.
void releasePending(session_manager::SessionManager& sm, Pending& pending, Unknown unknown = Unknown::stderr_line) {
  auto& orch = *sm.orch;
#if defined(KEL_TEST_SEAMS)
  // Tests stop the daemon between the mint and the exit.
  if (env_vars::getTestSeam(env_vars::TestSeam::start_exit_daemon_stop)) {
    process_compat::Child stop({"/proc/self/exe", "daemon", "--stop"});
    stop.stdin_behavior = process_compat::StdIo::Ignore;
    stop.stdout_behavior = process_compat::StdIo::Ignore;
    stop.stderr_behavior = process_compat::StdIo::Ignore;
    if (stop.spawn()) (void)stop.wait();
  }
#endif
  Error cause = Error::Unexpected;
  const bool released = [&]() -> bool {
    if (pending.identity.release_token == nullptr) return true;
    const std::uint32_t budget = std::min<std::uint32_t>(sm.session_budgets.ssh.shell_rpc_ms, 60000);
    const live_rpc::Deadline deadline{io_ctx::systemClock().monotonicMs() + budget};
    auto route = orch.captureLiveRoute(deadline);
    if (!route) {
      cause = route.error();
      return false;
    }
    auto client = live_rpc::dial(*route, deadline);
    if (!client) {
      cause = client.error();
      route->release();
      return false;
    }
    if (orch.liveRouteStillInstalled(*route, deadline) != live_rpc::RouteCheck::installed) {
      cause = Error::RouteNotInstalled;
      client->close();
      route->release();
      return false;
    }
    const std::string operation = shell_rpc::generateCreateRequestId();
    auto settled = client->shellReleaseUnmaterializedWithOperation(pending.identity.backing_id,
                                                                  *pending.identity.release_token, operation);
    client->close();
    route->release();
    if (!settled) {
      cause = settled.error();
      return false;
    }
    return true;
  }();
  if (!released && unknown == Unknown::log_only) {
    log::default_log.warn("refused mint release unknown backing={} err={}",
                          command::terminalSafe(pending.identity.backing_id), errorName(cause));
  } else if (!released) {
    writeStderr("kel: cleanup pending reservation=" + command::terminalSafe(pending.identity.backing_id) +
                " cause=" + std::string(errorName(cause)) +
                "; outcome unknown, daemon sweeps unmaterialized reservations");
  }
}

}  // namespace

CliSessionOwner CliSessionOwner::claim(session_manager::SessionManager& manager) {
  const std::int32_t pid = currentPid();
  owner_mutex.lock();
  KEL_ASSERT(!active);
  KEL_ASSERT(!handler_registered || registered_process_id == pid);
  active = Active{&manager, std::nullopt, pid};
  bool install_failed = false;
  if (!handler_registered) {
    registered_process_id = pid;
    if (std::atexit(&CliSessionOwner::releaseAtProcessExit) == 0) {
      handler_registered = true;
      command::setFatalCleanup(&CliSessionOwner::releaseAtProcessExit);
    } else {
      install_failed = true;
    }
  }
  owner_mutex.unlock();
  if (install_failed) {
    if (currentPid() == pid) releaseMatching(&manager, false);
    command::fatalWithError("failed to register session exit cleanup", Error::ExitHandlerUnavailable);
  }
  return CliSessionOwner{&manager, pid};
}

void CliSessionOwner::arm(session_manager::SessionManager& manager, shell_rpc::MintedIdentity identity) {
  if (identity.release_token == nullptr) return;
  owner_mutex.lock();
  KEL_ASSERT(active && active->manager == &manager && !active->pending);
  active->pending = Pending{std::move(identity), false};
  owner_mutex.unlock();
}

void CliSessionOwner::disarm(session_manager::SessionManager& manager) {
  owner_mutex.lock();
  KEL_ASSERT(active && active->manager == &manager);
  std::optional<Pending> taken = std::move(active->pending);
  active->pending.reset();
  owner_mutex.unlock();
  // The identity is freed here, outside the lock.
  taken.reset();
}

void CliSessionOwner::releaseRefusedMint(session_manager::SessionManager& manager) {
  owner_mutex.lock();
  KEL_ASSERT(active && active->manager == &manager);
  std::optional<Pending> taken = std::move(active->pending);
  active->pending.reset();
  owner_mutex.unlock();
  if (taken) releasePending(manager, *taken, Unknown::log_only);
}

bool CliSessionOwner::wasDispatched(session_manager::SessionManager& manager) {
  owner_mutex.lock();
  const bool dispatched = active && active->manager == &manager && active->pending && active->pending->dispatched;
  owner_mutex.unlock();
  return dispatched;
}

void CliSessionOwner::markDispatched(session_manager::SessionManager& manager, std::int32_t owner_pid) {
  if (owner_pid != currentPid()) return;
  owner_mutex.lock();
  if (active && active->manager == &manager && active->pending) active->pending->dispatched = true;
  owner_mutex.unlock();
}

void CliSessionOwner::release() const {
  if (currentPid() == process_id) releaseMatching(manager, false);
}

void CliSessionOwner::handOffToExec() const {
  disarm(*manager);
  if (currentPid() == process_id) releaseMatching(manager, false);
}

void CliSessionOwner::releaseAtProcessExit() {
  owner_mutex.lock();
  const bool ours = registered_process_id == currentPid();
  owner_mutex.unlock();
  if (ours) releaseMatching(nullptr, true);
}

void CliSessionOwner::releaseMatching(session_manager::SessionManager* expected, bool failed) {
  owner_mutex.lock();
  if (!active || (expected != nullptr && expected != active->manager)) {
    owner_mutex.unlock();
    return;
  }
  Active taken = std::move(*active);
  active.reset();
  owner_mutex.unlock();

  session_manager::SessionManager& sm = *taken.manager;
  if (taken.pending) {
    KEL_ASSERT(failed);
    if (!taken.pending->dispatched) releasePending(sm, *taken.pending);
    taken.pending.reset();
  }
  // Nothing of the session may run while the process ends or execs: no
  // recovery starts, the admission thread is joined, the forward closes.
  sm.orch->fenceRecovery();
  sm.stopThreads();
  sm.orch->detach();
}

}  // namespace kel::new_verb
