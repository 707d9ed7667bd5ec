// The daemon process: from the exec of `_daemon-continue-v1` to its exit.
// Start order on a claimed home: birth record, inherited environment dropped,
// build order recorded, schema authority settled, state store claimed, epoch
// reconciled, kel.pid published, SIGTERM self-pipe, RPC server, watch hub,
// SSH owner service, serve; teardown in reverse.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "agent_gate/agent_selection.h"
#include "base/assert.h"
#include "base/build_hash.h"
#include "base/env_vars.h"
#include "base/io_ctx.h"
#include "base/keld_launcher.h"
#include "base/log.h"
#include "base/text_sanitize.h"
#include "base/posix_compat.h"
#include "base/test_seams.h"
#include "base/thread_start.h"
#include "daemon/daemon.h"
#include "daemon/daemon_build_order.h"
#include "daemon/daemon_exec.h"
#include "daemon/daemon_internal.h"
#include "daemon/daemon_lines.h"
#include "daemon/daemon_state.h"
#include "daemon/rpc_server.h"
#include "daemon/snapshot_reaper.h"
#include "daemon_ssh/ssh_master_owner.h"
#include "session_host/release_authority.h"
#include "state/epoch.h"
#include "state/owned_files.h"
#include "state/pid_registration.h"
#include "state/process_identity.h"
#include "state/session_liveness.h"
#include "state/session_state.h"

namespace kel::daemon {
namespace {


constexpr auto log = log::scoped("daemon");

// ---- the termination wake ----
std::atomic<int> termination_write_fd{-1};

extern "C" void terminationHandler(int) {
  int saved = errno;
  int fd = termination_write_fd.load();
  if (fd >= 0) {
    char s = 's';
    [[maybe_unused]] ssize_t n = ::write(fd, &s, 1);
  }
  errno = saved;
}

struct TerminationWake {
  struct sigaction prior {};
  int read_fd = -1;
  int write_fd = -1;

