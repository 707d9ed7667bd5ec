// The owner marker on the private control path (ssh_owned_master.h): its
// receipt file, binding it for an acquisition, settling a leftover of an
// earlier daemon, and removing it at retirement. Runs on the owner's work
// thread.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/decimal.h"
#include "base/errno_error.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "base/private_file.h"
#include "base/text_sanitize.h"
#include "ssh/ssh_owned_master.h"

namespace kel::ssh {
namespace {

constexpr auto log = kel::log::scoped("ssh_pool");

void receiptLeftBehind(std::string_view temporary, Error e) {
  log.warn("marker temporary retained path={} err={}", text_sanitize::escapeControlsForLog(temporary), errorName(e));
}
using strict_json::Value;

Error pathError(int code) { return errno_error::fromErrno(errno_error::Family::open, code); }

Result<std::string> receiptPathOf(std::string_view marker_path) {
  std::string p = std::string(marker_path) + ".owner-marker";
  if (p.size() >= kControlPathMax) return fail(Error::NoSpaceLeft);
  return p;
}

Result<void> unlinkPath(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fail(pathError(errno));
  return {};
}

}  // namespace

std::string renderMarkerReceipt(const MarkerReceipt& r) {
  std::string out = r.kind == MarkerReceipt::Kind::pending ? "{\"pending\":{\"destination\":"
                                                          : "{\"bound\":{\"destination\":";
  ssh_owner_wire::appendDigest(out, r.destination);
  if (r.kind == MarkerReceipt::Kind::pending) {
    out += fmt::format(",\"opened_at_ms\":{},\"window_ms\":{}}}}}", r.opened_at_ms, r.window_ms);
  } else {
    out += fmt::format(",\"instance\":{{\"inode\":{},\"ctime_ns\":{}}}}}}}", r.instance.inode,
                       decimal::text(r.instance.ctime_ns));
  }
  return out;
}

Result<MarkerReceipt> parseMarkerReceipt(std::string_view text) {
  if (text.size() > kMarkerReceiptMax) return fail(Error::StreamTooLong);
  if (!strict_json::bounded(text, 4)) return fail(Error::InvalidDocument);
  auto tree = KEL_TRY(strict_json::parseTreeNamed(text));
  const Value& root = tree.root();
  if (root.kind != Value::Kind::Object || root.count != 1) return fail(Error::InvalidDocument);
  MarkerReceipt r;
  const std::string_view form = root.members[0].name;
  const Value& body = root.members[0].value;
  if (form == "pending") {
    KEL_TRY_VOID(ssh_owner_wire::exactMembers(body, {"destination", "opened_at_ms", "window_ms"}));
    r.kind = MarkerReceipt::Kind::pending;
    const auto opened = KEL_TRY(ssh_owner_wire::i128From(body.find("opened_at_ms")));
    const auto window = KEL_TRY(ssh_owner_wire::u64From(body.find("window_ms")));
    if (opened < INT64_MIN || opened > INT64_MAX || window > UINT32_MAX) return fail(Error::InvalidDocument);
    r.opened_at_ms = static_cast<std::int64_t>(opened);
    r.window_ms = static_cast<std::uint32_t>(window);
  } else if (form == "bound") {
    KEL_TRY_VOID(ssh_owner_wire::exactMembers(body, {"destination", "instance"}));
    r.kind = MarkerReceipt::Kind::bound;
    const Value& inst = *body.find("instance");
    KEL_TRY_VOID(ssh_owner_wire::exactMembers(inst, {"inode", "ctime_ns"}));
    r.instance.inode = KEL_TRY(ssh_owner_wire::u64From(inst.find("inode")));
    r.instance.ctime_ns = KEL_TRY(ssh_owner_wire::i128From(inst.find("ctime_ns")));
  } else {
    return fail(Error::UnknownField);
  }
  r.destination = KEL_TRY(ssh_owner_wire::bytesFrom<32>(body.find("destination")));
  return r;
}

bool markerMatches(const MarkerReceipt& r, const std::optional<ControlSocket::Instance>& instance,
                   const Digest& destination) {
  if (r.destination != destination) return false;
  if (!instance) return true;
  if (r.kind == MarkerReceipt::Kind::bound) return *instance == r.instance;
  // Whole milliseconds, rounded down (a change time before 1970 too).
  __int128 t = instance->ctime_ns / 1000000;
  if (instance->ctime_ns < 0 && instance->ctime_ns % 1000000 != 0) t -= 1;
  return r.opened_at_ms <= t && t <= static_cast<__int128>(r.opened_at_ms) + r.window_ms;
}

Result<std::optional<ControlSocket::Instance>> pathInstance(std::string_view path) {
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<ControlSocket::Instance>{};
    return fail(pathError(errno));
  }
  const __int128 ctime = static_cast<__int128>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return std::optional<ControlSocket::Instance>{ControlSocket::Instance{static_cast<std::uint64_t>(st.st_ino), ctime}};
}

