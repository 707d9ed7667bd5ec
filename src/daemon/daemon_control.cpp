// Holding and probing a home: the control-plane lock, the owners of its
// sockets, its pid registrations, stopping a daemon (and its watch hub) and
// starting one only when none holds the home.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/errno_error.h"
#include "base/home_admission.h"
#include "base/home_dirs.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/net_compat.h"
#include "base/private_file.h"
#include "base/socket_name.h"
#include "base/text_sanitize.h"
#include "daemon/daemon.h"
#include "daemon/daemon_internal.h"
#include "rpc/rpc_client.h"
#include "rpc/rpc_listener.h"
#include "daemon/rpc_server.h"
#include "daemon/watch_hub.h"
#include "state/epoch.h"
#include "session_host/cfg.h"
#include "state/owned_files.h"
#include "state/pid_registration.h"
#include "state/session_state.h"

namespace kel::daemon {

name_refusal::Refusal unknownOwner(Error e, const std::string& path, Error cause) {
  auto told = [&](std::string sentence) {
    auto r = name_refusal::worded(e, path, std::move(sentence));
    r.cause = cause;
    return r;
  };
  const std::string said = " (" + std::string(errorName(e)) + "): ";
  if (cause == Error::PeerForeignNamespace) {
    // The kernel gives a peer's pid only where this process can see it.
    return told(path + " is held by a process in another pid namespace, which kel can neither identify nor stop " +
                "from here" + said + "run 'kel daemon --stop' where that process runs, then retry");
  }
  if (cause == Error::AccessDenied) {
    return told(path + " is another account's socket, which kel may not use" + said + "move it aside, then retry");
  }
  // A listener that accepts no one (stopped, or its backlog full), or any
  // other failure to reach it or to read its peer.
  const std::string why = cause == e ? std::string() : " (" + std::string(errorName(cause)) + ")";
  const std::string what = cause == Error::ConnectionTimedOut ? " accepts no connection in time"
                                                              : " could not be asked who holds it" + why;
  return told(path + what + ", so kel cannot tell which process holds it" + said +
              "stop the process that holds it, or move it aside, then retry");
}

namespace {

constexpr auto log = log::scoped("daemon");

void sleepMs(std::int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

enum class Refused : std::uint8_t { absent, undetermined };

// The owner of a socket: its pid, none (no file, or refused under `absent`),
// or OwnerIdentityUnknown, told with the socket and why.
name_refusal::Refused<std::optional<std::int32_t>> ownerOf(const std::string& path, Refused reading,
                                                           std::uint32_t budget_ms) {
  auto stream = net_compat::connectUnixSocketWithin(path, budget_ms);
  if (!stream) {
    if (stream.error() == Error::FileNotFound) return std::optional<std::int32_t>{};
    if (stream.error() == Error::ConnectionRefused && reading == Refused::absent) return std::optional<std::int32_t>{};
    if (stream.error() == Error::ConnectionRefused) return fail(name_refusal::Refusal(Error::OwnerIdentityUnknown));
    return fail(unknownOwner(Error::OwnerIdentityUnknown, path, stream.error()));
  }
  auto pid = posix_compat::peerPid(stream->handle());
  if (!pid) return fail(unknownOwner(Error::OwnerIdentityUnknown, path, pid.error()));
  return std::optional<std::int32_t>{*pid};
}

// Removes the home's daemon socket when it refuses connections: the daemon
// that bound it is gone. Only while the control-plane lock is held, when no
// daemon of this home can be listening or about to listen.
void unlinkRefusedDaemonSocketLocked(std::string_view home) {
  const std::string sock = std::string(home) + "/kel.sock";
  auto stream = net_compat::connectUnixSocketWithin(sock, 1000);
  if (!stream && stream.error() == Error::ConnectionRefused) (void)::unlink(sock.c_str());
}

// Removes a socket of this account at `path` that the kernel's table shows
// no listener bound at: what a hub left when its stop could not reach it.
// The caller holds the control-plane lock and found no registration of an
// owner. When anything of that is not proven it is left, and the refusal
// (OwnerIdentityUnknown) says what lies there and that the user may move it.
name_refusal::Refused<void> clearDeadSocket(const std::string& path) {
  auto left = [&](std::string what) {
    return name_refusal::worded(Error::OwnerIdentityUnknown, path,
                                path + " " + what + " (" + std::string(errorName(Error::OwnerIdentityUnknown)) +
                                    "): move it aside, then retry");
  };
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(name_refusal::Refusal(Error::OwnerIdentityUnknown));
  }
  // Anything but a socket of this account is no hub's to remove: it is
  // left and named as at every socket's name of the home.
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
    if (auto free = socket_name::refuseForeign(path); !free) return fail(std::move(free.error()));
  }
  auto table = rpc_listener::UnixListenerTable::read(1000);
  if (!table) {
    return fail(left("refuses connections, and kel cannot read which sockets listen to prove it dead before "
                     "removing it"));
  }
  if (!table->inodesAt(path).empty()) {
    return fail(left("refuses connections, yet a process still listens on a socket bound at that name, so kel "
                     "leaves it"));
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail(name_refusal::Refusal(Error::OwnerIdentityUnknown));
  }
  return {};
}

// The processes other than this one that hold `path` (a lock file) open,
// at most `most` of them, found by their descriptors: a lock's holder is
// among them. Empty when none can be seen from here.
std::vector<std::int32_t> holdersOf(const std::string& path, std::size_t most) {
  std::vector<std::int32_t> found;
  struct stat want{};
  if (::stat(path.c_str(), &want) != 0) return found;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<std::int32_t>(std::strtol(name.c_str(), nullptr, 10));
    if (pid == ::getpid()) continue;
    std::error_code fd_ec;
    for (auto fd = std::filesystem::directory_iterator(it->path() / "fd", fd_ec);
         !fd_ec && fd != std::filesystem::directory_iterator(); fd.increment(fd_ec)) {
      struct stat st{};
      if (::stat(fd->path().c_str(), &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino) {
        found.push_back(pid);
        break;
      }
    }
    if (found.size() >= most) break;
  }
  return found;
}

// The stop could not take control-plane.lock before its deadline: who holds
// it, as far as this process can see, and what to do.
name_refusal::Refusal lockStillHeld(std::string_view home, std::optional<std::int32_t> incumbent) {
  const std::string lock = std::string(home) + "/control-plane.lock", sock = std::string(home) + "/kel.sock";
  const std::string said = " (" + std::string(errorName(Error::ControlPlaneStillOwned)) + "): ";
  const auto holders = holdersOf(lock, 1);
  if (holders.empty()) {
    return name_refusal::worded(Error::ControlPlaneStillOwned, lock,
                                lock + " is held by a process kel cannot see from here, which serves no daemon at " +
                                    sock + ", so the home could not be claimed" + said +
                                    "stop that process where it runs, then retry");
  }
  const std::string p = std::to_string(holders.front());
  if (incumbent && *incumbent == holders.front()) {
    return name_refusal::worded(Error::ControlPlaneStillOwned, lock,
                                lock + " is still held by pid " + p + ", the daemon kel asked to stop" + said +
                                    "stop pid " + p + ", then retry");
  }
  return name_refusal::worded(Error::ControlPlaneStillOwned, lock,
                              lock + " is held by pid " + p + ", which serves no daemon at " + sock +
                                  ", so the home could not be claimed" + said + "stop pid " + p +
                                  " if it is not a kel start of this home, then retry");
}

// The process at the hub socket that outlived the signals a stop sends.
name_refusal::Refusal unstoppedHub(const std::string& hub, std::int32_t pid) {
  const std::string p = std::to_string(pid);
  return name_refusal::worded(Error::ControlPlaneStillOwned, hub,
                              hub + " is held by pid " + p + ", which kel could not stop (" +
                                  std::string(errorName(Error::ControlPlaneStillOwned)) + "): stop pid " + p +
                                  ", then retry");
}

// hub.pid could not be read (`e`), so a stop cannot tell whether the hub it
// names still runs.
name_refusal::Refusal hubRecordUnread(std::string_view home, Error e) {
  const std::string file = std::string(home) + "/hub.pid";
  auto r = name_refusal::worded(Error::ControlPlaneStillOwned, file,
                                file + " could not be read (" + std::string(errorName(e)) +
                                    "), so kel cannot tell whether a watch hub still runs (" +
                                    std::string(errorName(Error::ControlPlaneStillOwned)) +
                                    "): move it aside, then retry");
  r.cause = e;
  return r;
}

// A zombie answers signal 0 but owns nothing: it counts as gone.
bool pidAnswers(std::int32_t pid) { return process_birth::processRuns(pid); }

// True when the process is gone or no longer owns the socket. Between two
// looks the wait rests on the process's pidfd when `handle` holds one, so an
// exit ends it at once rather than at the next poll.
bool waitForOwnerExit(std::int32_t pid, const std::string& socket_path, std::uint32_t budget_ms, std::uint32_t poll_ms,
                      const process_birth::Handle* handle = nullptr) {
  std::int64_t end = posix_compat::monotonicMs() + budget_ms;
  bool our_child = false;
  while (posix_compat::monotonicMs() < end) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r > 0) return true;
    if (r == 0) our_child = true;
    else if (errno != ECHILD && errno != EINTR) return true;
    if (!pidAnswers(pid)) return true;
    if (!our_child) {
      auto owner = ownerOf(socket_path, Refused::absent, 1000);
      if (!owner || !*owner || **owner != pid) return true;
    }
    const std::int64_t left = end - posix_compat::monotonicMs();
    if (left <= 0) break;
    const auto pause = static_cast<std::uint32_t>(std::min<std::int64_t>(poll_ms, left));
    if (handle != nullptr && handle->fd()) {
      auto gone = handle->waitGone(pause);
      if (gone && *gone) {
        if (our_child) (void)::waitpid(pid, &status, WNOHANG);
        return true;
      }
      if (!gone) sleepMs(pause);
    } else {
      sleepMs(pause);
    }
  }
  return false;
}

}  // namespace

