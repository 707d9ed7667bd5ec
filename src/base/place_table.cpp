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

namespace {

// Whether place `a` gives way before place `b`: a returned process's first,
// each kind the longest silent first, the earlier listed first.
bool before(std::span<const Place> places, std::size_t a, std::size_t b) {
  if (places[a].returned != places[b].returned) return places[a].returned;
  if (places[a].heard_ms != places[b].heard_ms) return places[a].heard_ms < places[b].heard_ms;
  return a < b;
}

}  // namespace

Admission admit(std::span<const Place> places, std::size_t held, std::size_t limit, std::int64_t now_ms,
                std::int64_t floor_ms, bool (*unread)(int fd)) {
  if (held < limit) return Admission{};
  // Asked for every newcomer a flood brings: one walk finds the first
  // silent place past its floor (a returned process's place has none) in
  // the order they give way, and the shortest wait for one that is not
  // past it yet.
  std::optional<std::int64_t> wait_ms;
  std::optional<std::size_t> first;
  for (std::size_t i = 0; i < places.size(); ++i) {
    if (places[i].speaks) continue;
    const std::int64_t short_by = places[i].returned ? 0 : places[i].heard_ms + floor_ms - now_ms;
    if (short_by > 0) {
      if (!wait_ms || short_by < *wait_ms) wait_ms = short_by;
      continue;
    }
    if (!first || before(places, i, *first)) first = i;
  }
  // It goes unless its socket holds bytes not yet read (a peer that spoke);
  // then the next in order is looked at, and so on.
  if (first && !unread(places[*first].fd)) return Admission{Admission::Kind::evict, *first, 0};
  if (first) {
    std::vector<std::size_t> rest;
    for (std::size_t i = 0; i < places.size(); ++i) {
      if (i == *first || places[i].speaks) continue;
      if (places[i].returned || places[i].heard_ms + floor_ms - now_ms <= 0) rest.push_back(i);
    }
    std::sort(rest.begin(), rest.end(), [&](std::size_t a, std::size_t b) { return before(places, a, b); });
    for (std::size_t i : rest)
      if (!unread(places[i].fd)) return Admission{Admission::Kind::evict, i, 0};
  }
  // None past it: the newcomer waits for the first to reach it.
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
