#include "program/program_status_broker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <vector>

#include "base/errno_error.h"
#include "base/hex.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "program/program_status_probe.h"
#include "state/session_liveness.h"
#include "state/shell_identity.h"

namespace kel::program_status_broker {
namespace {

constexpr auto log = log::scoped("program_status_broker");
namespace store = program_status_store;
using program_status::Snapshot;

constexpr std::size_t kNameLen = 69;
constexpr std::int64_t kJournalMs = 100;

std::string randomHex() {
  std::array<std::uint8_t, 16> b{};
  io_ctx::randomBytes(b.data(), b.size());
  return hex::lower(b.data(), b.size());
}

bool lowerHex(std::string_view s) {
  for (char c : s)
    if (hex::lowerDigitValue(c) < 0) return false;
  return true;
}

// A 69-byte name ending in ".json": a checkpoint name when its first 64
// bytes are lower-case hexadecimal digits, else unattributed.
enum class NameForm { checkpoint, unattributed, other };
NameForm nameForm(std::string_view n) {
  if (n.size() != kNameLen || !n.ends_with(".json")) return NameForm::other;
  if (n.starts_with("ambiguous-") || !lowerHex(n.substr(0, 64))) return NameForm::unattributed;
  return NameForm::checkpoint;
}

Result<std::string> readSmallFile(int dir, const std::string& name) {
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  struct stat st {};
  std::string out;
  Result<std::string> r = [&]() -> Result<std::string> {
    if (::fstat(fd, &st) != 0) return fail(errno_error::fromErrno(errno_error::Family::open, errno));
    if (!S_ISREG(st.st_mode)) return fail(Error::InvalidProgramStore);
    std::array<char, 4096> buf{};
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(errno_error::fromErrno(errno_error::Family::read, errno));
      if (n == 0) return out;
      out.append(buf.data(), static_cast<std::size_t>(n));
      if (out.size() > store::kFileMax) return fail(Error::InvalidProgramStore);
    }
  }();
  ::close(fd);
  return r;
}

Result<void> syncDir(int fd) {
  if (::fsync(fd) != 0) return fail(errno_error::fromErrno(errno_error::Family::write, errno));
  return {};
}

}  // namespace

enum class Phase : std::uint8_t { unverified, active, retiring };

struct Broker::Entry {
  std::string key;
  Phase phase = Phase::active;
  bool retire_requested = false;
  Snapshot durable;
  Snapshot applied;
  bool baseline_confirmed = true;
  bool dirty = false;               // applied is newer than durable
  bool durability_unknown = false;  // renamed, the directory sync failed
  std::int64_t retry_due_ms = 0;
  std::int64_t retry_ms = kRetryMinMs;
  bool failure_logged = false;
  program_status::WakeState wake;
};

struct Broker::Validation {
  std::optional<Error> cause;
  bool retired = false;
  std::string instance;
};

Broker::Broker(Config config) : config_(std::move(config)), instance_(randomHex()), dod_(config_.home + "/dod") {}

Result<std::unique_ptr<Broker>> Broker::create(Config config) {
  std::unique_ptr<Broker> b(new Broker(std::move(config)));
  b->disk_.emplace(KEL_TRY(store::Disk::open(b->config_.home, b->config_.ops)));
  KEL_TRY_VOID(b->scanAtStart());
  return b;
}

Broker::~Broker() { stop(); }

Result<void> Broker::start() {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    return fail(Error::SystemResources);
  }
  return {};
}

void Broker::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// ---- start-time scans -----------------------------------------------------------

