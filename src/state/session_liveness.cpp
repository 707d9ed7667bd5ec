#include "state/session_liveness.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "base/env_vars.h"
#include "base/file_times.h"
#include "base/fs_compat.h"
#include "base/home_dirs.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "base/text_sanitize.h"
#include "base/thread_start.h"
#include "session_host/cfg.h"
#include "session_host/dod_dir.h"
#include "session_host/socket.h"
#include "state/birth_ledger.h"
#include "state/epoch.h"
#include "state/lifecycle_journal.h"
#include "state/process_birth.h"
#include "state/shell_identity.h"

namespace kel::session_liveness {

namespace {

constexpr auto log = kel::log::scoped("session_liveness");
constexpr std::uint64_t kNsPerMs = 1000000;
constexpr std::uint32_t kLeftoverProbeMs = 100;
constexpr std::size_t kPathMax = 4096;
constexpr std::size_t kSidecarMax = 65536;
// A walk's probing helper connects, reads one frame and a few small files.
constexpr std::size_t kProbeThreadStack = 1u << 20;

std::atomic<StateTxnBegin> daemon_state_begin{nullptr};

using session_state::BackingGoneClass;
using session_state::BackingSocketPresence;
using session_state::ShellSlot;

Result<std::string> joinChecked(std::string_view dir, std::string_view name, std::string_view suffix = {}) {
  KEL_TRY(shell_identity::pathComponent(name));
  std::string path = std::string(dir) + "/" + std::string(name) + std::string(suffix);
  if (path.size() >= kPathMax) return fail(Error::NameTooLong);
  return path;
}

std::string socketDirOf(std::string_view home) { return home_dirs::kDod.at(home); }

Result<std::string> stateDirPath(std::string_view home, std::string_view backing_id) {
  return joinChecked(socketDirOf(home) + "/state", backing_id);
}

// The state-read failures that mean "the document is not JSON".
Error rosterReadError(Error e) {
  switch (e) {
    case Error::StateRootNotObject:
    case Error::InvalidJson:
    case Error::SyntaxError:
    case Error::UnexpectedEndOfInput:
      return Error::InvalidRosterJson;
    default:
      return e;
  }
}

Result<session_state::SessionState> readRoster(std::string_view home) {
  auto state = session_state::readDaemonState(home);
  if (!state) return fail(rosterReadError(state.error().error));
  return name_refusal::dropPath(std::move(state));
}

std::atomic<CommittedStateRead> committed_state_read{nullptr};

// The roster for a lookup that changes nothing: the owner's committed state
// (no parse, no copy: a walk and a kill's leftover checks each parsed every
// slot of the home), else the document as readRoster reads it.
Result<std::shared_ptr<const session_state::SessionState>> lookRoster(std::string_view home) {
  auto committed = readCommittedState(home);
  if (committed && *committed) return committed;
  if (!committed && !isNotOwnerError(committed.error())) return fail(committed.error());
  auto state = KEL_TRY(readRoster(home));
  return std::make_shared<const session_state::SessionState>(std::move(state));
}

const ShellSlot* findSlot(const std::vector<ShellSlot>& slots, std::string_view backing_id) {
  for (const auto& slot : slots) {
    if (slot.backing_id == backing_id) return &slot;
  }
  return nullptr;
}

name_refusal::Refused<std::string> readLiveStamp(std::string_view home) {
  auto stamp = epoch::readStamp(home);
  if (!stamp && stamp.error() == Error::FileNotFound) return fail(Error::LivenessEpochMissing);
  return stamp;
}

// The slot already settles that a refusing socket is dead.
std::optional<BackingGoneClass> classifyStaleRefusedRow(std::string_view live_epoch, std::string_view backing_id,
                                                        const ShellSlot& slot) {
  auto verdict = classifyBackingGone(BackingSocketPresence::connection_refused, live_epoch, backing_id,
                                     slot.creation_epoch, slot.gone_proven_epoch, slot.gone_proven_backing);
  if (verdict == BackingGoneClass::epoch_boundary || verdict == BackingGoneClass::persisted_proof) return verdict;
  return std::nullopt;
}

Result<BackingSocketPresence> presenceFromProbe(const Result<ipc::Info>& probe) {
  if (probe) return BackingSocketPresence::reachable;
  switch (probe.error()) {
    case Error::SessionAbsent:
      return BackingSocketPresence::absent;
    case Error::ConnectionRefused:
      return BackingSocketPresence::connection_refused;
    case Error::Timeout:
      return fail(Error::SocketProbeTimeout);
    case Error::Malformed:
      return fail(Error::SocketProbeMalformed);
    case Error::Transport:
      return fail(Error::SocketProbeTransport);
    case Error::Closed:
      return fail(Error::SocketProbeClosed);
    default:
      return fail(probe.error());
  }
}

using Outcome = PersistRefusedOutcome;
Outcome outcome(Outcome::Tag tag, BackingGoneClass cls = BackingGoneClass::no_proof) { return {tag, cls}; }

}  // namespace

// ---- the daemon-state road ------------------------------------------------------------

void setDaemonStateBegin(StateTxnBegin begin) { daemon_state_begin.store(begin); }
void setCommittedStateRead(CommittedStateRead read) { committed_state_read.store(read); }

Result<std::shared_ptr<const session_state::SessionState>> readCommittedState(std::string_view home) {
  CommittedStateRead read = committed_state_read.load();
  if (!read) return fail(Error::DaemonStateNotClaimed);
  return read(home);
}

Result<std::unique_ptr<StateTxn>> beginDaemonState(std::string_view home) {
  StateTxnBegin begin = daemon_state_begin.load();
  if (!begin) return fail(Error::DaemonStateNotClaimed);
  return begin(home);
}

bool isNotOwnerError(Error error) {
  return error == Error::DaemonStateNotClaimed || error == Error::DaemonStateForeignProcess;
}

// ---- probes -------------------------------------------------------------------------------

Result<ipc::Info> ProbeConfig::probeSession(std::string_view socket_path) const {
  return ipc::probeInfoBy(socket_path, ipc::Deadline::after(roster_socket_probe_ms * kNsPerMs));
}

Result<std::string> backingSocketPath(std::string_view home, std::string_view backing_id) {
  KEL_TRY(shell_identity::pathComponent(backing_id));
  return socket::getSocketPath(socketDirOf(home), backing_id);
}

Result<BackingSocketPresence> probeSocketPathWithConfig(std::string_view socket_path, std::uint32_t budget_ms) {
  return presenceFromProbe(ipc::probeInfoBy(socket_path, ipc::Deadline::after(budget_ms * kNsPerMs)));
}

Result<BackingSocketPresence> probeBackingBy(std::string_view home, std::string_view backing_id,
                                             const ProbeConfig& config, std::optional<ipc::Deadline> outer) {
  std::uint64_t budget_ns = std::uint64_t{config.roster_socket_probe_ms} * kNsPerMs;
  auto cfg = KEL_TRY_DROP_PATH(cfg::shellDirs(home));
  auto path = KEL_TRY(joinChecked(cfg.socket_dir, backing_id));
  ipc::Deadline deadline = ipc::Deadline::after(budget_ns);
  if (outer) {
    std::uint64_t now = ipc::Deadline::nowNs();
    if (!outer->remainingMsAt(now)) return fail(Error::Timeout);
    std::uint64_t outer_end = outer->start_ns + outer->budget_ns;
    std::uint64_t end = std::min(outer_end, now + budget_ns);
    deadline = ipc::Deadline{outer->start_ns, end - outer->start_ns};
  }
  return presenceFromProbe(ipc::probeInfoBy(path, deadline));
}

BackingGoneClass classifyBackingGone(BackingSocketPresence presence, std::string_view live_epoch,
                                     std::string_view backing_id, const std::optional<std::string>& creation_epoch,
                                     const std::optional<std::string>& gone_proven_epoch,
                                     const std::optional<std::string>& gone_proven_backing) {
  if (presence == BackingSocketPresence::reachable) return BackingGoneClass::live;
  if (creation_epoch && !epoch::sameEpoch(*creation_epoch, live_epoch)) return BackingGoneClass::epoch_boundary;
  if (gone_proven_epoch && gone_proven_backing && epoch::sameEpoch(*gone_proven_epoch, live_epoch) &&
      *gone_proven_backing == backing_id) {
    return BackingGoneClass::persisted_proof;
  }
  return presence == BackingSocketPresence::connection_refused ? BackingGoneClass::probe_refused
                                                               : BackingGoneClass::no_proof;
}

name_refusal::Refused<ExactBackingSnapshot> snapshotExactBackingRow(std::string_view home, std::string_view backing_id) {
  auto state = KEL_TRY(session_state::readDaemonStateForMutation(home));
  const ShellSlot* slot = findSlot(state.shell_slots, backing_id);
  if (!slot) return fail(Error::ShellSlotNotFound);
  if (!slot->materialized) return fail(Error::ResurrectUnmaterializedReservation);
  ExactBackingSnapshot snap;
  snap.live_epoch = KEL_TRY(readLiveStamp(home));
  snap.creation_epoch = slot->creation_epoch;
  snap.gone_proven_epoch = slot->gone_proven_epoch;
  snap.gone_proven_backing = slot->gone_proven_backing;
  return snap;
}

name_refusal::Refused<BackingGoneClass> classifyExactBacking(std::string_view home, std::string_view backing_id,
                                              const ProbeConfig& config) {
  auto snap = KEL_TRY(snapshotExactBackingRow(home, backing_id));
  auto presence = KEL_TRY(probeBackingBy(home, backing_id, config));
  if (presence != BackingSocketPresence::connection_refused) {
    return classifyBackingGone(presence, snap.live_epoch, backing_id, snap.creation_epoch, snap.gone_proven_epoch,
                               snap.gone_proven_backing);
  }
  auto path = KEL_TRY(backingSocketPath(home, backing_id));
  auto out = KEL_TRY(persistRefusedProofAfterRecheck(home, backing_id, path, snap.creation_epoch, config));
  switch (out.tag) {
    case Outcome::Tag::persisted:
    case Outcome::Tag::absent:
    case Outcome::Tag::not_owner:
      return BackingGoneClass::probe_refused;
    case Outcome::Tag::reachable:
      return BackingGoneClass::no_proof;
    case Outcome::Tag::unchanged:
      return out.unchanged;
    case Outcome::Tag::slot_missing:
      return fail(Error::ShellSlotNotFound);
    case Outcome::Tag::unmaterialized:
      return fail(Error::ResurrectUnmaterializedReservation);
  }
  return fail(Error::Unexpected);
}

namespace {

struct Admission {
  std::optional<Outcome> decided;
  std::optional<std::string> creation_epoch;
};

Result<Admission> admitRefusalRecheck(std::string_view home, std::string_view backing_id,
                                      const std::optional<std::string>& expected) {
  auto state = KEL_TRY_DROP_PATH(session_state::readDaemonStateForMutation(home));
  const ShellSlot* slot = findSlot(state.shell_slots, backing_id);
  if (!slot) return Admission{outcome(Outcome::Tag::slot_missing), {}};
  if (!slot->materialized) return Admission{outcome(Outcome::Tag::unmaterialized), {}};
  auto live = KEL_TRY_DROP_PATH(readLiveStamp(home));
  if (auto settled = classifyStaleRefusedRow(live, backing_id, *slot)) {
    return Admission{outcome(Outcome::Tag::unchanged, *settled), {}};
  }
  if (expected && slot->creation_epoch != expected) {
    return Admission{outcome(Outcome::Tag::unchanged, BackingGoneClass::no_proof), {}};
  }
  return Admission{std::nullopt, slot->creation_epoch};
}

Result<RecheckOutcome> recheckRefusal(std::string_view socket_path, const ProbeConfig& config) {
  auto fd = ipc::connectWithin(socket_path, ipc::Deadline::after(config.roster_socket_probe_ms * kNsPerMs));
  if (fd) {
    ::close(*fd);
    return RecheckOutcome::reachable;
  }
  if (fd.error() == Error::SessionAbsent) return RecheckOutcome::absent;
  if (fd.error() == Error::ConnectionRefused) return RecheckOutcome::refused;
  return fail(fd.error());
}

Result<Outcome> commitRefusedProof(std::string_view home, std::string_view backing_id,
                                   const std::optional<std::string>& admitted_epoch, RecheckOutcome recheck) {
  auto txn = beginDaemonState(home);
  if (!txn) {
    if (isNotOwnerError(txn.error())) return outcome(Outcome::Tag::not_owner);
    return fail(txn.error());
  }
  auto state = (*txn)->read();
  const ShellSlot* slot = findSlot(state.shell_slots, backing_id);
  if (!slot) return outcome(Outcome::Tag::slot_missing);
  if (!slot->materialized) return outcome(Outcome::Tag::unmaterialized);
  auto live = KEL_TRY_DROP_PATH(readLiveStamp(home));
  if (auto settled = classifyStaleRefusedRow(live, backing_id, *slot)) {
    return outcome(Outcome::Tag::unchanged, *settled);
  }
  if (slot->creation_epoch != admitted_epoch) return outcome(Outcome::Tag::unchanged, BackingGoneClass::no_proof);
  auto proven = KEL_TRY(session_state::persistShellSlotGoneProof(state, backing_id, live));
  auto committed = (*txn)->commit(proven);
  if (!committed && committed.error() != Error::StateDurabilityUnknown) return fail(committed.error());
  if (!committed) log.warn("gone proof committed without a durable directory sync backing_id={}", backing_id);
  return outcome(recheck == RecheckOutcome::absent ? Outcome::Tag::absent : Outcome::Tag::persisted);
}

}  // namespace

Result<PersistRefusedOutcome> persistRefusedProofAfterRecheck(std::string_view home, std::string_view backing_id,
                                                              std::string_view socket_path,
                                                              const std::optional<std::string>& expected,
                                                              const ProbeConfig& config) {
  auto admission = KEL_TRY(admitRefusalRecheck(home, backing_id, expected));
  if (admission.decided) return *admission.decided;
  auto recheck = KEL_TRY(recheckRefusal(socket_path, config));
  if (recheck == RecheckOutcome::reachable) return outcome(Outcome::Tag::reachable);
  return commitRefusedProof(home, backing_id, admission.creation_epoch, recheck);
}

Result<void> persistScopedGoneProof(std::string_view home, std::string_view backing_id,
                                    std::string_view epoch_stamp) {
  auto txn = beginDaemonState(home);
  if (!txn) {
    if (isNotOwnerError(txn.error())) return {};
    return fail(txn.error());
  }
  auto state = (*txn)->read();
  auto proven = KEL_TRY(session_state::persistShellSlotGoneProof(state, backing_id, epoch_stamp));
  auto committed = (*txn)->commit(proven);
  if (!committed && committed.error() == Error::StateDurabilityUnknown) {
    log.warn("gone proof committed without a durable directory sync backing_id={}", backing_id);
    return {};
  }
  return committed;
}

Result<void> recordAttachRefused(std::string_view home, std::string_view backing_id) {
  auto stamp = KEL_TRY_DROP_PATH(readLiveStamp(home));
  auto r = persistScopedGoneProof(home, backing_id, stamp);
  if (!r && r.error() == Error::FutureSchema) return {};
  return r;
}

ShellDaemon observeShellDaemon(std::string_view home, std::string_view backing_id) {
  auto unverifiable = [](Error e) { return ShellDaemon{ShellDaemon::Tag::unverifiable, 0, e}; };
  auto cfg = cfg::shellDirs(home);
  if (!cfg) return unverifiable(cfg.error().error);
  auto slash = cfg->socket_dir.rfind('/');
  if (slash == std::string::npos || slash == 0) return unverifiable(Error::InvalidSocketDir);
  std::string home_path = cfg->socket_dir.substr(0, slash);
  auto digest = birth_ledger::homeDigest(home_path);
  auto store = birth_ledger::Store::init();
  if (!store) return unverifiable(store.error());
  // The roots of this backing, in ledger order; the processes are examined
  // only once the whole ledger has read as sound.
  std::vector<birth_ledger::Identity> roots;
  auto walked = store->visitRecords([&](const birth_ledger::Record& record) {
    const auto* root = std::get_if<birth_ledger::Root>(&record);
    if (root && root->role == birth_ledger::Role::shell && root->home == digest && root->backing == backing_id) {
      roots.push_back(root->identity);
    }
  });
  if (!walked) return unverifiable(walked.error());
  for (const auto& identity : roots) {
    auto now = process_birth::Identity::capture(identity.pid);
    if (!now) {
      if (now.error() == Error::ProcessNotFound) continue;
      return unverifiable(now.error());
    }
    if (now->start != identity.birth) continue;
    auto handle = process_birth::Handle::open(*now);
    if (handle) return ShellDaemon{ShellDaemon::Tag::running, identity.pid, Error::Unexpected};
    if (handle.error() == Error::ProcessNotFound || handle.error() == Error::ProcessIdentityMismatch) continue;
    return unverifiable(handle.error());
  }
  return ShellDaemon{};
}

namespace {

// Whether /proc/<pid>/exe is the file this process runs.
bool runsOwnImage(std::int32_t pid) {
  struct stat own{}, other{};
  const std::string path = "/proc/" + std::to_string(pid) + "/exe";
  return ::stat("/proc/self/exe", &own) == 0 && ::stat(path.c_str(), &other) == 0 && own.st_dev == other.st_dev &&
         own.st_ino == other.st_ino;
}

// The session id field of /proc/<pid>/stat, read past the command's name.
std::optional<std::int32_t> sessionOf(std::int32_t pid) {
  char buf[1024];
  auto got = posix_compat::readProcFile("/proc/" + std::to_string(pid) + "/stat", std::span<char>(buf, sizeof buf));
  if (!got) return std::nullopt;
  const std::string_view text(buf, *got);
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // state ppid pgrp session
  std::string_view rest = text.substr(close + 1);
  for (int field = 0; field < 4; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const auto end = rest.find(' ');
    const std::string_view word = rest.substr(0, end);
    if (field == 3) {
      std::int32_t v = 0;
      for (char c : word) {
        if (c < '0' || c > '9' || v > 100'000'000) return std::nullopt;
        v = v * 10 + (c - '0');
      }
      return word.empty() ? std::nullopt : std::optional<std::int32_t>(v);
    }
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

}  // namespace

bool environNamesShellOfHome(std::string_view environ, std::string_view backing_id, std::string_view home_path,
                             std::string_view home) {
  const std::string marker = std::string(env_vars::name(env_vars::Var::DOD_SESSION)) + "=" + std::string(backing_id);
  const std::string home_word = std::string(env_vars::name(env_vars::Var::KEL_HOME)) + "=";
  bool named = false, other_home = false;
  for (std::string_view rest = environ; !rest.empty();) {
    const auto nul = rest.find('\0');
    const std::string_view word = rest.substr(0, nul);
    if (word == marker) named = true;
    if (word.starts_with(home_word)) {
      std::string_view named_home = word.substr(home_word.size());
      while (named_home.size() > 1 && named_home.back() == '/') named_home.remove_suffix(1);
      if (named_home != home_path && named_home != home) other_home = true;
    }
    rest = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
  }
  return named && !other_home;
}

std::vector<Survivor> survivingWorkload(std::string_view home, std::string_view backing_id) {
  std::vector<Survivor> out;
  auto cfg = cfg::shellDirs(home);
  if (!cfg) return out;
  const auto slash = cfg->socket_dir.rfind('/');
  if (slash == std::string::npos || slash == 0) return out;
  const std::string home_path = cfg->socket_dir.substr(0, slash);
  const auto digest = birth_ledger::homeDigest(home_path);
  auto store = birth_ledger::Store::init();
  if (!store) return out;
  std::optional<std::uint64_t> first_birth;
  auto walked = store->visitRecords([&](const birth_ledger::Record& record) {
    const auto* root = std::get_if<birth_ledger::Root>(&record);
    if (root && root->role == birth_ledger::Role::shell && root->home == digest && root->backing == backing_id) {
      if (!first_birth || root->identity.birth < *first_birth) first_birth = root->identity.birth;
    }
  });
  if (!walked || !first_birth) return out;
  const std::int32_t self = static_cast<std::int32_t>(::getpid());
  const int proc_fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc_fd < 0) return out;
  fs_compat::Dir proc(proc_fd);
  std::vector<std::int32_t> pids;
  auto entries = proc.iterate();
  for (;;) {
    auto entry = entries.next();
    if (!entry || !*entry) break;
    std::int32_t pid = 0;
    bool number = !(*entry)->name.empty();
    for (char c : (*entry)->name) {
      if (c < '0' || c > '9' || pid > 100'000'000) {
        number = false;
        break;
      }
      pid = pid * 10 + (c - '0');
    }
    if (number && pid > 0 && pid != self) pids.push_back(pid);
  }
  std::sort(pids.begin(), pids.end());
  std::vector<char> environ(256 * 1024);
  for (std::int32_t pid : pids) {
    if (out.size() == kSurvivorsMax) break;
    const std::string dir = "/proc/" + std::to_string(pid);
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    auto identity = process_birth::Identity::capture(pid);
    if (!identity || identity->start < *first_birth) continue;
    auto got = posix_compat::readProcFile(dir + "/environ", environ);
    if (!got) continue;
    if (!environNamesShellOfHome(std::string_view(environ.data(), *got), backing_id, home_path, home)) continue;
    const auto session = sessionOf(pid);
    if (!session) continue;
    if (*session == pid && runsOwnImage(pid)) continue;
    // Still the process that was looked at.
    auto again = process_birth::Identity::capture(pid);
    if (!again || !(*again == *identity)) continue;
    out.push_back({pid, *session});
  }
  return out;
}

// ---- journaled deaths ------------------------------------------------------------------------

name_refusal::Refused<std::optional<JournaledDeath>> lookupJournaledDeathBy(std::string_view socket_dir,
                                                             std::string_view backing_id,
                                                             io_ctx::MonotonicMs deadline) {
  auto lease = KEL_TRY(lifecycle_journal::acquire(socket_dir, deadline, lifecycle_journal::Access::shared));
  auto death = lease.death(backing_id);
  if (!death) return std::optional<JournaledDeath>{};
  return std::optional<JournaledDeath>{JournaledDeath{death->exit_code}};
}

Result<std::optional<JournaledDeath>> lookupJournaledDeath(std::string_view socket_dir,
                                                           std::string_view backing_id) {
  return name_refusal::dropPath(lookupJournaledDeathBy(socket_dir, backing_id, io_ctx::MonotonicMs::now().plus(2000)));
}

Result<std::optional<JournaledDeath>> waitForJournaledDeathBy(std::string_view socket_dir,
                                                              std::string_view backing_id,
                                                              io_ctx::MonotonicMs deadline) {
  // Looks again at least every 20 ms, and as soon as the journal is written:
  // a death is usually appended a moment after the wait begins.
  std::optional<lifecycle_journal::FileWatch> watch;
  for (;;) {
    auto death = lookupJournaledDeathBy(socket_dir, backing_id, deadline);
    if (!death) {
      if (death.error() == Error::DeathJournalBusy) return std::optional<JournaledDeath>{};
      return name_refusal::dropPath(std::move(death));
    }
    if (*death) return name_refusal::dropPath(std::move(death));
    auto now = io_ctx::MonotonicMs::now();
    if (now.reached(deadline)) return std::optional<JournaledDeath>{};
    if (!watch || !watch->watching()) {
      // Set before the next look, so an append between the look above and
      // the watch is not missed; a home without the journal's directory yet
      // is watched once it has one.
      const bool first = !watch;
      watch.emplace(std::string(socket_dir) + "/" + std::string(home_dirs::kWatch.leaf()), "deaths.jsonl",
                    IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO);
      if (first && watch->watching()) continue;
    }
    auto left = now.msUntil(deadline);
    (void)watch->pause(static_cast<std::uint64_t>(std::min<decltype(left)>(left, 19)) + 1);
  }
}

Result<std::optional<JournaledDeath>> waitForJournaledDeath(std::string_view socket_dir,
                                                            std::string_view backing_id, std::uint32_t budget_ms) {
  return waitForJournaledDeathBy(socket_dir, backing_id, io_ctx::MonotonicMs::now().plus(budget_ms));
}

// ---- the socket walk ---------------------------------------------------------------------------

namespace {

// What listings read of the shells' sidecar files, for the next listing: a
// file whose status (device, inode, size, modification and change times) is
// the one remembered is not opened again, as a listing reads five files of
// every shell. A host rewrites its sidecars in place, and every write moves
// the file's times, so a remembered text is never older than its file. Only
// settled files are remembered (file_times::changeSettled), and only short
// texts; the memo forgets everything when it is full. Shared by the threads
// of a listing and by listings running at once.
class SidecarMemo {
 public:
  static constexpr std::size_t kEntriesMax = 4096;
  static constexpr std::size_t kTextMax = 4096;

