// The watch hub process: its continuation arguments, start-up, the poll loop
// over the listener, the lifeline and the connections, publish handling and
// the watchers' queues. One thread; the process starts none.
#include "daemon/watch_hub.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <thread>

#include "attention/attention.h"
#include "base/errno_error.h"
#include "base/hex.h"
#include "base/home_dirs.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/log_sink.h"
#include "base/place_table.h"
#include "base/posix_compat.h"
#include "base/refusal_fold.h"
#include "base/text_sanitize.h"
#include "daemon/daemon_exec.h"
#include "daemon/socket_tenure.h"
#include "session_host/send_queue.h"
#include "state/epoch.h"
#include "state/lifecycle_journal.h"
#include "state/process_identity.h"
#include "state/session_liveness.h"
#include "state/watch.h"

namespace kel::watch_hub {

namespace {

constexpr auto rpc_log = log::scoped("rpc");
constexpr auto lib_log = log::scoped("libkel");

// The hub's refusal lines, folded per cause (base/refusal_fold.h): a peer
// that repeats a refused request costs the log a line a second.
void writeRefusal(std::string_view cause, std::uint64_t repeated) {
  if (repeated > 0) {
    rpc_log.warn("kel watch hub {} repeated={} within {} ms", cause, repeated, refusal_fold::kIntervalMs);
  } else {
    rpc_log.warn("kel watch hub {}", cause);
  }
}
void writeDeferral(std::string_view cause, std::uint64_t repeated) {
  if (repeated > 0) {
    rpc_log.info("kel watch hub {} repeated={} within {} ms", cause, repeated, refusal_fold::kIntervalMs);
  } else {
    rpc_log.info("kel watch hub {}", cause);
  }
}
constexpr std::size_t kReadChunk = 4096;
constexpr int kPollMaxMs = 30000;
// Bytes of queued messages moved into a watcher's write buffer at once.
constexpr std::size_t kWriteBatch = 64 * 1024;
// Connections accepted in one turn at the most, so a flood of publishers
// cannot starve the watchers' writes.
constexpr int kAcceptBatch = 64;
// A connection that has not become a watcher is closed this long after its
// accept: a publisher sends its one request at once and goes.
constexpr std::int64_t kUndecidedMs = 5000;
// A request frame over this size closes its connection: publish and watch
// requests are small JSON objects.
constexpr std::uint32_t kMaxRequestPayload = 4u << 20;
// Unhandled bytes of every connection together at the most; beyond it the
// connection holding the most is closed.
constexpr std::size_t kBufferedMax = 16u << 20;
// Watchers at the most: a quarter of the soft descriptor limit, within
// these bounds, so that publishers and the hub's own files always find a
// descriptor. A kel daemon runs at most 64 watch streams.
constexpr std::size_t kWatchersMax = 256;
constexpr std::size_t kWatchersMin = 8;
// Connections that are no watcher (undecided ones and publishers) at the
// most, by the same quarter of the descriptor limit: a bounded table
// (base/place_table.h), where a newcomer takes the place of the one silent
// the longest. A watcher waits on the hub's events and never gives way.
constexpr std::size_t kPlacesMax = 256;
// Once the connections fall to half of the most held since the last time,
// from at least this many, the hub gives the memory they took back.
constexpr std::size_t kReturnMemoryFrom = 64;

std::size_t watchersMax() { return posix_compat::peerBound(kWatchersMin, kWatchersMax); }

[[noreturn]] void exitFatal(Error e, int status) {
  log_sink::TimestampBuffer buf;
  std::string line(log_sink::formatUtcTimestamp(io_ctx::systemClock().wallMs(), buf));
  line += " [kel-watch-hub] FATAL startup err=";
  line += errorName(e);
  line += '\n';
  (void)!::write(2, line.data(), line.size());
  ::_exit(status);
}

bool isDescriptorNumber(std::string_view v, int& out) {
  if (v.empty() || v.size() > 10) return false;
  for (char c : v)
    if (c < '0' || c > '9') return false;
  std::int64_t n = 0;
  std::from_chars(v.data(), v.data() + v.size(), n);
  if (n < 3 || n > 0x7FFFFFFF) return false;
  out = static_cast<int>(n);
  return true;
}

bool parseU64Digits(std::string_view v, std::uint64_t& out) {
  if (v.empty()) return false;
  for (char c : v)
    if (c < '0' || c > '9') return false;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  return ec == std::errc() && p == v.data() + v.size();
}

// ---- connections ------------------------------------------------------------------

struct Connection {
  std::string read_buf;
  send_queue::Queue write_buf;
  watch::Subscriber* subscriber = nullptr;
  int fd = -1;
  bool close_after_flush = false;
  // Monotonic: when a connection that is no watcher by then is closed.
  std::int64_t undecided_until_ms = 0;
  std::int64_t heard_ms = 0;  // its accept, or the last bytes it sent
  pid_t holder = 0;           // the process at its other end, 0 when unknown
};

// The socket file's identity right after the bind (daemon/socket_tenure.h).
struct Tenure {
  std::optional<socket_tenure::BoundSocket> bound;
  std::string path;
};

class Hub {
 public:
  Hub(std::string home, std::string socket_dir, int listen_fd, int lifeline_fd, Tenure tenure)
      : home_(std::move(home)), socket_dir_(std::move(socket_dir)), listen_fd_(listen_fd),
        lifeline_fd_(lifeline_fd), tenure_(std::move(tenure)) {}
  ~Hub() {
    while (!conns_.empty()) closeConnection(conns_.size() - 1);
  }
  Result<void> loop();

