#include "daemon_ssh/ssh_master_owner.h"

#include <sys/inotify.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <optional>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "agent_gate/agent_gate.h"
#include "base/home_dirs.h"
#include "base/private_file.h"
#include "base/fs_compat.h"
#include "base/errno_error.h"
#include "base/hex.h"
#include "base/io_ctx.h"
#include "base/keld_launcher.h"
#include "base/log.h"
#include "base/net_compat.h"
#include "base/place_table.h"
#include "base/posix_compat.h"
#include "base/refusal_fold.h"
#include "base/sha256.h"
#include "base/socket_name.h"
#include "base/test_seams.h"
#include "base/strict_json.h"
#include "base/text_sanitize.h"
#include "base/thread_start.h"
#include "rpc/rpc_wire.h"
#include "rpc/shell_escape.h"
#include "ssh/fleet_hosts.h"
#include "ssh/host_config.h"
#include "ssh/mux_forward_cleanup.h"
#include "ssh/mux_transport.h"
#include "ssh/ssh_executable.h"
#include "ssh/ssh_launch.h"
#include "ssh/ssh_owned_master.h"
#include "ssh/ssh_owner_client.h"
#include "ssh/ssh_owner_wire.h"
#include "state/owned_files.h"
#include "state/shell_identity.h"

namespace kel::ssh_master_owner {

using ssh::Digest;
using ssh_owner_wire::Inspection;
using ssh_owner_wire::Lease;
using ssh_owner_wire::Outcome;
using ssh_owner_wire::Phase;
using ssh_owner_wire::Reply;
using ssh_owner_wire::Request;
using ssh_owner_wire::Reuse;

namespace {

#if defined(KEL_TEST_SEAMS)
// A test build's milliseconds from `seam`: a decimal above 0 and below
// `below`, else none.
std::optional<std::int64_t> seamMs(env_vars::TestSeam seam, std::int64_t below) {
  return env_vars::getTestSeamNumber(seam, 1, below - 1);
}

// How long a test build lets an acquisition's work wait before it begins.
std::optional<std::int64_t> acquireDelayMs() { return seamMs(env_vars::TestSeam::owner_acquire_delay_ms, 60001); }

// How long a test build keeps a finished retirement unanswered while no
// acquisition waits on it.
std::optional<std::int64_t> retirementHoldMs() {
  return seamMs(env_vars::TestSeam::owner_retirement_hold_ms, 60001);
}
#endif

// How long a master nothing uses stays; a test build may shorten it.
std::int64_t idleMs() {
#if defined(KEL_TEST_SEAMS)
  if (auto n = seamMs(env_vars::TestSeam::owner_idle_ms, kIdleMs)) return *n;
#endif
  return kIdleMs;
}

// A forwarding master nothing uses and no shell holds goes soon, so a
// forwarded agent leaves the host a few seconds after its last shell.
std::int64_t forwardingIdleMs() { return std::min<std::int64_t>(idleMs(), kForwardingIdleMs); }

// How often the shells holding a forwarding master nothing else uses are
// looked for on their host; a test build's shortened idle shortens it too.
std::int64_t holdCheckMs() { return idleMs() < kIdleMs ? idleMs() : kHoldCheckMs; }

constexpr auto log = kel::log::scoped("ssh_owner");
constexpr auto rpc_log = kel::log::scoped("rpc");

void barrierLeftBehind(std::string_view temporary, Error e) {
  log.warn("owner revocation temporary retained err={} path={}", errorName(e), text_sanitize::escapeControlsForLog(temporary));
}

// Refused requests, folded per cause as every process's refusal lines are.
void writeRefusal(std::string_view cause, std::uint64_t repeated) {
  if (repeated > 0) log.warn("{} repeated={} within {} ms", cause, repeated, kel::refusal_fold::kIntervalMs);
  else log.warn("{}", cause);
}
kel::refusal_fold::Fold owner_refusals{&writeRefusal};

constexpr std::uint8_t kAcquire = 200;
constexpr std::uint8_t kRelease = 201;
constexpr std::uint8_t kDisconnect = 202;
constexpr std::uint8_t kInspect = 203;
constexpr std::uint8_t kHold = static_cast<std::uint8_t>(rpc_wire::MethodId::ssh_owner_hold);
constexpr std::size_t kFrameMax = rpc_wire::kHeaderLen + ssh_owner_wire::kJsonMax;

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

struct Pending {
  // after_disconnect: an acquisition waiting for the retried retirement of
  // a disconnect that failed before.
  enum class Kind : std::uint8_t { acquire, after_retire, after_disconnect, cancelling, disconnect };
  Kind kind = Kind::acquire;
  std::size_t dest = 0;
  std::uint64_t request_id = 0;
  std::uint64_t lease_id = 0;
  std::optional<Digest> fingerprint;
  std::int64_t deadline = 0;
  std::uint8_t method() const { return kind == Kind::disconnect ? kDisconnect : kAcquire; }
};

struct Connection {
  int fd = -1;
  std::string input;
  std::string output;
  std::size_t sent = 0;
  std::optional<Pending> pending;
  std::optional<std::int64_t> frame_deadline;
  std::optional<std::int64_t> write_deadline;
  // A fleet watch: the request it answers and the revision last queued.
  struct FleetWatch {
    std::uint64_t request_id = 0;
    std::uint64_t sent = 0;
  };
  std::optional<FleetWatch> fleet_watch;
  bool fleet_output = false;  // `output` holds a fleet reply
  // When the connection last had something to do (a request read or a
  // reply written); none until its first request was read.
  std::optional<std::int64_t> active_ms;
  // When it was accepted, and the process at its other end (0 when that
  // could not be learnt): a full table sheds a process already shed first.
  std::int64_t accepted_ms = 0;
  pid_t peer = 0;
};

// Queues one answer on the connection, its header and JSON, to be written
// within the frame deadline.
void queueFrame(Connection& k, std::uint8_t method, std::string_view json, std::int64_t now_ms) {
  auto h = rpc_wire::encodeHeader(method, static_cast<std::uint32_t>(json.size()));
  k.output.assign(reinterpret_cast<const char*>(h.data()), h.size());
  k.output += json;
  k.sent = 0;
  k.write_deadline = now_ms + kFrameDeadlineMs;
}

struct WarmProof {
  Digest instance{};
  Digest fingerprint{};
};

// A use slot holds a lease of a connection, or a home use (`home`), which
// names no connection and no destination record.
inline constexpr std::size_t kNoIndex = static_cast<std::size_t>(-1);

struct Use {
  std::size_t conn = 0;
  std::size_t dest = 0;
  std::optional<HomeUse> home;
  Lease lease;
  std::optional<std::uint64_t> pending_request;
  std::optional<WarmProof> warm;
};

// A work thread runs a whole acquisition (ssh -G, the spawn, the probes and
// the receipt) on its stack: 16 MiB, not the default 8, so a deep
// configuration walk never runs out of it. The loop thread keeps its poll
// set, a copy of the use table and its reply buffers on a stack as large.
inline constexpr std::size_t kThreadStackBytes = 16u << 20;
inline constexpr std::size_t kThreadGuardBytes = 4096;

// A thread of the service that cannot start: SystemResources, OutOfMemory
// or Unexpected.
template <class F>
Result<pthread_t> startServiceThread(F* target) {
  return thread_start::start(
      kThreadStackBytes, kThreadGuardBytes,
      [](void* p) -> void* {
        static_cast<F*>(p)->run();
        return nullptr;
      },
      target, {{EAGAIN, Error::SystemResources}, {ENOMEM, Error::OutOfMemory}}, Error::Unexpected);
}

struct Gate {
  std::shared_ptr<agent_gate::AgentGate> gate;
  std::uint32_t users = 0;
  Digest key{};
};

struct Work {
  enum class Kind : std::uint8_t { acquire, retire };
  Request request;
  ssh::MasterOwner* owner = nullptr;
  io_ctx::MonotonicMs deadline;
  thread_start::Thread thread;
  std::string reason;
  std::optional<std::size_t> gate_index;
  agent_gate::AgentGate* gate = nullptr;
  std::atomic<std::uint32_t> cancel{0};
  Kind kind = Kind::acquire;
  std::atomic<bool> done{false};
  std::optional<ssh::MasterOwner::Acquired> acquired;
  std::optional<Error> error;
  ssh::FailureKind failure_kind = ssh::FailureKind::unknown;
  int wake_fd = -1;
  const io_ctx::Clock* clock = nullptr;  // the service's

  void run() {
    const auto& context = *request.context;
    if (kind == Kind::retire) {
      if (auto r = owner->retire(context, deadline); !r) error = r.error();
    } else {
#if defined(KEL_TEST_SEAMS)
      if (auto ms = acquireDelayMs()) clock->sleepMs(static_cast<std::uint64_t>(*ms));
#endif
      auto r = owner->acquireContext(context, deadline, ssh::OwnerOperation{gate, &cancel});
      if (r) {
        acquired = *r;
      } else {
        error = r.error();
      }
    }
    if (error) {
      if (auto f = owner->copyFailure()) {
        reason = f->reason.value_or("");
        failure_kind = f->kind;
      }
    }
    done.store(true, std::memory_order_release);
    posix_compat::wakeNonblockingPipe(wake_fd);
  }
};

// A live shell that forwards the agent over a master: it keeps that master
// standing while nothing else rides it, until its kill releases it or a
// check finds the shell gone from its host.
struct Hold {
  Digest destination{};
  // The master the shell's agent came through: its grant names that
  // master's forwarded socket, which no later master of the destination
  // brings back, so a replaced master ends the hold.
  Digest instance{};
  std::string host;
  std::string backing;
  // The remote command that prints the host's live backing ids, one a line,
  // built here from the shell's home: a client names no command.
  std::string check;
  // Looks in a row that did not come back whole: a host that cannot be
  // looked at keeps no master standing for ever.
  std::uint32_t failed_looks = 0;
  // Whether a listing of the host ever named the shell. Until one has, the
  // first listing that does not ends the hold.
  bool confirmed = false;
  // Taken for a shell an earlier listing of its home lacked: the first hold
  // to give its place in a full table.
  bool doubted = false;
};

// Shells a listing of their home did not name, keyed by destination, home
// (its look command) and backing: a hold sent again for one gives its place
// first, until a listing of that home names it. The oldest is forgotten
// first.
struct Unlisted {
  Digest destination{};
  std::string check;
  std::string backing;
};
inline constexpr std::size_t kUnlistedMax = 4096;

// The remote homes a start or an `up` of this home deployed to or resolved
// on a destination, as their look command: a hold is taken only for one of
// them, so the service runs no program of a home kel never put there. The
// oldest is forgotten first.
struct KnownHome {
  Digest destination{};
  std::string check;
};
inline constexpr std::size_t kKnownHomesMax = 1024;

// Holds that ended while their shell may still live (their looks kept
// failing, or their master went), with why: the shell's next attach takes
// the hold again and tells the user. The oldest is forgotten first.
struct Lost {
  Digest destination{};
  std::string host;
  std::string check;
  std::string backing;
  std::string_view why;
};
inline constexpr std::size_t kLostMax = 1024;
inline constexpr std::string_view kLostLooks = "its host could not be looked at 4 times in a row";
inline constexpr std::string_view kLostMaster = "its SSH connection to the host ended";
static_assert(kHoldLooksMax == 4);

// Processes remembered as shed: a few times the table, so that clients that
// churn through it stay known while they do.

// One look for the held shells of a destination: its commands run over the
// master's socket on a thread of their own, each within its deadline.
struct Check {
  Digest destination{};
  std::vector<std::string> argv;  // without the remote command
  std::vector<std::string> commands;
  std::vector<std::optional<std::string>> listed;  // the output of each that ran to exit 0
  thread_start::Thread thread;
  std::atomic<bool> done{false};
  int wake_fd = -1;
  const io_ctx::Clock* clock = nullptr;  // the service's

