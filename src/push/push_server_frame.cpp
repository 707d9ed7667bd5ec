// The server frame of the push gateway: listener, accept loop, worker pool,
// request reading with its limits, response writing and the linger thread.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <memory>

#include "base/ascii.h"
#include "base/assert.h"
#include "base/errno_error.h"
#include "base/log.h"
#include "base/net_compat.h"
#include "base/out_of_memory.h"
#include "base/posix_compat.h"
#include "base/thread_start.h"
#include "push/push_server.h"

namespace kel::push_server {
namespace {

// Accepts connections on the thread that called serve and hands each to a free slot in Pool, whose
// worker reads the request, calls handle and writes the response. When no slot is free, the accept
// thread itself writes a ready-made 503. Sockets answered with an error or refused then pass to
// Linger, which owns and closes them. One mutex in Pool guards the slots and another in Linger
// guards its entries. Stopping runs in a fixed order: halt the workers, abort provider calls, join
// the workers, then stop Linger, which workers use until they end.
constexpr auto log = kel::log::scoped("push_server");

std::string_view reasonText(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 503: return "Service Unavailable";
    // Also reached by the 500 that serveOne sends for OutOfMemory, whose status line is thus
    // "HTTP/1.1 500 Error".
    default: return "Error";
  }
}

std::string_view trimSpaceTab(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Accepts digits only, so a sign or inner space fails, and leaves `out` untouched on failure.
// 18446744073709551616 fails at its last digit: 18446744073709551610 + 6 no longer fits 64 bits.
bool parseU64(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, static_cast<unsigned>(c - '0'), &v)) {
      return false;
    }
  }
  out = v;
  return true;
}

// The deadline is a point in time shared by all rounds, so a client that takes the bytes in small
// pieces does not gain extra time.
Result<void> sendAll(int fd, std::string_view bytes, std::int64_t deadline_ms) {
  while (!bytes.empty()) {
    std::size_t n = KEL_TRY(posix_compat::sendUntil(fd, bytes, deadline_ms));
    bytes.remove_prefix(n);
  }
  return {};
}

