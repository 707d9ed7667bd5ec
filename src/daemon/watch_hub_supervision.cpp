// The daemon's side of the watch hub: probing the socket, readiness of a
// new hub, replacing a hub left by a daemon that is gone, spawning through
// the held executable image, the respawn cool-down, registration and stop.
// Ensure runs under the supervisor's mutex on any RPC worker or the daemon's
// main thread; stop only at teardown.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/errno_error.h"
#include "base/home_dirs.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/text_sanitize.h"
#include "base/net_compat.h"
#include "base/posix_compat.h"
#include "base/socket_name.h"
#include "base/test_seams.h"
#include "daemon/rpc_server.h"
#include "daemon/watch_hub.h"
#include "state/epoch.h"
#include "state/pid_registration.h"
#include "state/process_birth.h"
#include "state/process_identity.h"

// spawn copies these pointers into the envp it hands to execveat, so the hub starts with the
// daemon's environment unchanged.
extern char** environ;

namespace kel::watch_hub {

namespace {

constexpr auto log = log::scoped("rpc");
constexpr std::string_view kRegistration = "hub.pid";

// The 1 ms pause between looks in the wait loops below, which poll for an exit or for a socket
// instead of blocking on one.
void nap() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

// A new hub has a second to answer. A sanitized build's hub maps and
// relocates an image many times larger, and on a machine loaded to twice its
// cores that alone can outlast the second, so test builds may set a longer
// readiness deadline; the road and its refusals stay the same.
std::int64_t readinessBudgetMs() {
  std::int64_t budget = 1000;
#if defined(KEL_TEST_SEAMS)
  if (auto v = env_vars::getTestSeamNumber(env_vars::TestSeam::watch_hub_ready_ms, budget + 1, 60000)) budget = *v;
#endif
  return budget;
}

// Works for a process of another parent too, where waitpid would give ECHILD and tell nothing
// about whether it still runs.
bool isProcessAlive(pid_t pid) { return process_birth::processRuns(pid); }

// Own child, without blocking: true once it exited. `echild_exited` tells
// how a child that is no longer ours counts.
Result<bool> childExited(pid_t pid, bool echild_exited) {
  // With WNOHANG, waitpid returns the pid once it has collected the child, 0 while the child still
  // runs, and -1 with errno set on failure. A true result means the exit status is consumed, so
  // the pid must not be waited for or signalled as this child again.
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r == 0) return false;
    if (errno == EINTR) continue;
    // ECHILD means there is no such child left to wait for. ensureLocked and terminateAndReap pass
    // true, since the hub is then gone for their purposes. connectReady passes false and leaves
    // the answer to its probe and deadline.
    if (errno == ECHILD) return echild_exited;
    return fail(Error::WatchHubWaitFailed);
  }
}

// The waitpid result is ignored on purpose: for a process that is no child of ours it fails with
// ECHILD and changes nothing, but if the process happens to be our child, its exit is collected
// here so that it does not linger as a zombie.
bool foreignStillAlive(pid_t pid) {
  int status = 0;
  (void)::waitpid(pid, &status, WNOHANG);
  return isProcessAlive(pid);
}

// For our own child only: up to a second to leave after SIGTERM, then SIGKILL and a blocking wait.
// Success means the child was collected or was already no longer ours to collect, so callers may
// drop the pid afterwards.
Result<void> terminateAndReap(pid_t pid) {
  // ESRCH is no failure here: the process is already gone, and the loop below settles that through
  // childExited, which counts ECHILD as exited.
  if (::kill(pid, SIGTERM) != 0 && errno != ESRCH) return fail(errno_error::fromErrno(errno_error::Family::process, errno));
  std::int64_t until = io_ctx::systemClock().wallMs() + 1000;
  while (io_ctx::systemClock().wallMs() < until) {
    if (KEL_TRY(childExited(pid, true))) return {};
    nap();
  }
  if (::kill(pid, SIGKILL) != 0 && errno != ESRCH) return fail(errno_error::fromErrno(errno_error::Family::process, errno));
  // No deadline is needed after SIGKILL, which cannot be caught or ignored. EINTR restarts the
  // wait, so a signal to this thread does not leave the child uncollected.
  while (true) {
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid) return {};
    if (errno == EINTR) continue;
    if (errno == ECHILD) return {};
    return fail(Error::WatchHubWaitFailed);
  }
}

