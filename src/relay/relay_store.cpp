#include "relay/relay_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <memory>
#include <vector>

#include "base/errno_error.h"
#include "base/file_times.h"
#include "base/home_dirs.h"
#include "base/io_ctx.h"
#include "base/private_file.h"
#include "base/thread_start.h"

namespace kel::relay_store {
namespace {

using relay_provenance::DeliveryId;
using relay_provenance::Record;

constexpr std::string_view kRoot = home_dirs::kRelay.name;
constexpr std::string_view kRecords = home_dirs::kRelayRecords.leaf();
static_assert(home_dirs::kRelay.mode == home_dirs::kRelayRecords.mode);
constexpr std::string_view kLock = "lock";
constexpr std::string_view kBoot = "boot";
constexpr std::string_view kBootTmp = ".boot.tmp";
constexpr std::string_view kStagingHead = ".prepare-";
constexpr std::string_view kStagingTail = ".tmp";
constexpr std::string_view kFinalTail = ".json";

using name_refusal::Refused;
using name_refusal::Refusal;

std::unexpected<Refusal> invalid() { return std::unexpected(Refusal(Error::StoreInvalid)); }
std::unexpected<Refusal> unavailable() { return std::unexpected(Refusal(Error::StoreUnavailable)); }

// What a failing call was doing at the name it failed at: a sender told
// only that the store is unavailable could not tell which name to look at.
enum class Step : std::uint8_t {
  directory,  // opening, listing or looking at one of the store's directories
  change,     // making, renaming or removing a name in a directory
  use,        // opening, reading or looking at a file
};

// StoreUnavailable at `path`, for the error `cause` a call met there: a
// directory refusing this account, or refusing a change of a name in it,
// is told in the home's directory sentences; any other failure names the
// path and its error.
std::unexpected<Refusal> failedAt(std::string_view path, Error cause, Step step) {
  Refusal r(cause);
  if (cause == Error::AccessDenied && step == Step::directory) {
    r = name_refusal::atDirectory(path, cause);
  } else if (cause == Error::AccessDenied && step == Step::change) {
    r = name_refusal::replacing(path, cause);
  } else {
    r = name_refusal::worded(cause, path, std::string(path) + " cannot be used (" + std::string(errorName(cause)) + ")");
  }
  r.error = Error::StoreUnavailable;
  return std::unexpected(std::move(r));
}
std::unexpected<Refusal> failedAt(std::string_view path, int code, Step step) {
  return failedAt(path, errno_error::fromErrno(errno_error::Family::open, code), step);
}

std::string joined(std::string_view dir, std::string_view name) {
  std::string out(dir);
  out += '/';
  out += name;
  return out;
}

// A directory of the store: its descriptor and the path it is named by.
struct DirAt {
  int fd;
  std::string_view path;
  std::string at(std::string_view name) const { return joined(path, name); }
};

// A directory is opened without following a link; a file through the
// owned open, so that a pipe at its name is refused at once instead of
// waited on, and anything but a file of this account is an invalid store.
// FileNotFound for a missing name.
Refused<int> openNoFollow(DirAt dir, std::string_view name, int flags, mode_t mode = 0) {
  const std::string n(name);
  // A name made by the open is a change of its directory.
  const Step step = (flags & O_DIRECTORY) != 0 ? Step::directory : (flags & O_CREAT) != 0 ? Step::change : Step::use;
  if ((flags & O_DIRECTORY) == 0) {
    auto fd = private_file::openOwnedAt(dir.fd, n.c_str(), flags, mode);
    if (fd) return *fd;
    if (private_file::refusedAsForeign(fd.error())) return invalid();
    if (fd.error() == Error::FileNotFound) return std::unexpected(Refusal(Error::FileNotFound));
    return failedAt(dir.at(name), fd.error(), step);
  }
  for (;;) {
    int fd = ::openat(dir.fd, n.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    if (errno == ELOOP) return invalid();
    if (errno == ENOENT) return std::unexpected(Refusal(Error::FileNotFound));
    return failedAt(dir.at(name), errno, step);
  }
}

// The same where a missing entry is a failure too.
Refused<int> openPresent(DirAt dir, std::string_view name, int flags, mode_t mode = 0) {
  auto fd = openNoFollow(dir, name, flags, mode);
  if (!fd && fd.error() == Error::FileNotFound) return failedAt(dir.at(name), Error::FileNotFound, Step::use);
  return fd;
}

Refused<void> requirePrivateRegular(int fd, const std::string& path, struct stat* seen = nullptr) {
  struct stat local{};
  struct stat& st = seen ? *seen : local;
  if (::fstat(fd, &st) != 0) return failedAt(path, errno, Step::use);
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) return invalid();
  return {};
}

// A directory of this user closed to group and others, made when missing
// with `create`; none with `existing` when it is missing.
Refused<std::optional<fs_compat::Dir>> openOwnedDir(DirAt parent, std::string_view name, Access access) {
  const std::string n(name);
  struct stat st{};
  if (::fstatat(parent.fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return failedAt(parent.path, errno, Step::directory);
    if (access == Access::existing) return std::optional<fs_compat::Dir>{};
    if (::mkdirat(parent.fd, n.c_str(), home_dirs::kRelay.mode) != 0 && errno != EEXIST)
      return failedAt(parent.at(name), errno, Step::change);
    if (::fstatat(parent.fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return failedAt(parent.at(name), errno, Step::directory);
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return invalid();
  int fd = KEL_TRY(openPresent(parent, name, O_RDONLY | O_DIRECTORY));
  fs_compat::Dir dir(fd);
  if (::fstat(fd, &st) != 0) return failedAt(parent.at(name), errno, Step::directory);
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
Refused<bool> isRegular(DirAt dir, const fs_compat::DirEntry& e) {
  if (e.kind != fs_compat::Kind::unknown) return e.kind == fs_compat::Kind::file;
  struct stat st{};
  if (::fstatat(dir.fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failedAt(dir.at(e.name), errno, Step::use);
  return S_ISREG(st.st_mode);
}

// The kind of `e` in `dir`, looked up without following a link when the
// listing did not say.
Refused<fs_compat::Kind> kindOf(DirAt dir, const fs_compat::DirEntry& e) {
  if (e.kind != fs_compat::Kind::unknown) return e.kind;
  struct stat st{};
  if (::fstatat(dir.fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failedAt(dir.at(e.name), errno, Step::use);
  if (S_ISDIR(st.st_mode)) return fs_compat::Kind::directory;
  return S_ISREG(st.st_mode) ? fs_compat::Kind::file : fs_compat::Kind::sym_link;
}

Refused<void> unlinkIn(DirAt dir, const std::string& name) {
  if (::unlinkat(dir.fd, name.c_str(), 0) != 0 && errno != ENOENT) return failedAt(dir.at(name), errno, Step::change);
  return {};
}

// Reads and strictly decodes "<id>.json" in `dir`; `seen` gets the status of
// the file read, taken before its bytes.
Refused<std::optional<Record>> readRecordAt(DirAt dir, const DeliveryId& id, struct stat* seen) {
  const std::string name = finalName(id);
  auto fd = openNoFollow(dir, name, O_RDONLY);
  if (!fd) {
    if (fd.error() == Error::FileNotFound) return std::optional<Record>{};
    return std::unexpected(fd.error());
  }
  fs_compat::File f(*fd);
  KEL_TRY_VOID(requirePrivateRegular(*fd, dir.at(name), seen));
  auto text = f.readToEndAlloc(relay_provenance::kRecordMax);
  if (!text) {
    if (text.error() == Error::StreamTooLong) return invalid();
    if (text.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    return failedAt(dir.at(name), text.error(), Step::use);
  }
  auto rec = Record::decode(*text);
  if (!rec) return std::unexpected(rec.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::StoreInvalid);
  if (rec->delivery_id != id) return invalid();
  return std::optional<Record>(std::move(*rec));
}

std::int64_t nanosOf(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The status of the records a memo remembers, looked up by name while the
// sweeping thread lists the directory. Beside a thousand records these
// lookups are most of a sweep and need nothing from the listing, so a large
// memo shares them with a helper thread. Each lookup is still made by name,
// under the store's lock and after the sweep began, so it sees what one
// made after the listing would: our own writers change records only while
// they hold the lock, and a hand that takes no lock may change one just
// after either lookup alike.
//
// The sweeping thread never waits for the helper: once it has listed the
// directory it takes up the chunks still unclaimed, and looks up again by
// itself the names of any chunk the helper has claimed and not finished.
// A job holds its own copy of the names and its own handle on the
// directory, so a helper that is late harms nothing once the sweep moves on.
struct Looked {
  ino_t ino = 0;
  dev_t dev = 0;
  std::int64_t ctime_ns = 0;
  std::int64_t mtime_ns = 0;
  off_t size = 0;
  mode_t mode = 0;
  int err = 0;  // the lookup's errno; the rest is the status when 0
};

// A final name and its terminating zero, as a memo entry keeps it.
using RecordName = std::array<char, 38>;

struct LookupJob {
  static constexpr std::size_t kChunk = 32;
  int dir = -1;        // the records directory: the sweep's, or `own`
  fs_compat::Dir own;  // a handle of the job's own once a helper may use it
  std::vector<RecordName> names;
  std::vector<Looked> looked;
  std::unique_ptr<std::atomic<bool>[]> done;  // by chunk
  std::size_t chunks = 0;
  std::atomic<std::size_t> next{0};

  // Claims and runs chunks until none is left.
  void run() {
    for (;;) {
      const std::size_t c = next.fetch_add(1, std::memory_order_relaxed);
      if (c >= chunks) return;
      lookUp(c, looked.data());
      done[c].store(true, std::memory_order_release);
    }
  }
  void lookUp(std::size_t chunk, Looked* out) const {
    const std::size_t end = std::min(names.size(), (chunk + 1) * kChunk);
    for (std::size_t i = chunk * kChunk; i < end; ++i) {
      struct stat st{};
      Looked& l = out[i];
      if (::fstatat(dir, names[i].data(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        l.err = errno;
        continue;
      }
      l = Looked{st.st_ino, st.st_dev, nanosOf(st.st_ctim), nanosOf(st.st_mtim), st.st_size, st.st_mode, 0};
    }
  }
};

// The process's one helper: a thread that sleeps until a sweep hands it a
// job. Started by the first large sweep and never stopped (it owns nothing
// but the job it runs); none when the system refuses the thread, and the
// sweeps then do all their lookups themselves.
class LookupHelper {
 public:
  static void offer(const std::shared_ptr<LookupJob>& job) {
    static LookupHelper* helper = start();  // never destroyed: it may be asleep at exit
    // A forked child has no helper thread; and an offer never waits, so a
    // lock held at the fork, or a helper just taking its job, is passed by.
    if (!helper || helper->pid_ != ::getpid()) return;
    {
      std::unique_lock hold(helper->mutex_, std::try_to_lock);
      if (!hold) return;
      helper->job_ = job;  // a job not yet taken is replaced: its sweep runs it alone
    }
    helper->wake_.notify_one();
  }

 private:
  static LookupHelper* start() {
    auto* h = new LookupHelper;
    // The helper leaves every asynchronous signal to the threads that
    // handle them.
    sigset_t all, old;
    sigfillset(&all);
    for (int sig : {SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV}) sigdelset(&all, sig);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    auto t = thread_start::Thread::start([h] { h->loop(); }, 256 * 1024, thread_start::kGuardBytes);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!t) {
      delete h;
      return nullptr;
    }
    t->detach();
    return h;
  }
  void loop() {
    for (;;) {
      std::shared_ptr<LookupJob> job;
      {
        std::unique_lock hold(mutex_);
        wake_.wait(hold, [&] { return job_ != nullptr; });
        job = std::move(job_);
      }
      job->run();
    }
  }
  const pid_t pid_ = ::getpid();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::shared_ptr<LookupJob> job_;
};

// The job's statuses once the sweeping thread has done its part.
class Lookups {
 public:
  explicit Lookups(std::shared_ptr<LookupJob> job) : job_(std::move(job)) {}
  // Runs the chunks still unclaimed, then looks up again those the helper
  // has claimed and not finished.
  void finish() {
    LookupJob& j = *job_;
    j.run();
    from_job_.assign(j.chunks, true);
    for (std::size_t c = 0; c < j.chunks; ++c) {
      if (j.done[c].load(std::memory_order_acquire)) continue;
      if (redone_.empty()) redone_.resize(j.names.size());
      j.lookUp(c, redone_.data());
      from_job_[c] = false;
    }
  }
  std::size_t size() const { return job_->names.size(); }
  const Looked& at(std::size_t i) const {
    return from_job_[i / LookupJob::kChunk] ? job_->looked[i] : redone_[i];
  }

 private:
  std::shared_ptr<LookupJob> job_;
  std::vector<bool> from_job_;  // by chunk: its statuses are the job's
  std::vector<Looked> redone_;
};

// Starts the lookups of `names`, with the helper when there are many.
Lookups startLookups(int dir, std::vector<RecordName> names) {
  auto job = std::make_shared<LookupJob>();
  job->dir = dir;
  job->names = std::move(names);
  job->looked.resize(job->names.size());
  job->chunks = (job->names.size() + LookupJob::kChunk - 1) / LookupJob::kChunk;
  job->done = std::make_unique<std::atomic<bool>[]>(job->chunks);
  if (job->names.size() >= kHelpedSweepMin) {
    if (int own = ::fcntl(dir, F_DUPFD_CLOEXEC, 0); own >= 0) {
      job->own = fs_compat::Dir(own);
      job->dir = own;
      LookupHelper::offer(job);
    }
  }
  return Lookups(std::move(job));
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

namespace {

// Whether `e` is a leftover of a record's write: anything but a directory
// at a temporary or staging name.
Refused<bool> staleTemporary(DirAt dir, const fs_compat::DirEntry& e) {
  if (!private_file::isTemporaryName(e.name) && !parseStagingName(e.name)) return false;
  return KEL_TRY(kindOf(dir, e)) != fs_compat::Kind::directory;
}

}  // namespace

Refused<std::optional<Store>> Store::open(Access access, std::string_view home, const BootId& boot) {
  if (home.empty() || home.front() != '/') return unavailable();
  const std::string h(home);
  int home_fd = ::open(h.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (home_fd < 0) return failedAt(h, errno, Step::directory);
  fs_compat::Dir home_dir(home_fd);
  if (h.size() + 1 + kRoot.size() >= 4096) return unavailable();
  Store s;
  s.root_path_ = joined(h, kRoot);
  s.records_path_ = joined(s.root_path_, kRecords);
  auto root = KEL_TRY(openOwnedDir({home_fd, h}, kRoot, access));
  if (!root) return std::optional<Store>{};
  const DirAt root_at{root->fd(), s.root_path_};
  auto records = KEL_TRY(openOwnedDir(root_at, kRecords, Access::create));
  s.boot_ = boot.bytes;
  int lock_fd = KEL_TRY(openPresent(root_at, kLock, O_RDWR | O_CREAT, 0600));
  s.lock_file_ = fs_compat::File(lock_fd);
  KEL_TRY_VOID(requirePrivateRegular(lock_fd, root_at.at(kLock)));
  s.root_ = std::move(*root);
  s.records_ = std::move(*records);
  return std::optional<Store>(std::move(s));
}

Refused<Locked> Store::lock(std::uint32_t wait_ms) {
  const std::int64_t deadline = io_ctx::systemClock().monotonicMs() + wait_ms;
  for (;;) {
    if (::flock(lock_file_.handle(), LOCK_EX | LOCK_NB) == 0) return Locked(this);
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return failedAt(joined(root_path_, kLock), errno, Step::use);
    if (io_ctx::systemClock().monotonicMs() >= deadline) return std::unexpected(Error::LockTimeout);
    io_ctx::sleepMs(5);
  }
}

void Locked::unlock() {
  if (!store_) return;
  (void)::flock(store_->lock_file_.handle(), LOCK_UN);
  store_ = nullptr;
}

Refused<bool> Locked::bootIsCurrent() {
  const DirAt root{store_->root_.fd(), store_->root_path_};
  auto fd = openNoFollow(root, kBoot, O_RDONLY);
  if (!fd) {
    if (fd.error() == Error::FileNotFound) return false;
    return std::unexpected(fd.error());
  }
  fs_compat::File f(*fd);
  KEL_TRY_VOID(requirePrivateRegular(*fd, root.at(kBoot)));
  char buf[65];
  auto n = f.readAll(buf);
  if (!n) return failedAt(root.at(kBoot), n.error(), Step::use);
  return std::string_view(buf, *n) == store_->boot_;
}

Refused<void> Locked::adoptBoot() {
  const DirAt dir{store_->records_.fd(), store_->records_path_};
  std::vector<std::string> names;
  auto it = store_->records_.iterate();
  for (;;) {
    auto e = it.next();
    if (!e) return failedAt(store_->records_path_, e.error(), Step::directory);
    if (!*e) break;
    if (!KEL_TRY(staleTemporary(dir, **e)) && !KEL_TRY(isRegular(dir, **e))) return invalid();
    names.push_back(std::move((*e)->name));
  }
  for (const auto& n : names) KEL_TRY_VOID(unlinkIn(dir, n));
  const int root = store_->root_.fd();
  // A fresh file at a fresh name: nothing left at any name stops it. A
  // leftover of older kels' one temporary name goes.
  (void)::unlinkat(root, std::string(kBootTmp).c_str(), 0);
  if (auto wrote = private_file::writeOwnedAt(root, std::string(kBoot).c_str(), store_->boot_); !wrote) {
    if (private_file::refusedAsForeign(wrote.error())) return invalid();
    return failedAt(joined(store_->root_path_, kBoot), wrote.error(), Step::change);
  }
  return {};
}

Refused<void> Locked::sweepAndReserve(std::string_view backing, std::int64_t now_ms, SweepMemo* memo) {
  if (!KEL_TRY(bootIsCurrent())) KEL_TRY_VOID(adoptBoot());
  const DirAt at{store_->records_.fd(), store_->records_path_};
  const int dir = at.fd;
  std::unique_lock<std::mutex> hold_memo;
  std::uint64_t sweep = 0;
  if (memo) {
    hold_memo = std::unique_lock(memo->mutex_);
    struct stat ds{};
    if (::fstat(dir, &ds) != 0) return failedAt(store_->records_path_, errno, Step::directory);
    if (ds.st_dev != memo->dir_dev_ || ds.st_ino != memo->dir_ino_) {
      memo->entries_.clear();
      memo->names_current_ = false;
      memo->dir_dev_ = ds.st_dev;
      memo->dir_ino_ = ds.st_ino;
    }
    sweep = ++memo->sweeps_;
  }
  auto sameFile = [](const SweepMemo::Entry& m, const Looked& l) {
    return m.ino == l.ino && m.dev == l.dev && m.ctime_ns == l.ctime_ns && m.mtime_ns == l.mtime_ns &&
           m.size == l.size && m.mode == l.mode;
  };
  // The remembered records' status, looked up while the directory is
  // listed; each entry learns where its status is.
  std::optional<Lookups> lookups;
  if (memo && !memo->entries_.empty()) {
    // The names in one array, kept while the memo holds the same records:
    // walking a thousand map nodes costs more than copying it.
    if (!memo->names_current_) {
      memo->names_.clear();
      for (auto& [id, entry] : memo->entries_) {
        entry.slot = memo->names_.size();
        memo->names_.push_back(entry.name);
      }
      memo->names_current_ = true;
    }
    lookups.emplace(startLookups(dir, memo->names_));
  }
  // The listing, up to one entry past the most a sweep accepts.
  std::vector<fs_compat::DirEntry> listed;
  std::optional<Error> listing_failed;
  {
    auto it = store_->records_.iterate();
    while (listed.size() <= kEntriesMax) {
      auto e = it.next();
      if (!e) {
        listing_failed = e.error();
        break;
      }
      if (!*e) break;
      listed.push_back(std::move(**e));
    }
  }
  if (lookups) lookups->finish();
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
  std::size_t kept = 0;  // memo entries this sweep saw
  for (fs_compat::DirEntry& listed_entry : listed) {
    if (seen == kEntriesMax) return std::unexpected(Error::StoreFull);
    ++seen;
    std::string& name = listed_entry.name;
    // A record being written, or one older kels left at their staging name.
    // Whatever lies there but a directory goes: a link or a pipe at such a
    // name holds nothing a reader needs, and its removal never follows it,
    // so it must not refuse every later delivery of the home.
    if (KEL_TRY(staleTemporary(at, listed_entry))) {
      stale.push_back(std::move(name));
      continue;
    }
    if (!KEL_TRY(isRegular(at, listed_entry))) return invalid();
    auto id = parseFinalName(name);
    if (!id) return invalid();
    // What the sweep needs of the record: from the memo when the file is
    // the one it remembers, else read and decoded.
    const SweepMemo::Entry* entry = nullptr;
    SweepMemo::Entry fresh;
    if (memo) {
      // An entry this sweep made itself has no lookup; it is read again.
      if (auto hit = memo->entries_.find(*id);
          hit != memo->entries_.end() && lookups && hit->second.slot < lookups->size()) {
        const Looked& now = lookups->at(hit->second.slot);
        // Missing at the lookup though listed: it may be back, so it is
        // read below like a record never seen.
        if (now.err != 0 && now.err != ENOENT) return failedAt(at.at(name), now.err, Step::use);
        if (now.err == 0 && sameFile(hit->second, now)) {
          if (hit->second.sweep != sweep) ++kept;
          hit->second.sweep = sweep;
          entry = &hit->second;
        }
      }
    }
    if (!entry) {
      struct stat st{};
      auto rec = KEL_TRY(readRecordAt(at, *id, &st));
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
      fresh.slot = SIZE_MAX;
      std::memcpy(fresh.name.data(), name.c_str(), std::min(name.size() + 1, fresh.name.size()));
      entry = &fresh;
      // A file changed this recently may change again without its times
      // moving: the next sweep reads it again rather than trusting it.
      if (memo && file_times::changeSettled(st.st_ctim, now_ms)) {
        auto old = memo->entries_.find(*id);
        if (old == memo->entries_.end() || old->second.sweep != sweep) ++kept;
        entry = &memo->entries_.insert_or_assign(*id, std::move(fresh)).first->second;
        memo->names_current_ = false;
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
  if (listing_failed) return failedAt(store_->records_path_, *listing_failed, Step::directory);
  // Only what this sweep saw stays remembered.
  if (memo && kept != memo->entries_.size()) {
    std::erase_if(memo->entries_, [&](const auto& kv) { return kv.second.sweep != sweep; });
    memo->names_current_ = false;
  }
  auto forget = [&](const DeliveryId& id) {
    if (memo && memo->entries_.erase(id) != 0) memo->names_current_ = false;
  };
  for (const auto& n : stale) KEL_TRY_VOID(unlinkIn(at, n));
  for (const auto& id : expired) {
    KEL_TRY_VOID(unlinkIn(at, finalName(id)));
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
    KEL_TRY_VOID(unlinkIn(at, finalName(s.id)));
    forget(s.id);
    --live;
    if (s.here) --live_here;
  }
  if (live >= kLiveMax || live_here >= kLivePerBackingMax) return std::unexpected(Error::StoreFull);
  return {};
}

Refused<std::optional<Record>> Locked::read(const DeliveryId& id) {
  struct stat seen{};
  return readRecordAt({store_->records_.fd(), store_->records_path_}, id, &seen);
}

Refused<bool> Locked::idIsFree(const DeliveryId& id) {
  const int dir = store_->records_.fd();
  for (const std::string& n : {finalName(id), stagingName(id)}) {
    struct stat st{};
    if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return false;
    if (errno != ENOENT) return failedAt(joined(store_->records_path_, n), errno, Step::use);
  }
  return true;
}

Refused<void> Locked::writeAndRename(const Record& record) {
  const std::string bytes = record.encode();
  if (bytes.size() > relay_provenance::kRecordMax) return unavailable();
  const std::string name = finalName(record.delivery_id);
  if (auto wrote = private_file::writeOwnedAt(store_->records_.fd(), name.c_str(), bytes); !wrote) {
    if (private_file::refusedAsForeign(wrote.error())) return invalid();
    return failedAt(joined(store_->records_path_, name), wrote.error(), Step::change);
  }
  return {};
}

namespace {

// What is wrong with what lies at `name` in `dir` for the store, which
// keeps there only a directory (when `directory`) or a one-named regular
// file of this account closed to group and others.
std::optional<Error> foreignCause(int dir, const std::string& name, bool directory) {
  struct stat st{};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) return Error::SymLinkLoop;
  if (directory != S_ISDIR(st.st_mode)) return S_ISDIR(st.st_mode) ? Error::IsDir : Error::PrivateFileNotRegular;
  if (!directory && !S_ISREG(st.st_mode)) return Error::PrivateFileNotRegular;
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return Error::PrivateFileNotPrivate;
  if (!directory && st.st_nlink > 1) return Error::PrivateFileHardLinked;
  return std::nullopt;
}

}  // namespace

std::optional<name_refusal::Refusal> diagnose(std::string_view home) {
  const std::string root = std::string(home) + "/" + std::string(kRoot);
  auto refused = [](int dir, const std::string& path, const std::string& name,
                    bool directory) -> std::optional<name_refusal::Refusal> {
    auto cause = foreignCause(dir, name, directory);
    if (!cause) return std::nullopt;
    return name_refusal::Refusal(Error::StoreInvalid, path, *cause);
  };
  if (auto r = refused(AT_FDCWD, root, root, true)) return r;
  const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root_fd < 0) return std::nullopt;
  fs_compat::Dir root_dir(root_fd);
  for (std::string_view file : {kLock, kBoot}) {
    const std::string name(file);
    if (auto r = refused(root_fd, root + "/" + name, name, false)) return r;
  }
  const std::string records(kRecords);
  if (auto r = refused(root_fd, root + "/" + records, records, true)) {
    struct stat st{};
    const bool foreign = ::fstatat(root_fd, records.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid != ::geteuid();
    return name_refusal::asDirectory(std::move(*r), foreign);
  }
  auto dir = openOwnedDir({root_fd, root}, kRecords, Access::existing);
  if (!dir || !*dir) return std::nullopt;
  auto it = (*dir)->iterate();
  for (;;) {
    auto e = it.next();
    if (!e || !*e) return std::nullopt;
    auto stale = staleTemporary({(*dir)->fd(), root + "/" + records}, **e);
    if (stale && *stale) continue;  // the sweep removes it
    if (auto r = refused((*dir)->fd(), root + "/" + records + "/" + (*e)->name, (*e)->name, false)) return r;
  }
}

}  // namespace kel::relay_store
