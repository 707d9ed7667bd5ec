// Control receipts, claims, sockets and their locks of ssh.h.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>

#include <fmt/format.h>

#include "base/decimal.h"
#include "base/hex.h"
#include "base/errno_error.h"
#include "base/home_dirs.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/net_compat.h"
#include "base/posix_compat.h"
#include "base/name_refusal.h"
#include "base/private_file.h"
#include "base/sha256.h"
#include "base/text_sanitize.h"
#include "ssh/ssh.h"

namespace kel::ssh {
namespace {

constexpr auto log = kel::log::scoped("ssh_pool");

// Closes its descriptor on every way out of a scope unless release() has handed it on. Do not copy
// one: both copies would close the same number.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// Nanoseconds in 128 bits, so a large second count cannot overflow the product. 5 s and 7 ns give
// 5000000007.
__int128 ctimeNs(const struct stat& st) {
  return static_cast<__int128>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}
__int128 mtimeNs(const struct stat& st) {
  return static_cast<__int128>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

std::string digestHex(const Digest& d) {
  std::string out(64, '0');
  for (std::size_t i = 0; i < d.size(); ++i) hex::writeByte(d[i], out.data() + 2 * i);
  return out;
}

// Reads at most `max` bytes of a file that may be absent: none on any failure.
std::optional<std::string> readSmall(const std::string& path, std::size_t max, struct stat* st = nullptr) {
  auto opened = private_file::openOwnedAt(AT_FDCWD, path.c_str(), O_RDONLY);
  if (!opened) return std::nullopt;
  Fd f{*opened};
  std::string out(max, '\0');
  const posix_compat::Filled got = posix_compat::readUpTo(f.fd, out);
  if (got.error != 0) return std::nullopt;
  out.resize(got.count);
  // Taken from the open descriptor, not the name, so the times belong to the file just read even
  // when another was renamed over it meanwhile.
  if (st && ::fstat(f.fd, st) != 0) return std::nullopt;
  return out;
}

// Tells whether the claim beside the socket accounts for it. The text must be the digest in hex, a
// colon and a window in ms, and the socket's ctime must fall in that window, counted from the
// claim's mtime. A claim that is missing, unreadable or malformed covers nothing.
bool claimCovers(std::string_view socket_path, const Digest& digest, __int128 socket_ctime) {
  std::string path = std::string(socket_path) + ".establishing";
  if (path.size() >= kControlPathMax) return false;
  struct stat st {};
  auto text = readSmall(path, control_receipt::kClaimMax, &st);
  if (!text) return false;
  auto colon = text->find(':');
  if (colon == std::string::npos) return false;
  if (std::string_view(*text).substr(0, colon) != digestHex(digest)) return false;
  std::string_view w = std::string_view(*text).substr(colon + 1);
  // from_chars alone would read the 30 of "30x" and stop there; here such a window is no claim.
  if (w.empty() || !std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  std::uint32_t window = 0;
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), window);
  // A window past 32 bits, such as 4294967296, ends here.
  if (ec != std::errc{} || p != w.data() + w.size()) return false;
  const __int128 m = mtimeNs(st);
  // Both ends count: a window of 5000 covers a ctime from m up to m + 5000000000 ns. A socket
  // older than its claim is not covered.
  return m <= socket_ctime && socket_ctime <= m + static_cast<__int128>(window) * 1000000;
}

}  // namespace

namespace control_receipt {

// Binds the connection digest to one socket by its inode and ctime. A socket made anew at the same
// path has another ctime, so a receipt left from the earlier one no longer matches. A chmod or
// rename of the socket also changes its ctime and voids the receipt.
std::string render(const Digest& digest, std::uint64_t inode, __int128 ctime_ns) {
  return fmt::format("{}:{}:{}", digestHex(digest), inode, decimal::text(ctime_ns));
}

std::string renderClaim(const Digest& digest, std::uint32_t window_ms) {
  return fmt::format("{}:{}", digestHex(digest), window_ms);
}

bool receiptIs(std::string_view socket_path, std::string_view expected) {
  std::string path = std::string(socket_path) + ".identity";
  if (path.size() >= kControlPathMax) return false;
  // One byte beyond the longest receipt, so a file with bytes after a full-length receipt differs
  // instead of being cut to a match.
  auto text = readSmall(path, kReceiptMax + 1);
  return text && *text == expected;
}

// Finds the first of receipt and claim that cannot be opened for a reason worth telling. A file
// that opens is closed unread, since judging its content is the work of observe().
std::optional<name_refusal::Refusal> refusedReceipt(std::string_view socket_path) {
  for (std::string_view suffix : {std::string_view(".identity"), std::string_view(".establishing")}) {
    const std::string path = std::string(socket_path) + std::string(suffix);
    if (path.size() >= kControlPathMax) continue;
    auto opened = private_file::openOwnedAt(AT_FDCWD, path.c_str(), O_RDONLY);
    if (opened) {
      ::close(*opened);
      continue;
    }
    auto refusal = name_refusal::at(path, opened.error());
    if (!refusal.sentence().empty()) return refusal;
  }
  return std::nullopt;
}

// Judges the socket by its receipt first and its claim second. Only ENOENT means absent; another
// stat failure gives the default Outcome. The digest of the expected receipt text is returned as
// the instance of a verified socket.
Outcome observe(std::string_view socket_path, const Digest& digest) {
  const std::string sp(socket_path);
  for (int pass = 0; pass < 3; ++pass) {
    struct stat st {};
    if (::stat(sp.c_str(), &st) != 0) {
      if (errno == ENOENT) return {Outcome::Kind::absent, {}, 0};
      return {};
    }
    const __int128 ctime = ctimeNs(st);
    const std::string expected = render(digest, st.st_ino, ctime);
    if (receiptIs(sp, expected)) return {Outcome::Kind::verified, sha256::digest(expected), 0};
    if (claimCovers(sp, digest, ctime)) return {Outcome::Kind::establishing, {}, ctime};
    // The receipt is looked at again because an establisher writes it before withdrawing its
    // claim. If both happen between the two looks above, the first finds no receipt and the second
    // no claim, though the master is good.
    if (receiptIs(sp, expected)) return {Outcome::Kind::verified, sha256::digest(expected), 0};
    // The same inode and ctime mean that the failed looks were about this very socket, so the
    // result stands. Otherwise it was replaced during the pass and is judged afresh, three passes
    // at most.
    struct stat again {};
    if (::stat(sp.c_str(), &again) == 0 && again.st_ino == st.st_ino && ctimeNs(again) == ctime) return {};
  }
  return {};
}

}  // namespace control_receipt

// Lets go of the lock held so far before taking the other's descriptor; the self test keeps a
// self-move from dropping its own lock.
LockGuard& LockGuard::operator=(LockGuard&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void LockGuard::release() {
  if (fd_ < 0) return;
  // An flock belongs to the open file description, so a descriptor inherited by a child would keep
  // it after our close. The explicit unlock ends it for all of them.
  if (auto r = posix_compat::flock(fd_, LOCK_UN); !r) {
    log.warn("lock_guard unlock failed fd={} err={}", fd_, errorName(r.error()));
  }
  ::close(fd_);
  fd_ = -1;
}

// Swaps the suffix: "/r/ab.sock" gives "/r/ab.lock".
Result<std::string> controlLockPathForSocket(std::string_view socket_path) {
  if (socket_path.size() < 5 || !socket_path.ends_with(".sock")) return fail(Error::InvalidControlSocket);
  std::string out(socket_path.substr(0, socket_path.size() - 5));
  out += ".lock";
  if (out.size() >= kControlPathMax) return fail(Error::NoSpaceLeft);
  return out;
}

namespace {

// One directory that holds sockets: created 0700 when missing; an existing
// one must be a real directory of ours and is narrowed to 0700.
Result<void> privateDirectory(const std::string& dir) {
  if (::mkdir(dir.c_str(), home_dirs::kSsh.mode) != 0 && errno != EEXIST) {
    return fail(errno_error::fromErrno(errno, {{EACCES, Error::AccessDenied}, {ENOENT, Error::FileNotFound}}, Error::Unexpected));
  }
  // A link or a plain file at the name is refused here. The owner and mode checks below then use
  // this descriptor, so they cannot be turned to another directory by a rename.
  Fd f{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (f.fd < 0) return fail(errno_error::fromErrno(errno, {{ELOOP, Error::SshDirectoryInsecure}, {ENOTDIR, Error::SshDirectoryInsecure}}, Error::Unexpected));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return fail(Error::Unexpected);
  if (st.st_uid != ::geteuid()) return fail(Error::SshDirectoryInsecure);
  // The mask takes in the setuid, setgid and sticky bits, so a directory carrying one of them is
  // reset as well.
  if ((st.st_mode & 07777) != home_dirs::kSsh.mode && ::fchmod(f.fd, home_dirs::kSsh.mode) != 0) {
    return fail(Error::SshDirectoryInsecure);
  }
  return {};
}

}  // namespace

Result<void> ensurePrivateSocketDirectory(std::string_view dir_view) {
  std::string dir(dir_view);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  auto slash = dir.rfind('/');
  const std::string name = slash == std::string::npos ? dir : dir.substr(slash + 1);
  // For "/x" the slash is at 0; keeping at least one character makes the parent "/" instead of an
  // empty string.
  std::string parent = slash == std::string::npos ? std::string(".") : dir.substr(0, std::max<std::size_t>(slash, 1));
  auto pslash = parent.rfind('/');
  const std::string parent_name = pslash == std::string::npos ? parent : parent.substr(pslash + 1);
  // In the pool layout the parent is private too, so both levels are narrowed. Elsewhere the
  // parent counts as an ordinary ancestor.
  const bool pool_dir = (name == home_dirs::kSshShared.leaf() || name == home_dirs::kSshPrivate.leaf()) &&
                        parent_name == home_dirs::kSsh.name;
  // Missing ancestors above the socket directories keep ordinary modes.
  std::string ancestor = pool_dir ? parent.substr(0, pslash == std::string::npos ? 0 : pslash) : parent;
  if (!ancestor.empty()) {
    std::string partial;
    std::size_t i = 0;
    // Creates each prefix in turn: "/a/b" first yields an empty one, which is skipped, then "/a",
    // then "/a/b". One that exists already is left as it is.
    while (i <= ancestor.size()) {
      auto j = ancestor.find('/', i);
      if (j == std::string::npos) j = ancestor.size();
      partial = ancestor.substr(0, j);
      if (!partial.empty()) {
        if (::mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) {
          return fail(errno_error::fromErrno(errno, {{EACCES, Error::AccessDenied}}, Error::Unexpected));
        }
      }
      i = j + 1;
    }
  }
  // The parent goes first, since mkdir makes one level only.
  if (pool_dir) KEL_TRY_VOID(privateDirectory(parent));
  return privateDirectory(dir);
}

// Makes the directory and the lock file when missing. The descriptor returned is not locked yet,
// and the caller must close it.
Result<int> openControlLock(std::string_view socket_path) {
  auto lock_path = KEL_TRY(controlLockPathForSocket(socket_path));
  auto slash = lock_path.rfind('/');
  if (slash == std::string::npos || slash == 0) return fail(Error::InvalidControlSocket);
  KEL_TRY_VOID(ensurePrivateSocketDirectory(lock_path.substr(0, slash)));
  return private_file::openOwnedAt(AT_FDCWD, lock_path.c_str(), O_RDWR | O_CREAT);
}

// Creates neither directory nor file, so asking about an unused socket leaves nothing behind. A
// missing lock file, a held lock and a failure all give none.
std::optional<LockGuard> tryLockExistingControlSocket(std::string_view socket_path) {
  auto lock_path = controlLockPathForSocket(socket_path);
  if (!lock_path) return std::nullopt;
  auto fd = private_file::openOwnedAt(AT_FDCWD, lock_path->c_str(), O_RDWR);
  if (!fd) return std::nullopt;
  if (!posix_compat::flock(*fd, LOCK_EX | LOCK_NB)) {
    ::close(*fd);
    return std::nullopt;
  }
  return LockGuard(*fd);
}

Result<ControlSocket> ControlSocket::mint(std::string_view path, const Digest& digest) {
  if (path.size() > kControlPathMax) return fail(Error::BufferTooSmall);
  ControlSocket s;
  s.path = std::string(path);
  s.digest = digest;
  return s;
}

Result<ControlSocket> ControlSocket::fromRideArguments(std::string_view path, std::string_view digest_hex) {
  if (digest_hex.size() != 64) return fail(Error::InvalidDigest);
  Digest d{};
  // Two digits make one byte, the high one first: "1f" is 1 * 16 + 15 = 31.
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = hex::digitValue(digest_hex[2 * i]);
    int lo = hex::digitValue(digest_hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail(Error::InvalidDigest);
    d[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return mint(path, d);
}

// A copy does not inherit the held state, because the lock that state speaks of is not copied with
// it.
ControlSocket ControlSocket::dupe() const {
  ControlSocket c = *this;
  c.establishment = EstablishmentWait::system;
  return c;
}

// Looks until the socket is no longer establishing, the lock can be had or the time is up. Only a
// verified start carries the path.
ControlSocket::Start ControlSocket::checkForStart() const {
  using K = control_receipt::Outcome::Kind;
  const auto deadline = io_ctx::MonotonicMs::now().plus(19000);
  auto verdict = [&](const control_receipt::Outcome& o) -> Start {
    switch (o.kind) {
      case K::verified: return {Start::Kind::verified, path};
      case K::absent: return {Start::Kind::absent, {}};
      case K::unverified: return {Start::Kind::unverified, {}};
      case K::establishing: break;
    }
    log.info("master not yet receipted sock={}; riders treat it as absent", text_sanitize::escapeControlsForLog(path));
    return {Start::Kind::establishing, {}};
  };
  for (;;) {
    auto o = control_receipt::observe(path, digest);
    // A caller that holds the lock must not wait here: tryLockOnce() opens the file anew, and its
    // flock would conflict with the caller's own until the deadline.
    if (o.kind != K::establishing || establishment == EstablishmentWait::held) return verdict(o);
    if (auto guard = tryLockOnce()) {
      // The holder may have finished between the first look and our lock, so that look is stale.
      // This one is final, even if it still says establishing.
      auto second = control_receipt::observe(path, digest);
      return verdict(second);
    }
    const __int128 wall = __int128{io_ctx::systemClock().wallNs()};
    // The socket's age counts by the wall clock: one stamped 20 s ago ends the wait at once, one
    // stamped 5 s ago leaves about 14 s. The monotonic deadline bounds the wait even if the wall
    // clock is set back.
    if (o.socket_ctime < wall - static_cast<__int128>(18999999999LL) || io_ctx::MonotonicMs::now().reached(deadline)) {
      return verdict(o);
    }
    io_ctx::sleepMs(20);
  }
}

std::optional<LockGuard> ControlSocket::tryLockOnce() const {
  auto fd = openControlLock(path);
  if (!fd) return std::nullopt;
  if (!posix_compat::flock(*fd, LOCK_EX | LOCK_NB)) {
    ::close(*fd);
    return std::nullopt;
  }
  return LockGuard(*fd);
}

// The deadline is a point on the monotonic clock, not a duration. The lock is tried once even when
// it has passed.
Result<ControlSocket::Held> ControlSocket::lockUntil(std::int64_t deadline_ms) const {
  Held held{dupe(), {}};
  held.view.establishment = EstablishmentWait::held;
  Fd fd{KEL_TRY(openControlLock(path))};
  for (;;) {
    auto r = posix_compat::flock(fd.fd, LOCK_EX | LOCK_NB);
    if (r) {
      // Without release() the Fd would close the descriptor on return and leave the guard with a
      // dead number.
      held.guard = LockGuard(fd.release());
      return held;
    }
    if (r.error() != Error::WouldBlock) return fail(r.error());
    auto now = io_ctx::MonotonicMs::now();
    if (now.reached(io_ctx::MonotonicMs(deadline_ms))) return fail(Error::ChannelLockTimeout);
    // With 7 ms left it sleeps 7, not 20, and tries the lock once more before giving up.
    io_ctx::sleepMs(static_cast<std::uint64_t>(std::min<std::int64_t>(20, now.msUntil(io_ctx::MonotonicMs(deadline_ms)))));
  }
}

// Dials only a socket whose receipt verifies. One still establishing counts as absent.
ControlSocket::ListenerPid ControlSocket::Held::listenerPid(std::uint32_t timeout_ms) const {
  auto start = view.checkForStart();
  if (start.kind == Start::Kind::absent || start.kind == Start::Kind::establishing) {
    return {ListenerPid::Kind::absent, 0};
  }
  if (start.kind == Start::Kind::unverified) return {ListenerPid::Kind::unverified, 0};
  const auto deadline =
      io_ctx::MonotonicMs::now().plus(std::min<std::int64_t>(timeout_ms, INT32_MAX)).value();
  auto stream = net_compat::dialUnixSocketTo(view.path, deadline);
  if (!stream) return {ListenerPid::Kind::no_answer, 0};
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel supplies these credentials, so the pid does not rest on anything the listener says.
  if (::getsockopt(stream->handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) {
    return {ListenerPid::Kind::no_answer, 0};
  }
  // A listener of another account is not the master we receipted.
  if (cred.uid != ::geteuid()) return {ListenerPid::Kind::no_answer, 0};
  return {ListenerPid::Kind::verified, cred.pid};
}

// Peels the path from the right: the socket name, a pool directory, then the ssh directory; what
// remains is the home. The result borrows from path and must not outlive it.
Result<std::string_view> ControlSocket::invokingHome() const {
  std::string_view p = path;
  auto s1 = p.rfind('/');
  if (s1 == std::string_view::npos || s1 == 0) return fail(Error::InvalidControlPath);
  std::string_view dir = p.substr(0, s1);
  auto s2 = dir.rfind('/');
  if (s2 == std::string_view::npos) return fail(Error::InvalidControlPath);
  std::string_view name = dir.substr(s2 + 1);
  if (name != home_dirs::kSshShared.leaf() && name != home_dirs::kSshPrivate.leaf()) return fail(Error::InvalidControlPath);
  std::string_view ssh_dir = dir.substr(0, s2);
  auto s3 = ssh_dir.rfind('/');
  if (s3 == std::string_view::npos || ssh_dir.substr(s3 + 1) != home_dirs::kSsh.name) return fail(Error::InvalidControlPath);
  return ssh_dir.substr(0, s3);
}

Result<std::string> pooledMasterDirectory(std::string_view home) {
  std::string out = fmt::format("{}/ssh/o2", home);
  if (out.size() >= kControlPathMax) return fail(Error::NoSpaceLeft);
  return out;
}

std::optional<std::string> controlPathBudgetRefusal(std::size_t home_len, std::size_t socket_len) {
  constexpr std::size_t kSuffix = 17, kSunPathMax = 104;
  // A length of 86 passes, as 86 + 17 = 103; 87 reaches 104 and is refused. The home's length only
  // appears in the message.
  if (socket_len + kSuffix < kSunPathMax) return std::nullopt;
  return fmt::format(
      "SocketPathTooLong: set KEL_HOME to a shorter path; kel_home_len={} computed_len={} ssh_temp_suffix={} "
      "sun_path_max={}; computed_len + ssh_temp_suffix must be less than sun_path_max",
      home_len, socket_len, kSuffix, kSunPathMax);
}

// Takes the digits after the first "pid=": "pid=4711)" gives 4711. No digits, or a number past 32
// signed bits, gives none.
std::optional<std::int32_t> parseControlCheckPid(std::string_view text) {
  auto at = text.find("pid=");
  if (at == std::string_view::npos) return std::nullopt;
  auto digits = text.substr(at + 4);
  std::size_t n = 0;
  while (n < digits.size() && digits[n] >= '0' && digits[n] <= '9') ++n;
  if (n == 0) return std::nullopt;
  std::int32_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + n, v);
  if (ec != std::errc{}) return std::nullopt;
  return v;
}

// The first four digest bytes as 8 hex characters let logs compare paths without showing them. An
// empty value is still hashed, so it differs from "none".
std::string pathHash(std::optional<std::string_view> value) {
  if (!value) return "none";
  auto d = sha256::digest(*value);
  std::string out(8, '0');
  for (int i = 0; i < 4; ++i) hex::writeByte(d[i], out.data() + 2 * i);
  return out;
}

}  // namespace kel::ssh
