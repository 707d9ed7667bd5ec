// The watch machinery's frames from outside: the hub's subscription and
// publish requests (any local process may write them to hub.sock) and the
// frames of the daemon's shell_watch stream as a session's watcher applies
// them. The input is a list of frames, one per line. Invariants: a request
// the hub accepts encodes to one it reads back to the same request, and that
// encoding is stable; a probe's sequence number is at least 1; a watcher fed
// the frames ends the stream with one of its outcomes, keeps only named
// shells, never moves its cursor backwards, and a second watcher fed the same
// frames ends with the same roster and cursor.
// A first byte of 0xff runs the daemon's side of a shell_watch stream
// instead, in process, over a scratch home: the next line is the
// subscriber's request, the lines up to one holding "--" are the frames the
// hub sends it, and the lines after it the subscriber's replies (pongs, the
// applied snapshot). The hub is a socket pair's far end, written up front
// and shut. Invariant: the stream ends, and what it writes to the
// subscriber is whole method-11 frames.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/strict_json.h"
#include "daemon/shell_watch.h"
#include "daemon/watch_stream.h"
#include "fuzz_support.h"
#include "state/watch.h"

namespace {

using fuzz_support::require;
namespace sw = kel::shell_watch;

void hubRequests(std::string_view frame) {
  if (auto r = kel::watch::parseRequest(frame)) {
    auto encoded = kel::watch::encodeWatchRequest(*r, !r->replay_lifecycle);
    if (encoded) {
      auto back = kel::watch::parseRequest(*encoded);
      require(back.has_value() && back->prefix == r->prefix && back->subscriber == r->subscriber &&
                  back->since == r->since && back->replay_lifecycle == r->replay_lifecycle,
              "a watch request reads back as written");
    }
  }
  if (auto p = kel::watch::parsePublishRequest(frame)) {
    auto encoded = kel::watch::encodePublishRequest(*p);
    if (encoded) {
      auto back = kel::watch::parsePublishRequest(*encoded);
      require(back.has_value() && back->index() == p->index(), "a publish request reads back as its kind");
      auto twice = kel::watch::encodePublishRequest(*back);
      require(twice.has_value() && *twice == *encoded, "a publish request's encoding is stable");
    }
  }
  if (auto seq = sw::watchProbeSeq(frame)) require(*seq >= 1, "a probe's sequence number is at least 1");
}

struct Roster {
  std::mutex mu;
  std::condition_variable cond;
  sw::ShellMap live;
  sw::WatchStatus status = sw::WatchStatus::reconnecting;
  std::uint64_t applied_cursor = 0;

