/*
 * Admits authentications against one ssh agent across the processes that share a gate directory,
 * by means of a lock file, a warm stamp and cooloff records whose names carry a key derived from
 * the agent's path. A caller reserves an evidence path and then begins a ticket: begin takes a
 * warm slot if the class needs one, waits out cooloffs, and locks the agent shared while a recent
 * success keeps it warm, exclusively otherwise. The ticket's entry owns slot and lock from then
 * on; abandon, childExited and reportEquivalentEvidence flag the entry and leave the settling to
 * the tick. mutex_ guards tickets, starts, reservations and the failure mirror, and the waits are
 * short polls made without it, so that stop, cancel and deadlines are noticed.
 */
#include "agent_gate/agent_gate.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "base/env_vars.h"
#include "base/errno_error.h"
#include "base/hex.h"
#include "base/home_admission.h"
#include "base/private_file.h"
#include "base/text_sanitize.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "base/thread_start.h"
#include "base/sha256.h"

namespace kel::agent_gate {

namespace {

constexpr auto log = log::scoped("agent_gate");

// The published path: a private mapping of its own, guarded by the mutex
// that also serialises creation of the shared gate. Never freed at exit.
std::mutex shared_gate_mutex;
char* published_data = nullptr;
std::size_t published_len = 0;

// The process-wide gate lives as long as the process and is never torn
// down: a forked child that leaves through exit() must not try to join a
// tick thread it does not have.
std::mutex shared_instance_mutex;
std::shared_ptr<AgentGate>* shared_instance = nullptr;

WarmSlots process_warm_slots;

// The cancel flag of the thread currently inside a begin.
thread_local const std::atomic<std::uint32_t>* waiter_cancel = nullptr;

// Rounds up to whole pages and gives at least one, since mmap refuses a length of zero. With
// 4096-byte pages, 0 and 1 give 4096 and 4097 gives 8192. The mapping and the unmapping both use
// it, so the two lengths agree.
std::size_t pagesOf(std::size_t len) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (std::max<std::size_t>(len, 1) + page - 1) / page * page;
}

// The caller holds shared_gate_mutex. published_len is still needed to work out the mapping's
// size, so it is cleared only after the munmap.
void releasePublishedLocked() {
  if (published_data) ::munmap(published_data, pagesOf(published_len));
  published_data = nullptr;
  published_len = 0;
}

// The whole text must be a decimal number within lo and hi, both included. "30s", an empty value
// or a number out of range counts as unset, so the caller's default applies; nothing is clamped
// here.
std::optional<std::uint32_t> envU32(env_vars::Var v, std::uint32_t lo, std::uint32_t hi) {
  auto text = env_vars::get(v);
  if (!text || text->empty()) return std::nullopt;
  std::uint32_t n = 0;
  auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (ec != std::errc() || p != text->data() + text->size() || n < lo || n > hi) return std::nullopt;
  return n;
}

bool absolute(std::string_view p) { return !p.empty() && p.front() == '/'; }

// Makes the directory (and missing parents) and requires what was opened,
// without following a final link, to be a directory of the effective uid
// with no group or other bits; an own directory with more bits is set to
// 0700. GateDirUntrusted otherwise: its evidence files count as successful
// authentications, so a name another account prepared is never used.
Result<void> ensurePrivateDir(const std::string& dir) {
  // Each slash after the first character ends a parent: "/a/b/c" makes "/a", then "/a/b", and the
  // leaf "/a/b/c" follows below. Parents get the usual mode less the umask, and only the leaf is
  // held to 0700.
  for (std::size_t i = 1; i < dir.size(); ++i) {
    if (dir[i] != '/') continue;
    const std::string parent = dir.substr(0, i);
    if (::mkdir(parent.c_str(), 0777) != 0 && errno != EEXIST) {
      return fail(errno_error::fromErrno(errno_error::Family::open, errno));
    }
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  }
  // O_NOFOLLOW makes a link in the final place fail with ELOOP. The checks and the fchmod below
  // then work on the descriptor, so they concern the directory that was opened even if the name is
  // changed meanwhile.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return fail(Error::GateDirUntrusted);
    return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == posix_compat::geteuid();
  // An own directory with mode 0750 is narrowed to 0700 here. This repair belongs to start-up;
  // ensurePrivateDirPresentAt refuses the same directory later.
  if (ok && (st.st_mode & 07777) != 0700) ok = ::fchmod(fd, 0700) == 0;
  ::close(fd);
  if (!ok) return fail(Error::GateDirUntrusted);
  return {};
}

// What makes an opened directory one the gate does not trust: another owner
// or access for group or others. Nothing when it is trusted.
std::optional<std::string> untrustedBy(const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return std::string("not a directory");
  if (st.st_uid != posix_compat::geteuid()) return "owned by uid " + std::to_string(st.st_uid);
  if ((st.st_mode & 077) != 0) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "mode %04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string(mode);
  }
  return std::nullopt;
}

// The directory still there (and still ours), or made again.
Result<void> ensurePrivateDirPresentAt(const std::string& dir) {
  // Run before each ticket, because a runtime directory can be emptied while the process lives. A
  // missing directory is made again, but one with group or other bits is refused, not narrowed, as
  // others may have had access since it was set up.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ensurePrivateDir(dir);
    if (errno == ELOOP || errno == ENOTDIR) return fail(Error::GateDirUntrusted);
    return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  }
  struct stat st {};
  const bool ok = ::fstat(fd, &st) == 0 && !untrustedBy(st);
  ::close(fd);
  if (!ok) return fail(Error::GateDirUntrusted);
  return {};
}

