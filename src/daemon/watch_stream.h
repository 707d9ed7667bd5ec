// The daemon's `shell_watch` stream (RPC method 11) and its
// acknowledgements.
//
// A subscriber names a prefix; the stream subscribes to the home's watch hub
// for it, replaces the hub's snapshot_begin by one that names the journal
// schema {2,0} and the home's epoch (with "high_water" and "start" on a
// negotiated stream), re-anchors every creation and death on the events
// journal so each carries its journal cursor, replays from the journal what
// the subscriber missed, catches up once a second, and keeps the connection
// honest with heartbeats, probes ("seq", answered by pongs) and the
// snapshot-apply deadline. Streams with an "ack_client" register a claim
// (a newer stream of the same identity supersedes an older one), pin the
// journal while the subscriber applies a snapshot, and write acknowledgement
// records <home>/dod/watch/acked/<sha256 hex>.cursor that keep the fold from
// dropping records a subscriber still needs.
//
// Each stream runs on the RPC worker thread that received the request for
// its whole life and starts no threads. The claim registry locks itself;
// acknowledgement records are written under its mutex and, across
// processes, under the events journal's exclusive lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/presentation_host.h"
#include "base/error.h"

namespace kel::watch_hub {
class Supervisor;
}

namespace kel::watch_stream {

struct Budgets {
  std::int64_t probe_ms = 30000;
  std::int64_t ack_ms = 30000;
  std::int64_t snapshot_apply_ms = 120000;
  std::int64_t reconcile_interval_ms = 1000;
};

// One acknowledging stream.
struct Claim {
  std::string ack_client;
  std::string subscriber;
  std::optional<std::string> instance;
  std::optional<std::uint64_t> ack_cursor;
  std::atomic<bool> superseded{false};

  bool sameIdentity(const Claim& other) const {
    return ack_client == other.ack_client && subscriber == other.subscriber && instance == other.instance;
  }
};

class Registry {
 public:
  // At most as many claims as watch streams may be open at once.
  explicit Registry(std::size_t capacity = 64) : capacity_(capacity) {}
  // Registers the claim, superseding a registered one of the same identity;
  // ServerBusy (nothing registered) when the registry is full.
  Result<void> claim(Claim& claim);
  // Unregisters it; nothing for a claim that was superseded.
  void release(Claim& claim);
  // Records min(cursor, high water), lowered to the slowest registered
  // stream of the same ack client and subscriber. Failures are logged,
  // marked process-wide and written as the "ack.degraded" sentinel.
  void acknowledge(std::string_view home, Claim& claim, std::uint64_t cursor, std::uint64_t high_water);
  std::size_t size();

 private:
  std::size_t capacity_;
  std::mutex mu_;
  std::vector<Claim*> claims_;
};

// Writes the acknowledgement record of a pair under the journal's exclusive
// lock; AckRegistryFull when 128 live records exist and the pair has none.
Result<void> recordSubscriberAck(std::string_view home, std::string_view ack_client, std::string_view subscriber,
                                 std::uint64_t value);

// Shares events.snapshot.lock so the fold drops nothing; the descriptor.
Result<int> pinSnapshotRetention(std::string_view home);

// What a stream uses of the server.
struct Environment {
  std::string home;
  const std::atomic<bool>* shutting_down = nullptr;
  // A connection to the watch hub the stream attaches to: the daemon's is
  // supervisedHub(its supervisor). Unset: WatchHubDisconnected.
  std::function<Result<int>()> connect_hub;
  Registry* registry = nullptr;
  Budgets budgets;
  // Folds journaled deaths into the daemon's records; never fails.
  std::function<void()> reconcile;
  // One byte "w" written here makes the daemon retire.
  std::optional<int> retire_wake_fd;
  // Relays presentation events to streams that opt in; none: not hosted.
  presentation_host::Host* presentation = nullptr;
};

// The hub connection of a daemon's streams: `hub` ensures one, replacing an
// orphaned hub; a null supervisor gives WatchHubDisconnected.
std::function<Result<int>()> supervisedHub(watch_hub::Supervisor* hub);

// KEL_WATCH_IDLE_MS: unset, unparsable or 0 give 120000.
std::int64_t idleMsFromEnv();

// Serves one stream on `fd` (the RPC connection) after its request frame;
// an error is for the caller to send as the method-11 error reply.
Result<void> handleShellWatchStream(Environment& host, int fd, std::string_view payload);

// The frame of method 11 around one payload, sent within 5 s: false when the
// client is gone or too slow; Overflow for a payload over 1,048,575 bytes.
Result<bool> writeShellWatchFrame(int fd, std::string_view payload);

}  // namespace kel::watch_stream