  static Result<TerminationWake> init() {
    auto pipe = KEL_TRY(posix_compat::pipeAboveStdio());
    TerminationWake w;
    w.read_fd = pipe.read;
    w.write_fd = pipe.write;
    if (!posix_compat::setNonblocking(w.read_fd) || !posix_compat::setNonblocking(w.write_fd)) {
      ::close(w.read_fd);
      ::close(w.write_fd);
      return fail(Error::DescriptorFlagsFailed);
    }
    int previous = termination_write_fd.exchange(w.write_fd);
    KEL_ASSERT(previous == -1);
    struct sigaction sa {};
    sa.sa_handler = terminationHandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, &w.prior);
    return w;
  }
  void deinit() {
    ::sigaction(SIGTERM, &prior, nullptr);
    termination_write_fd.store(-1);
    ::close(read_fd);
    ::close(write_fd);
  }
};

// ---- the tenure and maintenance thread ----
class TenureWatch {
 public:
  explicit TenureWatch(rpc_server::RpcServer& server) : server_(server), reaper_(server.home()) {
    // The sweeps and the reaper's scan run deep call chains: the thread gets
    // the daemon's thread stack. Without it the daemon still serves.
    auto started = thread_start::start(
        16u << 20, 4096,
        [](void* self) -> void* {
          static_cast<TenureWatch*>(self)->run();
          return nullptr;
        },
        this);
    if (started) {
      thread_ = *started;
      // Named for whoever reads the daemon's threads (an idle daemon's wakes).
      ::pthread_setname_np(*thread_, "kel maintain");
    } else {
      log::scoped("libkel").warn("socket tenure watch not started err={} (#284)", errorName(started.error()));
    }
  }
  ~TenureWatch() {
    if (!thread_) return;
    {
      std::lock_guard<std::mutex> g(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    ::pthread_join(*thread_, nullptr);
  }
  TenureWatch(const TenureWatch&) = delete;
  TenureWatch& operator=(const TenureWatch&) = delete;

 private:
  // Seconds between two maintenance sweeps (which also find a displaced
  // socket); a test build may shorten them.
  static int sweepTicks() {
#if defined(KEL_TEST_SEAMS)
    if (auto v = env_vars::getTestSeamNumber(env_vars::TestSeam::daemon_sweep_s, 1, 29)) return static_cast<int>(*v);
#endif
    return 30;
  }
  void run() {
    const int ticks = sweepTicks();
    int tick = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> g(mu_);
        if (!stopping_) cv_.wait_for(g, std::chrono::seconds(1));
        if (stopping_) return;
      }
      foldDeaths();
      reapSnapshots();
      if (tick < ticks - 1) {
        ++tick;
        continue;
      }
      tick = 0;
      sweep();
    }
  }
  // Journaled deaths reach the events journal and become slot removals (and
  // drop their attention); a hub that went away is started again.
  void foldDeaths() {
    server_.reconcileJournaledDeaths();
    server_.maintainLocalWatchHub();
  }
  // A moved events cleanup cursor means shells were cleaned up: their
  // snapshot endpoints may be abandoned, so a scan is requested.
  void reapSnapshots() {
    if (auto cursor = epoch::readCleanupCursor(server_.home()); cursor && *cursor && *cursor != cleanup_cursor_) {
      reaper_.request();
      cleanup_cursor_ = *cursor;
    }
    reaper_.step();
  }
  void sweep() {
    const std::string& home = server_.home();
    session_liveness::ProbeConfig probe;
    if (auto swept = session_liveness::sweepUnmaterializedReservations(
            home, probe, session_liveness::ReservationSweep::tick, io_ctx::systemClock().wallMs());
        !swept) {
      log::default_log.warn("abandoned reservation sweep deferred err={}", errorName(swept.error()));
    }
    if (auto reaped = session_liveness::reapLingeringTasks(home, probe, server_.workloadReceipts()); !reaped) {
      log::default_log.warn("lingering task reap deferred err={}", errorName(reaped.error()));
    }
    constexpr auto rpc_log = log::scoped("rpc");
    rpc_log.info("maintenance_sweep count={}", ++sweeps_);
    if (server_.socketTenure() == rpc_server::SocketTenure::displaced) {
      rpc_log.err("retiring: {} is no longer this daemon's socket, so nothing can reach it (#284)",
                  text_sanitize::escapeControlsForLog(server_.socketPath()));
      ::_exit(0);
    }
    auto store = release_authority::TransferStore::open(home, release_authority::TransferStore::OpenMode::existing);
    if (!store) {
      if (store.error() != Error::FileNotFound) {
        log::scoped("release_authority").warn("release transfer cleanup deferred err={}", errorName(store.error()));
      }
      return;
    }
    if (auto cleaned = store->sweep(io_ctx::systemClock().wallMs()); !cleaned) {
      log::scoped("release_authority").warn("release transfer cleanup deferred err={}", errorName(cleaned.error()));
    }
  }

