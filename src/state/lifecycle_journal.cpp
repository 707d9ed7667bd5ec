#include "state/lifecycle_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <memory>

#include "base/errno_error.h"
#include "base/fs_compat.h"
#include "base/home_dirs.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "state/owned_files.h"

namespace kel::lifecycle_journal {

namespace {

constexpr auto log = kel::log::scoped("lifecycle_journal");

// The journal's directory in a socket directory.
std::string watchDirOf(std::string_view socket_dir) {
  return std::string(socket_dir) + "/" + std::string(home_dirs::kWatch.leaf());
}

// Process-wide state. After a fork the child abandons (leaks) what the parent
// left, including a mutex that may have been held at the fork.
struct Process {
  // Published last (release), once the rest is set for this process.
  std::atomic<pid_t> owner{0};
  io_ctx::Mutex* mutex = nullptr;
  std::array<Reader*, kReaderSlots> readers{};
  std::size_t next_eviction = 0;
};
Process g_state;
io_ctx::Mutex g_enter;  // guards the reset after a fork only

void enter() {
  const pid_t pid = ::getpid();
  // Every lease passes here: once the state is this process's, the check
  // takes no lock, so leases queue on the journal mutex alone.
  if (g_state.owner.load(std::memory_order_acquire) == pid) return;
  std::lock_guard guard(g_enter);
  if (g_state.owner.load(std::memory_order_relaxed) == pid) return;
  g_state.mutex = new io_ctx::Mutex();
  g_state.readers.fill(nullptr);
  g_state.next_eviction = 0;
  g_state.owner.store(pid, std::memory_order_release);
}

Reader* readerFor(std::string_view socket_dir) {
  for (Reader* r : g_state.readers) {
    if (r && r->directory == socket_dir) return r;
  }
  auto* fresh = new Reader();
  fresh->directory = std::string(socket_dir);
  for (Reader*& slot : g_state.readers) {
    if (!slot) {
      slot = fresh;
      return fresh;
    }
  }
  Reader*& victim = g_state.readers[g_state.next_eviction];
  delete victim;
  victim = fresh;
  g_state.next_eviction = (g_state.next_eviction + 1) % kReaderSlots;
  return fresh;
}

// A busy lock is tried again at least every kRetryMs until the deadline, and
// as soon as a holder may have let go: every lease closes its descriptor of
// the lock file right after unlocking it, and a process that dies holding
// the lock closes it too. A close of a descriptor that held nothing costs
// one more try.
Result<void> lockUntil(int fd, std::string_view socket_dir, int op, io_ctx::MonotonicMs deadline) {
  std::optional<FileWatch> watch;
  for (;;) {
    auto r = posix_compat::flock(fd, op | LOCK_NB);
    if (r) return {};
    if (r.error() != Error::WouldBlock) return fail(r.error());
    auto now = io_ctx::MonotonicMs::now();
    if (now.reached(deadline)) return fail(Error::DeathJournalBusy);
    if (!watch) {
      // Tried once more right after the watch is set: a release between the
      // first try and the watch leaves no event behind.
      watch.emplace(watchDirOf(socket_dir), "deaths.lock", IN_CLOSE_WRITE | IN_CLOSE_NOWRITE);
      continue;
    }
    std::int64_t wait = std::min<std::int64_t>(kRetryMs, now.msUntil(deadline));
    watch->pause(static_cast<std::uint64_t>(wait));
  }
}

}  // namespace

FileWatch::FileWatch(const std::string& directory, std::string name, std::uint32_t mask) : name_(std::move(name)) {
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ >= 0 && ::inotify_add_watch(fd_, directory.c_str(), mask | IN_ONLYDIR) < 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

FileWatch::~FileWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileWatch::pause(std::uint64_t ms) {
  if (fd_ < 0) {
    io_ctx::sleepMs(ms);
    return false;
  }
  const io_ctx::MonotonicMs end = io_ctx::MonotonicMs::now().plus(ms);
  const int fds[1] = {fd_};
  for (;;) {
    const io_ctx::MonotonicMs now = io_ctx::MonotonicMs::now();
    if (now.reached(end)) return false;
    if (!io_ctx::systemClock().sleepUntilReadableMs(fds, static_cast<std::uint64_t>(now.msUntil(end)))) return false;
    bool touched = false;
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        // The name is padded with zero bytes up to its length.
        if (e->len > 0 && std::string_view(e->name) == name_) touched = true;
        if (e->mask & IN_Q_OVERFLOW) touched = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    if (touched) return true;
  }
}

void Reader::clear() {
  entries.clear();
  deaths.clear();
  identity.reset();
  first.reset();
  strict_error.reset();
  offset = 0;
  last = 0;
  line_number = 0;
  adopted = false;
}

void Reader::skipped(std::string_view line, Error err) {
  if (!strict_error) strict_error = err;
  log.warn("watch lifecycle journal skipped malformed line={} excerpt=\"{}\" err={}", line_number,
           line.substr(0, 256), errorName(err));
}

name_refusal::Refused<void> Reader::refresh() {
  std::string path = watch::getDeathJournalPath(directory);
  auto opened = owned_files::openRead(std::string(path));
  if (!opened) {
    if (opened.error() == Error::FileNotFound) {
      clear();
      return {};
    }
    return fail(std::move(opened.error()));
  }
  int fd = *opened;
  fs_compat::File owner(fd);  // closes it on every return
  struct stat st = KEL_TRY(posix_compat::fstat(fd));
  Identity now{static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
               static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size)};
  if (now.size > kMaxJournalBytes) return fail(Error::LifecycleJournalTooLarge);
  if (identity && *identity == now) return {};
  if (!(identity && identity->inode == now.inode && now.size > identity->size)) clear();
  adopted = false;
  std::string bytes;
  bytes.resize(now.size - offset);
  std::size_t got = 0;
  while (got < bytes.size()) {
    auto n = posix_compat::pread(fd, std::span<char>(bytes.data() + got, bytes.size() - got),
                                 static_cast<std::int64_t>(offset + got));
    if (!n) {
      clear();
      return fail(n.error());
    }
    if (*n == 0) {
      clear();
      return fail(Error::UnexpectedEndOfJournal);
    }
    got += *n;
  }
  work.bytes += got;
  std::size_t end = bytes.rfind('\n');
  if (end != std::string::npos) {
    std::string_view text(bytes.data(), end + 1);
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t nl = text.find('\n', pos);
      std::string_view line = text.substr(pos, nl - pos);
      pos = nl + 1;
      ++line_number;
      ++work.lines;
      if (line.empty()) {
        if (!strict_error) strict_error = Error::InvalidLifecycleJournalEntry;
        continue;
      }
      auto cursor = watch::lifecycleJournalLineCursor(line);
      if (!cursor) {
        skipped(line, cursor.error());
        continue;
      }
      if (*cursor == 0 || *cursor <= last) {
        skipped(line, Error::NonContiguousJournalCursor);
        continue;
      }
      if (last != 0 && *cursor != last + 1 && !strict_error) strict_error = Error::NonContiguousJournalCursor;
      if (!first) first = *cursor;
      last = *cursor;
      auto entry = watch::parseLifecycleJournalLine(line);
      if (!entry) {
        skipped(line, entry.error());
        continue;
      }
      entries.push_back(std::move(*entry));
      if (auto* died = std::get_if<watch::ShellDied>(&entries.back().event)) {
        auto [it, inserted] = deaths.try_emplace(died->name, DeathIndex{});
        it->second.latest = entries.size() - 1;
        if (died->ts) {
          it->second.timestamp_max =
              it->second.timestamp_max ? std::max(*it->second.timestamp_max, *died->ts) : *died->ts;
        }
      }
    }
    offset += end + 1;
  }
  identity = now;
  return {};
}

