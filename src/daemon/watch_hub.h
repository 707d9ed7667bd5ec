// The home's watch hub: the single-threaded process that fans shell
// lifecycle events out to watchers, and the daemon's supervision of it.
//
// The hub (watch_hub.cpp) runs in the continuation role "watch-hub":
//   kel _daemon-continue-v1 watch-hub --home <abs> --image <dev>:<ino>:<hex>
//       --lifeline-fd <n>
// It listens on <home>/dod/watch/hub.sock (0600 from its bind), accepts only
// peers of its own user, and speaks session-host IPC frames of tag 11 whose
// payload is one JSON object: {"op":"publish",...} from session hosts (never
// answered) or {"op":"watch",...} from watchers, which then read a snapshot,
// the deaths-journal history and live events until they leave or overflow.
// Creations and deaths are made durable in the deaths journal, mirrored into
// the events journal and delivered in cursor order; the hub exits when the
// lifeline pipe's write end (kept by the daemon) closes, or when its socket
// file is removed or replaced. It removes neither its socket nor "hub.pid".
// A turn of its poll loop handles the connections in accept order (so one
// publisher's events keep their order), writes each watcher's waiting
// events as one batch, and accepts up to 64 pending connections: a burst of
// one-connection publishes costs a few writes per watcher, not one each.
// What a peer can make the hub hold is bounded: a connection that is no
// watcher 5 s after its accept is closed, a request frame over 4 MiB closes
// its connection at its header, and while the unhandled bytes of all
// connections together pass 16 MiB the connection holding most is closed.
// It serves a quarter of its soft descriptor limit in watchers (8 to 256);
// the newest past that is sent one {"t":"refused","reason":...} frame and
// closed. Once its connections fall to half the most it held, it gives the
// memory they took back to the system.
//
// The supervisor (watch_hub_supervision.cpp) lives in the daemon's RPC
// server: it starts the hub, probes it, replaces one that hangs or belongs
// to a daemon that is gone, slows respawning after failures, registers the
// hub as "hub.pid" and stops it at teardown. Every ensure runs under one
// mutex; stop runs only at teardown. A process found on the socket is only
// signalled when it runs as this user and is a kel watch hub (its title, or
// the daemon's own executable), and only through a pidfd bound to it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/build_hash.h"
#include "base/error.h"
#include "base/fs_compat.h"
#include "base/name_refusal.h"

namespace kel::watch_hub {

// ---- the continuation ---------------------------------------------------------------

struct Continuation {
  std::string home;
  build_hash::FileIdentity identity;
  build_hash::Digest digest{};
  int lifeline_fd = -1;
};

// The words after the role word "watch-hub" ("--home", "--image",
// "--lifeline-fd", each once, nothing else): DaemonContinuationInvalid.
Result<Continuation> parseContinuation(std::span<const std::string_view> flag_words);
// Every word after the program name, starting with "_daemon-continue-v1".
std::vector<std::string> continuationArgs(const Continuation& hub);

// The whole continuation role from its flag words; never returns.
[[noreturn]] void continueServing(std::span<const std::string_view> flag_words);
// Runs the hub; never returns. `loaded` is the identity of the executable
// actually running.
[[noreturn]] void serve(const Continuation& hub, build_hash::FileIdentity loaded);

std::string socketPath(std::string_view socket_dir);

// The refusal `e` of a socket at the hub's name `path` that no hub of this
// home's daemon holds: the holder's pid and executable where kel knows
// them, and what ends it (ending that process, or moving aside a socket
// no process holds). The sentence is worded here, where the holder was
// looked at, and carried to the start that met it as the refusal's fields.
name_refusal::Refusal foreignHolder(const std::string& path, std::optional<pid_t> pid,
                                    Error e = Error::ForeignWatchHubPresent);

// Frees a dead shell's slot, retrying four times (10, 20, 40, 80 ms) and
// then dropping its attention entry; DaemonStateNotClaimed and
// DaemonStateForeignProcess come back at once (the home's daemon settles it).
Result<void> removeJournaledDeathWithRetry(std::string_view home, std::string_view backing, std::uint64_t cursor);
// Removes one key from the home's attention store; failures are swallowed.
void dropAttentionBestEffort(std::string_view home, std::string_view key);

// ---- supervision ------------------------------------------------------------------------

enum class Policy : std::uint8_t { replace_orphan = 0, absent_only = 1 };

struct RespawnBackoff {
  std::optional<std::int64_t> resume_at_ms;
  std::uint32_t initial_ms = 250;
  std::uint32_t max_ms = 2000;
  std::uint32_t delay_ms = 0;
  // 250, 500, 1000, 2000, 2000 ... ms; logs the warning with the delay.
  void fail(std::int64_t now_ms, Error error);
  void reset() {
    delay_ms = 0;
    resume_at_ms.reset();
  }
};

// What answers on the hub socket.
struct Probe {
  enum class Kind : std::uint8_t { absent = 0, connected = 1, undetermined = 2 };
  Kind kind = Kind::undetermined;
  pid_t pid = 0;
  int fd = -1;  // connected: the receiver closes it
};
Probe probeConnection(std::string_view socket_dir);

// The executable a hub is started from: held open, with the identity and
// digest recorded when it was opened.
struct Image {
  fs_compat::File file;
  build_hash::FileIdentity identity;
  build_hash::Digest digest{};
};

class Supervisor {
 public:
  explicit Supervisor(std::string home);
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // The image hubs are started from; without one, the first spawn holds the
  // running program's own image.
  void useImage(Image image);

  // A connection to a hub this supervisor started and tracks (the caller
  // owns and closes it), starting or replacing one as the policy allows.
  name_refusal::Refused<int> ensure(Policy policy);
  // The daemon's start: ensure, close the connection, mirror pending
  // lifecycle records into the events journal.
  name_refusal::Refused<void> start(Policy policy);
  // Teardown: closes the lifeline, ends and reaps the hub, retires
  // "hub.pid" and removes the socket. Idempotent.
  void stop();

  // Defined in test builds only, where tests read it.
  std::optional<pid_t> trackedPid();

 private:
  name_refusal::Refused<int> ensureLocked(Policy policy);
  name_refusal::Refused<void> clearForeign(Policy policy);
  Result<pid_t> spawn(int lifeline_read, int lifeline_write);
  name_refusal::Refused<int> connectReady(pid_t pid);
  void releaseLifeline();
  void forget(pid_t pid);

  std::string home_;
  std::string socket_dir_;
  std::optional<Image> image_;
  std::mutex mu_;
  RespawnBackoff backoff_;
  std::optional<int> lifeline_fd_;
  std::optional<pid_t> pid_;
};

}  // namespace kel::watch_hub
