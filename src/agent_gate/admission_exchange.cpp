/*
 * Serves and asks one-shot requests over a Unix stream socket in a private directory under /tmp.
 * Server::init makes the directory, its lock and the listening socket; repeated calls of tick then
 * accept, read, answer through the caller's callback and send, picking up partial transfers where
 * the last pass stopped. The destructor removes the files by the identities init recorded. On the
 * client side both receive functions go through openAndAsk, read the reply with recvExact and
 * demand its end with expectEnd. Requests have an encoder and a decoder here, while replies are
 * parsed inside the receive functions.
 */
#include "agent_gate/admission_exchange.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/posix_compat.h"
#include "base/errno_error.h"
#include "base/hex.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/net_compat.h"
#include "base/private_file.h"

namespace kel::admission_exchange {

namespace {

constexpr std::string_view kRequestMagic = "SPL2";
constexpr std::string_view kMetadataMagic = "SPM3";
constexpr std::string_view kEvidenceMagic = "SPE2";
constexpr std::string_view kDirPrefix = "/tmp/kl-launch-";

// Fills from the last byte backwards, taking the low eight bits each round: 0x0102 leaves 1 in
// p[6], 2 in p[7] and zeros before them. The caller provides eight writable bytes.
void putBe64(char* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
}
std::uint64_t be64(const char* p) {
  std::uint64_t v = 0;
  // The cast matters where char is signed: a byte of 0xff would otherwise widen to all ones and
  // wipe out the higher bytes already gathered.
  for (int i = 0; i < 8; ++i) v = v << 8 | static_cast<unsigned char>(p[i]);
  return v;
}
void putBe32(char* p, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) {
    p[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
}
std::uint32_t be32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(p[i]);
  return v;
}

// Uses lstat, so a symbolic link put at the path yields the link's own identity instead of its
// target's. A path that cannot be examined gives nothing, which compares unequal to any recorded
// identity.
std::optional<posix_compat::FileIdentity> lstatIdentity(const char* path) {
  struct stat st {};
  if (::lstat(path, &st) != 0) return std::nullopt;
  return posix_compat::FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}
posix_compat::FileIdentity identityOf(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// A peer whose uid cannot be read counts as a stranger.
bool peerIsUs(int fd) {
  auto uid = posix_compat::peerUid(fd);
  return uid && *uid == posix_compat::geteuid();
}

// ---- client steps, every wait bounded by a wall-clock deadline ----

Result<void> ready(std::int64_t deadline_ms, int fd, short events) {
  for (;;) {
    const std::int64_t now = io_ctx::systemClock().wallMs();
    if (deadline_ms <= 0 || now >= deadline_ms) return fail(Error::PreparedLaunchAdmissionRefused);
    pollfd p{fd, events, 0};
    // Waiting in slices rereads the wall clock at least every 50 ms, so a clock set forward still
    // ends the wait soon. With 30 ms left the slice is 30.
    const int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(kClientSliceMs, deadline_ms - now)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(Error::PreparedLaunchAdmissionRefused);
    // Any event ends the wait, a hang-up or socket error included; the caller's next send or recv
    // finds out which it was.
    if (r > 0) return {};
  }
}

Result<void> sendAll(std::int64_t deadline_ms, int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    KEL_TRY_VOID(ready(deadline_ms, fd, POLLOUT));
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    // Readiness is only a hint, so both cases go back through ready(), whose deadline check keeps
    // the retries bounded.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return fail(Error::ConnectionFailed);
    if (n == 0) return fail(Error::PreparedLaunchAdmissionRefused);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Exactly buffer.size() bytes; an early end of stream is a refusal.
Result<void> recvExact(std::int64_t deadline_ms, int fd, std::span<char> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    KEL_TRY_VOID(ready(deadline_ms, fd, POLLIN));
    const ssize_t n = ::recv(fd, buffer.data() + got, buffer.size() - got, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return fail(Error::PreparedLaunchAdmissionRefused);
    got += static_cast<std::size_t>(n);
  }
  return {};
}

// Only the end of stream may follow a reply.
Result<void> expectEnd(std::int64_t deadline_ms, int fd) {
  for (;;) {
    KEL_TRY_VOID(ready(deadline_ms, fd, POLLIN));
    // One byte is enough to decide: reading nothing means the end, reading something means surplus
    // data.
    char b;
    const ssize_t n = ::recv(fd, &b, 1, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n == 0) return {};
    return fail(Error::PreparedLaunchAdmissionRefused);
  }
}

// Closes the socket on each way out of the client functions, the early returns of KEL_TRY_VOID
// included.
struct ClientFd {
  int fd = -1;
  ~ClientFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Connected, request sent and the writing side shut down.
Result<void> openAndAsk(ClientFd& c, std::string_view socket_path, const Request& request, std::int64_t deadline_ms) {
  // Has to come before the copy below: 107 bytes and a terminating zero fill the 108 of sun_path
  // on Linux.
  if (socket_path.size() > kSocketPathMax) return fail(Error::NameTooLong);
  if (socket_path.empty()) return fail(Error::PreparedLaunchAdmissionRefused);
  c.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (c.fd < 0) return fail(errno_error::fromErrno(errno_error::Family::socket, errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  // The extra 1 counts the terminating zero, which the zeroed addr already holds.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_path.size() + 1);
  // The deadline is wall-clock; the wait for room in the listener's queue
  // runs on the monotonic clock.
  const std::int64_t left_ms = deadline_ms > 0 ? deadline_ms - io_ctx::systemClock().wallMs() : 0;
  // With 400 ms left on the wall clock the limit is the monotonic now plus 400. A deadline of zero
  // or less adds no time at all.
  if (net_compat::connectUnixPatiently(c.fd, reinterpret_cast<const sockaddr*>(&addr), len,
                                       posix_compat::monotonicMs() + left_ms) != 0) {
    return fail(Error::PreparedLaunchAdmissionRefused);
  }
  // The launch's admission is only believed from a server of our own uid.
  if (!peerIsUs(c.fd)) return fail(Error::PreparedLaunchAdmissionRefused);
  const auto bytes = encodeRequest(request);
  KEL_TRY_VOID(sendAll(deadline_ms, c.fd, {bytes.data(), bytes.size()}));
  // This end of stream completes the request: the server's tick does not answer on the 64 bytes
  // alone.
  if (::shutdown(c.fd, SHUT_WR) != 0) return fail(Error::PreparedLaunchAdmissionRefused);
  return {};
}

}  // namespace

// Bytes 5 to 7 keep the zeros of the initialiser, and decodeRequest refuses anything else there. A
// zero ticket is encoded as given but refused on decoding, so callers need a real one.
std::array<char, kRequestLen> encodeRequest(const Request& r) {
  std::array<char, kRequestLen> out{};
  std::memcpy(out.data(), kRequestMagic.data(), 4);
  out[4] = static_cast<char>(r.operation);
  std::memcpy(out.data() + 8, r.metadata.id.data(), 16);
  std::memcpy(out.data() + 24, r.metadata.manifest.data(), 32);
  putBe64(out.data() + 56, r.ticket);
  return out;
}

std::optional<Request> decodeRequest(std::span<const char, kRequestLen> b) {
  if (std::string_view(b.data(), 4) != kRequestMagic) return std::nullopt;
  const auto op = static_cast<std::uint8_t>(b[4]);
  // The range check comes before the cast, so the enum only ever holds one of its two named
  // values.
  if (op > 1 || b[5] != 0 || b[6] != 0 || b[7] != 0) return std::nullopt;
  Request r;
  r.operation = static_cast<Operation>(op);
  std::memcpy(r.metadata.id.data(), b.data() + 8, 16);
  std::memcpy(r.metadata.manifest.data(), b.data() + 24, 32);
  r.ticket = be64(b.data() + 56);
  if (r.ticket == 0) return std::nullopt;
  return r;
}

std::array<char, kMetadataReplyLen> encodeMetadataReply(BeginMetadata m) {
  std::array<char, kMetadataReplyLen> out{};
  std::memcpy(out.data(), kMetadataMagic.data(), 4);
  out[4] = static_cast<char>(m.kind);
  // A negative deadline travels as its two's-complement bits; receiveMetadata casts it back and
  // refuses it.
  putBe64(out.data() + 8, static_cast<std::uint64_t>(m.deadline_ms));
  return out;
}

std::optional<std::string> encodeEvidenceReply(std::uint64_t ticket, std::string_view path) {
  if (path.size() > kEvidencePathMax) return std::nullopt;
  std::string out(kHeadLen + 8 + path.size(), '\0');
  std::memcpy(out.data(), kEvidenceMagic.data(), 4);
  // The length covers the ticket and the path but not the 8-byte head: a 20-byte path gives 28
  // here, in a reply of 36 bytes.
  putBe32(out.data() + 4, static_cast<std::uint32_t>(8 + path.size()));
  putBe64(out.data() + 8, ticket);
  std::memcpy(out.data() + 16, path.data(), path.size());
  return out;
}

// ---- server ----

namespace {

// "kl-launch-" and 32 lowercase hexadecimal digits.
bool isEndpointName(std::string_view name) {
  // Dropping the first five characters removes "/tmp/", since readdir yields bare names. A match
  // is 10 + 32 = 42 characters long.
  constexpr std::string_view kName = kDirPrefix.substr(5);
  return name.size() == kName.size() + 32 && name.starts_with(kName) && hex::isLowerHex(name.substr(kName.size()));
}

std::int64_t mtimeMs(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

}  // namespace

std::size_t sweepStale(std::int64_t now_ms) {
  DIR* tmp = ::opendir("/tmp");
  if (tmp == nullptr) return 0;
  const int tfd = ::dirfd(tmp);
  const uid_t me = posix_compat::geteuid();
  std::size_t removed = 0;
  std::size_t seen = 0;
  while (const dirent* e = ::readdir(tmp)) {
    // Counts all entries, not just matching names, so a crowded /tmp cannot stretch the sweep
    // without bound.
    if (++seen > kSweepEntriesMax) break;
    if (!isEndpointName(e->d_name)) continue;
    // Opened without following a link, and the descriptor is kept: the checks below and the
    // unlinks inside the directory then concern the same directory, even if its name is changed
    // meanwhile.
    const int dfd = ::openat(tfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) continue;
    struct stat dir {};
    if (::fstat(dfd, &dir) != 0 || dir.st_uid != me || (dir.st_mode & 077) != 0) {
      ::close(dfd);
      continue;
    }
    // The proof is the endpoint's own: its lock, which its server holds for
    // its whole life, is free and was not made just now (a server locks it
    // right after creating it).
    const int lfd = private_file::openOwnedAt(dfd, "lock", O_RDWR).value_or(-1);
    struct stat lock {};
    // The lock is tried last, so only a regular file of ours that is old enough is ever locked. An
    // age of 59,999 ms leaves the endpoint alone, 60,000 passes. Once taken, the lock stays held
    // until lfd is closed, after the removals.
    const bool stale = lfd >= 0 && ::fstat(lfd, &lock) == 0 && S_ISREG(lock.st_mode) && lock.st_uid == me &&
                       now_ms - mtimeMs(lock) >= kStaleAfterMs && ::flock(lfd, LOCK_EX | LOCK_NB) == 0;
    // The result for the socket is ignored because a server may have died before binding it; a
    // lock file that will not go stops the removal.
    if (stale) {
      (void)::unlinkat(dfd, "gate", 0);
      struct stat again {};
      // The directory can only be removed by name, so the name is first compared with the device
      // and inode of the one opened. A directory that still holds some other file survives, as
      // AT_REMOVEDIR needs it empty.
      if (::unlinkat(dfd, "lock", 0) == 0 && ::fstatat(tfd, e->d_name, &again, AT_SYMLINK_NOFOLLOW) == 0 &&
          again.st_dev == dir.st_dev && again.st_ino == dir.st_ino && ::unlinkat(tfd, e->d_name, AT_REMOVEDIR) == 0) {
        ++removed;
      }
    }
    if (lfd >= 0) ::close(lfd);
    ::close(dfd);
  }
  ::closedir(tmp);
  if (removed > 0) log::scoped("agent_gate").info("stale launch endpoints removed count={}", removed);
  return removed;
}

Result<std::unique_ptr<Server>> Server::init() {
  // Endpoints whose process died without removing them go first.
  (void)sweepStale(io_ctx::systemClock().wallMs());
  // The constructor is private, which rules out make_unique here.
  std::unique_ptr<Server> s(new Server());
  std::array<std::uint8_t, 16> random{};
  io_ctx::randomBytes(random.data(), random.size());
  std::string dir(kDirPrefix);
  hex::appendLower(dir, random.data(), random.size());
  // Proves that the copies below fit: 15 + 32 + 5 makes a socket path of 52 bytes for the 80 of
  // pathname_, and the directory's 47 fit the 64 of directory_.
  static_assert(kDirPrefix.size() + 32 + 5 < 80);
  std::memcpy(s->directory_.data(), dir.data(), dir.size());
  s->directory_len_ = dir.size();
  const std::string sock = dir + "/gate";
  std::memcpy(s->pathname_.data(), sock.data(), sock.size());
  s->pathname_len_ = sock.size();
  const std::string lock = dir + "/lock";

  // One exclusive mkdir: an existing name is never reused.
  if (::mkdir(dir.c_str(), 0700) != 0) {
    // The destructor runs on this return; a length of zero keeps it away from a directory this
    // server did not make.
    s->directory_len_ = 0;
    return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // Takes back whatever the steps so far have made, files before the directory because rmdir needs
  // it empty. Descriptors are set to -1 so the destructor does not close them again. The error is
  // computed as the argument, before these calls can change errno.
  auto undo = [&](Error e) -> Result<std::unique_ptr<Server>> {
    if (s->fd_ >= 0) ::close(s->fd_);
    s->fd_ = -1;
    ::unlink(sock.c_str());
    if (s->lock_fd_ >= 0) ::close(s->lock_fd_);
    s->lock_fd_ = -1;
    ::unlink(lock.c_str());
    if (dfd >= 0) ::close(dfd);
    ::rmdir(dir.c_str());
    s->directory_len_ = 0;  // nothing for the destructor to remove
    return fail(e);
  };
  if (dfd < 0) return undo(errno_error::fromErrno(errno_error::Family::open, errno));
  struct stat st {};
  // Works on the open descriptor, not the path, so the checks hold for the very directory in which
  // the lock is created next. The fchmod sets the mode whatever the umask made of it.
  if (::fchmod(dfd, 0700) != 0 || ::fstat(dfd, &st) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != posix_compat::geteuid() || (st.st_mode & 077) != 0) {
    return undo(Error::AccessDenied);
  }
  s->directory_identity_ = identityOf(st);

  s->lock_fd_ = ::openat(dfd, "lock", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (s->lock_fd_ < 0) return undo(errno_error::fromErrno(errno_error::Family::open, errno));
  // From here on a sweep by another process finds the endpoint in use. The st buffer is reused,
  // the directory's identity having been saved above.
  if (::flock(s->lock_fd_, LOCK_EX | LOCK_NB) != 0 || ::fstat(s->lock_fd_, &st) != 0) return undo(Error::AccessDenied);
  s->lock_identity_ = identityOf(st);

  if (sock.size() > kSocketPathMax) return undo(Error::NameTooLong);
  s->fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s->fd_ < 0) return undo(errno_error::fromErrno(errno_error::Family::socket, errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, sock.data(), sock.size());
  if (!posix_compat::bindPrivate(s->fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr)) {
    return undo(errno_error::fromErrno(errno_error::Family::connect, errno));
  }
  if (::listen(s->fd_, static_cast<int>(kConnections)) != 0) return undo(Error::ListenFailed);
  // Possible only after the bind, which creates the file. It must go by path: fstat on the
  // descriptor would describe the socket object, not its name in the directory.
  auto sid = lstatIdentity(sock.c_str());
  if (!sid) return undo(Error::ListenFailed);
  s->socket_identity_ = *sid;
  ::close(dfd);
  return s;
}

Server::~Server() {
  for (auto& c : connections_) {
    if (c) close(*c);
  }
  if (fd_ >= 0) ::close(fd_);
  // Zero after leaveToHolder or a failed init, when there are no files for this object to remove.
  if (directory_len_ == 0) return;
  const std::string dir(directory());
  const std::string sock(path());
  const std::string lock = dir + "/lock";
  // Each removal only while the name still means what we made, in this
  // order; a replaced socket leaves everything where it is.
  bool ours = lstatIdentity(sock.c_str()) == std::optional(socket_identity_) && ::unlink(sock.c_str()) == 0;
  ours = ours && lstatIdentity(lock.c_str()) == std::optional(lock_identity_) && ::unlink(lock.c_str()) == 0;
  // Released only after the attempt to unlink its file, so a sweep elsewhere sees the endpoint as
  // in use until then.
  if (lock_fd_ >= 0) ::close(lock_fd_);
  if (ours && lstatIdentity(dir.c_str()) == std::optional(directory_identity_)) ::rmdir(dir.c_str());
}

void Server::leaveToHolder() {
  for (auto& c : connections_) {
    if (c) close(*c);
    c.reset();
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // A flock belongs to the open file description, which a fork shares. Closing this copy leaves
  // the lock held as long as the holder keeps its own.
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
  // From now on directory() is empty, while path() still gives the socket's path.
  directory_len_ = 0;
}

void Server::close(Connection& c) {
  if (c.fd >= 0) ::close(c.fd);
  c.fd = -1;
}

#if defined(KEL_TEST_SEAMS)
std::size_t Server::activeConnections() const {
  return static_cast<std::size_t>(std::count_if(connections_.begin(), connections_.end(), [](const auto& c) {
    return c.has_value();
  }));
}
#endif

namespace {

// Whether the peer shut down its side, its end waiting to be read.
bool endPending(int fd) {
  // Peeking leaves the stream as it was, so tick can still read the end itself. Waiting data gives
  // 1 and a quiet open peer -1, both false.
  char b;
  return ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

}  // namespace

place_table::Admission Server::room(std::int64_t now) const {
  std::array<place_table::Place, kConnections> places;
  std::size_t held = 0;
  for (const auto& c : connections_) {
    if (!c) continue;
    // Its answer is owed, or its whole request is in, shut down, and waits
    // for this pass to answer it. A peer that sent the request's bytes but
    // never its end asked nothing yet: it is as silent as one that sent none.
    const bool asked = c->answered || (c->received == kRequestLen && endPending(c->fd));
    // Held places are packed in slot order, so an index in the verdict counts occupied slots; tick
    // counts the same way when it looks for the one to evict.
    places[held++] = place_table::Place{c->fd, asked, c->heard_ms, returns_.returned(c->holder)};
  }
  return place_table::admit(std::span(places.data(), held), held, kConnections, now, place_table::kFloorMs);
}

void Server::tick(std::int64_t now, const OfferAnswer& answer) {
  // Accepts until the backlog is empty or no place can be given. A wait of 200 ms found at 1,000
  // skips accepting until 1,200, while the connections already held are still served below.
  while (!wait_until_ || now >= *wait_until_) {
    wait_until_.reset();
    const place_table::Admission place = room(now);
    if (place.kind == place_table::Admission::Kind::wait) wait_until_ = now + place.wait_ms;
    // Every place speaks, and each is answered within its pass: the
    // newcomer waits in the backlog for the first to go.
    if (place.kind == place_table::Admission::Kind::wait || place.kind == place_table::Admission::Kind::refuse) break;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // An empty backlog shows up here as EAGAIN; any other accept error also ends accepting for
    // this pass.
    if (c < 0) break;
    // A frame is read only from a peer of our own uid.
    if (!peerIsUs(c)) {
      ::close(c);
      continue;
    }
    // Evicting waits until a newcomer is accepted and its uid checked, so neither an empty backlog
    // nor a foreign peer costs a connection its place.
    if (place.kind == place_table::Admission::Kind::evict) {
      std::size_t seen = 0;
      for (auto& slot : connections_) {
        if (!slot || seen++ != place.index) continue;
        // The holder is noted before the slot is reset, which destroys it.
        returns_.gaveWay(slot->holder);
        close(*slot);
        slot.reset();
        break;
      }
    }
    // Needs an empty slot, either the one just evicted or one that room() counted as free, because
    // the result is dereferenced directly.
    auto free = std::find_if(connections_.begin(), connections_.end(), [](const auto& s) { return !s; });
    free->emplace();
    (*free)->fd = c;
    (*free)->deadline_ms = now + kConnectionMs;
    (*free)->heard_ms = now;
    (*free)->holder = place_table::Returns::holder(c);
  }
  for (auto& slot : connections_) {
    if (!slot) continue;
    Connection& c = *slot;
    // Resetting the slot ends the life of c, so each use is followed by continue or is the last
    // step of the loop body.
    auto drop = [&] {
      close(c);
      slot.reset();
    };
    // Fixed at accept and not extended by traffic: a connection taken at 5,000 is dropped by the
    // first pass at or after 6,000.
    if (now >= c.deadline_ms) {
      drop();
      continue;
    }
    bool gone = false;
    // A request may arrive in pieces over several passes: 40 bytes now leave received at 40, and
    // the next pass asks for the other 24.
    while (c.received < kRequestLen) {
      const ssize_t n = ::recv(c.fd, c.request.data() + c.received, kRequestLen - c.received, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      // An end of stream before the 64th byte lands here too, so a cut-off request is dropped
      // unanswered.
      if (n <= 0) {
        gone = true;
        break;
      }
      c.received += static_cast<std::size_t>(n);
      c.heard_ms = now;
    }
    if (gone) {
      drop();
      continue;
    }
    if (c.received < kRequestLen) continue;
    if (!c.answered) {
      char extra;
      // Reads past the request to learn whether the client has finished: zero is the end of
      // stream, while a 65th byte breaks the protocol and drops the connection.
      const ssize_t n = ::recv(c.fd, &extra, 1, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;  // not shut down yet
      if (n != 0) {
        drop();
        continue;
      }
      auto request = decodeRequest(std::span<const char, kRequestLen>(c.request));
      if (!request) {
        drop();
        continue;
      }
      // Asked at most once per connection: a refusal drops it, and success sets answered, which
      // skips this block on later passes.
      auto a = answer(*request, now);
      // The upper bound also guards the copy into the fixed 8,200-byte response buffer.
      if (!a || a->reply.empty() || a->reply.size() > kReplyMax) {
        drop();
        continue;
      }
      std::memcpy(c.response.data(), a->reply.data(), a->reply.size());
      c.response_len = a->reply.size();
      c.answered = true;
      returns_.forget(c.holder);
      // An offer can only shorten the connection's life: with a limit of 6,000, an offer ending at
      // 5,400 lowers it to that, and one ending at 9,000 changes nothing.
      c.deadline_ms = std::min(c.deadline_ms, a->deadline_ms);
      if (now >= c.deadline_ms) {
        drop();
        continue;
      }
    }
    bool done = false;
    while (c.sent < c.response_len) {
      const ssize_t n = ::send(c.fd, c.response.data() + c.sent, c.response_len - c.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      // The peer's buffer is full; sent keeps the position and the next pass goes on from there.
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) {
        done = true;
        break;
      }
      c.sent += static_cast<std::size_t>(n);
    }
    // Closing after the last byte gives the client the end of stream that expectEnd waits for.
    if (done || c.sent == c.response_len) drop();
  }
}

// ---- client ----

Result<BeginMetadata> receiveMetadata(std::string_view socket_path, const Request& request, std::int64_t deadline_ms) {
  ClientFd c;
  KEL_TRY_VOID(openAndAsk(c, socket_path, request, deadline_ms));
  std::array<char, kMetadataReplyLen> reply{};
  KEL_TRY_VOID(recvExact(deadline_ms, c.fd, std::span<char>(reply.data(), kHeadLen)));
  const auto kind = static_cast<std::uint8_t>(reply[4]);
  // The head is judged before the deadline bytes are awaited, so a reply of another form is
  // refused early. The bound on kind makes the cast at the end valid.
  if (std::string_view(reply.data(), 4) != kMetadataMagic || kind > 2 || reply[5] != 0 || reply[6] != 0 ||
      reply[7] != 0) {
    return fail(Error::PreparedLaunchAdmissionRefused);
  }
  KEL_TRY_VOID(recvExact(deadline_ms, c.fd, std::span<char>(reply.data() + kHeadLen, 8)));
  const auto offered = static_cast<std::int64_t>(be64(reply.data() + 8));
  if (offered <= 0 || offered <= io_ctx::systemClock().wallMs()) return fail(Error::PreparedLaunchAdmissionRefused);
  // The end of stream is awaited until the earlier of the two: 10,000 from the caller and 9,500
  // offered give 9,500. The result still carries the offer as sent, not this minimum.
  const std::int64_t own = std::min(deadline_ms, offered);
  KEL_TRY_VOID(expectEnd(own, c.fd));
  return BeginMetadata{offered, static_cast<Kind>(kind)};
}

Result<std::size_t> receiveEvidence(std::string_view socket_path, const Request& request, std::int64_t deadline_ms,
                                    std::span<char> buffer) {
  ClientFd c;
  KEL_TRY_VOID(openAndAsk(c, socket_path, request, deadline_ms));
  std::array<char, kHeadLen> head{};
  KEL_TRY_VOID(recvExact(deadline_ms, c.fd, head));
  const std::uint32_t n = be32(head.data() + 4);
  // Checked before the body is read, since first(n) needs n to lie within the span.
  if (std::string_view(head.data(), 4) != kEvidenceMagic || n < 1 || n > kEvidenceBodyMax || n > buffer.size()) {
    return fail(Error::PreparedLaunchAdmissionRefused);
  }
  // The body is handed over as received, which for encodeEvidenceReply means eight ticket bytes
  // and then the path; comparing the ticket is left to the caller. A failure from here on can
  // leave the buffer partly or wholly written.
  KEL_TRY_VOID(recvExact(deadline_ms, c.fd, buffer.first(n)));
  KEL_TRY_VOID(expectEnd(deadline_ms, c.fd));
  return static_cast<std::size_t>(n);
}

}  // namespace kel::admission_exchange
