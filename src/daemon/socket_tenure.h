// Whether a listening socket's path is still the socket this process bound:
// the identity recorded right after the bind (inode and change time) and the
// judgement the daemon's RPC server (at teardown and from its maintenance
// thread) and the watch hub (after every wake of its loop) make of the path.
//
// The inode and change time together tell a replaced socket from our own,
// even where an inode number is reused. A chmod, chown or touch of the file
// moves its change time alone; a path whose inode is still the bound one is
// then asked who listens on it (a connection to it, whose peer credentials
// name the listening process): when that is this process the socket is still
// held, and the recorded change time is brought up to date so the next look
// needs no connection. Any thread; the caller serialises calls on one record.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kel::socket_tenure {

struct BoundSocket {
  std::int64_t ctime_sec = 0;
  std::int64_t ctime_nsec = 0;
  std::uint64_t inode = 0;
  bool operator==(const BoundSocket&) const = default;
};

enum class Tenure { held = 0, displaced = 1, undecided = 2 };

// The identity of the file at `path` (following symbolic links); none when
// the stat fails.
std::optional<BoundSocket> record(std::string_view path);

// held: the path is the bound socket (same inode and change time, or same
// inode and this process answers on it). displaced: the path is gone, names
// another inode, or its listener is not this process (or nothing listens).
// undecided: no record, a stat that failed otherwise, or a listener that
// could not be asked now (its backlog is full).
Tenure judge(std::string_view path, std::optional<BoundSocket>& bound);

}  // namespace kel::socket_tenure