 private:
  void closeConnection(std::size_t index);
  // Whether to close the connection, or an error that ends the hub.
  Result<bool> handleRead(Connection& conn);
  Result<bool> handleFrame(Connection& conn, std::uint8_t tag, std::string_view payload);
  Result<bool> handleWatch(Connection& conn, std::string_view payload);
  Result<bool> handlePublish(Connection& conn, std::string_view payload);
  Result<void> replayRetained();
  // Writes what the connection has to write; whether to close it now.
  bool flush(Connection& conn);
  bool retireIfDisplaced();
  // Marks the connections to close for their bounds: no watcher by the end
  // of their undecided time, or the most bytes buffered while the bytes of
  // all connections together are over their budget.
  void closeIdleAndOverBudget(std::vector<bool>& closing) const;
  void refusePeer(std::string_view what, Error e) const {
    refusals_.note(fmt::format("refusing {} peer pid={} err={}", what, ::getpid(), errorName(e)),
                   posix_compat::monotonicMs());
  }
  void refusePayload(std::string_view what, std::string_view backing, Error e) const {
    if (e == Error::DaemonStateNotClaimed || e == Error::DaemonStateForeignProcess) {
      deferrals_.note(fmt::format("leaving {} to this home's daemon pid={} backing={} err={}", what, ::getpid(),
                                  backing, errorName(e)),
                      posix_compat::monotonicMs());
    } else {
      refusals_.note(fmt::format("dropping malformed {} payload pid={} backing={} err={}", what, ::getpid(), backing,
                                 errorName(e)),
                     posix_compat::monotonicMs());
    }
  }
  mutable refusal_fold::Fold refusals_{&writeRefusal};
  mutable refusal_fold::Fold deferrals_{&writeDeferral};
  // Frees what a crowd of connections took once most of them have gone.
  void returnMemory(std::vector<pollfd>& fds, std::vector<bool>& closing);

