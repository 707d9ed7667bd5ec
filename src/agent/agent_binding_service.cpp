// The agent binding's service step: accepting connections on the shell's
// agent socket, relaying SSH agent frames to the upstream chosen for each
// connection, answering locally when there is none, and the loop probes
// that keep an upstream leading back to this very socket from being used.
// Part of the agent_binding module (agent_binding.h); session host loop
// thread only.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "agent/agent_binding.h"
#include "agent_gate/home_agent_route.h"
#include "base/assert.h"
#include "base/errno_error.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/net_compat.h"
#include "base/posix_compat.h"
#include "base/text_sanitize.h"

namespace kel::agent_binding {

namespace {

constexpr auto log = log::scoped("agent_binding");

constexpr std::string_view kProbeIdentity = "route-probe@kel.invalid";
// The fixed offsets of a probe frame rest on this length: 4 bytes of frame length, 1 of type and 4
// of name length put the name at 9, and 9 + 23 = 32 is where the nonce's length goes. Another
// length would need new offsets in routeProbeFrame, isRouteProbe and markOwnProbe.
static_assert(kProbeIdentity.size() == 23);
constexpr std::string_view kSessionBind = "session-bind@openssh.com";
constexpr std::uint8_t kRequestIdentities = 11;
constexpr std::uint8_t kExtension = 27;
constexpr std::size_t kHomeRelayBufferMax = 65540;

void putU32be(char* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
}

std::string quoted(std::string_view word) { return text_sanitize::escapeControlsForLog(word); }

// Whether the frame at the start of `bytes` (52 bytes at least) is a route
// probe; its nonce is bytes 36 to 51.
bool isRouteProbe(std::string_view bytes) {
  if (bytes.size() < kRouteProbeSize) return false;
  // Built once. Its nonce does not matter, since the comparison stops at byte 36, just where the
  // nonce begins.
  static const std::array<char, kRouteProbeSize> kTemplate = routeProbeFrame({});
  return std::memcmp(bytes.data(), kTemplate.data(), 36) == 0;
}

bool isSessionBind(std::string_view frame) {
  // Nine bytes are the least that hold the frame length, the type and the length of the
  // extension's name, so the reads below stay inside the frame.
  if (frame.size() < 9 || static_cast<std::uint8_t>(frame[4]) != kExtension) return false;
  const std::uint32_t n = frameLength(frame.substr(5));
  // The name length must equal 24 before it is used in a sum or a substr, so a huge value from the
  // peer can neither overflow 9 + n nor reach past the frame. A match therefore takes at least 33
  // bytes.
  return n == kSessionBind.size() && frame.size() >= 9 + n && frame.substr(9, n) == kSessionBind;
}

// Reads what `fd` has into `buf` up to `limit`, in chunks; false once the
// peer has closed or the read failed.
bool readInto(int fd, std::string& buf, std::size_t limit) {
  char chunk[kReadChunk];
  // Reaching the limit is not an end: the rest stays in the socket, and the result is still true.
  // Bytes read before a close or an error stay in `buf`, so a caller told false may still have
  // data to handle.
  while (buf.size() < limit) {
    const std::size_t want = std::min(sizeof chunk, limit - buf.size());
    const ssize_t n = ::read(fd, chunk, want);
    if (n > 0) {
      buf.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 is the peer's close and gives false. Only a socket that is empty for now gives
    // true, which is why `fd` has to be non-blocking: on a blocking one the loop would hang here.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

// Writes from the front of `buf` what `fd` takes; the count written, or
// none once writing failed.
std::optional<std::size_t> writeFrom(int fd, std::string& buf, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that could end
    // the process. `n` must not exceed the size of `buf`.
    const ssize_t w = ::send(fd, buf.data() + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      done += static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // What was sent before the failure is still removed, so `buf` never starts with bytes the peer
    // already has.
    buf.erase(0, done);
    return std::nullopt;
  }
  buf.erase(0, done);
  return done;
}

}  // namespace

// Lays out the 52 bytes: the length 48 (1 type + 4 + 23 name + 4 + 16 nonce), the type, the name
// as a counted string, then the nonce as a counted string. The length field does not count its own
// 4 bytes.
std::array<char, kRouteProbeSize> routeProbeFrame(const std::array<char, 16>& nonce) {
  std::array<char, kRouteProbeSize> f{};
  putU32be(f.data(), 48);
  f[4] = static_cast<char>(kExtension);
  putU32be(f.data() + 5, static_cast<std::uint32_t>(kProbeIdentity.size()));
  std::memcpy(f.data() + 9, kProbeIdentity.data(), kProbeIdentity.size());
  putU32be(f.data() + 32, 16);
  std::memcpy(f.data() + 36, nonce.data(), nonce.size());
  return f;
}

// Reads a big-endian length, so 00 00 00 30 gives 48. With fewer than 4 bytes it gives a value
// made from those alone, which is no length at all; callers check the size first.
std::uint32_t frameLength(std::string_view bytes) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4 && i < bytes.size(); ++i) v = v << 8 | static_cast<unsigned char>(bytes[i]);
  return v;
}

Result<int> dialWithin(const std::string& path, int budget_ms) {
  // A path as long as sun_path would leave no room for the closing zero byte. An embedded zero
  // byte would cut the name short, or at the front select Linux's abstract namespace, so the dial
  // would reach another socket than the one named.
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path) || path.find('\0') != std::string::npos)
    return fail(Error::InvalidSocketPath);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno_error::fromErrno(errno_error::Family::socket, errno));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  // A listener whose backlog is full is waited for, never past the budget.
  const int rc = net_compat::connectUnixPatiently(fd, reinterpret_cast<sockaddr*>(&a), sizeof a,
                                                  posix_compat::monotonicMs() + budget_ms);
  if (rc != 0) {
    // Running out of time can surface as EAGAIN or EINPROGRESS, and both are reported as a
    // timeout; other codes take the usual connect mapping.
    const Error e = errno_error::fromErrno(rc, {{EAGAIN, Error::Timeout}, {EINPROGRESS, Error::Timeout}},
                                           errno_error::fromErrno(errno_error::Family::connect, rc));
    ::close(fd);
    return fail(e);
  }
  // The agent on the other end signs as this user: it must run as this user.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
    ::close(fd);
    return fail(Error::WrongPeerUid);
  }
  // The relay and probe code reads until the socket has nothing more. On a blocking descriptor
  // that last read would stop the whole host loop.
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    ::close(fd);
    return fail(errno_error::fromErrno(errno_error::Family::socket, errno));
  }
  // The caller owns the descriptor from here. Relay and Probe store it in a field that their
  // destructors close.
  return fd;
}

// One accepted connection and, when it has one, its upstream. It owns both descriptors, so erasing
// it from relays_ is what closes them, and a copy would close them twice. The list holds pointers,
// so a Relay& stays good when the list grows, but not once its own entry is erased.
struct Binding::Relay {
  int client_fd = -1;
  int upstream_fd = -1;
  std::optional<std::string> upstream_path;
  Route route = Route::none;
  RelayKind kind = RelayKind::ordinary;
  std::string client_to_upstream;
  std::string upstream_to_client;
  // On inspecting routes, the count of bytes at the front of client_to_upstream that have been
  // checked and may be sent. frame_left is what the current frame still lacks: with 60 bytes of a
  // 100 byte frame here, inspected is 60 and frame_left 40.
  std::size_t inspected = 0;
  std::size_t frame_left = 0;
  // Wall clock time at which the relay is closed whatever its state. Unset for a relay that may
  // live as long as its two ends do.
  std::optional<std::int64_t> deadline_ms;
  // Monotonic: its accept, or its last sign of life (bytes read, or a turn
  // it spoke). Wall clock: when its client began the request it has not
  // finished.
  std::int64_t heard_ms = 0;
  std::optional<std::int64_t> request_begun_ms;
  pid_t holder = 0;  // the process at its client end, 0 when unknown
  // Place in the poll set, counted from this binding's first entry and set anew by appendPollFds.
  // Empty means the descriptor was not polled this turn, and revents then reports nothing.
  std::optional<std::size_t> client_slot;
  std::optional<std::size_t> upstream_slot;
  // Ends reading from the client at once; the relay itself stays until upstream_to_client has
  // drained.
  bool close_after_reply = false;
  bool client_eof = false;
  bool upstream_eof = false;
  bool awaiting_reply = false;
  // The exchange of a restricted route: one request at a time.
  enum class Host : std::uint8_t { idle, sending, awaiting, replying };
  Host host = Host::idle;
  // Bytes of the current request or reply still to be written, so a partial write resumes on a
  // later turn.
  std::size_t host_left = 0;
  // Kept from the request until its answer arrives, since the answer is checked against what was
  // asked.
  host_agent_protocol::Request host_kind = host_agent_protocol::Request::identities;

