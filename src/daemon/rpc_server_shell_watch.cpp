// The server's side of the lifecycle watch: the hub's start and stop at the
// daemon's start and teardown, and method 11 on a connection worker, which
// moves the connection from the request pool to the watch streams' own
// slots for the stream's life.
#include <unistd.h>

#include "base/log.h"
#include "base/test_seams.h"
#include "daemon/rpc_server.h"

namespace kel::rpc_server {

namespace {
// Open streams at most; one more is answered "server-busy".
constexpr std::uint32_t kWatchStreamsMax = 64;

// A stream's timers; a test build may shorten the wait for a probe's answer.
watch_stream::Budgets streamBudgets() {
  watch_stream::Budgets budgets;
#if defined(KEL_TEST_SEAMS)
  if (auto v = env_vars::getTestSeamNumber(env_vars::TestSeam::watch_probe_ack_ms, 100, budgets.ack_ms - 1)) {
    budgets.ack_ms = *v;
  }
#endif
  return budgets;
}
}  // namespace

name_refusal::Refused<void> RpcServer::startLocalWatchHub() { return watch_hub_->start(watch_hub::Policy::replace_orphan); }

name_refusal::Refused<void> RpcServer::startLocalWatchHubIfAbsent() { return watch_hub_->start(watch_hub::Policy::absent_only); }

void RpcServer::maintainLocalWatchHub() {
  auto fd = watch_hub_->ensure(watch_hub::Policy::replace_orphan);
  if (fd) {
    ::close(*fd);
  } else if (fd.error() != Error::WatchHubRespawnBackoff) {
    log::scoped("rpc").warn("watch hub upkeep failed err={}", errorName(fd.error()));
  }
}

void RpcServer::handleShellWatch(int fd, std::string_view payload) {
  if (watch_active_.fetch_add(1) >= kWatchStreamsMax) {
    watch_active_.fetch_sub(1);
    (void)writeConnectionError(fd, rpc_wire::MethodId::shell_watch, Error::ServerBusy, std::nullopt);
    return;
  }
  // The request slot is free again while the stream runs; the worker's own
  // release at the end balances the one taken back here.
  pool_.release();
  watch_stream::Environment host;
  host.home = kel_home_;
  host.shutting_down = &shutting_down_;
  host.connect_hub = watch_stream::supervisedHub(watch_hub_.get());
  host.registry = &watch_streams_;
  host.reconcile = [this] { reconcileJournaledDeaths(); };
  host.retire_wake_fd = retire_wake_fd_;
  host.presentation = presentation_.get();
  host.budgets = streamBudgets();
  auto r = watch_stream::handleShellWatchStream(host, fd, payload);
  if (!r) (void)writeConnectionError(fd, rpc_wire::MethodId::shell_watch, r.error(), std::nullopt);
  {
    std::lock_guard lock(pool_.gate_mu);
    pool_.active.fetch_add(1);
  }
  watch_active_.fetch_sub(1);
}

}  // namespace kel::rpc_server