  void run() {
    for (const std::string& command : commands) {
      std::vector<std::string> words = argv;
      words.push_back(command);
      auto r = ssh::runBoundedInScope(words, ssh_command::CallerEnv{}, kHoldCheckRunMs, 65536, ssh::ChildScope::child);
      if (r && r->term.kind == process_compat::Term::Kind::exited && r->term.value == 0) {
        listed.emplace_back(std::move(r->stdout_bytes));
      } else {
        listed.emplace_back();
      }
    }
    done.store(true, std::memory_order_release);
    posix_compat::wakeNonblockingPipe(wake_fd);
  }
};

// Whether a listing of backing ids holds `backing`.
bool listsBacking(std::string_view listing, std::string_view backing) {
  while (!listing.empty()) {
    const std::size_t end = std::min(listing.find('\n'), listing.size());
    if (listing.substr(0, end) == backing) return true;
    listing.remove_prefix(std::min(end + 1, listing.size()));
  }
  return false;
}

struct Destination {
  Request context;
  std::optional<Request> retire_request;
  std::unique_ptr<ssh::MasterOwner> owner;
  std::uint64_t generation = 0;
  std::uint64_t barrier = 0;
  std::optional<std::int64_t> idle;
  std::unique_ptr<Work> work;
  std::optional<io_ctx::MonotonicMs> retire_deadline;
  Digest digest{};
  std::optional<Digest> instance;
  Reuse reuse = Reuse::ready;
  bool disconnecting = false;
  // When its holds are next checked (a forwarding master held by shells
  // and ridden by nothing else).
  std::optional<std::int64_t> check_at;
};

// The JSON of the fixed 70-byte answer to a connection beyond the table.
std::string capacityJson() {
  return fmt::format(R"({{"request_id":0,"outcome":"refused","error_name":"{}"}})", errorName(Error::OwnerCapacity));
}

}  // namespace

std::string barrierPath(std::string_view home, const Digest& digest) {
  std::string p = home_dirs::kSshShared.at(home) + "/";
  hex::appendLower(p, digest.data(), digest.size());
  p += ".revoked";
  return p;
}

name_refusal::Refused<std::uint64_t> readBarrier(std::string_view home, const Digest& digest) {
  const std::string path = barrierPath(home, digest);
  if (path.size() > 4096) return fail(Error::NoSpaceLeft);
  auto fd = owned_files::openRead(std::string(path));
  if (!fd) {
    if (fd.error() == Error::FileNotFound) return std::uint64_t{0};
    return fail(name_refusal::at(path, fd.error().error));
  }
  std::uint8_t buf[9];
  const std::size_t got = posix_compat::readUpTo(*fd, {reinterpret_cast<char*>(buf), sizeof buf}).count;
  ::close(*fd);
  if (got != 8) return fail(Error::InvalidOwnerRevocation);
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | buf[i];
  return v;
}

struct Service::State final : HomeServices {
  explicit State(const io_ctx::Clock& c) : clock(c) {}
  // The clock the assembler gives: every reading of the loop, its passes
  // and its work threads comes from it, so a test can move the idle
  // retirements and the hold's looks.
  const io_ctx::Clock& clock;
  std::string home;
  std::string path;
  int listener = -1;
  int wake[2] = {-1, -1};
  std::uint64_t epoch = 0;
  std::uint64_t generation = 0;
  std::uint64_t lease_serial = 0;
  std::size_t revocations = 0;
  std::optional<ssh_executable::Registry> creators;
  std::array<std::optional<Destination>, kDestinations> destinations;
  std::array<Connection, kConnections> connections;
  std::array<std::optional<Use>, kUses> uses;
  std::array<std::optional<Gate>, kGates> gates;
  std::vector<Hold> holds;  // at most kUses
  std::deque<Unlisted> unlisted;  // at most kUnlistedMax
  std::deque<KnownHome> known_homes;  // at most kKnownHomesMax
  std::deque<Lost> lost;  // at most kLostMax
  std::vector<std::unique_ptr<Check>> checks;
  DaemonSide* daemon = nullptr;
  std::optional<std::int64_t> accept_resume;  // without a daemon side only
  std::atomic<bool> stop{false};
  std::optional<pthread_t> thread;
  fleet_hosts::Tracker fleet_tracker;
  int fleet_dir = -1;  // inotify on the home, opened by the first watch
  std::unique_ptr<mux_forward_cleanup::Reaper> reaper;
  std::unique_ptr<HomeAgentTarget> target;

  // ---- fleet listing ----
  Result<void> fleetRequest(std::size_t c, std::uint8_t method, std::string_view payload);
  void queueFleetReply(std::size_t c, std::uint8_t method, const std::string& json);
  Result<std::uint64_t> queueFleetListing(std::size_t c, std::uint8_t method, std::uint64_t request_id);
  Result<void> fleetCatchUp();

  // ---- shell holds ----
  Result<void> holdRequest(std::size_t c, std::string_view payload);
  std::size_t countHolds(const Digest& digest) const;
  // Drops the holds of `digest` made for another master than `instance`
  // (none: every hold of `digest`).
  void dropHoldsNotOf(const Digest& digest, std::optional<Digest> instance);
  void turnChecks(std::optional<std::int64_t>& wait_until);
  void finishCheck(Check& check);
  void rememberUnlisted(const Hold& h);
  void rememberHome(const Digest& destination, const std::string& check);
  // Frees a place in a full hold table: a doubted hold goes first, then the
  // one with the most failed looks; false when every hold is confirmed and
  // answering, and the new one must be refused.
  bool makeRoomForHold();
  void rememberLost(const Hold& h, std::string_view why);

  // ---- loop ----
  Result<void> eventLoop();
  void shutdown();
  // The loop thread's body: turns until stopped, then the shutdown.
  void run() {
    if (auto r = eventLoop(); !r) {
      log.err("owner loop failed err={}; daemon exiting", errorName(r.error()));
      std::_Exit(1);
    }
    shutdown();
  }
  Result<void> turnDeadlines(std::optional<std::int64_t>& wait_until);

  // ---- connections ----
  Result<void> accept();
  void readConnection(std::size_t c);
  Result<void> readFrame(std::size_t c);
  void flush(std::size_t c);
  void closeConnection(std::size_t c);
  // The connection a full table gives up for a new one, if any may go.
  std::optional<std::size_t> shedConnection(std::int64_t now_ms) const;
  // Processes whose connections a full table shed.
  place_table::Returns shed_peers;
  Result<void> send(std::size_t c, const Reply& reply, std::uint8_t method);
  Result<void> refuse(std::size_t c, std::uint64_t id, std::uint8_t method, Error e,
                      std::optional<std::string> reason = std::nullopt);
  Reply reply(std::uint64_t id, Outcome outcome) const {
    Reply r;
    r.request_id = id;
    r.outcome = outcome;
    return r;
  }

  // ---- dispatch ----
  name_refusal::Refused<void> dispatch(std::size_t c, std::uint8_t method, const Request& r);
  name_refusal::Refused<void> acquire(std::size_t c, const Request& r);
  Result<void> release(std::size_t c, const Request& r);
  name_refusal::Refused<void> inspect(std::size_t c, const Request& r);
  Result<void> bindingLookup(std::size_t c, const Request& r);
  name_refusal::Refused<void> retireIntent(std::size_t c, const Request& r);
  name_refusal::Refused<void> disconnectUntil(std::size_t c, const Request& q, std::int64_t deadline);
  // The guidance text when another context's master of the same host
  // still runs (or could not be dialled in time).
  std::optional<std::string> priorTransport(const Request& q);
  ssh_executable::Registry& creatorRegistry() {
    if (!creators) creators.emplace(epoch);
    return *creators;
  }
  std::optional<std::size_t> findDestination(const Digest& digest) const;
  bool matchesDestination(std::size_t d, const Request& r) const;
  name_refusal::Refused<std::size_t> reserveDestination(const Request& r, std::uint64_t generation);
  void removeDestination(std::size_t d);
  Result<Lease> allocateUse(std::size_t c, std::size_t d, std::uint64_t request_id);
  std::optional<std::size_t> findUse(std::size_t c, std::uint64_t epoch, std::uint64_t id) const;
  std::uint32_t countUses(std::size_t d) const;
  Inspection inspection(std::size_t d) const;
  Result<void> startWork(std::size_t d, Work::Kind kind, const Request& r, io_ctx::MonotonicMs deadline);
  Result<std::size_t> gateFor(const ssh_owner_wire::Context& context);
  name_refusal::Refused<std::uint64_t> revoke(const Digest& digest);
  std::size_t admittedCount() const;

  // ---- lent to the home agent's custody table ----
  Result<std::uint64_t> readHomeBarrier(const Digest& destination) override {
    return name_refusal::dropPath(readBarrier(home, destination));
  }
  Result<std::uint64_t> revokeHomeBarrier(const Digest& destination) override {
    return name_refusal::dropPath(revoke(destination));
  }
  Result<void> retainHomeUse(const HomeUse& use) override;
  void releaseHomeUse(const HomeUse& use) override;

  // ---- completion ----
  void updateIdle();
  void cancelPendingUse(std::size_t c, std::uint64_t request_id);
  Result<void> expirePending(std::optional<std::int64_t>& wait_until);
  Result<void> complete(std::size_t d);
  bool neverEstablished(std::size_t d) const;
#if defined(KEL_TEST_SEAMS)
  // A test build may keep a finished retirement unanswered until an
  // acquisition waits on it, or for the seam's milliseconds at most.
  bool retirementHeldForTest(std::size_t d, std::optional<std::int64_t>& wait_until);
  std::array<std::optional<std::int64_t>, kDestinations> retirement_held_until{};
#endif
};

namespace {

void merge(std::optional<std::int64_t>& wait_until, std::int64_t at) {
  if (!wait_until || at < *wait_until) wait_until = at;
}

Result<std::size_t> countRevocations(const std::string& home) {
  for (const std::string& dir : {home_dirs::kSsh.at(home), home_dirs::kSshShared.at(home)}) {
    auto private_dir =
        fs_compat::privateDir(dir, {.not_dir = Error::SshDirectoryInsecure, .foreign = Error::SshDirectoryInsecure});
    if (!private_dir) return fail(private_dir.error() == Error::AccessDenied ? Error::SshDirectoryInsecure : private_dir.error());
  }
  DIR* dir = ::opendir(home_dirs::kSshShared.at(home).c_str());
  if (!dir) return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  std::size_t n = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name(e->d_name);
    if (name.ends_with(".revoked") && ++n > kRevocationsMax) {
      ::closedir(dir);
      return fail(Error::OwnerCapacity);
    }
  }
  ::closedir(dir);
  return n;
}

}  // namespace