  std::string home_;
  std::string socket_dir_;
  int listen_fd_;
  int lifeline_fd_;
  Tenure tenure_;
  watch::Fanout fanout_;
  std::vector<std::unique_ptr<Connection>> conns_;
  std::optional<std::int64_t> resume_at_ms_;
  std::uint32_t delay_ms_ = 0;
  const std::size_t watchers_max_ = watchersMax();
  const std::size_t places_max_ = posix_compat::peerBound(kWatchersMin, kPlacesMax);
  // A full table of places all silent for less than the floor leaves
  // newcomers in the backlog until then.
  std::optional<std::int64_t> accept_wait_until_;
  // The place a newcomer would take: the index in `conns_` of the one to
  // close, through the admission's `index`.
  place_table::Admission placeRoom(std::int64_t now, std::vector<std::size_t>& at) const;
  // The processes whose places gave way: a redialer's places go first, and
  // at once.
  place_table::Returns returns_;
  std::size_t conns_peak_ = 0;

  void backoffFail(std::string_view what, Error e) {
    delay_ms_ = delay_ms_ == 0 ? 10 : std::min<std::uint32_t>(delay_ms_ * 2, 1000);
    resume_at_ms_ = posix_compat::monotonicMs() + delay_ms_;
    rpc_log.warn("{} failed err={}; retrying in {} ms", what, errorName(e), delay_ms_);
  }
};

void Hub::closeConnection(std::size_t index) {
  auto& c = conns_[index];
  if (c->subscriber) fanout_.remove(c->subscriber);
  if (c->fd >= 0) ::close(c->fd);
  conns_.erase(conns_.begin() + static_cast<std::ptrdiff_t>(index));
}

bool Hub::retireIfDisplaced() {
  if (socket_tenure::judge(tenure_.path, tenure_.bound) != socket_tenure::Tenure::displaced) return false;
  rpc_log.err("watch hub retiring: {} is no longer this hub's socket (#284)", text_sanitize::escapeControlsForLog(tenure_.path));
  return true;
}

Result<void> Hub::replayRetained() {
  auto entries = KEL_TRY(lifecycle_journal::readSince(socket_dir_, std::nullopt));
  return fanout_.deliverRetained(entries);
}

bool Hub::flush(Connection& c) {
  if (c.write_buf.empty() && c.subscriber) {
    // Waiting messages move into the empty write buffer together, up to a
    // batch of bytes (always at least one): a watcher that fell behind a
    // burst catches up in few writes instead of one write per event.
    while (c.write_buf.size() < kWriteBatch) {
      auto msg = c.subscriber->take();
      if (!msg) break;
      // A message that cannot be queued is lost to this watcher: closing
      // tells it to catch up from its cursor instead of missing one in silence.
      if (!c.write_buf.appendMessage(watch::kHubFrameTag, *msg)) return true;
    }
    if (c.subscriber->waiting() == 0 && c.subscriber->closed) c.close_after_flush = true;
  }
  if (!c.write_buf.empty() && !c.write_buf.flush(c.fd)) return true;
  return c.write_buf.empty() && c.close_after_flush;
}

Result<bool> Hub::handleRead(Connection& conn) {
  char chunk[kReadChunk];
  ssize_t n = ::recv(conn.fd, chunk, sizeof chunk, MSG_DONTWAIT);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
    return true;
  }
  if (n == 0) {
    // A peer that closed its end of its own accord is no redialer.
    returns_.forget(conn.holder);
    return true;
  }
  conn.heard_ms = posix_compat::monotonicMs();
  conn.read_buf.append(chunk, static_cast<std::size_t>(n));
  std::size_t off = 0;
  bool close = false;
  while (!close && conn.read_buf.size() - off >= 8) {
    const auto* h = reinterpret_cast<const std::uint8_t*>(conn.read_buf.data() + off);
    std::uint32_t len = std::uint32_t(h[1]) | (std::uint32_t(h[2]) << 8) | (std::uint32_t(h[3]) << 16) |
                        (std::uint32_t(h[4]) << 24);
    if (len > kMaxRequestPayload) return true;
    if (conn.read_buf.size() - off - 8 < len) break;
    std::string payload = conn.read_buf.substr(off + 8, len);
    std::uint8_t tag = h[0];
    off += 8 + len;
    close = KEL_TRY(handleFrame(conn, tag, payload));
  }
  if (!close) conn.read_buf.erase(0, off);
  return close;
}

Result<bool> Hub::handleFrame(Connection& conn, std::uint8_t tag, std::string_view payload) {
  if (tag != watch::kHubFrameTag) return false;
  if (conn.subscriber) return true;
  auto doc = watch::parseJson(payload);
  std::string op;
  Error op_error = Error::MissingOp;
  bool op_ok = false;
  if (!doc) {
    op_error = doc.error();
  } else if (doc->isObject()) {
    if (const auto* v = doc->find("op")) {
      if (v->isString()) {
        op = v->text;
        op_ok = true;
      } else {
        op_error = Error::InvalidOp;
      }
    }
  } else {
    op_error = Error::InvalidFieldType;
  }
  if (!op_ok) {
    if (op_error == Error::OutOfMemory) return fail(op_error);
    refusePayload("watch", "<unparsed>", op_error);
    return true;
  }
  if (op == "watch") return handleWatch(conn, payload);
  if (op == "publish") return handlePublish(conn, payload);
  return true;
}

Result<bool> Hub::handleWatch(Connection& conn, std::string_view payload) {
  // The newest watcher past the bound is told why in one frame and closed,
  // before the hub walks any socket for it.
  if (fanout_.size() >= watchers_max_) {
    refusePeer("watch", Error::WatchHubFull);
    if (!conn.write_buf.appendMessage(watch::kHubFrameTag, watch::watchersFullFrame(watchers_max_))) return true;
    conn.close_after_flush = true;
    return false;
  }
  std::vector<watch::ShellMeta> snapshot;
  {
    auto walk = session_liveness::walkSockets(home_, session_liveness::kProbeConfig);
    if (!walk) {
      // Only noted in this hub's log; the verb that watches is told its
      // home's directories by its own checks.
      const Error e = name_refusal::dropPath(walk.error());
      if (e == Error::OutOfMemory) {
        refusePeer("watch snapshot", e);
      } else {
        refusePayload("watch snapshot", "<unavailable>", e);
      }
      return true;
    }
    for (std::size_t i = 0; i < walk->sessions.size(); ++i) {
      if (i >= walk->advertised.size() || !walk->advertised[i]) continue;
      auto meta = session_liveness::shellMetaFromSessionEntry(walk->sessions[i]);
      if (meta && *meta) snapshot.push_back(std::move(**meta));
    }
    std::stable_sort(snapshot.begin(), snapshot.end(),
                     [](const watch::ShellMeta& a, const watch::ShellMeta& b) { return a.name < b.name; });
  }
  auto request = watch::parseRequest(payload);
  if (!request) {
    if (request.error() == Error::OutOfMemory) {
      refusePeer("watch request", request.error());
    } else {
      refusePayload("watch request", "<unparsed>", request.error());
    }
    return true;
  }
  std::optional<std::uint64_t> since;
  if (request->replay_lifecycle) since = request->since;
  auto history = lifecycle_journal::readSince(socket_dir_, since);
  if (!history) {
    refusePeer("watch journal replay", history.error());
    return true;
  }
  std::uint64_t start = request->since;
  if (!request->replay_lifecycle) start = history->empty() ? 0 : history->back().cursor;
  auto sub = fanout_.subscribeLifecycle(*request, snapshot, *history, start);
  if (!sub) {
    refusePeer("watch subscription", sub.error());
    return true;
  }
  conn.subscriber = *sub;
  return false;
}

Result<bool> Hub::handlePublish(Connection& conn, std::string_view payload) {
  auto parsed = watch::parsePublishRequest(payload);
  if (!parsed) {
    if (parsed.error() == Error::OutOfMemory) return fail(parsed.error());
    refusePayload("publish request", "<unparsed>", parsed.error());
    return true;
  }
  // A step's failure: OutOfMemory ends the hub, anything else drops this
  // request and closes its connection.
  auto refused = [&](std::string_view what, std::string_view name, Error e) -> Result<bool> {
    if (e == Error::OutOfMemory) return fail(e);
    refusePayload(what, name, e);
    return true;
  };
  switch (parsed->index()) {
    case 0: {
      auto created = std::get<0>(*parsed);
      if (!created.cursor) {
        auto entry = watch::appendLifecycleToJournalWithDurability(socket_dir_,
                                                                   watch::LifecycleEvent(watch::ShellCreated{created.meta, {}}));
        if (!entry) return refused("publish create journal", created.meta.name, entry.error());
      }
      if (auto r = epoch::mirrorPendingLifecycle(home_); !r)
        return refused("unified lifecycle mirror", created.meta.name, r.error().error);
      KEL_TRY_VOID(replayRetained());
      break;
    }
    case 1: {
      auto died = std::get<1>(*parsed);
      if (!died.cursor) {
        auto entry = watch::appendLifecycleToJournalWithDurability(socket_dir_, watch::LifecycleEvent(died));
        if (!entry) return refused("publish journal", died.name, entry.error());
        died.cursor = entry->cursor;
      }
      if (auto r = removeJournaledDeathWithRetry(home_, died.name, *died.cursor); !r) {
        // The hub never holds the home's state: the daemon frees the slot
        // on its own fold. The death still reaches the watchers now.
        if (r.error() != Error::DaemonStateNotClaimed && r.error() != Error::DaemonStateForeignProcess)
          return refused("slot free after death", died.name, r.error());
        refusePayload("slot free after death", died.name, r.error());
      }
      if (auto r = epoch::mirrorPendingLifecycle(home_); !r)
        return refused("unified death mirror", died.name, r.error().error);
      KEL_TRY_VOID(replayRetained());
      break;
    }
    case 2: {
      const auto& c = std::get<2>(*parsed);
      KEL_TRY_VOID(fanout_.publish(watch::Event(c), c.name));
      break;
    }
    default: {
      const auto& d = std::get<3>(*parsed);
      KEL_TRY_VOID(fanout_.publish(watch::Event(d), d.name));
      break;
    }
  }
  conn.close_after_flush = true;
  return false;
}

void Hub::closeIdleAndOverBudget(std::vector<bool>& closing) const {
  const std::int64_t now = posix_compat::monotonicMs();
  std::size_t buffered = 0;
  for (std::size_t k = 0; k < conns_.size(); ++k) {
    const Connection& c = *conns_[k];
    if (!c.subscriber && now >= c.undecided_until_ms) closing[k] = true;
    if (!closing[k]) buffered += c.read_buf.size();
  }
  while (buffered > kBufferedMax) {
    std::size_t largest = 0;
    for (std::size_t k = 0; k < conns_.size(); ++k) {
      if (!closing[k] && (closing[largest] || conns_[k]->read_buf.size() > conns_[largest]->read_buf.size()))
        largest = k;
    }
    closing[largest] = true;
    buffered -= conns_[largest]->read_buf.size();
  }
}

void Hub::returnMemory(std::vector<pollfd>& fds, std::vector<bool>& closing) {
  conns_peak_ = std::max(conns_peak_, conns_.size());
  if (conns_peak_ < kReturnMemoryFrom || conns_.size() * 2 > conns_peak_) return;
  conns_.shrink_to_fit();
  fds.clear();
  fds.shrink_to_fit();
  closing.clear();
  closing.shrink_to_fit();
  fanout_.shrink();
  // The connections' buffers and queues were many small blocks: freed, they
  // stay in the allocator's lists until trimmed.
  ::malloc_trim(0);
  conns_peak_ = conns_.size();
}

place_table::Admission Hub::placeRoom(std::int64_t now, std::vector<std::size_t>& at) const {
  at.clear();
  std::vector<place_table::Place> places;
  for (std::size_t k = 0; k < conns_.size(); ++k) {
    const Connection& c = *conns_[k];
    if (c.subscriber) continue;
    places.push_back({c.fd, !c.write_buf.empty(), c.heard_ms, returns_.returned(c.holder)});
    at.push_back(k);
  }
  return place_table::admit(places, places.size(), places_max_, now, place_table::kFloorMs);
}

Result<void> Hub::loop() {
  std::vector<std::size_t> place_at;
  std::vector<pollfd> fds;
  std::vector<bool> closing;
  while (true) {
    std::int64_t now = posix_compat::monotonicMs();
    refusals_.flush(now);
    deferrals_.flush(now);
    bool paused = resume_at_ms_ && now < *resume_at_ms_;
    accept_wait_until_.reset();
    if (const auto room = placeRoom(now, place_at); room.kind == place_table::Admission::Kind::wait)
      accept_wait_until_ = now + room.wait_ms;
    fds.clear();
    fds.push_back({paused || accept_wait_until_ ? -1 : listen_fd_, POLLIN, 0});
    fds.push_back({lifeline_fd_, POLLIN, 0});
    for (const auto& c : conns_) {
      short ev = POLLIN;
      if (!c->write_buf.empty() || (c->subscriber && c->subscriber->waiting() > 0) ||
          (c->subscriber && c->subscriber->closed))
        ev |= POLLOUT;
      fds.push_back({c->fd, ev, 0});
    }
    std::int64_t wake = now + kPollMaxMs;
    if (paused) wake = std::min(wake, *resume_at_ms_);
    if (accept_wait_until_) wake = std::min(wake, *accept_wait_until_);
    for (const auto& c : conns_)
      if (!c->subscriber) wake = std::min(wake, c->undecided_until_ms);
    int timeout = static_cast<int>(std::clamp<std::int64_t>(wake - now, 0, kPollMaxMs));
    int rc = ::poll(fds.data(), fds.size(), timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      if (errno == EINVAL && !conns_.empty()) {
        while (!conns_.empty()) closeConnection(conns_.size() - 1);
        continue;
      }
      return fail(errno_error::fromErrno(errno_error::Family::poll, errno));
    }
    if (fds[1].revents != 0) return {};
    if (retireIfDisplaced()) return {};

    short lrev = fds[0].revents;
    if ((lrev & (POLLERR | POLLHUP | POLLNVAL)) && !(lrev & POLLIN)) {
      rpc_log.err("watch hub listener gone revents=0x{:x}", static_cast<unsigned>(lrev));
      return fail(Error::SocketNotListening);
    }
    // Connections are handled before the accept so the poll entries still
    // line up with the list, and in accept order so that one publisher's
    // successive events reach the watchers in the order it sent them; the
    // ones to close go after the pass.
    closing.assign(conns_.size(), false);
    for (std::size_t k = 0; k < conns_.size(); ++k) {
      short rev = fds[2 + k].revents;
      if (rev == 0) continue;
      Connection& c = *conns_[k];
      if (rev & POLLIN) {
        closing[k] = KEL_TRY(handleRead(c));
        if (closing[k]) continue;
        // A publisher that has sent its request and hung up needs no
        // second turn to read its end of stream.
        if ((rev & POLLHUP) && c.close_after_flush && !c.subscriber && c.write_buf.empty()) {
          returns_.forget(c.holder);
          closing[k] = true;
          continue;
        }
      }
      if (rev & POLLOUT) {
        closing[k] = flush(c);
      } else if ((rev & (POLLERR | POLLHUP | POLLNVAL)) && !(rev & POLLIN)) {
        closing[k] = true;
      }
    }
    // Events queued by this turn's publishes go out now rather than after
    // one more wait; a watcher whose socket is full keeps them for its
    // writable event.
    for (std::size_t k = 0; k < conns_.size(); ++k) {
      Connection& c = *conns_[k];
      if (closing[k] || !c.subscriber || !c.write_buf.empty() || c.subscriber->waiting() == 0) continue;
      closing[k] = flush(c);
    }
    closeIdleAndOverBudget(closing);
    for (std::size_t k = closing.size(); k-- > 0;) {
      if (closing[k]) closeConnection(k);
    }
    returnMemory(fds, closing);
    if (!(lrev & POLLIN)) continue;
    for (int accepted = 0; accepted < kAcceptBatch; ++accepted) {
      const std::int64_t at_ms = posix_compat::monotonicMs();
      const place_table::Admission room = placeRoom(at_ms, place_at);
      if (room.kind == place_table::Admission::Kind::wait) break;
      int cfd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (cfd < 0) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) break;
        if (err == EBADF || err == ENOTSOCK || err == EOPNOTSUPP)
          return fail(errno_error::fromErrno(errno_error::Family::accept, err));
        backoffFail("watch hub accept", errno_error::fromErrno(errno_error::Family::accept, err));
        break;
      }
      // Only this user's processes may publish or watch: a forged death
      // would free the slot of a live shell.
      auto uid = posix_compat::peerUid(cfd);
      if (!uid || *uid != posix_compat::geteuid()) {
        ::close(cfd);
        continue;
      }
      if (room.kind == place_table::Admission::Kind::refuse) {
        // Every place holds bytes the hub has not read yet or owes bytes.
        refusePeer("crowded", Error::LocalAdmissionCapacity);
        ::close(cfd);
        continue;
      }
      if (room.kind == place_table::Admission::Kind::evict) {
        returns_.gaveWay(conns_[place_at[room.index]]->holder);
        closeConnection(place_at[room.index]);
      }
      auto conn = std::make_unique<Connection>();
      conn->fd = cfd;
      conn->heard_ms = at_ms;
      conn->holder = place_table::Returns::holder(cfd);
      conn->undecided_until_ms = at_ms + kUndecidedMs;
      conns_.push_back(std::move(conn));
      resume_at_ms_.reset();
      delay_ms_ = 0;
    }
  }
}

}  // namespace