// Sockets answered with an error or refused as busy: half-closed, drained
// and closed after 100 ms, by one thread. A thread that cannot start fails
// the start with its error; the wake pipe goes with the object.
class Linger {
 public:
  Result<void> start() {
    // Non-blocking, because add writes to the pipe while holding mu_, and a full pipe would
    // otherwise stall it there.
    auto p = KEL_TRY(posix_compat::pipe2(O_CLOEXEC | O_NONBLOCK));
    wake_r_ = p.read;
    wake_w_ = p.write;
    thread_ = KEL_TRY(thread_start::Thread::start([this] { run(); }));
    return {};
  }
  ~Linger() {
    if (wake_r_ >= 0) ::close(wake_r_);
    if (wake_w_ >= 0) ::close(wake_w_);
  }
  // Takes ownership of the socket on every path. Half-closing tells the client that the response
  // is complete, while its remaining input is still read: closing with unread input can make TCP
  // send a reset, which may cost the client the response.
  void add(int fd) {
    if (::shutdown(fd, SHUT_WR) != 0) {
      ::close(fd);
      return;
    }
    std::unique_lock lock(mu_);
    // Once stopping_ is set the thread may already have emptied the table, so a socket stored now
    // would have nobody to close it.
    if (stopping_) {
      lock.unlock();
      ::close(fd);
      return;
    }
    for (auto& e : entries_) {
      if (e.fd < 0) {
        e = {posix_compat::monotonicMs() + kLingerMs, fd};
        wake();
        return;
      }
    }
    // All 64 entries are taken: the socket is closed at once instead of waiting for room.
    lock.unlock();
    ::close(fd);
  }
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    // Sent and joined without mu_, which the thread has to take to see stopping_ and to close its
    // entries.
    wake();
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Entry {
    std::int64_t deadline_ms = 0;
    int fd = -1;
  };
  void wake() {
    char x = 'x';
    ssize_t n = ::write(wake_w_, &x, 1);
    // A full pipe is no failure: it already holds bytes that will wake the poll.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      log.err("push gateway linger wake failed err=Unexpected");
    }
  }
  // Called by the linger thread alone. Since add fills only free entries, a socket seen in the
  // thread's copy stays open, at the same index, until the thread removes it.
  void remove(std::size_t i) {
    std::lock_guard lock(mu_);
    if (entries_[i].fd >= 0) ::close(entries_[i].fd);
    entries_[i] = {};
  }
  void run() {
    while (true) {
      std::array<Entry, kLingerSlots> copy;
      {
        std::lock_guard lock(mu_);
        if (stopping_) break;
        // Polling works on a copy so that add is not blocked for the length of a poll; a socket
        // added meanwhile writes to the wake pipe and is picked up in the next round.
        copy = entries_;
      }
      std::array<pollfd, kLingerSlots + 1> fds{};
      std::array<std::size_t, kLingerSlots + 1> which{};
      std::size_t n = 0;
      fds[n++] = {wake_r_, POLLIN, 0};
      std::int64_t now = posix_compat::monotonicMs();
      // With no entries poll waits until woken; otherwise until the nearest deadline. Entries with
      // 40 and 70 ms left give 40, and the next round removes the first.
      std::int64_t timeout = -1;
      for (std::size_t i = 0; i < copy.size(); ++i) {
        if (copy[i].fd < 0) continue;
        if (copy[i].deadline_ms <= now) {
          remove(i);
          continue;
        }
        std::int64_t left = copy[i].deadline_ms - now;
        if (timeout < 0 || left < timeout) timeout = left;
        // Poll positions skip free entries, so each maps back to its index: with entries 0 and 5
        // in use, which[1] is 0 and which[2] is 5.
        which[n] = i;
        fds[n++] = {copy[i].fd, POLLIN, 0};
      }
      int rc = ::poll(fds.data(), n, static_cast<int>(timeout));
      if (rc < 0) {
        if (errno == EINTR) continue;
        log.err("push gateway linger stopped err=Unexpected");
        break;
      }
      {
        std::lock_guard lock(mu_);
        if (stopping_) break;
      }
      now = posix_compat::monotonicMs();
      bool failed = false;
      for (std::size_t k = 0; k < n; ++k) {
        if (fds[k].revents == 0) continue;
        if (k == 0) {
          char buf[4096];
          // Bytes beyond one buffer stay in the pipe and simply make the next poll return at once.
          ssize_t r = ::read(wake_r_, buf, sizeof buf);
          if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            log.err("push gateway linger stopped err=Unexpected");
            failed = true;
          }
          continue;
        }
        std::size_t i = which[k];
        // The deadline is tested before reading, so a client that keeps sending cannot stretch its
        // 100 ms.
        if (copy[i].deadline_ms <= now) {
          remove(i);
          continue;
        }
        char buf[4096];
        ssize_t r = ::recv(copy[i].fd, buf, sizeof buf, MSG_DONTWAIT);
        // Received bytes are discarded. The entry goes when the client has closed or the socket
        // failed; an interrupted or empty read keeps it.
        if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) remove(i);
      }
      if (failed) break;
    }
    std::lock_guard lock(mu_);
    // Matters when the loop ended on a poll or read failure: later calls of add then close their
    // socket themselves instead of storing it for a thread that is gone.
    stopping_ = true;
    for (auto& e : entries_) {
      if (e.fd >= 0) ::close(e.fd);
      e = {};
    }
  }

  std::mutex mu_;
  std::array<Entry, kLingerSlots> entries_{};
  bool stopping_ = false;
  int wake_r_ = -1, wake_w_ = -1;
  thread_start::Thread thread_;
};

struct Connection {
  int fd = -1;
  push_admission::Address peer;
};