name_refusal::Refused<void> publishMarker(std::string_view marker_path, const MarkerReceipt& receipt) {
  const std::string path = KEL_TRY(receiptPathOf(marker_path));
  if (path.size() + 32 >= kControlPathMax) return fail(Error::NoSpaceLeft);
  const std::string text = renderMarkerReceipt(receipt);
  if (text.size() > kMarkerReceiptMax) return fail(Error::NoSpaceLeft);
  // A fresh file at a fresh name, synced and renamed over the receipt.
  if (auto w = private_file::writeOwnedAt(AT_FDCWD, path.c_str(), text, 0600, /*sync=*/true, receiptLeftBehind); !w) {
    return fail(name_refusal::replacing(path, w.error()));
  }
  return {};
}

name_refusal::Refused<MarkerReceipt> readMarkerReceipt(std::string_view marker_path) {
  const std::string path = KEL_TRY(receiptPathOf(marker_path));
  auto opened = private_file::openOwnedAt(AT_FDCWD, path.c_str(), O_RDONLY);
  if (!opened) return fail(name_refusal::at(path, opened.error()));
  const int fd = *opened;
  std::array<char, kMarkerReceiptMax + 1> buf{};
  const posix_compat::Filled got = posix_compat::readUpTo(fd, buf);
  ::close(fd);
  if (got.error != 0) return fail(errno_error::fromErrno(errno_error::Family::read, got.error));
  return parseMarkerReceipt(std::string_view(buf.data(), got.count));
}

// ---- the owner's marker ---------------------------------------------------------

Result<std::string> MasterOwner::markerPath() { return legacy_.controlSocketPathForDigest(destination_); }

void MasterOwner::closeMarkerServer() {
  if (marker_ && marker_->server >= 0) {
    ::close(marker_->server);
    marker_->server = -1;
  }
}

name_refusal::Refused<LockGuard> MasterOwner::lockMarker(const std::string& marker_path, io_ctx::MonotonicMs deadline) {
  const auto now = io_ctx::MonotonicMs::now();
  if (now.reached(deadline)) return fail(Error::ExecTimeout);
  const auto until = io_ctx::MonotonicMs::min(now.plus(legacy_.budgets.channel_lock_ms), deadline);
  const std::string lock_path = KEL_TRY(controlLockPathForSocket(marker_path));
  return acquireChannelGate(lock_path, until);
}

name_refusal::Refused<void> MasterOwner::settleMarker(const std::string& marker_path) {
  auto receipt = KEL_TRY(readMarkerReceipt(marker_path));
  auto instance = KEL_TRY(pathInstance(marker_path));
  if (!markerMatches(receipt, instance, destination_)) return fail(Error::ControlMarkerUnverified);
  const std::string owned = KEL_TRY(pool_.controlSocketPathForDigest(receipt.destination));
  auto socket = ControlSocket::mint(owned, receipt.destination);
  if (!socket) return fail(Error::BufferTooSmall);
  const bool gone = KEL_TRY(pool_.inventoryMasterGone(*socket));
  if (!gone) return fail(Error::OwnerPredecessorLive);
  if (instance) KEL_TRY_VOID(unlinkPath(marker_path));
  return unlinkPath(KEL_TRY(receiptPathOf(marker_path)));
}

name_refusal::Refused<void> MasterOwner::removeMarker() {
  if (!marker_) return {};
  if (marker_->phase == Marker::Phase::bound) {
    auto now = KEL_TRY(pathInstance(marker_->path));
    if (now) {
      if (*now != marker_->instance) return fail(Error::OwnerMarkerChanged);
      KEL_TRY_VOID(unlinkPath(marker_->path));
    }
    marker_->phase = Marker::Phase::unlinked;
    closeMarkerServer();
  }
  auto receipt = readMarkerReceipt(marker_->path);
  if (!receipt && receipt.error() != Error::FileNotFound) return fail(receipt.error());
  if (receipt) {
    if (receipt->destination != destination_) return fail(Error::OwnerMarkerChanged);
    KEL_TRY_VOID(unlinkPath(KEL_TRY(receiptPathOf(marker_->path))));
  }
  marker_.reset();
  return {};
}