// Watches a process for up to a second and sends it nothing. A hub leaves by itself once its
// daemon's end of the lifeline closes, so this gives the hub of a daemon that just ended time to
// go without being signalled.
Result<void> waitForForeignExit(pid_t pid) {
  std::int64_t until = io_ctx::systemClock().wallMs() + 1000;
  while (io_ctx::systemClock().wallMs() < until) {
    if (!isProcessAlive(pid)) return {};
    nap();
  }
  // One last look, since the process may have exited during the final nap, after the check inside
  // the loop.
  if (!isProcessAlive(pid)) return {};
  return fail(Error::ForeignWatchHubPresent);
}

// What "hub.pid" says, folded into three cases; pid has a meaning only for Kind::pid and is 0
// otherwise.
struct Registration {
  enum class Kind : std::uint8_t { none = 0, pid = 1, unreadable = 2 } kind = Kind::none;
  pid_t pid = 0;
};

Registration readRegistration(std::string_view home) {
  auto r = pid_registration::read(home, kRegistration);
  if (!r) return {Registration::Kind::unreadable, 0};
  // A missing record and a stale one count alike as none, so clearForeign may clear the name under
  // replace_orphan. An unreadable record stays a case of its own, because it may hide a live hub.
  if (!*r || (*r)->stale) return {};
  return {Registration::Kind::pid, (*r)->pid};
}

// The place in clearForeign that logs: owner is a process that answered on the socket, the two
// registration cases had no identified peer, and holder_changed means each pass found the holder
// replaced.
enum class Branch : std::uint8_t { owner, registration, unreadable_registration, holder_changed };

std::string_view branchLabel(Branch b) {
  switch (b) {
    case Branch::owner: return "owner";
    case Branch::registration: return "undetermined+hub.pid";
    case Branch::unreadable_registration: return "undetermined+unreadable";
    default: return "holder-changed-under-every-look";
  }
}

// Gathers the evidence at the moment of the decision, since the process or its record may be gone
// when someone reads the log. The executable path and the home are escaped because either may
// contain control characters that would break up the log line.
void logRefusal(std::string_view home, Branch branch, std::optional<pid_t> waited, const Registration& reg) {
  std::string waited_pid = waited ? std::to_string(*waited) : std::string("<none>");
  std::string exe = "<no pid>";
  if (waited) {
    std::array<char, process_identity::kPathBufferBytes> buf{};
    auto path = process_identity::executablePathOf(*waited, std::span<char, process_identity::kPathBufferBytes>(buf));
    exe = path ? std::string(*path) : std::string("<unreadable>");
  }
  std::string hub_pid = reg.kind == Registration::Kind::pid ? std::to_string(reg.pid)
                        : reg.kind == Registration::Kind::none ? std::string("<absent>")
                                                               : std::string("<unreadable>");
  log.err("watch hub refusal branch={} waited_pid={} waited_exe={} hub.pid={} kel_home={} budget_ms=1000 "
          "(REQ-WMR-150, #357)",
          branchLabel(branch), waited_pid, text_sanitize::escapeControlsForLog(exe), hub_pid, text_sanitize::escapeControlsForLog(home));
}

void removeSocket(std::string_view socket_dir) { (void)::unlink(socketPath(socket_dir).c_str()); }

// Removes what a hub of another daemon left at the socket's name before a
// hub of this one binds there. A failure to remove it is of no account
// while no entry, or a socket, lies there (another process removed it, or
// the bind will say); anything else that stays (a directory) is refused by
// name, since no hub could bind there.
name_refusal::Refused<void> clearSocketName(std::string_view socket_dir) {
  const std::string path = socketPath(socket_dir);
  if (::unlink(path.c_str()) == 0) return {};
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || S_ISSOCK(st.st_mode)) return {};
  return fail(name_refusal::atSocket(path, S_ISDIR(st.st_mode) ? Error::IsDir : Error::PrivateFileNotRegular));
}

