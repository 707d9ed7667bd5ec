// The home's build-order high-water mark <home>/daemon-build-order: the
// newest build that ever served the home, so an older executable cannot take
// it back. Read and written only under <home>/daemon-build-order.lock, which
// also guards the command-line link <home>/cli/kel to the launcher
// (keld_launcher::kFromSibling).
//
// Users: the ensure road and the daemon's own start (daemon.h), deployment.
// Any thread; the lock is a flock between processes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/build_order.h"
#include "base/error.h"
#include "base/name_refusal.h"

namespace kel::daemon_build_order {

class Lock {
 public:
  // Retries every 25 ms until the wall-clock deadline: BuildOrderLockBusy.
  static name_refusal::Refused<Lock> acquire(std::string_view home, std::int64_t deadline_ms);
  Lock(Lock&& o) noexcept : home_(std::move(o.home_)), fd_(o.fd_) { o.fd_ = -1; }
  Lock& operator=(Lock&&) = delete;
  ~Lock() { release(); }
  void release();
  const std::string& home() const { return home_; }
  // Keeps <home>/cli/kel a link to the launcher, emptying the rest of cli/.
  // A pipe, a directory or another account's file at cli/kel is refused,
  // naming it, and left as it was.
  name_refusal::Refused<void> repairCliLink() const;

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

// The old installs (builds that report no build order) this home already
// replaced, in <home>/daemon-legacy-yield: an old install that comes back
// after being replaced is refused instead of replaced again.
namespace kel::daemon_legacy_yield {

struct Instance {
  std::uint64_t start = 0;
  std::int32_t pid = 0;
  std::string boot_id;  // 36 characters
};
struct Entry {
  Instance instance;
  std::string hash;  // 64 lowercase hex
  build_order::LegacyBuild build;
};
inline constexpr std::size_t kMaxEntries = 32;
struct Read {
  enum class Kind : std::uint8_t { absent, unreadable, loaded };
  Kind kind = Kind::absent;
  std::vector<Entry> entries;
};
Read read(std::string_view home);
// The record's file text (header line, then one line per entry).
std::string render(const std::vector<Entry>& entries);
Read parse(std::string_view text);

}  // namespace kel::daemon_legacy_yield

namespace kel::daemon {

// What a refused replacement of this home's daemon tells the user to do: a
// build older than the home's mark, or two builds of one order.
inline constexpr std::string_view kDowngradeRemedy =
    "Update Kel, or run `kel daemon --stop --home <home>` and delete daemon-build-order in that home to hand it over.";
inline constexpr std::string_view kSameOrderRemedy =
    "These builds have the same order and different binaries. Stop one with `kel daemon --stop --home <home>`.";
// The last sentence of a refusal of an old install this home replaced.
inline constexpr std::string_view kOldInstallRemedy =
    " Update that install, or run `kel daemon --stop --home <home>` to take this home back.";

struct YieldState {
  daemon_legacy_yield::Read record;
  std::optional<std::string> boot_id;
  static YieldState read(std::string_view home);
};

// Writes the record with `entry` added (BuildOrderWriteFailed).
Result<void> recordLegacyYield(std::string_view home, const daemon_legacy_yield::Read& reading,
                               const build_order::Build& target, const daemon_legacy_yield::Entry& entry,
                               build_order::Refusal* refusal);

// Passes unless the mark is newer than `target` (DeployDowngradeRefused).
Result<void> checkVacancyOrder(const build_order::Build& target, std::string_view home,
                               build_order::Refusal* refusal);
// Raises the mark to `target` when it is newer (BuildOrderWriteFailed).
Result<void> reserveBuildOrder(const daemon_build_order::Lock& lock, const build_order::Build& target,
                               build_order::Refusal* refusal);

}  // namespace kel::daemon