  rpc_server::RpcServer& server_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::uint64_t sweeps_ = 0;
  snapshot_reaper::Reaper reaper_;
  std::optional<std::uint64_t> cleanup_cursor_;
  std::optional<pthread_t> thread_;
};

Result<void> dropInheritedEnvironment() {
  using env_vars::Var;
  using env_vars::name;
  std::optional<std::string> agent;
  if (auto a = env_vars::get(Var::KEL_AGENT)) agent = std::string(*a);
  // The direnv and BASH_ENV names are only ever removed here, never read.
  std::string_view names[] = {name(Var::KEL_BINARY_PATH), name(Var::KEL_SSH_CONFIG), "DIRENV_DIR", "DIRENV_DIFF",
                              "DIRENV_WATCHES",           "DIRENV_FILE",             "BASH_ENV"};
  KEL_TRY_VOID(io_ctx::dropEnvironNames(names));
  KEL_TRY_VOID(agent_selection::dropInheritedForDaemon());
  const std::string_view agent_names[] = {name(Var::KEL_AGENT)};
  KEL_TRY_VOID(io_ctx::dropEnvironNames(agent_names));
  constexpr auto agent_log = log::scoped("agent_socket");
  if (agent) {
    if (*agent == "none") agent_log.info("inherited KEL_AGENT=none dropped at daemon start; agent posture comes from each client");
    else agent_log.info("inherited KEL_AGENT dropped at daemon start");
  }
  return {};
}

// The hub runs this daemon's own verified image: the supervisor gets its own
// descriptor of it, so a replaced executable file never starts a foreign hub.
name_refusal::Refused<void> startLocalWatchHub(rpc_server::RpcServer& server, const build_hash::CurrentImage& image,
                                bool only_if_absent) {
  const int fd = ::fcntl(image.file().handle(), F_DUPFD_CLOEXEC, 3);
  if (fd >= 0) server.watchHub().useImage({fs_compat::File(fd), image.identity(), image.digest()});
  return only_if_absent ? server.startLocalWatchHubIfAbsent() : server.startLocalWatchHub();
}

Result<void> removePidFile(std::string_view home) {
  pid_registration::retire(home, "kel.pid", static_cast<std::int32_t>(::getpid()));
  return {};
}

constexpr std::string_view kHomeOwnerText =
    "A daemon started by this machine's own Kel has owned this home.\n"
    "A session deployed from another machine reads it but never upgrades\n"
    "its state schema, so this machine's own Kel keeps reading it too\n"
    "(REQ-QVT-110). Deleting this file makes a remote deploy the migrator.\n";

Result<void> writeHomeOwner(std::string_view home) {
  std::string path = std::string(home) + "/home-owner";
  if (auto w = owned_files::writeReplacing(path, kHomeOwnerText); !w) {
    return fail(w.error() == Error::AccessDenied || w.error() == Error::IsDir ? Error::AccessDenied : w.error().error);
  }
  return {};
}

std::string fatalStartupLine(const name_refusal::Refusal& r) {
  std::string line = "FATAL startup err=" + std::string(errorName(r.error));
  if (!r.detail.empty()) {
    line += " " + r.detail;
  } else if (std::string named = r.sentence(); !named.empty()) {
    line += " " + named;
  }
  // The fields close the line, for the starter to word the refusal itself.
  return name_refusal::withFields(std::move(line), r);
}

// Reads, repairs, upgrades and merges libkel-sessions.json and
// keld-state.json before the state store is claimed.
// A refused document leaves its sentence (the file and what is wrong with
// it) in `refusal`.
name_refusal::Refused<void> settleStateDocuments(const std::string& home, SchemaAuthority authority,
                                                 std::string& refusal) {
  KEL_TRY_VOID(session_state::refuseUnreadableDaemonDoc(home, &refusal));
  if (auto bytes = KEL_TRY(session_state::readDocRefusing(home, session_state::kClientDocName, &refusal))) {
    auto parsed = session_state::parseClientRegistryRead(*bytes, session_state::ParseDiagnostics::emit,
                                                         session_state::ParseDiagnostics::emit);
    if (!parsed) {
      Error e = parsed.error();
      if (e == Error::OutOfMemory) return fail(e);
      auto version = session_state::peekSchemaVersion(*bytes);
      bool damaged = e == Error::SyntaxError || e == Error::UnexpectedEndOfInput || e == Error::StateRootNotObject;
      std::string path = home + "/libkel-sessions.json";
      if (damaged && version && *version >= 4) {
        // A current-schema registry that no longer parses holds no shells
        // this build could recover: it is kept aside and started afresh.
        auto guard = KEL_TRY(session_state::acquireClientRegistryLock(home));
        log::scoped("session_state").warn("host registry at {} is not readable JSON ({}); backing up and starting fresh",
                                          text_sanitize::escapeControlsForLog(path), errorName(e));
        KEL_TRY_VOID(session_state::backupCorruptState(home, "libkel-sessions.json", path));
      } else {
        session_state::logStateRefusal(path, *bytes, e);
        refusal = session_state::stateRefusalSentence(path, *bytes, e);
        return fail(e);
      }
    }
  }
  auto verdict = KEL_TRY(schemaVerdict(home, authority));
  if (verdict.kind == SchemaVerdict::Kind::refuse) return fail(Error::ForeignHomeSchemaUpgrade);
  if (verdict.kind == SchemaVerdict::Kind::nothing_to_do) return {};
  auto version = KEL_TRY(session_state::onDiskSchemaVersion(home));
  if (version && *version <= 4) KEL_TRY_VOID(session_state::upgradeHomeSchema(home, io_ctx::systemClock().wallMs() / 1000));
  if (authority == SchemaAuthority::owner) {
    if (auto w = writeHomeOwner(home); !w) logDaemonLine("home-owner marker not written err=" + std::string(errorName(w.error())));
  }
  return {};
}

// The daemon's share of the SSH owner service: the RPC server's accept
// back-off and the store's one state observer.
class OwnerDaemonSide final : public ssh_master_owner::DaemonSide {
 public:
  explicit OwnerDaemonSide(daemon_state::Store& store) : store_(store) {}
  void acceptFailed(std::int64_t now_ms, Error e) override { backoff_.fail(now_ms, "SSH owner accept", e); }
  void acceptSucceeded() override { backoff_.reset(); }
  std::optional<std::int64_t> acceptPausedUntil(std::int64_t now_ms) override {
    if (backoff_.resume_at_ms && now_ms >= *backoff_.resume_at_ms) backoff_.resume_at_ms.reset();
    return backoff_.resume_at_ms;
  }
  void setStateObserver(std::function<void()> changed) override {
    if (changed) store_.setStateObserver(daemon_state::StateObserver{std::move(changed)});
    else store_.setStateObserver(std::nullopt);
  }

