// The one rule of every bounded table of connections a kel server keeps:
// a newcomer is taken in while a place is free; at a full table it takes
// the place of the connection that has been silent the longest; and only
// when every place is held by a connection that speaks is it refused, at
// once. A connection speaks while it is attached, while it waits on an
// answer it asked for, or while it is owed bytes; bytes it sent that wait
// unread in its socket count as sent, so a loaded server never mistakes a
// client it has not read yet for a silent one. A place gives way only once
// its silence has lasted a floor the server names: a flood that redials
// would otherwise turn the table over so fast that the longest silence is
// a few milliseconds, and a client between two of its requests, held up by
// the scheduler, would be the one to go; meanwhile the newcomer waits. A
// server that can tell which process holds a place may say its process came
// back after a place of its own gave way: such a place is a redialer's and
// goes first, at once, without the floor, so a flood that redials whenever
// dropped sheds its own places at accept speed and a newcomer never waits
// on it, while a verb's connection between two of its requests, whose
// process never lost one, keeps the floor. A process of kel's own that once
// lost a place (a daemon's probe held up past the floor) is forgotten by
// its server at the first sign a redialer never gives, which the server
// names (a connection of it that ends of its own accord, a channel bound),
// so it does not lose the floor for good. Each server
// keeps its own places and its own limit and asks this module which one
// gives way; the module keeps no state and runs on the caller's thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>

namespace kel::place_table {

// One place as its table sees it at this moment.
struct Place {
  int fd = -1;                // its socket, looked at before it gives way
  bool speaks = false;        // attached, waiting on an answer, or owed bytes
  std::int64_t heard_ms = 0;  // monotonic ms of its last sign of life
  bool returned = false;      // its process came back after one of its places gave way
};

// The floor of every table whose clients may be held up between connecting
// and speaking, or between two requests: such a client, preempted on one
// loaded core in a sanitized build, is back within it (25 ms was not always
// enough there). A flood that redials turns the places over no faster, and
// a newcomer waits in the backlog for about this long at most, and not at
// all behind the places of a process that redials.
inline constexpr std::int64_t kFloorMs = 100;

// Whether bytes the peer sent wait unread in the socket `fd`.
bool holdsUnread(int fd);

struct Admission {
  enum class Kind : std::uint8_t { room = 0, evict = 1, refuse = 2, wait = 3 };
  Kind kind = Kind::room;
  std::size_t index = 0;     // evict: the place in `places` that gives way
  std::int64_t wait_ms = 0;  // wait: until the first silent place reaches the floor
};

// `held` of `limit` places are taken; `places` lists those that may give
// way (speaking ones are passed over); a silent place of a returned process
// gives way at once, any other once silent `floor_ms` at `now_ms`; returned
// ones before the others, each kind the longest silent first. `unread` is
// the look at a socket.
Admission admit(std::span<const Place> places, std::size_t held, std::size_t limit, std::int64_t now_ms,
                std::int64_t floor_ms, bool (*unread)(int fd) = holdsUnread);

// The processes whose places gave way, for a server that can tell which
// process holds a place (SO_PEERCRED): a place of one of them is
// `returned` until the server forgets it. Bounded: past `kReturnsMax` the
// one that lost a place the longest ago is forgotten first.
class Returns {
 public:
  static constexpr std::size_t kReturnsMax = 4096;
  // The process holding `fd`, 0 when it cannot be told.
  static pid_t holder(int fd);
  void gaveWay(pid_t pid);
  // A connection of `pid` gave a sign no redialer gives: it keeps the floor
  // again.
  void forget(pid_t pid) { lost_.erase(pid); }
  bool returned(pid_t pid) const { return pid != 0 && lost_.contains(pid); }

 private:
  std::unordered_map<pid_t, std::uint64_t> lost_;
  std::uint64_t serial_ = 0;
};

}  // namespace kel::place_table
