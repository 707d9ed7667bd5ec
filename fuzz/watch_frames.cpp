// The watch machinery's frames from outside: the hub's subscription and
// publish requests (any local process may write them to hub.sock) and the
// frames of the daemon's shell_watch stream as a session's watcher applies
// them. The input is a list of frames, one per line. Invariants: a request
// the hub accepts encodes to one it reads back to the same request, and that
// encoding is stable; a probe's sequence number is at least 1; a watcher fed
// the frames ends the stream with one of its outcomes, keeps only named
// shells, never moves its cursor backwards, and a second watcher fed the same
// frames ends with the same roster and cursor.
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
                    sw::Watcher** watcher) {
  sw::Stream s;
  s.next = [frames, last_seen, watcher]() -> kel::Result<std::string> {
    // Between frames: the cursor only rises.
    const std::uint64_t now = (*watcher)->lastCursor();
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
  sw::Stream s = scripted(queue, &last_seen, &self);
  std::uint32_t failures = 0;
  const sw::PumpResult r = w.pumpStream(s, failures);
  require(static_cast<std::uint8_t>(r) <= static_cast<std::uint8_t>(sw::PumpResult::unclassified_failure),
          "the stream ends with one of its outcomes");
  Outcome out{r, {}, w.lastCursor()};
  std::lock_guard lock(roster.mu);
  for (const auto& [name, meta] : roster.live) {
    require(!name.empty(), "every shell of the roster is named");
    out.names.push_back(name);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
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