 private:
  daemon_state::Store& store_;
  rpc_server::AcceptBackoff backoff_;
};

name_refusal::Refused<void> runClaimedHome(const std::string& home, SchemaAuthority authority, bool absent_only,
                            const build_hash::CurrentImage& image, const birth_writer::LinuxPrepared& creator,
                            const Services& services) {
  const session_liveness::WorkloadReceipts& receipts = services.receipts;
  const std::int32_t pid = ::getpid();
  if (auto appended = creator.append(); !appended) {
    log::default_log.warn("birth_ledger_write_failed role=rpc_daemon pid={} err={}", pid, errorName(appended.error()));
  }
  KEL_TRY_VOID(dropInheritedEnvironment());

  const auto& target = build_order_marker::ownBuild();
  {
    auto lock = daemon_build_order::Lock::acquire(home, io_ctx::systemClock().wallMs() + 7000);
    if (!lock) {
      logDaemonLine(fatalStartupLine(lock.error()));
      return fail(lock.error());
    }
    build_order::Refusal refusal;
    auto checked = checkVacancyOrder(target, home, &refusal);
    if (checked) checked = reserveBuildOrder(*lock, target, &refusal);
    if (!checked) {
      logDaemonLine("FATAL startup err=" + std::string(errorName(checked.error())) + " " +
                    std::string(refusal.message()));
      return fail(checked.error());
    }
    if (!absent_only) KEL_TRY_VOID(lock->repairCliLink());
  }

  auto verdict = schemaVerdict(home, authority);
  if (!verdict) {
    logDaemonLine(fatalStartupLine(verdict.error()));
    return fail(verdict.error());
  }
  if (verdict->kind == SchemaVerdict::Kind::refuse) {
    auto message = session_state::foreignSchemaUpgradeMessage("", verdict->found, verdict->writes);
    logDaemonLine("FATAL startup err=" + std::string(errorName(Error::ForeignHomeSchemaUpgrade)) + " " + message);
    return fail(Error::ForeignHomeSchemaUpgrade);
  }
  // A refused state document's sentence goes up with the failure, so that
  // both FATAL lines of the start name the file its recovery line points at.
  std::string document_refusal;
  if (auto settled = settleStateDocuments(home, authority, document_refusal); !settled) {
    name_refusal::Refusal refused = settled.error();
    refused.detail = std::move(document_refusal);
    logStartupFailure(fatalStartupLine(refused), refused.error, home);
    return fail(std::move(refused));
  }

  auto store = daemon_state::claim(home);
  if (!store) {
    logDaemonLine("FATAL startup err=" + std::string(errorName(store.error())) + " (daemon state home=" + text_sanitize::escapeControlsForLog(home) + ")");
    return fail(std::move(store.error()));
  }
  struct StoreRelease {
    daemon_state::Store* s;
    ~StoreRelease() { daemon_state::release(s); }
  } store_release{*store};
  if (auto stamped = daemon_state::stampLegacySlotPrefixes(home, io_ctx::systemClock().wallMs() / 1000); !stamped) {
    logDaemonLine("slot prefix stamp failed err=" + std::string(errorName(stamped.error())));
  }

  // The journal step names the file it refused in the refusal's detail,
  // which the FATAL line carries.
  if (auto reconciled = reconcileEpochAtDaemonStart(home, receipts); !reconciled) return fail(reconciled.error());
  // Session hosts may run that the daemon document does not list: it was
  // removed, never written, or put back from a backup older than they are.
  // Once the epoch is settled they get their slots back, or no verb could
  // reach them.
  if (auto adopted = daemon_state::adoptRunningHosts(home, io_ctx::systemClock().wallMs()); !adopted) {
    logDaemonLine("running host adoption failed err=" + std::string(errorName(adopted.error())));
  }
  KEL_TRY_VOID(pid_registration::publish(home, "kel.pid", pid));
  logDaemonLine("started pid=" + std::to_string(pid) + " kel_home=" + text_sanitize::escapeControlsForLog(home));

  auto wake = TerminationWake::init();
  if (!wake) {
    (void)removePidFile(home);
    return fail(wake.error());
  }
  Result<void> served{};
  {
    auto server =
        rpc_server::RpcServer::initWithImage(home, std::string(build_hash::text(image.digest())),
                                             {.receipts = receipts,
                                              .mint_words = services.mint_words,
                                              .shell_probes = services.shell_probes});
    if (!server) {
      wake->deinit();
      (void)removePidFile(home);
      return fail(std::move(server.error()));
    }
    (*server)->setRetireWakeFd(wake->write_fd);
    (*server)->setStateStore(*store);
    if (auto hub = startLocalWatchHub(**server, image, absent_only); !hub) {
      server->reset();
      wake->deinit();
      (void)removePidFile(home);
      return fail(std::move(hub.error()));
    }
    // The SSH owner service leases this home's masters for the daemon's
    // whole life; it is stopped first, retiring every master it owns.
    ssh_master_owner::HomeAgentTargetMaker target;
    if (auto maker = services.home_agent_target) {
      daemon_state::Store* claimed = *store;
      target = [maker, claimed](std::uint64_t epoch, ssh_master_owner::HomeServices& services) {
        return maker(*claimed, epoch, services);
      };
    }
    OwnerDaemonSide owner_side(**store);
    auto owner = ssh_master_owner::Service::start(home, io_ctx::systemClock(), std::move(target), &owner_side);
    if (!owner) {
      logDaemonLine(fatalStartupLine(owner.error()));
      server->reset();
      wake->deinit();
      (void)removePidFile(home);
      return fail(std::move(owner.error()));
    }
    {
      TenureWatch tenure(**server);
      served = (*server)->listenUntilStopped(
          wake->read_fd, absent_only ? rpc_server::BindPolicy::preserve_existing : rpc_server::BindPolicy::reclaim_socket);
    }
    owner->reset();
    // Destroying the server drains its workers and removes kel.sock only
    // when it is still the socket this daemon bound.
  }
  wake->deinit();
  (void)removePidFile(home);
  if (!served) {
    logDaemonLine("FATAL listen/accept err=" + std::string(errorName(served.error())) + " pid=" + std::to_string(pid));
    return fail(served.error());
  }
  return {};
}

}  // namespace