name_refusal::Refused<Lease> acquire(std::string_view socket_dir, io_ctx::MonotonicMs deadline, Access access) {
  enter();
  io_ctx::Mutex* mutex = g_state.mutex;
  // The lock file is opened before the journal mutex and closed after it,
  // so the mutex, which every lease of the process queues on, is held only
  // for the lock, the refresh and the caller's reads. Opening takes no lock:
  // a file that appears after a shared lease found none is the same race as
  // one that appears just after the lease was taken.
  std::string lock_path = watchDirOf(socket_dir) + "/deaths.lock";
  int lock_fd = -1;
  if (access == Access::exclusive) {
    lock_fd = KEL_TRY(owned_files::openOrCreate(std::string(lock_path)));
  } else {
    auto fd = owned_files::openRead(std::string(lock_path));
    if (fd) {
      lock_fd = *fd;
    } else if (fd.error() != Error::FileNotFound) {
      return fail(std::move(fd.error()));
    }
  }
  {
    auto now = io_ctx::MonotonicMs::now();
    std::int64_t left = now.reached(deadline) ? 0 : now.msUntil(deadline);
    auto locked = mutex->lockWithin(static_cast<std::uint64_t>(left) * 1000000);
    if (!locked) {
      if (lock_fd >= 0) posix_compat::close(lock_fd);
      return fail(Error::DeathJournalBusy);
    }
  }
  if (lock_fd >= 0) {
    auto locked = lockUntil(lock_fd, socket_dir, access == Access::exclusive ? LOCK_EX : LOCK_SH, deadline);
    if (!locked) {
      posix_compat::close(lock_fd);
      mutex->unlock();
      return fail(locked.error());
    }
  }
  Reader* reader = readerFor(socket_dir);
  auto refreshed = reader->refresh();
  if (!refreshed) {
    if (lock_fd >= 0) {
      (void)posix_compat::flock(lock_fd, LOCK_UN);
      posix_compat::close(lock_fd);
    }
    mutex->unlock();
    return fail(std::move(refreshed.error()));
  }
  return Lease(reader, lock_fd);
}