// ---- signalling a hub found on the socket -------------------------------------------

// A pidfd for the process at the other end of `sock`, bound to that very
// process (SO_PEERPIDFD where the kernel has it, else opened by the pid the
// socket names while the connection still holds it).
std::optional<int> peerPidfd(int sock, pid_t pid) {
  // The caller must still hold `sock` open. A pid is only a number that can be reused once its
  // process is gone, while a pidfd keeps meaning the same process, so later signals through it
  // cannot reach a newcomer.
  if (auto fd = posix_compat::LinuxPeerProbe::peerPidfd(sock)) return *fd;
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return std::nullopt;
  return static_cast<int>(fd);
}

// Both the real and the effective uid must be ours, so a set-uid program started by this user does
// not pass. If the process is gone, its status file cannot be read, the loop finds no line and the
// answer is false.
bool sameUser(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Uid:")) continue;
    unsigned real = 0, effective = 0;
    // The offset skips "Uid:", and %u skips the whitespace after it: "Uid: 1000 1000 1000 1000"
    // gives real 1000 and effective 1000. The saved and file system uids that follow are not read.
    if (std::sscanf(line.c_str() + 4, "%u %u", &real, &effective) != 2) return false;
    return real == posix_compat::geteuid() && effective == posix_compat::geteuid();
  }
  return false;
}

// The title is tried first, since it also matches a hub started from another build of the program.
// Without an image to compare with, the title alone decides.
bool looksLikeHub(pid_t pid, const std::optional<build_hash::FileIdentity>& own_image) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  if (name == process_identity::label(process_identity::Role::watch_hub)) return true;
  if (!own_image) return false;
  // Opening /proc/<pid>/exe reaches the file the process is running, even after its path was
  // replaced or deleted, so the identity compared is that of the running program and not of
  // whatever now lies at the path.
  int fd = ::open(("/proc/" + std::to_string(pid) + "/exe").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  auto id = build_hash::fileIdentity(fd);
  ::close(fd);
  return id && *id == *own_image;
}

int pidfdSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// owner_changed is not a failure: the pid clearForeign had seen no longer answers on the socket,
// and clearForeign takes another look at the name.
enum class Reap : std::uint8_t { reaped, owner_changed };

// Ends the process `pid` provided it still answers on the socket. The order matters: connect and
// compare the pid, bind a pidfd while the connection is open, check user and program, and only
// then signal.
Result<Reap> reapForeign(std::string_view socket_dir, pid_t pid, const std::optional<build_hash::FileIdentity>& image) {
  Probe p = probeConnection(socket_dir);
  if (p.kind != Probe::Kind::connected || p.pid != pid) {
    if (p.fd >= 0) ::close(p.fd);
    return Reap::owner_changed;
  }
  auto pidfd = peerPidfd(p.fd, pid);
  ::close(p.fd);
  // Without a pidfd nothing is signalled; plain kill by number is not used as a fallback.
  if (!pidfd) return fail(Error::ForeignWatchHubPresent);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{*pidfd};
  // Only our own user's watch hub is ever signalled.
  if (!sameUser(pid) || !looksLikeHub(pid, image)) return fail(Error::ForeignWatchHubPresent);
  if (pidfdSignal(*pidfd, SIGTERM) != 0) {
    // The process exited by itself between the checks and the signal, which is the outcome wanted.
    if (errno == ESRCH) return Reap::reaped;
    return fail(errno_error::fromErrno(errno_error::Family::process, errno));
  }
  std::int64_t sent = io_ctx::systemClock().wallMs();
  while (foreignStillAlive(pid) && io_ctx::systemClock().wallMs() < sent + 250) nap();
  // SIGTERM had 250 ms to work. Before SIGKILL the socket is probed once more: a process that has
  // since let go of the name, or was succeeded there, is left alone and the caller looks again.
  if (foreignStillAlive(pid)) {
    Probe again = probeConnection(socket_dir);
    if (again.fd >= 0) ::close(again.fd);
    if (again.kind != Probe::Kind::connected || again.pid != pid) return Reap::owner_changed;
    if (pidfdSignal(*pidfd, SIGKILL) != 0 && errno != ESRCH)
      return fail(errno_error::fromErrno(errno_error::Family::process, errno));
    // Even a killed process takes a moment to disappear, so it gets up to a second; one still
    // there after that is reported as present rather than assumed gone.
    std::int64_t killed = io_ctx::systemClock().wallMs();
    while (foreignStillAlive(pid) && io_ctx::systemClock().wallMs() < killed + 1000) nap();
    if (foreignStillAlive(pid)) return fail(Error::ForeignWatchHubPresent);
  }
  log.warn("reaped orphan watch hub pid={} - its daemon is gone and this one holds the home (REQ-WMR-166, #357)", pid);
  return Reap::reaped;
}