  Relay() = default;
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  ~Relay() {
    if (client_fd >= 0) ::close(client_fd);
    if (upstream_fd >= 0) ::close(upstream_fd);
  }
  // Restricted routes go through serviceHostExchange, one whole checked request and reply at a
  // time. Routes that inspect() names stream bytes instead, as soon as the frame headers have been
  // looked at.
  bool restricted() const { return route == Route::host_policy || route == Route::home_daemon; }
  std::size_t limit() const { return route == Route::home_daemon ? kHomeRelayBufferMax : kRelayBufferMax; }
  bool readsClient() const { return !client_eof && !close_after_reply && route != Route::probe_forward; }
  bool inspects() const { return route == Route::declared_client || route == Route::creator_grant; }
  // Its client has sent part of a request and not the rest.
  bool midRequest() const {
    // Two cases count here: a frame whose body is still arriving, and a buffered start that is too
    // short to be judged, such as 3 bytes of a header.
    if (inspects()) return frame_left > 0 || client_to_upstream.size() > inspected;
    if (restricted()) return host == Host::idle && !client_to_upstream.empty();
    return !client_to_upstream.empty();
  }
  // Waiting on its agent's answer to a whole request, or owed bytes.
  bool speaks() const {
    if (!upstream_to_client.empty() || route == Route::probe_forward) return true;
    // Half a request does not count as speaking, so a client that sends a few bytes and stops can
    // still be found silent and lose its place.
    if (midRequest()) return false;
    return awaiting_reply || (restricted() && host != Host::idle) || !client_to_upstream.empty();
  }
};

// One outstanding loop check of an upstream. It owns its descriptor, and serviceProbes ends it
// with a verdict. Sequence 0 stands for the grant; other values name a declaration.
struct Binding::Probe {
  std::uint64_t seq = 0;
  ProbePurpose purpose = ProbePurpose::activation;
  int fd = -1;
  std::size_t written = 0;
  std::size_t reply_len = 0;
  std::int64_t deadline_ms = 0;
  std::optional<std::size_t> slot;
  std::array<char, 16> nonce{};
  std::array<char, kRouteProbeSize> frame{};
  // Five bytes are enough: the 4 byte length and the first byte of the body show that some agent
  // has answered.
  std::array<char, 5> reply{};
  bool seen = false;

  Probe() = default;
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  ~Probe() {
    if (fd >= 0) ::close(fd);
  }
};

// `home` is handed on as a copy, not moved: the policy load in the same argument list reads it
// too, and the order in which arguments are evaluated is not fixed.
Binding::Binding(int listener_fd, std::string home, std::string handle, std::string path, Birth birth)
    : Binding(listener_fd, home, std::move(handle), std::move(path), birth,
              host_signing_policy::load(home, birth.standing == Standing::denied)) {}

Binding::Binding(int listener_fd, std::string home, std::string handle, std::string path, Birth birth,
                 host_signing_policy::Snapshot policy)
    : listener_fd_(listener_fd),
      home_(std::move(home)),
      handle_(std::move(handle)),
      path_(std::move(path)),
      host_policy_(std::move(policy)),
      birth_(std::move(birth)) {
  if (auto f = host_policy_.failed())
    log.warn("agent host policy invalid handle={} reason={}", handle_, host_signing_policy::failureName(*f));
  // A grant that comes with the birth record starts out active, with no probe begun here.
  if (birth_.grant) {
    grant_state_ = GrantState::active;
    grant_ready_ = birth_.grant;
  }
  if (birth_.standing == Standing::denied)
    log.info("agent standing sources denied handle={} reason=KEL_AGENT=none at birth; declarations still honored",
             handle_);
}

// Only ordinary relays count toward kOrdinaryRelaysMax. Reserved, tail and foreign ones have
// limits of their own, so they never take a place from a normal client.
std::size_t Binding::relayCount() const {
  return static_cast<std::size_t>(
      std::count_if(relays_.begin(), relays_.end(), [](const auto& r) { return r->kind == RelayKind::ordinary; }));
}

std::size_t Binding::routeCount(Route route) const {
  return static_cast<std::size_t>(
      std::count_if(relays_.begin(), relays_.end(), [&](const auto& r) { return r->route == route; }));
}

// A relay may keep its route after its upstream descriptor is gone, so this can be lower than
// routeCount.
std::size_t Binding::retainedCount(Route route) const {
  return static_cast<std::size_t>(std::count_if(
      relays_.begin(), relays_.end(), [&](const auto& r) { return r->route == route && r->upstream_fd >= 0; }));
}

Binding::~Binding() {
  relays_.clear();
  probes_.clear();
  // The socket file is removed only by a binding that still holds the listener; without one,
  // whatever is at the path is left alone.
  if (listener_fd_ >= 0) {
    ::close(listener_fd_);
    (void)::unlink(path_.c_str());
  }
}

short Binding::revents(const std::optional<std::size_t>& slot) const {
  // Relays accepted during this same turn have no slot yet and get 0 here, so they are serviced as
  // if nothing had happened on them.
  return slot && *slot < polled_.size() ? polled_[*slot].revents : 0;
}

void Binding::appendPollFds(std::vector<pollfd>& fds) {
  // `fds` may already hold other entries, so slots are counted from here. service() must be given
  // the span that begins at this point, not the whole vector.
  const std::size_t base = fds.size();
  listen_slot_.reset();
  if (accept_wait_until_ && io_ctx::systemClock().monotonicMs() >= *accept_wait_until_) accept_wait_until_.reset();
  if (listener_fd_ >= 0 && !accept_wait_until_) {
    listen_slot_ = fds.size() - base;
    fds.push_back({listener_fd_, POLLIN, 0});
  }
  for (auto& p : probes_) {
    p->slot = fds.size() - base;
    // Writability is asked for only until the frame is out. A socket with room is writable nearly
    // all the time, and poll would return at once on each turn.
    fds.push_back({p->fd, static_cast<short>(POLLIN | (p->written < kRouteProbeSize ? POLLOUT : 0)), 0});
  }
  if (home_check_) {
    home_check_->slot = fds.size() - base;
    fds.push_back({home_check_->inspection.fd(), home_check_->inspection.events(), 0});
  }
  for (auto& rp : relays_) {
    Relay& r = *rp;
    r.client_slot.reset();
    r.upstream_slot.reset();
    short client = 0;
    // A full buffer stops the reading, which pushes back on the client instead of letting memory
    // grow.
    if (r.readsClient() && r.client_to_upstream.size() < r.limit()) client |= POLLIN;
    // A restricted relay writes only a whole checked reply, a forwarded
    // probe only its whole answer.
    const bool writable = r.restricted()                   ? r.host == Relay::Host::replying
                          : r.route == Route::probe_forward ? r.close_after_reply
                                                            : true;
    if (!r.upstream_to_client.empty() && writable) client |= POLLOUT;
    // A forwarded probe's client is watched for its end.
    if (r.route == Route::probe_forward && !r.client_eof) client |= POLLIN;
    // An entry with no events would still report hangups and errors, and poll could return for it
    // over and over, so a client that nothing is wanted from is left out.
    if (client) {
      r.client_slot = fds.size() - base;
      fds.push_back({r.client_fd, client, 0});
    }
    if (r.upstream_fd >= 0) {
      short up = 0;
      if (!r.upstream_eof && r.upstream_to_client.size() < r.limit()) up |= POLLIN;
      // Write interest has to match what serviceRelay would really send. Asking for it while only
      // unchecked bytes, or part of a restricted request, are held would wake the loop with
      // nothing to do.
      const bool to_send = r.restricted() ? r.host == Relay::Host::sending
                           : r.inspects()   ? r.inspected > 0
                                            : !r.client_to_upstream.empty();
      if (to_send) up |= POLLOUT;
      if (up) {
        r.upstream_slot = fds.size() - base;
        fds.push_back({r.upstream_fd, up, 0});
      }
    }
  }
}

