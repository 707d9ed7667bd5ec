// Master establishment in the owner and private roles: reuse of a master
// whose receipt verifies and whose probe answers, adoption, and the spawn
// of a new `ssh -M` child with its claim, its wait for the socket (one retry
// when ssh said nothing) and its registration (probe, fresh destination
// check, receipt written and read back).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include <fmt/format.h>

#include "base/env_vars.h"
#include "base/errno_error.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/name_refusal.h"
#include "base/posix_compat.h"
#include "base/private_file.h"
#include "base/text_sanitize.h"
#include "ssh/ssh_pool.h"

namespace kel::ssh {
namespace {

constexpr auto log = kel::log::scoped("ssh_pool");

std::string forLog(std::string_view word) { return text_sanitize::escapeControlsForLog(word); }

// ssh's own words, made safe for one log line or failure text (the
// classifier reads the raw text).
std::string safeStderr(std::string_view text) {
  std::string out(text.substr(0, kFailureTextMax));
  text_sanitize::replaceUnsafeDiagnosticBytes(out);
  return out;
}

bool exists(std::string_view path) { return ::access(std::string(path).c_str(), F_OK) == 0; }

// The process's one inotify instance for the socket waits below, made on
// first use and never closed: closing an instance waits for the kernel to
// retire its marks, over 10 ms, which no establishment should carry. A
// directory is watched once and stays watched (the kernel drops the watch
// with the directory). -1 when none could be made.
int socketWatch(const std::string& directory) {
  static const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0 || ::inotify_add_watch(fd, directory.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR) < 0) return -1;
  return fd;
}

// Reads what the watch has queued, so the next pause waits for new names.
void drainWatch(int fd) {
  alignas(inotify_event) char events[4096];
  while (::read(fd, events, sizeof events) > 0) {
  }
}

bool keptError(Error e) {
  switch (e) {
    case Error::SshExecutableNotFound:
    case Error::SshExecutableUnavailable:
    case Error::SshExecutableChanged:
    case Error::OwnerUnsupported:
    case Error::OwnerDisconnected:
    case Error::CooloffActive:
    case Error::AdmissionDeadline:
    case Error::OutOfMemory:
    case Error::OwnerDestinationChanged: return true;
    default: return false;
  }
}

std::uint32_t connectSeconds(std::int64_t budget_ms) {
  return budget_ms < 2000 ? 1 : static_cast<std::uint32_t>(std::min<std::int64_t>(budget_ms / 1000 - 1, UINT32_MAX));
}

}  // namespace

Error establishmentError(Error e) { return keptError(e) ? e : Error::MasterUnhealthy; }

std::string_view poolEnsureResultName(PoolEnsureResult r) {
  switch (r) {
    case PoolEnsureResult::reused_owned: return "reused_owned";
    case PoolEnsureResult::reused_adopted: return "reused_adopted";
    case PoolEnsureResult::reused_saturated: return "reused_saturated";
    case PoolEnsureResult::rebuilt: return "rebuilt";
  }
  return "rebuilt";
}

// ---- small pieces -------------------------------------------------------------

Result<void> writeFileAtomic(std::string_view path, std::string_view bytes) {
  if (path.size() + 32 > kControlPathMax) return fail(Error::NoSpaceLeft);
  // A fresh file at a fresh name, renamed over the name: never one left at
  // a name, never truncated through or following a link.
  const std::string named(path);
  return private_file::writeOwnedAt(AT_FDCWD, named.c_str(), bytes);
}

std::string drainChildStderrLocked(std::optional<int> fd) {
  if (!fd) return "(no pipe)";
  // ssh says why it failed last, after whatever its log level adds before
  // (a DEBUG3 run writes tens of kilobytes): the window keeps the last
  // bytes. A live child that keeps writing is read no further than a
  // bound, so the drain never chases it.
  constexpr std::size_t kReadMax = std::size_t{1} << 20;
  std::string buf;
  bool cut = false;
  char chunk[4096];
  for (std::size_t total = 0; total < kReadMax;) {
    pollfd p{*fd, POLLIN, 0};
    int r = ::poll(&p, 1, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || !(p.revents & (POLLIN | POLLHUP))) break;
    ssize_t n = ::read(*fd, chunk, sizeof chunk);
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
    buf.append(chunk, static_cast<std::size_t>(n));
    if (buf.size() > kFailureTextMax) {
      buf.erase(0, buf.size() - kFailureTextMax);
      cut = true;
    }
  }
  // A window that begins inside a line starts at the next whole one, so the
  // last line shown is never a cut fragment (a single line longer than the
  // window stays as its tail).
  if (cut) {
    auto nl = buf.find('\n');
    if (nl != std::string::npos && buf.find_first_not_of("\n\r \t", nl) != std::string::npos) buf.erase(0, nl + 1);
  }
  while (!buf.empty() && (buf.back() == '\n' || buf.back() == '\r')) buf.pop_back();
  return buf.empty() ? "(empty)" : buf;
}

void MasterSpawn::reportHealthy() {
  if (!gate) return;
  gate->reportEquivalentEvidence(ticket);
  gate->agentGateTick(io_ctx::systemClock().wallMs());
}