// Drops the leading E, so ENOENT is logged as NOENT; a number the C library has no name for is
// logged as UNKNOWN.
std::string_view errnoName(int e) {
  const char* n = ::strerrorname_np(e);
  std::string_view s = n ? n : "UNKNOWN";
  if (s.starts_with("E")) s.remove_prefix(1);
  return s;
}

}  // namespace

// With a pid the sentence can name the process and the kill command to use. An executable path
// that cannot be read is left out, and a readable one is escaped before it enters the message.
name_refusal::Refusal foreignHolder(const std::string& path, std::optional<pid_t> pid, Error e) {
  const std::string said = " (" + std::string(errorName(e)) + "): ";
  if (pid) {
    const std::string p = std::to_string(*pid);
    std::array<char, process_identity::kPathBufferBytes> buf{};
    auto exe = process_identity::executablePathOf(*pid, std::span<char, process_identity::kPathBufferBytes>(buf));
    const std::string which = exe ? "pid " + p + ", " + text_sanitize::escapeControlsForLog(*exe) : "pid " + p;
    return name_refusal::worded(e, path,
                                path + " is held by another process (" + which +
                                    "), not by a watch hub of this home's daemon" + said + "end that process (`kill " +
                                    p + "`), then retry");
  }
  // Without a pid there is no process to name, so the advice also covers a leftover socket. The
  // command for moving it aside is added only when asideCommand yields one.
  const auto aside = name_refusal::asideCommand(path);
  return name_refusal::worded(e, path,
                              path + " is held by a process kel cannot name, not by a watch hub of this home's daemon" +
                                  said + "end the process that holds it, or, if no process does, move it aside" +
                                  (aside ? " (" + *aside + ")" : std::string()) + ", then retry");
}

void RespawnBackoff::fail(std::int64_t now_ms, Error error) {
  // An initial delay of 0 turns the cool-down off: resume_at_ms stays unset and ensureLocked does
  // not hold back the next spawn.
  if (initial_ms == 0) return;
  // Doubled in 64 bits so that a large delay cannot wrap, then capped: after 1000 ms the next
  // delay is 2000, and 4000 is cut back to 2000. A failure at 10000 with a delay of 500 sets
  // resume_at_ms to 10500.
  std::uint64_t next = delay_ms == 0 ? initial_ms : std::min<std::uint64_t>(std::uint64_t(delay_ms) * 2, 0xFFFFFFFFu);
  delay_ms = static_cast<std::uint32_t>(std::min<std::uint64_t>(next, max_ms));
  resume_at_ms = now_ms + delay_ms;
  log.warn("watch hub startup failed err={}; cooling down respawn for {} ms", errorName(error), delay_ms);
}