  sw::StateView view() {
    sw::StateView v;
    v.mutex = &mu;
    v.live_shells = &live;
    v.watch_status = &status;
    v.state_cond = &cond;
    v.backing_authority = [](std::optional<std::string_view>, std::string_view, sw::BackingQuestion) {
      return sw::AdmissionVerdict::accept;
    };
    v.on_shell_died = [](std::string_view, std::optional<sw::ExitCode>, std::uint64_t) -> kel::Result<void> {
      return {};
    };
    sw::LifecycleHooks hooks;
    hooks.snapshot_applied_locked = [](std::uint64_t) { return true; };
    v.lifecycle = hooks;
    return v;
  }
};

sw::Stream scripted(std::shared_ptr<std::deque<std::string>> frames, std::uint64_t* last_seen,
                    sw::Watcher** watcher, std::mutex* mu) {
  sw::Stream s;
  s.next = [frames, last_seen, watcher, mu]() -> kel::Result<std::string> {
    // Between frames: the cursor only rises.
    const std::uint64_t now = [&] {
      std::lock_guard lock(*mu);
      return (*watcher)->lastCursorLocked();
    }();
    require(now >= *last_seen, "the watcher's cursor never moves backwards");
    *last_seen = now;
    if (frames->empty()) return kel::fail(kel::Error::EndOfStream);
    std::string f = std::move(frames->front());
    frames->pop_front();
    return f;
  };
  s.close = [] {};
  s.acknowledge_snapshot = [](std::uint64_t) -> kel::Result<void> { return {}; };
  return s;
}

struct Outcome {
  sw::PumpResult result;
  std::vector<std::string> names;
  std::uint64_t cursor;
};

Outcome pump(const std::vector<std::string>& frames) {
  Roster roster;
  sw::Transport none;
  sw::Watcher w(roster.view(), none, "fuzz");
  sw::Watcher* self = &w;
  std::uint64_t last_seen = 0;
  auto queue = std::make_shared<std::deque<std::string>>(frames.begin(), frames.end());
  sw::Stream s = scripted(queue, &last_seen, &self, &roster.mu);
  std::uint32_t failures = 0;
  const sw::PumpResult r = w.pumpStream(s, failures);
  require(static_cast<std::uint8_t>(r) <= static_cast<std::uint8_t>(sw::PumpResult::unclassified_failure),
          "the stream ends with one of its outcomes");
  std::lock_guard lock(roster.mu);
  Outcome out{r, {}, w.lastCursorLocked()};
  for (const auto& [name, meta] : roster.live) {
    require(!name.empty(), "every shell of the roster is named");
    out.names.push_back(name);
  }
  return out;
}

void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    require(n > 0, "socket write");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

struct Pair {
  int near = -1, far = -1;
  Pair() {
    int fds[2];
    require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
    near = fds[0];
    far = fds[1];
    const int size = 1 << 20;
    for (int fd : fds) {
      (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
  }
  ~Pair() {
    if (near >= 0) ::close(near);
    ::close(far);
  }
};

void stream(std::string_view rest) {
  const std::size_t nl = rest.find('\n');
  const std::string request(rest.substr(0, nl));
  rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  std::string hub_bytes, replies;
  bool to_hub = true;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (to_hub && line == "--") {
      to_hub = false;
      continue;
    }
    const auto n = static_cast<std::uint32_t>(line.size());
    if (to_hub) {
      hub_bytes += static_cast<char>(kel::watch::kHubFrameTag);
      for (int i = 0; i < 4; ++i) hub_bytes += static_cast<char>(n >> (8 * i));
      hub_bytes.append(3, '\0');
    } else {
      for (int i = 3; i >= 0; --i) replies += static_cast<char>((n + 1) >> (8 * i));
      replies += static_cast<char>(11);
    }
    (to_hub ? hub_bytes : replies).append(line);
  }

  const auto& s = fuzz_support::Scratch::get();
  s.clear();
  const std::string dod = s.file("dod");
  require(::mkdir(dod.c_str(), 0700) == 0, "scratch dod");
  fuzz_support::writeFile(dod + "/epoch", std::string(36, '0') + "~" + std::string(32, 'c') + "\n");

  static kel::watch_stream::Registry registry;
  Pair client;
  sendAll(client.far, replies);
  int hubs = 0;
  kel::watch_stream::Environment env;
  env.home = s.path();
  env.registry = &registry;
  env.budgets.probe_ms = env.budgets.ack_ms = env.budgets.snapshot_apply_ms = 1000;
  std::vector<std::unique_ptr<Pair>> held;
  // The first attach meets the frames; a second finds no hub.
  env.connect_hub = [&]() -> kel::Result<int> {
    if (hubs++ > 0) return kel::fail(kel::Error::WatchHubDisconnected);
    held.push_back(std::make_unique<Pair>());
    Pair& hub = *held.back();
    sendAll(hub.far, hub_bytes);
    ::shutdown(hub.far, SHUT_WR);
    const int fd = hub.near;
    hub.near = -1;  // the stream closes it
    return fd;
  };
  (void)kel::watch_stream::handleShellWatchStream(env, client.near, request);
  ::shutdown(client.near, SHUT_WR);

  // What the subscriber was sent: whole frames of method 11.
  require(::fcntl(client.far, F_SETFL, O_NONBLOCK) == 0, "non-blocking");
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(client.far, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  std::string_view frames = out;
  while (!frames.empty()) {
    require(frames.size() >= 5, "a whole frame header");
    const auto* h = reinterpret_cast<const unsigned char*>(frames.data());
    const std::uint32_t len = std::uint32_t{h[0]} << 24 | std::uint32_t{h[1]} << 16 | std::uint32_t{h[2]} << 8 | h[3];
    require(len >= 1 && h[4] == 11 && frames.size() >= 4 + std::size_t{len}, "a whole frame of method 11");
    frames.remove_prefix(4 + std::size_t{len});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 0 && data[0] == 0xff) {
    stream(fuzz_support::text(data + 1, size - 1));
    return 0;
  }
  std::string_view rest = fuzz_support::text(data, size);
  std::vector<std::string> frames;
  while (!rest.empty() && frames.size() < 64) {
    const std::size_t nl = rest.find('\n');
    frames.emplace_back(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  }
  for (const auto& f : frames) hubRequests(f);

  const Outcome first = pump(frames);
  const Outcome second = pump(frames);
  require(first.result == second.result && first.names == second.names && first.cursor == second.cursor,
          "the same frames leave the same roster");

  // The subscription a client writes from the first frame's text is one JSON document.
  sw::WatchRequest req;
  req.prefix = frames.empty() ? "" : frames[0];
  req.subscriber = frames.size() > 1 ? frames[1] : "fuzz";
  req.liveness = size & 1;
  req.bootstrap = size & 2;
  if (kel::strict_json::validUtf8(req.prefix) && kel::strict_json::validUtf8(req.subscriber)) {
    require(kel::strict_json::parseTree(sw::encodeSubscribeRequest(req)).has_value(),
            "a subscription request is one JSON document");
  }
  return 0;
}
