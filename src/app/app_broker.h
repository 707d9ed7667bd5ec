// The home daemon's app broker: the control channels of up to 16 desktop
// apps, each one RPC connection that an app registered with app_register and
// then keeps, and the two operations command-line clients reach the apps by
// (app_list, app_request).
//
// A registered connection carries envelopes (app_control.h) framed as method
// 26 both ways: requests from the daemon, replies from the app (one pending
// request per channel), heartbeats both ways. The daemon sends a heartbeat
// every 5000 ms; a channel that hears no valid envelope for 15000 ms, whose
// peer closes, or that receives a bad frame or envelope ends and is retired.
// A second registration of the same app retires the first channel. Retired
// channels are destroyed by the reaper thread, by the next registration or
// at shutdown, never while an operation holds them (the users count).
//
// Threads: RPC workers register, list and forward; one reader thread per
// channel; one reaper per broker (16 MiB stacks, 4 KiB guards). Locks, in
// this order: the registration mutex, the broker's mutex, a channel's mutex;
// a channel's write mutex is taken alone around one whole frame. Listing and
// forwarding only try the broker's mutex and answer AppBusy when it is held.
//
// The peer proves who it is: a registration whose "pid" is not the
// connecting process's (SO_PEERCRED) is refused, so no other process of the
// user can pose as the app, make every mint ambiguous or receive a spawn's
// environment. The RPC server has already closed peers of another uid.
//
// Minting: a spawn goes to the one live channel whose registration offers
// "mint" (none: MintNoApp, several: MintAmbiguous), retried every 10 ms
// while the broker or the app is busy until the spawn's deadline. The newest
// mint refusal and the last refused registration are kept, with their wall
// clock times, for the status document.
#pragma once

#include <pthread.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_control.h"
#include "app/app_control_transport.h"
#include "app/app_mint.h"
#include "base/error.h"

namespace kel::app_broker {

inline constexpr std::size_t kChannels = 16;

// {"schema":1,"kind":"error","reason":"<error name>"}.
std::string errorJson(Error error);

class Broker;

class Channel {
 public:
  Channel(Broker& broker, int fd, app_control::Registration registration, std::uint64_t generation);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Hands a registered channel to its reader; the channel owns the
  // descriptor from now on.
  void activate();
  bool isLive();
  // Ends the channel: not live, waiters woken, the connection shut down.
  void retire();
  // Writes one envelope before the deadline (monotonic ms).
  Result<void> send(app_control::EnvelopeKind kind, std::uint64_t request_id, std::string_view body,
                    std::int64_t deadline_ms);
  // Sends a request and waits for its reply body: AppUnavailable (not live),
  // AppBusy (a request already pending), AppControlCapacity (ids spent),
  // AppControlTimeout, or the write's error (which retires the channel).
  Result<std::string> exchange(std::string_view body, std::int64_t deadline_ms);

  // Defined in test builds only, where tests read it.
  const app_control::Registration& registration() const;

 private:
  friend class Broker;

  Result<void> startReader();
  static void* readMain(void* self);
  Result<void> readLoop();
  void setReady();
  // Joins the reader and, when asked, closes the descriptor.
  void finish(bool close_fd);

  Broker& broker_;
  const app_control::Registration registration_;
  const std::uint64_t generation_;
  const int fd_;
  std::unique_ptr<char[]> storage_;
  app_control_transport::FrameReader receiver_;

  std::mutex mutex_;  // guards the state below
  std::condition_variable changed_;
  std::int64_t last_seen_ms_ = 0;
  std::int64_t next_heartbeat_ms_ = 0;
  std::uint64_t last_request_ = 0;
  std::optional<std::uint64_t> pending_;
  bool live_ = true;
  std::string reply_;
  std::optional<std::uint64_t> reply_for_;
  bool ready_ = false;
  bool registration_complete_ = false;

  std::mutex write_mutex_;
  std::optional<pthread_t> thread_;
  bool finished_ = false;
  // Guarded by the broker's mutex.
  std::uint32_t users_ = 0;
};

class Broker {
 public:
  // `home` is the daemon's canonical home, `build_hash` its build hash (empty
  // when it has none), `known` the RPC method table. Starts the reaper.
  static Result<std::unique_ptr<Broker>> init(std::string home, std::string build_hash,
                                              app_control_transport::FrameReader::KnownMethod known);
  // Stops the reaper and destroys every channel, closing its connection.
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // app_register on connection `fd`: on success the "registered" reply is
  // written and the channel (held for the caller until activate) returned;
  // on failure nothing is written and the descriptor is the caller's.
  Result<Channel*> registerApp(int fd, std::string_view payload);
  // The app_list document.
  Result<std::string> list(std::string_view payload);
  // app_request forwarded to its app: the reply body.
  Result<std::string> request(std::string_view payload);

  // A spawn (the JSON object `body`) forwarded to the one mint app, with an
  // exchange deadline 250 ms past spawn_not_after_ms (monotonic): the app's
  // reply text as it came. Every failure, and a reply that refuses, is noted
  // as the last mint refusal.
  Result<std::string> mint(std::string_view body, std::int64_t spawn_not_after_ms);
  // Keeps the first 48 bytes of `text` and the time as the last refusal.
  void noteMintRefusal(std::string_view text);
  // {"schema":1,"kind":"mint_status","apps":N,"other_apps":N[,
  // "last_refusal":E,"last_refusal_at_ms":T][,"last_mint_refusal":R,
  // "last_mint_refusal_at_ms":T]}.
  std::string mintStatus();

  const std::string& home() const { return home_; }

 private:
  friend class Channel;
  Broker() = default;

  Result<Channel*> registerLocked(int fd, const app_control::Registration& registration);
  Result<std::string> mintOnce(std::string_view body, std::int64_t deadline_ms);
  void noteRefusal(Error error);
  static void* reapMain(void* self);
  void reapLoop();
  // Decrements a channel's users and wakes whoever waits for it.
  void release(Channel& channel);

  std::string home_;
  std::string build_hash_;
  app_control_transport::FrameReader::KnownMethod known_ = nullptr;
  std::array<std::unique_ptr<Channel>, kChannels> channels_;
  std::optional<pthread_t> reaper_;
  std::uint64_t generation_ = 0;
  std::optional<Error> last_refusal_;
  std::int64_t last_refusal_at_ms_ = 0;
  app_mint::RefusalNote last_mint_refusal_;
  std::mutex registration_mutex_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
};

}  // namespace kel::app_broker