name_refusal::Refused<void> MasterOwner::bindMarker(io_ctx::MonotonicMs deadline) {
  if (marker_ && marker_->phase == Marker::Phase::bound) {
    auto now = KEL_TRY(pathInstance(marker_->path));
    if (!now || *now != marker_->instance) return fail(Error::OwnerMarkerChanged);
    MarkerReceipt bound;
    bound.kind = MarkerReceipt::Kind::bound;
    bound.destination = destination_;
    bound.instance = marker_->instance;
    return publishMarker(marker_->path, bound);
  }
  if (marker_) KEL_TRY_VOID(removeMarker());
  KEL_TRY_VOID(pool_.ensureSshDir());
  KEL_TRY_VOID(legacy_.ensureSshDir());
  {
    // A master of an earlier daemon still at the owner path is its
    // predecessor: retired when it no longer answers, else refused.
    std::lock_guard l(pool_.mutex);
    auto lock = KEL_TRY(pool_.lockMasterFileLocked(host_));
    const std::string owned = KEL_TRY(pool_.controlSocketPath(host_));
    KEL_TRY_VOID(pool_.removeStaleRegularFile(host_, owned));
    auto identity = pool_.lookupConnectionIdentity(host_);
    if (!identity) return fail(Error::ControlSocketUnverified);
    switch (control_receipt::observe(owned, identity->digest).kind) {
      case control_receipt::Outcome::Kind::verified:
      case control_receipt::Outcome::Kind::establishing: {
        if (pool_.masters.contains(host_)) break;  // this owner's own master
        const bool gone = KEL_TRY(Pool::endpointGone(owned));
        if (!gone) return fail(Error::OwnerPredecessorLive);
        pool_.retireMasterLocked(host_, owned);
        break;
      }
      case control_receipt::Outcome::Kind::absent: break;
      case control_receipt::Outcome::Kind::unverified: return fail(Error::ControlSocketUnverified);
    }
  }
  const std::string path = KEL_TRY(markerPath());
  auto guard = KEL_TRY(lockMarker(path, deadline));
  if (auto receipt = readMarkerReceipt(path); receipt || receipt.error() != Error::FileNotFound) {
    KEL_TRY_VOID(settleMarker(path));
  }
  if (KEL_TRY(pathInstance(path))) return fail(Error::ControlMarkerUnverified);

  const std::int64_t opened = io_ctx::systemClock().wallMs();
  const std::int64_t left = io_ctx::MonotonicMs::now().msUntil(deadline);
  const std::int64_t window = std::min<std::int64_t>(left, pool_.budgets.master_establish_cold_ms);
  if (pool_.budgets.master_establish_cold_ms == 0 || window <= 0) return fail(Error::ExecTimeout);
  MarkerReceipt pending;
  pending.kind = MarkerReceipt::Kind::pending;
  pending.destination = destination_;
  pending.opened_at_ms = opened;
  pending.window_ms = static_cast<std::uint32_t>(window);
  KEL_TRY_VOID(publishMarker(path, pending));

  if (path.size() >= sizeof(sockaddr_un::sun_path)) return fail(Error::NameTooLong);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno_error::fromErrno(errno_error::Family::socket, errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // ssh/p2 is 0700 and ours; nobody ever connects to the marker.
  const int bound = posix_compat::bindPrivate(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) ? 0 : -1;
  const int bind_errno = errno;
  if (bound != 0 || ::listen(fd, 128) != 0) {
    const int e = bound != 0 ? bind_errno : errno;
    ::close(fd);
    return fail(errno_error::fromErrno(errno_error::Family::connect, e));
  }
  auto instance = pathInstance(path);
  if (!instance || !*instance) {
    ::close(fd);
    return fail(instance ? Error::OwnerMarkerChanged : instance.error());
  }
  marker_ = Marker{Marker::Phase::bound, path, **instance, fd};
  MarkerReceipt bound_receipt;
  bound_receipt.kind = MarkerReceipt::Kind::bound;
  bound_receipt.destination = destination_;
  bound_receipt.instance = **instance;
  return publishMarker(path, bound_receipt);
}

}  // namespace kel::ssh