namespace {

[[noreturn]] void serveDaemon(const daemon_exec::Daemon& d, const build_hash::CurrentImage& image,
                              const Services& services) {
  if (d.log_rotation_failed) logDaemonLine("log rotation skipped err=" + *d.log_rotation_failed);
  birth_writer::LinuxPrepared creator{Error::BirthPreparedBeforeExec};
  {
    auto birth = daemon_exec::readBirthWire(d.birth_fd);
    ::close(d.birth_fd);
    if (birth && !birth->failed_name) {
      creator = std::move(birth->prepared);
    } else {
      std::string name = birth ? *birth->failed_name : std::string(errorName(birth.error()));
      log.warn("birth_ledger_prepare_failed err={}", name);
    }
  }
  int lock_fd = -1;
  if (d.start.kind == daemon_exec::Start::Kind::absent_only) {
    lock_fd = d.start.lock_fd;
    struct stat st {};
    bool ok = ::fstat(lock_fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
      auto held = posix_compat::descriptorIdentity(lock_fd);
      auto file = posix_compat::fileIdentity(d.home + "/control-plane.lock");
      ok = held && file && *held == *file && ::flock(lock_fd, LOCK_EX | LOCK_NB) == 0 &&
           posix_compat::setCloexec(lock_fd).has_value();
    }
    if (!ok) {
      logDaemonLine("FATAL startup err=" + std::string(errorName(Error::DaemonContinuationInvalid)) + " (lock)");
      ::_exit(64);
    }
  }
  if (!(d.image.identity == image.identity()) ||
      build_hash::text(d.image.digest) != build_hash::text(image.digest())) {
    logDaemonLine("FATAL startup err=" + std::string(errorName(Error::DaemonImageChangedAcrossExec)));
    ::_exit(1);
  }
  log_sink::setStderrLevel(log_sink::Level::debug);
  process_identity::applyIdentity(process_identity::Role::control_plane_daemon, std::nullopt, d.home);
  logStartingLine(image, ::getpid(), d.home);

  auto authority = d.schema == daemon_exec::Schema::owner ? SchemaAuthority::owner : SchemaAuthority::deployed;
  name_refusal::Refused<void> result{};
  std::string home = d.home;
  if (lock_fd >= 0) {
    result = runClaimedHome(home, authority, true, image, creator, services);
    releaseControlPlaneLock(lock_fd);
  } else {
    auto resolved = rpc_server::resolveSocketHome(d.home);
    if (!resolved) {
      result = fail(resolved.error());
    } else {
      home = *resolved;
      auto lock = acquireControlPlaneLock(home);
      if (!lock && lock.error() == Error::ControlPlaneBusy) {
        logDaemonLine("home already owned, exiting pid=" + std::to_string(::getpid()) + " kel_home=" + text_sanitize::escapeControlsForLog(home));
        ::_exit(0);
      }
      if (!lock) {
        result = fail(lock.error());
      } else {
        result = runClaimedHome(home, authority, false, image, creator, services);
        releaseControlPlaneLock(*lock);
      }
    }
  }
  if (result) ::_exit(0);
  Error e = result.error().error;
  std::optional<std::string> fatal;
  if (e != Error::BuildOrderLockBusy && e != Error::BuildOrderWriteFailed && e != Error::DeployDowngradeRefused) {
    fatal = fatalStartupLine(result.error());
  }
  logStartupFailure(fatal, e, home);
  ::_exit(1);
}

}  // namespace