Result<void> Broker::scanAtStart() {
  const int dir = disk_->fd();
  // Digest directories in the quarantine block their keys' names.
  const std::string qpath = disk_->root() + "/" + std::string(store::kQuarantineName);
  if (DIR* q = ::opendir(qpath.c_str())) {
    while (dirent* d = ::readdir(q)) {
      const std::string_view n = d->d_name;
      if (n.size() == 64 && lowerHex(n) && d->d_type != DT_REG) blocked_[std::string(n) + ".json"] = true;
    }
    ::closedir(q);
  }
  std::vector<std::string> names;
  {
    const int dup = ::dup(dir);
    if (dup < 0) return fail(errno_error::fromErrno(errno_error::Family::open, errno));
    DIR* d = ::fdopendir(dup);
    if (!d) {
      ::close(dup);
      return fail(errno_error::fromErrno(errno_error::Family::open, errno));
    }
    while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
  }
  for (const std::string& name : names) {
    switch (nameForm(name)) {
      case NameForm::other: continue;
      case NameForm::unattributed: log.warn("unattributed program checkpoint preserved"); continue;
      case NameForm::checkpoint: break;
    }
    auto text = readSmallFile(dir, name);
    if (!text && text.error() == Error::FileNotFound) continue;
    std::optional<store::FileValue> value;
    if (text) {
      auto v = store::decodeFile(*text, std::nullopt);
      if (v && shell_identity::parseSplitBackingId(v->surface_key) && store::filename(v->surface_key) == name &&
          entries_.size() < kOwnersMax)
        value = std::move(*v);
    }
    if (!value) {
      // Never deleted: moved aside where it can still be read.
      KEL_TRY_VOID(quarantine(name));
      blocked_[name] = true;
      continue;
    }
    auto e = std::make_unique<Entry>();
    e->key = value->surface_key;
    e->phase = Phase::unverified;
    e->durable = e->applied = std::move(value->program);
    e->wake = program_status::WakeState::init(e->durable);
    entries_[e->key] = std::move(e);
  }
  return {};
}

