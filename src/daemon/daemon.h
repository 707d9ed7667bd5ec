// The home daemon's lifecycle: making sure a daemon of this build serves a
// home (ensure, start-if-absent), launching one by exec'ing this very image
// under `_daemon-continue-v1`, waiting until it answers, the daemon process
// itself from the continuation to its exit (ordered start on a claimed home,
// maintenance and tenure thread, SIGTERM teardown), and stopping it again.
//
// Client side (ensureWithContext, startIfAbsent, teardownControlPlane,
// checkHome): the command-line client and the attach road, on their calling
// thread. Daemon side (continueServing): the daemon process's main thread,
// which starts the RPC server's threads and the maintenance thread and joins
// them at teardown.
//
// Files of the home used here: kel.sock, kel.pid (+ .boot, .boot.pid),
// hub.pid, control-plane.lock, daemon-build-order(.lock), daemon-stderr.log
// (0600, rotated to .1 at 2 MiB), home-owner, dod/epoch. Private files are
// created 0600.
//
// The SSH owner service (ssh/ssh_master_owner.h) starts after the watch hub
// and is stopped first at teardown. The program-status broker starts with
// the RPC server's listener (rpc_server.h), before kel.sock exists.
//
// The ensure keeps, replaces or starts a daemon by the home's build-order
// record and its legacy yield record (daemon_build_order.h): an old install
// that reports no build order is replaced once and remembered, and refused
// when it comes back. A home is handed to another selected
// executable through a verified private copy (daemon_handoff.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/build_hash.h"
#include "base/build_order.h"
#include "base/error.h"
#include "base/log_sink.h"
#include "base/name_refusal.h"
#include "app/app_mint.h"
#include "daemon/doctor_shell_probes.h"
#include "daemon_ssh/ssh_master_owner.h"
#include "state/session_liveness.h"

namespace kel::daemon_state {
class Store;
}

