// Bringing a home's lifecycle records into line with the boot the daemon now
// runs on, once per start, on the main thread before the RPC server exists:
// the events journal is recovered, the epoch stamp settled (an epoch change
// is journaled when the boot changed), slots stamped and swept, duplicate
// handle rows collapsed and old per-shell logs trimmed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "attention/attention.h"
#include "base/errno_error.h"
#include "base/home_dirs.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/text_sanitize.h"
#include "daemon/daemon_lines.h"
#include "daemon/daemon_state.h"
#include "state/epoch.h"
#include "state/session_liveness.h"
#include "state/session_state.h"
#include "state/shell_identity.h"
#include "state/watch.h"

namespace kel::daemon {
namespace {

constexpr auto log = log::scoped("daemon");
constexpr std::int64_t kLogKeepSeconds = 1209600;  // 14 days

// Under the journal lock: an interrupted compaction is finished or rolled
// back, the active journal compacted when due, and sealed segments folded
// into the ledger, so the stamp step below appends to a settled journal.
name_refusal::Refused<void> recoverJournal(std::string_view home) {
  KEL_TRY_VOID(epoch::quarantineMalformedJournalAtDaemonStart(home));
  // A malformed deaths line refuses every later append (and the mirror
  // below reads the same file): it is moved aside before anything reads it.
  KEL_TRY(watch::quarantineMalformedDeathsJournal(home_dirs::kDod.at(home)));
  std::string dir = KEL_TRY(epoch::ensureWatchDir(home));
  {
    auto lock = KEL_TRY(epoch::JournalLock::take(dir, true));
    std::string journal = dir + "/" + std::string(epoch::kActiveJournal);
    KEL_TRY_VOID(epoch::recoverCompactionLocked(dir, journal));
    KEL_TRY_VOID(epoch::compactJournalLocked(journal, dir + "/events.start.cursor"));
    auto segments = KEL_TRY(epoch::loadSegmentIndex(dir + "/" + std::string(epoch::kSegmentIndex)));
    if (KEL_TRY(epoch::foldIntoLedgerLocked(dir, segments, 0))) epoch::invalidateJournalCache(journal);
  }
  return epoch::mirrorPendingLifecycle(home);
}

name_refusal::Refused<void> reconcileSlots(std::string_view home, const session_liveness::WorkloadReceipts& receipts) {
  std::string current = KEL_TRY(epoch::readStamp(home));
  session_liveness::ProbeConfig probe;
  std::set<std::string> live;
  if (auto walk = session_liveness::walkSockets(home, probe)) {
    for (const auto& s : walk->sessions) {
      if (!s.is_error) live.insert(s.name);
    }
  } else if (walk.error() != Error::FileNotFound) {
    return fail(walk.error());
  }
  {
    auto txn = KEL_TRY(daemon_state::begin(home));
    auto state = txn.read();
    bool changed = false;
    for (auto& slot : state.shell_slots) {
      if (!slot.creation_epoch && live.contains(slot.backing_id)) {
        slot.creation_epoch = current;
        changed = true;
      }
    }
    if (changed) KEL_TRY_VOID(txn.commit(state));
  }
  // No attention store exists yet: the server loads the file after this.
  KEL_TRY_VOID(session_liveness::foldJournaledDeathCleanupWithAttention(
      home, [&](std::string_view key) { attention::dropKeyBestEffort(home, key); }));
  KEL_TRY_VOID(session_liveness::sweepUnmaterializedReservations(
      home, probe, session_liveness::ReservationSweep::daemon_start, io_ctx::systemClock().wallMs()));
  if (auto reaped = session_liveness::reapLingeringTasks(home, probe, receipts); !reaped) {
    log.warn("lingering task reap deferred err={}", errorName(reaped.error()));
  }
  auto ids = session_liveness::listBackingIdsForKelHome(home);
  if (!ids && ids.error() != Error::FileNotFound) return fail(ids.error());
  if (ids) {
    auto txn = KEL_TRY(daemon_state::begin(home));
    auto collapsed = session_state::collapseDuplicateHandleSlots(txn.read(), *ids);
    if (collapsed.dropped > 0) {
      KEL_TRY_VOID(txn.commit(collapsed.state));
      log.info("collapsed ghost slot rows dropped={}", collapsed.dropped);
    }
  }
  return {};
}

// Per-shell logs of backings no slot names and no socket serves are deleted
// after 14 days. Never fails the start.
void sweepShellLogs(std::string_view home) {
  std::int64_t now = io_ctx::systemClock().wallMs() / 1000;
  std::set<std::string> keep;
  {
    auto txn = daemon_state::begin(home);
    if (!txn) {
      log.warn("shell log sweep skipped err={}", errorName(txn.error()));
      return;
    }
    for (const auto& slot : txn->read().shell_slots) {
      keep.insert(slot.backing_id);
      if (slot.resurrected_from) keep.insert(*slot.resurrected_from);
    }
  }
  std::string dir = home_dirs::kLogs.at(home);
  // Opened without following a link, and every entry acted on through this
  // descriptor: a link at the name (or put there during the sweep) must not
  // have the sweep delete the logs of the directory it points at.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR* d = dir_fd < 0 ? nullptr : ::fdopendir(::dup(dir_fd));
  if (!d) {
    if (errno != ENOENT) {
      log.warn("shell log sweep skipped err={}", errorName(errno_error::fromErrno(errno_error::Family::open, errno)));
    }
    if (dir_fd >= 0) ::close(dir_fd);
    return;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{dir_fd};
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (names.size() >= 4096) break;
    if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  constexpr auto libkel = log::default_log;
  std::size_t swept = 0, kept = 0;
  for (const auto& name : names) {
    std::string_view n = name;
    if (!n.ends_with(".log")) continue;
    std::string stem(n.substr(0, n.size() - 4));
    if (!shell_identity::parseSplitBackingId(stem)) continue;
    if (keep.contains(stem)) {
      ++kept;
      continue;
    }
    struct stat st {};
    std::string socket = home_dirs::kDod.at(home) + "/" + stem;
    if (::lstat(socket.c_str(), &st) == 0) {
      ++kept;
      continue;
    }
    if (errno != ENOENT) {
      libkel.warn("log sweep kept entry on error name={} err={}", text_sanitize::escapeControlsForLog(name),
                  errorName(errno_error::fromErrno(errno_error::Family::open, errno)));
      ++kept;
      continue;
    }
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      libkel.warn("log sweep kept entry on error name={} err={}", text_sanitize::escapeControlsForLog(name),
                  errorName(errno_error::fromErrno(errno_error::Family::open, errno)));
      ++kept;
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    if (now - st.st_mtim.tv_sec < kLogKeepSeconds) {
      ++kept;
      continue;
    }
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0) {
      libkel.warn("log sweep kept entry on error name={} err={}", text_sanitize::escapeControlsForLog(name),
                  errorName(errno_error::fromErrno(errno_error::Family::open, errno)));
      ++kept;
      continue;
    }
    ++swept;
  }
  if (swept > 0) log.info("shell log sweep swept={} kept={}", swept, kept);
}

}  // namespace

name_refusal::Refused<void> reconcileEpochAtDaemonStart(std::string_view home,
                                                        const session_liveness::WorkloadReceipts& receipts) {
  std::string boot = KEL_TRY(epoch::readBootId());
  KEL_TRY_VOID(recoverJournal(home));
  KEL_TRY(epoch::reconcileStampForBootId(home, boot, io_ctx::systemClock().wallMs()));
  KEL_TRY_VOID(reconcileSlots(home, receipts));
  sweepShellLogs(home);
  return {};
}

}  // namespace kel::daemon
