// A doctor run and, for a remote target, its private master home: a fresh
// directory under the account's root, XDG_RUNTIME_DIR/kel-doc, else
// <home>/doctor (0700, owned by the effective uid; the root is also the registry and holds only ".cursor" and
// one directory per private home, named by the six characters mkdtemp
// chose). A private home holds "owner" (created exclusively, 0600, the
// creating pid and a line feed, synced, exclusively flocked for as long as
// the run's processes keep it open) and, once the private pool ran, the
// pool's private receipt. Its master's socket and lock files live in the
// user's own <home>/ssh/p2 under a connection identity salted with the
// private home, so every home the other verbs accept has room for the path.
//
// The Run is built in the supervisor before the fork, so the worker inherits
// the locked owner file; the worker tears the private master down when it
// finishes, the supervisor tears it down again and removes the home when
// that succeeded. A run that died leaves its home behind for the sweep,
// which reclaims homes whose owner lock is free (their master stopped
// first). The registry root's own flock serialises creation and sweeping.
//
// Supervisor and worker processes, main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/name_refusal.h"
#include "doctor/doctor.h"
#include "ssh/ssh_budgets.h"
#include "ssh/ssh_pool.h"

namespace kel::doctor {

inline constexpr std::size_t kRegistryNamesMax = 4096;

// XDG_RUNTIME_DIR/kel-doc when that variable is absolute, else <home>/doctor
// in the admitted home (KEL_HOME's), names no other account can make first;
// SocketPathTooLong past 64 bytes, an inadmissible home's error.
Result<std::string> privateMasterRoot();

// The open, exclusively locked registry root.
class PrivateMasterRegistry {
 public:
  // Creates the root (0700) when missing, refuses it (UnsafeDoctorTempRoot)
  // unless it is a directory of the effective uid without group or other
  // bits (checked on the opened descriptor, never following a link), then
  // locks it; WouldBlock while another run holds it.
  static Result<PrivateMasterRegistry> open(std::string_view root);
  // Every private home's name; UnexpectedDoctorRegistryEntry for a foreign
  // entry, DoctorRegistryFull past 4,096 homes.
  Result<std::vector<std::string>> names() const;
  int fd() const { return fd_; }
  const std::string& root() const { return root_; }

  PrivateMasterRegistry(PrivateMasterRegistry&& o) noexcept : fd_(o.fd_), root_(std::move(o.root_)) { o.fd_ = -1; }
  PrivateMasterRegistry& operator=(PrivateMasterRegistry&&) = delete;
  PrivateMasterRegistry(const PrivateMasterRegistry&) = delete;
  ~PrivateMasterRegistry();

 private:
  PrivateMasterRegistry(int fd, std::string root) : fd_(fd), root_(std::move(root)) {}
  int fd_ = -1;
  std::string root_;
};

class PrivateMasterHome {
 public:
  // A new home for the destination (1 to 4,096 bytes without a line feed,
  // else InvalidDoctorHost); WouldBlock while the registry is busy.
  static Result<PrivateMasterHome> init(std::string_view destination);
  const std::string& path() const { return path_; }
  // With `remove` deletes the home's tree (a warning on failure); always
  // releases the owner lock.
  void deinit(bool remove);

  PrivateMasterHome(PrivateMasterHome&& o) noexcept : path_(std::move(o.path_)), owner_fd_(o.owner_fd_) { o.owner_fd_ = -1; }
  PrivateMasterHome& operator=(PrivateMasterHome&&) = delete;
  PrivateMasterHome(const PrivateMasterHome&) = delete;
  ~PrivateMasterHome() { deinit(false); }

 private:
  PrivateMasterHome(std::string path, int owner_fd) : path_(std::move(path)), owner_fd_(owner_fd) {}
  std::string path_;
  int owner_fd_ = -1;
};

// Reclaims up to 64 abandoned homes of this user, taking them in turn
// through ".cursor"; never fails (warnings only).
void sweepPrivateMasterHomes();

// The user's own session to the target, whose master the ssh_master step
// probes before it makes the private one: the user's home and its budgets.
struct SessionMasterProbe {
  std::string home;
  ssh_budgets::SshBudgets budgets;
};

struct RemoteDoctorPool {
  std::unique_ptr<ssh::Pool> pool;
  std::optional<PrivateMasterHome> private_home;
  std::optional<SessionMasterProbe> session_probe;
  std::string session_home;
  // The command line's route for an inherited per-shell agent socket, for
  // the pools that choose the agent as the user's own would.
  agent_selection::RouteResolver route_resolver = nullptr;
};

// Whether the user's home records a session for the target's host whose
// master a client pool finds verified (its RPC tunnel identity). The home
// state is read strictly: FutureSchema and the state's read errors, what
// lay at its name refused naming it.
name_refusal::Refused<bool> findReusableTransport(std::string_view home, const Target& target,
                                   agent_selection::RouteResolver route_resolver);

// One diagnosis: the target, the admitted home and, for a remote target,
// the private pool.
class Run {
 public:
  // `route_resolver` is the command line's (none: every inherited agent
  // socket reads as not_kel). What lay at the name of the home's client
  // registry is refused naming it.
  static name_refusal::Refused<Run> init(const Target& target, std::string_view home,
                          agent_selection::RouteResolver route_resolver);
  // The pipeline's rows; a remote run sweeps stale homes first.
  Result<Rows> run(const PipelineOpts& options);
  // Worker side: ends the private master (a warning on failure).
  void finishWorker();
  // Supervisor side, worker reaped after its process group was killed, or
  // never started: ends the master again and removes the private home when
  // that succeeded.
  void deinit();
  // Supervisor side, worker not reaped: releases descriptors only.
  void abandon();

  const Target& target() const { return target_; }

 private:
  Target target_;
  std::string home_;
  std::optional<RemoteDoctorPool> remote_;
  bool done_ = false;
};

// ---- the remote pipeline (doctor_remote.cpp) ----

// The ssh_master row: the agent chosen through a client pool of the user's
// home and copied into the private pool, the private control socket's lock
// taken within the cold establishment budget, the user's own master probed
// when the run has a session probe, then the private master ensured. The
// private pool's operations end by `deadline_mono_ms` (the diagnosis
// deadline), its admission included: a cool-off that outlasts it fails the
// row with CooloffActive. OutOfMemory only.
Result<CheckResult> checkSshMaster(std::string_view destination, RemoteDoctorPool& remote,
                                   std::int64_t deadline_mono_ms);

// The remote home's socket: `home` + "/kel.sock", a "~/" home resolved
// against the remote $HOME through the private master; at most 496 bytes
// (RemoteSocketPathTooLong). UnsafeRemoteHome for a home that may not be
// written into a command, RemoteHomeExecutionFailed, RemoteHomeCommandFailed,
// RemoteHomeEmpty; what lay at the name of the channel's gate is refused
// naming it.
name_refusal::Refused<std::string> remoteSocketPath(ssh::Pool& pool, std::string_view destination, std::string_view home);

// ssh_master, self identity, the remote home, the temporary tunnel and the
// remote daemon's steps through it; the tunnel is cancelled on return.
Result<Rows> runRemotePipeline(const Target& target, RemoteDoctorPool& remote, const PipelineOpts& options);

}  // namespace kel::doctor