// Connects with a 250 ms limit and asks the kernel who is at the other end. On connected, the
// descriptor passes to the caller, who must close it; the other kinds carry fd -1.
Probe probeConnection(std::string_view socket_dir) {
  auto stream = net_compat::dialUnixSocketTo(socketPath(socket_dir), io_ctx::systemClock().monotonicMs() + 250);
  // Only a missing file proves that nothing holds the name. Every other dial error, such as a
  // timeout, stays undetermined, and callers need further evidence before they clear the name.
  if (!stream) return {stream.error() == Error::FileNotFound ? Probe::Kind::absent : Probe::Kind::undetermined, 0, -1};
  auto pid = posix_compat::peerPid(stream->handle());
  if (!pid || *pid <= 0) return {};
  return {Probe::Kind::connected, *pid, stream->release()};
}

Supervisor::Supervisor(std::string home) : home_(std::move(home)), socket_dir_(home_dirs::kDod.at(home_)) {}

Supervisor::~Supervisor() { stop(); }

void Supervisor::useImage(Image image) {
  std::lock_guard lock(mu_);
  image_ = std::move(image);
}

#if defined(KEL_TEST_SEAMS)
std::optional<pid_t> Supervisor::trackedPid() {
  std::lock_guard lock(mu_);
  return pid_;
}
#endif

// The hub sees the lifeline end when this write end closes, so this asks it to leave. The reset
// keeps a second call from closing a descriptor number that may have been reused by then.
void Supervisor::releaseLifeline() {
  if (lifeline_fd_) ::close(*lifeline_fd_);
  lifeline_fd_.reset();
}

void Supervisor::forget(pid_t pid) {
  pid_.reset();
  pid_registration::retire(home_, kRegistration, pid);
}

// Waits until the process answering on the socket is `pid` itself; an answer from another process
// does not count as ready. The returned descriptor belongs to the caller. On an error the child
// may still be running, and ensureLocked ends it unless the error is WatchHubExited.
name_refusal::Refused<int> Supervisor::connectReady(pid_t pid) {
  std::int64_t deadline = io_ctx::systemClock().monotonicMs() + readinessBudgetMs();
  // Another process bound at the name after it was cleared: at the deadline
  // the timeout names it, the last one seen there.
  std::optional<pid_t> other;
  while (true) {
    if (KEL_TRY(childExited(pid, false))) return fail(Error::WatchHubExited);
    Probe p = probeConnection(socket_dir_);
    if (p.kind == Probe::Kind::connected) {
      if (p.pid == pid) return p.fd;
      other = p.pid;
      ::close(p.fd);
    } else {
      // Nothing identifiable answers now, so an earlier holder is forgotten; otherwise the timeout
      // could blame a process that has already left the name.
      other.reset();
    }
    // Checked again after the probe, which can itself take up to 250 ms, so that a hub that died
    // meanwhile is reported as exited and not as a timeout.
    if (KEL_TRY(childExited(pid, false))) return fail(Error::WatchHubExited);
    if (io_ctx::systemClock().monotonicMs() >= deadline) {
      if (other) return fail(foreignHolder(socketPath(socket_dir_), other, Error::WatchHubReadinessTimeout));
      return fail(Error::WatchHubReadinessTimeout);
    }
    nap();
  }
}

