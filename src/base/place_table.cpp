// The longest-silent rule of bounded connection tables (see place_table.h).
#include "base/place_table.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/posix_compat.h"

namespace kel::place_table {

bool holdsUnread(int fd) {
  int n = 0;
  return fd >= 0 && ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

Admission admit(std::span<const Place> places, std::size_t held, std::size_t limit, std::int64_t now_ms,
                std::int64_t floor_ms, bool (*unread)(int fd)) {
  if (held < limit) return Admission{};
  // Asked only at a full table: the silent places, a returned process's
  // first, each kind longest silent first.
  std::vector<std::size_t> silent;
  silent.reserve(places.size());
  for (std::size_t i = 0; i < places.size(); ++i)
    if (!places[i].speaks) silent.push_back(i);
  std::stable_sort(silent.begin(), silent.end(), [&](std::size_t a, std::size_t b) {
    if (places[a].returned != places[b].returned) return places[a].returned;
    return places[a].heard_ms < places[b].heard_ms;
  });
  // The first past its floor goes (a returned process's place has none),
  // unless its socket holds bytes not yet read (a peer that spoke); none
  // past it: the newcomer waits for the first to reach it.
  std::optional<std::int64_t> wait_ms;
  for (std::size_t i : silent) {
    const std::int64_t short_by = places[i].returned ? 0 : places[i].heard_ms + floor_ms - now_ms;
    if (short_by > 0) {
      if (!wait_ms || short_by < *wait_ms) wait_ms = short_by;
      continue;
    }
    if (!unread(places[i].fd)) return Admission{Admission::Kind::evict, i, 0};
  }
  if (wait_ms) return Admission{Admission::Kind::wait, 0, *wait_ms};
  return Admission{Admission::Kind::refuse, 0, 0};
}

pid_t Returns::holder(int fd) {
  const auto pid = posix_compat::peerPid(fd);
  return pid ? *pid : 0;
}

void Returns::gaveWay(pid_t pid) {
  if (pid == 0) return;
  if (lost_.size() >= kReturnsMax && !lost_.contains(pid)) {
    lost_.erase(std::ranges::min_element(lost_, {}, [](const auto& e) { return e.second; }));
  }
  lost_[pid] = ++serial_;
}

}  // namespace kel::place_table