  static SidecarMemo& instance() {
    static SidecarMemo* memo = new SidecarMemo();  // never ended: helper threads use it until exit
    return *memo;
  }

  // The text remembered for the file at `key` whose status is `st`.
  std::optional<std::string> find(const std::string& key, const struct stat& st) {
    std::lock_guard hold(mu_);
    auto hit = entries_.find(key);
    if (hit == entries_.end() || !hit->second.sameFile(st)) return std::nullopt;
    return hit->second.text;
  }

  void remember(std::string key, const struct stat& st, std::string text) {
    if (text.size() > kTextMax) return;
    std::lock_guard hold(mu_);
    if (entries_.size() >= kEntriesMax && !entries_.contains(key)) entries_.clear();
    entries_.insert_or_assign(std::move(key), Entry::of(st, std::move(text)));
  }

 private:
  struct Entry {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime{};
    struct timespec ctime{};
    std::string text;
    static Entry of(const struct stat& st, std::string text) {
      return Entry{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, std::move(text)};
    }
    bool sameFile(const struct stat& st) const {
      return dev == st.st_dev && ino == st.st_ino && size == st.st_size && mtime.tv_sec == st.st_mtim.tv_sec &&
             mtime.tv_nsec == st.st_mtim.tv_nsec && ctime.tv_sec == st.st_ctim.tv_sec &&
             ctime.tv_nsec == st.st_ctim.tv_nsec;
    }
  };
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

// A sidecar of the shell's state directory, opened in `dir` (the directory
// at `path`); none when it is absent, unreadable or empty.
std::optional<std::string> readSidecar(const fs_compat::Dir& dir, const std::string& path, std::string_view name) {
  if (path.size() + 1 + name.size() >= kPathMax) return std::nullopt;
  const std::string file(name);
  struct stat st{};
  // Only a regular file of the shell's own is read: a pipe, a link or a
  // directory at the name leaves the field out rather than the listing
  // waiting on it or reading through it.
  if (::fstatat(dir.fd(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const bool memo_fits = S_ISREG(st.st_mode) && st.st_size >= 0 &&
                         static_cast<std::uint64_t>(st.st_size) <= SidecarMemo::kTextMax;
  std::string key;
  if (memo_fits) {
    key = path + "/" + file;
    if (auto hit = SidecarMemo::instance().find(key, st)) {
      if (hit->empty()) return std::nullopt;
      return hit;
    }
  }
  auto bytes = dod_dir::readStateFile(dir, name, kSidecarMax);
  if (!bytes) return std::nullopt;
  // The status was taken before the read, so the text is at least as new
  // as the status it is remembered under.
  if (memo_fits && file_times::changeSettled(st.st_ctim, io_ctx::systemClock().wallMs()))
    SidecarMemo::instance().remember(std::move(key), st, *bytes);
  if (bytes->empty()) return std::nullopt;
  return std::move(*bytes);
}

// The shell's labels: kel-labels with line ends trimmed, none when empty.
std::optional<std::string> readLabels(const fs_compat::Dir& dir, const std::string& path) {
  auto text = readSidecar(dir, path, "kel-labels");
  if (!text) return std::nullopt;
  std::string_view v = *text;
  while (!v.empty() && (v.front() == '\r' || v.front() == '\n')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

void attachObservedSidecars(std::string_view home, SessionEntry& row) {
  auto path = stateDirPath(home, row.name);
  if (!path) return;
  // The directory is looked up once for its five files: a listing reads
  // them for every shell. A path handle needs no read right on it, as the
  // files' own opens did not.
  const int fd = ::open(path->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  const fs_compat::Dir dir(fd);
  row.title = readSidecar(dir, *path, "kel-title");
  row.observed_cwd = readSidecar(dir, *path, "kel-cwd");
  row.foreground = readSidecar(dir, *path, "kel-fg");
  row.restored_title = readSidecar(dir, *path, "kel-title-restored");
  row.labels = readLabels(dir, *path);
}

SessionEntry sessionEntryFromInfo(std::string_view name, const ipc::Info& info) {
  SessionEntry row;
  row.name = std::string(name);
  row.clients_len = info.clients_len;
  row.pid = info.pid;
  if (!info.cmd.empty()) row.cmd = info.cmd.substr(0, ipc::kInfoFieldMax);
  if (!info.cwd.empty()) row.cwd = info.cwd.substr(0, ipc::kInfoFieldMax);
  row.created_at = info.created_at;
  row.lingering_task = info.task_ended_at != 0;
  row.unsaved = info.unsaved;
  return row;
}

SessionEntry sessionEntryFromProbeError(std::string_view name, std::string_view error_name) {
  SessionEntry row;
  row.name = std::string(name);
  row.error_name = error_name;
  row.is_error = true;
  return row;
}

Result<SessionEntry> reportOwnedRefusal(std::string_view home, std::string_view name, std::string_view path,
                                        const ProbeConfig& config) {
  auto out = KEL_TRY(persistRefusedProofAfterRecheck(home, name, path, std::nullopt, config));
  bool indeterminate = out.tag == Outcome::Tag::reachable ||
                       (out.tag == Outcome::Tag::unchanged &&
                        (out.unchanged == BackingGoneClass::live || out.unchanged == BackingGoneClass::no_proof));
  return sessionEntryFromProbeError(name, indeterminate ? std::string_view("ObservationIndeterminate") : errorName(Error::ConnectionRefused));
}

// A socket's probe as the walk needs it: the row of a host that answered
// (with its sidecar files read), or the probe's error.
struct Probed {
  std::optional<SessionEntry> row;
  Error error = Error::Unexpected;
};

Probed probeRow(std::string_view home, std::string_view name, std::string_view path, const ProbeConfig& config,
                RowDetail detail = RowDetail::whole) {
  Probed out;
  auto probe = config.probeSession(path);
  if (!probe) {
    out.error = probe.error();
    return out;
  }
  out.row = sessionEntryFromInfo(name, *probe);
  if (detail == RowDetail::whole) attachObservedSidecars(home, *out.row);
  return out;
}

Result<SessionEntry> reportProbedSocket(std::string_view home, std::string_view name, std::string_view path,
                                        SocketOwnership ownership, const ProbeConfig& config, Probed probed) {
  if (probed.row) return std::move(*probed.row);
  Error e = probed.error;
  if (ownership == SocketOwnership::unowned) return sessionEntryFromProbeError(name, errorName(e));
  if (e == Error::ConnectionRefused) {
    if (ownership == SocketOwnership::owned_refusal_settled) {
      return sessionEntryFromProbeError(name, errorName(Error::ConnectionRefused));
    }
    auto row = reportOwnedRefusal(home, name, path, config);
    if (!row && (row.error() == Error::Timeout || row.error() == Error::Transport || row.error() == Error::Closed)) {
      return sessionEntryFromProbeError(name, errorName(row.error()));
    }
    return row;
  }
  return sessionEntryFromProbeError(name, errorName(e));
}

// Probes every socket whose path could be built, up to `width` at once: the
// calling thread and its helpers each take the next socket nobody has
// taken yet, until none is left. A helper that cannot be started leaves its
// share to the others; the calling thread alone still probes them all.
std::vector<Probed> probeSideBySide(std::string_view home, const std::vector<socket::SessionSocketEntry>& listing,
                                    const std::vector<Result<std::string>>& paths, const ProbeConfig& config,
                                    std::size_t width, RowDetail detail) {
  std::vector<Probed> probed(listing.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next.fetch_add(1); i < listing.size(); i = next.fetch_add(1)) {
      if (paths[i]) probed[i] = probeRow(home, listing[i].name, *paths[i], config, detail);
    }
  };
  const std::size_t helpers = std::min(std::max<std::size_t>(width, 1), listing.size()) - (listing.empty() ? 0 : 1);
  std::vector<thread_start::Thread> threads;
  threads.reserve(helpers);
  for (std::size_t k = 0; k < helpers; ++k) {
    auto started = thread_start::Thread::start(work, kProbeThreadStack);
    if (!started) break;
    threads.push_back(std::move(*started));
  }
  work();
  threads.clear();  // joins every helper
  return probed;
}

// A host that let the probe's connection go without an answer is on its
// way out when its shell ended: it journals the death before its socket
// goes. Such a shell is listed as one whose socket is gone already, never
// as a probe that could not tell.
bool endedWithoutAnswer(std::string_view socket_dir, std::string_view name, const ProbeConfig& config,
                        const Probed& probed) {
  if (probed.row || (probed.error != Error::Closed && probed.error != Error::Transport)) return false;
  auto death = waitForJournaledDeathBy(socket_dir, name, io_ctx::MonotonicMs::now().plus(config.kill_confirm_settle_ms));
  return death && *death;
}

Result<SessionEntry> reportOwnedOrUnownedSocket(std::string_view home, std::string_view name,
                                                std::string_view path, SocketOwnership ownership,
                                                const ProbeConfig& config) {
  return reportProbedSocket(home, name, path, ownership, config, probeRow(home, name, path, config));
}

}  // namespace

name_refusal::Refused<SocketWalk> walkSockets(std::string_view home, const ProbeConfig& config, RowDetail detail) {
  auto cfg = KEL_TRY(cfg::shellDirs(home));
  auto state = KEL_TRY(lookRoster(home));
  return walkSocketsWithRoster(home, cfg.socket_dir, config, state->shell_slots, kWalkProbesAtOnce, detail);
}

Result<SocketWalk> walkSocketsWithRoster(std::string_view home, std::string_view socket_dir,
                                         const ProbeConfig& config, const std::vector<ShellSlot>& roster,
                                         std::size_t probes_at_once, RowDetail detail) {
  auto listing = KEL_TRY(socket::listSessionSockets(socket_dir));
  std::optional<std::string> live_epoch;
  if (auto stamp = epoch::readStamp(home)) {
    live_epoch = std::move(*stamp);
  } else if (stamp.error() == Error::OutOfMemory) {
    return fail(Error::OutOfMemory);
  }

  SocketWalk walk;
  std::vector<bool> advertised;
  advertised.reserve(listing.size());
  // The first slot of each backing, found by map: a scan of the roster for
  // every socket made a walk of many shells quadratic.
  std::unordered_map<std::string_view, const ShellSlot*> first_slot;
  first_slot.reserve(roster.size());
  for (const auto& slot : roster) first_slot.try_emplace(slot.backing_id, &slot);
  std::vector<SocketOwnership> ownership;
  ownership.reserve(listing.size());
  for (const auto& entry : listing) {
    auto hit = first_slot.find(entry.name);
    const ShellSlot* slot = hit == first_slot.end() ? nullptr : hit->second;
    if (!slot) {
      ownership.push_back(SocketOwnership::unowned);
      advertised.push_back(false);
      continue;
    }
    advertised.push_back(slot->materialized);
    bool settled = live_epoch && slot->materialized && classifyStaleRefusedRow(*live_epoch, entry.name, *slot);
    ownership.push_back(settled ? SocketOwnership::owned_refusal_settled : SocketOwnership::owned);
  }
  for (const auto& slot : roster) {
    if (slot.materialized) {
      walk.materialized.push_back(slot.backing_id);
    } else if (slot.resurrected_from) {
      walk.reserved.push_back(slot.backing_id);
    }
  }
  std::vector<Result<std::string>> paths;
  paths.reserve(listing.size());
  for (const auto& entry : listing) paths.push_back(socket::getSocketPath(socket_dir, entry.name));
  // The probes only read (the host's Info, the sidecar files), so they run
  // side by side; what a failed probe leads to is decided below in listing
  // order, exactly as a walk in turn would, and a socket whose path could
  // not be built still fails the walk at its place in the listing.
  std::vector<Probed> probed = probeSideBySide(home, listing, paths, config, probes_at_once, detail);
  for (std::size_t i = 0; i < listing.size(); ++i) {
    if (!paths[i]) return fail(paths[i].error());
    if (ownership[i] != SocketOwnership::unowned && endedWithoutAnswer(socket_dir, listing[i].name, config, probed[i])) {
      continue;
    }
    auto row = KEL_TRY(reportProbedSocket(home, listing[i].name, *paths[i], ownership[i], config, std::move(probed[i])));
    walk.sessions.push_back(std::move(row));
    walk.advertised.push_back(advertised[i]);
  }
  return walk;
}

Result<SessionEntry> reportSocket(std::string_view home, std::string_view name, std::string_view socket_path,
                                  const ProbeConfig& config) {
  auto state = KEL_TRY(readRoster(home));
  SocketOwnership ownership = findSlot(state.shell_slots, name) ? SocketOwnership::owned : SocketOwnership::unowned;
  return reportOwnedOrUnownedSocket(home, name, socket_path, ownership, config);
}

Result<SessionEntry> reportSlotSocket(std::string_view home, std::string_view name, std::string_view socket_path,
                                      const ProbeConfig& config) {
  return reportOwnedOrUnownedSocket(home, name, socket_path, SocketOwnership::owned, config);
}

Result<std::vector<std::string>> listBackingIdsForKelHome(std::string_view home) {
  auto cfg = KEL_TRY_DROP_PATH(cfg::shellDirs(home));
  auto listing = KEL_TRY(socket::listSessionSockets(cfg.socket_dir));
  std::vector<std::string> names;
  names.reserve(listing.size());
  for (auto& entry : listing) names.push_back(std::move(entry.name));
  return names;
}

Result<std::optional<watch::ShellMeta>> shellMetaFromSessionEntry(const SessionEntry& row) {
  if (row.is_error || !row.pid) return std::optional<watch::ShellMeta>{};
  std::uint64_t clients = row.clients_len.value_or(0);
  if (clients > UINT32_MAX || row.created_at > static_cast<std::uint64_t>(INT64_MAX)) {
    return fail(Error::InvalidNumber);
  }
  watch::ShellMeta meta;
  meta.name = row.name;
  meta.start_dir = row.cwd.value_or("");
  meta.cmd = row.cmd.value_or("");
  meta.pid = *row.pid;
  meta.clients = static_cast<std::uint32_t>(clients);
  meta.created_at = static_cast<std::int64_t>(row.created_at);
  return std::optional<watch::ShellMeta>{std::move(meta)};
}

// ---- kill and leftover cleanup ------------------------------------------------------------------

Result<void> killSessionWithConfig(std::string_view socket_dir, std::string_view backing_id,
                                   std::uint32_t budget_ms) {
  if (!shell_identity::pathComponent(backing_id)) return fail(Error::InvalidShellIdentity);
  auto path = socket::getSocketPath(socket_dir, backing_id);
  if (!path) return fail(Error::Transport);
  ipc::Deadline deadline = ipc::Deadline::after(std::uint64_t{budget_ms} * kNsPerMs);
  auto probe = ipc::probeSessionBy(*path, deadline);
  if (!probe) {
    if (probe.error() == Error::ConnectionRefused) return fail(Error::SessionRefused);
    if (probe.error() == Error::SessionAbsent) return fail(Error::SessionNotFound);
    return fail(probe.error());
  }
  auto header = ipc::encodeHeader(ipc::Tag::Kill, 0);
  return ipc::writeWithin(probe->fd, std::string_view(header.data(), header.size()), deadline);
}

namespace {

// The handle of a backing id; none for an id with "." that does not split.
std::optional<std::string> handleForBackingId(std::string_view backing_id) {
  if (auto split = shell_identity::parseSplitBackingId(backing_id)) return std::string(split->handle);
  if (backing_id.find('.') == std::string_view::npos) return std::string(backing_id);
  return std::nullopt;
}

bool handleHasRosterSlot(std::string_view home, std::string_view handle) {
  auto state = lookRoster(home);
  if (!state) return true;
  return std::any_of((*state)->shell_slots.begin(), (*state)->shell_slots.end(),
                     [&](const ShellSlot& s) { return s.handle == handle; });
}

bool agentHandleAccepted(std::string_view handle) {
  if (handle.empty() || handle.size() > 64 || handle.front() == '.') return false;
  return std::all_of(handle.begin(), handle.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

void unlinkIfUnownedSocket(const std::string& path) {
  auto presence = probeSocketPathWithConfig(path, kLeftoverProbeMs);
  if (!presence || *presence == BackingSocketPresence::reachable) return;
  if (auto r = posix_compat::unlink(path); !r && r.error() != Error::FileNotFound) {
    log.warn("leftover socket unlink failed path={} err={}", text_sanitize::escapeControlsForLog(path), r.error());
  }
}

void unlinkLeftoverAgentSocket(std::string_view home, const std::string& handle) {
  if (auto agent = joinChecked(std::string(home) + "/agent", handle, ".sock")) unlinkIfUnownedSocket(*agent);
}

}  // namespace

void unlinkLeftoverSockets(std::string_view home, std::string_view backing_id, KeyRecordDiscard discard) {
  if (auto cfg = cfg::shellDirs(home)) {
    if (auto path = joinChecked(cfg->socket_dir, backing_id)) unlinkIfUnownedSocket(*path);
  }
  auto handle = handleForBackingId(backing_id);
  if (!handle || handleHasRosterSlot(home, *handle) || !agentHandleAccepted(*handle)) return;
  unlinkLeftoverAgentSocket(home, *handle);
  // The roster is read again: a slot that took the handle meanwhile keeps
  // the key record its agent will need.
  if (!handleHasRosterSlot(home, *handle)) discard(home, *handle);
}

bool backingStillNamed(std::string_view home, std::string_view backing_id) {
  // The owner asks the state it holds; any other process reads the documents.
  std::shared_ptr<const session_state::SessionState> state;
  if (auto committed = readCommittedState(home); committed && *committed) {
    state = std::move(*committed);
  } else if (auto read = session_state::readHomeState(home, session_state::ClientRegistryReadMode::strict)) {
    state = std::make_shared<const session_state::SessionState>(std::move(*read));
  } else {
    return true;
  }
  for (const auto& slot : state->shell_slots) {
    if (slot.backing_id == backing_id) return true;
    if (slot.resurrected_from && *slot.resurrected_from == backing_id) return true;
  }
  auto cfg = cfg::shellDirs(home);
  if (!cfg) return true;
  auto path = joinChecked(cfg->socket_dir, backing_id);
  if (!path) return true;
  auto exists = fs_compat::accessAbsolute(*path);
  if (exists) return true;
  return exists.error() != Error::FileNotFound;
}

namespace {

void deleteDestroyedShellLog(std::string_view home, std::string_view backing_id) {
  auto path = joinChecked(socketDirOf(home) + "/logs", backing_id, ".log");
  if (!path) {
    log.warn("destroyed shell log delete failed backing_id={} err={}", backing_id, path.error());
    return;
  }
  if (auto r = fs_compat::deleteFileAbsolute(*path); !r && r.error() != Error::FileNotFound) {
    log.warn("destroyed shell log delete failed backing_id={} err={}", backing_id, r.error());
  }
}

void deleteDestroyedShellStateDir(std::string_view home, std::string_view backing_id) {
  if (observeShellDaemon(home, backing_id).tag != ShellDaemon::Tag::gone) return;
  auto dir = stateDirPath(home, backing_id);
  if (!dir) {
    log.warn("destroyed shell state dir path failed backing_id={} err={}", backing_id, dir.error());
    return;
  }
  if (auto r = fs_compat::deleteTreeAbsolute(*dir); !r) {
    log.warn("destroyed shell state dir delete failed backing_id={} err={}", backing_id, r.error());
  }
}

}  // namespace

void retireDestroyedShellFiles(std::string_view home, std::string_view backing_id) {
  // One read of the home's documents answers for both: a destroy runs this
  // once per shell, and each read parses every slot of the home.
  if (backingStillNamed(home, backing_id)) return;
  deleteDestroyedShellLog(home, backing_id);
  deleteDestroyedShellStateDir(home, backing_id);
}

void reclaimCancelledBacking(std::string_view home, std::string_view backing_id, std::uint32_t kill_budget_ms,
                             KeyRecordDiscard discard) {
  auto cfg = cfg::shellDirs(home);
  if (!cfg) {
    log.warn("cancelled shell reclaim skipped backing_id={} err={}", backing_id, cfg.error().error);
    return;
  }
  if (auto gate = shell_identity::pathComponent(backing_id); !gate) {
    log.warn("cancelled shell reclaim skipped backing_id={} err={}", backing_id, gate.error());
    return;
  }
  auto killed = killSessionWithConfig(cfg->socket_dir, backing_id, kill_budget_ms);
  if (!killed && killed.error() != Error::SessionRefused && killed.error() != Error::SessionNotFound) {
    log.warn("cancelled shell kill failed backing_id={} err={}", backing_id, killed.error());
  }
  unlinkLeftoverSockets(home, backing_id, discard);
  retireDestroyedShellFiles(home, backing_id);
}

}  // namespace kel::session_liveness
