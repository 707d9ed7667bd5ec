// The broker's baseline of checkpoint names, the quarantine and the
// refresher thread (see program_status_broker.h).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>

#include "base/errno_error.h"
#include "base/hex.h"
#include "base/home_dirs.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "base/private_file.h"
#include "program/program_status_broker.h"
#include "program/program_status_probe.h"
#include "state/session_liveness.h"
#include "state/shell_identity.h"

namespace kel::program_status_broker {
namespace {

constexpr auto log = log::scoped("program_status_broker");
namespace store = program_status_store;
using program_status::Snapshot;

// 64 digest digits plus the five bytes of ".json"; loadQuarantine also cuts this many bytes out of
// longer names.
constexpr std::size_t kNameLen = 69;
constexpr std::size_t kScanMax = 1048576;
constexpr std::size_t kLooseMax = 65536;
constexpr std::size_t kClassifyMax = 4096;
constexpr std::int64_t kBaselineRetryMs = 1000;
constexpr std::int64_t kRefreshMs = 100;
constexpr std::int64_t kIdleWaitMs = 100;
constexpr std::int64_t kProbeMaxMs = 30000;

// A 69-byte name ending in ".json": a checkpoint name when its first 64
// bytes are lower-case hexadecimal digits, else unattributed.
enum class NameForm { checkpoint, unattributed, other };
NameForm nameForm(std::string_view n) {
  if (n.size() != kNameLen || !n.ends_with(".json")) return NameForm::other;
  if (n.starts_with("ambiguous-") || !hex::isLowerHex(n.substr(0, 64))) return NameForm::unattributed;
  return NameForm::checkpoint;
}

Error openError(int e) { return errno_error::fromErrno(errno_error::Family::open, e); }

// Makes names created in or moved into the directory durable; syncing a file alone doesn't cover
// its directory entry.
Result<void> syncDir(int fd) {
  if (::fsync(fd) != 0) return fail(errno_error::fromErrno(errno_error::Family::write, errno));
  return {};
}

struct Listed {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

// The names in an open directory (not "." and ".."), at most `max`; `full`
// tells whether the limit cut the listing short.
Result<std::vector<Listed>> listDirectory(int dir_fd, std::size_t max, bool& full) {
  full = false;
  // closedir closes the descriptor it was given, so the stream gets a duplicate and the caller
  // keeps its own. Both share one read position, which is why the stream is rewound before
  // reading.
  const int dup = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return fail(openError(errno));
  DIR* d = ::fdopendir(dup);
  if (!d) {
    ::close(dup);
    return fail(openError(errno));
  }
  ::rewinddir(d);
  std::vector<Listed> out;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared before the call
    // tells the two apart.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      const int err = errno;
      ::closedir(d);
      if (err != 0) return fail(errno_error::fromErrno(errno_error::Family::read, err));
      return out;
    }
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    // Checked only once another name has been read, so a directory holding exactly `max` names is
    // not reported as cut short.
    if (out.size() >= max) {
      full = true;
      ::closedir(d);
      return out;
    }
    out.push_back(Listed{std::string(n), e->d_type});
  }
}

enum class Kind { regular, directory, other, missing };
// Trusts the type from the listing and asks the file system only when it is unknown. Links are not
// followed, so a symlink is `other` even when it points at a directory.
Kind kindAt(int dir_fd, const Listed& l) {
  if (l.type == DT_REG) return Kind::regular;
  if (l.type == DT_DIR) return Kind::directory;
  if (l.type != DT_UNKNOWN) return Kind::other;
  struct stat st {};
  if (::fstatat(dir_fd, l.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Kind::missing;
  if (S_ISREG(st.st_mode)) return Kind::regular;
  if (S_ISDIR(st.st_mode)) return Kind::directory;
  return Kind::other;
}

}  // namespace

// ---- the table ------------------------------------------------------------------

void Broker::rememberBaseline(const std::string& name, BaselineState state) {
  // Callers hold mu_. A retained name needs no row because an entry answers for it. An absent one
  // needs none only while the namespace is complete, since baselineState then answers absent for
  // every name without a row.
  if (state == BaselineState::retained || (state == BaselineState::absent && namespace_complete_)) {
    baselines_.erase(name);
    return;
  }
  // An incomplete namespace makes a rescan due: the refresher is told.
  if (!baselines_.contains(name) && (baselines_.size() >= kBaselinesMax || baselines_.size() >= baseline_capacity_)) {
    // A name already in the table is replaced even when the table is full; only a new one is
    // turned away. Clearing the flag keeps the lost name from being taken as absent: baselineState
    // answers pending for it instead.
    namespace_complete_ = false;
    changed_.broadcast();
    return;
  }
  // A fresh generation makes any job already taken for the old row stale, so finishBaseline drops
  // its result.
  auto g = nextGeneration();
  if (!g) {
    namespace_complete_ = false;
    changed_.broadcast();
    return;
  }
  baselines_[name] = Baseline{*g, 0, capacity_epoch_, 0, 250, state, false};
  // Zero lets the next takeBaseline past its early return, so the new row is looked at without
  // waiting for an older due time.
  baseline_due_ms_ = 0;
  changed_.broadcast();
}

// Used while loading, for names found on disk. It leaves an existing row alone and raises the
// working capacity so that rememberBaseline has room: with 10 rows and a capacity of 5, the
// capacity becomes 11. Only kBaselinesMax can refuse a name.
Result<void> Broker::indexBaseline(const std::string& name, BaselineState state) {
  if (baselines_.contains(name)) return {};
  if (baselines_.size() >= kBaselinesMax) return fail(Error::ProgramBaselineIndexCapacity);
  baseline_capacity_ = std::max(baseline_capacity_, baselines_.size() + 1);
  rememberBaseline(name, state);
  return {};
}

// Not a pure lookup: asking for an unknown name in an incomplete namespace queues it as pending,
// so the refresher classifies it. Pending is returned even if the table had no room for the row.
BaselineState Broker::baselineState(const std::string& name) {
  if (auto it = baselines_.find(name); it != baselines_.end()) return it->second.state;
  if (namespace_complete_) return BaselineState::absent;
  rememberBaseline(name, BaselineState::pending);
  return BaselineState::pending;
}

void Broker::finishBaseline(const BaselineJob& job, BaselineState state, std::int64_t now) {
  auto it = baselines_.find(job.name);
  // The table may have changed while the job ran unlocked. Only a row still being checked under
  // the generation the job took may receive its result.
  if (it == baselines_.end() || it->second.state != BaselineState::checking || it->second.generation != job.generation)
    return;  // stale
  if (state == BaselineState::retained || (state == BaselineState::absent && namespace_complete_)) {
    baselines_.erase(it);
    return;
  }
  it->second.state = state;
  it->second.due_ms = now + kBaselineRetryMs;
  // The epoch of when the job was taken, not the present one. If capacity changed during the
  // classification the two differ, and takeBaseline can revive a deferred row instead of missing
  // that change.
  it->second.capacity_epoch = job.capacity_epoch;
  // Only pending rows are retried by the clock; the minimum keeps another row's earlier time.
  if (state == BaselineState::pending) baseline_due_ms_ = std::min(baseline_due_ms_, now + kBaselineRetryMs);
}

#if defined(KEL_TEST_SEAMS)
std::optional<BaselineState> Broker::baselineFor(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = baselines_.find(store::filename(key));
  if (it == baselines_.end()) return std::nullopt;
  return it->second.state;
}

bool Broker::namespaceComplete() {
  std::lock_guard lock(mu_);
  return namespace_complete_;
}
#endif

// ---- quarantine -----------------------------------------------------------------

Result<session_state::DirFd> Broker::quarantineDirectory(bool ensure) {
  const int dir = disk_->fd();
  const std::string q(store::kQuarantineName);
  // Private like the checkpoints it keeps.
  if (ensure && ::mkdirat(dir, q.c_str(), home_dirs::kQuarantine.mode) != 0 && errno != EEXIST) {
    return fail(openError(errno));
  }
  // A symlink or a plain file in the directory's place makes the open fail instead of being
  // followed.
  const int fd = ::openat(dir, q.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(openError(errno));
  session_state::DirFd qdir(fd);
  // Synced even when the directory already existed, since whoever made it may not have got as far
  // as the sync.
  if (ensure) KEL_TRY_VOID(disk_->syncDirectory());
  return qdir;
}

// Moves `source`, a path relative to the store directory, to a file inside a directory named after
// the digest of `name`. That directory is the record that blocks the name later. Callers must not
// hold mu_, which is locked here. A name without a digest is left in place and counts as success.
Result<void> Broker::quarantineFile(const std::string& source, const std::string& name) {
  if (nameForm(name) != NameForm::checkpoint) {
    log.warn("unattributed program checkpoint preserved");
    return {};
  }
  std::uint64_t g = 0;
  {
    std::lock_guard lock(mu_);
    g = KEL_TRY(nextGeneration());
  }
  const session_state::DirFd qdir = KEL_TRY(quarantineDirectory(true));
  const std::string digest = name.substr(0, 64);
  if (::mkdirat(qdir.get(), digest.c_str(), 0700) != 0 && errno != EEXIST) return fail(openError(errno));
  const int dfd = ::openat(qdir.get(), digest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return fail(openError(errno));
  const session_state::DirFd ddir(dfd);
  // The record must be durable before the file moves. A crash in between leaves a checkpoint
  // beside its record, which the start scan classifies again; the other order could lose the
  // record.
  KEL_TRY_VOID(syncDir(qdir.get()));
  std::string target = "checkpoint.";
  target += instance_;
  target += "." + std::to_string(g);
  // renameat silently replaces an existing target, so the name carries this broker's instance and
  // a fresh generation to keep earlier quarantined files.
  if (::renameat(disk_->fd(), source.c_str(), dfd, target.c_str()) != 0) return fail(openError(errno));
  // The rename changed the digest directory and the source's directory, which is either the
  // quarantine or the store, so all three are synced.
  KEL_TRY_VOID(syncDir(dfd));
  KEL_TRY_VOID(syncDir(qdir.get()));
  return disk_->syncDirectory();
}

// ---- classification -------------------------------------------------------------

Result<BaselineState> Broker::classifyBaseline(const std::string& name) {
  // Needs mu_. A file name can't be turned back into a key, so each used entry's key is mapped
  // forward and compared.
  auto holds = [&] {
    for (const Entry& e : entries_)
      if (e.phase != EntryPhase::free && store::filename(e.owner->key()) == name) return true;
    return false;
  };
  // Gives the final state once the file needs no more work: retained if an entry holds the name,
  // blocked if the quarantine has a record for it, else absent. A quarantine directory that
  // doesn't exist holds no records.
  auto settle = [&]() -> Result<BaselineState> {
    {
      std::lock_guard lock(mu_);
      if (holds()) return BaselineState::retained;
    }
    auto q = quarantineDirectory(false);
    if (!q) {
      if (q.error() == Error::FileNotFound) return BaselineState::absent;
      return fail(q.error());
    }
    const std::string digest = name.substr(0, 64);
    const int fd = ::openat(q->get(), digest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      return BaselineState::blocked;
    }
    if (errno == ENOENT) return BaselineState::absent;
    // Something other than a directory under the digest still counts as a record.
    if (errno == ELOOP || errno == ENOTDIR) return BaselineState::blocked;
    return fail(openError(errno));
  };
  // Blocked is reported only after the move succeeded. A failed move is returned as an error,
  // which the callers turn into pending and a retry.
  auto quarantine = [&]() -> Result<BaselineState> {
    KEL_TRY_VOID(quarantineFile(name, name));
    return BaselineState::blocked;
  };
  {
    std::lock_guard lock(mu_);
    if (holds()) return BaselineState::retained;
  }
  auto opened = private_file::openOwnedAt(disk_->fd(), name.c_str(), O_RDONLY);
  if (!opened) {
    if (opened.error() == Error::FileNotFound) return settle();
    if (private_file::refusedAsForeign(opened.error())) return quarantine();
    // Other failures say nothing about the content, so the file stays where it is and is tried
    // again.
    return fail(opened.error());
  }
  const int fd = *opened;
  const session_state::DirFd file(fd);  // closes it on every path
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(openError(errno));
  if (!S_ISREG(st.st_mode)) return quarantine();
  {
    std::lock_guard lock(mu_);
    // With no free entry the checkpoint could not be loaded, so it is left unread until capacity
    // changes.
    if (std::none_of(entries_.begin(), entries_.end(), [](const Entry& e) { return e.phase == EntryPhase::free; }))
      return BaselineState::deferred;
  }
  std::string text;
  const posix_compat::Filled got = posix_compat::readToEnd(fd, text, store::kFileMax);
  if (got.error != 0) return fail(errno_error::fromErrno(errno_error::Family::read, got.error));
  if (text.size() > store::kFileMax) return quarantine();
  if (!strict_json::bounded(text, 8)) return quarantine();
  auto tree = strict_json::parseTree(text);
  if (!tree) {
    // Running short of memory is no fault of the file, so it must not end in quarantine.
    if (tree.error() == Error::OutOfMemory) return fail(Error::OutOfMemory);
    return quarantine();
  }
  const strict_json::Value& root = tree->root();
  const strict_json::Value* key = root.kind == strict_json::Value::Kind::Object ? root.find("surface_key") : nullptr;
  // The key inside must map back to this very file name; a checkpoint copied or renamed to another
  // name is quarantined instead of being loaded under the wrong name.
  if (!key || key->kind != strict_json::Value::Kind::String || !shell_identity::parseSplitBackingId(key->text) ||
      store::filename(key->text) != name)
    return quarantine();
  const std::string k(key->text);
  bool exists = false;
  {
    std::lock_guard lock(mu_);
    exists = find(k) != nullptr;
  }
  if (!exists) {
    auto value = store::decodeFileValue(root, k);
    if (!value) return quarantine();
    std::optional<Error> refused;
    {
      std::lock_guard lock(mu_);
      // Looked up again because mu_ was released while decoding, and an entry for the key may have
      // been made meanwhile.
      if (!find(k))
        if (auto created = newEntry(k, value->program, false); !created) refused = created.error();
    }
    if (refused) {
      // The free entry seen earlier may have been taken since. The file is sound, so it waits
      // rather than being quarantined.
      if (*refused == Error::ProgramOwnerCapacity) return BaselineState::deferred;
      if (*refused == Error::InvalidProgramBacking || *refused == Error::InvalidProgramStore ||
          *refused == Error::ProgramStoreKeyMismatch)
        return quarantine();
      return fail(*refused);
    }
  }
  // Asks the table again instead of assuming retained, since the entry may have been freed after
  // the lock was released.
  return settle();
}

// ---- scans ----------------------------------------------------------------------

Result<void> Broker::loadQuarantine() {
  const session_state::DirFd qdir = KEL_TRY(quarantineDirectory(true));
  bool full = false;
  std::vector<Listed> names = KEL_TRY(listDirectory(qdir.get(), kScanMax, full));
  bool incomplete = full;
  std::size_t loose = 0;
  for (const Listed& l : names) {
    const Kind kind = kindAt(qdir.get(), l);
    if (kind == Kind::missing) continue;
    // Anything but a regular file named by a bare digest is a record left by quarantineFile. When
    // the index is full the load goes on, but the quarantine counts as incomplete.
    if (kind != Kind::regular && l.name.size() == 64 && hex::isLowerHex(l.name)) {
      std::lock_guard lock(mu_);
      if (auto r = indexBaseline(l.name + ".json", BaselineState::blocked); !r) {
        if (r.error() != Error::ProgramBaselineIndexCapacity) return r;
        incomplete = true;
      }
      continue;
    }
    if (kind == Kind::directory) continue;
    // Counts regular files and odd entries, attributed or not; one more than kLooseMax fails the
    // whole load.
    if (++loose > kLooseMax) return fail(Error::ProgramQuarantineScanCapacity);
    std::string_view rest = l.name;
    if (rest.starts_with("ambiguous-")) rest.remove_prefix(10);
    // Matches an optional "ambiguous-", 64 digits and ".json", and ignores what follows: a digest
    // followed by ".json.3" yields the same checkpoint name as one ending in ".json".
    if (rest.size() >= kNameLen && hex::isLowerHex(rest.substr(0, 64)) && rest.substr(64, 5) == ".json") {
      const std::string cname(rest.substr(0, kNameLen));
      {
        std::lock_guard lock(mu_);
        // Indexed before the move, so the name already has a row while mu_ is released for the
        // file work.
        if (auto r = indexBaseline(cname, BaselineState::pending); !r) {
          if (r.error() != Error::ProgramBaselineIndexCapacity) return r;
          incomplete = true;
        }
      }
      KEL_TRY_VOID(quarantineFile(std::string(store::kQuarantineName) + "/" + l.name, cname));
      std::lock_guard lock(mu_);
      // rememberBaseline replaces the pending row; indexBaseline would leave it as it is.
      rememberBaseline(cname, BaselineState::blocked);
      continue;
    }
    log.warn("unattributed program quarantine entry preserved");
  }
  std::lock_guard lock(mu_);
  quarantine_complete_ = !incomplete;
  return {};
}

// Takes mu_ for each name and releases it around classifyBaseline, which does file work and locks
// mu_ itself. A start scan may grow the table and can return an error. A rescan stays within the
// set capacity and shows an unfinished pass only through namespace_complete_.
Result<void> Broker::scanCheckpoints(ScanMode mode) {
  bool full = false;
  auto listed = listDirectory(disk_->fd(), kScanMax, full);
  bool complete = !full;
  std::vector<Listed> names;
  if (!listed) {
    log.warn("program checkpoint deferred load err={}", errorName(listed.error()));
    complete = false;
  } else {
    names = std::move(*listed);
  }
  std::size_t classified = 0;
  for (const Listed& l : names) {
    std::unique_lock lock(mu_);
    if (stopping_) {
      complete = false;
      break;
    }
    switch (nameForm(l.name)) {
      case NameForm::other: continue;
      case NameForm::unattributed: log.warn("unattributed program checkpoint preserved"); continue;
      case NameForm::checkpoint: break;
    }
    if (mode == ScanMode::start) {
      if (auto r = indexBaseline(l.name, BaselineState::pending); !r) {
        if (r.error() != Error::ProgramBaselineIndexCapacity) return r;
        complete = false;
        continue;
      }
      // A checkpoint lying beside a quarantine record is classified again.
      if (auto it = baselines_.find(l.name); it != baselines_.end() && it->second.state == BaselineState::blocked)
        rememberBaseline(l.name, BaselineState::pending);
    } else if (!baselines_.contains(l.name)) {
      rememberBaseline(l.name, BaselineState::pending);
    }
    auto it = baselines_.find(l.name);
    // No row means the name was refused, so this scan can't vouch for the namespace.
    if (it == baselines_.end()) {
      complete = false;
      continue;
    }
    // Names past the limit keep their pending rows, and takeBaseline works through them later.
    // They don't make the scan incomplete, because the row already records the name.
    if (it->second.state != BaselineState::pending || classified >= kClassifyMax) continue;
    // Marked before unlocking so that no second job is taken for the row.
    it->second.state = BaselineState::checking;
    const BaselineJob job{it->second.generation, capacity_epoch_, l.name};
    ++classified;
    lock.unlock();
    auto state = classifyBaseline(l.name);
    if (!state) log.warn("program checkpoint classification deferred err={}", errorName(state.error()));
    lock.lock();
    finishBaseline(job, state ? *state : BaselineState::pending, posix_compat::monotonicMs());
  }
  std::lock_guard lock(mu_);
  // Both directories must have been read in full before a name without a row may be answered as
  // absent.
  namespace_complete_ = complete && quarantine_complete_;
  reload_due_ms_ = posix_compat::monotonicMs() + kReloadMs;
  return {};
}

Result<void> Broker::load() {
  // The quarantine comes first, so that the scan finds its blocked rows and can reclassify a
  // checkpoint lying beside one.
  KEL_TRY_VOID(loadQuarantine());
  KEL_TRY_VOID(scanCheckpoints(ScanMode::start));
  std::lock_guard lock(mu_);
  // From here on new names may use only this much room: the rows found at load plus one step,
  // capped at kBaselinesMax.
  baseline_capacity_ = std::min(baselines_.size() + kBaselinesStep, kBaselinesMax);
  return {};
}

// ---- refresher ------------------------------------------------------------------

std::optional<Broker::RefreshJob> Broker::takeRefresh(std::int64_t now) {
  const std::size_t n = entries_.size();
  // Goes round the table from the cursor so that no entry starves the others. With 4 entries and
  // the cursor at 3 the order is 3, 0, 1, 2; picking 0 moves the cursor to 1. An empty table never
  // reaches the modulo.
  for (std::size_t step = 0; step < n; ++step) {
    const std::size_t i = (refresh_cursor_ + step) % n;
    Entry& e = entries_[i];
    if (e.phase == EntryPhase::free || e.retire_requested || e.retry_due_ms > now) continue;
    // Unverified entries are picked whenever due, active ones only when their activity was asked
    // for.
    if (e.phase != EntryPhase::unverified && !(e.phase == EntryPhase::active && e.activity_requested)) continue;
    refresh_cursor_ = (i + 1) % n;
    e.activity_requested = false;
    return RefreshJob{e.owner->identity().generation, now + kRefreshMs, e.owner->key(), e.owner->durable().instance};
  }
  return std::nullopt;
}

std::optional<Broker::BaselineJob> Broker::takeBaseline(std::int64_t now) {
  // Skips the walk over the table unless a row can be due or capacity has changed since the last
  // full walk.
  if (now < baseline_due_ms_ && capacity_epoch_ == baseline_capacity_epoch_) return std::nullopt;
  const bool some_free =
      std::any_of(entries_.begin(), entries_.end(), [](const Entry& e) { return e.phase == EntryPhase::free; });
  std::int64_t earliest = std::numeric_limits<std::int64_t>::max();
  for (auto& [name, b] : baselines_) {
    // A deferred row returns to pending only if capacity changed since its job was taken and an
    // entry is free now. Its due time still applies.
    if (b.state == BaselineState::deferred && b.capacity_epoch != capacity_epoch_ && some_free)
      b.state = BaselineState::pending;
    if (b.state != BaselineState::pending) continue;
    // Returns at the first due row and leaves baseline_due_ms_ alone, so the next call walks again
    // and finds the rest.
    if (b.due_ms <= now) {
      b.state = BaselineState::checking;
      return BaselineJob{b.generation, capacity_epoch_, name};
    }
    earliest = std::min(earliest, b.due_ms);
  }
  // Reached only when nothing is due. With pending rows due at 5000 and 7000 it stores 5000; with
  // none it stores the maximum, which refresherDueLocked reads as no time.
  baseline_due_ms_ = earliest;
  baseline_capacity_epoch_ = capacity_epoch_;
  return std::nullopt;
}

std::optional<Broker::BlockedProbe> Broker::takeBlockedProbe(std::int64_t now) {
  if (!config_.materialized_keys) return std::nullopt;
  // Checked first so that the roster is asked for its keys only when some blocked row is due.
  const bool any = std::any_of(baselines_.begin(), baselines_.end(), [&](const auto& kv) {
    const Baseline& b = kv.second;
    return b.state == BaselineState::blocked && !b.probe_confirmed && b.probe_due_ms <= now;
  });
  if (!any) return std::nullopt;
  // A blocked row knows only its file name, but a probe needs the key, so the roster's keys are
  // mapped to names and looked up.
  for (const std::string& key : config_.materialized_keys()) {
    if (find(key)) continue;
    const std::string name = store::filename(key);
    auto it = baselines_.find(name);
    if (it == baselines_.end()) continue;
    Baseline& b = it->second;
    if (b.state != BaselineState::blocked || b.probe_confirmed || b.probe_due_ms > now) continue;
    b.probe_due_ms = now + b.probe_retry_ms;
    return BlockedProbe{b.generation, name, key};
  }
  return std::nullopt;
}

void Broker::finishRefresh(const RefreshJob& job, const Validation& v, std::int64_t now) {
  Entry* e = find(job.key);
  // The entry may have been freed, reused or given another instance while the probe ran; such a
  // result is dropped.
  if (!e || stopping_ || e->retire_requested || e->phase == EntryPhase::retiring ||
      e->owner->identity().generation != job.generation || e->owner->durable().instance != job.instance)
    return;
  if (v.retired) {
    retirementHint(job.key);
    e->retry_due_ms = now + e->retry_ms;
    return;
  }
  // An answer that arrives after the job's time limit counts as none and falls through to the
  // backoff.
  if (now <= job.until_ms && v.instance) {
    if (*v.instance != job.instance) {
      retirementHint(job.key);
      e->retry_due_ms = now + e->retry_ms;
    } else if (verdictOf(job.key) == Verdict::materialized) {
      e->phase = EntryPhase::active;
      e->retry_ms = 250;
      if (v.last_output_ms) e->last_output_ms = v.last_output_ms;
      e->sampled_ms = v.observed_ms.value_or(now);
      e->retry_due_ms = now + 250;
    } else {
      // The right instance answered but the key is not materialized: tried again at the same
      // interval, without doubling.
      e->retry_due_ms = now + e->retry_ms;
    }
    return;
  }
  // After a success silence waits 500, 1000, 2000 ms and so on up to 16000, then stays at 30000.
  e->retry_ms = std::min<std::int64_t>(e->retry_ms * 2, kProbeMaxMs);
  e->retry_due_ms = now + e->retry_ms;
}

void Broker::probeBlocked(const BlockedProbe& job) {
  bool ok = false;
  if (auto path = session_liveness::backingSocketPath(config_.home, job.key)) {
    program_status_probe::Nonce nonce{};
    io_ctx::randomBytes(nonce.data(), nonce.size());
    ok = program_status_probe::probe(*path, job.key, instance_, nonce,
                                     ipc::Deadline::after(static_cast<std::uint64_t>(kRefreshMs) * 1'000'000))
             .has_value();
  }
  // The probe ran without mu_, so the row is looked up again and must still be the blocked one the
  // job was taken for.
  std::lock_guard lock(mu_);
  auto it = baselines_.find(job.name);
  if (it == baselines_.end() || it->second.state != BaselineState::blocked || it->second.generation != job.generation)
    return;
  Baseline& b = it->second;
  // Only a failed probe doubles the interval. A successful one ends probing if the key is
  // materialized; otherwise the next comes after the same interval.
  if (!ok) b.probe_retry_ms = std::min<std::int64_t>(b.probe_retry_ms * 2, kProbeMaxMs);
  else b.probe_confirmed = verdictOf(job.key) == Verdict::materialized;
  b.probe_due_ms = posix_compat::monotonicMs() + b.probe_retry_ms;
}

// The earliest instant at which the refresher's picks can find work by the
// clock alone, none when only a broadcast change can bring any. A blocked
// checkpoint's probe also waits for its key to be materialized in the
// roster, which is not broadcast: while one waits, the refresher looks
// again within its idle wait.
std::optional<std::int64_t> Broker::refresherDueLocked(std::int64_t now) const {
  std::optional<std::int64_t> due;
  auto earliest = [&](std::int64_t at) { due = due ? std::min(*due, at) : at; };
  for (const Entry& e : entries_) {
    if (e.phase == EntryPhase::free || e.retire_requested) continue;
    // Must match the conditions in takeRefresh: an entry it would pick but this skips could leave
    // the refresher asleep.
    if (e.phase == EntryPhase::unverified || (e.phase == EntryPhase::active && e.activity_requested))
      earliest(e.retry_due_ms);
  }
  if (capacity_epoch_ != baseline_capacity_epoch_) earliest(now);
  if (baseline_due_ms_ != std::numeric_limits<std::int64_t>::max()) earliest(baseline_due_ms_);
  if (config_.materialized_keys) {
    for (const auto& [name, b] : baselines_) {
      // Without the lower bound a due probe whose key is not in the roster would make the loop
      // spin. At 5000, a probe due since 3000 gives 5100.
      if (b.state == BaselineState::blocked && !b.probe_confirmed) earliest(std::max(b.probe_due_ms, now + kIdleWaitMs));
    }
  }
  if (!namespace_complete_) earliest(reload_due_ms_);
  return due;
}

// Each pass picks at most one job of each kind under mu_, runs them unlocked and locks again. A
// stop is noticed between passes, so jobs already taken are finished first.
void Broker::refresherMain() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopping_) return;
    const std::int64_t now = posix_compat::monotonicMs();
    const bool rescan = !namespace_complete_ && now >= reload_due_ms_;
    std::optional<RefreshJob> refresh = takeRefresh(now);
    std::optional<BaselineJob> baseline = takeBaseline(now);
    std::optional<BlockedProbe> probe = takeBlockedProbe(now);
    if (!refresh && !baseline && !probe && !rescan) {
      // Sleep until the clock can make a job due, or until a change of the
      // broker's state is broadcast; with no job that time alone can bring,
      // only a broadcast wakes the refresher.
      const auto due = refresherDueLocked(now);
      if (!due) {
        changed_.wait(mu_);
      } else {
        (void)changed_.timedWait(mu_, static_cast<std::uint64_t>(std::max<std::int64_t>(1, *due - now)) * 1'000'000);
      }
      // A wake-up proves nothing by itself, so the clock, the stop flag and the picks are all
      // evaluated afresh.
      continue;
    }
    lock.unlock();
    if (refresh) {
      const Validation v = validate(refresh->key, refresh->until_ms, false, std::nullopt);
      {
        std::lock_guard relock(mu_);
        finishRefresh(*refresh, v, posix_compat::monotonicMs());
      }
      wake();
    }
    if (baseline) {
      auto state = classifyBaseline(baseline->name);
      if (!state) log.warn("program baseline classification deferred err={}", errorName(state.error()));
      std::lock_guard relock(mu_);
      finishBaseline(*baseline, state ? *state : BaselineState::pending, posix_compat::monotonicMs());
    }
    if (probe) probeBlocked(*probe);
    // Ignoring the result loses nothing: only a start scan returns errors, and a rescan sets its
    // own next due time.
    if (rescan) (void)scanCheckpoints(ScanMode::rescan);
    lock.lock();
  }
}

}  // namespace kel::program_status_broker
