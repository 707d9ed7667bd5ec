// The daemon's presentation service: one owner of presentation
// subscriptions with a fresh daemon instance id, and the owner's timer
// thread, started the first time anyone uses presentation and joined when
// the host is destroyed.
//
// Created by whoever serves presentation (the RPC server, or a test); its
// operations may come from any RPC worker thread.
//
// Not built yet: presentation requests (method 41), membership reads from
// session hosts, roster lookups and answers to parked waits. Until parked
// waits exist the timer thread has nothing to time and only waits for the
// owner to stop.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/presentation.h"
#include "base/error.h"

namespace kel::presentation_host {

class Host {
 public:
  explicit Host(std::string kel_home);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  std::string_view instance() const { return owner_.instance(); }
  presentation::Owner& owner() { return owner_; }

  // Starts the timer thread unless it runs; a spawn failure is returned and
  // the next use tries again.
  Result<void> ensureTimer();
  // ensureTimer, then the owner's subscribe.
  Result<std::string> subscribe(std::string_view app_run, std::optional<int> wake_fd);

 private:
  void runTimer();

  presentation::Owner owner_;
  std::string kel_home_;
  std::mutex timer_mutex_;
  std::optional<std::thread> timer_;
};

}  // namespace kel::presentation_host