name_refusal::Refused<std::unique_ptr<Service>> Service::start(std::string home, const io_ctx::Clock& clock,
                                                HomeAgentTargetMaker target, DaemonSide* daemon) {
  auto s = std::make_unique<State>(clock);
  s->home = std::move(home);
  s->daemon = daemon;
  s->path = s->home + "/ssh-owner.sock";
  if (s->path.size() >= 108) return fail(Error::NameTooLong);
  KEL_TRY_VOID(socket_name::refuseForeign(s->path));
  if (::unlink(s->path.c_str()) != 0 && errno != ENOENT) {
    return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  }
  {
    // 0600 from the first moment (listenUnix binds it so): nobody else may
    // even connect.
    auto server = net_compat::listenUnix(s->path);
    if (!server) return fail(server.error());
    s->listener = ::fcntl(server->fd(), F_DUPFD_CLOEXEC, 3);
    if (s->listener < 0) return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  }
  struct Undo {
    State* s;
    bool keep = false;
    ~Undo() {
      if (keep) return;
      if (s->listener >= 0) ::close(s->listener);
      for (int fd : s->wake) {
        if (fd >= 0) ::close(fd);
      }
      ::unlink(s->path.c_str());
    }
  } undo{s.get()};
  ::fcntl(s->listener, F_SETFL, ::fcntl(s->listener, F_GETFL) | O_NONBLOCK);
  auto pipe = KEL_TRY(posix_compat::pipeAboveStdio());
  s->wake[0] = pipe.read;
  s->wake[1] = pipe.write;
  for (int fd : s->wake) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  s->epoch = io_ctx::randomInt<std::uint64_t>();
  if (s->epoch == 0) s->epoch = 1;
  s->revocations = KEL_TRY(countRevocations(s->home));
  s->reaper = KEL_TRY(mux_forward_cleanup::Reaper::start(s->home));
  // Built before the loop starts and used only by it afterwards.
  if (target) s->target = target(s->epoch, *s);
  s->thread = KEL_TRY(startServiceThread(s.get()));
  undo.keep = true;
  if (daemon != nullptr) {
    // A committed change (a new shell, a pending birth) runs a turn, so the
    // target side sees it at once. A full pipe already holds a wake.
    const int fd = s->wake[1];
    daemon->setStateObserver([fd] { posix_compat::wakeNonblockingPipe(fd); });
  }
  return std::unique_ptr<Service>(new Service(std::move(s)));
}

Service::Service(std::unique_ptr<State> state) : s_(std::move(state)) {}

Service::~Service() {
  // First, so no commit writes to the pipe while it closes.
  if (s_->daemon != nullptr) s_->daemon->setStateObserver({});
  s_->stop.store(true);
  posix_compat::wakeNonblockingPipe(s_->wake[1]);
  if (s_->thread) ::pthread_join(*s_->thread, nullptr);
  s_->target.reset();
  s_->reaper.reset();
  if (s_->fleet_dir >= 0) ::close(s_->fleet_dir);
  ::close(s_->listener);
  if (::unlink(s_->path.c_str()) != 0 && errno != ENOENT) {
    log.warn("owner socket cleanup failed err={}", errorName(errno_error::fromErrno(errno_error::Family::open, errno)));
  }
  ::close(s_->wake[0]);
  ::close(s_->wake[1]);
}

#if defined(KEL_TEST_SEAMS)
std::uint64_t Service::epoch() const { return s_->epoch; }
#endif
const std::string& Service::path() const { return s_->path; }

// ---- fleet listing ----------------------------------------------------------

void Service::State::queueFleetReply(std::size_t c, std::uint8_t method, const std::string& json) {
  Connection& k = connections[c];
  KEL_ASSERT(k.output.empty());
  queueFrame(k, method, json, clock.monotonicMs());
  k.fleet_output = true;
}

Result<std::uint64_t> Service::State::queueFleetListing(std::size_t c, std::uint8_t method, std::uint64_t request_id) {
  auto q = KEL_TRY(fleet_hosts::listingReply(home, fleet_tracker, request_id));
  queueFleetReply(c, method, q.json);
  return q.counter;
}

Result<void> Service::State::fleetRequest(std::size_t c, std::uint8_t method, std::string_view payload) {
  auto request = fleet_hosts::decodeRequest(payload);
  if (!request) return fail(Error::InvalidOwnerRequest);
  std::size_t busy = 0;
  for (const Connection& k : connections) busy += k.fd >= 0 && (k.fleet_watch || k.fleet_output);
  if (busy >= fleet_hosts::kMaxFleetConnections) {
    queueFleetReply(c, method, fleet_hosts::errorReply(request->request_id, "FleetCapacity"));
    return {};
  }
  if (method == fleet_hosts::kMethodHosts) {
    (void)KEL_TRY(queueFleetListing(c, method, request->request_id));
    return {};
  }
  if (fleet_dir < 0) {
    std::string_view e = "DirWatchUnavailable";
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
      e = errorName(Error::SystemResources);
    } else if (home.size() < 4096 &&
               ::inotify_add_watch(fd, home.c_str(),
                                   IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_ONLYDIR) >= 0) {
      fleet_dir = fd;
    } else {
      ::close(fd);
    }
    if (fleet_dir < 0) {
      log.warn("host list watch unavailable err={}", e);
      queueFleetReply(c, method, fleet_hosts::errorReply(request->request_id, e));
      return {};
    }
  }
  const std::uint64_t counter = KEL_TRY(queueFleetListing(c, method, request->request_id));
  connections[c].fleet_watch = Connection::FleetWatch{request->request_id, counter};
  return {};
}

Result<void> Service::State::fleetCatchUp() {
  bool watching = false;
  for (const Connection& k : connections) watching = watching || (k.fd >= 0 && k.fleet_watch);
  if (!watching) return {};
  auto identity = host_config::observeIdentity(home);
  if (!identity) {
    log.warn("host list revision unreadable err={}", errorName(identity.error()));
    return {};
  }
  const std::uint64_t counter = fleet_tracker.observe(*identity);
  for (std::size_t c = 0; c < kConnections; ++c) {
    Connection& k = connections[c];
    if (k.fd < 0 || !k.output.empty() || !k.fleet_watch || k.fleet_watch->sent == counter) continue;
    k.fleet_watch->sent = KEL_TRY(queueFleetListing(c, fleet_hosts::kMethodWatch, k.fleet_watch->request_id));
  }
  return {};
}

// ---- the loop ---------------------------------------------------------------

Result<void> Service::State::turnDeadlines(std::optional<std::int64_t>& wait_until) {
  const std::int64_t now = clock.monotonicMs();
  if (daemon != nullptr) {
    accept_resume = daemon->acceptPausedUntil(now);
  } else if (accept_resume && now >= *accept_resume) {
    accept_resume.reset();
  }
  if (accept_resume) merge(wait_until, *accept_resume);
  for (std::size_t c = 0; c < kConnections; ++c) {
    Connection& k = connections[c];
    if (k.fd < 0) continue;
    std::optional<std::int64_t> due = k.write_deadline ? k.write_deadline : k.frame_deadline;
    if (!due) continue;
    if (*due <= now) {
      closeConnection(c);
    } else {
      merge(wait_until, *due);
    }
  }
  KEL_TRY_VOID(expirePending(wait_until));
  turnChecks(wait_until);
  for (std::size_t d = 0; d < kDestinations; ++d) {
#if defined(KEL_TEST_SEAMS)
    if (retirementHeldForTest(d, wait_until)) continue;
#endif
    KEL_TRY_VOID(complete(d));
    auto& slot = destinations[d];
    if (!slot || slot->work || !slot->idle) continue;
    if (*slot->idle > clock.monotonicMs()) {
      merge(wait_until, *slot->idle);
      continue;
    }
    const Request r = slot->context;
    auto deadline = io_ctx::MonotonicMs(clock.monotonicMs()).plus(r.context->budgets.master_exit_ms);
    KEL_TRY_VOID(startWork(d, Work::Kind::retire, r, deadline));
  }
  return {};
}

Result<void> Service::State::eventLoop() {
  std::vector<pollfd> fds;
  std::vector<std::size_t> keys;  // connection index per entry after the first three
  while (!stop.load()) {
    std::optional<std::int64_t> wait_until;
    KEL_TRY_VOID(turnDeadlines(wait_until));
    fds.clear();
    keys.clear();
    fds.push_back({listener, static_cast<short>(accept_resume ? 0 : POLLIN), 0});
    fds.push_back({wake[0], POLLIN, 0});
    fds.push_back({fleet_dir, POLLIN, 0});  // skipped by poll while negative
    for (std::size_t c = 0; c < kConnections; ++c) {
      const Connection& k = connections[c];
      if (k.fd < 0) continue;
      fds.push_back({k.fd, static_cast<short>(k.output.empty() ? POLLIN : POLLOUT), 0});
      keys.push_back(c);
    }
    const std::size_t connection_end = fds.size();
    if (target) {
      target->descriptors(fds);
      if (auto d = target->deadline()) merge(wait_until, *d);
    }
    int timeout = -1;
    if (wait_until) timeout = static_cast<int>(std::clamp<std::int64_t>(*wait_until - clock.monotonicMs(), 0, INT32_MAX));
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error::fromErrno(errno_error::Family::poll, errno));
    }
    if (fds[0].revents & POLLIN) KEL_TRY_VOID(accept());
    if (fds[1].revents & POLLIN) {
      char buf[256];
      while (::read(wake[0], buf, sizeof buf) > 0) {
      }
    }
    if (fds[2].revents & POLLIN) {
      char buf[4096];
      while (::read(fleet_dir, buf, sizeof buf) > 0) {
      }
    }
    for (std::size_t i = 3; i < connection_end; ++i) {
      const std::size_t c = keys[i - 3];
      if (connections[c].fd != fds[i].fd) continue;  // closed earlier in this turn
      const short ev = fds[i].revents;
      if (ev & (POLLERR | POLLNVAL)) {
        closeConnection(c);
      } else if (ev & POLLOUT) {
        flush(c);
      } else if (ev & (POLLIN | POLLHUP)) {
        readConnection(c);
      }
    }
    KEL_TRY_VOID(fleetCatchUp());
    if (target) target->turn(clock.monotonicMs());
  }
  return {};
}

void Service::State::shutdown() {
  for (std::size_t c = 0; c < kConnections; ++c) closeConnection(c);
  {
    // The retirements below ride masters whose creator this service
    // issued; its loop cannot answer for them any more.
    ssh_owner_client::markServiceStopping(home, epoch);
  }
  struct Unmark {
    State* s;
    ~Unmark() { ssh_owner_client::unmarkServiceStopping(s->home, s->epoch); }
  } unmark{this};
  for (auto& slot : destinations) {
    if (!slot) continue;
    if (slot->work) {
      if (slot->work->thread.joinable()) slot->work->thread.join();
      if (slot->work->gate_index && gates[*slot->work->gate_index]) gates[*slot->work->gate_index]->users -= 1;
      slot->work.reset();
    }
    auto deadline = io_ctx::MonotonicMs(clock.monotonicMs()).plus(slot->context.context->budgets.master_exit_ms);
    if (auto r = slot->owner->retire(*slot->context.context, deadline); !r) {
      log.warn("owner shutdown retirement failed err={}", errorName(r.error()));
    }
    slot.reset();
  }
  // Their masters are gone, so a look still running ends at once.
  checks.clear();
  creators.reset();
  for (auto& g : gates) {
    if (g) KEL_ASSERT(g->users == 0);
    g.reset();
  }
}