name_refusal::Refused<void> appendRefusal(std::string_view socket_dir) {
  for (const char* name : {"/deaths.lock", "/deaths.jsonl"}) {
    auto fd = owned_files::openRead(watchDirOf(socket_dir) + name, O_RDWR);
    if (fd) {
      posix_compat::close(*fd);
    } else if (fd.error() != Error::FileNotFound) {
      return fail(std::move(fd.error()));
    }
  }
  return {};
}

name_refusal::Refused<Lease> borrow(std::string_view socket_dir, io_ctx::MonotonicMs deadline) {
  return acquire(socket_dir, deadline, Access::shared);
}
name_refusal::Refused<Lease> borrowExclusive(std::string_view socket_dir, io_ctx::MonotonicMs deadline) {
  return acquire(socket_dir, deadline, Access::exclusive);
}

Lease::Lease(Lease&& other) noexcept : reader_(other.reader_), lock_fd_(other.lock_fd_), held_(other.held_) {
  other.held_ = false;
  other.lock_fd_ = -1;
}

Lease::~Lease() {
  if (!held_) return;
  // The advisory lock goes before the mutex: another lease of this process
  // that gets the mutex next must not find it still held.
  if (lock_fd_ >= 0) (void)posix_compat::flock(lock_fd_, LOCK_UN);
  // A lease made before a fork belongs to the parent's mutex, which the child
  // no longer uses.
  if (g_state.owner.load(std::memory_order_acquire) == ::getpid()) g_state.mutex->unlock();
  if (lock_fd_ >= 0) posix_compat::close(lock_fd_);
}

name_refusal::Refused<void> Lease::refresh() { return reader_->refresh(); }

Result<Bounds> Lease::bounds() const {
  if (reader_->strict_error) return fail(*reader_->strict_error);
  return Bounds{reader_->first, reader_->last};
}

Result<std::span<const watch::LifecycleJournalEntry>> Lease::since(std::optional<std::uint64_t> cursor) const {
  const Reader& r = *reader_;
  std::span<const watch::LifecycleJournalEntry> all(r.entries);
  if (!r.identity || !cursor) return all;
  if (r.first) {
    if (*r.first >= 2 && *cursor < *r.first - 1) return fail(Error::JournalCursorExpired);
    if (*cursor > r.last) return fail(Error::JournalCursorAhead);
  } else if (*cursor != 0) {
    return fail(Error::JournalCursorAhead);
  }
  if (*cursor == r.last) return all.subspan(all.size());
  auto it = std::upper_bound(all.begin(), all.end(), *cursor,
                             [](std::uint64_t c, const watch::LifecycleJournalEntry& e) { return c < e.cursor; });
  return all.subspan(static_cast<std::size_t>(it - all.begin()));
}

Result<std::span<const watch::LifecycleJournalEntry>> Lease::requireStrict(std::optional<std::uint64_t> cursor) {
  Reader& r = *reader_;
  if (r.strict_error) return fail(*r.strict_error);
  if (r.identity && !r.adopted) {
    std::string path = watch::getDeathJournalPath(r.directory);
    int fd = KEL_TRY_DROP_PATH(owned_files::openRead(std::string(path)));
    int rc = ::fdatasync(fd);
    int err = errno;
    posix_compat::close(fd);
    if (rc != 0) {
      return fail(errno_error::fromErrno(err, {{EIO, Error::InputOutput}, {ENOSPC, Error::NoSpaceLeft}, {EDQUOT, Error::DiskQuota}},
                                        Error::Unexpected));
    }
    for (const std::string& dir : {r.directory, watchDirOf(r.directory)}) {
      int dfd = KEL_TRY(posix_compat::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
      int drc = ::fsync(dfd);
      posix_compat::close(dfd);
      if (drc != 0) return fail(Error::DirectorySyncFailed);
    }
    r.adopted = true;
  }
  return since(cursor);
}

std::optional<watch::ShellDied> Lease::death(std::string_view name) const {
  auto it = reader_->deaths.find(name);
  if (it == reader_->deaths.end()) return std::nullopt;
  return std::get<watch::ShellDied>(reader_->entries[it->second.latest].event);
}

std::optional<std::int64_t> Lease::timestampMax(std::string_view name) const {
  auto it = reader_->deaths.find(name);
  if (it == reader_->deaths.end()) return std::nullopt;
  return it->second.timestamp_max;
}

Result<std::vector<watch::LifecycleJournalEntry>> readSince(std::string_view socket_dir,
                                                            std::optional<std::uint64_t> cursor) {
  auto lease = KEL_TRY_DROP_PATH(borrow(socket_dir, io_ctx::MonotonicMs::now().plus(2000)));
  auto view = KEL_TRY(lease.since(cursor));
  return std::vector<watch::LifecycleJournalEntry>(view.begin(), view.end());
}

}  // namespace kel::lifecycle_journal