void MasterSpawn::reapBounded(std::uint32_t budget_ms, ChildScope scope) {
  if (reaped_status || !child) return;
  if (scope == ChildScope::group) {
    if (child->group_supervisor) {
      child->signalGroup();
    } else if (child->spawned()) {
      ::kill(child->pgid && *child->pgid == 0 ? -child->id : child->id, SIGKILL);
    }
  }
  auto out = reapChildBounded(*child, budget_ms);
  reaped_status = std::pair{out.pid, out.status};
}

void MasterSpawn::childExited() {
  if (!gate) return;
  gate->childExited(ticket);
  gate->agentGateTick(io_ctx::systemClock().wallMs());
}

void MasterSpawn::closeReapedChildPipes() {
  if (child) child->forgetReaped();
}

agent_gate::AgentGate* Pool::gate() {
  if (owner_operation && owner_operation->gate) return owner_operation->gate;
  auto shared = agent_gate::shared();
  return shared ? shared->get() : nullptr;
}

void Pool::killRefusedChild(process_compat::Child& child) {
  reapMasterChild(child);
}

void Pool::recordEstablishDeadline(std::string_view text, std::uint32_t budget_ms) {
  auto kind = classifyFailure(text, {{SessionOutcome::Kind::establishing, 0}, {Completion::Kind::deadline, 0}});
  std::optional<std::string> reason;
  if (text != "(empty)" && text != "(no pipe)") {
    std::string_view t = text;
    auto e = t.find_last_not_of(" \t\n\r");
    t = e == std::string_view::npos ? std::string_view{} : t.substr(0, e + 1);
    if (auto nl = t.rfind('\n'); nl != std::string_view::npos) t = t.substr(nl + 1);
    auto b = t.find_first_not_of(" \t\r");
    t = b == std::string_view::npos ? std::string_view{} : t.substr(b);
    auto last = t.find_last_not_of(" \t\r");
    t = last == std::string_view::npos ? std::string_view{} : t.substr(0, last + 1);
    if (!t.empty()) reason = safeStderr(t);
  }
  if (!reason) {
    reason = fmt::format("ssh reported nothing and no ControlMaster came up within {} s", budget_ms / 1000);
  }
  recordFailure(*reason, kind);
}

Result<LockGuard> Pool::lockMasterFileLocked(std::string_view destination) {
  auto found = KEL_TRY(lookupConnectionIdentity(destination));
  std::string path = masterDirectory() + "/";
  hex::appendLower(path, found.digest.data(), 8);
  path += ".lock";
  if (path.size() > kControlPathMax) return fail(Error::BufferTooSmall);
  auto opened = private_file::openOwnedAt(AT_FDCWD, path.c_str(), O_RDWR | O_CREAT);
  if (!opened) {
    // What lies at the lock's name is told with its remedy, as the
    // failure this pool's caller reads.
    recordRefusal(name_refusal::at(path, opened.error()));
    return fail(opened.error());
  }
  const int fd = *opened;
  LockGuard guard(fd);
  if (role_ == PoolRole::private_ && !decline_cold_wake && !operation_deadline) {
    // A doctor run without a deadline waits for whoever holds it.
    KEL_TRY_VOID(posix_compat::flock(fd, LOCK_EX));
    return guard;
  }
  auto now = io_ctx::MonotonicMs::now();
  io_ctx::MonotonicMs deadline = now;
  Error expired = Error::AdmissionDeadline;
  if (!cancelRequested()) {
    deadline = now.plus(budgets.channel_lock_ms);
    if (operation_deadline && *operation_deadline <= deadline) {
      deadline = *operation_deadline;
    } else {
      expired = Error::ChannelLockTimeout;
    }
  }
  for (;;) {
    auto r = posix_compat::flock(fd, LOCK_EX | LOCK_NB);
    if (r) return guard;
    if (r.error() != Error::WouldBlock) return fail(r.error());
    now = io_ctx::MonotonicMs::now();
    if (now.reached(deadline)) return fail(expired);
    io_ctx::sleepMs(static_cast<std::uint64_t>(std::min<std::int64_t>(20, now.msUntil(deadline))));
  }
}