// ---- connections ------------------------------------------------------------

Result<void> Service::State::accept() {
  int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  const std::int64_t now = clock.monotonicMs();
  if (fd < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR) return {};
    if (errno == EBADF || errno == ENOTSOCK) return fail(errno_error::fromErrno(errno_error::Family::accept, errno));
    const Error e = errno_error::fromErrno(errno_error::Family::accept, errno);
    if (daemon != nullptr) {
      daemon->acceptFailed(now, e);
      accept_resume = daemon->acceptPausedUntil(now);
    } else {
      accept_resume = now + 1000;
      rpc_log.warn("SSH owner accept failed err={}; retrying in 1000 ms", errorName(e));
    }
    return {};
  }
  accept_resume.reset();
  if (daemon != nullptr) daemon->acceptSucceeded();
  // Only this account may lease, ride, pin or revoke its masters: another
  // uid's connection is dropped before a byte of it is read.
  auto uid = posix_compat::peerUid(fd);
  if (!uid || *uid != ::geteuid()) {
    ::close(fd);
    return {};
  }
  std::optional<std::size_t> slot;
  for (std::size_t c = 0; c < kConnections && !slot; ++c) {
    if (connections[c].fd < 0) slot = c;
  }
  if (!slot) slot = shedConnection(now);
  if (slot) {
    if (connections[*slot].fd >= 0) {
      shed_peers.gaveWay(connections[*slot].peer);
      closeConnection(*slot);
    }
    Connection& k = connections[*slot];
    k = Connection{};
    k.fd = fd;
    k.frame_deadline = now + kFrameDeadlineMs;
    k.accepted_ms = now;
    if (auto pid = posix_compat::peerPid(fd)) k.peer = *pid;
    // A client writes its request as it connects: read at once, its request
    // is handed on before the next connection can shed it.
    readConnection(*slot);
    return {};
  }
  static const std::string json = capacityJson();
  KEL_ASSERT(json.size() == 65);
  std::string frame;
  auto h = rpc_wire::encodeHeader(kInspect, static_cast<std::uint32_t>(json.size()));
  frame.append(reinterpret_cast<const char*>(h.data()), h.size());
  frame += json;
  (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(fd);
  return {};
}

// Clients that hold connections and come back whenever they are dropped
// must cost the others time, never their requests: a full table takes a
// place back by the table rule of every kel server (base/place_table.h),
// from a connection that waits for nothing the service owes it, one of a
// process already shed first (a verb may hold two connections, so their
// count says nothing; its process has not been shed). A connection is
// heard when accepted and whenever it had something to do. A connection
// with a request in hand, a reply to write, a lease or a fleet watch
// speaks and is never taken. No floor: a client writes its request as it
// connects, and it is read at once.
std::optional<std::size_t> Service::State::shedConnection(std::int64_t now_ms) const {
  std::array<bool, kConnections> leased{};
  for (const auto& u : uses) {
    if (u && !u->home && u->conn < kConnections) leased[u->conn] = true;
  }
  std::array<place_table::Place, kConnections> places{};
  std::array<std::size_t, kConnections> slot_of{};
  std::size_t held = 0;
  for (std::size_t c = 0; c < kConnections; ++c) {
    const Connection& k = connections[c];
    if (k.fd < 0) continue;
    const bool speaks = !k.output.empty() || k.pending || k.fleet_watch || leased[c];
    const std::int64_t heard = std::max(k.accepted_ms, k.active_ms.value_or(k.accepted_ms));
    slot_of[held] = c;
    places[held++] = place_table::Place{k.fd, speaks, heard, shed_peers.returned(k.peer)};
  }
  const auto room = place_table::admit(std::span(places.data(), held), held, kConnections, now_ms, 0);
  if (room.kind == place_table::Admission::Kind::evict) return slot_of[room.index];
  return std::nullopt;
}

void Service::State::closeConnection(std::size_t c) {
  Connection& k = connections[c];
  if (k.fd < 0) return;
  ::close(k.fd);
  k = Connection{};
  for (auto& u : uses) {
    if (u && u->conn == c) u.reset();
  }
  updateIdle();
}

void Service::State::flush(std::size_t c) {
  Connection& k = connections[c];
  ssize_t n = ::send(k.fd, k.output.data() + k.sent, k.output.size() - k.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return;
    closeConnection(c);
    return;
  }
  k.sent += static_cast<std::size_t>(n);
  if (k.sent == k.output.size()) {
    k.output.clear();
    k.output.shrink_to_fit();  // a fleet reply may have been large
    k.sent = 0;
    k.write_deadline.reset();
    k.fleet_output = false;
    k.active_ms = clock.monotonicMs();
  }
}

void Service::State::readConnection(std::size_t c) {
  if (auto r = readFrame(c); !r) {
    owner_refusals.note(fmt::format("SSH owner request closed cause={}", errorName(r.error())),
                        clock.monotonicMs());
    closeConnection(c);
  }
}

Result<void> Service::State::readFrame(std::size_t c) {
  Connection& k = connections[c];
  char buf[kFrameMax];
  const std::size_t room = kFrameMax - std::min(kFrameMax, k.input.size());
  ssize_t n = ::read(k.fd, buf, std::max<std::size_t>(room, 1));
  if (n == 0) {
    closeConnection(c);
    return {};
  }
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return {};
    if (errno == ECONNRESET) {
      closeConnection(c);
      return {};
    }
    return fail(Error::ConnectionFailed);
  }
  k.active_ms = clock.monotonicMs();
  if (!k.frame_deadline) k.frame_deadline = *k.active_ms + kFrameDeadlineMs;
  k.input.append(buf, static_cast<std::size_t>(n));
  if (k.input.size() < rpc_wire::kHeaderLen) return {};
  std::array<std::uint8_t, rpc_wire::kHeaderLen> hb;
  std::copy_n(reinterpret_cast<const std::uint8_t*>(k.input.data()), hb.size(), hb.begin());
  auto header = KEL_TRY(rpc_wire::parseHeader(hb));
  if (header.payload_len > ssh_owner_wire::kJsonMax) return fail(Error::MessageTooLarge);
  const std::size_t whole = rpc_wire::kHeaderLen + header.payload_len;
  if (k.input.size() < whole) return {};
  if (k.input.size() > whole || k.pending || !k.output.empty() || k.fleet_watch) {
    return fail(Error::OwnerRequestInFlight);
  }
  const std::uint8_t method = hb[4];
  if (method == fleet_hosts::kMethodHosts || method == fleet_hosts::kMethodWatch) {
    const std::string payload = k.input.substr(rpc_wire::kHeaderLen);
    k.input.clear();
    k.frame_deadline.reset();
    return fleetRequest(c, method, payload);
  }
  if (method == kHold) {
    const std::string payload = k.input.substr(rpc_wire::kHeaderLen);
    k.input.clear();
    k.frame_deadline.reset();
    return holdRequest(c, payload);
  }
  if (method == static_cast<std::uint8_t>(rpc_wire::MethodId::home_agent_target)) {
    if (!target) return fail(Error::OwnerUnsupported);
    const std::string json = target->control(std::string_view(k.input).substr(rpc_wire::kHeaderLen));
    if (json.size() > ssh_owner_wire::kJsonMax) return fail(Error::BufferTooSmall);
    k.input.clear();
    k.frame_deadline.reset();
    queueFrame(k, method, json, clock.monotonicMs());
    return {};
  }
  if (method == static_cast<std::uint8_t>(rpc_wire::MethodId::home_agent_source)) {
    std::optional<std::string> answered;
    if (target) answered = target->lifecycle(std::string_view(k.input).substr(rpc_wire::kHeaderLen));
    if (answered) {
      if (answered->size() > ssh_owner_wire::kJsonMax) return fail(Error::BufferTooSmall);
      k.input.clear();
      k.frame_deadline.reset();
      queueFrame(k, method, *answered, clock.monotonicMs());
      return {};
    }
    // This home keeps no source side.
    std::uint64_t id = 0;
    if (auto tree = strict_json::parseTree(std::string_view(k.input).substr(rpc_wire::kHeaderLen))) {
      if (const auto* rid = tree->root().find("request_id")) (void)strict_json::detail::integerFrom(rid->text, id);
    }
    std::string json = fmt::format(
        R"({{"version":1,"request_id":{},"outcome":{{"failed":"{}"}},"inspection":{{"unavailable":"{}"}}}})",
        id, errorName(Error::OwnerUnsupported), errorName(Error::OwnerUnsupported));
    k.input.clear();
    k.frame_deadline.reset();
    queueFrame(k, method, json, clock.monotonicMs());
    return {};
  }
  auto request = KEL_TRY(ssh_owner_wire::parseRequest(std::string_view(k.input).substr(rpc_wire::kHeaderLen)));
  k.input.clear();
  k.frame_deadline.reset();
  if (auto d = dispatch(c, method, request); !d) {
    // A file of the home in the way is named with its remedy.
    std::string told = d.error().sentence();
    if (told.empty()) {
      KEL_TRY_VOID(refuse(c, request.request_id, method, d.error().error));
    } else {
      // No ssh ran: the reply says so by its kind.
      Reply r = reply(request.request_id, Outcome::refused);
      r.error_name = std::string(errorName(d.error()));
      r.reason = std::move(told);
      r.failure_kind = ssh::FailureKind::local_file;
      KEL_TRY_VOID(send(c, r, method));
    }
  }
  return {};
}

Result<void> Service::State::send(std::size_t c, const Reply& r, std::uint8_t method) {
  Connection& k = connections[c];
  KEL_ASSERT(k.output.empty());
  std::string json = ssh_owner_wire::jsonStringify(r);
  if (json.size() > ssh_owner_wire::kJsonMax) return fail(Error::BufferTooSmall);
  queueFrame(k, method, json, clock.monotonicMs());
  k.pending.reset();
  return {};
}

Result<void> Service::State::refuse(std::size_t c, std::uint64_t id, std::uint8_t method, Error e,
                                    std::optional<std::string> reason) {
  Reply r = reply(id, Outcome::refused);
  r.error_name = std::string(errorName(e));
  r.reason = std::move(reason);
  return send(c, r, method);
}

// ---- dispatch ---------------------------------------------------------------

name_refusal::Refused<void> Service::State::dispatch(std::size_t c, std::uint8_t method, const Request& r) {
  if (r.retire_intent) {
    if (method != kDisconnect || r.context || r.binding_request) return fail(Error::InvalidOwnerRequest);
    return retireIntent(c, r);
  }
  if (r.binding_request) {
    if (method != kInspect || r.context || !r.hint_only) return fail(Error::InvalidOwnerRequest);
    return bindingLookup(c, r);
  }
  if (r.context) {
    KEL_TRY_VOID(ssh_owner_wire::validate(*r.context));
    if (r.context->identity_schema != std::optional<std::string>(std::string(ssh_owner_wire::kIdentitySchema)) ||
        !r.context->creator) {
      return fail(Error::OwnerUnsupported);
    }
    if (method != kDisconnect) {
      auto verified = creatorRegistry().verify(*r.context->creator, clock.monotonicMs());
      if (!verified) {
        if (verified.error() == Error::SshExecutableUnavailable) return fail(Error::SshExecutableChanged);
        return fail(verified.error());
      }
    }
  }
  switch (method) {
    case kAcquire: return acquire(c, r);
    case kRelease: return release(c, r);
    case kDisconnect: {
      if (!r.context) return fail(Error::InvalidOwnerRequest);
      return disconnectUntil(c, r, ssh_owner_wire::fromWall(r.context->deadline_ms));
    }
    case kInspect: return inspect(c, r);
    default: return fail(Error::InvalidOwnerMethod);
  }
}