std::optional<std::int64_t> Binding::pollTimeoutMs() const {
  std::optional<std::int64_t> earliest;
  // These times are all wall clock, and the earliest one decides how long the loop may sleep.
  auto take = [&](std::int64_t at) { earliest = earliest ? std::min(*earliest, at) : at; };
  for (const auto& p : probes_) take(p->deadline_ms);
  for (const auto& r : relays_) {
    if (r->deadline_ms) take(*r->deadline_ms);
    if (r->request_begun_ms && r->kind == RelayKind::ordinary) take(*r->request_begun_ms + kRelayRequestMs);
  }
  if (home_check_) take(home_check_->deadline_ms);
  // The same grant, standing and declaration state that homeCheckDue asks for, so the loop wakes
  // when the next home check falls due even if no socket stirs.
  if (home_support_ == HomeSupport::managed && grant_state_ == GrantState::displaced &&
      birth_.standing == Standing::allowed && decls_.empty())
    take(home_check_due_ms_);
  std::optional<std::int64_t> in;
  if (earliest) in = *earliest - io_ctx::systemClock().wallMs();
  // The accept wait is monotonic: a step of the wall clock never keeps the
  // listener out of the poll.
  if (accept_wait_until_) {
    const std::int64_t wait = *accept_wait_until_ - io_ctx::systemClock().monotonicMs();
    in = in ? std::min(*in, wait) : wait;
  }
  if (!in) return std::nullopt;
  // A deadline already past gives 0, a poll that does not wait. The upper bound keeps the value
  // within the int that poll takes.
  return std::clamp<std::int64_t>(*in, 0, INT_MAX);
}