// ---- freeing a dead shell's slot -------------------------------------------------------

Result<void> removeJournaledDeathWithRetry(std::string_view home, std::string_view backing, std::uint64_t cursor) {
  for (int attempt = 1;; ++attempt) {
    auto r = session_liveness::removeJournaledDeath(home, backing, cursor);
    if (r) {
      dropAttentionBestEffort(home, backing);
      return {};
    }
    if (r.error() == Error::DaemonStateNotClaimed || r.error() == Error::DaemonStateForeignProcess) return r;
    if (attempt >= 5) {
      lib_log.err("shell slot free after journaled death exhausted retries backing={} err={}", backing,
                  errorName(r.error()));
      return r;
    }
    lib_log.warn("shell slot free after journaled death retry backing={} attempt={} err={}", backing, attempt,
                 errorName(r.error()));
    std::this_thread::sleep_for(std::chrono::milliseconds(10 << (attempt - 1)));
  }
}

void dropAttentionBestEffort(std::string_view home, std::string_view key) {
  auto store = attention::Store::init(home);
  if (!store) return;
  store->load();
  (void)store->remove(key);
}

// ---- the continuation --------------------------------------------------------------------

Result<Continuation> parseContinuation(std::span<const std::string_view> words) {
  if (words.size() % 2 != 0) return fail(Error::DaemonContinuationInvalid);
  std::optional<std::string_view> home, image, lifeline;
  for (std::size_t i = 0; i < words.size(); i += 2) {
    std::string_view flag = words[i];
    std::optional<std::string_view>* slot = nullptr;
    if (flag == "--home") slot = &home;
    else if (flag == "--image") slot = &image;
    else if (flag == "--lifeline-fd") slot = &lifeline;
    if (!slot || *slot) return fail(Error::DaemonContinuationInvalid);
    *slot = words[i + 1];
  }
  if (!home || !image || !lifeline) return fail(Error::DaemonContinuationInvalid);
  Continuation c;
  if (home->empty() || home->size() > 4095 || home->front() != '/' || home->find('\0') != std::string_view::npos)
    return fail(Error::DaemonContinuationInvalid);
  c.home = std::string(*home);
  auto first = image->find(':');
  auto second = first == std::string_view::npos ? first : image->find(':', first + 1);
  if (second == std::string_view::npos || image->find(':', second + 1) != std::string_view::npos)
    return fail(Error::DaemonContinuationInvalid);
  if (!parseU64Digits(image->substr(0, first), c.identity.device) ||
      !parseU64Digits(image->substr(first + 1, second - first - 1), c.identity.inode))
    return fail(Error::DaemonContinuationInvalid);
  std::string_view digest = image->substr(second + 1);
  if (digest.size() != 64 || !hex::isLowerHex(digest)) return fail(Error::DaemonContinuationInvalid);
  std::copy(digest.begin(), digest.end(), c.digest.begin());
  if (!isDescriptorNumber(*lifeline, c.lifeline_fd)) return fail(Error::DaemonContinuationInvalid);
  return c;
}