// Success means that a new hub may try to bind at the name. absent_only signals nothing and
// removes nothing; replace_orphan may wait for a holder, end it, retire its registration and
// remove its socket.
name_refusal::Refused<void> Supervisor::clearForeign(Policy policy) {
  std::optional<build_hash::FileIdentity> own;
  // Before an image is set or first acquired by spawn, `own` stays empty and looksLikeHub goes by
  // the process title alone.
  if (image_) own = image_->identity;
  const std::string path = socketPath(socket_dir_);
  if (policy == Policy::absent_only) {
    Probe p = probeConnection(socket_dir_);
    if (p.kind == Probe::Kind::connected) {
      ::close(p.fd);
      return fail(foreignHolder(path, p.pid));
    }
    if (p.kind == Probe::Kind::absent) return {};
    Registration reg = readRegistration(home_);
    // The probe was inconclusive, but the registered hub is dead, so the start may go on. With no
    // registration, an unreadable one or a live pid, this policy refuses.
    if (reg.kind == Registration::Kind::pid && !isProcessAlive(reg.pid)) return {};
    return fail(foreignHolder(path, reg.kind == Registration::Kind::pid ? std::optional<pid_t>(reg.pid) : std::nullopt));
  }
  // A holder can change between the probe and the signal. Each owner_changed starts a new pass,
  // and after three the start is refused instead of chasing a name that keeps changing hands.
  for (int pass = 0; pass < 3; ++pass) {
    Probe p = probeConnection(socket_dir_);
    if (p.kind == Probe::Kind::absent) return {};
    if (p.kind == Probe::Kind::undetermined) {
      Registration reg = readRegistration(home_);
      if (reg.kind == Registration::Kind::unreadable) {
        logRefusal(home_, Branch::unreadable_registration, std::nullopt, reg);
        return fail(foreignHolder(path, std::nullopt));
      }
      // Nothing identifiable answers and no registered hub is alive, so what lies at the name is
      // treated as a leftover.
      if (reg.kind == Registration::Kind::none || !isProcessAlive(reg.pid)) return clearSocketName(socket_dir_);
      // The registered process is alive, but no connection ties it to the socket. It is therefore
      // only waited for, not signalled, and the start is refused if it outlasts the second.
      if (waitForForeignExit(reg.pid)) {
        pid_registration::retire(home_, kRegistration, reg.pid);
        return clearSocketName(socket_dir_);
      }
      logRefusal(home_, Branch::registration, reg.pid, reg);
      return fail(foreignHolder(path, reg.pid));
    }
    pid_t foreign = p.pid;
    ::close(p.fd);
    if (waitForForeignExit(foreign)) {
      pid_registration::retire(home_, kRegistration, foreign);
      removeSocket(socket_dir_);
      return {};
    }
    // Logged before the attempt to end the holder, so this line also appears when the replacement
    // then succeeds.
    logRefusal(home_, Branch::owner, foreign, readRegistration(home_));
    auto reaped = reapForeign(socket_dir_, foreign, own);
    // This one error is reworded to name the holder; other errors, such as a failed signal, pass
    // through KEL_TRY on the next line as they are.
    if (!reaped && reaped.error() == Error::ForeignWatchHubPresent) return fail(foreignHolder(path, foreign));
    if (KEL_TRY(reaped) == Reap::owner_changed) continue;
    pid_registration::retire(home_, kRegistration, foreign);
    removeSocket(socket_dir_);
    return {};
  }
  logRefusal(home_, Branch::holder_changed, std::nullopt, readRegistration(home_));
  return fail(foreignHolder(path, std::nullopt));
}