name_refusal::Refused<void> Service::State::acquire(std::size_t c, const Request& r) {
  if (!r.context) return fail(Error::InvalidOwnerRequest);
  const auto& ctx = *r.context;
  const std::int64_t deadline = ssh_owner_wire::fromWall(ctx.deadline_ms);
  if (ctx.host.empty() || ctx.host.size() > 4096 || deadline <= clock.monotonicMs()) return fail(Error::AdmissionDeadline);
  if (r.recover) {
    if (r.lease || r.recover->epoch == 0) return fail(Error::InvalidOwnerRecovery);
    if (KEL_TRY(readBarrier(home, ctx.destination)) != r.recover->barrier) return fail(Error::OwnerDisconnected);
  } else if (!r.lease) {
    if (!r.expected) return fail(Error::InvalidOwnerRequest);
    if (r.expected->destination != ctx.destination) return fail(Error::OwnerDestinationChanged);
    if (r.expected->barrier != KEL_TRY(readBarrier(home, ctx.destination))) return fail(Error::OwnerDisconnected);
  }
  std::optional<Digest> fingerprint;
  if (ctx.inventory && ctx.creator) fingerprint = ssh::InventoryAuthority::fromContext(ctx).fingerprint();

  if (r.lease && !r.recover) {
    const Lease& L = *r.lease;
    auto u = findUse(c, L.epoch, L.id);
    if (!u) return fail(Error::OwnerDisconnected);
    Use& use = *uses[*u];
    const std::size_t d = use.dest;
    KEL_ASSERT(destinations[d].has_value());
    Destination& dest = *destinations[d];
    if (r.hint_only) {
      if (!matchesDestination(d, r)) return fail(Error::OwnerDestinationChanged);
      if (!ctx.record_host) return fail(Error::InvalidOwnerRequest);
      if (dest.work || dest.disconnecting) return fail(Error::OwnerDisconnectInProgress);
      if (!dest.instance) return fail(Error::MasterUnhealthy);
      KEL_TRY_VOID(dest.owner->registerHint(*ctx.record_host, *dest.instance));
      return send(c, reply(r.request_id, Outcome::unchanged), kAcquire);
    }
    if (use.pending_request || use.lease.generation != L.generation || use.lease.barrier != L.barrier ||
        dest.disconnecting) {
      return fail(Error::OwnerDisconnected);
    }
    if (!matchesDestination(d, r)) return fail(Error::OwnerDestinationChanged);
    // A held lease whose master is provably the one it was granted on is
    // renewed from the tables: nothing is spawned or probed.
    if (fingerprint && use.warm && use.warm->fingerprint == *fingerprint && use.lease.generation == dest.generation &&
        use.lease.barrier == dest.barrier && dest.instance == use.warm->instance && !dest.work &&
        dest.owner->verifyWarmInventory(use.warm->instance)) {
      Reply rep = reply(r.request_id, Outcome::changed);
      rep.acquired = ssh_owner_wire::Acquired{use.lease, *dest.instance, Reuse::ready};
      return send(c, rep, kAcquire);
    }
    use.warm.reset();
    connections[c].pending = Pending{Pending::Kind::acquire, d, r.request_id, use.lease.id, fingerprint, deadline};
    if (dest.work) return {};
    if (auto s = startWork(d, Work::Kind::acquire, r, io_ctx::MonotonicMs(deadline)); !s) {
      connections[c].pending.reset();
      return fail(s.error());
    }
    return {};
  }

  auto found = findDestination(ctx.destination);
  std::size_t d;
  if (found) {
    d = *found;
  } else {
    d = KEL_TRY(reserveDestination(r, generation + 1));
    generation += 1;
  }
  if (!matchesDestination(d, r)) return fail(Error::OwnerDestinationChanged);
  Destination& dest = *destinations[d];
  if (dest.disconnecting && !dest.work) {
    // A disconnect whose retirement failed keeps the destination for
    // another try. A client asking for it is that try, made now rather
    // than when the destination next falls idle: what stopped it (a file
    // in the way, since put back) then blocks no verb after it is gone.
    // The client hears the retirement's failure, or is told to ask again.
    const Request q = dest.context;
    const auto until = io_ctx::MonotonicMs(std::min(deadline, saturatingAdd(clock.monotonicMs(),
                                                                            q.context->budgets.master_exit_ms)));
    connections[c].pending = Pending{Pending::Kind::after_disconnect, d, r.request_id, 0, std::nullopt, deadline};
    if (auto s = startWork(d, Work::Kind::retire, q, until); !s) {
      connections[c].pending.reset();
      return fail(s.error());
    }
    return {};
  }
  if (dest.disconnecting) return fail(Error::OwnerDisconnectInProgress);
  const Lease lease = KEL_TRY(allocateUse(c, d, r.request_id));
  // Work that ends what this request came for is waited out, and the
  // client asks again: a retirement, or an acquisition cancelled because
  // nobody waited for it any more, whose cancelled probes say nothing of
  // the master.
  const bool after_retire =
      dest.work && (dest.work->kind == Work::Kind::retire || dest.work->cancel.load(std::memory_order_relaxed) != 0);
  connections[c].pending = Pending{after_retire ? Pending::Kind::after_retire : Pending::Kind::acquire, d, r.request_id,
                                   lease.id, fingerprint, deadline};
  if (!dest.work) {
    if (auto s = startWork(d, Work::Kind::acquire, r, io_ctx::MonotonicMs(deadline)); !s) {
      connections[c].pending.reset();
      cancelPendingUse(c, r.request_id);
      return fail(s.error());
    }
  }
  updateIdle();
  return {};
}

Result<void> Service::State::release(std::size_t c, const Request& r) {
  if (!r.lease) return fail(Error::InvalidOwnerRequest);
  if (auto u = findUse(c, r.lease->epoch, r.lease->id); u && uses[*u]->lease.generation == r.lease->generation) {
    uses[*u].reset();
  }
  updateIdle();
  return send(c, reply(r.request_id, Outcome::unchanged), kRelease);
}

name_refusal::Refused<void> Service::State::inspect(std::size_t c, const Request& r) {
  if (r.context && r.hint_only) return fail(Error::InvalidOwnerRequest);
  Reply rep = reply(r.request_id, Outcome::unchanged);
  rep.capability = r.hint_only ? 4 : 1;
  rep.owner_epoch = epoch;
  if (r.context) {
    if (auto d = findDestination(r.context->destination)) {
      rep.inspection = inspection(*d);
    } else {
      Inspection i;
      i.destination = r.context->destination;
      i.epoch = epoch;
      i.barrier = KEL_TRY(readBarrier(home, r.context->destination));
      rep.inspection = i;
    }
  }
  return send(c, rep, kInspect);
}

std::size_t Service::State::admittedCount() const {
  std::size_t n = 0;
  for (const auto& d : destinations) n += d.has_value();
  if (creators) n += creators->reserved();
  return n;
}

Result<void> Service::State::bindingLookup(std::size_t c, const Request& r) {
  const auto& b = *r.binding_request;
  const std::int64_t now = clock.monotonicMs();
  const std::int64_t deadline = ssh_owner_wire::fromWall(b.deadline_ms);
  if (deadline <= now) return fail(Error::AdmissionDeadline);
  auto& reg = creatorRegistry();
  reg.expire(now);
  Reply rep = reply(r.request_id, Outcome::unchanged);
  if (b.verify) {
    if (b.verify->token.intent != b.intent) return fail(Error::InvalidOwnerRequest);
    KEL_TRY_VOID(reg.verify(*b.verify, now));
    reg.hold(b.intent, deadline);
    rep.binding = *b.verify;
    return send(c, rep, kInspect);
  }
  bool known = false;
  for (const auto& e : reg.entries()) known = known || (e && e->binding.token.intent == b.intent);
  if (!known && admittedCount() >= kDestinations) return fail(Error::OwnerCapacity);
  rep.binding = KEL_TRY(reg.lookup(b.intent, b.proposed_path, deadline, now));
  return send(c, rep, kInspect);
}

name_refusal::Refused<void> Service::State::retireIntent(std::size_t c, const Request& r) {
  const std::int64_t deadline = ssh_owner_wire::fromWall(r.retire_intent->deadline_ms);
  if (deadline <= clock.monotonicMs()) return fail(Error::AdmissionDeadline);
  // A host's plain and forwarding masters share their creator intent: each
  // request retires one of them (the forwarding one first, whose agent
  // should leave the host first), and a later request the next.
  std::optional<std::size_t> match;
  for (std::size_t d = 0; d < kDestinations; ++d) {
    const auto& slot = destinations[d];
    if (!slot || !slot->context.context->creator) continue;
    if (slot->context.context->creator->token.intent != r.retire_intent->intent) continue;
    if (!match || (slot->context.context->forward_agent && !destinations[*match]->context.context->forward_agent)) {
      match = d;
    }
  }
  if (!match) {
    creatorRegistry().retireReservation(r.retire_intent->intent);
    return send(c, reply(r.request_id, Outcome::unchanged), kDisconnect);
  }
  Request q;
  q.request_id = r.request_id;
  q.context = destinations[*match]->context.context;
  q.context->deadline_ms = r.retire_intent->deadline_ms;
  q.expected = inspection(*match);
  return disconnectUntil(c, q, deadline);
}

namespace {

mux_transport::AgentContext agentContext(const ssh_owner_wire::Context& c) {
  using K = mux_transport::AgentContext::Kind;
  if (c.agent_disabled) return {K::disabled, {}};
  if (c.agent_socket) return {K::socket, *c.agent_socket};
  return {c.agent_without_socket_inherit ? K::unset : K::removed, {}};
}

}  // namespace

