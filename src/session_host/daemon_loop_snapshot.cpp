// The host's snapshot endpoint inside its loop: readers of the visible screen
// (`kel history --screen`) connect to it beside the session socket. The loop
// adds its descriptors to each poll, serves one production a turn after the
// clients, tells it when the shell drew, and closes it before the end
// sequence so no new reader arrives while the host says goodbye.
#include "base/error.h"
#include "base/log.h"
#include "session_host/daemon_loop_state.h"

namespace kel::daemon_loop {

void Host::startSnapshotEndpoint() {
  d.snapshot_owner = nullptr;
  if (!d.cfg->snapshot_dir) return;
  auto server = std::make_unique<snapshot_server::Server>();
  if (auto r = server->init(d.cfg->socket_dir, *d.cfg->snapshot_dir, d.session_name); !r) {
    log::default_log.warn("snapshot listener unavailable session={} err={}", d.session_name, errorName(r.error()));
    return;
  }
  snapshot = std::move(server);
  d.snapshot_owner = snapshot.get();
}

void Host::appendSnapshotPollFds() {
  if (snapshot) snapshot->appendPollFds(poll_fds, true);
}

void Host::serviceSnapshotEndpoint() {
  if (!snapshot) return;
  snapshot->maintain(true);
  snapshot_server::Listener* l = snapshot->listener();
  if (!l) return;
  // One bulk production a turn: the reader that waited longest first.
  const snapshot_server::Connection* next = nullptr;
  for (const auto& c : l->connections) {
    if (!c || !c->ready_since_ns) continue;
    if (!next || c->last_served_ns < next->last_served_ns ||
        (c->last_served_ns == next->last_served_ns && c->fd.handle() < next->fd.handle())) {
      next = &*c;
    }
  }
  if (next) {
    snapshot_server::ProductionPermit permit;
    snapshot->produce(*term, next->fd.handle(), permit);
    snapshot->maintain(false);
  }
}

void Host::stopSnapshotEndpoint() {
  d.snapshot_owner = nullptr;
  snapshot.reset();
}

}  // namespace kel::daemon_loop