name_refusal::Refused<int> acquireControlPlaneLock(std::string_view home) {
  std::string path = std::string(home) + "/control-plane.lock";
  if (path.size() + 1 > 4096) return fail(Error::NoSpaceLeft);
  int fd = KEL_TRY(owned_files::openOrCreate(path));
  auto moved = posix_compat::normalizeOwnedFd(fd);
  if (!moved) {
    ::close(fd);
    return fail(Error::DescriptorDupFailed);
  }
  fd = *moved;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
  int e = errno;
  ::close(fd);
  if (e == EWOULDBLOCK || e == EINTR) return fail(Error::ControlPlaneBusy);
  return fail(errno_error::fromErrno(errno_error::Family::open, e));
}

void releaseControlPlaneLock(int fd) {
  if (fd < 0) return;
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

Result<PidRegistration> pidRegistration(std::string_view home, std::string_view name) {
  auto reg = pid_registration::read(home, name);
  if (!reg) {
    // Something else than a record of this account at the name (a pipe, a
    // link, a directory) is read as a damaged record: it names no process.
    if (reg.error() == Error::Overflow || reg.error() == Error::InvalidCharacter) {
      return PidRegistration{PidRegistration::Kind::corrupt, 0, std::nullopt};
    }
    if (private_file::refusedAsForeign(reg.error().error)) {
      return PidRegistration{PidRegistration::Kind::corrupt, 0, reg.error()};
    }
    return fail(name_refusal::dropPath(reg.error()));
  }
  if (!*reg) return PidRegistration{};
  return PidRegistration{(*reg)->stale ? PidRegistration::Kind::stale : PidRegistration::Kind::pid, (*reg)->pid,
                         std::nullopt};
}

std::string strangerRecordSentence(std::string_view home, std::string_view name, std::int32_t pid,
                                   std::string_view again) {
  const std::string_view role = name == "hub.pid" ? "watch hub" : "daemon";
  const std::string file = std::string(home) + "/" + std::string(name), p = std::to_string(pid);
  return file + " names pid " + p + ", a running process that does not serve this home, so nothing was stopped. If pid " +
         p + " is not this home's kel " + std::string(role) + ", remove " + file + " and " + file +
         ".boot, then run 'kel daemon " + std::string(again) + "' again";
}

name_refusal::Refusal strangerRecord(Error e, std::string_view home, std::string_view name, std::int32_t pid,
                                     std::string_view again) {
  return name_refusal::worded(e, std::string(home) + "/" + std::string(name),
                              strangerRecordSentence(home, name, pid, again) + " (" + std::string(errorName(e)) + ")");
}

name_refusal::Refusal unreadRecord(std::string_view home, std::string_view name) {
  const std::string file = std::string(home) + "/" + std::string(name);
  return name_refusal::worded(Error::OwnerIdentityUnknown, file,
                              file + " holds no pid record kel can read (" +
                                  std::string(errorName(Error::OwnerIdentityUnknown)) +
                                  "): move it aside, then retry");
}

name_refusal::Refused<std::optional<std::int32_t>> running(std::string_view home) {
  // Built in place: g++ 12 at -O2 warns that a disengaged optional moved into
  // the result carries an uninitialized payload, which it never reads.
  auto none = [] { return name_refusal::Refused<std::optional<std::int32_t>>(std::in_place); };
  auto reg = pid_registration::read(home, "kel.pid");
  if (!reg) {
    if (reg.error() != Error::Overflow && reg.error() != Error::InvalidCharacter) return fail(reg.error());
    log.warn("kel.pid is unparseable - retiring it so a replacement can register (REQ-ZPW-150)");
    if (auto lock = acquireControlPlaneLock(home)) {
      pid_registration::retire(home, "kel.pid", 0);
      unlinkRefusedDaemonSocketLocked(home);
      releaseControlPlaneLock(*lock);
    }
    return none();
  }
  if (!*reg) return none();
  if (!(*reg)->stale && pidAnswers((*reg)->pid)) return std::optional<std::int32_t>{(*reg)->pid};
  // The registration of a daemon that is gone goes with the socket it left:
  // a socket that refuses with no registration beside it names no owner,
  // and a start that finds it could not tell it from a daemon it cannot see.
  if (auto lock = acquireControlPlaneLock(home)) {
    pid_registration::retire(home, "kel.pid", (*reg)->pid);
    unlinkRefusedDaemonSocketLocked(home);
    releaseControlPlaneLock(*lock);
  }
  return none();
}

Result<std::optional<DaemonObservation>> observeDaemon(std::string_view home, std::int64_t deadline_ms) {
  std::string path = std::string(home) + "/kel.sock";
  auto budget = static_cast<std::uint32_t>(std::clamp<std::int64_t>(deadline_ms - io_ctx::systemClock().wallMs(), 1, 3000));
  const std::int64_t busy_until = posix_compat::monotonicMs() + budget;
  std::int64_t backoff = 10;
  DaemonObservation obs;
  posix_compat::ProcessIdentity before{};
  // The peer must still be the process that was examined.
  auto check = [&]() -> Result<void> {
    auto now_id = posix_compat::ProcessIdentity{};
    if (auto p = nativeProcess(before.pid)) now_id = {p->started_seconds, p->pid};
    if (!(now_id == before)) return fail(Error::PeerIdentityChanged);
    return {};
  };
  Result<std::string> reply = fail(Error::ServerBusy);
  for (;;) {
    auto client = rpc_client::RpcClient::connectEndpointWithin(rpc_client::Endpoint::unixPath(path), budget,
                                                               rpc_client::ReadBudget::millis(budget));
    if (!client) {
      if (client.error() == Error::OutOfMemory) return fail(Error::OutOfMemory);
      return std::optional<DaemonObservation>{};
    }
    auto peer = posix_compat::peerProcess(client->stream);
    if (!peer) {
      // A daemon killed mid-run is a zombie leader while its last threads
      // still hold the socket: it accepts no one, so no daemon is here.
      if (peer.error() == Error::PeerIdentityUnavailable) return std::optional<DaemonObservation>{};
      return fail(peer.error());
    }
    before = *peer;
    obs.process = before;
    reply = client->version();
    if (reply || reply.error() != Error::ServerBusy) break;
    // "server-busy" is a serving daemon whose workers are all taken (with a
    // pool of one, by this very caller's previous connection until its
    // worker lets go): it is asked again, never taken for one that does not
    // answer and so replaced.
    KEL_TRY_VOID(check());
    if (posix_compat::monotonicMs() + backoff >= busy_until) return fail(Error::DaemonBusy);
    sleepMs(backoff);
    backoff = std::min<std::int64_t>(backoff * 2, 250);
  }
  if (!reply) {
    if (reply.error() == Error::OutOfMemory) return fail(Error::OutOfMemory);
    KEL_TRY_VOID(check());
    return std::optional<DaemonObservation>{obs};
  }
  KEL_TRY_VOID(check());
  obs.answered = true;
  obs.build = KEL_TRY(build_order::fromVersion(*reply));
  if (auto h = rpc_client::parseBuildHashFromVersion(*reply); h && h->size() == 64) obs.hash = *h;
  obs.legacy = KEL_TRY(build_order::legacyFromVersion(*reply));
  if (!obs.legacy) {
    if (const auto* b = std::get_if<build_order::Build>(&obs.build)) {
      if (auto l = build_order::LegacyBuild::init(b->versionText(), b->shaText())) obs.legacy = *l;
    }
  }
  return std::optional<DaemonObservation>{obs};
}

name_refusal::Refused<std::optional<std::int32_t>> socketOwnerPidWithin(const std::string& socket_path,
                                                                         std::uint32_t budget_ms) {
  return ownerOf(socket_path, Refused::absent, budget_ms);
}

Result<process_birth::Handle> openProvenHandle(const posix_compat::ProcessIdentity& id) {
  auto captured = KEL_TRY(process_birth::Identity::capture(id.pid));
  if (captured.start != id.start) return fail(Error::ProcessIdentityMismatch);
  return process_birth::Handle::open(captured);
}

Result<process_birth::Handle> openProvenHandle(const NativeProcess& id) {
  return openProvenHandle(posix_compat::ProcessIdentity{id.started_seconds, id.pid});
}

Result<void> signalAndWaitOwner(const posix_compat::ProcessIdentity& owner, const std::string& socket_path,
                                std::uint32_t grace_ms) {
  // Only a process proven to be the examined one is ever signalled.
  auto handle = openProvenHandle(owner);
  if (!handle) return {};
  if (!handle->signal(SIGTERM)) return {};
  if (waitForOwnerExit(owner.pid, socket_path, grace_ms, 50, &*handle)) return {};
  auto still = ownerOf(socket_path, Refused::absent, 1000);
  if (still && *still && **still == owner.pid) (void)handle->signal(SIGKILL);
  waitForOwnerExit(owner.pid, socket_path, 1000, 25, &*handle);
  return {};
}

name_refusal::Refused<void> reapHubOnClaimedHome(std::string_view home) {
  std::string hub = home_dirs::kWatch.at(home) + "/hub.sock";
  // What keeps the hub from counting as gone when its socket cannot be
  // probed: hub.pid naming a running process, or hub.pid unreadable (the
  // refusal names the file by its read error); none otherwise.
  auto hubAlive = [&]() -> std::optional<name_refusal::Refusal> {
    auto reg = pidRegistration(home, "hub.pid");
    if (!reg) return hubRecordUnread(home, reg.error());
    if (reg->kind == PidRegistration::Kind::pid && pidAnswers(reg->pid)) {
      return strangerRecord(Error::ControlPlaneStillOwned, home, "hub.pid", reg->pid);
    }
    return std::nullopt;
  };
  for (int pass = 0; pass < 3; ++pass) {
    auto owner = ownerOf(hub, Refused::undetermined, 1000);
    if (owner && !*owner) return {};
    if (owner) {
      if (auto id = nativeProcess(**owner)) {
        (void)signalAndWaitOwner({id->started_seconds, id->pid}, hub, 2000);
      }
      continue;
    }
    if (!hubAlive()) return {};
    sleepMs(100);
  }
  auto owner = ownerOf(hub, Refused::undetermined, 1000);
  if (owner && *owner) return fail(unstoppedHub(hub, **owner));
  if (owner) return {};
  if (auto alive = hubAlive()) return fail(std::move(*alive));
  return {};
}

// Only a socket of this account is the control plane's to remove: anything
// else at the names stays for the next start to name.
void unlinkControlPlaneSockets(std::string_view home) {
  for (const std::string& p : {std::string(home) + "/kel.sock", home_dirs::kWatch.at(home) + "/hub.sock"}) {
    if (socket_name::refuseForeign(p)) (void)::unlink(p.c_str());
  }
}

name_refusal::Refused<void> checkHome(std::string_view home) {
  KEL_TRY_VOID(session_state::refusalBeforeDaemonStart(home));
  return epoch::checkJournalReadable(home);
}

name_refusal::Refused<TeardownOutcome> teardownControlPlane(std::string_view home) {
  std::string sock = std::string(home) + "/kel.sock";
  std::string hub = home_dirs::kWatch.at(home) + "/hub.sock";
  if (hub.size() + 1 > 4096) return fail(Error::NoSpaceLeft);
  std::optional<std::int32_t> incumbent;
  bool unknown = false;
  // Why kel.sock's holder could not be told, for the stop that then finds
  // the home held to say which socket and what to do.
  std::optional<name_refusal::Refusal> unseen;
  if (auto owner = ownerOf(sock, Refused::absent, 1000); owner && *owner) {
    incumbent = **owner;
    if (auto id = nativeProcess(**owner)) (void)signalAndWaitOwner({id->started_seconds, id->pid}, sock, 2000);
  } else {
    if (!owner && owner.error().worded) unseen = owner.error();
    auto lock = acquireControlPlaneLock(home);
    if (lock) releaseControlPlaneLock(*lock);
    else if (lock.error() == Error::ControlPlaneBusy) unknown = true;
    else return fail(lock.error());
  }
  std::int64_t start = posix_compat::monotonicMs();
  std::int64_t lock_deadline = start + 2000, successor_deadline = start + 1000;
  int hub_passes = 3;
  for (;;) {
    // Claim: the control-plane lock, or a successor that took the home.
    int lock_fd = -1;
    for (bool first = true;; first = false) {
      if (!unknown && (first || posix_compat::monotonicMs() < successor_deadline)) {
        auto left = static_cast<std::uint32_t>(std::max<std::int64_t>(1, successor_deadline - posix_compat::monotonicMs()));
        auto owner = ownerOf(sock, Refused::absent, left);
        if (owner && *owner && **owner != incumbent.value_or(0)) {
          auto reg = pid_registration::read(home, "kel.pid");
          if (reg && *reg && !(*reg)->stale && (*reg)->pid == **owner) {
            auto again = acquireControlPlaneLock(home);
            if (again) {
              lock_fd = *again;
              break;
            }
            log.info("stop outcome=successor home={} incumbent={} successor={}", text_sanitize::escapeControlsForLog(home), incumbent.value_or(0), **owner);
            return TeardownOutcome{**owner, {}};
          }
        }
      }
      auto lock = acquireControlPlaneLock(home);
      if (lock) {
        lock_fd = *lock;
        break;
      }
      if (lock.error() != Error::ControlPlaneBusy) return fail(lock.error());
      std::int64_t left = lock_deadline - posix_compat::monotonicMs();
      if (left <= 0) {
        if (unseen) return fail(unknownOwner(Error::ControlPlaneStillOwned, sock, unseen->cause));
        return fail(lockStillHeld(home, incumbent));
      }
      sleepMs(std::min<std::int64_t>(left, 25));
    }
    auto again = ownerOf(sock, Refused::absent, 1000);
    if (!again || *again) {
      releaseControlPlaneLock(lock_fd);
      if (!again) return fail(again.error());
      // With the home's lock held no daemon of this home serves: the
      // process at kel.sock is something else, and it is left.
      const std::string p = std::to_string(**again);
      return fail(name_refusal::worded(Error::ControlPlaneStillOwned, sock,
                                       sock + " is held by pid " + p + ", which does not hold " + std::string(home) +
                                           "/control-plane.lock and so is no daemon of this home (" +
                                           std::string(errorName(Error::ControlPlaneStillOwned)) + "): stop pid " + p +
                                           ", then retry"));
    }
    // The watch hub, found by its socket or, when that cannot be probed, by hub.pid.
    std::optional<std::int32_t> hub_pid;
    bool only_registered = false;
    // What the stop says when the hub it found is still there after its
    // last pass: the process at the socket, the record or its read error.
    name_refusal::Refusal left(Error::ControlPlaneStillOwned);
    auto hub_owner = ownerOf(hub, Refused::undetermined, 1000);
    if (hub_owner) {
      hub_pid = *hub_owner;
      if (hub_pid) left = unstoppedHub(hub, *hub_pid);
    } else {
      auto reg = pidRegistration(home, "hub.pid");
      if (!reg) {
        only_registered = true;
        hub_pid = 0;
        left = hubRecordUnread(home, reg.error());
      } else if (reg->kind == PidRegistration::Kind::pid && pidAnswers(reg->pid)) {
        only_registered = true;
        hub_pid = reg->pid;
        left = strangerRecord(Error::ControlPlaneStillOwned, home, "hub.pid", reg->pid, "--stop");
      }
    }
    if (hub_pid) {
      releaseControlPlaneLock(lock_fd);
      if (--hub_passes < 0) return fail(std::move(left));
      if (only_registered) {
        sleepMs(100);
        continue;
      }
      if (auto id = nativeProcess(*hub_pid)) (void)signalAndWaitOwner({id->started_seconds, id->pid}, hub, 2000);
      continue;
    }
    TeardownOutcome outcome;
    for (std::string_view name : {"hub.pid", "kel.pid"}) {
      auto reg = pidRegistration(home, name);
      if (!reg) {
        releaseControlPlaneLock(lock_fd);
        return fail(reg.error());
      }
      if (reg->refused) outcome.unread.push_back(std::move(*reg->refused));
      if (reg->kind == PidRegistration::Kind::pid || reg->kind == PidRegistration::Kind::stale) {
        pid_registration::retire(home, name, reg->pid);
      } else if (reg->kind == PidRegistration::Kind::corrupt) {
        pid_registration::retire(home, name, 0);
      }
    }
    unlinkControlPlaneSockets(home);
    releaseControlPlaneLock(lock_fd);
    return outcome;
  }
}

name_refusal::Refused<StartOutcome> startIfAbsent(std::string_view home_in, std::optional<std::uint32_t> budget_ms) {
  std::int64_t deadline = io_ctx::systemClock().wallMs() + budget_ms.value_or(15000);
  auto image = KEL_TRY(build_hash::CurrentImage::acquire(deadline));
  std::string home = KEL_TRY(rpc_server::resolveSocketHome(home_in));
  if (KEL_TRY(home_admission::appBindingPresent(home))) return fail(Error::AppBackendPlacementMismatch);
  // The daemon keeps its journals and its shells' sockets in the home's
  // shell directories: what lies in their place stops the start, named.
  KEL_TRY_VOID(cfg::initCfg(home));
  std::string_view digest = build_hash::text(image.digest());
  // A start that finds another one under way waits for the daemon that one
  // launches; a fatal line written from here on is that daemon's, so it
  // ends this wait too rather than the deadline.
  const auto joined_watermark = daemonLogWatermark(home);
  auto lock = acquireControlPlaneLock(home);
  if (!lock) {
    if (lock.error() != Error::ControlPlaneBusy) return fail(lock.error());
    KEL_TRY_VOID(waitUntilReadyForChildUntil(home, deadline, joined_watermark, std::nullopt, WaitMode::absolute, digest));
    return StartOutcome::existing;
  }
  int lock_fd = *lock;
  struct Release {
    int& fd;
    ~Release() { releaseControlPlaneLock(fd); }
  } release{lock_fd};
  auto startupOwner = [&](const std::string& path,
                          std::string_view reg_name) -> name_refusal::Refused<std::optional<std::int32_t>> {
    auto stream = net_compat::connectUnixSocketWithin(path, 1000);
    if (stream) {
      auto pid = posix_compat::peerPid(stream->handle());
      if (!pid) return fail(unknownOwner(Error::OwnerIdentityUnknown, path, pid.error()));
      return std::optional<std::int32_t>{*pid};
    }
    if (stream.error() == Error::AccessDenied || stream.error() == Error::ConnectionTimedOut) {
      // Another account's socket, or one nobody accepts on in time: named.
      return fail(unknownOwner(stream.error(), path, stream.error()));
    }
    if (stream.error() != Error::FileNotFound && stream.error() != Error::ConnectionRefused) return fail(stream.error());
    auto reg = KEL_TRY(pidRegistration(home, reg_name));
    if (reg.kind == PidRegistration::Kind::corrupt) {
      if (reg.refused) {
        return fail(name_refusal::Refusal(Error::OwnerIdentityUnknown, reg.refused->path, reg.refused->cause));
      }
      return fail(unreadRecord(home, reg_name));
    }
    if (reg.kind == PidRegistration::Kind::absent) {
      // The daemon's socket refusing with no registration is what a daemon
      // that died leaves once its stale registration was retired: with the
      // control-plane lock held no daemon of this home listens, so it has
      // no owner. A refused hub socket without its registration stays
      // unknown: a hub does not hold the lock.
      if (stream.error() == Error::ConnectionRefused && reg_name != "kel.pid") {
        KEL_TRY_VOID(clearDeadSocket(path));
        return std::optional<std::int32_t>{};
      }
      return std::optional<std::int32_t>{};
    }
    if (reg.kind == PidRegistration::Kind::pid && pidAnswers(reg.pid)) {
      return fail(strangerRecord(Error::ControlPlaneStillOwned, home, reg_name, reg.pid));
    }
    return std::optional<std::int32_t>{};
  };
  if (KEL_TRY(startupOwner(home + "/kel.sock", "kel.pid"))) {
    KEL_TRY_VOID(waitUntilReadyForChildUntil(home, deadline, joined_watermark, std::nullopt, WaitMode::absolute, digest));
    return StartOutcome::existing;
  }
  const std::string hub = home_dirs::kWatch.at(home) + "/hub.sock";
  if (auto holder = KEL_TRY(startupOwner(hub, "hub.pid"))) return fail(watch_hub::foreignHolder(hub, *holder));
  auto verdict = KEL_TRY(schemaVerdict(home, SchemaAuthority::deployed));
  if (verdict.kind == SchemaVerdict::Kind::refuse) return fail(Error::ForeignHomeSchemaUpgrade);
  KEL_TRY_VOID(checkHome(home));
  if (io_ctx::systemClock().wallMs() >= deadline) return fail(Error::DaemonReadyTimeout);
  for (const std::string& p : {home + "/kel.sock", hub}) {
    // A stale socket of this account is removed; anything else stays, named.
    if (auto free = socket_name::refuseForeign(p); !free) return fail(std::move(free.error()));
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  }
  auto watermark = daemonLogWatermark(home);
  LaunchRequest req{SchemaAuthority::deployed, true, lock_fd};
  auto launched = launchDaemon(home, req, image, deadline);
  lock_fd = -1;  // the child holds the lock now; the parent's copy is closed
  if (!launched) return fail(launched.error());
  auto ready = waitUntilReadyForChildUntil(home, deadline, watermark, launched->pid, WaitMode::absolute, digest);
  if (!ready) {
    auto reaped = waitPidUntil(launched->pid, io_ctx::systemClock().wallMs());
    if (!reaped && reaped.error() != Error::DaemonReadyTimeout) return fail(reaped.error());
    return fail(ready.error());
  }
  return StartOutcome::started;
}

}  // namespace kel::daemon