class Pool {
 public:
  // The two lambdas capture `this`, so a Pool must stay at one address; serve keeps it behind a
  // unique_ptr. The slot vector gets its full size here and never grows, so workers can hold
  // references into it.
  Pool(const Config& cfg, const Transport& provider, Observer observer)
      : cfg_(cfg), provider_(provider), observer_(std::move(observer)), requests_(cfg.max_requests),
        slots_(cfg.max_connections) {
    Response busy;
    busy.status = 503;
    busy.body = "{\"error\":\"unavailable\"}";
    busy.retry_after_s = kBusyRetryAfterS;
    // Rendered once, so refusing a connection under load needs no new response to be built.
    refusal_ = renderHttpResponse(busy);
    // Handlers reach the providers through this view, which refuses once
    // the pool halts.
    view_.sendApns = [this](const push_provider::ApnsRequest& r) -> Result<Reply> {
      if (stopping_.load()) return fail(Error::GatewayStopping);
      return provider_.sendApns(r);
    };
    view_.sendFcm = [this](const push_provider::FcmRequest& r) -> Result<Reply> {
      if (stopping_.load()) return fail(Error::GatewayStopping);
      return provider_.sendFcm(r);
    };
  }

  // The linger thread, then one worker per slot in slot order. A worker
  // that cannot start halts the pool, joins those already running, stops
  // the linger thread and fails the start with the thread's error.
  Result<void> start() {
    KEL_TRY_VOID(linger_.start());
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      auto thread = thread_start::Thread::start([this, i] { work(i); });
      if (!thread) {
        stop();
        return fail(thread.error());
      }
      slots_[i].thread = std::move(*thread);
    }
    return {};
  }

  // Hands the connection to a free worker, or refuses it as busy.
  void hand(Connection conn) {
    {
      std::lock_guard lock(mu_);
      for (auto& s : slots_) {
        // A slot counts as busy until its worker has finished the connection, not merely taken it,
        // because work clears conn after serveOne.
        if (s.conn.fd < 0) {
          s.conn = conn;
          s.handed.notify_one();
          return;
        }
      }
    }
    // Runs on the accept thread, outside mu_. The 100 ms limit bounds how long a client that does
    // not read can hold up further accepts.
    std::int64_t deadline = posix_compat::monotonicMs() + kRefusalWriteMs;
    (void)sendAll(conn.fd, refusal_, deadline);
    linger_.add(conn.fd);
  }

  // The flag is set under mu_, the lock a worker holds from testing it until it waits, so the
  // notification cannot fall between the two and be lost. Shutting down the sockets makes workers
  // blocked on a client return early.
  void halt() {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& s : slots_) {
      if (s.conn.fd >= 0) (void)kel_socket_shutdown_both(s.conn.fd);
      s.handed.notify_all();
    }
  }

  void stop() {
    halt();
    // Follows halt, after which view_ refuses new sends, so the abort concerns exchanges already
    // begun. Without it the joins below could wait on a slow provider.
    if (provider_.abort) provider_.abort();
    for (auto& s : slots_) {
      if (s.thread.joinable()) s.thread.join();
    }
    // Last, because a worker may still add a socket until it is joined.
    linger_.stop();
  }

 private:
  struct Slot {
    thread_start::Thread thread;
    Connection conn;
    std::condition_variable handed;
  };

  // The returned request's texts point into `buf`, which must outlive it and must not be resized.
  // `deadline` covers the whole request, however many receives it takes.
  Result<Request> readRequest(int fd, const push_admission::Address& peer, std::vector<char>& buf,
                              std::int64_t deadline) {
    std::size_t len = 0;
    std::size_t search_from = 0;
    std::size_t end = std::string_view::npos;
    while (true) {
      std::string_view got(buf.data(), len);
      // Once found, the head's end stays where it is while the body comes in
      // over further receives: searching again from the newest bytes would
      // miss it and read on until the buffer is full.
      if (end == std::string_view::npos) end = findHeadEnd(got, search_from);
      if (end != std::string_view::npos) {
        Head head = KEL_TRY(parseHead(got.substr(0, end)));
        // Refused from the header alone, before the body has been read.
        if (head.content_length > kMaxContentLength) return fail(Error::BodyTooLarge);
        std::size_t body_at = end + 4;
        // Waits until the whole body is there; bytes beyond Content-Length are left out of the
        // request.
        if (len - body_at >= head.content_length) {
          Request req;
          req.method = head.method;
          req.path = head.path;
          req.authorization = head.authorization;
          req.forwarded_for = head.forwarded_for;
          req.body = got.substr(body_at, head.content_length);
          req.peer = peer;
          return req;
        }
      }
      // The buffer holds head and body together: a body of 65,536 bytes leaves 73,728 - 65,536 =
      // 8,192 for the head with its blank line. Beyond that even a permitted body ends here.
      if (len == buf.size()) return fail(Error::HeadersTooLarge);
      // A terminator can straddle two receives: resume three bytes back.
      search_from = len >= 3 ? len - 3 : 0;
      while (true) {
        std::int64_t left = deadline - posix_compat::monotonicMs();
        if (left <= 0) return fail(Error::Timeout);
        pollfd p{fd, POLLIN, 0};
        int rc = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, 2147483647)));
        if (rc < 0) {
          if (errno == EINTR) continue;
          return fail(Error::Unexpected);
        }
        // Goes round to recompute the time left, which then yields Timeout; the same path serves
        // waits cut short by the int limit.
        if (rc == 0) continue;
        // Non-blocking although poll reported input, since readiness can be spurious and a
        // blocking receive would ignore the deadline.
        ssize_t n = ::recv(fd, buf.data() + len, buf.size() - len, MSG_DONTWAIT);
        if (n < 0) {
          if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
          if (errno == ECONNRESET) return fail(Error::ConnectionResetByPeer);
          return fail(Error::Unexpected);
        }
        if (n == 0) return fail(Error::Incomplete);
        len += static_cast<std::size_t>(n);
        break;
      }
    }
  }

  // Passes the intent count back only after the last byte went out, which is what the observer is
  // promised. The 10 s start here, so time spent on providers does not count against them.
  Result<std::optional<std::size_t>> sendResponse(int fd, const Response& response) {
    std::string bytes = renderHttpResponse(response);
    KEL_TRY_VOID(sendAll(fd, bytes, posix_compat::monotonicMs() + kWriteDeadlineMs));
    return response.intent_targets;
  }

  void serveOne(const Connection& conn) {
    std::optional<std::size_t> answered;
    bool linger = false;
    if (!out_of_memory::attempt([&] {
      std::vector<char> buf(kRequestBufferSize);
      std::int64_t deadline = posix_compat::monotonicMs() + cfg_.read_timeout_ms;
      auto req = readRequest(conn.fd, conn.peer, buf, deadline);
      Result<Response> response = fail(Error::Unexpected);
      bool from_handler = false;
      if (!req) {
        response = fail(req.error());
      } else if (req->path == "/healthz") {
        response = handle(cfg_, view_, *req);
        from_handler = true;
      } else if (!requests_.tryTake()) {
        Response busy;
        busy.status = 503;
        busy.body = "{\"error\":\"unavailable\"}";
        busy.retry_after_s = kBusyRetryAfterS;
        response = std::move(busy);
      } else {
        response = handle(cfg_, view_, *req);
        requests_.give();
        from_handler = true;
      }
      if (!response) {
        Error e = response.error();
        // A request that is too large gives 413, lack of memory 500, and the rest, such as a
        // timeout or a malformed head, 400.
        std::uint16_t status = e == Error::HeadersTooLarge || e == Error::BodyTooLarge ? 413
                               : e == Error::OutOfMemory                             ? 500
                                                                                     : 400;
        response = ownedError(status, errorName(e));
        from_handler = false;
        // The request may not have been read to its end, so the socket is drained before closing.
        // The busy answer above needs no linger, as its request was read in full.
        linger = true;
      }
      auto sent = sendResponse(conn.fd, *response);
      if (!sent) {
        log.warn("push gateway dropped a connection err={}", errorName(sent.error()));
        linger = false;
      } else if (from_handler) {
        answered = *sent;
      }
    })) {
      log.warn("push gateway dropped a connection err=OutOfMemory");
      linger = false;
    }
    // The socket's ownership ends here on one of two ways: Linger closes it later, or it is closed
    // now.
    if (linger) {
      linger_.add(conn.fd);
    } else {
      ::close(conn.fd);
    }
    // Runs on the worker's thread, so several workers may call the observer at the same time.
    if (observer_) observer_(answered);
  }

  void work(std::size_t i) {
    Slot& slot = slots_[i];
    while (true) {
      Connection conn;
      {
        std::unique_lock lock(mu_);
        // The connection is tested before stopping_, so one already handed over is still taken and
        // its socket closed even during a stop. The loop also absorbs spurious wakeups.
        while (slot.conn.fd < 0) {
          if (stopping_) return;
          slot.handed.wait(lock);
        }
        conn = slot.conn;
      }
      serveOne(conn);
      std::lock_guard lock(mu_);
      slot.conn = {};
    }
  }

  Config cfg_;
  Transport provider_;
  Transport view_;
  Observer observer_;
  std::string refusal_;
  push_admission::Slots requests_;
  std::mutex mu_;
  std::vector<Slot> slots_;
  // Atomic because the view_ lambdas read it without mu_; writes still happen under mu_ for the
  // sake of waiting workers.
  std::atomic<bool> stopping_{false};
  Linger linger_;
};

}  // namespace

