#include "relay/relay_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/errno_error.h"
#include "base/file_times.h"
#include "base/io_ctx.h"

namespace kel::relay_store {
namespace {

using relay_provenance::DeliveryId;
using relay_provenance::Record;

constexpr std::string_view kRoot = "relay-v1";
constexpr std::string_view kRecords = "records";
constexpr std::string_view kLock = "lock";
constexpr std::string_view kBoot = "boot";
constexpr std::string_view kBootTmp = ".boot.tmp";
constexpr std::string_view kStagingHead = ".prepare-";
constexpr std::string_view kStagingTail = ".tmp";
constexpr std::string_view kFinalTail = ".json";

std::unexpected<Error> invalid() { return std::unexpected(Error::StoreInvalid); }
std::unexpected<Error> unavailable() { return std::unexpected(Error::StoreUnavailable); }

// What an open of a store entry that must not be a link reports.
Error openError(int code) {
  return errno_error::fromErrno(code, {{ELOOP, Error::StoreInvalid}, {ENOENT, Error::FileNotFound}},
                                Error::StoreUnavailable);
}

Result<int> openNoFollow(int dir, std::string_view name, int flags, mode_t mode = 0) {
  const std::string n(name);
  for (;;) {
    int fd = ::openat(dir, n.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    return std::unexpected(openError(errno));
  }
}

// The same where a missing entry is a failure too.
Result<int> openPresent(int dir, std::string_view name, int flags, mode_t mode = 0) {
  auto fd = openNoFollow(dir, name, flags, mode);
  if (!fd && fd.error() == Error::FileNotFound) return unavailable();
  return fd;
}

Result<void> requirePrivateRegular(int fd, struct stat* seen = nullptr) {
  struct stat local{};
  struct stat& st = seen ? *seen : local;
  if (::fstat(fd, &st) != 0) return unavailable();
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) return invalid();
  return {};
}

// A directory of this user closed to group and others, made when missing
// with `create`; none with `existing` when it is missing.
Result<std::optional<fs_compat::Dir>> openOwnedDir(int parent, std::string_view name, Access access) {
  const std::string n(name);
  struct stat st{};
  if (::fstatat(parent, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return unavailable();
    if (access == Access::existing) return std::optional<fs_compat::Dir>{};
    if (::mkdirat(parent, n.c_str(), 0700) != 0 && errno != EEXIST) return unavailable();
    if (::fstatat(parent, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return unavailable();
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return invalid();
  int fd = KEL_TRY(openPresent(parent, name, O_RDONLY | O_DIRECTORY));
  fs_compat::Dir dir(fd);
  if (::fstat(fd, &st) != 0) return unavailable();
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return invalid();
  return std::optional<fs_compat::Dir>(std::move(dir));
}

std::optional<DeliveryId> between(std::string_view name, std::string_view head, std::string_view tail) {
  if (name.size() != head.size() + 32 + tail.size() || !name.starts_with(head) || !name.ends_with(tail))
    return std::nullopt;
  return relay_provenance::parseLowerHex(name.substr(head.size(), 32));
}

// The kind of a listed entry, asking the file system when the listing did
// not say.
Result<bool> isRegular(int dir, const fs_compat::DirEntry& e) {
  if (e.kind != fs_compat::Kind::unknown) return e.kind == fs_compat::Kind::file;
  struct stat st{};
  if (::fstatat(dir, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return unavailable();
  return S_ISREG(st.st_mode);
}

Result<void> unlinkIn(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return unavailable();
  return {};
}

// Reads and strictly decodes "<id>.json" in `dir`; `seen` gets the status of
// the file read, taken before its bytes.
Result<std::optional<Record>> readRecordAt(int dir, const DeliveryId& id, struct stat* seen) {
  auto fd = openNoFollow(dir, finalName(id), O_RDONLY);
  if (!fd) {
    if (fd.error() == Error::FileNotFound) return std::optional<Record>{};
    return std::unexpected(fd.error());
  }
  fs_compat::File f(*fd);
  KEL_TRY_VOID(requirePrivateRegular(*fd, seen));
  auto text = f.readToEndAlloc(relay_provenance::kRecordMax);
  if (!text) {
    if (text.error() == Error::StreamTooLong) return invalid();
    if (text.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    return unavailable();
  }
  auto rec = Record::decode(*text);
  if (!rec) return std::unexpected(rec.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::StoreInvalid);
  if (rec->delivery_id != id) return invalid();
  return std::optional<Record>(std::move(*rec));
}

std::int64_t nanosOf(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

std::size_t SweepMemo::IdHash::operator()(const DeliveryId& id) const {
  std::uint64_t a = 0, b = 0;
  std::memcpy(&a, id.data(), 8);
  std::memcpy(&b, id.data() + 8, 8);
  return static_cast<std::size_t>((a ^ (b * 0x9e3779b97f4a7c15ull)) * 0xbf58476d1ce4e5b9ull);
}

std::size_t SweepMemo::size() const {
  std::lock_guard hold(mutex_);
  return entries_.size();
}

std::optional<BootId> BootId::init(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > 64) return std::nullopt;
  return BootId{std::string(bytes)};
}

std::string finalName(const DeliveryId& id) { return relay_provenance::hex(id) + std::string(kFinalTail); }
std::string stagingName(const DeliveryId& id) {
  return std::string(kStagingHead) + relay_provenance::hex(id) + std::string(kStagingTail);
}
std::optional<DeliveryId> parseFinalName(std::string_view name) { return between(name, "", kFinalTail); }
std::optional<DeliveryId> parseStagingName(std::string_view name) {
  return between(name, kStagingHead, kStagingTail);
}

Result<std::optional<Store>> Store::open(Access access, std::string_view home, const BootId& boot) {
  if (home.empty() || home.front() != '/') return unavailable();
  const std::string h(home);
  int home_fd = ::open(h.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (home_fd < 0) return unavailable();
  fs_compat::Dir home_dir(home_fd);
  auto root = KEL_TRY(openOwnedDir(home_fd, kRoot, access));
  if (!root) return std::optional<Store>{};
  if (h.size() + 1 + kRoot.size() >= 4096) return unavailable();
  auto records = KEL_TRY(openOwnedDir(root->fd(), kRecords, Access::create));
  Store s;
  s.boot_ = boot.bytes;
  int lock_fd = KEL_TRY(openPresent(root->fd(), kLock, O_RDWR | O_CREAT, 0600));
  s.lock_file_ = fs_compat::File(lock_fd);
  KEL_TRY_VOID(requirePrivateRegular(lock_fd));
  s.root_ = std::move(*root);
  s.records_ = std::move(*records);
  return std::optional<Store>(std::move(s));
}

Result<Locked> Store::lock(std::uint32_t wait_ms) {
  const std::int64_t deadline = io_ctx::monotonicNowMs() + wait_ms;
  for (;;) {
    if (::flock(lock_file_.handle(), LOCK_EX | LOCK_NB) == 0) return Locked(this);
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return unavailable();
    if (io_ctx::monotonicNowMs() >= deadline) return std::unexpected(Error::LockTimeout);
    io_ctx::sleepMs(5);
  }
}

void Locked::unlock() {
  if (!store_) return;
  (void)::flock(store_->lock_file_.handle(), LOCK_UN);
  store_ = nullptr;
}

Result<bool> Locked::bootIsCurrent() {
  auto fd = openNoFollow(store_->root_.fd(), kBoot, O_RDONLY);
  if (!fd) {
    if (fd.error() == Error::FileNotFound) return false;
    return std::unexpected(fd.error());
  }
  fs_compat::File f(*fd);
  KEL_TRY_VOID(requirePrivateRegular(*fd));
  char buf[65];
  auto n = f.readAll(buf);
  if (!n) return unavailable();
  return std::string_view(buf, *n) == store_->boot_;
}

Result<void> Locked::adoptBoot() {
  const int dir = store_->records_.fd();
  std::vector<std::string> names;
  auto it = store_->records_.iterate();
  for (;;) {
    auto e = it.next();
    if (!e) return unavailable();
    if (!*e) break;
    if (!KEL_TRY(isRegular(dir, **e))) return invalid();
    names.push_back(std::move((*e)->name));
  }
  for (const auto& n : names) KEL_TRY_VOID(unlinkIn(dir, n));
  const int root = store_->root_.fd();
  auto tmp = openPresent(root, kBootTmp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!tmp) return unavailable();
  const int fd = *tmp;
  fs_compat::File f(fd);
  if (!f.writeAll(store_->boot_)) return unavailable();
  f.close();
  if (::renameat(root, std::string(kBootTmp).c_str(), root, std::string(kBoot).c_str()) != 0) return unavailable();
  return {};
}

Result<void> Locked::sweepAndReserve(std::string_view backing, std::int64_t now_ms, SweepMemo* memo) {
  if (!KEL_TRY(bootIsCurrent())) KEL_TRY_VOID(adoptBoot());
  const int dir = store_->records_.fd();
  std::unique_lock<std::mutex> hold_memo;
  std::uint64_t sweep = 0;
  if (memo) {
    hold_memo = std::unique_lock(memo->mutex_);
    struct stat ds{};
    if (::fstat(dir, &ds) != 0) return unavailable();
    if (ds.st_dev != memo->dir_dev_ || ds.st_ino != memo->dir_ino_) {
      memo->entries_.clear();
      memo->dir_dev_ = ds.st_dev;
      memo->dir_ino_ = ds.st_ino;
    }
    sweep = ++memo->sweeps_;
  }
  auto sameFile = [](const SweepMemo::Entry& m, const struct stat& st) {
    return m.ino == st.st_ino && m.dev == st.st_dev && m.ctime_ns == nanosOf(st.st_ctim) &&
           m.mtime_ns == nanosOf(st.st_mtim) && m.size == st.st_size && m.mode == st.st_mode;
  };
  std::vector<std::string> stale;
  std::vector<DeliveryId> expired;
  // Live records no prompt can ever match again: unmarked ones carry no
  // markers and consumed ones have been judged. A prompt hook reads such a
  // record exactly as a missing one, so they are the room a full store
  // gives up before it refuses a delivery.
  struct Spent {
    std::int64_t accepted_at;
    DeliveryId id;
    bool here;
    auto operator<=>(const Spent&) const = default;
  };
  std::vector<Spent> spent;
  std::size_t seen = 0, live = 0, live_here = 0;
  auto it = store_->records_.iterate();
  for (;;) {
    auto e = it.next();
    if (!e) return unavailable();
    if (!*e) break;
    if (seen == kEntriesMax) return std::unexpected(Error::StoreFull);
    ++seen;
    if (!KEL_TRY(isRegular(dir, **e))) return invalid();
    std::string& name = (*e)->name;
    if (parseStagingName(name)) {
      stale.push_back(std::move(name));
      continue;
    }
    auto id = parseFinalName(name);
    if (!id) return invalid();
    // What the sweep needs of the record: from the memo when the file is
    // the one it remembers, else read and decoded.
    const SweepMemo::Entry* entry = nullptr;
    SweepMemo::Entry fresh;
    if (memo) {
      struct stat st{};
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone between listing and looking
        return unavailable();
      }
      if (auto hit = memo->entries_.find(*id); hit != memo->entries_.end() && sameFile(hit->second, st)) {
        hit->second.sweep = sweep;
        entry = &hit->second;
      }
    }
    if (!entry) {
      struct stat st{};
      auto rec = KEL_TRY(readRecordAt(dir, *id, &st));
      if (!rec) continue;  // gone between listing and reading
      fresh.ino = st.st_ino;
      fresh.dev = st.st_dev;
      fresh.ctime_ns = nanosOf(st.st_ctim);
      fresh.mtime_ns = nanosOf(st.st_mtim);
      fresh.size = st.st_size;
      fresh.mode = st.st_mode;
      fresh.accepted_at_utc_ms = rec->accepted_at_utc_ms;
      fresh.target_backing = std::move(rec->target_backing);
      fresh.spent = !rec->mark.marked || rec->consumed;
      fresh.sweep = sweep;
      entry = &fresh;
      // A file changed this recently may change again without its times
      // moving: the next sweep reads it again rather than trusting it.
      if (memo && file_times::changeSettled(st.st_ctim, now_ms)) {
        entry = &memo->entries_.insert_or_assign(*id, std::move(fresh)).first->second;
      }
    }
    if (now_ms >= entry->accepted_at_utc_ms + relay_provenance::kRecordLifetimeMs) {
      expired.push_back(*id);
      continue;
    }
    const bool here = entry->target_backing == backing;
    ++live;
    if (here) ++live_here;
    if (entry->spent) spent.push_back({entry->accepted_at_utc_ms, *id, here});
  }
  // Only what this sweep saw stays remembered.
  if (memo) std::erase_if(memo->entries_, [&](const auto& kv) { return kv.second.sweep != sweep; });
  auto forget = [&](const DeliveryId& id) {
    if (memo) memo->entries_.erase(id);
  };
  for (const auto& n : stale) KEL_TRY_VOID(unlinkIn(dir, n));
  for (const auto& id : expired) {
    KEL_TRY_VOID(unlinkIn(dir, finalName(id)));
    forget(id);
  }
  // Oldest first: the target's own spent records make room under its
  // limit, then any shell's under the store's. Records still waiting for
  // their prompt are never given up; when they alone fill a limit the
  // delivery is refused. Below both limits nothing is given up.
  if (live >= kLiveMax || live_here >= kLivePerBackingMax) std::sort(spent.begin(), spent.end());
  else spent.clear();
  for (const auto& s : spent) {
    const bool for_target = s.here && live_here >= kLivePerBackingMax;
    if (!for_target && live < kLiveMax) continue;
    KEL_TRY_VOID(unlinkIn(dir, finalName(s.id)));
    forget(s.id);
    --live;
    if (s.here) --live_here;
  }
  if (live >= kLiveMax || live_here >= kLivePerBackingMax) return std::unexpected(Error::StoreFull);
  return {};
}

Result<std::optional<Record>> Locked::read(const DeliveryId& id) {
  struct stat seen{};
  return readRecordAt(store_->records_.fd(), id, &seen);
}

Result<bool> Locked::idIsFree(const DeliveryId& id) {
  const int dir = store_->records_.fd();
  for (const std::string& n : {finalName(id), stagingName(id)}) {
    struct stat st{};
    if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return false;
    if (errno != ENOENT) return unavailable();
  }
  return true;
}

Result<void> Locked::writeAndRename(const Record& record) {
  const std::string bytes = record.encode();
  if (bytes.size() > relay_provenance::kRecordMax) return unavailable();
  const int dir = store_->records_.fd();
  const std::string staging = stagingName(record.delivery_id);
  auto fd = openNoFollow(dir, staging, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) return unavailable();
  fs_compat::File f(*fd);
  bool ok = f.writeAll(bytes).has_value();
  ok = (::close(f.release()) == 0) && ok;
  if (ok) ok = ::renameat(dir, staging.c_str(), dir, finalName(record.delivery_id).c_str()) == 0;
  if (!ok) {
    (void)::unlinkat(dir, staging.c_str(), 0);
    return unavailable();
  }
  return {};
}

}  // namespace kel::relay_store
