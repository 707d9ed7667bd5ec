/*
 * Obtains an attach's release token and holds it as one authority reference beside the words that
 * replay the attach. resolve picks the source: a descriptor goes through readSource, whose bytes
 * are exchanged for an authority and wiped, while a transfer reference is consumed against the
 * home and the handle. routeLocal can then put another handle into the replay list. A single
 * deadline, set in readSource, covers the flag changes, the waits and the reads together.
 */
#include "daemon/release_token.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/errno_error.h"
#include "base/io_ctx.h"
#include "base/posix_compat.h"

namespace kel::release_token {

namespace {

constexpr std::int64_t kReadMs = 1000;
// One byte more than a token may have, so a full buffer proves the token too long without another
// read.
constexpr std::size_t kReadBuffer = 513;

// The writes go through a volatile pointer so that the compiler cannot drop them as dead stores
// ahead of clear().
void wipe(std::string& s) {
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

// F_GETFL / F_SETFL before the deadline, retried when interrupted.
Result<int> fcntlBefore(int fd, int cmd, int arg, std::int64_t deadline) {
  while (true) {
    if (posix_compat::monotonicMs() >= deadline) return fail(Error::ReleaseTokenTimeout);
    int r = ::fcntl(fd, cmd, arg);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    return fail(errno_error::fromErrno(errno, {{EBADF, Error::ReleaseTokenDescriptorInvalid}}, Error::ReleaseTokenReadFailed));
  }
}

Result<std::string> readOpen(int fd, SourceKind kind, std::int64_t deadline) {
  int flags = KEL_TRY(fcntlBefore(fd, F_GETFL, 0, deadline));
  struct stat st {};
  while (::fstat(fd, &st) != 0) {
    if (errno != EINTR || posix_compat::monotonicMs() >= deadline) return fail(Error::ReleaseTokenDescriptorInvalid);
  }
  if (!accepts(kind, S_ISFIFO(st.st_mode), S_ISSOCK(st.st_mode))) return fail(Error::ReleaseTokenPipeRequired);
  if ((flags & O_ACCMODE) == O_WRONLY) return fail(Error::ReleaseTokenUnreadable);
  // With O_NONBLOCK an empty pipe gives EAGAIN and the waiting is left to poll, which takes a time
  // limit; a blocking read could outlast the deadline.
  KEL_TRY(fcntlBefore(fd, F_SETFL, flags | O_NONBLOCK, deadline));
  // The string keeps its full size until the read ends, so the wipe in failWith covers whatever
  // has arrived by then.
  std::string got(kReadBuffer, '\0');
  std::size_t len = 0;
  auto failWith = [&](Error e) -> Result<std::string> {
    wipe(got);
    return fail(e);
  };
  while (true) {
    std::int64_t left = deadline - posix_compat::monotonicMs();
    if (left <= 0) return failWith(Error::ReleaseTokenTimeout);
    ssize_t n = ::read(fd, got.data() + len, kReadBuffer - len);
    if (n > 0) {
      len += static_cast<std::size_t>(n);
      if (len >= kReadBuffer) return failWith(Error::ReleaseTokenTooLarge);
      continue;
    }
    // Only end of input completes a token. A writer that sends it all but keeps its end open still
    // runs into ReleaseTokenTimeout.
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return failWith(Error::ReleaseTokenReadFailed);
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interruption is not judged here; the loop goes round and the check at its
    // top decides.
    int r = ::poll(&p, 1, static_cast<int>(left > 0x7fffffff ? 0x7fffffff : left));
    if (r < 0 && errno != EINTR) return failWith(Error::ReleaseTokenReadFailed);
  }
  got.resize(len);
  if (auto ok = release_authority::checkToken(got); !ok) return failWith(ok.error());
  return got;
}

}  // namespace

bool accepts(SourceKind kind, bool is_fifo, bool is_socket) {
  return kind == SourceKind::pipe ? is_fifo : (is_fifo || is_socket);
}

Result<std::string> readSource(int fd, SourceKind kind) {
  const std::int64_t deadline = posix_compat::monotonicMs() + kReadMs;
  auto token = readOpen(fd, kind, deadline);
  // Runs whether or not readOpen succeeded. Through readStream this closes standard input, so
  // descriptor 0 may be reused by a later open.
  if (fd >= 0) ::close(fd);
  return token;
}

Result<std::string> readStream() { return readSource(0, SourceKind::stream); }

// The default member initializers have already made authority null, so the deinit inside the
// assignment has nothing to drop.
Resolved::Resolved(Resolved&& other) noexcept { *this = std::move(other); }

Resolved& Resolved::operator=(Resolved&& other) noexcept {
  if (this != &other) {
    // Drops the reference held so far before taking over the other one; nulling other.authority
    // then leaves a single owner to drop it.
    deinit();
    authority = other.authority;
    other.authority = nullptr;
    replay = std::move(other.replay);
    other.replay.reset();
    handle = std::move(other.handle);
    no_create = other.no_create;
  }
  return *this;
}

// The pointer is nulled after the drop, so the destructor does not drop again after an explicit
// call.
void Resolved::deinit() {
  if (authority) authority->drop();
  authority = nullptr;
  replay.reset();
}

static std::vector<std::string> replayInvocation(const std::vector<std::string_view>& args) {
  std::vector<std::string> out;
  out.reserve(args.size() + 1);
  out.emplace_back("attach");
  for (auto a : args) out.emplace_back(a);
  return out;
}

Result<void> Resolved::routeLocal(const Request& request, std::string_view local_handle) {
  handle = std::string(local_handle);
  if (no_create) return {};
  if (!request.replay_args || !request.handle || *request.handle == local_handle) return {};
  if (!request.handle_index) return fail(Error::MissingAttachReplayHandle);
  // A request without a token got no list from resolve, so it is built here on first need.
  if (!replay) replay = replayInvocation(*request.replay_args);
  // "attach" stands in front of the request's words, so handle_index 0 means element 1 of the
  // list.
  const std::size_t at = *request.handle_index + 1;
  if (at >= replay->size()) return fail(Error::MissingAttachReplayHandle);
  (*replay)[at] = std::string(local_handle);
  return {};
}

name_refusal::Refused<Resolved> resolve(const Request& request, std::string_view home) {
  Resolved out;
  if (request.handle) out.handle = std::string(*request.handle);
  out.no_create = request.no_create;
  switch (request.source.kind) {
    case Source::Kind::none: return out;
    case Source::Kind::fd: {
      auto token = KEL_TRY(readSource(request.source.fd, SourceKind::pipe));
      auto held = release_authority::ReleaseAuthority::acquire(token);
      // Wiped before the result is looked at, so the bytes are cleared when acquire fails too.
      wipe(token);
      if (!held) return fail(held.error());
      out.authority = *held;
      break;
    }
    case Source::Kind::file: {
      if (!request.handle) return fail(Error::ReleaseTransferBindingInvalid);
      release_authority::Binding binding;
      binding.home = std::string(home);
      binding.target = std::string(*request.handle);
      if (request.expect_backing) binding.expect_backing = std::string(*request.expect_backing);
      const std::int64_t now_ms = io_ctx::systemClock().wallMs();
      out.authority = KEL_TRY(release_authority::consume(binding, request.source.file, now_ms));
      break;
    }
  }
  // Only requests with a token get this far. On failure the destructor of `out` drops the
  // authority just taken.
  if (!request.replay_args) return fail(Error::MissingReleaseTokenInvocation);
  out.replay = replayInvocation(*request.replay_args);
  return out;
}

}  // namespace kel::release_token
