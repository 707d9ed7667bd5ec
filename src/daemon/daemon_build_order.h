// The home's build-order high-water mark <home>/daemon-build-order: the
// newest build that ever served the home, so an older executable cannot take
// it back. Read and written only under <home>/daemon-build-order.lock, which
// also guards the command-line link <home>/cli/kel -> ../bin/keld.
//
// Users: the ensure road and the daemon's own start (daemon.h), deployment.
// Any thread; the lock is a flock between processes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/build_order.h"
#include "base/error.h"

namespace kel::daemon_build_order {

class Lock {
 public:
  // Retries every 25 ms until the wall-clock deadline: BuildOrderLockBusy.
  static Result<Lock> acquire(std::string_view home, std::int64_t deadline_ms);
  Lock(Lock&& o) noexcept : home_(std::move(o.home_)), fd_(o.fd_) { o.fd_ = -1; }
  Lock& operator=(Lock&&) = delete;
  ~Lock() { release(); }
  void release();
  const std::string& home() const { return home_; }
  // Keeps <home>/cli/kel a link to ../bin/keld, emptying the rest of cli/.
  Result<void> repairCliLink() const;

 private:
  Lock(std::string home, int fd) : home_(std::move(home)), fd_(fd) {}
  std::string home_;
  int fd_ = -1;
};

struct Read {
  enum class Kind : std::uint8_t { absent, unreadable, marked };
  Kind kind = Kind::absent;
  build_order::Build build;
};
Read read(std::string_view home);

// Replaces `path` atomically (temporary sibling, sync, rename, sync of `dir`).
Result<void> writeMarker(const std::string& path, std::string_view bytes, const std::string& dir);

}  // namespace kel::daemon_build_order

namespace kel::daemon {

// Passes unless the mark is newer than `target` (DeployDowngradeRefused).
Result<void> checkVacancyOrder(const build_order::Build& target, std::string_view home,
                               build_order::Refusal* refusal);
// Raises the mark to `target` when it is newer (BuildOrderWriteFailed).
Result<void> reserveBuildOrder(const daemon_build_order::Lock& lock, const build_order::Build& target,
                               build_order::Refusal* refusal);

}  // namespace kel::daemon