namespace kel::daemon {

enum class SchemaAuthority : std::uint8_t { owner = 0, deployed = 1 };

struct SchemaVerdict {
  enum class Kind : std::uint8_t { upgrade, nothing_to_do, refuse };
  Kind kind = Kind::upgrade;
  std::uint32_t found = 0;   // refuse: the schema on disk
  std::uint32_t writes = 5;  // refuse: the schema this build writes
};

// Whether this build, under `authority`, may upgrade the home's state schema.
name_refusal::Refused<SchemaVerdict> schemaVerdict(std::string_view home, SchemaAuthority authority);

// Makes sure a daemon of this build serves `home` (keeps, replaces or starts
// it, waiting until it answers), within budget_ms (15000 when none). A
// refusal that names two builds fills `refusal` when given.
name_refusal::Refused<void> ensureWithContext(std::string_view home, std::optional<std::uint32_t> budget_ms,
                                              SchemaAuthority authority, build_order::Refusal* refusal);

// ---- start-if-absent, stop, check ------------------------------------------------

enum class StartOutcome : std::uint8_t { existing, started };
// Starts a daemon only when none holds the home.
name_refusal::Refused<StartOutcome> startIfAbsent(std::string_view home, std::optional<std::uint32_t> budget_ms);

// What to tell a user whose start was refused because the pid registration
// `name` of the home names `pid`, a running process that is not serving it:
// the file, the pid, that nothing was stopped and how to clear it, ending
// with the daemon verb's form to run again (`--ensure`, or `--stop` for a
// stop).
std::string strangerRecordSentence(std::string_view home, std::string_view name, std::int32_t pid,
                                   std::string_view again = "--ensure");
// That refusal as the error `e` (OwnerIdentityUnknown, ControlPlaneStillOwned)
// of the step that met the registration, its sentence followed by the error.
name_refusal::Refusal strangerRecord(Error e, std::string_view home, std::string_view name, std::int32_t pid,
                                     std::string_view again = "--ensure");
// The refusal of a registration `name` that holds no pid record kel can
// read (OwnerIdentityUnknown), for a start that may not replace it.
name_refusal::Refusal unreadRecord(std::string_view home, std::string_view name);

// Stops the daemon owning kel.sock and its watch hub, claims the home and
// removes the pid files and sockets. `successor` is set when another daemon
// took the home over while it was being stopped. `unread` is what lay at a
// pid registration's name that the stop could not read and retired, for the
// caller to tell.
struct TeardownOutcome {
  std::optional<std::int32_t> successor;
  std::vector<name_refusal::Refusal> unread;
};
name_refusal::Refused<TeardownOutcome> teardownControlPlane(std::string_view home);

// The start guards: the state documents and the events journal are readable
// by this build.
name_refusal::Refused<void> checkHome(std::string_view home);

// ---- the daemon process ------------------------------------------------------------

// The home agent's target side belongs to a folder above this one; the SSH
// owner service builds it from the home's claimed state store, its epoch and
// the barrier and use calls it lends.
using HomeAgentTargetMaker = std::unique_ptr<ssh_master_owner::HomeAgentTarget> (*)(
    daemon_state::Store& store, std::uint64_t epoch, ssh_master_owner::HomeServices& services);

// What the daemon process runs with from folders above this one, built once
// by the process's assembly (host_services::daemonServices) and handed to
// continueServing: the kill receipts every destroy takes, the attach grammar
// mint words are checked with (and, with them, the discard of a destroyed
// shell's retained agent key), the doctor's questions to shells' hosts and
// the home agent's target maker (none: the owner service serves no home agent target).
struct Services {
  session_liveness::WorkloadReceipts receipts;
  app_mint::AttachParser mint_words = nullptr;
  doctor_shell_probes::Probes shell_probes;
  HomeAgentTargetMaker home_agent_target = nullptr;
};

// The words after `_daemon-continue-v1`. Never returns.
[[noreturn]] void continueServing(std::span<const std::string_view> args, const Services& services);

// ---- pieces shared with tests ----------------------------------------------------------

// The pid of `kel.pid` when that process is alive; retires a dead, stale or
// unparseable registration when the control-plane lock is free.
name_refusal::Refused<std::optional<std::int32_t>> running(std::string_view home);

// The control-plane lock: one non-blocking attempt on <home>/control-plane.lock
// (ControlPlaneBusy when held); the descriptor is 3 or above, close-on-exec.
name_refusal::Refused<int> acquireControlPlaneLock(std::string_view home);
void releaseControlPlaneLock(int fd);

// The size of daemon-stderr.log (0 when absent), taken before a launch.
std::optional<std::uint64_t> daemonLogWatermark(std::string_view home);
// The log's text from its last fatal line to the end, trimmed, reading at
// most the last 64 KiB beyond `from`.
std::optional<std::string> readFatalTail(std::string_view path, std::uint64_t from);
std::optional<std::string> fatalTail(std::string_view text);
// A fatal start-up line that refuses a file of the home the daemon may not
// use closes with the refusal's fields (name_refusal::withFields):
// "… FATAL startup err=<Error> <sentence> refusal={…}". The sentence is for
// a reader of the log; the starter words the fields.
// What such a tail tells a start that ended there: the refusal of a file of
// the home the daemon may not use when its fatal line carries those
// fields, else the error its `err=` names (contended, a refused downgrade,
// or a failed start).
name_refusal::Refusal startupRefusal(std::string_view tail);

enum class WaitMode : std::uint8_t { per_attempt, absolute };
name_refusal::Refused<void> waitUntilReadyForChildUntil(std::string_view home, std::int64_t deadline_ms,
                                                        std::optional<std::uint64_t> log_watermark,
                                                        std::optional<std::int32_t> child, WaitMode mode,
                                                        std::string_view expected_build_hash = {});

struct NativeProcess {
  std::int32_t pid = 0;
  std::uint64_t started_seconds = 0;
  std::uint64_t started_fraction = 0;
  bool operator==(const NativeProcess&) const = default;
};
std::optional<NativeProcess> nativeProcess(std::int32_t pid);
// Reaps a child before the deadline, else SIGTERM, SIGKILL and DaemonReadyTimeout.
Result<int> waitPidUntil(std::int32_t pid, std::int64_t deadline_ms);

// The 2 MiB rotation of daemon-stderr.log: the opened log descriptor (-1 when
// it could not be opened) and the name of what stopped a due rotation.
struct DaemonLog {
  int fd = -1;
  std::optional<std::string> rotation_failure;
};
DaemonLog openDaemonLog(std::string_view home);
inline constexpr std::uint64_t kDaemonLogRotateBytes = log_sink::kLogRotateBytes;
// Called by the running daemon about once a second: when its standard
// error is <home>/daemon-stderr.log and that has reached the rotation size,
// the log is rotated as at a start and standard error moves to the new file,
// so a daemon that logs without pause keeps at most two logs of about that
// size on the home's disk.
void keepDaemonLogBounded(std::string_view home);

// Launches a daemon for `home` from the current image. `replace` detaches it
// with a double fork and returns its identity; `absent_only` forks once,
// hands `lock_fd` on and returns the child (the caller's own) as identity.
// NotTheKelCommand in a program that only links the daemon's library.
struct LaunchRequest {
  SchemaAuthority authority = SchemaAuthority::owner;
  bool absent_only = false;
  int lock_fd = -1;
};
Result<NativeProcess> launchDaemon(std::string_view home, const LaunchRequest& request,
                                   const build_hash::CurrentImage& image, std::int64_t deadline_ms);

}  // namespace kel::daemon
