// The daemon's presentation service: the presentation owner with a fresh
// daemon instance id, the environment the owner reads the world through
// (the monotonic clock, membership reads from session hosts over their
// client-metadata endpoints, the roster of live shells, and late answers to
// parked waits), and the owner's timer thread, started the first time anyone
// uses presentation and joined when the host is destroyed.
//
// Created by the RPC server once its listener is proven (or by a test); its
// operations come from any RPC worker thread and the watch streams. The
// timer thread delivers parked answers through the frame writer the server
// gives (one RPC frame of method 41), then shuts the connection down and
// closes it: a parked wait is the last exchange on its connection.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "app/presentation.h"
#include "base/error.h"

namespace kel::presentation_host {

// Writes one reply frame of method 41 carrying `payload` on `fd` before the
// monotonic deadline in milliseconds.
using FrameWriter = std::function<Result<void>(int fd, std::string_view payload, std::int64_t deadline_ms)>;

class Host {
 public:
  Host(std::string kel_home, FrameWriter writer = {});
  // Stops the owner, then joins the timer thread if it ever started.
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  std::string_view instance() const { return owner_.instance(); }
  presentation::Owner& owner() { return owner_; }

  // Starts the timer thread unless it runs; a spawn failure is returned and
  // the next use tries again.
  Result<void> ensureTimer();
  // ensureTimer, then the owner handles the request. A parked outcome keeps
  // `connection` until the timer answers it.
  Result<presentation::Outcome> handle(presentation::Connection connection, std::string_view request);
  // ensureTimer, then the owner's subscribe.
  Result<std::string> subscribe(std::string_view app_run, std::optional<int> wake_fd);
  // Defined in test builds only, where tests read it.
  bool timerStarted();

  // The environment the owner gets.
  static std::int64_t nowNs();
  presentation_membership::Membership readMembership(const presentation_membership::Query& query,
                                                     std::int64_t deadline_ns) const;
  bool backingLive(std::string_view backing) const;
  void answerParked(presentation::Connection connection, const presentation_wire::Answer& answer) const;

 private:
  presentation::Environment environment();

  std::string kel_home_;
  FrameWriter writer_;
  presentation::Owner owner_;
  std::mutex timer_mutex_;
  std::optional<pthread_t> timer_;
};

}  // namespace kel::presentation_host