// Why an existing directory is refused as the gate's; nothing when it is
// trusted, absent (it is made again) or cannot be looked at.
std::optional<std::string> whyUntrusted(const std::string& dir) {
  // Only explains a refusal for a message and changes nothing. Errors other than ELOOP and ENOTDIR
  // give no reason, so a missing directory is not reported as untrusted.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ELOOP && errno != ENOTDIR) return std::nullopt;
    struct stat link {};
    // lstat looks at the link itself, so the uid named is that of the link's owner and not of its
    // target.
    if (::lstat(dir.c_str(), &link) != 0) return std::string("a link or not a directory");
    return std::string(S_ISLNK(link.st_mode) ? "a link" : "not a directory") + ", owned by uid " +
           std::to_string(link.st_uid);
  }
  struct stat st {};
  const bool got = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (!got) return std::nullopt;
  return untrustedBy(st);
}

std::optional<std::int64_t> mtimeMsOf(const std::string& path) {
  // A file of another owner or anything but a file reads as no stamp.
  auto opened = private_file::openOwnedAt(AT_FDCWD, path.c_str(), O_RDONLY);
  if (!opened) return std::nullopt;
  const int fd = *opened;
  struct stat st {};
  const bool ok = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (!ok) return std::nullopt;
  // Nanoseconds are cut to whole milliseconds: 2 s and 1,900,000 ns give 2001. The result is
  // wall-clock time, to be compared with wallMs and not with monotonicMs.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

}  // namespace

std::string_view outcomeName(Outcome o) {
  switch (o) {
    case Outcome::auth_ok: return "auth_ok";
    case Outcome::auth_failed: return "auth_failed";
    case Outcome::abandoned: return "abandoned";
  }
  return "abandoned";
}

