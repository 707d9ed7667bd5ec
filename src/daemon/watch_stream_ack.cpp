// Acknowledging watch streams: the claim registry, the snapshot retention
// pin and the acknowledgement records the journal fold reads.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/errno_error.h"
#include "base/fs_compat.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "daemon/watch_stream.h"
#include "state/epoch.h"
#include "state/owned_files.h"

namespace kel::watch_stream {

namespace {

constexpr auto log = log::scoped("libkel");
constexpr std::size_t kMaxLiveRecords = 128;

Error errnoError(int e) { return errno_error::fromErrno(errno_error::Family::open, e); }

// Counts the live records and deletes the stale ones.
Result<std::size_t> countAndRetireLive(const std::string& acked, std::int64_t now) {
  // Opened without following a link and swept through this descriptor: a
  // link at the name must not have the sweep delete the cursors of the
  // directory it points at.
  const int dir_fd = ::open(acked.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) {
    static constexpr errno_error::Override kLink[] = {{ELOOP, Error::NotDir}};
    return fail(errno_error::fromErrno(errno_error::Family::open, errno, kLink));
  }
  DIR* dir = ::fdopendir(dir_fd);
  if (!dir) {
    // Saved before close, which may overwrite errno.
    const int e = errno;
    ::close(dir_fd);
    return fail(errnoError(e));
  }
  std::size_t live = 0;
  std::int64_t staleness = epoch::ackStalenessMs();
  // Carries only a failure out of the loop. On success the count is returned from live, since this
  // copy stays 0.
  Result<std::size_t> out = live;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (!name.ends_with(".cursor")) continue;
    struct stat st {};
    if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that vanished between the listing and this look is simply not counted.
      if (errno == ENOENT) continue;
      out = fail(errnoError(errno));
      break;
    }
    if (!S_ISREG(st.st_mode)) continue;
    // Whole milliseconds, the rest cut off: 12 s and 345678901 ns give 12345.
    std::int64_t mtime = std::int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    // A record exactly as old as the limit is still live, and so is one dated after now, whose age
    // is negative.
    if (now - mtime > staleness) {
      if (::unlinkat(dir_fd, e->d_name, 0) != 0 && errno != ENOENT) {
        out = fail(errnoError(errno));
        break;
      }
      continue;
    }
    ++live;
  }
  ::closedir(dir);
  if (!out) return out;
  return live;
}

}  // namespace

Result<void> recordSubscriberAck(std::string_view home, std::string_view ack_client, std::string_view subscriber,
                                 std::uint64_t value) {
  std::string dir = KEL_TRY(epoch::ensureWatchDir(home));
  // Held until return, so no other holder of this lock can add a record between the count and the
  // write.
  auto lock = KEL_TRY_DROP_PATH(epoch::JournalLock::take(dir, true));
  std::int64_t now = io_ctx::systemClock().wallMs();
  std::string acked = dir + "/acked";
  // The cursor is written below it by name: a link at the name is refused,
  // never written through.
  KEL_TRY(fs_compat::privateDir(acked));
  std::string path = acked + "/" + epoch::ackRecordName(ack_client, subscriber);
  struct stat st {};
  // A pair that already has a record skips the count, so it can go on acknowledging when the
  // directory is full. lstat does not follow a link, so a link here is refused like a directory.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return fail(Error::IsDir);
  } else {
    if (errno != ENOENT) return fail(errnoError(errno));
    // Stale records are deleted before the comparison: with 127 left a new pair takes the last
    // place, with 128 it is refused.
    if (KEL_TRY(countAndRetireLive(acked, now)) >= kMaxLiveRecords) return fail(Error::AckRegistryFull);
  }
  return name_refusal::dropPath(epoch::writeFileAtomicWithDurability(path, std::to_string(value) + "\n"));
}

Result<int> pinSnapshotRetention(std::string_view home) {
  std::string dir = KEL_TRY(epoch::ensureWatchDir(home));
  // Held shared until the pin is taken, so the pin is never acquired while another process holds
  // this lock exclusively.
  int events = KEL_TRY_DROP_PATH(owned_files::openOrCreate(dir + "/events.lock"));
  if (::flock(events, LOCK_SH) != 0) {
    int e = errno;
    ::close(events);
    return fail(errnoError(e));
  }
  auto pinned = owned_files::openOrCreate(dir + "/events.snapshot.lock");
  int pin = pinned ? *pinned : -1;
  if (pin < 0) {
    Error e = pinned.error().error;
    ::close(events);
    return fail(e);
  }
  if (::flock(pin, LOCK_SH) != 0) {
    int e = errno;
    ::close(pin);
    ::close(events);
    return fail(errnoError(e));
  }
  ::close(events);
  // The caller owns the descriptor, and closing it ends the pin.
  return pin;
}

// The registry keeps a bare pointer, so the claim must stay alive until it is released or
// superseded.
Result<void> Registry::claim(Claim& claim) {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < claims_.size(); ++i) {
    if (claims_[i]->sameIdentity(claim)) {
      Claim* old = claims_[i];
      claims_[i] = claims_.back();
      claims_.pop_back();
      // Stored under the mutex: an old stream that calls release before destroying its claim waits
      // there until this write is done.
      old->superseded.store(true);
      break;
    }
  }
  // Checked after the removal above, so a stream can replace its predecessor in a full registry:
  // 64 claims drop to 63, then return to 64.
  if (claims_.size() >= capacity_) return fail(Error::ServerBusy);
  claims_.push_back(&claim);
  return {};
}

void Registry::release(Claim& claim) {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < claims_.size(); ++i) {
    // Matched by address, not identity, so a superseded stream cannot remove the claim that
    // replaced it.
    if (claims_[i] == &claim) {
      claims_[i] = claims_.back();
      claims_.pop_back();
      return;
    }
  }
}

std::size_t Registry::size() {
  std::lock_guard lock(mu_);
  return claims_.size();
}

void Registry::acknowledge(std::string_view home, Claim& claim, std::uint64_t cursor, std::uint64_t high_water) {
  std::lock_guard lock(mu_);
  // Claims are superseded under the same mutex, so an old stream writes nothing once its successor
  // is registered.
  if (claim.superseded.load()) return;
  std::uint64_t value = std::min(cursor, high_water);
  // Stored before the loop, which also visits this claim: its previous, lower cursor would
  // otherwise hold the minimum back.
  claim.ack_cursor = value;
  for (const Claim* other : claims_) {
    // Instances are not compared, and streams without an acknowledgement yet are passed over. With
    // this stream at 90 and another instance at 70, 70 is recorded.
    if (other->ack_client == claim.ack_client && other->subscriber == claim.subscriber && other->ack_cursor)
      value = std::min(value, *other->ack_cursor);
  }
  if (auto r = recordSubscriberAck(home, claim.ack_client, claim.subscriber, value); !r) {
    epoch::ackRegistryDegraded().store(io_ctx::systemClock().wallMs());
    if (r.error() != Error::OutOfMemory) epoch::writeAckDegradedSentinel(epoch::watchDirPath(home));
    log.warn("watch ack record skipped subscriber={} since={} err={}", claim.subscriber, value, errorName(r.error()));
  }
}

}  // namespace kel::watch_stream