std::vector<std::string> continuationArgs(const Continuation& hub) {
  return {std::string(daemon_exec::kContinueWord),
          "watch-hub",
          "--home",
          hub.home,
          "--image",
          std::to_string(hub.identity.device) + ":" + std::to_string(hub.identity.inode) + ":" +
              std::string(build_hash::text(hub.digest)),
          "--lifeline-fd",
          std::to_string(hub.lifeline_fd)};
}

void continueServing(std::span<const std::string_view> flag_words) {
  auto hub = parseContinuation(flag_words);
  if (!hub) exitFatal(hub.error(), 64);
  int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) exitFatal(errno_error::fromErrno(errno_error::Family::open, errno), 1);
  auto identity = build_hash::fileIdentity(fd);
  ::close(fd);
  if (!identity) exitFatal(identity.error(), 1);
  serve(*hub, *identity);
}

std::string socketPath(std::string_view socket_dir) {
  return std::string(socket_dir) + "/" + std::string(home_dirs::kWatch.leaf()) + "/hub.sock";
}

void serve(const Continuation& hub, build_hash::FileIdentity loaded) {
  struct stat st {};
  if (::fstat(hub.lifeline_fd, &st) != 0 || !S_ISFIFO(st.st_mode)) exitFatal(Error::DaemonContinuationInvalid, 64);
  (void)::fcntl(hub.lifeline_fd, F_SETFD, FD_CLOEXEC);
  if (!(hub.identity == loaded)) exitFatal(Error::DaemonImageChangedAcrossExec, 1);
  process_identity::applyIdentity(process_identity::Role::watch_hub, std::nullopt, hub.home);
  ::signal(SIGPIPE, SIG_IGN);
  // The hub writes into its daemon's log; once the daemon rotates it, the
  // hub's lines go to the live file, not the rotated one.
  log_sink::bindStderrLog(hub.home + "/daemon-stderr.log", 0);

  std::string socket_dir = home_dirs::kDod.at(hub.home);
  std::string path = socketPath(socket_dir);
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) ::_exit(1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) ::_exit(1);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::copy(path.begin(), path.end(), addr.sun_path);
  // Private from the moment the file exists.
  if (auto bound = posix_compat::bindPrivate(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr); !bound)
    ::_exit(bound.error() == Error::AddressInUse ? 0 : 1);
  // The file is known as this hub's before the socket listens: until then
  // nothing can connect, so whoever displaces it once it answers (the
  // supervisor replacing it, a socket removed) does so after this. Were it
  // taken later, a removal in between would leave the hub without a tenure,
  // serving a socket nobody can reach for as long as it lives.
  Tenure tenure;
  tenure.path = path;
  tenure.bound = socket_tenure::record(path);
  if (!tenure.bound) {
    rpc_log.err("watch hub retiring: {} is no longer this hub's socket (#284)", text_sanitize::escapeControlsForLog(path));
    ::_exit(0);
  }
  if (::listen(fd, 128) != 0) ::_exit(1);

  Result<void> result;
  {
    Hub h(hub.home, socket_dir, fd, hub.lifeline_fd, std::move(tenure));
    result = h.loop();
  }
  if (!result) lib_log.err("kel watch hub exited err={}", errorName(result.error()));
  ::_exit(0);
}

}  // namespace kel::watch_hub