std::string renderHttpResponse(const Response& r) {
  std::string out;
  out.reserve(98 + r.body.size());
  out += "HTTP/1.1 ";
  out += std::to_string(r.status);
  out += ' ';
  out += reasonText(r.status);
  out += "\r\nContent-Type: application/json\r\nContent-Length: ";
  out += std::to_string(r.body.size());
  out += "\r\n";
  if (r.retry_after_s) {
    out += "Retry-After: ";
    out += std::to_string(*r.retry_after_s);
    out += "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  out += r.body;
  return out;
}

std::size_t findHeadEnd(std::string_view bytes, std::size_t from) {
  return bytes.find("\r\n\r\n", from);
}

// Expects the head without its closing blank line, so the last header line has no CR LF. The texts
// in the result point into `head`.
Result<Head> parseHead(std::string_view head) {
  auto eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  std::string_view rest = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
  std::string_view words[3];
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    std::size_t j = line.find(' ', i);
    if (j == std::string_view::npos) j = line.size();
    // Tested before storing, as a fourth word would run past the array. Runs of spaces count as
    // one separator.
    if (count == 3) return fail(Error::MalformedHttp);
    words[count++] = line.substr(i, j - i);
    i = j;
  }
  if (count != 3) return fail(Error::MalformedHttp);
  if (words[2].size() < 7 || !words[2].starts_with("HTTP/1.")) return fail(Error::MalformedHttp);
  Head h;
  h.method = words[0];
  // The query is dropped: "/v1/intent?x=1" routes as "/v1/intent".
  h.path = words[1].substr(0, words[1].find('?'));
  if (h.path.empty() || h.path.front() != '/') return fail(Error::MalformedHttp);
  bool have_length = false;
  while (eol != std::string_view::npos) {
    eol = rest.find("\r\n");
    std::string_view hl = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 2);
    if (hl.empty()) return fail(Error::MalformedHttp);
    auto colon = hl.find(':');
    if (colon == std::string_view::npos) return fail(Error::MalformedHttp);
    std::string_view name = hl.substr(0, colon);
    std::string_view value = trimSpaceTab(hl.substr(colon + 1));
    if (ascii::equalsIgnoringCase(name, "Authorization")) {
      // A repeated header is refused rather than resolved by picking one. An empty value still
      // counts as present.
      if (h.authorization) return fail(Error::DuplicateHeader);
      h.authorization = value;
    } else if (ascii::equalsIgnoringCase(name, "Content-Length")) {
      if (have_length) return fail(Error::DuplicateHeader);
      if (!parseU64(value, h.content_length)) return fail(Error::MalformedHttp);
      have_length = true;
    } else if (ascii::equalsIgnoringCase(name, "X-Forwarded-For")) {
      if (h.forwarded_for) return fail(Error::DuplicateHeader);
      h.forwarded_for = value;
    }
  }
  return h;
}

