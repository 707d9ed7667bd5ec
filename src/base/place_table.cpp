// The longest-silent rule of bounded connection tables (see place_table.h).
#include "base/place_table.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <vector>

namespace kel::place_table {

bool holdsUnread(int fd) {
  int n = 0;
  return fd >= 0 && ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

Admission admit(std::span<const Place> places, std::size_t held, std::size_t limit, std::int64_t now_ms,
                std::int64_t floor_ms, bool (*unread)(int fd)) {
  if (held < limit) return Admission{};
  // Asked only at a full table: the silent places, longest silent first.
  std::vector<std::size_t> silent;
  silent.reserve(places.size());
  for (std::size_t i = 0; i < places.size(); ++i)
    if (!places[i].speaks) silent.push_back(i);
  std::stable_sort(silent.begin(), silent.end(),
                   [&](std::size_t a, std::size_t b) { return places[a].heard_ms < places[b].heard_ms; });
  // A socket holding bytes not yet read is a peer that spoke.
  for (std::size_t i : silent) {
    const std::int64_t short_by = places[i].heard_ms + floor_ms - now_ms;
    // Every later place is silent for less time still.
    if (short_by > 0) return Admission{Admission::Kind::wait, 0, short_by};
    if (!unread(places[i].fd)) return Admission{Admission::Kind::evict, i, 0};
  }
  return Admission{Admission::Kind::refuse, 0, 0};
}

}  // namespace kel::place_table
