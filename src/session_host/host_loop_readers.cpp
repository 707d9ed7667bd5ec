// Reader turns: history readers are served in a turn of their own, held back
// for about a millisecond after client input reached the shell so that the
// echo goes out before bulk replies (reader_turns.h).

#include <time.h>

#include "session_host/host_loop_state.h"

namespace kel::host_loop {

void Host::planReaderTurn(std::uint64_t now_ns) {
  std::optional<std::uint64_t> oldest;
  auto consider = [&](std::optional<std::uint64_t> since) {
    if (since && (!oldest || *since < *oldest)) oldest = since;
  };
  for (const auto& m : meta) {
    if (m.role == ClientRole::reader) consider(m.pending.since_ns);
  }
  if (snapshot) consider(snapshot->oldestPendingSince());
  consider(snapshot_accept_pending.since_ns);
  consider(edges_pending.since_ns);
  reader_plan = reader_schedule.plan(now_ns, oldest);
  production.available = reader_plan.serve;
}

bool Host::clientInputReady(std::size_t i) {
  if (native && !native->inputReady(i)) return false;
  return meta[i].role != ClientRole::reader || reader_plan.serve;
}

bool Host::readerTurnOpen(std::size_t i) {
  ClientLoopMeta& m = meta[i];
  const host_record::Client& c = *d.clients[i];
  const bool open = reader_gate.narrow(input_delivered);
  m.turn_reached = open;
  const bool waiting = c.read_buf.peek().has_value() || (m.polled_revents & (POLLIN | POLLERR | POLLHUP)) != 0;
  m.pending.update(reader_turns::Pending::seen(waiting, open, reader_plan.serve), turn_at.monotonic_ns);
  return open;
}

}  // namespace kel::host_loop