// The address bytes are in network order, as in {127, 0, 0, 1}. On failure the socket is closed
// and nothing is left open.
Result<Listener> Listener::init(std::array<std::uint8_t, 4> bind_address, std::uint16_t bind_port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error::BindFailed);
  int one = 1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(bind_port);
  std::memcpy(&sa.sin_addr, bind_address.data(), 4);
  socklen_t len = sizeof sa;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(fd);
    return fail(Error::BindFailed);
  }
  auto pipe = posix_compat::pipe2(O_CLOEXEC);
  if (!pipe) {
    ::close(fd);
    return fail(pipe.error());
  }
  Listener l;
  l.fd = fd;
  l.stop_r = pipe->read;
  l.stop_w = pipe->write;
  // getsockname overwrote `sa` with the bound address, so a requested port of 0 is reported here
  // as the port the system chose.
  l.port = ntohs(sa.sin_port);
  std::memcpy(l.address.data(), &sa.sin_addr, 4);
  return l;
}

void Listener::close() {
  for (int* fd : {&fd, &stop_r, &stop_w}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

// Returns after the pool has been stopped, or when it could not start. The listener is borrowed:
// its descriptors stay open for the caller to close.
Result<void> serve(const Listener& listener, const Config& cfg, const Transport& transport, Observer observer) {
  KEL_ASSERT(cfg.max_requests > 0 && cfg.max_requests < cfg.max_connections);
  auto pool = std::make_unique<Pool>(cfg, transport, std::move(observer));
  KEL_TRY_VOID(pool->start());
  // A failed accept (EMFILE leaves the listener readable) backs off instead
  // of spinning, and is logged once per run of failures.
  std::int64_t backoff_ms = 0;
  while (true) {
    if (backoff_ms > 0) {
      // Only the stop pipe is watched during the pause, so a stop request ends it early while the
      // readable listener does not.
      pollfd stop{listener.stop_r, POLLIN, 0};
      int rc = ::poll(&stop, 1, static_cast<int>(backoff_ms));
      if (rc > 0) {
        pool->stop();
        return {};
      }
    }
    pollfd fds[2] = {{listener.fd, POLLIN, 0}, {listener.stop_r, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      pool->stop();
      return fail(errno_error::fromErrno(errno, {{ENOMEM, Error::SystemResources}, {EAGAIN, Error::SystemResources}}, Error::Unexpected));
    }
    // Checked ahead of the listener, so a stop wins over a waiting connection. The byte is not
    // read, so the pipe stays readable.
    if (fds[1].revents != 0) {
      pool->stop();
      return {};
    }
    if (fds[0].revents == 0) continue;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int fd = ::accept4(listener.fd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      if (backoff_ms == 0) log.warn("push gateway dropped a connection err=AcceptFailed");
      // Doubles from 10 ms to the cap: 10, 20, 40, 80, 160, 320, 640, 1000. A successful accept
      // resets it, and the next failure is logged again.
      backoff_ms = backoff_ms == 0 ? 10 : std::min<std::int64_t>(backoff_ms * 2, 1000);
      continue;
    }
    backoff_ms = 0;
    Connection conn;
    conn.fd = fd;
    std::memcpy(conn.peer.bytes.data(), &sa.sin_addr, 4);
    // The pool owns the descriptor from here on, whether it serves or refuses the connection.
    pool->hand(conn);
  }
}

}  // namespace kel::push_server