std::optional<std::string> Service::State::priorTransport(const Request& q) {
  // Every dial is bounded by 200 ms and all of them by 1,000 ms: a socket
  // left undialled is reported unconfirmed.
  const auto budget_end = io_ctx::MonotonicMs(clock.monotonicMs()).plus(1000);
  std::optional<std::size_t> prior;
  std::string prior_socket;
  mux_transport::State prior_state = mux_transport::State::absent;
  std::size_t counted = 0;
  for (std::size_t d = 0; d < kDestinations; ++d) {
    const auto& slot = destinations[d];
    if (!slot || slot->context.context->host != q.context->host) continue;
    // The host's forwarding master stands beside its plain one; neither is
    // a transport the other left behind.
    if (slot->context.context->forward_agent != q.context->forward_agent) continue;
    const std::string socket = slot->owner->diagnosticPath();
    mux_transport::State state = mux_transport::State::unconfirmed;
    const auto now = io_ctx::MonotonicMs(clock.monotonicMs());
    if (!now.reached(budget_end)) {
      auto dial = net_compat::dialUnixSocketTo(socket, io_ctx::MonotonicMs::min(now.plus(200), budget_end).value());
      if (dial) {
        state = mux_transport::State::live;
      } else if (dial.error() == Error::FileNotFound || dial.error() == Error::ConnectionRefused) {
        continue;
      }
    }
    ++counted;
    if (!prior && slot->digest != q.context->destination) {
      prior = d;
      prior_socket = socket;
      prior_state = state;
    }
  }
  if (!prior) return std::nullopt;
  const auto& theirs = *destinations[*prior]->context.context;
  const auto& ours = *q.context;
  mux_transport::Provenance o;
  o.ssh_config = theirs.ssh_config;
  o.agent = agentContext(theirs);
  o.path_differs = theirs.caller_path != ours.caller_path;
  o.caller_path = o.path_differs ? theirs.caller_path : std::nullopt;
  o.agent_differs = !o.agent.eql(agentContext(ours));
  o.multiple_live = counted >= 2;
  auto text = mux_transport::remainsText(ours.host, ours.host, prior_socket, prior_state, o);
  return text ? *text : mux_transport::fallbackRemedyText(prior_socket, ours.host);
}

name_refusal::Refused<void> Service::State::disconnectUntil(std::size_t c, const Request& q, std::int64_t deadline) {
  if (!q.context || !q.expected) return fail(Error::InvalidOwnerRequest);
  if (q.expected->epoch != epoch) return fail(Error::OwnerGenerationChanged);
  if (deadline <= clock.monotonicMs()) return fail(Error::AdmissionDeadline);
  if (auto guidance = priorTransport(q)) {
    return refuse(c, q.request_id, kDisconnect, Error::OwnerDestinationChanged, std::move(*guidance));
  }
  auto found = findDestination(q.context->destination);
  if (!found) {
    if (q.expected->generation != 0) return fail(Error::OwnerGenerationChanged);
    if (ssh::MasterOwner::holdsTransport(home, q.context->destination)) {
      found = KEL_TRY(reserveDestination(q, 0));
    } else {
      KEL_TRY(revoke(q.context->destination));
      if (q.context->creator) creatorRegistry().retireReservation(q.context->creator->token.intent);
      return send(c, reply(q.request_id, Outcome::unchanged), kDisconnect);
    }
  }
  const std::size_t d = *found;
  Destination& dest = *destinations[d];
  if (q.expected->generation != dest.generation) return fail(Error::OwnerGenerationChanged);
  if (dest.work && dest.work->kind == Work::Kind::acquire && !dest.retire_request) {
    dest.retire_request = q;
    dest.retire_deadline = io_ctx::MonotonicMs(deadline);
  }
  if (!dest.disconnecting) {
    dest.barrier = KEL_TRY(revoke(dest.digest));
    for (auto& u : uses) {
      if (u && u->dest == d) u.reset();
    }
    dest.disconnecting = true;
  }
  if (dest.work && dest.work->kind == Work::Kind::acquire) dest.work->cancel.exchange(1);
  connections[c].pending = Pending{Pending::Kind::disconnect, d, q.request_id, 0, std::nullopt, deadline};
  if (dest.work) return {};
  if (auto s = startWork(d, Work::Kind::retire, q, io_ctx::MonotonicMs(deadline)); !s) {
    connections[c].pending.reset();
    return fail(s.error());
  }
  return {};
}

name_refusal::Refused<std::uint64_t> Service::State::revoke(const Digest& digest) {
  const std::uint64_t current = KEL_TRY(readBarrier(home, digest));
  if (current == 0 && revocations >= kRevocationsMax) return fail(Error::OwnerCapacity);
  std::uint64_t value = 0;
  while (value == 0 || value == current) value = io_ctx::randomInt<std::uint64_t>();
  const std::string path = barrierPath(home, digest);
  std::uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  // A fresh file at a fresh name, synced and renamed over the barrier.
  if (auto w = private_file::writeOwnedAt(AT_FDCWD, path.c_str(),
                                         std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes), 0600,
                                         /*sync=*/true, barrierLeftBehind);
      !w) {
    return fail(name_refusal::replacing(path, w.error()));
  }
  if (current == 0) revocations += 1;
  int dir = ::open(home_dirs::kSshShared.at(home).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return value;
}

Result<void> Service::State::retainHomeUse(const HomeUse& use) {
  KEL_ASSERT(use.owner_epoch == epoch && use.slot < 64 && use.target_revision != 0);
  for (const auto& u : uses) {
    if (u && u->home && u->home->slot == use.slot && u->home->purpose == use.purpose) {
      if (*u->home == use) return {};
      return fail(Error::OwnerDisconnected);
    }
  }
  for (auto& u : uses) {
    if (u) continue;
    Use held;
    held.conn = kNoIndex;
    held.dest = kNoIndex;
    held.home = use;
    u = held;
    return {};
  }
  return fail(Error::OwnerCapacity);
}

void Service::State::releaseHomeUse(const HomeUse& use) {
  for (auto& u : uses) {
    if (u && u->home && *u->home == use) {
      u.reset();
      return;
    }
  }
  KEL_ASSERT(false);
}

// ---- shell holds ------------------------------------------------------------

namespace {

std::optional<std::string_view> stringMember(const strict_json::Value& object, std::string_view name,
                                             std::size_t max) {
  const strict_json::Value* v = object.find(name);
  if (!v || v->kind != strict_json::Value::Kind::String || v->text.empty() || v->text.size() > max) {
    return std::nullopt;
  }
  return v->text;
}

// The look at a home's live shells: its launcher's listing, the home
// quoted as every remote command quotes it, so that nothing else runs.
std::optional<std::string> holdCheckCommand(std::string_view shell_home) {
  if (!shell_home.starts_with('/') && !shell_home.starts_with("~/")) return std::nullopt;
  if (std::ranges::any_of(shell_home, [](char ch) { return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f; })) {
    return std::nullopt;
  }
  std::array<char, 4 * kHoldHomeMax + 8> buf{};
  auto w = shell_escape::remoteHomeWord(shell_home, buf);
  if (!w) return std::nullopt;
  return keld_launcher::backingIdsCommand(*w);
}

std::optional<Digest> digestFromHex(std::string_view text) {
  Digest d{};
  if (text.size() != 2 * d.size() || !hex::decode(text, d.data(), /*lowercase_only=*/true)) return std::nullopt;
  return d;
}

}  // namespace

Result<void> Service::State::holdRequest(std::size_t c, std::string_view payload) {
  auto tree = strict_json::parseTree(payload);
  if (!tree) return fail(Error::InvalidOwnerRequest);
  const strict_json::Value& root = tree->root();
  std::uint64_t id = 0;
  const strict_json::Value* rid = root.find("request_id");
  if (!rid || !strict_json::detail::integerFrom(rid->text, id) || root.count != 2) {
    return fail(Error::InvalidOwnerRequest);
  }
  if (const strict_json::Value* h = root.find("hold"); h && h->count == 3) {
    const auto destination = stringMember(*h, "destination", 64);
    const auto backing = stringMember(*h, "backing", 128);
    const auto shell_home = stringMember(*h, "home", kHoldHomeMax);
    const auto digest = destination ? digestFromHex(*destination) : std::nullopt;
    const auto check = shell_home ? holdCheckCommand(*shell_home) : std::nullopt;
    if (!digest || !backing || !shell_identity::parseSplitBackingId(*backing) || !check) {
      return refuse(c, id, kHold, Error::InvalidOwnerRequest);
    }
    // Only a standing master that forwards is held; the plain one keeps its
    // own idle.
    const auto d = findDestination(*digest);
    if (!d || !destinations[*d]->context.context->forward_agent || destinations[*d]->disconnecting ||
        !destinations[*d]->instance) {
      return refuse(c, id, kHold, Error::OwnerDestinationChanged);
    }
    const Destination& dest = *destinations[*d];
    const std::string& host = dest.context.context->host;
    if (std::ranges::none_of(known_homes, [&](const KnownHome& k) { return k.destination == *digest && k.check == *check; })) {
      return refuse(c, id, kHold, Error::RemoteHomeNotDeployed);
    }
    // A shell a listing lacked may have been started since (backing ids
    // count up, so a hold can be sent ahead for the next one): only the
    // next listing tells, and until then the hold is the first to go.
    const bool doubted = std::ranges::any_of(unlisted, [&](const Unlisted& u) {
      return u.destination == *digest && u.check == *check && u.backing == *backing;
    });
    auto held = std::ranges::find_if(
        holds, [&](const Hold& o) { return o.destination == *digest && o.backing == *backing; });
    if (held != holds.end()) {
      // The shell's agent now comes through this master. Sending the hold
      // again gives it no fresh looks: only a listing that names the shell
      // does.
      held->instance = *dest.instance;
      if (held->check != *check) {
        held->check = *check;
        held->failed_looks = 0;
        held->confirmed = false;
      }
    } else {
      // A hold that a look could not confirm gives its place to one a start
      // just made.
      if (!makeRoomForHold()) return refuse(c, id, kHold, Error::OwnerCapacity);
      holds.push_back(Hold{*digest, *dest.instance, host, std::string(*backing), *check, 0, false, doubted});
    }
    updateIdle();
    return send(c, reply(id, Outcome::unchanged), kHold);
  }
  if (const strict_json::Value* k = root.find("deployed_home"); k && k->count == 2) {
    const auto destination = stringMember(*k, "destination", 64);
    const auto shell_home = stringMember(*k, "home", kHoldHomeMax);
    const auto digest = destination ? digestFromHex(*destination) : std::nullopt;
    const auto check = shell_home ? holdCheckCommand(*shell_home) : std::nullopt;
    if (!digest || !check) return refuse(c, id, kHold, Error::InvalidOwnerRequest);
    rememberHome(*digest, *check);
    return send(c, reply(id, Outcome::unchanged), kHold);
  }
  if (const strict_json::Value* g = root.find("regain_hold"); g && g->count == 3) {
    const auto destination = stringMember(*g, "destination", 64);
    const auto shell = stringMember(*g, "shell", 128);
    const auto shell_home = stringMember(*g, "home", kHoldHomeMax);
    const auto digest = destination ? digestFromHex(*destination) : std::nullopt;
    const auto check = shell_home ? holdCheckCommand(*shell_home) : std::nullopt;
    if (!digest || !shell || !check) return refuse(c, id, kHold, Error::InvalidOwnerRequest);
    const auto was = std::ranges::find_if(lost, [&](const Lost& l) {
      return l.destination == *digest && l.check == *check &&
             (l.backing == *shell || (l.backing.starts_with(*shell) && l.backing[shell->size()] == '.'));
    });
    // Nothing lost: nothing to take again.
    if (was == lost.end()) return send(c, reply(id, Outcome::unchanged), kHold);
    const auto d = findDestination(*digest);
    if (!d || !destinations[*d]->context.context->forward_agent || destinations[*d]->disconnecting ||
        !destinations[*d]->instance) {
      return refuse(c, id, kHold, Error::OwnerDestinationChanged);
    }
    const Destination& dest = *destinations[*d];
    const bool held = std::ranges::any_of(holds, [&](const Hold& o) { return o.destination == *digest && o.backing == was->backing; });
    if (!held) {
      if (!makeRoomForHold()) return refuse(c, id, kHold, Error::OwnerCapacity);
      holds.push_back(Hold{*digest, *dest.instance, dest.context.context->host, was->backing, *check, 0, false, false});
    }
    Reply r = reply(id, Outcome::changed);
    r.reason = std::string(was->why);
    lost.erase(was);
    updateIdle();
    return send(c, r, kHold);
  }
  if (const strict_json::Value* r = root.find("release_hold"); r && r->count == 2) {
    const auto host = stringMember(*r, "host", 4096);
    const auto shell = stringMember(*r, "shell", 128);
    if (!host || !shell) return refuse(c, id, kHold, Error::InvalidOwnerRequest);
    const auto named = [&](const std::string& h, const std::string& backing) {
      return h == *host &&
             (backing == *shell || (backing.starts_with(*shell) && backing[shell->size()] == '.'));
    };
    std::erase_if(holds, [&](const Hold& o) { return named(o.host, o.backing); });
    std::erase_if(lost, [&](const Lost& l) { return named(l.host, l.backing); });
    updateIdle();
    return send(c, reply(id, Outcome::unchanged), kHold);
  }
  return refuse(c, id, kHold, Error::InvalidOwnerRequest);
}