void continueServing(std::span<const std::string_view> args, const Services& services) {
  auto parsed = daemon_exec::parseContinuation(args);
  if (!parsed) {
    bool hub = !args.empty() && args[0] == "watch-hub";
    std::string text = "FATAL startup err=" + std::string(errorName(Error::DaemonContinuationInvalid));
    if (hub) logWatchHubLine(text);
    else logDaemonLine(text);
    ::_exit(64);
  }
  if (const auto* hub = std::get_if<daemon_exec::WatchHub>(&*parsed)) {
    // The watch hub's own process is built with the hub; until then its
    // continuation cannot serve.
    (void)hub;
    logWatchHubLine("FATAL startup err=" + std::string(errorName(Error::VerbUnavailable)));
    ::_exit(1);
  }
  const auto& d = std::get<daemon_exec::Daemon>(*parsed);
  // The ensure that launched this daemon proved the same hand-off copy
  // against the home's launcher; the comparison serves here too, where
  // hashing the image again would cost several times as much.
  const std::int64_t deadline = io_ctx::systemClock().wallMs() + 15000;
  const build_hash::DigestCache cache(d.home);
  auto witness = knownWitness(keld_launcher::of(d.home), deadline, cache);
  auto image = build_hash::CurrentImage::acquire(deadline, witness ? &*witness : nullptr, &cache);
  witness.reset();
  if (!image) {
    logDaemonLine("FATAL startup err=" + std::string(errorName(image.error())));
    ::_exit(1);
  }
  serveDaemon(d, *image, services);
}

}  // namespace kel::daemon
