// Reader turns: history readers are served in a turn of their own, held back
// for about a millisecond after client input reached the shell so that the
// echo goes out before bulk replies (reader_turns.h).

#include <time.h>

#include "session_host/daemon_loop_state.h"

namespace kel::daemon_loop {

namespace {

std::uint64_t nowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace

void Host::planReaderTurn() {
  std::optional<std::uint64_t> oldest;
  for (const auto& m : meta) {
    if (m.role != ClientRole::reader) continue;
    if (m.pending.since_ns && (!oldest || *m.pending.since_ns < *oldest)) oldest = m.pending.since_ns;
  }
  reader_plan = reader_schedule.plan(nowNs(), oldest);
}

bool Host::readerTurnOpen(std::size_t i) {
  ClientLoopMeta& m = meta[i];
  const loop::Client& c = *d.clients[i];
  const bool open = reader_gate.narrow(input_delivered);
  const bool waiting = c.read_buf.peek().has_value() || (m.polled_revents & (POLLIN | POLLERR | POLLHUP)) != 0;
  m.pending.update(reader_turns::Pending::seen(waiting, open, reader_plan.serve), turn_ns);
  return open;
}

}  // namespace kel::daemon_loop