Result<void> Pool::removeStaleRegularFile(std::string_view destination, std::string_view socket_path) {
  if (decline_cold_wake) return {};
  if (auto found = lookupConnectionIdentity(destination)) {
    if (control_receipt::observe(socket_path, found->digest).kind == control_receipt::Outcome::Kind::verified) {
      return {};
    }
  }
  struct stat st {};
  if (::stat(std::string(socket_path).c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(Error::MasterUnhealthy);
  }
  if (S_ISREG(st.st_mode) && ::unlink(std::string(socket_path).c_str()) != 0) return fail(Error::MasterUnhealthy);
  return {};
}

Result<void> Pool::adoptMasterLocked(std::string_view destination) {
  if (masters.contains(destination)) return {};
  if (role_ == PoolRole::owner) return fail(Error::OwnerPredecessorLive);
  // The private role takes over a master it finds proven by its receipt:
  // an entry without a child.
  auto found = KEL_TRY(lookupConnectionIdentity(destination));
  auto path = KEL_TRY(controlSocketPathForDigest(found.digest));
  auto seen = control_receipt::observe(path, found.digest);
  if (seen.kind != control_receipt::Outcome::Kind::verified) return fail(Error::ControlSocketUnverified);
  MasterEntry e;
  e.registered_at_ms = io_ctx::systemClock().wallMs();
  e.socket_identity = seen.instance;
  masters.emplace(std::string(destination), std::move(e));
  return {};
}

// ---- destination check and registration ---------------------------------------

Result<void> Pool::verifySpawnDestination(std::string_view destination) {
  auto run = [&]() -> Result<void> {
    auto expected = KEL_TRY(lookupConnectionIdentity(destination));
    auto selected = KEL_TRY(selectedAgent());
    auto actual = KEL_TRY(hashConnection(destination, selected, ConfigSource::fresh));
    if (expected.digest == actual.digest) return {};
    auto daemon_path = env_vars::get(env_vars::Var::PATH);
    log.warn("ssh destination changed host={} expected={} actual={} ssh_config={} caller_path_hash={} "
             "daemon_path_hash={}; refusing stale connection identity",
             forLog(destination), hex::lower(expected.digest.data(), 4), hex::lower(actual.digest.data(), 4),
             ssh_config ? forLog(*ssh_config) : std::string("default"),
             pathHash(caller_path ? std::optional<std::string_view>(*caller_path) : std::nullopt),
             pathHash(daemon_path));
    return fail(Error::OwnerDestinationChanged);
  };
  auto r = run();
  if (!r) return fail(establishmentError(r.error()));
  return {};
}

void Pool::startSpawnCheck(std::string_view destination) {
  dropSpawnCheck();
  auto check = std::make_unique<SpawnCheck>();
  check->destination = std::string(destination);
  SpawnCheck* c = check.get();
  auto thread = thread_start::Thread::start([this, c] { c->result = verifySpawnDestination(c->destination); });
  if (!thread) return;  // finishSpawnCheck runs it in line
  check->thread = std::move(*thread);
  std::lock_guard l(spawn_check_mutex_);
  spawn_check_ = std::move(check);
}

Result<void> Pool::finishSpawnCheck(std::string_view destination) {
  std::unique_ptr<SpawnCheck> check;
  {
    std::lock_guard l(spawn_check_mutex_);
    check = std::move(spawn_check_);
  }
  if (check) {
    check->thread.join();
    if (check->destination == destination && check->result) return *check->result;
  }
  return verifySpawnDestination(destination);
}

void Pool::dropSpawnCheck() {
  std::unique_ptr<SpawnCheck> check;
  {
    std::lock_guard l(spawn_check_mutex_);
    check = std::move(spawn_check_);
  }
  // The record's destruction joins its thread.
}

void Pool::startEarlyCheck(std::string_view destination) {
  dropEarlyCheck();
  if (decline_cold_wake) return;  // an inventory acquisition never probes
  std::optional<EntrySnapshot> entry;
  {
    std::lock_guard l(mutex);
    if (auto it = masters.find(destination); it != masters.end()) {
      entry = EntrySnapshot{it->second.registered_at_ms, it->second.last_use_ms, it->second.child != nullptr};
    }
  }
  if (!entry) return;
  auto record = controlSocketFor(destination);
  if (!record) return;
  auto found = lookupConnectionIdentity(destination);
  if (!found) return;
  if (control_receipt::observe((*record)->path, found->digest).kind != control_receipt::Outcome::Kind::verified) return;
  auto check = std::make_unique<EarlyCheck>();
  check->destination = std::string(destination);
  check->entry = *entry;
  EarlyCheck* c = check.get();
  ControlSocket* socket = *record;
  auto thread = thread_start::Thread::start([this, c, socket] {
    c->passed = probeStages(c->destination, {MasterReach::Kind::riding, socket}, std::nullopt, false) ==
                MasterProbeState::healthy;
  });
  if (!thread) return;  // the fast path checks in line
  check->thread = std::move(*thread);
  std::lock_guard l(early_check_mutex_);
  early_check_ = std::move(check);
}

std::unique_ptr<Pool::EarlyCheck> Pool::takeEarlyCheck() {
  std::unique_ptr<EarlyCheck> check;
  {
    std::lock_guard l(early_check_mutex_);
    check = std::move(early_check_);
  }
  if (check) check->thread.join();
  return check;
}

void Pool::dropEarlyCheck() { (void)takeEarlyCheck(); }

Result<PoolEnsureResult> Pool::registerSpawnedMasterLocked(std::string_view destination, std::string_view s,
                                                          MasterSpawn& spawn) {
  const std::string d = forLog(destination);
  auto socket = controlSocketFor(destination);
  if (!socket) {
    // A live, authenticated master must not run on with no entry and no
    // receipt: it is ended like any refused child.
    killRefusedChild(*spawn.child);
    ::unlink(std::string(s).c_str());
    return fail(Error::MasterUnhealthy);
  }
  // The fresh destination check needs nothing the probe learns, and its
  // `ssh -G` takes as long as a probe stage: it runs while the master is
  // probed, and its result is read once the probe has passed.
  startSpawnCheck(destination);
  auto state = probeMasterState(destination, {MasterReach::Kind::claimed, *socket});
  if (state == MasterProbeState::dead_or_absent) {
    dropSpawnCheck();
    auto text = drainChildStderrLocked(spawn.child->stderr_fd);
    log.warn("freshly spawned master failed probe host={} sock={} ssh_stderr={}", d, forLog(s), safeStderr(text));
    recordFailure("the new ControlMaster failed its health probe", FailureKind::unknown);
    killRefusedChild(*spawn.child);
    ::unlink(std::string(s).c_str());
    return fail(Error::MasterUnhealthy);
  }
  if (auto v = finishSpawnCheck(destination); !v) {
    retireMasterLocked(destination, s);
    killRefusedChild(*spawn.child);
    return fail(v.error());
  }
  const std::string receipt_path = std::string(s) + ".identity";
  auto publish = [&]() -> Result<void> {
    auto found = KEL_TRY(lookupConnectionIdentity(destination));
    struct stat st {};
    if (::stat(std::string(s).c_str(), &st) != 0) return fail(errno_error::fromErrno(errno_error::Family::open, errno));
    __int128 ctime = static_cast<__int128>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    if (receipt_path.size() > kControlPathMax) return fail(Error::NoSpaceLeft);
    return writeFileAtomic(receipt_path, control_receipt::render(found.digest, st.st_ino, ctime));
  };
  if (auto p = publish(); !p) {
    log.warn("master identity receipt not written host={} err={}", d, errorName(p.error()));
    // What lies at the receipt's name is told with its remedy: the master
    // cannot be used while it is there.
    if (auto told = name_refusal::sentence(receipt_path, p.error()); !told.empty()) {
      recordFailure(told, FailureKind::local_file);
    } else {
      recordFailure(fmt::format("SSH control receipt publication failed: {}", errorName(p.error())),
                    FailureKind::unknown);
    }
    retireMasterLocked(destination, s);
    killRefusedChild(*spawn.child);
    return fail(Error::MasterUnhealthy);
  }
  auto again = lookupConnectionIdentity(destination);
  auto seen = again ? control_receipt::observe(s, again->digest) : control_receipt::Outcome{};
  if (!again || seen.kind != control_receipt::Outcome::Kind::verified) {
    retireMasterLocked(destination, s);
    reapMasterChild(*spawn.child);
    return fail(Error::MasterUnhealthy);
  }
  if (spawn.child->stderr_fd) {
    ::close(*spawn.child->stderr_fd);
    spawn.child->stderr_fd.reset();
  }
  MasterEntry e;
  e.child = std::move(spawn.child);
  e.registered_at_ms = io_ctx::systemClock().wallMs();
  e.socket_identity = seen.instance;
  masters.insert_or_assign(std::string(destination), std::move(e));
  return PoolEnsureResult::rebuilt;
}

// ---- the road -------------------------------------------------------------------

Result<PoolEnsureResult> Pool::ensureMasterCaptured(std::string_view destination, bool forward_agent) {
  auto r = ensureMasterAttempt(destination, forward_agent);
  // A check the caller started and no attempt took (a reuse, a failure
  // before the spawn) is not left for a later road.
  dropSpawnCheck();
  dropEarlyCheck();
  return r;
}

Result<PoolEnsureResult> Pool::ensureMasterAttempt(std::string_view destination, bool forward_agent) {
  const std::string d = forLog(destination);
  if (decline_cold_wake) {
    auto inv = io_ctx::MonotonicMs::now().plus(
        std::min<std::int64_t>({budgets.master_establish_ms, budgets.master_establish_cold_ms, 10000}) - 500);
    if (!operation_deadline || inv < *operation_deadline) operation_deadline = inv;
  }
  resetFailure();
  if (decline_cold_wake) KEL_TRY_VOID(admitInventory(destination));
  auto record = controlSocketFor(destination);
  if (!record) {
    {
      std::lock_guard l(failure_mutex_);
      establish_failure_.ssh_error = ssh_failure::Failure::local(record.error());
    }
    log.warn("controlSocketFor failed host={} err={}", d, errorName(record.error()));
    return fail(establishmentError(record.error()));
  }
  ControlSocket& socket = **record;
  const std::string s = socket.path;

  if (auto reused = reuseVerifiedMaster(destination, socket)) return *reused;

  // Slow path: the pool mutex and the destination's master lock, held to
  // the end.
  std::lock_guard l(mutex);
  if (auto r = ensureSshDir(); !r) {
    log.warn("ensureSshDir failed host={} err={}", d, errorName(r.error()));
    return fail(Error::MasterUnhealthy);
  }
  auto lock = lockMasterFileLocked(destination);
  if (!lock) {
    log.warn("lockMasterFileLocked failed host={} err={}", d, errorName(lock.error()));
    if (lock.error() == Error::ChannelLockTimeout) {
      recordFailure(errorName(Error::ChannelLockTimeout), FailureKind::unknown);
      return fail(Error::MasterUnhealthy);
    }
    return fail(establishmentError(lock.error()));
  }
  if (auto settled = KEL_TRY(settleExistingMasterLocked(destination, socket))) return *settled;

  // Spawn attempts.
  const std::uint8_t attempts = std::max<std::uint8_t>(1, budgets.master_establish_attempts);
  for (std::uint8_t i = 0; i < attempts; ++i) {
    if (auto done = KEL_TRY(spawnAttemptLocked(destination, socket, forward_agent, i + 1 >= attempts))) return *done;
  }
  withdrawEstablishmentClaim(s);
  return fail(Error::MasterUnhealthy);
}

// The inventory's admission of a look at a master: the selected agent (a
// pool outside the owner) and the gate's inventory observation.
Result<void> Pool::admitInventory(std::string_view destination) {
  if (role_ != PoolRole::owner) {
    if (auto a = ensureAgentSelected(); !a) return fail(Error::MasterUnhealthy);
  }
  if (auto* g = gate()) {
    if (auto o = g->observeInventory(destination); !o) {
      return fail(o.error() == Error::OutOfMemory || o.error() == Error::CooloffActive ? o.error()
                                                                                         : Error::MasterUnhealthy);
    }
  }
  return {};
}

// Fast path: a registered master whose receipt verifies, probed without
// any lock; a change of the entry meanwhile starts it again. A control
// check asked early about this very entry stands for the probe's own.
std::optional<PoolEnsureResult> Pool::reuseVerifiedMaster(std::string_view destination, ControlSocket& socket) {
  const std::string s = socket.path;
  auto early = takeEarlyCheck();
  for (;;) {
    std::optional<EntrySnapshot> snap;
    {
      std::lock_guard l(mutex);
      if (auto it = masters.find(destination); it != masters.end()) {
        snap = {it->second.registered_at_ms, it->second.last_use_ms, it->second.child != nullptr};
      }
    }
    if (!snap || decline_cold_wake) break;
    auto found = lookupConnectionIdentity(destination);
    if (!found || control_receipt::observe(s, found->digest).kind != control_receipt::Outcome::Kind::verified) break;
    std::optional<bool> checked;
    if (early && early->destination == destination && early->entry == *snap) checked = early->passed;
    early.reset();
    auto state = probeStages(destination, {MasterReach::Kind::riding, &socket}, checked, true);
    std::lock_guard l(mutex);
    auto it = masters.find(destination);
    if (it == masters.end() ||
        std::tuple{it->second.registered_at_ms, it->second.last_use_ms, it->second.child != nullptr} != *snap) {
      continue;
    }
    if (state == MasterProbeState::healthy) {
      return it->second.child ? PoolEnsureResult::reused_owned : PoolEnsureResult::reused_adopted;
    }
    break;
  }
  return std::nullopt;
}

// Under the pool mutex and the destination's master lock: the socket found
// in place, reused when its master answers (or, for the inventory, is still
// there), else torn down for a spawn (none returned).
// What a settlement that left no usable master returns; a constant, since
// the optimizer takes the payload of a fresh empty optional for a read of
// uninitialised bytes.
constexpr std::optional<PoolEnsureResult> kNoMasterYet{};

Result<std::optional<PoolEnsureResult>> Pool::settleExistingMasterLocked(std::string_view destination,
                                                                         ControlSocket& socket) {
  const std::string d = forLog(destination);
  const std::string s = socket.path;
  const std::string sl = forLog(s);
  if (!removeStaleRegularFile(destination, s)) return fail(Error::MasterUnhealthy);
  auto identity = lookupConnectionIdentity(destination);
  if (!identity) {
    refuseUnverifiedSocket(destination, s);
    return fail(Error::MasterUnhealthy);
  }
  auto reused = [&]() -> Result<PoolEnsureResult> {
    if (auto it = masters.find(destination); it != masters.end()) {
      return it->second.child ? PoolEnsureResult::reused_owned : PoolEnsureResult::reused_adopted;
    }
    KEL_TRY_VOID(adoptMasterLocked(destination));
    return PoolEnsureResult::reused_adopted;
  };
  switch (control_receipt::observe(s, identity->digest).kind) {
    case control_receipt::Outcome::Kind::unverified:
      refuseUnverifiedSocket(destination, s);
      return fail(Error::MasterUnhealthy);
    case control_receipt::Outcome::Kind::establishing:
      if (decline_cold_wake) {
        log.warn("unreceipted master host={} sock={}; inventory leaves it for the next connection", d, sl);
        return fail(Error::MasterUnhealthy);
      }
      retireMasterLocked(destination, s);
      break;
    case control_receipt::Outcome::Kind::verified:
    case control_receipt::Outcome::Kind::absent: break;
  }
  if (decline_cold_wake) {
    auto gone = inventoryMasterGone(socket);
    if (!gone) {
      if (gone.error() == Error::ControlSocketUnverified) {
        refuseUnverifiedSocket(destination, s);
      } else {
        log.warn("inventory master check failed host={} sock={} err={}", d, sl, errorName(gone.error()));
      }
      return fail(Error::MasterUnhealthy);
    }
    if (!*gone) return KEL_TRY(reused());
    if (::unlink(s.c_str()) != 0 && errno != ENOENT) {
      log.warn("dead inventory socket removal failed host={} sock={} err={}", d, sl,
               errorName(errno_error::fromErrno(errno_error::Family::open, errno)));
      return fail(Error::MasterUnhealthy);
    }
    if (auto it = masters.find(destination); it != masters.end()) {
      reapMasterEntryLocked(it->second);
      removeMasterEntryLocked(destination);
    }
  } else {
    switch (probeMasterState(destination, {MasterReach::Kind::riding, &socket})) {
      case MasterProbeState::healthy: return KEL_TRY(reused());
      case MasterProbeState::alive_saturated:
        KEL_TRY_VOID(adoptMasterLocked(destination));
        return std::optional(PoolEnsureResult::reused_saturated);
      case MasterProbeState::dead_or_absent:
        // A probe the operation's cancel or deadline cut short says
        // nothing of the master, which others may ride or come for.
        if (cancelRequested() ||
            (operation_deadline && io_ctx::MonotonicMs::now().reached(*operation_deadline))) {
          return fail(Error::MasterUnhealthy);
        }
        if (auto it = masters.find(destination); it != masters.end()) {
          log.warn("registered master failed locked probe; tearing down host={} sock={}", d, sl);
          teardownEntryLocked(destination, it->second, socket);
        } else if (exists(s)) {
          log.warn("stale on-disk socket host={} sock={}; tearing down before respawn", d, sl);
          exitMasterBestEffort(destination, {MasterReach::Kind::riding, &socket});
          ::unlink(s.c_str());
        }
        break;
    }
  }
  return kNoMasterYet;
}

// One spawn of the master: its budget, its admission, the child, the
// establishment claim, the wait for its socket and what the wait ended in.
// None when an attempt that is not the `last` timed out without a word
// from ssh, so another may follow.
Result<std::optional<PoolEnsureResult>> Pool::spawnAttemptLocked(std::string_view destination, ControlSocket& socket,
                                                                 bool forward_agent, bool last) {
  const std::string d = forLog(destination);
  const std::string s = socket.path;
  const std::string sl = forLog(s);
  const std::int64_t budget = KEL_TRY(spawnBudget(s));
  const std::uint32_t user_bounded = connectTimeoutSec(destination, connectSeconds(budget));

  const bool priv = role_ == PoolRole::private_;
  MasterSpawn spawn;
  spawn.gate = gate();
  std::shared_ptr<agent_gate::AdmissionReservation> reservation;
  bool ticketed = false;
  auto spawnFailure = [&](Error e) -> Result<std::optional<PoolEnsureResult>> {
    if (ticketed && spawn.gate) spawn.gate->abandon(spawn.ticket);
    if (spawn.child && spawn.child->spawned()) reapMasterChild(*spawn.child);
    log.warn("spawnMaster failed host={} forward_agent={} sock={} err={}", d, forward_agent, sl, errorName(e));
    withdrawEstablishmentClaim(s);
    if (e == Error::GateStopping) return fail(cancelRequested() ? Error::OwnerCancelled : Error::MasterUnhealthy);
    return fail(establishmentError(e));
  };
  if (auto admitted = admitSpawn(destination, spawn, reservation, ticketed); !admitted) {
    return spawnFailure(admitted.error());
  }
  std::int64_t window = budget;
  {
    auto now = io_ctx::MonotonicMs::now();
    if (cancelRequested() || (operation_deadline && now.reached(*operation_deadline))) {
      return spawnFailure(Error::ExecTimeout);
    }
    if (operation_deadline) window = std::min<std::int64_t>(window, now.msUntil(*operation_deadline));
  }
  const std::uint32_t seconds = std::min(connectSeconds(window), user_bounded);
  // The child's environment outlives its spawn.
  ssh_command::CallerEnv::ChildEnv env;
  auto child = masterChild(destination, socket, forward_agent, seconds, reservation.get(), env);
  if (!child) return spawnFailure(child.error());
  spawn.child = std::move(*child);
  if (private_master) {
    auto pending = publishPrivateReceipt({PrivateReceipt::Kind::pending, s, {}});
    if (!pending) return spawnFailure(pending.error());
  }

  if (auto claimed = claimEstablishment(destination, s, window); !claimed) return spawnFailure(claimed.error());
  if (cancelRequested() || (operation_deadline && io_ctx::MonotonicMs::now().reached(*operation_deadline))) {
    return spawnFailure(Error::ExecTimeout);
  }
  if (auto sp = spawn.child->spawn(); !sp) return spawnFailure(sp.error());
  if (private_master) {
    // The child is ours and not reaped yet, so a master that already
    // exited (a refused connection can end ssh before this look, on a
    // busy machine) is still recorded as running; the wait below then
    // reads its exit and its words like any other early exit, and the
    // teardown finds the recorded process gone.
    auto recorded = [&]() -> Result<process_birth::Handle> {
      auto handle = KEL_TRY(process_birth::Handle::openUnreapedChild(spawn.child->id));
      KEL_TRY_VOID(publishPrivateReceipt({PrivateReceipt::Kind::running, s, handle.identity()}));
      return handle;
    }();
    if (!recorded) return spawnFailure(recorded.error());
    private_process = std::move(*recorded);
  }
  const ChildScope reap_scope = !priv || decline_cold_wake ? ChildScope::group : ChildScope::child;

  // Wait for the socket.
  auto wait_deadline = cancelRequested() ? io_ctx::MonotonicMs::now() : io_ctx::MonotonicMs::now().plus(budget);
  if (operation_deadline && *operation_deadline < wait_deadline) wait_deadline = *operation_deadline;
  const MasterWait w = waitForMasterSocket(s, spawn.child->id, wait_deadline);
  const int status = w.status;
  const bool status_known = w.status_known;
  if (w.ending == MasterWait::Ending::socket) {
    auto reg = registerSpawnedMasterLocked(destination, s, spawn);
    if (!reg) {
      spawn.childExited();
      withdrawEstablishmentClaim(s);
      return fail(reg.error());
    }
    spawn.reportHealthy();
    withdrawEstablishmentClaim(s);
    return std::optional(*reg);
  }
  if (w.ending == MasterWait::Ending::exited) {
    spawn.reaped_status = std::pair{spawn.child->id, status};
    auto text = drainChildStderrLocked(spawn.child->stderr_fd);
    spawn.closeReapedChildPipes();
    spawn.childExited();
    ::unlink(s.c_str());
    log.warn("master child exited before socket host={} sock={} status={} ssh_stderr={}", d, sl,
             status_known ? std::to_string(status) : std::string("unknown"), safeStderr(text));
    std::uint8_t code = 255;
    if (status_known && WIFEXITED(status)) code = static_cast<std::uint8_t>(WEXITSTATUS(status));
    auto kind = classifyFailure(text, {{SessionOutcome::Kind::establishing, 0}, {Completion::Kind::ssh_exit, code}});
    auto reason = stderrReason(text);
    recordFailure(reason ? std::optional<std::string_view>(safeStderr(*reason)) : std::nullopt, kind);
    withdrawEstablishmentClaim(s);
    return fail(Error::MasterUnhealthy);
  }
  auto text = drainChildStderrLocked(spawn.child->stderr_fd);
  if (!cancelRequested() && !last && text == "(empty)") {
    log.warn("waitForSocket timed out host={} sock={} budget_ms={} ssh_stderr={}; retrying once", d, sl, budget,
             text);
    spawn.reapBounded(cleanupRemainingMs(budgets.master_kill_ms), reap_scope);
    spawn.childExited();
    ::unlink(s.c_str());
    io_ctx::sleepMs(2000);
    withdrawEstablishmentClaim(s);
    return std::optional<PoolEnsureResult>();
  }
  log.warn("waitForSocket timed out host={} sock={} budget_ms={} ssh_stderr={}", d, sl, budget, safeStderr(text));
  const bool cancelled = cancelRequested();
  if (cancelled) {
    recordFailure("SSH owner request cancelled", FailureKind::unknown);
  } else {
    recordEstablishDeadline(text, static_cast<std::uint32_t>(budget));
  }
  spawn.reapBounded(cleanupRemainingMs(budgets.master_kill_ms), reap_scope);
  if (cancelled) {
    if (spawn.gate) spawn.gate->abandon(spawn.ticket);
  } else {
    spawn.childExited();
  }
  ::unlink(s.c_str());
  withdrawEstablishmentClaim(s);
  return fail(cancelled ? Error::OwnerCancelled : Error::MasterUnhealthy);
}

// This attempt's budget: the cold or warm establishment budget within the
// operation deadline. MasterUnhealthy, with the claim withdrawn, when the
// operation is cancelled or its deadline has passed.
Result<std::int64_t> Pool::spawnBudget(const std::string& s) {
  std::int64_t budget = exists(s) ? budgets.master_establish_ms : budgets.master_establish_cold_ms;
  if (cancelRequested()) {
    withdrawEstablishmentClaim(s);
    return fail(Error::MasterUnhealthy);
  }
  if (operation_deadline) {
    auto now = io_ctx::MonotonicMs::now();
    if (budget == 0 || now.reached(*operation_deadline)) {
      withdrawEstablishmentClaim(s);
      return fail(Error::MasterUnhealthy);
    }
    budget = std::min<std::int64_t>(budget, now.msUntil(*operation_deadline));
  }
  if (budget == 0) {
    withdrawEstablishmentClaim(s);
    return fail(Error::MasterUnhealthy);
  }
  return budget;
}

// The admission of a spawn: no private master still running, the spawn
// check, a reservation at the agent gate and its ticket under this pool's
// policy (`ticketed` once the ticket is held).
Result<void> Pool::admitSpawn(std::string_view destination, MasterSpawn& spawn,
                              std::shared_ptr<agent_gate::AdmissionReservation>& reservation, bool& ticketed) {
  const bool priv = role_ == PoolRole::private_;
  if (private_master && private_process) {
    auto alive = private_process->alive();
    if (!alive) return fail(alive.error());
    if (*alive) return fail(Error::PrivateMasterStillRunning);
    private_process.reset();
  }
  // The first attempt may find this check started by its caller, which
  // ran it beside its own work before the road began.
  if (auto v = finishSpawnCheck(destination); !v) return fail(v.error());
  if (!spawn.gate) return fail(Error::GateStopping);
  {
    auto r = spawn.gate->reserve(destination);
    if (!r) return fail(r.error());
    reservation = *r;
  }
  {
    agent_gate::Admission policy;
    if (priv) {
      // A private pool given an operation deadline (a doctor run's
      // diagnosis deadline) waits out a cool-off only when it ends in
      // time: one that outlasts the deadline fails at once with
      // CooloffActive instead of sleeping past it.
      policy.kind = decline_cold_wake    ? agent_gate::Admission::Kind::inventory
                    : operation_deadline ? agent_gate::Admission::Kind::bounded_wait
                                         : agent_gate::Admission::Kind::wait;
    } else {
      policy.kind = !home_target && decline_cold_wake ? agent_gate::Admission::Kind::inventory
                                                      : agent_gate::Admission::Kind::bounded_wait;
    }
    policy.deadline_ms = operation_deadline ? operation_deadline->value() : io_ctx::MonotonicMs::kMax;
    auto cls = home_target && !priv ? agent_gate::Class::home_master : agent_gate::Class::master;
    auto t = priv && policy.kind == agent_gate::Admission::Kind::inventory
                 ? spawn.gate->beginReservedInventoryMaster(reservation, policy.deadline_ms)
                 : spawn.gate->beginReservedAt(cls, reservation,
                                               !priv && owner_operation ? owner_operation->cancel : nullptr, policy);
    if (!t) return fail(t.error());
    spawn.ticket = *t;
    ticketed = true;
  }
  return {};
}

// The master's ssh child, not spawned yet: the creator's executable, the
// selected agent, the control socket in master mode, a connect timeout of
// `seconds`, and its process group and pipes; its environment's changes
// are kept in `env`, which must outlive the spawn.
Result<std::unique_ptr<process_compat::Child>> Pool::masterChild(std::string_view destination, ControlSocket& socket,
                                                                 bool forward_agent, std::uint32_t seconds,
                                                                 agent_gate::AdmissionReservation* reservation,
                                                                 ssh_command::CallerEnv::ChildEnv& env) {
  const bool priv = role_ == PoolRole::private_;
  auto again = controlSocketFor(destination);
  if (!again) return fail(again.error());
  auto binding = creatorFor(destination);
  if (!binding) return fail(binding.error());
  auto agent = selectedAgent();
  if (!agent) return fail(agent.error());

  ssh_command::SshCommandBuilder b;
  b.executable = binding->image;
  b.ssh_config = ssh_config;
  b.control = {ssh_command::Control::Kind::master, &socket};
  b.mux_target = home_endpoint;
  b.agent_env = agent->agentEnv();
  b.agent_posture = agent->posture();
  b.caller_env = ssh_command::CallerEnv::forClient(ssh_config, caller_path);
  if (role_ == PoolRole::private_ && !served_client && !caller_path) b.caller_env = {};
  b.connect_timeout = std::to_string(seconds);
  b.host = std::string(destination);
  b.auth_admission = reservation;
  const bool foreground = !priv || private_master || decline_cold_wake;
  b.control_persist = foreground ? "no" : "yes";
  b.foreground_master = foreground;
  b.no_command = true;
  b.purpose = home_target ? ssh_command::Purpose::home_service : ssh_command::Purpose::foreground;
  b.forward_agent = forward_agent && !priv;  // a private master never forwards the agent
  b.key_only_auth = true;
  auto built = b.buildWithEnv();
  if (!built) return fail(built.error());
  env = built->caller_env.prepareChild();
  auto child = std::make_unique<process_compat::Child>(built->argv);
  env.apply(*child);
  // The doctor's private master stays in its worker's process group, so
  // the one SIGKILL that ends a diagnosis ends the master and whatever it
  // started (a ProxyCommand) with it; every other master leads a group of
  // its own.
  if (!private_master) child->pgid = 0;
  child->stdin_behavior = child->stdout_behavior = process_compat::StdIo::Ignore;
  child->stderr_behavior = process_compat::StdIo::Pipe;
  child->supervise_group = !priv || decline_cold_wake;
  return child;
}

// The establishment claim beside the socket, "<socket>.establishing": the
// connection identity and the window the spawn may take.
Result<void> Pool::claimEstablishment(std::string_view destination, const std::string& s, std::int64_t window) {
  auto found = lookupConnectionIdentity(destination);
  if (!found) return fail(found.error());
  std::string claim = s + ".establishing";
  if (claim.size() > kControlPathMax) return fail(Error::NoSpaceLeft);
  auto w = writeFileAtomic(claim, control_receipt::renderClaim(
                                      found->digest, static_cast<std::uint32_t>(std::min<std::int64_t>(
                                                         window, UINT32_MAX))));
  if (!w) return fail(w.error());
  return {};
}

// Waits until the master's socket appears, its process exits or the
// deadline (or a cancellation) comes.
Pool::MasterWait Pool::waitForMasterSocket(const std::string& s, pid_t pid, io_ctx::MonotonicMs wait_deadline) {
  MasterWait w;
  // The socket usually appears a few hundred ms after the spawn, and every
  // ms between its bind and our look is added to the establishment: the
  // steps start at 1 ms and double up to 5 ms (a stat and a waitpid each),
  // well inside the 50 ms the wait may sleep at most. A watch on the
  // socket's directory ends a step as soon as a name appears there, so
  // the bind is seen at once; it is in place before the first look, so no
  // bind goes unseen. Another wait of the process may read a wake meant
  // for this one, which then finds its socket at the end of its step, as
  // it does without a watch.
  const auto slash = s.rfind('/');
  const int watch = slash != std::string::npos && slash > 0 ? socketWatch(s.substr(0, slash)) : -1;
  if (watch >= 0) drainWatch(watch);
  std::int64_t step_ms = 1;
  for (;;) {
    if (exists(s)) {
      w.ending = MasterWait::Ending::socket;
      break;
    }
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      w.status = st;
      w.ending = MasterWait::Ending::exited;
      break;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      // Collected behind our back: the exit is real, its status unknown.
      w.status_known = false;
      w.ending = MasterWait::Ending::exited;
      break;
    }
    auto now = io_ctx::MonotonicMs::now();
    if (cancelRequested() || now.reached(wait_deadline)) break;
    const std::int64_t pause = std::min<std::int64_t>(step_ms, now.msUntil(wait_deadline));
    if (watch >= 0) {
      // The names are not looked at: the next look says whether ours is
      // there.
      pollfd p{watch, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(pause)) > 0) drainWatch(watch);
    } else {
      io_ctx::sleepMs(static_cast<std::uint64_t>(pause));
    }
    step_ms = std::min<std::int64_t>(step_ms * 2, 5);
  }
  return w;
}

}  // namespace kel::ssh