// The evidence path is put unquoted into a command line, so only characters that neither a shell
// nor ssh's percent expansion treats specially are let through. A gate directory with a space or a
// percent sign in its name therefore makes reserve fail.
bool isSafeTokenPath(std::string_view path) {
  if (path.empty()) return false;
  for (char c : path) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '/' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void publishSelectedAgentSocket(std::optional<std::string_view> path) {
  std::lock_guard l(shared_gate_mutex);
  if (!path) {
    releasePublishedLocked();
    return;
  }
  // The new mapping is made and filled before the old one is released, so a failed mmap leaves the
  // earlier path published.
  void* m = ::mmap(nullptr, pagesOf(path->size()), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) {
    log.err("failed to publish selected agent socket; leaving prior value");
    return;
  }
  std::memcpy(m, path->data(), path->size());
  releasePublishedLocked();
  published_data = static_cast<char*>(m);
  published_len = path->size();
}

std::optional<std::string> selectedAgentSocket() {
  std::lock_guard l(shared_gate_mutex);
  // A null pointer means nothing is published, which differs from a published empty path: that one
  // still has a page and comes back as an empty string.
  if (!published_data) return std::nullopt;
  return std::string(published_data, published_len);
}

// The lane is the first 8 digest bytes written as 16 hex characters, so a host name of any content
// yields a fixed-length part that can stand in a file name. The array has no terminator; readers
// must pass its size.
LaneId hostTarget(std::string_view host) {
  const auto d = sha256::digest(host);
  LaneId id{};
  for (std::size_t i = 0; i < 8; ++i) hex::writeByte(d[i], id.data() + 2 * i);
  return id;
}

// Processes with the same agent path get the same key and so share the gate's files. The key is 32
// hex digits, and the hyphen in "no-agent" keeps that name from ever equalling one.
std::string deriveKey(const std::optional<std::string>& agent_path) {
  if (!agent_path) return "no-agent";
  const auto d = sha256::digest(*agent_path);
  return hex::lower(d.data(), 16);
}

Result<std::string> resolveGateDir(const std::optional<std::string>& gate_dir) {
  // An explicit directory must be absolute or the call fails, whereas a relative XDG_RUNTIME_DIR
  // is passed over in favour of the home. "/run/user/1000" gives "/run/user/1000/kel-agent-gate".
  if (gate_dir) {
    if (!absolute(*gate_dir)) return fail(Error::InvalidGateDir);
    return *gate_dir;
  }
  if (auto x = env_vars::get(env_vars::Var::XDG_RUNTIME_DIR); x && absolute(*x)) {
    std::string d(*x);
    if (d.back() != '/') d += '/';
    return d + "kel-agent-gate";
  }
  // Without a runtime directory the gate lives in the home. A fixed name in
  // a shared directory such as /tmp is one another account can make first
  // (a file, a link, a directory of its own), which would refuse every start
  // of this one; the home is admitted only when no other account can write
  // in it or above it.
  const auto home = KEL_TRY(home_admission::resolve(env_vars::get(env_vars::Var::KEL_HOME)));
  std::string d = home.path();
  if (d.back() != '/') d += '/';
  return d + "agent-gate";
}

std::optional<UntrustedDir> untrustedGateDir(const std::optional<std::string>& gate_dir) {
  auto dir = resolveGateDir(gate_dir);
  // A directory that can't be resolved yields no finding here; that error comes from
  // initWithOptions, which resolves the same way.
  if (!dir) return std::nullopt;
  for (const std::string& d : {*dir, *dir + "/evidence"}) {
    if (auto why = whyUntrusted(d)) return UntrustedDir{d, std::move(*why)};
  }
  return std::nullopt;
}

std::string untrustedSentence(const UntrustedDir& dir) {
  // Appended piece by piece: g++ -O2 warns (-Warray-bounds) of a chain of
  // operator+ on these temporaries, though none is out of bounds.
  std::string message("the agent gate directory ");
  // The path may come from the environment, so control characters in it are escaped before it
  // reaches a terminal or a log.
  message += text_sanitize::escapeControlsForLog(dir.path);
  message += " is not private to this account (";
  message += dir.why;
  message += "), so kel no longer trusts the authentications recorded in it; remove it (kel makes it again) and "
             "run the command again";
  return message;
}

// ---- warm slots ----

std::uint32_t resolveCap(std::optional<std::uint32_t> configured) {
  // A configured cap is clamped into the range, but an environment value outside the range is
  // ignored and the default used.
  if (configured) return std::clamp(*configured, kMinCap, kMaxCap);
  return envU32(env_vars::Var::KEL_SHELL_SPAWN_MAX, kMinCap, kMaxCap).value_or(kDefaultCap);
}

// The word holds the pid in its upper 32 bits, the capacity from bit 8 up and the free count in
// the lowest 8 bits. With a cap of 4 the low half starts as 0x0404, and one take makes it 0x0403.
// A forked child finds its parent's pid there and starts again with all slots free, since the
// slots taken belong to the parent.
std::uint64_t WarmSlots::current() {
  const auto pid = static_cast<std::uint64_t>(static_cast<std::uint32_t>(::getpid()));
  std::uint64_t w = word_.load();
  while ((w >> 32) != pid) {
    const std::uint64_t cap = resolveCap(configured_);
    const std::uint64_t fresh = pid << 32 | cap << 8 | cap;
    // A failed exchange loads the present word into w, so the loop ends if another thread has
    // already set it up for this pid.
    if (word_.compare_exchange_weak(w, fresh)) return fresh;
  }
  return w;
}

// Subtracting one from the word lowers the free count alone, because a count of zero is refused
// first and so never borrows from the capacity. False means no free slot or 16 lost exchanges;
// callers treat both as a reason to retry later.
bool WarmSlots::take() {
  std::uint64_t w = current();
  for (int attempt = 0; attempt < 16; ++attempt) {
    if (freeOf(w) == 0) return false;
    if (word_.compare_exchange_weak(w, w - 1)) return true;
    w = current();
  }
  return false;
}

void WarmSlots::post() {
  const std::uint64_t w = current();
  // A post without a matching take would push the free count beyond the capacity, and in the end
  // carry into the capacity's bits.
  KEL_ASSERT(freeOf(w) < capacityOf(w));
  word_.fetch_add(1);
}

void markFile(const std::optional<std::string>& path) {
  if (!path) return;
  // Opened without O_TRUNC, so an existing file keeps its content. Failure is ignored: the marker
  // only shows that a point was reached.
  if (auto fd = private_file::openOwnedAt(AT_FDCWD, path->c_str(), O_WRONLY | O_CREAT, 0666)) ::close(*fd);
}

// ---- the gate ----

WarmSlots& AgentGate::slots() { return owned_slots_ ? *owned_slots_ : process_warm_slots; }

Result<std::shared_ptr<AgentGate>> AgentGate::initWithOptions(Options o) {
  std::shared_ptr<AgentGate> g(new AgentGate());
  g->gate_dir_ = KEL_TRY(resolveGateDir(o.gate_dir));
  g->launch_ = o.launch;
  g->evidence_dir_ = g->gate_dir_ + "/evidence";
  KEL_TRY_VOID(ensurePrivateDir(g->gate_dir_));
  KEL_TRY_VOID(ensurePrivateDir(g->evidence_dir_));
  std::optional<std::string> agent;
  // The first source that is set wins: selected_agent, then agent_socket, the published path and
  // SSH_AUTH_SOCK. KEL_AGENT=none switches off the last three but not an explicit selected_agent.
  // With no agent the key is "no-agent".
  if (o.selected_agent) {
    agent = *o.selected_agent;
  } else if (!(env_vars::get(env_vars::Var::KEL_AGENT) == std::optional<std::string_view>("none"))) {
    if (o.agent_socket) {
      agent = o.agent_socket;
    } else if (auto p = selectedAgentSocket()) {
      agent = std::move(p);
    } else if (auto e = env_vars::get(env_vars::Var::SSH_AUTH_SOCK)) {
      agent = std::string(*e);
    }
  }
  g->key_ = deriveKey(agent);
  // These paths follow from directory and key alone, so other processes using the same agent open
  // the same lock and read the same stamps.
  const std::string base = g->gate_dir_ + "/" + g->key_;
  g->lock_path_ = base + ".lock";
  g->warm_path_ = base + ".warm";
  g->cooloff_path_ = base + ".cooloff";
  g->last_failure_path_ = base + ".failtarget";
  if (o.cap) g->owned_slots_ = std::make_unique<WarmSlots>(o.cap);
  g->cap_ = WarmSlots::capacityOf(g->slots().current());
  // Only the environment value is held to 1000 to 600,000 ms; a value given in the options is
  // taken as it is.
  g->warm_ms_ = o.warm_ms.value_or(envU32(env_vars::Var::KEL_AGENT_WARM_MS, 1000, 600'000).value_or(kWarmMsDefault));
  g->backstop_ms_ =
      o.backstop_ms.value_or(envU32(env_vars::Var::KEL_AUTH_BACKSTOP_MS, 5000, 600'000).value_or(kBackstopMsDefault));
  g->evidence_sweep_interval_ms_ = o.evidence_sweep_interval_ms.value_or(kEvidenceSweepIntervalMsDefault);
  g->ex_attempt_marker_path_ = std::move(o.ex_attempt_marker_path);
  g->recheck_marker_path_ = std::move(o.recheck_marker_path);
  g->creator_pid_ = ::getpid();
  if (o.start_thread) {
    // A failed start returns its error; the gate, not yet shared, goes with it.
    g->tick_thread_ = KEL_TRY(thread_start::start(kTickStackBytes, kTickGuardBytes, &tickThreadMain, g.get()));
  }
  return g;
}

void* AgentGate::tickThreadMain(void* gate) {
  static_cast<AgentGate*>(gate)->tickMain();
  return nullptr;
}

void AgentGate::joinTickThread() {
  // A forked child has a copy of the handle but not the thread, so only the creating process may
  // join. The reset after it makes a second call do nothing, as when detachOffersForExec is
  // followed by the destructor.
  if (tick_thread_ && ::getpid() == creator_pid_) ::pthread_join(*tick_thread_, nullptr);
  tick_thread_.reset();
}

AgentGate::~AgentGate() {
  // The flag and the wake must come before the join, which would otherwise wait for a thread
  // nobody told to end. mutex_ is taken only after the join, so that a tick waiting for it can
  // still finish.
  stop();
  joinTickThread();
  std::lock_guard l(mutex_);
  for (auto& [t, e] : entries_) {
    releaseEntryLocks(*e);
    dropLocked(e->reservation);
  }
  entries_.clear();
  // A launched ticket retains its reservation twice, once for the entry and once for the start, so
  // starts are dropped separately from the entries above.
  for (auto& [t, s] : starts_) dropLocked(s->reservation);
  starts_.clear();
  offer_server_.reset();
  evidence_sweep_pass_.reset();
}

// The token is 16 random bytes as 32 hex digits, and it is both the evidence file's name and the
// reservation's reference, found through reference_offset. Without a host the name reads "unknown"
// and target stays empty, so no host lane applies.
Result<std::shared_ptr<AdmissionReservation>> AgentGate::reserve(std::optional<std::string_view> host) {
  std::array<std::uint8_t, 16> random{};
  io_ctx::randomBytes(random.data(), random.size());
  const std::string token = hex::lower(random.data(), random.size());
  std::optional<LaneId> target;
  if (host) target = hostTarget(*host);
  const std::string evidence = evidence_dir_ + "/" + token;
  if (!isSafeTokenPath(evidence)) return fail(Error::InvalidTokenPath);
  auto r = std::make_unique<Reservation>();
  r->gate = this;
  r->evidence_path = evidence;
  r->reference_offset = evidence.size() - token.size();
  r->host = host ? std::string(*host) : std::string("unknown");
  r->target = target;
  std::lock_guard l(mutex_);
  // The table is bounded. It keeps a reservation beyond the life of its handle while a ticket
  // still retains it, so unfinished tickets count towards the limit.
  if (reservations_.size() >= kReservationsMax) return fail(Error::AdmissionReservationsExhausted);
  for (const auto& [serial, live] : reservations_) KEL_ASSERT(live->reference() != r->reference());
  r->serial = next_reservation_++;
  Reservation* raw = r.get();
  reservations_.emplace(raw->serial, std::move(r));
  return std::shared_ptr<AdmissionReservation>(new AdmissionReservation(shared_from_this(), raw));
}

// Locks mutex_ itself, so code already holding that mutex must test the two flags directly, as
// acquireAgentLock and beginTicketAt do. A caller's cancel and a gate's stop give the same error.
Result<void> AgentGate::checkRunning() {
  bool stopping;
  {
    std::lock_guard l(mutex_);
    stopping = stopping_;
  }
  if (stopping || (waiter_cancel && waiter_cancel->load() != 0)) return fail(Error::GateStopping);
  return {};
}

namespace {
Result<void> policyCheck(Admission policy) {
  if (policy.kind != Admission::Kind::wait && io_ctx::systemClock().monotonicMs() >= policy.deadline_ms) {
    return fail(Error::AdmissionDeadline);
  }
  return {};
}
}  // namespace

Result<void> AgentGate::waitForAdmissionRetry(Admission policy) {
  std::int64_t pause = kAgentLockPollMs;
  if (policy.kind != Admission::Kind::wait) {
    const std::int64_t left = policy.deadline_ms - io_ctx::systemClock().monotonicMs();
    if (left <= 0) return fail(Error::AdmissionDeadline);
    // The last pause is cut to the time left, so a bounded caller doesn't sleep past its deadline.
    pause = std::min(pause, left);
  }
  io_ctx::sleepMs(static_cast<std::uint64_t>(pause));
  return checkRunning();
}

Result<void> AgentGate::waitForCooloff(Admission policy, std::int64_t wait_ms) {
  // An inventory caller never waits for a cooloff, and a bounded one gives up at once if it can't
  // outlast it: with 5000 ms of cooloff and 3000 ms left it fails now, not after 3 seconds.
  if (policy.kind == Admission::Kind::inventory) return fail(Error::CooloffActive);
  if (policy.kind == Admission::Kind::bounded_wait) {
    const std::int64_t left = policy.deadline_ms - io_ctx::systemClock().monotonicMs();
    if (left <= 0) return fail(Error::AdmissionDeadline);
    if (wait_ms >= left) return fail(Error::CooloffActive);
  }
  while (wait_ms > 0) {
    std::int64_t slice = std::min<std::int64_t>(kAgentLockPollMs, wait_ms);
    if (policy.kind != Admission::Kind::wait) {
      const std::int64_t left = policy.deadline_ms - io_ctx::systemClock().monotonicMs();
      if (left <= 0) return fail(Error::AdmissionDeadline);
      slice = std::min(slice, left);
    }
    const std::int64_t before = io_ctx::systemClock().monotonicMs();
    io_ctx::sleepMs(static_cast<std::uint64_t>(slice));
    KEL_TRY_VOID(checkRunning());
    // Counts the larger of the planned and the measured sleep. A late wake-up shortens the rest of
    // the wait, and the loop advances even if the clock shows no progress.
    wait_ms -= std::max(slice, io_ctx::systemClock().monotonicMs() - before);
  }
  return {};
}

Result<void> AgentGate::ensurePrivateDirPresent() {
  KEL_TRY_VOID(ensurePrivateDirPresentAt(gate_dir_));
  return ensurePrivateDirPresentAt(evidence_dir_);
}

std::optional<UntrustedDir> AgentGate::untrustedDir() const {
  for (const std::string* dir : {&gate_dir_, &evidence_dir_}) {
    if (auto why = whyUntrusted(*dir)) return UntrustedDir{*dir, std::move(*why)};
  }
  return std::nullopt;
}

TargetLane AgentGate::targetLane(const LaneId& id) const {
  // The lane's record is "<key>-<lane>.cooloff" and the agent-wide one "<key>.cooloff", so a
  // host's failures are kept per agent.
  return TargetLane{gate_dir_ + "/" + key_ + "-" + std::string(id.data(), id.size()) + ".cooloff", id};
}

OutcomeFiles AgentGate::outcomeFiles(const std::optional<TargetLane>& lane) const {
  return OutcomeFiles{lane, cooloff_path_, last_failure_path_, warm_path_};
}

// The caller holds mutex_, since this may clear the failure mirror. With warm_ms_ at 60,000 and a
// stamp at 100,000 the agent is warm at 159,999 and no longer at 160,000. A stamp later than now
// counts as age zero.
bool AgentGate::isWarmForAdmissionLocked(std::int64_t now_ms) {
  auto mark = mtimeMsOf(warm_path_);
  if (!mark) return false;
  const std::int64_t elapsed = std::max<std::int64_t>(0, now_ms - *mark);
  if (elapsed >= warm_ms_) return false;
  if (failure_mirror_) {
    // A failure in the same millisecond as the stamp wins, so a tie leaves the agent cold.
    if (failure_mirror_->last_failure_ms >= *mark) return false;
    failure_mirror_.reset();  // a later success supersedes it
  }
  return true;
}

bool AgentGate::isWarmForAdmission(std::int64_t now_ms) {
  std::lock_guard l(mutex_);
  return isWarmForAdmissionLocked(now_ms);
}

// Gives the longest of the agent-wide record, the lane's record if there is one, and the failure
// held in memory: 2000, 5000 and none give 5000. It takes mutex_, so it must be called without it.
std::optional<std::int64_t> AgentGate::effectiveCooloffRemainingMs(const TargetLane* lane, std::int64_t now_ms) {
  std::int64_t most = cooloff_record::remainingMs(cooloff_path_, now_ms);
  if (lane) most = std::max(most, cooloff_record::remainingMs(lane->cooloff_path, now_ms));
  {
    std::lock_guard l(mutex_);
    if (failure_mirror_) {
      most = std::max(most, cooloff_record::remainingForState(
                                {failure_mirror_->last_failure_ms, failure_mirror_->fail_count}, now_ms));
    }
  }
  if (most <= 0) return std::nullopt;
  return most;
}

std::optional<std::int64_t> AgentGate::hostCooloffRemainingMs(std::string_view host, std::int64_t now_ms) {
  const TargetLane lane = targetLane(hostTarget(host));
  const std::int64_t own = cooloff_record::remainingMs(lane.cooloff_path, now_ms);
  std::optional<std::int64_t> agent;
  // Warmth lifts the agent-wide cooloff but not the host's own. With 3000 ms on the host and 8000
  // ms on the agent, the answer is 3000 while warm and 8000 when cold.
  if (!isWarmForAdmission(now_ms)) agent = effectiveCooloffRemainingMs(&lane, now_ms);
  const std::int64_t most = std::max(own, agent.value_or(0));
  if (most <= 0) return std::nullopt;
  return most;
}

// On success the caller owns the returned descriptor, which carries the flock, and mode tells how
// it is held. Each pass of the loop starts afresh with new clock readings, since other processes
// may change the stamps during any wait.
Result<int> AgentGate::acquireAgentLock(const TargetLane* lane, Admission policy, LockMode& mode) {
  const int fd = KEL_TRY(private_file::openOwnedAt(AT_FDCWD, lock_path_.c_str(), O_RDWR | O_CREAT));
  auto body = [&]() -> Result<void> {
    for (;;) {
      KEL_TRY_VOID(checkRunning());
      KEL_TRY_VOID(policyCheck(policy));
      const std::int64_t now = io_ctx::systemClock().wallMs();
      // The host's own cooloff is checked before warmth, because a success elsewhere on the agent
      // doesn't excuse a host that keeps failing.
      if (lane) {
        const std::int64_t left = cooloff_record::remainingMs(lane->cooloff_path, now);
        if (left > 0) {
          KEL_TRY_VOID(waitForCooloff(policy, left));
          continue;
        }
      }
      {
        std::lock_guard l(mutex_);
        if (isWarmForAdmissionLocked(now)) {
          // Shared mode lets several authentications run together while the agent is warm. If an
          // exclusive holder blocks it, control falls through to the cooloff check and the
          // exclusive attempt, which pauses before the next pass.
          auto r = posix_compat::flock(fd, posix_compat::LOCK::SH | posix_compat::LOCK::NB);
          if (r) {
            mode = LockMode::shared;
            if (stopping_ || (waiter_cancel && waiter_cancel->load() != 0)) return fail(Error::GateStopping);
            return {};
          }
          if (r.error() != Error::WouldBlock) return fail(r.error());
        }
      }
      KEL_TRY_VOID(checkRunning());
      if (auto cool = effectiveCooloffRemainingMs(lane, now)) {
        KEL_TRY_VOID(waitForCooloff(policy, *cool));
        continue;
      }
      KEL_TRY_VOID(checkRunning());
      markFile(ex_attempt_marker_path_);
      // Non-blocking, because a blocking flock would not notice stop, cancel or a deadline. A cold
      // agent is thus tried by one holder at a time.
      auto ex = posix_compat::flock(fd, posix_compat::LOCK::EX | posix_compat::LOCK::NB);
      if (!ex) {
        if (ex.error() != Error::WouldBlock) return fail(ex.error());
        KEL_TRY_VOID(checkRunning());
        KEL_TRY_VOID(waitForAdmissionRetry(policy));
        continue;
      }
      auto unlockAnd = [&](Result<void> r) -> Result<void> {
        (void)posix_compat::flock(fd, posix_compat::LOCK::UN);
        return r;
      };
      if (auto c = checkRunning(); !c) return unlockAnd(c);
      if (auto p = policyCheck(policy); !p) return unlockAnd(p);
      markFile(recheck_marker_path_);
      // The state was read before the lock was won, and a previous holder may have succeeded or
      // failed in between. Everything is therefore read again under the exclusive lock before it
      // is relied on.
      const std::int64_t now2 = io_ctx::systemClock().wallMs();
      if (isWarmForAdmission(now2)) {
        (void)posix_compat::flock(fd, posix_compat::LOCK::UN);
        continue;  // someone succeeded meanwhile: take it shared
      }
      // Unlocks before waiting, so that processes aiming at hosts without this cooloff are not
      // held up for its length.
      if (auto cool2 = effectiveCooloffRemainingMs(lane, now2)) {
        (void)posix_compat::flock(fd, posix_compat::LOCK::UN);
        KEL_TRY_VOID(waitForCooloff(policy, *cool2));
        continue;
      }
      if (auto c = checkRunning(); !c) return unlockAnd(c);
      mode = LockMode::exclusive;
      return {};
    }
  }();
  // Closing the descriptor also drops a lock that was just won, as when a stop is seen right after
  // the shared flock succeeds.
  if (!body) {
    ::close(fd);
    return fail(body.error());
  }
  return fd;
}

Result<Ticket> AgentGate::beginReservedAt(Class cls, const std::shared_ptr<AdmissionReservation>& reservation,
                                          const std::atomic<std::uint32_t>* cancel, Admission policy) {
  KEL_ASSERT(reservation && &reservation->gate() == this);
  std::optional<Launch> launch;
  {
    std::lock_guard l(mutex_);
    launch = reservation->r_->launch;
  }
  // Without a bound launch the ticket uses the caller's reservation itself, evidence path
  // included.
  if (!launch) return beginTicketAt(cls, *reservation->r_, cancel, policy, std::nullopt);
  // Every launch attempt gets an evidence token of its own.
  auto fresh = KEL_TRY(reserve(reservation->host()));
  {
    std::lock_guard l(mutex_);
    // reserve derives a lane from the name it is given, and for a reservation without a host that
    // name is "unknown". Copying the target keeps such a reservation free of any lane.
    fresh->r_->target = reservation->r_->target;
  }
  // The handle in fresh ends with this function, but the entry and the start each retain the
  // reservation, so it outlives the handle when begin succeeds.
  return beginTicketAt(cls, *fresh->r_, cancel, policy, launch);
}

Result<Ticket> AgentGate::beginTicketAt(Class cls, Reservation& r, const std::atomic<std::uint32_t>* cancel,
                                        Admission policy, const std::optional<Launch>& launch) {
  KEL_ASSERT(r.gate == this);
  // Saved and put back on every return, so a begin nested on the same thread doesn't lose the
  // outer caller's cancel flag.
  const auto* saved_cancel = waiter_cancel;
  waiter_cancel = cancel;
  struct Restore {
    const std::atomic<std::uint32_t>* saved;
    ~Restore() { waiter_cancel = saved; }
  } restore{saved_cancel};

  KEL_TRY_VOID(checkRunning());
  KEL_TRY_VOID(policyCheck(policy));
  KEL_TRY_VOID(ensurePrivateDirPresent());
  ::unlink(r.evidence_path.c_str());  // evidence of an earlier attempt must not count
  std::optional<TargetLane> lane;
  {
    std::lock_guard l(mutex_);
    if (r.target) lane = targetLane(*r.target);
  }

  // The slot is taken before the lock, and release gives back whatever is held so far. It doesn't
  // touch mutex_, so it may also run in the locked part at the end.
  bool slot = false;
  int lock_fd = -1;
  auto release = [&](Error e) -> Result<Ticket> {
    if (lock_fd >= 0) {
      (void)posix_compat::flock(lock_fd, posix_compat::LOCK::UN);
      ::close(lock_fd);
    }
    if (slot) slots().post();
    return fail(e);
  };
  if (takesWarmSlot(cls)) {
    warm_cap_waiters_.fetch_add(1);
    // The wait sits in a lambda so that the waiter count goes down again on each way out, failure
    // included.
    auto took = [&]() -> Result<void> {
      for (;;) {
        KEL_TRY_VOID(checkRunning());
        KEL_TRY_VOID(policyCheck(policy));
        if (slots().take()) return {};
        KEL_TRY_VOID(waitForAdmissionRetry(policy));
      }
    }();
    warm_cap_waiters_.fetch_sub(1);
    if (!took) return fail(took.error());
    slot = true;
  }
  LockMode mode = LockMode::exclusive;
  auto fd = acquireAgentLock(lane ? &*lane : nullptr, policy, mode);
  if (!fd) return release(fd.error());
  lock_fd = *fd;
  if (auto c = checkRunning(); !c) return release(c.error());
  if (auto p = policyCheck(policy); !p) return release(p.error());

  const std::int64_t now = io_ctx::systemClock().wallMs();
  // The ticket lives for the backstop time or the caller's remaining time, whichever is less: a
  // backstop of 30,000 with 12,000 left gives 12,000. The remainder is measured on the monotonic
  // clock and then added to the wall clock for the ticket's deadline.
  std::int64_t window = backstop_ms_;
  if (policy.kind != Admission::Kind::wait) {
    window = std::min<std::int64_t>(window, policy.deadline_ms - io_ctx::systemClock().monotonicMs());
  }
  if (window <= 0) return release(Error::AdmissionDeadline);
  std::int64_t ticket_deadline = 0;
  if (__builtin_add_overflow(now, window, &ticket_deadline)) return release(Error::AdmissionDeadline);

  auto kind = admission_exchange::Kind::authenticating;
  if (launch) {
    if (launch_.kind_at_begin) {
      // Called without mutex_ but with slot and lock held, so a failure has to go through release.
      auto k = launch_.kind_at_begin(launch->description, io_ctx::systemClock().monotonicMs() + window);
      if (!k) return release(k.error());
      kind = *k;
    }
  }

  std::lock_guard l(mutex_);
  // Tested again under mutex_, which stop also takes: a stop is either seen here or comes after
  // the ticket is registered. A ticket can't slip in behind it.
  if (stopping_ || (waiter_cancel && waiter_cancel->load() != 0)) return release(Error::GateStopping);
  if (policy.kind != Admission::Kind::wait && io_ctx::systemClock().monotonicMs() >= policy.deadline_ms) {
    return release(Error::AdmissionDeadline);
  }
  if (ticket_deadline <= 0 || (launch && io_ctx::systemClock().wallMs() >= ticket_deadline)) {
    return release(Error::AdmissionDeadline);
  }
  if (launch && starts_.size() >= kStartsMax) return release(Error::OwnerCapacity);
  const Ticket ticket = next_ticket_;
  // Zero is skipped when the counter wraps, so it is never handed out as a ticket.
  next_ticket_ = ticket + 1 == 0 ? 1 : ticket + 1;
  auto e = std::make_unique<TicketEntry>();
  e->reservation = &r;
  e->target = lane;
  e->started_ms = now;
  // The entry now owns the descriptor, the lock and the slot. No failure path follows, so release
  // can't give them back a second time.
  e->lock_fd = lock_fd;
  e->kind = kind;
  e->cls = cls;
  e->lock_mode = mode;
  e->cap_held = slot;
  entries_.emplace(ticket, std::move(e));
  if (launch) {
    auto s = std::make_unique<Start>();
    s->reservation = &r;
    s->deadline_ms = ticket_deadline;
    s->meta = launch->meta;
    s->kind = kind;
    starts_.emplace(ticket, std::move(s));
    r.retains += 1;
  }
  KEL_ASSERT(r.retains > 0);
  r.retains += 1;  // the entry's
  in_flight_ += 1;
  wake_.set();
  return ticket;
}

// Looks without waiting and takes neither slot nor lock. As in acquireAgentLock, the host's own
// cooloff counts even while the agent is warm, and the agent-wide one only when it isn't.
Result<void> AgentGate::observeInventory(std::string_view host) {
  {
    std::lock_guard l(mutex_);
    if (stopping_) return fail(Error::GateStopping);
  }
  const std::int64_t now = io_ctx::systemClock().wallMs();
  const TargetLane lane = targetLane(hostTarget(host));
  if (cooloff_record::remainingMs(lane.cooloff_path, now) > 0) return fail(Error::CooloffActive);
  if (!isWarmForAdmission(now) && effectiveCooloffRemainingMs(&lane, now)) return fail(Error::CooloffActive);
  return {};
}

void AgentGate::abandon(Ticket ticket) {
  {
    std::lock_guard l(mutex_);
    dropStartLocked(ticket);
    // A ticket that already has an outcome is left alone, and an unknown ticket is ignored, so a
    // late or repeated call does no harm to the result.
    if (auto it = entries_.find(ticket); it != entries_.end() && !it->second->outcome) {
      it->second->abandon_requested = true;
    }
  }
  wake_.set();
  // Run on the calling thread after mutex_ is released, so the change is handled without waiting
  // for the tick thread.
  agentGateTick(io_ctx::systemClock().wallMs());
}

void AgentGate::childExited(Ticket ticket) {
  bool mux_only = false;
  {
    std::lock_guard l(mutex_);
    dropStartLocked(ticket);
    if (auto it = entries_.find(ticket); it != entries_.end() && !it->second->outcome) {
      it->second->child_exited = true;
      mux_only = it->second->kind == admission_exchange::Kind::upload_mux_only;
    }
  }
  wake_.set();
  // An exit of any other kind is left to the woken tick thread; only upload_mux_only is handled at
  // once.
  if (mux_only) agentGateTick(io_ctx::systemClock().wallMs());
}

void AgentGate::reportEquivalentEvidence(Ticket ticket) {
  {
    std::lock_guard l(mutex_);
    auto it = entries_.find(ticket);
    // Only a master's ticket accepts a report in place of its evidence file; for other classes the
    // call changes nothing but still runs a tick.
    if (it != entries_.end() && !it->second->outcome && isMaster(it->second->cls)) {
      it->second->equivalent_evidence = true;
    }
  }
  wake_.set();
  agentGateTick(io_ctx::systemClock().wallMs());
}

Result<std::string> AgentGate::offerEndpoint() {
  std::lock_guard l(mutex_);
  if (stopping_) return fail(Error::GateStopping);
  // The server is made on first use and kept, so later calls return the same path until
  // detachOffersForExec removes it.
  if (!offer_server_) offer_server_ = KEL_TRY(admission_exchange::Server::init());
  return std::string(offer_server_->path());
}

// An empty result means there is no command to put in: no launch is bound, a start with the same
// launch id exists already, or no renderer was given.
Result<std::optional<std::string>> AgentGate::commandForExec(AdmissionReservation& reservation,
                                                             std::string_view executable_path) {
  std::string description;
  {
    std::lock_guard l(mutex_);
    const auto& launch = reservation.r_->launch;
    if (!launch) return std::optional<std::string>{};
    for (const auto& [t, s] : starts_) {
      if (s->meta.id == launch->meta.id) return std::optional<std::string>{};  // already offered
    }
    // Copied under the lock so that the renderer can run without mutex_.
    description = launch->description;
  }
  if (!launch_.render_for_exec) return std::optional<std::string>{};
  return launch_.render_for_exec(description, executable_path, reservation);
}

// Sets the flag and wakes the tick thread but doesn't wait for either it or the callers in a
// begin, who notice at their next check. Nothing here clears the flag again.
void AgentGate::stop() {
  {
    std::lock_guard l(mutex_);
    stopping_ = true;
  }
  wake_.set();
}

void AgentGate::detachOffersForExec() {
  // Stop and join come first so that the tick thread is gone before the offer server is destroyed.
  // The gate stays stopped afterwards and begins no more tickets.
  stop();
  joinTickThread();
  std::lock_guard l(mutex_);
  offer_server_.reset();
}

#if defined(KEL_TEST_SEAMS)
std::uint32_t AgentGate::backstopMs() const { return backstop_ms_; }
std::uint32_t AgentGate::warmMs() const { return warm_ms_; }

// Returns a copy of the fields, so the view stays valid after the entry is gone but doesn't follow
// later changes.
std::optional<TicketView> AgentGate::ticket(Ticket t) {
  std::lock_guard l(mutex_);
  auto it = entries_.find(t);
  if (it == entries_.end()) return std::nullopt;
  const auto& e = *it->second;
  return TicketView{e.cls, e.kind, e.lock_mode, e.cap_held, e.child_exited, e.equivalent_evidence,
                    e.abandon_requested};
}

std::size_t AgentGate::inFlight() {
  std::lock_guard l(mutex_);
  return in_flight_;
}

std::optional<FailureMirror> AgentGate::failureMirror() {
  std::lock_guard l(mutex_);
  return failure_mirror_;
}
#endif

Result<std::shared_ptr<AgentGate>> shared() {
  std::lock_guard l(shared_instance_mutex);
  if (!shared_instance) {
    // selectedAgentSocket may lock shared_gate_mutex during this call, which is why creation is
    // guarded by a mutex of its own. If it fails, the pointer stays null and the next call tries
    // again.
    auto g = KEL_TRY(AgentGate::initWithOptions({}));
    shared_instance = new std::shared_ptr<AgentGate>(std::move(g));
  }
  return *shared_instance;
}

// ---- reservations ----

AdmissionReservation::~AdmissionReservation() {
  // Gives up the handle's own retain; tickets that still use the reservation hold others. The
  // guard ends with this body, before the members are destroyed, so mutex_ is not held when the
  // handle lets go of the gate.
  std::lock_guard l(gate_->mutex_);
  gate_->dropLocked(r_);
}

const std::string& AdmissionReservation::evidencePath() const { return r_->evidence_path; }
const std::string& AdmissionReservation::host() const { return r_->host; }

// ssh runs LocalCommand once it has connected, so the touched file stands as evidence of a
// successful authentication. The prefix is 28 characters, so a 60-character path gives 88. The
// view points into out and has no terminator.
Result<std::string_view> AdmissionReservation::renderLocalCommandOption(
    std::span<char, kLocalCommandOptionMax> out) const {
  constexpr std::string_view kPrefix = "LocalCommand=/usr/bin/touch ";
  const std::string& p = r_->evidence_path;
  if (kPrefix.size() + p.size() > out.size()) return fail(Error::NoSpaceLeft);
  std::memcpy(out.data(), kPrefix.data(), kPrefix.size());
  std::memcpy(out.data() + kPrefix.size(), p.data(), p.size());
  return std::string_view(out.data(), kPrefix.size() + p.size());
}

bool AdmissionReservation::bindLaunch(const Launch& launch, std::string_view description) {
  std::lock_guard lock(gate_->mutex_);
  auto& bound = r_->launch;
  // The first binding stays. Binding the same launch and description again succeeds, and a
  // different one returns false and changes nothing, so a reservation never stands for two
  // launches.
  if (bound) return bound->meta == launch && bound->description == description;
  bound = AgentGate::Launch{std::string(description), launch};
  return true;
}

#if defined(KEL_TEST_SEAMS)
std::optional<std::pair<AdmissionReservation::Launch, std::string>> AdmissionReservation::bound() const {
  std::lock_guard lock(gate_->mutex_);
  if (!r_->launch) return std::nullopt;
  return std::pair{r_->launch->meta, r_->launch->description};
}
#endif

}  // namespace kel::agent_gate

#if defined(KEL_TEST_SEAMS)
namespace kel::agent_gate {
auto AgentGate::warmPath() const -> const std::string& { return warm_path_; }
}  // namespace kel::agent_gate
#endif
