// Ensuring that a daemon of this build serves a home: observing what serves
// it, deciding whether to keep, replace or refuse, stopping an incumbent
// under the build-order lock, launching, and confirming that it answers.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/build_hash.h"
#include "base/fs_compat.h"
#include "base/home_admission.h"
#include "base/io_ctx.h"
#include "base/keld_launcher.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "base/socket_name.h"
#include "daemon/daemon.h"
#include "daemon/daemon_build_order.h"
#include "daemon/daemon_internal.h"
#include "daemon/rpc_server.h"
#include "rpc/rpc_client.h"
#include "ssh/run_target.h"
#include "state/epoch.h"
#include "state/owned_files.h"
#include "state/pid_registration.h"
#include "state/process_identity.h"
#include "state/session_state.h"

namespace kel::daemon {
namespace {

constexpr auto log = log::scoped("daemon");

using Clock = std::int64_t;
Clock now() { return io_ctx::systemClock().wallMs(); }

enum class StopReason : std::uint8_t { replacement, repair, placement, unknown };
std::string_view reasonName(StopReason r) {
  switch (r) {
    case StopReason::replacement: return "replacement";
    case StopReason::repair: return "repair";
    case StopReason::placement: return "placement";
    case StopReason::unknown: return "unknown";
  }
  return "unknown";
}

enum class DecisionKind : std::uint8_t { keep, replace, legacy_yield };
struct Decision {
  DecisionKind kind = DecisionKind::keep;
  std::optional<daemon_legacy_yield::Entry> entry;  // legacy_yield: a new record entry
  daemon_legacy_yield::Read reading;                // the record it was decided on
};

// An old install this home already replaced runs again, or the record is full.
Error oldInstallRefusal(build_order::Refusal& r, const build_order::Build& target, const build_order::LegacyBuild& legacy,
                        const daemon_build_order::Read& water, std::int32_t pid, bool retaken, std::string_view home) {
  build_order::LabelBuffer lb{};
  std::string high = water.kind == daemon_build_order::Read::Kind::marked
                         ? std::string(build_order::describe(water.build, lb)).substr(0, 160)
                         : std::string("none");
  std::string remedy = retaken ? "This home already replaced that build once" : "This home's legacy yield record is full";
  remedy += "; its high-water is " + high + ".";
  std::array<char, process_identity::kPathBufferBytes> exe{};
  if (auto path = process_identity::executablePathOf(pid, exe)) {
    std::string_view p = *path;
    if (p.size() > 160) p = p.substr(p.size() - 160);
    remedy += " " + std::string(p) + " started it again.";
  }
  remedy += kOldInstallRemedy;
  r.setLabels(errorName(Error::DaemonOldInstallConflict), target, legacy, {"local", home}, remedy.substr(0, 512));
  log.warn("{}", r.message());
  return Error::DaemonOldInstallConflict;
}

bool sameDaemon(const DaemonObservation& a, const DaemonObservation& b) {
  if (!(a.process == b.process) || a.answered != b.answered || a.hash != b.hash) return false;
  if (a.build.index() != b.build.index()) return false;
  if (const auto* ab = std::get_if<build_order::Build>(&a.build)) return *ab == std::get<build_order::Build>(b.build);
  return true;
}

Result<Decision> replacementDecision(const build_order::Build& target, std::string_view digest,
                                     const DaemonObservation& obs, std::string_view home,
                                     build_order::Refusal* refusal) {
  build_order::Refusal local;
  build_order::Refusal& r = refusal ? *refusal : local;
  auto refuse = [&](Error code, const build_order::Label& incumbent, std::string_view path,
                    std::string_view remedy) -> Result<Decision> {
    r.setLabels(errorName(code), target, incumbent, {"local", path}, remedy);
    log.warn("{}", r.message());
    return fail(code);
  };
  constexpr std::string_view kUnreadable =
      "Stop this home's daemon and update its selected binary. Remove daemon-build-order only if that file is "
      "named, then reconnect.";
  constexpr std::string_view kDowngrade = kDowngradeRemedy, kConflict = kSameOrderRemedy;
  if (std::holds_alternative<build_order_marker::Unreadable>(obs.build)) return refuse(Error::DaemonBuildOrderUnreadable, build_order::UnknownBuild{}, home, kUnreadable);
  if (obs.legacy && obs.legacy->newerThan(target)) {
    return refuse(Error::DeployDowngradeRefused, *obs.legacy, home, kDowngrade);
  }
  if (obs.hash && *obs.hash == digest) return Decision{DecisionKind::keep, {}, {}};
  if (const auto* b = std::get_if<build_order::Build>(&obs.build)) {
    auto order = build_order::Build::order(target, *b);
    if (order == std::strong_ordering::less) return refuse(Error::DeployDowngradeRefused, *b, home, kDowngrade);
    if (order == std::strong_ordering::equal) return refuse(Error::DaemonBuildConflict, *b, home, kConflict);
    return Decision{DecisionKind::replace, {}, {}};
  }
  if (!obs.answered) return Decision{DecisionKind::replace, {}, {}};
  // An old install that answers: the high-water mark must not be newer.
  auto mark = daemon_build_order::read(home);
  if (mark.kind == daemon_build_order::Read::Kind::unreadable) {
    return refuse(Error::DaemonBuildOrderUnreadable, build_order::UnknownBuild{}, std::string(home) + "/daemon-build-order",
                  kUnreadable);
  }
  if (mark.kind == daemon_build_order::Read::Kind::marked &&
      build_order::Build::order(target, mark.build) == std::strong_ordering::less) {
    return refuse(Error::DeployDowngradeRefused, mark.build, home, kDowngrade);
  }
  auto yield = YieldState::read(home);
  if (!obs.hash || !obs.legacy) return refuse(Error::DaemonBuildOrderUnreadable, build_order::UnknownBuild{}, home, kUnreadable);
  if (!yield.boot_id) {
    return refuse(Error::DaemonBuildOrderUnreadable, build_order::UnknownBuild{}, "/proc/sys/kernel/random/boot_id",
                  kUnreadable);
  }
  if (yield.record.kind == daemon_legacy_yield::Read::Kind::unreadable) {
    return refuse(Error::DaemonBuildOrderUnreadable, build_order::UnknownBuild{},
                  std::string(home) + "/daemon-legacy-yield", kUnreadable);
  }
  for (const auto& e : yield.record.entries) {
    if (e.hash != *obs.hash) continue;
    if (e.instance.boot_id == *yield.boot_id && e.instance.pid == obs.process.pid && e.instance.start == obs.process.start) {
      return Decision{DecisionKind::legacy_yield, {}, yield.record};
    }
    return fail(oldInstallRefusal(r, target, *obs.legacy, mark, obs.process.pid, true, home));
  }
  if (yield.record.entries.size() >= daemon_legacy_yield::kMaxEntries) {
    return fail(oldInstallRefusal(r, target, *obs.legacy, mark, obs.process.pid, false, home));
  }
  daemon_legacy_yield::Entry entry{{obs.process.start, obs.process.pid, *yield.boot_id}, *obs.hash, *obs.legacy};
  return Decision{DecisionKind::legacy_yield, entry, yield.record};
}

bool kelPidNames(std::string_view home, std::int32_t pid) {
  auto reg = pid_registration::read(home, "kel.pid");
  return reg && *reg && !(*reg)->stale && (*reg)->pid == pid;
}

void retireRegistration(std::string_view home, std::string_view name) {
  auto reg = pidRegistration(home, name);
  if (!reg) return;
  if (reg->kind == PidRegistration::Kind::pid || reg->kind == PidRegistration::Kind::stale) {
    pid_registration::retire(home, name, reg->pid);
  } else if (reg->kind == PidRegistration::Kind::corrupt) {
    pid_registration::retire(home, name, 0);
  }
}

// A start that died contended (another process at a socket of the home it
// needs) is tried again; what it named is kept for the ensure to tell when
// no attempt gets through. A later start that named nothing, or got
// through, forgets it.
void keepContention(name_refusal::Refused<void>& ready, std::optional<name_refusal::Refusal>& kept) {
  if (!ready && !ready.error().path.empty()) {
    kept = std::move(ready.error());
  } else {
    kept.reset();
  }
}

name_refusal::Refused<void> launchAndWait(std::string_view home, SchemaAuthority authority,
                                          const build_hash::CurrentImage& image, std::int64_t deadline,
                                          std::optional<std::uint64_t> watermark, build_order::Refusal* refusal,
                                          bool& next_attempt, std::optional<name_refusal::Refusal>& contended) {
  next_attempt = false;
  KEL_TRY_VOID(checkVacancyOrder(build_order_marker::ownBuild(), home, refusal));
  LaunchRequest req;
  req.authority = authority;
  auto launched = KEL_TRY(launchDaemon(home, req, image, deadline));
  auto ready = waitUntilReadyForChildUntil(home, deadline, watermark, std::nullopt, WaitMode::per_attempt,
                                           build_hash::text(image.digest()));
  if (ready || ready.error() == Error::DaemonStartupContended) {
    keepContention(ready, contended);
    next_attempt = true;
    return {};
  }
  if (ready.error() == Error::DeployDowngradeRefused) {
    KEL_TRY_VOID(checkVacancyOrder(build_order_marker::ownBuild(), home, refusal));
    next_attempt = true;
    return {};
  }
  // A launched daemon that never became ready is stopped, but only when it
  // is provably the process this call launched.
  auto lock = daemon_build_order::Lock::acquire(home, now() + 2000);
  if (!lock) return fail(ready.error());
  auto obs = observeDaemon(home, now() + 500);
  bool ours = (obs && *obs && (*obs)->process.pid == launched.pid) ||
              ((!obs || !*obs) && kelPidNames(home, launched.pid));
  if (ours) {
    auto again = nativeProcess(launched.pid);
    if (again && *again == launched) {
      if (auto h = openProvenHandle(launched); h) {
        (void)h->signal(SIGTERM);
        bool gone = false;
        for (int i = 0; i < 80 && !gone; ++i) {
          auto cur = nativeProcess(launched.pid);
          gone = !cur || !(*cur == launched);
          if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        if (!gone) (void)h->signal(SIGKILL);
      }
    }
  }
  return fail(ready.error());
}

// A selection that names the running image's own file, unchanged since the
// image was hashed, is the current image: hashing it again could only give
// the digest it was just found to have. The kernel refuses to open a running
// executable for writing, a replaced file is another inode, and the stamp
// must still match. (A hand-off copy run without KEL_BINARY_PATH selects
// itself, the file beside it.)
bool isRunningImage(std::string_view path, const build_hash::CurrentImage& image) {
  if (!image.stamp().complete) return false;
  auto file = build_hash::openExecutable(path);
  if (!file) return false;
  auto stamp = build_hash::fileStamp(file->handle());
  return stamp && *stamp == image.stamp();
}

}  // namespace

name_refusal::Refused<SchemaVerdict> schemaVerdict(std::string_view home, SchemaAuthority authority) {
  if (authority == SchemaAuthority::owner) return SchemaVerdict{SchemaVerdict::Kind::upgrade};
  auto version = KEL_TRY(session_state::onDiskSchemaVersion(home));
  if (!version || *version > 4) return SchemaVerdict{SchemaVerdict::Kind::nothing_to_do};
  std::string marker = std::string(home) + "/home-owner";
  if (auto fd = owned_files::openRead(marker); fd) {
    ::close(*fd);
    return SchemaVerdict{SchemaVerdict::Kind::refuse, *version, 5};
  }
  return SchemaVerdict{SchemaVerdict::Kind::upgrade};
}

name_refusal::Refused<void> ensureCurrentImage(std::string_view home, SchemaAuthority authority,
                                               build_order::Refusal* refusal, std::int64_t deadline,
                                               const build_hash::CurrentImage& image) {
  const auto& target = build_order_marker::ownBuild();
  std::string_view digest = build_hash::text(image.digest());
  std::string sock = std::string(home) + "/kel.sock";
  // An observation that could not prove its peer: one kel cannot see is
  // told with the socket and what to do.
  auto unproven = [&](Error e) {
    return e == Error::PeerForeignNamespace ? unknownOwner(e, sock, e) : name_refusal::Refusal(e);
  };
  // What the last daemon that died contended named, for the sentence when
  // every attempt ends so.
  std::optional<name_refusal::Refusal> contended;
  auto ended = [&](Error e) {
    if (!contended) return name_refusal::Refusal(e);
    name_refusal::Refusal told = *contended;
    told.error = e;
    return told;
  };
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (now() >= deadline) return fail(ended(Error::DaemonReadyTimeout));
    // Only a socket of this account at kel.sock is a daemon's, live or
    // stale: anything else there is named before it is dialed.
    KEL_TRY_VOID(socket_name::refuseForeign(sock));
    auto watermark = daemonLogWatermark(home);
    auto reg = KEL_TRY(running(home));
    auto first_r = observeDaemon(home, deadline);
    if (!first_r) {
      if (first_r.error() == Error::PeerIdentityChanged) continue;
      return fail(unproven(first_r.error()));
    }
    auto first = *first_r;
    bool next = false;
    if (!first) {
      if (!reg) {
        KEL_TRY_VOID(launchAndWait(home, authority, image, deadline, watermark, refusal, next, contended));
        continue;
      }
      // kel.pid names a live process, yet nothing answers on kel.sock.
      auto owner = KEL_TRY(socketOwnerPidWithin(sock, 1000));
      if (owner) return fail(strangerRecord(Error::OwnerIdentityUnknown, home, "kel.pid", *reg));
      auto lock = acquireControlPlaneLock(home);
      if (lock) {
        releaseControlPlaneLock(*lock);
        return fail(strangerRecord(Error::OwnerIdentityUnknown, home, "kel.pid", *reg));
      }
      if (lock.error() != Error::ControlPlaneBusy) return fail(lock.error());
      // A daemon is starting: wait for it rather than launch a second one.
      auto ready = waitUntilReadyForChildUntil(home, deadline, watermark, std::nullopt, WaitMode::per_attempt, digest);
      if (ready || ready.error() == Error::DaemonStartupContended) {
        keepContention(ready, contended);
        continue;
      }
      if (ready.error() == Error::DeployDowngradeRefused) {
        KEL_TRY_VOID(checkVacancyOrder(target, home, refusal));
        continue;
      }
      return fail(ready.error());
    }

    auto decision = KEL_TRY(replacementDecision(target, digest, *first, home, refusal));
    if (decision.kind == DecisionKind::keep && kelPidNames(home, first->process.pid)) return {};

    KEL_TRY_VOID(session_state::refusalBeforeDaemonStart(home));
    KEL_TRY_VOID(epoch::checkJournalReadable(home));
    StopReason reason = decision.kind == DecisionKind::keep ? StopReason::repair
                        : first->answered          ? StopReason::replacement
                                                   : StopReason::unknown;

    auto bo_lock = KEL_TRY(daemon_build_order::Lock::acquire(home, deadline));
    auto second_r = observeDaemon(home, deadline);
    if (!second_r && second_r.error() == Error::PeerIdentityChanged) continue;
    if (!second_r) return fail(unproven(second_r.error()));
    KEL_TRY_VOID(checkVacancyOrder(target, home, refusal));
    auto second = *second_r;
    if (!second || !sameDaemon(*first, *second)) {
      log.info("replace abandoned: observed pid={} start={}, found pid={}", first->process.pid, first->process.start,
               second ? second->process.pid : 0);
      continue;
    }
    if (reason == StopReason::replacement) {
      auto again = KEL_TRY(replacementDecision(target, digest, *second, home, refusal));
      if (again.kind == DecisionKind::keep) continue;
      if (now() >= deadline) return fail(Error::DaemonReadyTimeout);
      if (again.kind == DecisionKind::legacy_yield && again.entry) {
        KEL_TRY_VOID(recordLegacyYield(home, again.reading, target, *again.entry, refusal));
      }
      KEL_TRY_VOID(reserveBuildOrder(bo_lock, target, refusal));
    } else if (reason == StopReason::repair) {
      if (!first->hash || *first->hash != digest) continue;
    }

    if (now() >= deadline) return fail(Error::DaemonReadyTimeout);
    log.info("compare-and-stop pid={} start={} reason={}", first->process.pid, first->process.start,
             reasonName(reason));
    auto grace = static_cast<std::uint32_t>(std::clamp<std::int64_t>(deadline - now(), 0, 2000));
    KEL_TRY_VOID(signalAndWaitOwner(first->process, sock, grace));
    auto cp = acquireControlPlaneLock(home);
    if (!cp) {
      if (cp.error() == Error::ControlPlaneBusy) continue;
      return fail(cp.error());
    }
    auto owner = socketOwnerPidWithin(sock, 1000);
    if (!owner || *owner) {
      releaseControlPlaneLock(*cp);
      if (!owner) return fail(owner.error());
      continue;
    }
    if (auto reaped = reapHubOnClaimedHome(home); !reaped) {
      releaseControlPlaneLock(*cp);
      return fail(reaped.error());
    }
    retireRegistration(home, "kel.pid");
    retireRegistration(home, "hub.pid");
    unlinkControlPlaneSockets(home);
    releaseControlPlaneLock(*cp);
    bo_lock.release();
    KEL_TRY_VOID(launchAndWait(home, authority, image, deadline, watermark, refusal, next, contended));
  }
  if (now() >= deadline) return fail(ended(Error::DaemonReadyTimeout));
  auto last = observeDaemon(home, deadline);
  if (last && *last && (*last)->hash && *(*last)->hash == digest && kelPidNames(home, (*last)->process.pid)) return {};
  return fail(ended(Error::ControlPlaneStillOwned));
}

std::optional<build_hash::Executable> knownWitness(const std::string& path, std::int64_t deadline_ms,
                                                   const build_hash::DigestCache& cache) {
  auto opened = build_hash::openExecutable(path);
  if (!opened) return std::nullopt;
  return build_hash::Executable::fromCache(std::move(*opened), UINT64_C(1) << 32, deadline_ms, cache);
}

name_refusal::Refused<void> ensureWithContext(std::string_view home_in, std::optional<std::uint32_t> budget_ms,
                                              SchemaAuthority authority, build_order::Refusal* refusal) {
  std::int64_t deadline = now() + budget_ms.value_or(15000);
  auto verdict = KEL_TRY(schemaVerdict(home_in, authority));
  if (verdict.kind == SchemaVerdict::Kind::refuse) return fail(Error::ForeignHomeSchemaUpgrade);
  std::string home = KEL_TRY(rpc_server::resolveSocketHome(home_in));
  // The executable that should serve this home; another build, or other
  // bytes, is handed the home through a verified private copy. It is looked
  // for here, though judged only after the checks below, because a selected
  // file whose digest this home already knows can prove the image's digest
  // by comparison (a session start's child runs from a fresh copy of it).
  auto selection =
      run_target::findHostRunSelection(run_target::BinaryResolver::forRunningExecutable(), home);
  const build_hash::DigestCache cache(home);
  std::optional<build_hash::Executable> witness;
  if (const auto* file = selection ? std::get_if<run_target::RunFile>(&*selection) : nullptr) {
    witness = knownWitness(file->path, deadline, cache);
  }
  // A session start's child runs from a hand-off copy beside which nothing
  // else lies, so its selection is that fresh copy, which no cache can know.
  // The home's launcher was published from the same bytes by the start
  // before it; the byte-for-byte comparison decides whether it may lend its
  // digest, and a launcher of other bytes only costs the hashing.
  if (!witness) witness = knownWitness(keld_launcher::of(home), deadline, cache);
  // The installed executable every ensure of a remote home runs is found
  // by its own stamp in the same cache, without reading it.
  auto image = build_hash::CurrentImage::acquire(deadline, witness ? &*witness : nullptr, &cache);
  witness.reset();
  if (!image) {
    log.warn("loaded executable proof failed before replacement: {}", errorName(image.error()));
    return fail(image.error());
  }
  if (KEL_TRY(home_admission::appBindingPresent(home))) return fail(Error::AppBackendPlacementMismatch);
  if (!selection) return fail(Error::LocalBinaryMissing);
  if (const auto* file = std::get_if<run_target::RunFile>(&*selection); file && !isRunningImage(file->path, *image)) {
    auto selected =
        KEL_TRY(SelectedImage::openRetainedWithRefusal(file->path, std::nullopt, deadline, refusal, &cache));
    if (!selected.matches(*image)) return ensureThroughCopy(selected, file->path, home, authority, deadline);
  }
  KEL_TRY_VOID(ensureCurrentImage(home, authority, refusal, deadline, *image));
  auto lock = KEL_TRY(daemon_build_order::Lock::acquire(home, deadline));
  KEL_TRY_VOID(checkVacancyOrder(build_order_marker::ownBuild(), home, refusal));
  return lock.repairCliLink();
}

}  // namespace kel::daemon