// One turn of the binding: new clients, then relays, probes and the home check, and last the
// probes and checks to start. `polled` has to be the result for the set that appendPollFds built
// just before, as the slots index into it.
void Binding::service(std::span<const pollfd> polled) {
  polled_ = polled;
  release_refused_ = false;
  if (listener_fd_ >= 0 && (revents(listen_slot_) & POLLIN)) acceptAll();
  const std::int64_t folded_at = io_ctx::systemClock().monotonicMs();
  refusals_.flush(folded_at);
  relay_lines_.flush(folded_at);
  const std::int64_t now = io_ctx::systemClock().wallMs();
  // Going from the back, erasing entry i moves only entries already visited. The bound is tested
  // again each round in case servicing a relay shortened the list.
  for (std::size_t i = relays_.size(); i-- > 0;) {
    if (i >= relays_.size()) continue;
    Relay& r = *relays_[i];
    // An expired relay is closed without being serviced again, so bytes waiting on it no longer
    // count.
    const bool expired = r.deadline_ms && now >= *r.deadline_ms;
    if (expired || !serviceRelay(r)) {
      // A client that closed its end of its own accord is no redialer's.
      if (r.client_eof) returns_.forget(r.holder);
      relays_.erase(relays_.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    // While a relay waits for its agent or is owed bytes its silence does not grow, so a slow
    // signature does not make its client look idle.
    if (r.speaks()) r.heard_ms = folded_at;
    // The request clock starts with the first unfinished piece and is not moved by later bytes. A
    // client that trickles one byte at a time is therefore still closed after kRelayRequestMs.
    if (!r.midRequest()) {
      r.request_begun_ms.reset();
    } else if (!r.request_begun_ms) {
      r.request_begun_ms = now;
      r.heard_ms = folded_at;
    } else if (r.kind == RelayKind::ordinary && now - *r.request_begun_ms >= kRelayRequestMs) {
      relay_lines_.note(fmt::format("agent relay closed handle={} reason=request_deadline", handle_), folded_at);
      relays_.erase(relays_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  // Probes come after the relays on purpose. A probe that came back on a relay this turn is
  // already marked seen, so it is judged a loop before its reply, hangup or deadline is
  // considered.
  serviceProbes(now);
  serviceHomeCheck(now);
  startWaitingProbes();
  if (homeCheckDue(now)) startHomeCheck(now);
  mirrorKey();
  // The span points into the caller's vector and must not be used after this call.
  polled_ = {};
}

// Runs a small poll loop of its own until the grant's probe has a verdict. It needs bootstrap
// mode, in which accepted clients get failures or have their probes carried on, so a probe that
// leads back to this socket can be noticed while nothing else is served.
Result<agent_grant::Ready> Binding::probeBeforeServing(const agent_grant::Endpoint& endpoint) {
  KEL_ASSERT(bootstrap_);
  grant_ready_ = agent_grant::Ready{endpoint, agent_grant::Activation::no_loop};
  grant_state_ = GrantState::waiting;
  startWaitingProbes();
  const std::int64_t deadline = io_ctx::systemClock().wallMs() + kProbeDeadlineMs;
  // The deadline is not tested here. Once it has passed, poll stops waiting, and service() ends
  // the probe by the probe's own deadline, which moves the state on.
  while (grant_state_ == GrantState::probing && !probes_.empty()) {
    std::vector<pollfd> fds;
    appendPollFds(fds);
    const std::int64_t left = std::clamp<std::int64_t>(deadline - io_ctx::systemClock().wallMs(), 0, INT_MAX);
    if (::poll(fds.data(), fds.size(), static_cast<int>(left)) < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error::fromErrno(errno_error::Family::poll, errno));
    }
    service(fds);
  }
  if (grant_state_ == GrantState::active) return *grant_ready_;
  // Only a proven loop gets its own error; a timeout, a closed peer or a failed dial all end as
  // unresolved.
  if (grant_state_ == GrantState::revoked && grant_revocation_ == agent_grant::Revocation::loop)
    return fail(Error::AgentGrantLoop);
  return fail(Error::AgentGrantUnresolved);
}

bool Binding::homeCheckDue(std::int64_t now_ms) const {
  // The check matters only to a displaced grant with no declaration in front of it, and only one
  // runs at a time.
  return !home_check_ && !bootstrap_ && home_support_ == HomeSupport::managed && grant_state_ == GrantState::displaced &&
         birth_.standing == Standing::allowed && decls_.empty() && now_ms >= home_check_due_ms_;
}

void Binding::startHomeCheck(std::int64_t now_ms) {
  // Moved forward before the attempt, so a start that fails is tried again after the interval and
  // not on each turn.
  home_check_due_ms_ = now_ms + kHomeRefreshMs;
  std::optional<home_agent_route::Identity> identity;
  if (home_identity_) identity = home_agent_route::Identity{home_identity_->first, home_identity_->second};
  auto started = home_agent_route::PendingInspection::start(home_, identity);
  if (!started) {
    HomeSeen unavailable;
    unavailable.kind = HomeSeen::Kind::unavailable;
    observeHome(unavailable);
    return;
  }
  home_check_ = HomeCheck{std::move(*started), now_ms + kDialMs, std::nullopt};
}

void Binding::serviceHomeCheck(std::int64_t now_ms) {
  if (!home_check_) return;
  HomeSeen seen;
  seen.kind = HomeSeen::Kind::unavailable;
  const short events = revents(home_check_->slot);
  if (events) {
    auto stepped = home_check_->inspection.step(events);
    // A step has three outcomes: an error, no result yet, or a status. Only "no result yet" before
    // the deadline keeps the check open; an error, or still no result at the deadline, falls
    // through as unavailable.
    if (stepped && !*stepped && now_ms < home_check_->deadline_ms) return;
    if (stepped && *stepped) {
      seen.kind = HomeSeen::Kind::inspected;
      seen.status = **stepped;
    }
  } else if (now_ms < home_check_->deadline_ms) {
    return;
  }
  // Ending the check closes its socket; a failure or the deadline leaves
  // the route unavailable, so the grant fails closed.
  home_check_.reset();
  observeHome(seen);
}

// A home route relay whose client closed its end with nothing left unread,
// between two exchanges, is over: closing it before a new connection is
// opened gives its broker relay back (the broker keeps four), so a client
// that reconnects at once does not find its own last connection still
// holding the slot it needs.
void Binding::reapFinished() {
  for (std::size_t i = relays_.size(); i-- > 0;) {
    Relay& r = *relays_[i];
    if (r.route != Route::home_daemon || r.host != Relay::Host::idle) continue;
    if (!r.client_to_upstream.empty() || !r.upstream_to_client.empty()) continue;
    char byte = 0;
    // The peek returns 0 only when the client has closed and nothing is unread. A waiting byte
    // gives 1 and an open, quiet socket gives -1, and both leave the relay alone.
    if (::recv(r.client_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) != 0) continue;
    relays_.erase(relays_.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

void Binding::writeRefusal(std::string_view cause, std::uint64_t repeated) {
  if (repeated > 0) log.warn("{} repeated={} within {} ms", cause, repeated, refusal_fold::kIntervalMs);
  else log.warn("{}", cause);
}

void Binding::writeRelayLine(std::string_view cause, std::uint64_t repeated) {
  if (repeated > 0) log.info("{} repeated={} within {} ms", cause, repeated, refusal_fold::kIntervalMs);
  else log.info("{}", cause);
}

place_table::Admission Binding::relayRoom(std::int64_t now_ms) const {
  // Only ordinary relays are listed, so the index in the answer counts ordinary relays and is not
  // a position in relays_.
  std::vector<place_table::Place> places;
  for (const auto& r : relays_)
    if (r->kind == RelayKind::ordinary)
      places.push_back({r->client_fd, r->speaks(), r->heard_ms, returns_.returned(r->holder)});
  return place_table::admit(places, places.size(), kOrdinaryRelaysMax, now_ms, place_table::kFloorMs);
}

void Binding::acceptAll() {
  // Left readable, the listener wakes the next turn at once.
  for (std::size_t taken = 0; taken < kAcceptsPerTurn;) {
    reapFinished();
    const std::int64_t now = io_ctx::systemClock().monotonicMs();
    place_table::Admission room;
    if (!bootstrap_) room = relayRoom(now);
    if (room.kind == place_table::Admission::Kind::wait) {
      // Left in the backlog until a relay has been silent the floor.
      accept_wait_until_ = now + room.wait_ms;
      return;
    }
    // Every relay speaks: most wait on an agent that answers within
    // milliseconds, often of a flood that redials as fast as its relays
    // give way, so newcomers wait in the backlog for one to fall silent,
    // up to the floor from when every relay first spoke; past it, while
    // every relay still speaks, they take the saturation path at once.
    if (room.kind != place_table::Admission::Kind::refuse) {
      crowded_since_.reset();
    } else {
      // Set once and kept while the crowding lasts, so repeated looks do not start the floor over.
      // Any answer other than refuse clears it.
      if (!crowded_since_) crowded_since_ = now;
      if (now - *crowded_since_ < place_table::kFloorMs) {
        // Sleeps in looks of at most kCrowdedLookMs, cut to what is left of the floor, so a relay
        // that falls silent early is noticed early.
        accept_wait_until_ = now + std::min<std::int64_t>(kCrowdedLookMs, *crowded_since_ + place_table::kFloorMs - now);
        return;
      }
    }
    // Non-blocking from the start, because tookIn reads from it at once whether or not the client
    // has sent anything.
    const int c = ::accept4(listener_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    ++taken;
    if (c < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        log.warn("agent accept failed handle={} err={}", handle_,
                 errorName(errno_error::fromErrno(errno_error::Family::socket, errno)));
      return;
    }
    // The socket signs with this user's keys: a peer of another account is
    // closed before a byte of it is read.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
      refusals_.note(fmt::format("agent relay refused handle={} reason=wrong_peer uid={}", handle_,
                                 static_cast<long long>(cred.uid)),
                     io_ctx::systemClock().monotonicMs());
      ::close(c);
      continue;
    }
    // The silent relay gives way only now, with a connection of this user in hand. An empty
    // backlog or a peer of another account costs no one a place.
    if (room.kind == place_table::Admission::Kind::evict) {
      std::size_t seen = 0;
      for (std::size_t i = 0; i < relays_.size(); ++i) {
        // Turns the ordinary count into a position in relays_. With ordinary, tail, ordinary and
        // index 1, the first is counted as 0, the tail is skipped uncounted, and the third is the
        // one erased.
        if (relays_[i]->kind != RelayKind::ordinary || seen++ != room.index) continue;
        returns_.gaveWay(relays_[i]->holder);
        relays_.erase(relays_.begin() + static_cast<std::ptrdiff_t>(i));
        relay_lines_.note(fmt::format("agent relay gave way handle={} reason=silent", handle_),
                          io_ctx::systemClock().monotonicMs());
        break;
      }
    }
    if (bootstrap_ && relayCount() < kOrdinaryRelaysMax) {
      // Before the shell is served nothing is relayed: failures, and route
      // probes carried on.
      auto r = std::make_unique<Relay>();
      r->client_fd = c;
      r->route = Route::probe_only;
      // Time enough for a probe to come back and no more: a client that connects this early does
      // not hold its place afterwards.
      r->deadline_ms = io_ctx::systemClock().wallMs() + kProbeDeadlineMs;
      r->heard_ms = now;
      relays_.push_back(std::move(r));
      tookIn(cred.pid);
      continue;
    }
    // Every ordinary relay speaks: the saturation path.
    if (relayCount() >= kOrdinaryRelaysMax) {
      // Every place being taken by a speaking relay is also what a loop looks like, as each pass
      // through this socket takes another. The upstream in use is therefore probed again.
      saturationReprobe();
      const auto reserved = static_cast<std::size_t>(std::count_if(
          relays_.begin(), relays_.end(), [](const auto& r) { return r->kind == RelayKind::reserved; }));
      if (reserved >= kReservedRelaysMax) {
        refusals_.note(fmt::format("agent relay refused handle={} reason=relays_max", handle_),
                       io_ctx::systemClock().monotonicMs());
        ::close(c);
        continue;
      }
      auto r = std::make_unique<Relay>();
      r->client_fd = c;
      r->route = Route::probe_only;
      r->kind = RelayKind::reserved;
      r->deadline_ms = io_ctx::systemClock().wallMs() + kProbeDeadlineMs;
      r->heard_ms = now;
      relays_.push_back(std::move(r));
      tookIn(cred.pid);
      continue;
    }
    openRelay(c);
    tookIn(cred.pid);
  }
}

// The relay just taken in, whatever its way, is read before the next is
// accepted: a backlog taken whole before any was read would fill the table
// with bytes waiting unread, each judged speaking, and leave a real client
// to the saturation path behind peers that sent one byte.
void Binding::tookIn(pid_t holder) {
  // Relies on the caller having just appended the relay, so each branch in acceptAll pushes first
  // and calls this next.
  Relay& r = *relays_.back();
  r.holder = holder;
  // Readiness is claimed, not known. The socket is non-blocking, so if nothing has arrived the
  // read adds nothing and the relay stays open.
  readClient(r, POLLIN);
}

void Binding::saturationReprobe() {
  const std::int64_t now = io_ctx::systemClock().wallMs();
  if (last_reprobe_ms_ && now - *last_reprobe_ms_ < kReprobeSpacingMs) return;
  // The sequence of what serves now: the last active declaration in the list, or 0 for an active
  // grant when no declaration is active.
  std::optional<std::uint64_t> target;
  for (const auto& d : decls_)
    if (d.state == DeclarationState::active) target = d.seq;
  if (!target && grant_state_ == GrantState::active) target = 0;
  if (!target || probes_.size() >= kProbesMax) return;
  for (const auto& p : probes_)
    if (p->seq == *target) return;
  // Noted before the home inspection below, which can block for up to kDialMs, so a run of refused
  // connections pays for it once per spacing interval and not each time.
  last_reprobe_ms_ = now;
  if (decls_.empty()) {
    const HomeSeen home = homeStateBy(io_ctx::systemClock().monotonicMs() + kDialMs);
    observeHome(home);
    if (select(home).kind != Choice::Kind::creator_grant) return;
  }
  log.info("agent reprobe handle={} reason=relays_max", handle_);
  (void)startProbe(*target, ProbePurpose::reprobe);
}

// With a host signing policy file present in any state, a connection that
// finds no usable agent gets one failure rather than an empty agent.
Route Binding::failureRoute() const {
  return host_policy_.status == host_signing_policy::Snapshot::Status::absent ? Route::none : Route::failed;
}

void Binding::openRelay(int fd) {
  auto r = std::make_unique<Relay>();
  r->client_fd = fd;
  r->heard_ms = io_ctx::systemClock().monotonicMs();
  // One budget for both home steps, the inspection here and the opening in openHome, so together
  // they hold the loop no longer than kDialMs.
  const std::int64_t deadline = io_ctx::systemClock().monotonicMs() + kDialMs;
  HomeSeen home;
  // With an active declaration the home agent is not asked, which saves a blocking call on each
  // new connection.
  if (activeUpstream()) {
    home.kind = HomeSeen::Kind::unavailable;
  } else {
    home = homeStateBy(deadline);
    observeHome(home);
  }
  reconcileGrant();
  const Choice choice = select(home);
  const Route failure = failureRoute();
  switch (choice.kind) {
    case Choice::Kind::none:
      // With no declarations the client sees an agent that holds no keys; with declarations that
      // are not usable, the failure route applies.
      r->route = decls_.empty() ? Route::none : failure;
      logNoClient("no declarer attached");
      break;
    case Choice::Kind::declared_client:
      openUpstream(*r, choice.path, Route::declared_client, failure);
      break;
    case Choice::Kind::creator_grant: {
      std::optional<std::string> path;
      if (grant_state_ == GrantState::active) path = checkedGrantEndpoint();
      if (path) {
        openUpstream(*r, *path, Route::creator_grant, failure);
      } else {
        r->route = failure;
      }
      break;
    }
    case Choice::Kind::grant_blocked:
      r->route = failure;
      break;
    case Choice::Kind::host_policy: {
      // The binding's own socket path goes into the check, so a policy that names this very socket
      // is turned away before it is dialed.
      auto real = host_signing_policy::admissionPath(choice.path, path_);
      if (!real) {
        r->route = Route::failed;
        noteDialFailure(choice.path, real.error() == Error::RecursiveSocket ? "recursive_socket" : "invalid_socket");
      } else {
        openUpstream(*r, *real, Route::host_policy, Route::failed);
      }
      break;
    }
    case Choice::Kind::home_daemon:
      openHome(*r, home, deadline);
      break;
  }
  // Kept whatever the outcome: a client with no upstream still needs a relay to get its local
  // answer.
  relays_.push_back(std::move(r));
}

// The home agent route: only an inspection that found it ready opens it,
// on a fresh route connection that the broker admits for this shell; that
// connection then carries the relay's agent frames.
void Binding::openHome(Relay& r, const HomeSeen& home, std::int64_t deadline_ms) {
  // Failure is set first and replaced only once a connection is held, so each early return below
  // leaves the relay answering failures.
  r.route = Route::failed;
  auto cause = [&]() -> std::optional<Error> {
    if (!home_identity_) return Error::InvalidBacking;
    if (home.kind != HomeSeen::Kind::inspected) return Error::HomeRouteUnavailable;
    const home_agent_route::Identity identity{home_identity_->first, home_identity_->second};
    auto opened = home_agent_route::openInspected(home.status, home_, identity, deadline_ms);
    if (!opened) return opened.error();
    if (!*opened) return Error::HomeRouteUnavailable;
    // Ownership passes to the relay, whose destructor now closes the descriptor.
    r.upstream_fd = (*opened)->release();
    r.route = Route::home_daemon;
    return std::nullopt;
  }();
  if (cause) {
    relay_lines_.note(fmt::format("home agent admission unavailable handle={} cause={}", handle_, errorName(*cause)),
                      io_ctx::systemClock().monotonicMs());
  }
}

void Binding::openUpstream(Relay& r, const std::string& path, Route kind, Route failure) {
  r.route = failure;
  auto fd = dialWithin(path, kDialMs);
  if (!fd) {
    noteDialFailure(path, fd.error());
    return;
  }
  r.upstream_fd = *fd;
  // Recorded only after the dial worked, so a set path means a connection was made to it.
  r.upstream_path = path;
  r.route = kind;
}

void Binding::noteDialFailure(const std::string& upstream, Error e) { noteDialFailure(upstream, errorName(e)); }

void Binding::noteDialFailure(const std::string& upstream, std::string_view cause) {
  // A path that keeps failing is logged once, not for each new client. Only the last path is
  // remembered, so failures of A, B and A again give three lines.
  if (last_dial_failure_ == upstream) return;
  last_dial_failure_ = upstream;
  log.warn("agent upstream dial failed handle={} upstream={} err={}", handle_, quoted(upstream), cause);
}

// The random nonce tells this binding's probes from those of other shells. The frame must already
// have passed isRouteProbe, as bytes 36 to 51 are read with no size check here.
bool Binding::markOwnProbe(std::string_view frame) {
  for (auto& p : probes_) {
    if (std::memcmp(frame.data() + 36, p->nonce.data(), p->nonce.size()) == 0) {
      p->seen = true;
      return true;
    }
  }
  return false;
}

// Advances `inspected` over what may go upstream and returns false when the relay has to close.
// Frames are passed on while still arriving, so a large request does not have to fit in the buffer
// whole.
bool Binding::inspectClientFrames(Relay& r) {
  std::string& b = r.client_to_upstream;
  while (r.inspected < b.size()) {
    if (r.frame_left > 0) {
      const std::size_t n = std::min(r.frame_left, b.size() - r.inspected);
      r.inspected += n;
      r.frame_left -= n;
      continue;
    }
    const std::string_view rest = std::string_view(b).substr(r.inspected);
    // The type byte decides whether the frame could be a probe, so a bare 4 byte length is held
    // back until the fifth byte is here.
    if (rest.size() < 5) break;
    const std::uint32_t len = frameLength(rest);
    if (len == 0 || len > kClientFrameMax) {
      log.warn("agent relay closed handle={} reason=frame_invalid", handle_);
      return false;
    }
    if (len == kRouteProbeSize - 4 && static_cast<std::uint8_t>(rest[4]) == kExtension) {
      // A frame that could be a probe waits until all 52 bytes are in. Passing the first part on
      // would let our own probe go round again before its nonce could be read.
      if (rest.size() < kRouteProbeSize) break;
      if (isRouteProbe(rest) && markOwnProbe(rest)) return false;
    }
    // The frame's full size with its length field. For a length of 96 with 60 bytes buffered this
    // is 100, and the next round passes 60 and leaves 40 for later reads.
    r.frame_left = 4 + static_cast<std::size_t>(len);
  }
  return true;
}

void Binding::answerWithoutUpstream(Relay& r) {
  std::string& b = r.client_to_upstream;
  while (b.size() >= 4) {
    const std::uint32_t len = frameLength(b);
    if (len == 0 || len > kLocalFrameMax) {
      // Marking the client as ended is how this void method asks serviceRelay to close the relay;
      // there is no point at which to pick up the stream again after a bad length.
      r.client_eof = true;
      return;
    }
    if (b.size() < 4 + static_cast<std::size_t>(len)) return;
    const bool identities = static_cast<std::uint8_t>(b[4]) == kRequestIdentities;
    const std::string_view answer = identities ? kEmptyIdentities : kFailureAnswer;
    // A client that sends requests without reading answers stops here with its request still
    // buffered. serviceRelay calls again after a write has made room.
    if (r.upstream_to_client.size() + answer.size() > kRelayBufferMax) return;
    r.upstream_to_client += answer;
    b.erase(0, 4 + static_cast<std::size_t>(len));
  }
}

bool Binding::failAndClose(Relay& r) {
  r.client_to_upstream.clear();
  r.upstream_to_client += kFailureAnswer;
  r.close_after_reply = true;
  // With close_after_reply set, serviceProbeOnly parses nothing more: it writes what it can and
  // returns false once the failure is out.
  return serviceProbeOnly(r);
}

bool Binding::forwardForeignProbe(Relay& r) {
  // The probe follows what serves this shell: the active declaration, else
  // a grant that nothing stands in front of.
  std::optional<std::string> target = activeUpstream();
  if (!target && decls_.empty() && grant_state_ == GrantState::active) {
    const HomeSeen home = homeStateBy(io_ctx::systemClock().monotonicMs() + kDialMs);
    observeHome(home);
    if (select(home).kind == Choice::Kind::creator_grant) target = checkedGrantEndpoint();
  }
  // Carrying a probe on costs a dial and a descriptor, so their number is capped; past it the
  // probing shell gets a plain failure.
  if (!target || routeCount(Route::probe_forward) >= kForwardedProbesMax) return failAndClose(r);
  auto fd = dialWithin(*target, kDialMs);
  if (!fd) return failAndClose(r);
  // The probe is at the front of the buffer here, as frames before it were erased when answered.
  // Cutting to 52 bytes drops whatever the client sent after it.
  r.client_to_upstream.resize(kRouteProbeSize);
  r.upstream_fd = *fd;
  r.upstream_path = std::move(*target);
  r.route = Route::probe_forward;
  // It no longer fills an ordinary, reserved or tail place. Its deadline from the probe-only stage
  // still holds, so an upstream that does not answer cannot keep it open.
  r.kind = RelayKind::foreign;
  r.close_after_reply = false;
  r.awaiting_reply = false;
  return true;
}

bool Binding::serviceProbeForward(Relay& r) {
  // The upstream's first frame is the probe's answer; nothing after it is
  // passed on.
  std::string& reply = r.upstream_to_client;
  if (reply.size() >= 4) {
    const std::uint32_t len = frameLength(reply);
    if (len == 0 || len > kLocalFrameMax) return false;
    if (reply.size() >= 4 + static_cast<std::size_t>(len)) {
      // Bytes past the first frame are cut off, and the upstream is closed at once, since
      // close_after_reply lets the relay finish by writing this one answer.
      reply.resize(4 + static_cast<std::size_t>(len));
      r.close_after_reply = true;
      ::close(r.upstream_fd);
      r.upstream_fd = -1;
      return true;
    }
  }
  // An upstream that ends before a whole answer closes the relay, and the shell that probed sees
  // the connection end.
  return !r.upstream_eof;
}

bool Binding::enterTail(Relay& r) {
  const auto tails = static_cast<std::size_t>(
      std::count_if(relays_.begin(), relays_.end(), [](const auto& t) { return t->kind == RelayKind::tail; }));
  // A tail serves only to catch a returning probe, so it needs a probe still out and a client
  // still there. Bytes still owed to the client also rule it out.
  if (probes_.empty() || r.kind != RelayKind::ordinary || r.route == Route::probe_forward || tails >= kTailRelaysMax ||
      !r.upstream_to_client.empty() || r.client_eof)
    return false;
  // Kept while this binding's own probes are out, so one of them coming
  // back on this connection is still seen.
  if (r.upstream_fd >= 0) ::close(r.upstream_fd);
  r.upstream_fd = -1;
  r.upstream_path.reset();
  // Saved before the flag is cleared: a client whose request had gone upstream without an answer
  // is still owed one, and gets a failure below.
  const bool outstanding = r.awaiting_reply;
  r.route = Route::probe_only;
  r.kind = RelayKind::tail;
  r.host = Relay::Host::idle;
  r.host_left = 0;
  r.inspected = 0;
  r.frame_left = 0;
  r.close_after_reply = false;
  r.upstream_eof = false;
  r.awaiting_reply = false;
  std::int64_t latest = 0;
  for (const auto& p : probes_) latest = std::max(latest, p->deadline_ms);
  // The tail lasts as long as the latest probe now out, after which it has nothing left to catch.
  r.deadline_ms = latest;
  if (outstanding) r.upstream_to_client += kFailureAnswer;
  return serviceProbeOnly(r);
}

bool Binding::serviceProbeOnly(Relay& r) {
  std::string& b = r.client_to_upstream;
  while (!r.close_after_reply && b.size() >= 4) {
    const std::uint32_t len = frameLength(b);
    if (len == 0 || len > kLocalFrameMax) return false;
    if (b.size() < 4 + static_cast<std::size_t>(len)) break;
    const std::string_view frame = std::string_view(b).substr(0, 4 + len);
    // A route probe from another shell is carried on once what was already
    // answered has gone out (own probes never get here).
    if (isRouteProbe(frame)) {
      // A forwarded probe's reply uses the same buffer as the local answers. Waiting for it to
      // drain keeps them from being taken for the start of the upstream's answer.
      if (!r.upstream_to_client.empty()) break;
      return forwardForeignProbe(r);
    }
    // An OpenSSH client may send session-bind ahead of its real request, so that gets a failure
    // and the connection goes on. Any other frame is failed and ends it.
    if (!isSessionBind(frame)) r.close_after_reply = true;
    r.upstream_to_client += kFailureAnswer;
    if (r.close_after_reply) b.clear();
    else b.erase(0, frame.size());
  }
  if (r.client_eof) return false;
  if (!writeFrom(r.client_fd, r.upstream_to_client, r.upstream_to_client.size())) return false;
  return !r.close_after_reply || !r.upstream_to_client.empty();
}

// What follows a forwarded probe is read and dropped.
void Binding::readClient(Relay& r, short cev) {
  if ((cev & POLLIN) && r.route == Route::probe_forward) {
    std::string dropped;
    // Read only to learn when the client leaves; the bytes go nowhere, as the relay carries a
    // single probe.
    if (!readInto(r.client_fd, dropped, kReadChunk)) r.client_eof = true;
  } else if ((cev & POLLIN) && r.readsClient()) {
    // Input is taken before a hangup is considered, so a client's last bytes are read even when it
    // closed right after sending them.
    const std::size_t held = r.client_to_upstream.size();
    if (!readInto(r.client_fd, r.client_to_upstream, r.limit())) r.client_eof = true;
    if (r.client_to_upstream.size() > held) r.heard_ms = io_ctx::systemClock().monotonicMs();
  } else if (cev & (POLLERR | POLLHUP | POLLNVAL)) {
    r.client_eof = true;
  }
}

// One turn of one relay; false tells service() to erase it. The numbered steps depend on their
// order: frames are checked for our own probes before any byte goes upstream or gets a local
// answer.
bool Binding::serviceRelay(Relay& r) {
  const short cev = revents(r.client_slot);
  const short uev = revents(r.upstream_slot);
  // 1. Client input.
  readClient(r, cev);
  // 2. Frame inspection: a frame too long or empty closes a relay to an
  // agent, and a probe of our own coming back closes the relay it came on.
  if (r.inspects()) {
    if (!inspectClientFrames(r)) return false;
  } else {
    // Walks a view and removes nothing, so the route's own handler still finds the frames. Only
    // whole frames are looked at; a partial one is seen again next turn.
    std::string_view b = r.client_to_upstream;
    while (b.size() >= 4) {
      const std::size_t n = 4 + static_cast<std::size_t>(frameLength(b));
      if (b.size() < n) break;
      if (n == kRouteProbeSize && isRouteProbe(b) && markOwnProbe(b)) return false;
      b.remove_prefix(n);
    }
  }
  // 3. Probe-only relays answer failures.
  if (r.route == Route::probe_only) return serviceProbeOnly(r);
  // 4. With an upstream.
  if (r.upstream_fd >= 0) {
    if ((uev & POLLIN) && !r.upstream_eof && r.upstream_to_client.size() < r.limit()) {
      if (!readInto(r.upstream_fd, r.upstream_to_client, r.limit())) r.upstream_eof = true;
    } else if (uev & (POLLERR | POLLHUP | POLLNVAL)) {
      r.upstream_eof = true;
    }
    // A false from the exchange means it is over, and the relay then closes unless enterTail keeps
    // it to watch for a probe.
    if (r.restricted()) return serviceHostExchange(r) || enterTail(r);
    if (!r.upstream_to_client.empty()) r.awaiting_reply = false;
    if (!r.upstream_eof) {
      const std::size_t passable = r.inspects() ? r.inspected : r.client_to_upstream.size();
      if (passable > 0) {
        const auto w = writeFrom(r.upstream_fd, r.client_to_upstream, passable);
        if (!w) {
          r.upstream_eof = true;
          if (r.inspects()) r.inspected = 0;
        } else if (*w > 0) {
          // `inspected` counts from the front of the buffer, and writeFrom has just erased that
          // many bytes there. Without this, unchecked bytes would count as checked.
          if (r.inspects()) r.inspected -= *w;
          r.awaiting_reply = true;
        }
      }
    }
    if (r.route == Route::probe_forward && !serviceProbeForward(r)) return false;
  } else if (r.route == Route::none) {
    // 5. Without an upstream.
    answerWithoutUpstream(r);
  } else if (r.route == Route::failed && !r.close_after_reply && r.client_to_upstream.size() >= 4) {
    // Waits for one whole request before failing it, so the client gets its answer after it has
    // finished asking; then the relay closes.
    const std::uint32_t len = frameLength(r.client_to_upstream);
    if (len == 0 || len > kLocalFrameMax) return false;
    if (r.client_to_upstream.size() >= 4 + static_cast<std::size_t>(len)) {
      r.upstream_to_client += kFailureAnswer;
      r.client_to_upstream.clear();
      r.close_after_reply = true;
    }
  }
  // 6. What waits for the client.
  if (!r.upstream_to_client.empty() && (r.route != Route::probe_forward || r.close_after_reply)) {
    if (!writeFrom(r.client_fd, r.upstream_to_client, r.upstream_to_client.size())) r.client_eof = true;
    if (r.route == Route::none && r.upstream_fd < 0 && !r.client_eof) {
      // The write may have made room for answers that did not fit before. Without this second pass
      // those requests would sit in the buffer with no event to wake them.
      answerWithoutUpstream(r);
      if (!writeFrom(r.client_fd, r.upstream_to_client, r.upstream_to_client.size())) r.client_eof = true;
    }
  }
  // 7. Keep or close; an exchange that ended may live on as a tail.
  if (r.client_eof) return false;
  if (r.close_after_reply) return !r.upstream_to_client.empty() || enterTail(r);
  // An upstream that has ended does not end the relay while the client is still owed bytes; it
  // goes once they are written.
  if (r.upstream_fd >= 0) return !(r.upstream_eof && r.upstream_to_client.empty()) || enterTail(r);
  return true;
}

// Steps through idle, sending, awaiting and replying, going on in one call as far as the bytes
// allow. True means wait for the next poll; false means the exchange is over, whether by failure
// or by design.
bool Binding::serviceHostExchange(Relay& r) {
  namespace hap = host_agent_protocol;
  using H = Relay::Host;
  if (r.client_eof) return false;
  for (;;) {
    switch (r.host) {
      case H::idle: {
        // Bytes from the agent that no request asked for break the one-at-a-time rule, so the
        // relay ends before they could pass for the next reply.
        if (!r.upstream_to_client.empty()) return false;
        auto size = hap::frameSize(r.client_to_upstream);
        if (!size) return false;
        // An empty size means the frame is not whole yet. Nothing is sent until it is, so the
        // agent never gets part of a request that might be refused.
        if (!*size) return true;
        auto kind = hap::request(std::string_view(r.client_to_upstream).substr(4, **size - 4));
        if (!kind && kind.error() == Error::Forbidden) {
          // Refused here: the agent never sees it, and the client gets one
          // failure before the connection closes.
          r.client_to_upstream.clear();
          r.upstream_to_client.assign(kFailureAnswer);
          r.close_after_reply = true;
          r.host = H::replying;
          r.host_left = kFailureAnswer.size();
          continue;
        }
        if (!kind) return false;
        r.host = H::sending;
        r.host_left = **size;
        r.host_kind = *kind;
        continue;
      }
      case H::sending: {
        // An answer that arrives before the request has fully gone out cannot belong to it.
        if (!r.upstream_to_client.empty() || r.upstream_eof) return false;
        // Only the checked request is written. A second one the client sent early stays in the
        // buffer until the state is idle again and it is checked in turn.
        const auto w = writeFrom(r.upstream_fd, r.client_to_upstream, r.host_left);
        if (!w) return false;
        r.host_left -= *w;
        if (r.host_left > 0) return true;
        r.host = H::awaiting;
        r.awaiting_reply = true;
        continue;
      }
      case H::awaiting: {
        auto size = hap::frameSize(r.upstream_to_client);
        if (!size) return false;
        if (!*size) return !r.upstream_eof;
        // The reply has to be exactly one frame. Bytes after it would be unchecked, so the relay
        // closes without passing on either part.
        if (r.upstream_to_client.size() != **size) return false;
        auto close = hap::response(r.host_kind, std::string_view(r.upstream_to_client).substr(4));
        if (!close) return false;
        // The check can accept the reply and still ask for the connection to end once it is
        // delivered.
        if (*close) r.close_after_reply = true;
        r.awaiting_reply = false;
        r.host = H::replying;
        r.host_left = **size;
        continue;
      }
      case H::replying: {
        const auto w = writeFrom(r.client_fd, r.upstream_to_client, r.host_left);
        if (!w) {
          r.client_eof = true;
          return false;
        }
        r.host_left -= *w;
        if (r.host_left > 0) return true;
        if (r.close_after_reply || r.upstream_eof) return false;
        r.host = H::idle;
        continue;
      }
    }
  }
}

bool Binding::startProbe(std::uint64_t seq, ProbePurpose purpose) {
  std::string target;
  if (seq == 0) {
    auto path = checkedGrantEndpoint();
    if (!path) return false;
    target = *path;
    // Only a first probe moves the grant to probing. A reprobe leaves an active grant serving
    // while the answer is awaited.
    if (purpose == ProbePurpose::activation && grant_state_ == GrantState::waiting) grant_state_ = GrantState::probing;
  } else {
    auto it = std::find_if(decls_.begin(), decls_.end(), [&](const Declaration& d) { return d.seq == seq; });
    if (it == decls_.end()) return false;
    target = it->upstream;
  }
  auto fd = dialWithin(target, kDialMs);
  if (!fd) {
    // A target that cannot be dialed gets its verdict right here, so conclude() may already have
    // changed state when the caller sees false.
    conclude(seq, purpose, Verdict{Verdict::Kind::indeterminate, Verdict::Cause::eof});
    return false;
  }
  auto p = std::make_unique<Probe>();
  p->seq = seq;
  p->purpose = purpose;
  p->fd = *fd;
  // Fresh for each probe, so markOwnProbe can match a returning frame to the one that sent it.
  io_ctx::randomBytes(p->nonce.data(), p->nonce.size());
  p->frame = routeProbeFrame(p->nonce);
  p->deadline_ms = io_ctx::systemClock().wallMs() + kProbeDeadlineMs;
  probes_.push_back(std::move(p));
  return true;
}

void Binding::serviceProbes(std::int64_t now) {
  for (std::size_t i = probes_.size(); i-- > 0;) {
    if (i >= probes_.size()) continue;
    Probe& p = *probes_[i];
    const short ev = revents(p.slot);
    std::optional<Verdict> v;
    using K = Verdict::Kind;
    using C = Verdict::Cause;
    // Coming back settles it: a reply or a closed socket on this probe no longer matters.
    if (p.seen) {
      v = Verdict{K::loop, C::eof};
    } else {
      if (p.written < kRouteProbeSize && (ev & POLLOUT)) {
        const ssize_t w = ::send(p.fd, p.frame.data() + p.written, kRouteProbeSize - p.written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) p.written += static_cast<std::size_t>(w);
        else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) v = Verdict{K::indeterminate, C::eof};
      }
      if (!v && (ev & POLLIN)) {
        // Never asks for zero bytes, which would look like a close: a full 5 byte reply has ended
        // the probe in the turn that completed it.
        const ssize_t n = ::read(p.fd, p.reply.data() + p.reply_len, p.reply.size() - p.reply_len);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          v = Verdict{K::indeterminate, C::eof};
        } else if (n > 0) {
          p.reply_len += static_cast<std::size_t>(n);
          if (p.reply_len >= 4) {
            const std::uint32_t len = frameLength(std::string_view(p.reply.data(), 4));
            if (len == 0 || len > kClientFrameMax) v = Verdict{K::indeterminate, C::malformed};
          }
          // A fifth byte after a valid length means an agent answered without the probe being seen
          // here. The kind of answer is not looked at, since a plain failure is proof enough.
          if (!v && p.reply_len == p.reply.size()) v = Verdict{K::no_loop, C::eof};
        }
      } else if (!v && (ev & (POLLERR | POLLHUP | POLLNVAL))) {
        v = Verdict{K::indeterminate, C::eof};
      }
      // Tested after the events, so an answer that arrives in the same turn as the deadline still
      // counts.
      if (!v && now >= p.deadline_ms) v = Verdict{K::indeterminate, C::timeout};
    }
    if (!v) continue;
    // Copied out because the erase destroys the probe, which goes before conclude() so that the
    // verdict is acted on with this probe already off the list.
    const std::uint64_t seq = p.seq;
    const ProbePurpose purpose = p.purpose;
    probes_.erase(probes_.begin() + static_cast<std::ptrdiff_t>(i));
    conclude(seq, purpose, *v);
  }
}

void Binding::dropProbesFor(std::uint64_t seq) {
  // These probes end with no verdict: conclude() is not called for them.
  for (std::size_t i = probes_.size(); i-- > 0;)
    if (probes_[i]->seq == seq) probes_.erase(probes_.begin() + static_cast<std::ptrdiff_t>(i));
}

bool Binding::refuseOne() {
  // Gives up one thing per call, the newest relay first, then the home check, then the newest
  // probe. False means none of these is left.
  if (!relays_.empty()) {
    relays_.pop_back();
    return true;
  }
  if (home_check_) {
    home_check_.reset();
    return true;
  }
  if (probes_.empty()) return false;
  // Its destructor runs mirrorKey on the way out, after the declaration or grant state below has
  // changed.
  struct Mirror {
    Binding& b;
    ~Mirror() { b.mirrorKey(); }
  } mirror{*this};
  const std::uint64_t seq = probes_.back()->seq;
  probes_.pop_back();
  // A declaration whose probe is given up is removed, as its route was never settled. The grant
  // instead goes back to waiting, the state from which startProbe can take it up again.
  if (seq != 0) {
    auto it = std::find_if(decls_.begin(), decls_.end(), [&](const Declaration& d) { return d.seq == seq; });
    if (it != decls_.end()) removeDeclaration(static_cast<std::size_t>(it - decls_.begin()));
    noteActiveChange();
  } else if (grant_state_ == GrantState::probing) {
    grant_state_ = GrantState::waiting;
  }
  return true;
}

HomeSeen Binding::homeStateBy(std::int64_t deadline_ms) {
  HomeSeen seen;
  if (home_support_ == HomeSupport::unmanaged) {
    seen.kind = HomeSeen::Kind::unsupported;
    return seen;
  }
  seen.kind = HomeSeen::Kind::unavailable;
  // A shell whose standing sources were denied at birth never contacts the home agent.
  if (birth_.standing == Standing::denied) return seen;
  // One blocking inspection within the caller's budget: "inspect" for the
  // shell's identity, "service" without one. Any failure leaves the route
  // unavailable, so the home route fails closed.
  home_agent_route::Request request;
  if (home_identity_) {
    request.kind = home_agent_route::Request::Kind::inspect;
    request.identity = home_agent_route::Identity{home_identity_->first, home_identity_->second};
  }
  auto conn = home_agent_route::connect(home_, deadline_ms);
  if (!conn) return seen;
  // Connecting and asking share one deadline, so a slow connect leaves less time for the answer
  // and does not add to the total.
  auto status = home_agent_route::exchange(conn->fd(), request, deadline_ms);
  if (!status) return seen;
  seen.kind = HomeSeen::Kind::inspected;
  seen.status = *status;
  return seen;
}

void Binding::observeHome(const HomeSeen& home) {
  home_seen_ = home;
  // Any observation counts as a refresh, so a connection that has just looked at the home puts off
  // the periodic check.
  home_check_due_ms_ = io_ctx::systemClock().wallMs() + kHomeRefreshMs;
  if (grant_state_ == GrantState::absent || home_support_ != HomeSupport::managed) return;
  // A home whose agent enrollment changed since the grant was last checked
  // against it makes the grant prove itself again.
  if (home.kind == HomeSeen::Kind::inspected) {
    const std::uint64_t revision = home.status.enrollment_revision;
    // The first revision seen is only recorded. With 7 on record, another 7 changes nothing, while
    // an 8 displaces the grant once and becomes the new reference.
    if (grant_home_revision_ && *grant_home_revision_ != revision) displaceGrant();
    grant_home_revision_ = revision;
  }
  // Reached for an unavailable home too, so the grant's state also follows a home that stops
  // answering.
  reconcileGrantWith(homeApplies(home));
}

}  // namespace kel::agent_binding
