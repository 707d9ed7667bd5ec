// The home's watch hub fed what a session host or a watcher sends on its
// socket. The hub's real serve (bind, listen, its poll loop) runs for the
// whole process on a thread of its own over a scratch home, its lifeline
// pipe held open by the harness, and each input is one connection's stream:
// frames of a tag byte, a little-endian u32 length, three reserved bytes
// and the payload (a publish or a watch request, or anything else), which
// the harness writes and then shuts its write side.
//
// Invariants: the hub closes the connection within a deadline of the
// client's end of file; everything it wrote before is whole frames of the
// hub's tag whose payload is a JSON object; and a fresh connection's
// request of no known op is closed at once afterwards, so no input stops
// the hub's loop. An assertion in the hub, its fan-out or the journals it
// writes aborts the process with this input.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "base/build_hash.h"
#include "daemon/watch_hub.h"
#include "fuzz_support.h"
#include "socket_client.h"
#include "state/epoch.h"
#include "state/session_state.h"
#include "state/watch.h"

namespace {

using fuzz_support::require;

constexpr std::int64_t kCloseMs = fuzz_support::kDeadlineMs;
// Far more than any seed's replies; a reply past it is a hub that keeps
// writing to a client that has gone.
constexpr std::size_t kReplyCap = 64u << 20;

struct Home {
  std::string path;
  std::string socket;
  int lifeline_write = -1;
};

Home& home() {
  static Home h = [] {
    Home made;
    made.path = fuzz_support::Scratch::get().path();
    require(::mkdir((made.path + "/dod").c_str(), 0700) == 0, "dod directory");
    require(::mkdir((made.path + "/dod/watch").c_str(), 0700) == 0, "watch directory");
    // The home's epoch and an empty roster: a watch's snapshot walks them.
    auto boot = kel::epoch::readBootId();
    fuzz_support::writeFile(made.path + "/dod/epoch", (boot ? *boot : std::string(36, '0')) + "~" + std::string(32, 'c') + "\n");
    auto roster = kel::session_state::serializeDaemonDoc(kel::session_state::SessionState{});
    require(roster.has_value(), "empty roster");
    fuzz_support::writeFile(made.path + "/keld-state.json", *roster);
    made.socket = kel::watch_hub::socketPath(made.path + "/dod");
    int pipe_fds[2];
    require(::pipe(pipe_fds) == 0, "lifeline pipe");
    made.lifeline_write = pipe_fds[1];
    kel::watch_hub::Continuation c;
    c.home = made.path;
    c.lifeline_fd = pipe_fds[0];
    // The hub never returns; the process ends it.
    std::thread([c] { kel::watch_hub::serve(c, c.identity); }).detach();
    const std::int64_t end = fuzz_support::monotonicMs() + kCloseMs;
    while (!fuzz_support::SocketClient(made.socket).ok()) {
      require(fuzz_support::monotonicMs() < end, "the hub listens");
      ::usleep(1000);
    }
    return made;
  }();
  return h;
}

std::string frame(std::string_view payload) {
  std::string f(1, char(kel::watch::kHubFrameTag));
  const auto n = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) f += char((n >> (8 * i)) & 0xFF);
  f.append(3, '\0');
  f += payload;
  return f;
}

// The hub's frames as they came, up to its end of file.
void checkReplies(std::string_view bytes) {
  while (!bytes.empty()) {
    require(bytes.size() >= 8, "a reply's header is whole");
    require(std::uint8_t(bytes[0]) == kel::watch::kHubFrameTag, "a reply carries the hub's tag");
    const std::uint32_t n = std::uint32_t(std::uint8_t(bytes[1])) | (std::uint32_t(std::uint8_t(bytes[2])) << 8) |
                            (std::uint32_t(std::uint8_t(bytes[3])) << 16) |
                            (std::uint32_t(std::uint8_t(bytes[4])) << 24);
    require(bytes.size() - 8 >= n, "a reply's payload is whole");
    auto doc = kel::watch::parseJson(bytes.substr(8, n));
    require(doc.has_value() && doc->isObject(), "a reply is a JSON object");
    bytes.remove_prefix(8 + std::size_t(n));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return 0;
  Home& h = home();
  {
    fuzz_support::SocketClient c(h.socket);
    require(c.ok(), "client connects");
    // The hub may close before it has read everything (a frame it refuses).
    if (c.send(fuzz_support::text(data, size))) c.shutWrite();
    checkReplies(c.readToEnd(kReplyCap, fuzz_support::monotonicMs() + kCloseMs,
                             "the hub closes a connection whose client has stopped"));
  }
  fuzz_support::SocketClient probe(h.socket);
  require(probe.ok(), "the hub still accepts");
  require(probe.send(frame(R"({"op":"none"})")), "probe is sent");
  const std::string after =
      probe.readToEnd(kReplyCap, fuzz_support::monotonicMs() + kCloseMs, "the hub still serves a fresh connection");
  require(after.empty(), "a request of no known op is closed unanswered");
  return 0;
}