Result<void> Broker::quarantine(std::string_view name) {
  const int dir = disk_->fd();
  const std::string q(store::kQuarantineName);
  if (::mkdirat(dir, q.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  const int qfd = ::openat(dir, q.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (qfd < 0) return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  const session_state::DirFd qdir(qfd);
  const std::string digest(name.substr(0, 64));
  if (::mkdirat(qfd, digest.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  const int dfd = ::openat(qfd, digest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  const session_state::DirFd ddir(dfd);
  KEL_TRY_VOID(syncDir(qfd));
  const std::string target = "checkpoint." + instance_ + "." + std::to_string(++generation_);
  if (::renameat(dir, std::string(name).c_str(), dfd, target.c_str()) != 0)
    return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  KEL_TRY_VOID(syncDir(dfd));
  KEL_TRY_VOID(syncDir(qfd));
  return disk_->syncDirectory();
}

// ---- requests -------------------------------------------------------------------

Verdict Broker::verdictOf(std::string_view key) {
  return config_.verdict ? config_.verdict(key) : Verdict::indeterminate;
}

Broker::Validation Broker::validate(std::string_view key, std::int64_t until_ms, std::optional<pid_t> publisher) {
  Validation v;
  const Verdict verdict = verdictOf(key);
  if (verdict == Verdict::retired) {
    v.retired = true;
    return v;
  }
  if (verdict != Verdict::materialized) {
    v.cause = Error::ProgramBackingUnverified;
    return v;
  }
  auto path = session_liveness::backingSocketPath(config_.home, key);
  if (!path) {
    v.cause = path.error();
    return v;
  }
  const std::int64_t now = posix_compat::monotonicMs();
  if (now >= until_ms) {
    v.cause = Error::ProgramValidationExpired;
    return v;
  }
  program_status_probe::Nonce nonce{};
  io_ctx::randomBytes(nonce.data(), nonce.size());
  const std::int64_t budget = std::min(until_ms - now, kProofMaxMs);
  const auto deadline = ipc::Deadline::after(static_cast<std::uint64_t>(budget) * 1'000'000);
  auto m = program_status_probe::probe(*path, key, instance_, nonce, deadline);
  if (!m) {
    v.cause = m.error();
    return v;
  }
  // Whoever can reach the daemon socket may name a live surface and its
  // instance: only the process that answers at the surface's socket may
  // publish for it.
  if (!publisher || !m->answered_by || *m->answered_by != *publisher) {
    v.cause = Error::ProgramBackingUnverified;
    return v;
  }
  auto death = session_liveness::lookupJournaledDeathBy(
      dod_, key, io_ctx::MonotonicMs::now().plus(std::max<std::int64_t>(1, std::min(kJournalMs, until_ms - now))));
  if (!death) {
    v.cause = death.error();
    return v;
  }
  if (*death) {
    v.retired = true;
    return v;
  }
  v.instance = m->instance;
  return v;
}

store::Mark Broker::markLocked(std::string_view key, std::string_view instance, std::uint64_t seq) {
  store::Mark m;
  auto it = entries_.find(key);
  if (it == entries_.end()) return m;
  const Entry& e = *it->second;
  if (e.retire_requested || e.phase == Phase::retiring) return store::Mark{0, 0, 0, store::ReceiptStatus::retired};
  if (e.phase == Phase::unverified || verdictOf(key) != Verdict::materialized) return m;
  if (instance != e.durable.instance) return store::Mark{0, 0, 0, store::ReceiptStatus::instance_mismatch};
  m.committed_seq = e.durable.seq;
  m.applied_seq = e.applied.seq;
  m.staged_seq = 0;
  if (m.committed_seq >= seq) m.status = store::ReceiptStatus::committed;
  else if (m.applied_seq >= seq) m.status = store::ReceiptStatus::applied;
  return m;
}

store::Mark Broker::mark(std::string_view key, std::string_view instance, std::uint64_t seq) {
  std::lock_guard lock(mu_);
  return markLocked(key, instance, seq);
}

std::string Broker::refusal(const program_status_wire::Scope& scope, Error cause) {
  // Marks only for what names a surface, an instance and a sequence.
  store::Mark m;
  if (scope.key && scope.instance && scope.seq && *scope.seq >= 1) m = mark(*scope.key, *scope.instance, *scope.seq);
  auto r = program_status_wire::receipt(instance_, m, cause);
  return r ? *r : *program_status_wire::receipt(instance_, store::Mark{}, cause);
}

void Broker::retireLocked(Entry& e) {
  if (e.phase == Phase::retiring) return;
  e.phase = Phase::retiring;
  e.retire_requested = true;
  e.dirty = false;
  e.retry_due_ms = 0;
  e.retry_ms = kRetryMinMs;
  retiring_ = true;
}

void Broker::retire(std::string_view key) {
  // Queued, not applied here: the roster store calls this under its own
  // locks, which the broker takes inside its mutex.
  {
    std::lock_guard lock(retire_mu_);
    retire_queue_.emplace_back(key);
  }
  retire_pending_.store(true);
  changed_.notify_all();
}

void Broker::drainRetirements() {
  std::vector<std::string> keys;
  {
    std::lock_guard lock(retire_mu_);
    keys.swap(retire_queue_);
    retire_pending_.store(false);
  }
  std::lock_guard lock(mu_);
  for (const auto& k : keys)
    if (auto it = entries_.find(k); it != entries_.end()) retireLocked(*it->second);
}

Result<void> Broker::admit(const program_status_wire::Request& r, const Validation& v) {
  if (v.retired) {
    if (auto it = entries_.find(r.key); it != entries_.end()) retireLocked(*it->second);
    changed_.notify_all();
    return fail(Error::ProgramBackingRetired);
  }
  if (v.cause) return fail(*v.cause);
  auto it = entries_.find(r.key);
  if (it != entries_.end()) {
    Entry& e = *it->second;
    if (e.durable.instance != v.instance) {
      // The shell was started again: the old status is over.
      retireLocked(e);
      changed_.notify_all();
      return fail(Error::ProgramInstanceMismatch);
    }
    if (e.retire_requested || e.phase == Phase::retiring) return fail(Error::ProgramBackingRetired);
  }
  if (v.instance != r.instance) return fail(Error::ProgramInstanceMismatch);
  if (verdictOf(r.key) != Verdict::materialized) return fail(Error::ProgramBackingUnverified);
  if (it == entries_.end()) {
    const std::string name = store::filename(r.key);
    const bool blocked = blocked_.contains(name);
    // Nothing held and nothing reported: nothing to keep.
    if (!blocked && r.update->records.empty()) return {};
    if (entries_.size() >= kOwnersMax) return fail(Error::ProgramOwnerCapacity);
    auto e = std::make_unique<Entry>();
    e->key = r.key;
    e->durable.seq = 0;
    e->durable.instance = v.instance;
    e->applied = e->durable;
    e->baseline_confirmed = !blocked;
    e->wake = program_status::WakeState::init(e->durable);
    it = entries_.emplace(r.key, std::move(e)).first;
  }
  Entry& e = *it->second;
  e.phase = Phase::active;
  if (r.update->seq > e.applied.seq) {
    e.applied = *r.update;
    e.dirty = true;
    e.retry_due_ms = 0;
    e.retry_ms = kRetryMinMs;
  }
  return {};
}

std::string Broker::serve(const program_status_wire::Request& r, std::optional<pid_t> publisher,
                          std::int64_t header_ms) {
  // The receipt for the current marks; the caller holds mu_.
  auto answerLocked = [&](std::optional<Error> cause) {
    auto text = program_status_wire::receipt(instance_, markLocked(r.key, r.instance, r.seq), cause);
    return text ? *text : *program_status_wire::receipt(instance_, store::Mark{}, cause);
  };
  auto answer = [&](std::optional<Error> cause) {
    std::lock_guard lock(mu_);
    return answerLocked(cause);
  };
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return answerLocked(Error::ProgramBrokerStopping);
    if (r.reply_deadline_ms > header_ms + kDeadlineMaxMs) return answerLocked(Error::InvalidProgramDeadline);
    if (!r.update) return answerLocked(std::nullopt);
    ticket = ++generation_;
    auto& t = tickets_[r.key];
    t.latest = ticket;
    ++t.in_flight;
  }
  const std::int64_t fallback = std::min(header_ms + kFallbackMs, r.reply_deadline_ms - 50);
  const Validation v = validate(r.key, fallback, publisher);
  {
    std::lock_guard lock(mu_);
    // Kept while any publish of the key is being proven, so an older one
    // finishing after a newer still sees it was overtaken.
    auto t = tickets_.find(r.key);
    const bool superseded = t->second.latest != ticket;
    if (--t->second.in_flight == 0) tickets_.erase(t);
    if (superseded) {
      // A newer publish of the same surface carries on; this one is over.
      return answerLocked(Error::ProgramValidationSuperseded);
    }
    if (auto ok = admit(r, v); !ok) return answerLocked(ok.error());
  }
  {
    std::lock_guard disk(disk_mu_);
    flush(r.key);
  }
  return answer(std::nullopt);
}

void Broker::flush(const std::string& key) {
  Snapshot copy;
  bool sync_only = false;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    Entry& e = *it->second;
    if (e.phase == Phase::retiring || (!e.dirty && !e.durability_unknown)) return;
    sync_only = e.durability_unknown && !e.dirty;
    copy = e.applied;
  }
  Result<void> r = sync_only ? disk_->syncDirectory() : disk_->write(key, copy);
  std::unique_lock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  Entry& e = *it->second;
  if (e.phase == Phase::retiring) return;
  const std::int64_t now = posix_compat::monotonicMs();
  if (!r && r.error() == Error::StateDurabilityUnknown) {
    // The new file is in place but may not survive a crash: nothing newer
    // is written until a directory sync confirms it.
    e.durability_unknown = true;
    if (copy.seq >= e.applied.seq) e.dirty = false;
  }
  if (!r) {
    if (!e.failure_logged) {
      log.warn("program checkpoint failed key={} err={}", key, errorName(r.error()));
      e.failure_logged = true;
    }
    e.retry_due_ms = now + e.retry_ms;
    e.retry_ms = std::min(e.retry_ms * 2, kRetryMaxMs);
    return;
  }
  e.durability_unknown = false;
  e.durable = copy;
  e.baseline_confirmed = true;
  e.dirty = e.applied.seq > copy.seq;
  e.failure_logged = false;
  e.retry_ms = kRetryMinMs;
  e.retry_due_ms = 0;
  if (e.wake.evaluate(e.durable) && config_.wake) {
    // The sink queues a phone wake; it is told with no broker lock held.
    const Snapshot woke = e.durable;
    lock.unlock();
    config_.wake(key, woke);
  }
}

Read Broker::read(std::string_view key) {
  std::lock_guard lock(mu_);
  if (stopping_) return Read{};
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (verdictOf(key) == Verdict::retired || !blocked_.contains(store::filename(key))) return Read{Read::Kind::absent, {}};
    return Read{};
  }
  const Entry& e = *it->second;
  if (e.retire_requested || e.phase == Phase::retiring) return Read{Read::Kind::absent, {}};
  if (e.phase == Phase::active && verdictOf(key) == Verdict::materialized && e.baseline_confirmed) {
    if (e.applied.seq != 0 && !e.applied.records.empty()) return Read{Read::Kind::available, e.applied};
    return Read{Read::Kind::absent, {}};
  }
  return Read{};
}

// ---- maintenance ----------------------------------------------------------------

void Broker::maintain() {
  drainRetirements();
  std::vector<std::string> keys;
  {
    std::lock_guard lock(mu_);
    for (auto& [k, e] : entries_) {
      if (verdictOf(k) == Verdict::retired) retireLocked(*e);
      keys.push_back(k);
    }
  }
  // Deaths the roster has not folded yet.
  for (const std::string& k : keys) {
    auto death = session_liveness::lookupJournaledDeathBy(dod_, k, io_ctx::MonotonicMs::now().plus(kJournalMs));
    if (death && *death) {
      std::lock_guard lock(mu_);
      if (auto it = entries_.find(k); it != entries_.end()) retireLocked(*it->second);
    } else if (!death && death.error() != Error::Timeout)
      log.warn("program retirement observation deferred err={}", errorName(death.error()));
  }
  std::lock_guard disk(disk_mu_);
  for (const std::string& k : keys) {
    bool remove = false;
    {
      std::lock_guard lock(mu_);
      auto it = entries_.find(k);
      if (it == entries_.end() || it->second->retry_due_ms > posix_compat::monotonicMs()) continue;
      remove = it->second->phase == Phase::retiring;
    }
    if (!remove) {
      flush(k);
      continue;
    }
    auto r = disk_->remove(k);
    std::lock_guard lock(mu_);
    auto it = entries_.find(k);
    if (it == entries_.end()) continue;
    if (r) {
      entries_.erase(it);
      continue;
    }
    Entry& e = *it->second;
    if (!e.failure_logged) log.warn("program checkpoint failed key={} err={}", k, errorName(r.error()));
    e.failure_logged = true;
    e.retry_due_ms = posix_compat::monotonicMs() + kRetryMinMs;
  }
}

void Broker::maintainForTest() { maintain(); }

std::size_t Broker::ownerCount() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void Broker::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    lock.unlock();
    maintain();
    lock.lock();
    changed_.wait_for(lock, std::chrono::milliseconds(kObserveMs), [&] { return stopping_ || retiring_ || retire_pending_.load(); });
    retiring_ = false;
  }
}

}  // namespace kel::program_status_broker
