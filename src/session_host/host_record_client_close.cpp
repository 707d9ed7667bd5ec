// Dropping clients: one at a time, all at shutdown, and the poll bound that
// wakes the loop when a stalled history reader reaches its limit.
#include <unistd.h>

#include "base/assert.h"
#include "base/log.h"
#include "session_host/host_record.h"

namespace kel::host_record {

void Client::deinit() {
  if (socket_fd >= 0) ::close(socket_fd);
  socket_fd = -1;
  write_buf.release();
  env_str.reset();
}

void Record::closeClient(std::size_t index, std::int64_t now_ms) {
  KEL_ASSERT(index < clients.size());
  Client* c = clients[index].get();
  int fd = c->socket_fd;
  if (leader_client_fd && *leader_client_fd == fd) {
    log::default_log.info("unsetting leader session={} fd={}", session_name, fd);
    leader_client_fd.reset();
  }
  c->deinit();
  clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(index));
  // The count changes with every close: it rides each line, not its cause.
  client_lines.note("client disconnected", now_ms, fmt::format(" remaining={}", clients.size()));
}

void Record::writeClientLine(std::string_view cause, std::uint64_t repeated) {
  if (repeated > 0) {
    log::default_log.info("{} repeated={} within {} ms", cause, repeated, refusal_fold::kIntervalMs);
  } else {
    log::default_log.info("{}", cause);
  }
}

void Record::writeClientRefusal(std::string_view cause, std::uint64_t repeated) {
  if (repeated > 0) {
    log::default_log.warn("{} repeated={} within {} ms", cause, repeated, refusal_fold::kIntervalMs);
  } else {
    log::default_log.warn("{}", cause);
  }
}

void Record::shutdown() {
  log::default_log.info("shutting down daemon session={}", session_name);
  running = false;
  for (auto& c : clients) c->deinit();
  clients.clear();
}

int Record::historyStallTimeoutMs(std::uint64_t now) const {
  long best = -1;
  for (const auto& c : clients) {
    if (!c->history_stall_since) continue;
    std::uint64_t since = *c->history_stall_since;
    std::uint64_t waited = now > since ? (now - since) / 1000000 : 0;
    long left = waited >= history_limits.stall_ms ? 0 : static_cast<long>(history_limits.stall_ms - waited);
    if (best < 0 || left < best) best = left;
  }
  return static_cast<int>(best);
}

}  // namespace kel::host_record