std::size_t Service::State::countHolds(const Digest& digest) const {
  return static_cast<std::size_t>(std::ranges::count_if(holds, [&](const Hold& h) { return h.destination == digest; }));
}

void Service::State::dropHoldsNotOf(const Digest& digest, std::optional<Digest> instance) {
  const std::size_t dropped = std::erase_if(holds, [&](const Hold& h) {
    if (h.destination != digest || (instance && h.instance == *instance)) return false;
    rememberLost(h, kLostMaster);
    return true;
  });
  if (dropped > 0) log.info("shell holds of a gone master dropped count={}", dropped);
}

void Service::State::turnChecks(std::optional<std::int64_t>& wait_until) {
  for (auto it = checks.begin(); it != checks.end();) {
    if (!(*it)->done.load(std::memory_order_acquire)) {
      ++it;
      continue;
    }
    (*it)->thread.join();
    finishCheck(**it);
    it = checks.erase(it);
  }
  const std::int64_t now = clock.monotonicMs();
  for (std::size_t d = 0; d < kDestinations; ++d) {
    auto& slot = destinations[d];
    if (!slot) continue;
    const auto& ctx = *slot->context.context;
    const bool checking =
        std::ranges::any_of(checks, [&](const auto& k) { return k->destination == slot->digest; });
    // Only while nothing else rides it: a ridden master stays anyway.
    if (!ctx.forward_agent || !slot->instance || slot->work || slot->disconnecting || countUses(d) > 0 ||
        countHolds(slot->digest) == 0 || !ctx.creator) {
      slot->check_at.reset();
      continue;
    }
    if (checking) continue;
    if (!slot->check_at) slot->check_at = now + holdCheckMs();
    if (*slot->check_at > now) {
      merge(wait_until, *slot->check_at);
      continue;
    }
    slot->check_at.reset();
    auto check = std::make_unique<Check>();
    check->destination = slot->digest;
    // A session over the master alone: no configuration, no agent, no
    // terminal, and no connection of its own when the master is gone.
    check->argv = {ctx.creator->image.path, "-F", "/dev/null", "-S", slot->owner->diagnosticPath(),
                   "-o", "ControlMaster=no", "-o", "BatchMode=yes", "-o", "ConnectTimeout=5", "-a", "-x", "-T",
                   "-o", "ClearAllForwardings=yes", "kel-hold-check.invalid"};
    for (const Hold& h : holds) {
      if (h.destination == slot->digest && std::ranges::find(check->commands, h.check) == check->commands.end()) {
        check->commands.push_back(h.check);
      }
    }
    check->wake_fd = wake[1];
    auto started = thread_start::Thread::start([k = check.get()] { k->run(); }, kThreadStackBytes, kThreadGuardBytes);
    if (!started) {
      log.warn("shell hold check not started err={}", errorName(started.error()));
      slot->check_at = now + holdCheckMs();
      continue;
    }
    check->thread = std::move(*started);
    checks.push_back(std::move(check));
  }
}

void Service::State::rememberUnlisted(const Hold& h) {
  const auto same = [&](const Unlisted& u) {
    return u.destination == h.destination && u.check == h.check && u.backing == h.backing;
  };
  if (std::ranges::any_of(unlisted, same)) return;
  if (unlisted.size() >= kUnlistedMax) unlisted.pop_front();
  unlisted.push_back(Unlisted{h.destination, h.check, h.backing});
}

void Service::State::rememberLost(const Hold& h, std::string_view why) {
  std::erase_if(lost, [&](const Lost& l) { return l.destination == h.destination && l.backing == h.backing; });
  if (lost.size() >= kLostMax) lost.pop_front();
  lost.push_back(Lost{h.destination, h.host, h.check, h.backing, why});
}

bool Service::State::makeRoomForHold() {
  if (holds.size() < kUses) return true;
  auto stale = std::ranges::find_if(holds, [](const Hold& o) { return o.doubted; });
  if (stale == holds.end()) stale = std::ranges::max_element(holds, {}, &Hold::failed_looks);
  if (stale == holds.end() || (!stale->doubted && stale->failed_looks == 0)) return false;
  holds.erase(stale);
  return true;
}

void Service::State::rememberHome(const Digest& destination, const std::string& check) {
  std::erase_if(known_homes, [&](const KnownHome& k) { return k.destination == destination && k.check == check; });
  if (known_homes.size() >= kKnownHomesMax) known_homes.pop_front();
  known_homes.push_back(KnownHome{destination, check});
}

void Service::State::finishCheck(Check& check) {
  std::size_t dropped = 0;
  for (std::size_t i = 0; i < check.commands.size(); ++i) {
    const auto ours = [&](const Hold& h) { return h.destination == check.destination && h.check == check.commands[i]; };
    if (!check.listed[i]) {
      // A look that failed or ran out of time says nothing of the shell: a
      // host that missed one look keeps its shells' agent, and only one that
      // cannot be looked at so many times in a row loses it. Whether a hold
      // was ever confirmed changes nothing here.
      std::uint32_t failed = 0;
      for (Hold& h : holds) {
        if (!ours(h)) continue;
        h.failed_looks += 1;
        failed = std::max(failed, h.failed_looks);
      }
      log.info("shell hold look failed failed_looks={}", failed);
      const std::size_t unlooked = std::erase_if(holds, [&](const Hold& h) {
        if (!ours(h) || h.failed_looks < kHoldLooksMax) return false;
        rememberLost(h, kLostLooks);
        return true;
      });
      if (unlooked > 0) log.info("shell holds dropped count={} after {} failed looks", unlooked, kHoldLooksMax);
      continue;
    }
    const std::string_view listing = *check.listed[i];
    // The shells this home lists are no longer doubted; those it lacks
    // lost nothing an attach could take again.
    std::erase_if(unlisted, [&](const Unlisted& u) {
      return u.destination == check.destination && u.check == check.commands[i] && listsBacking(listing, u.backing);
    });
    std::erase_if(lost, [&](const Lost& l) {
      return l.destination == check.destination && l.check == check.commands[i] && !listsBacking(listing, l.backing);
    });
    dropped += std::erase_if(holds, [&](const Hold& h) {
      if (!ours(h) || listsBacking(listing, h.backing)) return false;
      rememberUnlisted(h);
      return true;
    });
    for (Hold& h : holds) {
      if (!ours(h)) continue;
      h.failed_looks = 0;
      h.confirmed = true;
      h.doubted = false;
    }
  }
  if (dropped > 0) log.info("shell holds dropped count={}", dropped);
  updateIdle();
}

std::optional<std::size_t> Service::State::findDestination(const Digest& digest) const {
  for (std::size_t d = 0; d < kDestinations; ++d) {
    if (destinations[d] && destinations[d]->digest == digest) return d;
  }
  return std::nullopt;
}

bool Service::State::matchesDestination(std::size_t d, const Request& r) const {
  const Destination& dest = *destinations[d];
  return r.context->destination == dest.digest && dest.context.context->host == r.context->host;
}

name_refusal::Refused<std::size_t> Service::State::reserveDestination(const Request& r, std::uint64_t gen) {
  if (!r.context) return fail(Error::InvalidOwnerRequest);
  auto& reg = creatorRegistry();
  reg.expire(clock.monotonicMs());
  std::size_t count = admittedCount();
  if (r.context->creator && reg.isReserved(r.context->creator->token.intent)) count -= 1;
  if (count >= kDestinations) return fail(Error::OwnerCapacity);
  std::optional<std::size_t> free;
  for (std::size_t d = 0; d < kDestinations && !free; ++d) {
    if (!destinations[d]) free = d;
  }
  if (!free) return fail(Error::OwnerCapacity);
  const std::uint64_t barrier = KEL_TRY(readBarrier(home, r.context->destination));
  if (r.context->creator) KEL_TRY_VOID(reg.commit(*r.context->creator, clock.monotonicMs()));
  Destination dest;
  dest.context = r;
  dest.owner = std::make_unique<ssh::MasterOwner>(home, *r.context);
  dest.generation = gen;
  dest.barrier = barrier;
  dest.digest = r.context->destination;
  destinations[*free] = std::move(dest);
  return *free;
}

void Service::State::removeDestination(std::size_t d) {
  KEL_ASSERT(destinations[d] && !destinations[d]->work);
  std::optional<ssh_executable::Token> token;
  if (destinations[d]->context.context->creator) token = destinations[d]->context.context->creator->token;
  // A disconnected or retired master leaves no shell held.
  dropHoldsNotOf(destinations[d]->digest, std::nullopt);
  destinations[d].reset();
  if (!token || !creators) return;
  for (const auto& other : destinations) {
    if (other && other->context.context->creator && other->context.context->creator->token == *token) return;
  }
  creators->retire(*token);
}

Result<Lease> Service::State::allocateUse(std::size_t c, std::size_t d, std::uint64_t request_id) {
  for (auto& u : uses) {
    if (u) continue;
    lease_serial += 1;
    Use use;
    use.conn = c;
    use.dest = d;
    use.lease = Lease{epoch, destinations[d]->generation, lease_serial, destinations[d]->barrier};
    use.pending_request = request_id;
    u = use;
    return use.lease;
  }
  return fail(Error::OwnerCapacity);
}

std::optional<std::size_t> Service::State::findUse(std::size_t c, std::uint64_t e, std::uint64_t id) const {
  if (e != epoch) return std::nullopt;
  for (std::size_t i = 0; i < kUses; ++i) {
    if (uses[i] && uses[i]->conn == c && uses[i]->lease.id == id) return i;
  }
  return std::nullopt;
}

std::uint32_t Service::State::countUses(std::size_t d) const {
  std::uint32_t n = 0;
  for (const auto& u : uses) n += u && u->dest == d;
  return n;
}

Inspection Service::State::inspection(std::size_t d) const {
  const Destination& dest = *destinations[d];
  Inspection i;
  i.destination = dest.digest;
  i.epoch = epoch;
  i.barrier = dest.barrier;
  i.generation = dest.generation;
  if (dest.disconnecting) {
    i.phase = Phase::retiring;
  } else if (dest.work) {
    i.phase = dest.work->kind == Work::Kind::acquire ? Phase::establishing : Phase::retiring;
  } else {
    i.phase = dest.instance ? Phase::ready : Phase::absent;
  }
  i.active_uses = countUses(d);
  i.idle_deadline_ms = dest.idle;
  return i;
}

