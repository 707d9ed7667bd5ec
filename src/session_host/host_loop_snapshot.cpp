// The host's snapshot endpoint inside its loop: readers of the visible screen
// (`kel history --screen`) connect to it beside the session socket. The loop
// adds its descriptors to each poll, serves one production a turn after the
// clients, tells it when the shell drew, and closes it before the end
// sequence so no new reader arrives while the host says goodbye.
#include <poll.h>

#include "base/error.h"
#include "base/log.h"
#include "session_host/host_loop_state.h"

namespace kel::host_loop {

void Host::startSnapshotEndpoint() {
  d.snapshot_owner = nullptr;
  if (!d.cfg->snapshot_dir) return;
  auto server = std::make_unique<snapshot_server::Server>(clock);
  if (auto r = server->init(d.cfg->socket_dir, *d.cfg->snapshot_dir, d.session_name); !r) {
    log::default_log.warn("snapshot listener unavailable session={} err={}", d.session_name, errorName(r.error()));
    return;
  }
  snapshot = std::move(server);
  d.snapshot_owner = snapshot.get();
}

void Host::appendSnapshotPollFds() {
  snapshot_poll_index.reset();
  if (!snapshot) return;
  // New readers are let in only in a reader turn.
  snapshot_poll_index = poll_fds.size();
  snapshot->appendPollFds(poll_fds, reader_plan.serve);
}

void Host::maintainSnapshotEndpoint() {
  if (snapshot) snapshot->maintain(false);
}

void Host::serviceSnapshotEndpoint() {
  if (!snapshot) return;
  const bool readable = snapshot_poll_index && *snapshot_poll_index < poll_fds.size() &&
                        poll_fds[*snapshot_poll_index].fd >= 0 &&
                        (poll_fds[*snapshot_poll_index].revents & POLLIN) != 0;
  // Input delivered this turn holds readers back so the echo goes first.
  const bool open = reader_gate.narrow(input_delivered);
  snapshot->maintain(open && readable);
  if (!open) {
    using Seen = reader_turns::Pending::Seen;
    snapshot_accept_pending.update(readable ? Seen::held : reader_plan.wake_ns ? Seen::unseen : Seen::none, turn_at.monotonic_ns);
    return;
  }
  snapshot_accept_pending.since_ns.reset();
  // One bulk production a turn (a reader's history request may have taken
  // it): the reader that waited longest first.
  if (auto fd = snapshot->nextReady()) snapshot->produce(*term, *fd, production);
  snapshot->maintain(false);
}

void Host::stopSnapshotEndpoint() {
  d.snapshot_owner = nullptr;
  snapshot.reset();
}

}  // namespace kel::host_loop