// Starts the hub from the held descriptor rather than from a path, so a program file replaced on
// disk does not change what runs. The caller keeps both lifeline ends and closes them if this
// fails. A returned pid is not yet a ready hub; connectReady finds that out.
Result<pid_t> Supervisor::spawn(int lifeline_read, int lifeline_write) {
  if (!image_) {
    auto own = build_hash::CurrentImage::acquire(io_ctx::systemClock().wallMs() + 15000);
    if (!own) return fail(Error::WatchHubImageUnavailable);
    // The supervisor keeps a descriptor of its own, so image_ stays usable for later respawns
    // after `own` goes out of scope.
    auto fd = posix_compat::dupCloexec(own->file().handle());
    if (!fd) return fail(Error::WatchHubImageUnavailable);
    image_ = Image{fs_compat::File(*fd), own->identity(), own->digest()};
  }
  // Compares the held file with the identity recorded at its opening, since that identity is also
  // passed to the hub in its arguments.
  auto held = build_hash::fileIdentity(image_->file.handle());
  if (!held || !(*held == image_->identity)) return fail(Error::WatchHubImageUnavailable);

  std::string program = "keld";
  if (auto self = fs_compat::selfExePath()) program = *self;
  // The argument and environment arrays are built before the fork because allocating memory in the
  // child of a multi-threaded process could deadlock. `words` must outlive the fork, as argv
  // points into its strings.
  Continuation c{home_, image_->identity, image_->digest, lifeline_read};
  std::vector<std::string> words = continuationArgs(c);
  std::vector<char*> argv;
  argv.push_back(program.data());
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e) envp.push_back(*e);
  envp.push_back(nullptr);

  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return fail(Error::WatchHubSpawnFailed);
  // If the daemon runs with a standard descriptor closed, open may return 0, 1 or 2. With 0, the
  // child's dup2 onto 0 would do nothing and leave close-on-exec set, so the hub would start
  // without a stdin.
  if (devnull < 3) {
    int high = ::fcntl(devnull, F_DUPFD_CLOEXEC, 3);
    ::close(devnull);
    if (high < 0) return fail(Error::WatchHubSpawnFailed);
    devnull = high;
  }
  // Carries the exec's outcome: a successful exec closes the write end and the parent reads end of
  // file, while a failed one sends errno as an int first.
  auto status = posix_compat::pipeAboveStdio();
  if (!status) {
    ::close(devnull);
    return fail(Error::WatchHubSpawnFailed);
  }
  int status_r = status->read, status_w = status->write;
  int image_fd = image_->file.handle();

  pid_t child = ::fork();
  if (child < 0) {
    ::close(devnull);
    ::close(status_r);
    ::close(status_w);
    return fail(Error::SystemResources);
  }
  // The child drops the lifeline's write end, since a hub holding it could not see it close. It
  // marks everything from descriptor 3 up close-on-exec, then exempts the read end, so the hub
  // inherits just that and the standard descriptors. Signals blocked in the forking thread are
  // unblocked, because the mask survives an exec.
  if (child == 0) {
    // Only async-signal-safe calls from here to the exec.
    ::close(lifeline_write);
    ::dup2(devnull, 0);
    ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
    ::fcntl(lifeline_read, F_SETFD, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::syscall(SYS_execveat, image_fd, "", argv.data(), envp.data(), AT_EMPTY_PATH);
    int err = errno;
    (void)!::write(status_w, &err, sizeof err);
    ::_exit(127);
  }
  ::close(status_w);
  int reported = 0;
  std::size_t got = 0;
  bool executed = false;
  // If a second passes without an answer, the child is returned like a started one, and the
  // readiness check in ensureLocked decides about it.
  std::int64_t until = io_ctx::systemClock().wallMs() + 1000;
  while (io_ctx::systemClock().wallMs() < until) {
    pollfd pfd{status_r, POLLIN, 0};
    // Waits in slices of at most 100 ms, and less near the end: with 40 ms left it polls for 40.
    // The lower bound of 0 matters because a negative timeout would make poll wait forever.
    int rc = ::poll(&pfd, 1, static_cast<int>(std::clamp<std::int64_t>(until - io_ctx::systemClock().wallMs(), 0, 100)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) continue;
    ssize_t n = ::read(status_r, reinterpret_cast<char*>(&reported) + got, sizeof reported - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of file with no byte read means the exec closed the pipe.
      executed = got == 0;
      break;
    }
    got += static_cast<std::size_t>(n);
    if (got == sizeof reported) break;
  }
  ::close(status_r);
  ::close(devnull);
  if (!executed && got == sizeof reported) {
    log.warn("watch hub exec failed errno={}", errnoName(reported));
    // The child has already called _exit or is about to, so it is collected here; the caller gets
    // no pid and could not do it.
    int st = 0;
    while (::waitpid(child, &st, 0) < 0 && errno == EINTR) {
    }
    return fail(Error::WatchHubSpawnFailed);
  }
  return child;
}

// The mutex is held through spawning and waiting, so a second caller blocks and then finds the hub
// the first one started, instead of starting another.
name_refusal::Refused<int> Supervisor::ensure(Policy policy) {
  std::lock_guard lock(mu_);
  return ensureLocked(policy);
}

// Uses the tracked hub if it answers, otherwise ends it and starts a new one in the same call. A
// failed spawn, registration or readiness check of the new hub lengthens the cool-down; a ready
// hub clears it.
name_refusal::Refused<int> Supervisor::ensureLocked(Policy policy) {
  if (pid_) {
    pid_t pid = *pid_;
    // Collects a hub that has exited before anything signals its pid, since the number may be
    // reused once the child is reaped.
    if (KEL_TRY(childExited(pid, true))) {
      releaseLifeline();
      forget(pid);
    }
  }
  if (pid_) {
    pid_t pid = *pid_;
    auto ready = connectReady(pid);
    if (ready) {
      backoff_.reset();
      return *ready;
    }
    releaseLifeline();
    // A hub that exited was already collected by connectReady. Any other error may leave it
    // running without answering, so it is ended before its pid is forgotten.
    if (ready.error() != Error::WatchHubExited) KEL_TRY_VOID(terminateAndReap(pid));
    forget(pid);
  }
  // Placed after the tracked hub's check, so a cool-down holds back new spawns but not the use of
  // a hub that answers.
  if (backoff_.resume_at_ms && io_ctx::systemClock().monotonicMs() < *backoff_.resume_at_ms) return fail(Error::WatchHubRespawnBackoff);
  // Only a socket of this account at the hub's name is a hub's, live or
  // stale; anything else there stops the start naming it.
  KEL_TRY_VOID(socket_name::refuseForeign(socketPath(socket_dir_)));
  KEL_TRY_VOID(clearForeign(policy));

  KEL_TRY_VOID(epoch::ensureWatchDir(home_));
  auto pipe = posix_compat::pipeAboveStdio();
  if (!pipe) return fail(pipe.error());
  auto child = spawn(pipe->read, pipe->write);
  if (!child) {
    ::close(pipe->read);
    ::close(pipe->write);
    backoff_.fail(io_ctx::systemClock().monotonicMs(), child.error());
    return fail(child.error());
  }
  ::close(pipe->read);
  // Closes any older write end before the new one is stored, as overwriting it would leak the
  // descriptor and keep an earlier hub's lifeline open.
  releaseLifeline();
  lifeline_fd_ = pipe->write;
  pid_ = *child;
  // Registered before it is ready, so that a later daemon can find the hub by pid even if this one
  // ends during the wait. A hub that cannot be registered is not kept.
  if (auto r = pid_registration::publish(home_, kRegistration, *child); !r) {
    releaseLifeline();
    KEL_TRY_VOID(terminateAndReap(*child));
    pid_.reset();
    backoff_.fail(io_ctx::systemClock().monotonicMs(), r.error().error);
    return fail(std::move(r.error()));
  }
  auto ready = connectReady(*child);
  if (!ready) {
    releaseLifeline();
    if (ready.error() != Error::WatchHubExited) KEL_TRY_VOID(terminateAndReap(*child));
    forget(*child);
    backoff_.fail(io_ctx::systemClock().monotonicMs(), ready.error().error);
    return fail(ready.error());
  }
  backoff_.reset();
  return *ready;
}

name_refusal::Refused<void> Supervisor::start(Policy policy) {
  // The connection serves only as proof that the hub answers, so it is closed before the pending
  // records are mirrored; if ensure fails, nothing is mirrored.
  int fd = KEL_TRY(ensure(policy));
  ::close(fd);
  return epoch::mirrorPendingLifecycle(home_);
}

// The lifeline goes first, so the hub already has cause to leave when SIGTERM arrives. The
// registration and the socket are removed after the hub has been ended, and neither is touched
// when no hub is tracked.
void Supervisor::stop() {
  releaseLifeline();
  if (!pid_) return;
  pid_t pid = *pid_;
  // Cleared before the work, so a later call, such as the destructor's after an explicit stop,
  // returns early and does not signal a pid that may belong to another process.
  pid_.reset();
  (void)terminateAndReap(pid);
  pid_registration::retire(home_, kRegistration, pid);
  removeSocket(socket_dir_);
}

}  // namespace kel::watch_hub