Result<std::size_t> Service::State::gateFor(const ssh_owner_wire::Context& ctx) {
  sha256::Hasher h;
  if (ctx.agent_socket) h.update(ctx.agent_socket->data(), ctx.agent_socket->size());
  for (std::uint32_t v : {ctx.budgets.agent_warm_ms, ctx.budgets.auth_backstop_ms}) {
    std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                         static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
    h.update(b, 4);
  }
  const Digest key = h.finish();
  for (std::size_t g = 0; g < kGates; ++g) {
    if (gates[g] && gates[g]->key == key) {
      gates[g]->users += 1;
      return g;
    }
  }
  std::optional<std::size_t> slot;
  for (std::size_t g = 0; g < kGates && !slot; ++g) {
    if (!gates[g]) slot = g;
  }
  for (std::size_t g = 0; g < kGates && !slot; ++g) {
    if (gates[g]->users == 0) slot = g;
  }
  if (!slot) return fail(Error::OwnerCapacity);
  // A gate of the client's agent and budgets; its files coordinate with
  // every other process of the user that uses that agent.
  agent_gate::Options options;
  options.launch = ssh_launch::gateInterface();
  options.selected_agent = ctx.agent_disabled ? std::optional<std::string>() : ctx.agent_socket;
  if (ctx.budgets.agent_warm_ms >= 1000) options.warm_ms = ctx.budgets.agent_warm_ms;
  if (ctx.budgets.auth_backstop_ms >= 5000) options.backstop_ms = ctx.budgets.auth_backstop_ms;
  auto gate = KEL_TRY(agent_gate::AgentGate::initWithOptions(std::move(options)));
  gates[*slot] = Gate{std::move(gate), 1, key};
  return *slot;
}

Result<void> Service::State::startWork(std::size_t d, Work::Kind kind, const Request& r,
                                       io_ctx::MonotonicMs deadline) {
  Destination& dest = *destinations[d];
  KEL_ASSERT(!dest.work);
  auto work = std::make_unique<Work>();
  work->request = r;
  work->owner = dest.owner.get();
  work->deadline = deadline;
  work->kind = kind;
  work->wake_fd = wake[1];
  work->clock = &clock;
  if (kind == Work::Kind::acquire) {
    KEL_ASSERT(r.context.has_value());
    const std::size_t g = KEL_TRY(gateFor(*r.context));
    work->gate_index = g;
    work->gate = gates[g]->gate.get();
  }
  auto started = thread_start::Thread::start([w = work.get()] { w->run(); }, kThreadStackBytes, kThreadGuardBytes);
  if (!started) {
    if (work->gate_index) gates[*work->gate_index]->users -= 1;
    return fail(started.error());
  }
  work->thread = std::move(*started);
  dest.work = std::move(work);
  updateIdle();
  return {};
}

// ---- completion -------------------------------------------------------------

void Service::State::updateIdle() {
  const std::int64_t now = clock.monotonicMs();
  for (std::size_t d = 0; d < kDestinations; ++d) {
    auto& slot = destinations[d];
    if (!slot) continue;
    const std::uint32_t n = countUses(d);
    if (n > 0 || slot->work || countHolds(slot->digest) > 0) {
      slot->idle.reset();
    } else if (!slot->idle) {
      slot->idle = now + (slot->context.context->forward_agent ? forwardingIdleMs() : idleMs());
    }
    // Nobody waits for that master any more.
    if (n == 0 && slot->work && slot->work->kind == Work::Kind::acquire) slot->work->cancel.exchange(1);
  }
}

void Service::State::cancelPendingUse(std::size_t c, std::uint64_t request_id) {
  for (auto& u : uses) {
    if (u && u->conn == c && u->pending_request == request_id) u.reset();
  }
  updateIdle();
}

Result<void> Service::State::expirePending(std::optional<std::int64_t>& wait_until) {
  const std::int64_t now = clock.monotonicMs();
  for (std::size_t c = 0; c < kConnections; ++c) {
    Connection& k = connections[c];
    if (k.fd < 0 || !k.pending) continue;
    Pending& p = *k.pending;
    if (p.kind != Pending::Kind::cancelling) {
      if (now < p.deadline) {
        merge(wait_until, p.deadline);
        continue;
      }
      cancelPendingUse(c, p.request_id);
      const auto& dest = destinations[p.dest];
      if (p.kind == Pending::Kind::acquire && dest && countUses(p.dest) == 0 && dest->work &&
          dest->work->kind == Work::Kind::acquire) {
        p.kind = Pending::Kind::cancelling;
        p.deadline = saturatingAdd(p.deadline, 500);
      }
    }
    if (p.kind == Pending::Kind::cancelling && now < p.deadline) {
      merge(wait_until, p.deadline);
      continue;
    }
    const std::uint8_t method = p.kind == Pending::Kind::disconnect ? kDisconnect : kAcquire;
    KEL_TRY_VOID(refuse(c, p.request_id, method, Error::AdmissionDeadline));
  }
  return {};
}

bool Service::State::neverEstablished(std::size_t d) const {
  const Destination& dest = *destinations[d];
  return !dest.instance && !dest.work && countUses(d) == 0 && !ssh::MasterOwner::holdsTransport(home, dest.digest);
}

#if defined(KEL_TEST_SEAMS)
bool Service::State::retirementHeldForTest(std::size_t d, std::optional<std::int64_t>& wait_until) {
  auto& slot = destinations[d];
  auto& until = retirement_held_until[d];
  if (!slot || !slot->work || slot->work->kind != Work::Kind::retire ||
      !slot->work->done.load(std::memory_order_acquire)) {
    until.reset();
    return false;
  }
  const auto hold = retirementHoldMs();
  if (!hold) return false;
  for (const Connection& k : connections) {
    if (k.fd >= 0 && k.pending && k.pending->dest == d && k.pending->kind == Pending::Kind::after_retire) {
      until.reset();
      return false;
    }
  }
  const std::int64_t now = clock.monotonicMs();
  if (!until) until = now + *hold;
  if (now >= *until) {
    until.reset();
    return false;
  }
  merge(wait_until, *until);
  return true;
}
#endif

Result<void> Service::State::complete(std::size_t d) {
  auto& slot = destinations[d];
  if (!slot || !slot->work || !slot->work->done.load(std::memory_order_acquire)) return {};
  std::unique_ptr<Work> work = std::move(slot->work);
  work->thread.join();
  if (work->gate_index && gates[*work->gate_index]) gates[*work->gate_index]->users -= 1;
  Destination& dest = *slot;
  const std::optional<Error> err = work->error;
  std::optional<Digest> authority;
  if (work->acquired) {
    if (dest.instance && *dest.instance != work->acquired->instance) {
      generation += 1;
      dest.generation = generation;
    }
    // The shells held for an earlier master lost their agent with it.
    dropHoldsNotOf(dest.digest, work->acquired->instance);
    dest.instance = work->acquired->instance;
    dest.reuse = work->acquired->reuse;
    authority = work->acquired->authority;
  }
  const bool retirement = work->kind == Work::Kind::retire;
  for (std::size_t c = 0; c < kConnections; ++c) {
    Connection& k = connections[c];
    if (k.fd < 0 || !k.pending || k.pending->dest != d) continue;
    const Pending p = *k.pending;
    const std::uint8_t m = p.method();
    if (p.kind == Pending::Kind::cancelling) {
      KEL_TRY_VOID(refuse(c, p.request_id, kAcquire, Error::AdmissionDeadline));
      continue;
    }
    if (p.kind == Pending::Kind::disconnect && !retirement) continue;
    if (p.kind == Pending::Kind::after_retire) {
      // The client is to ask again now that the work it waited out is
      // over, whatever that work came to (a retirement that failed keeps
      // the destination for the next try). Its use stands until this
      // answer, so a connection that still has it hears of a changed
      // generation, which a client without a lease asks again for; only a
      // connection whose use went meanwhile hears it was disconnected.
      // Looked at after the use was cancelled, every such client heard
      // "disconnected" and failed.
      bool held = false;
      for (const auto& u : uses) held = held || (u && u->conn == c && u->lease.id == p.lease_id);
      cancelPendingUse(c, p.request_id);
      KEL_TRY_VOID(refuse(c, p.request_id, m, held ? Error::OwnerGenerationChanged : Error::OwnerDisconnected));
      continue;
    }
    if (p.kind == Pending::Kind::after_disconnect && !err) {
      // The destination is gone with its retirement: asked again, the
      // client gets a master of its own.
      KEL_TRY_VOID(refuse(c, p.request_id, m, Error::OwnerGenerationChanged));
      continue;
    }
    if (err) {
      if (p.kind != Pending::Kind::disconnect) cancelPendingUse(c, p.request_id);
      Reply r = reply(p.request_id, Outcome::failed);
      r.error_name = std::string(errorName(*err));
      if (!work->reason.empty()) r.reason = work->reason;
      r.failure_kind = work->failure_kind;
      KEL_TRY_VOID(send(c, r, m));
      continue;
    }
    switch (p.kind) {
      case Pending::Kind::acquire: {
        std::optional<std::size_t> u;
        for (std::size_t i = 0; i < kUses && !u; ++i) {
          if (uses[i] && uses[i]->conn == c && uses[i]->lease.id == p.lease_id) u = i;
        }
        if (!u || !dest.instance) {
          KEL_TRY_VOID(refuse(c, p.request_id, m, Error::OwnerDisconnected));
          break;
        }
        Use& use = *uses[*u];
        use.lease.generation = dest.generation;
        use.pending_request.reset();
        use.warm.reset();
        if (p.fingerprint && authority && *p.fingerprint == *authority) use.warm = WarmProof{*dest.instance, *authority};
        Reply r = reply(p.request_id, Outcome::changed);
        r.acquired = ssh_owner_wire::Acquired{use.lease, *dest.instance, dest.reuse};
        KEL_TRY_VOID(send(c, r, kAcquire));
        break;
      }
      case Pending::Kind::after_retire: break;  // answered above
      case Pending::Kind::after_disconnect: break;
      case Pending::Kind::disconnect: KEL_TRY_VOID(send(c, reply(p.request_id, Outcome::changed), kDisconnect)); break;
      case Pending::Kind::cancelling: break;
    }
  }
  if (dest.disconnecting && !retirement) {
    KEL_ASSERT(dest.retire_request && dest.retire_deadline);
    const Request q = *dest.retire_request;
    const auto deadline = *dest.retire_deadline;
    dest.retire_request.reset();
    dest.retire_deadline.reset();
    KEL_TRY_VOID(startWork(d, Work::Kind::retire, q, deadline));
  } else if ((dest.disconnecting || retirement) && !err) {
    removeDestination(d);
  } else if (!retirement && err && neverEstablished(d)) {
    removeDestination(d);
  }
  updateIdle();
  if (retirement && err && destinations[d]) {
    destinations[d]->idle = clock.monotonicMs() + idleMs();
    log.warn("retirement retained for retry err={}", errorName(*err));
  }
  return {};
}

}  // namespace kel::ssh_master_owner
