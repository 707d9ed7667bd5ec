// Building the server, binding kel.sock, the accept loop with its worker pool
// and busy answers, and teardown. Main thread only, except
// WorkerPool::release and the worker thread entry.
#include "daemon/daemon_state.h"
#include "daemon/daemon.h"
#include "daemon/rpc_server.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <vector>

#include "base/errno_error.h"
#include "base/hex.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/place_table.h"
#include "base/posix_compat.h"
#include "base/socket_name.h"
#include "base/thread_start.h"
#include "daemon/rpc_deadline_wire.h"
#include "push/push_gateway.h"
#include "rpc/rpc_client.h"
#include "rpc/rpc_wire.h"

namespace kel::rpc_server {

namespace {

constexpr auto log = log::scoped("rpc");
constexpr std::size_t kStackSize = 16u << 20;

struct WorkerArg {
  RpcServer* server;
  Admitted connection;
  WorkerPool* pool;
};

// An accepted connection whose first frame is still coming in. It holds no
// worker: the loop reads its bytes as they arrive and admits it once the
// frame is in, so a client that connects and sends nothing (or half a frame)
// keeps no other client waiting.
struct Pending {
  int fd = -1;
  std::size_t header_len = 0;
  std::size_t want = 0;  // payload bytes to read before admission
  bool has_byte = false;
  std::int64_t heard_ms = 0;  // its accept, or the last bytes it sent
  pid_t holder = 0;           // the process at its other end, 0 when unknown
  FirstFrame first;
};

// Pending connections at most, a bounded table (base/place_table.h): at
// the bound a newcomer still short of its first frame takes the place of
// the one silent the longest.
constexpr std::size_t kMaxPending = 1024;

place_table::Admission pendingRoom(const std::vector<Pending>& pending, const place_table::Returns& returns,
                                   std::int64_t now) {
  if (pending.size() < kMaxPending) return {};
  std::vector<place_table::Place> places;
  places.reserve(pending.size());
  for (const auto& p : pending) places.push_back({p.fd, false, p.heard_ms, returns.returned(p.holder)});
  return place_table::admit(places, pending.size(), kMaxPending, now, place_table::kFloorMs);
}

void dropPending(std::vector<Pending>& pending, std::size_t index) {
  closeStreamFdGracefully(pending[index].fd);
  pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(index));
}

void closeAllPending(std::vector<Pending>& pending) {
  while (!pending.empty()) dropPending(pending, pending.size() - 1);
}

// When a pending connection is given up without an answer: the connection's
// budget from its accept, and sooner for a header, or a short payload, that
// stalls after its first byte.
std::int64_t pendingDeadline(const Pending& p, std::uint32_t pipeline_wait_ms) {
  std::int64_t d = p.first.taken_ms + pipeline_wait_ms;
  if (!p.has_byte) return d;
  bool rest_bounded = p.header_len < rpc_wire::kHeaderLen;
  if (!rest_bounded) {
    auto method = rpc_wire::methodFromByte(p.first.header[4]);
    rest_bounded = method && shortPayloadMethod(*method);
  }
  if (rest_bounded) d = std::min(d, p.first.header_ms + kHeaderRestMs);
  return d;
}

enum class Progress { more, complete, gone };

// Reads what the connection has sent; complete once the header and the
// first `want` payload bytes are in (a header that does not parse is
// complete at once: its worker answers it).
Progress readPending(Pending& p, std::int64_t now) {
  for (;;) {
    char* into = nullptr;
    std::size_t room = 0;
    std::size_t payload_at = p.first.payload.size();
    const bool in_header = p.header_len < rpc_wire::kHeaderLen;
    if (in_header) {
      into = reinterpret_cast<char*>(p.first.header.data()) + p.header_len;
      room = rpc_wire::kHeaderLen - p.header_len;
    } else if (payload_at < p.want) {
      p.first.payload.resize(p.want);
      into = p.first.payload.data() + payload_at;
      room = p.want - payload_at;
    } else {
      return Progress::complete;
    }
    ssize_t n = ::recv(p.fd, into, room, MSG_DONTWAIT);
    int err = errno;
    if (!in_header) p.first.payload.resize(payload_at + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n < 0 && err == EINTR) continue;
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) return Progress::more;
    if (n <= 0) return Progress::gone;
    p.heard_ms = now;
    if (!in_header) continue;
    if (!p.has_byte) {
      p.has_byte = true;
      p.first.header_ms = now;
    }
    p.header_len += static_cast<std::size_t>(n);
    if (p.header_len == rpc_wire::kHeaderLen) {
      auto header = rpc_wire::parseHeader(p.first.header);
      if (!header || overPayloadCap(header->method, header->payload_len)) return Progress::complete;
      p.want = std::min<std::size_t>(header->payload_len, FirstFrame::kPrefetchMax);
    }
  }
}

std::string randomHex16() {
  std::array<std::uint8_t, 16> b{};
  io_ctx::randomBytes(b.data(), b.size());
  std::string out;
  for (auto v : b) {
    out.push_back(hex::kLowerDigits[v >> 4]);
    out.push_back(hex::kLowerDigits[v & 0xF]);
  }
  return out;
}

// A worker serves the connection it was started with, then each one handed
// to it while it waits; it ends when it waited kIdleMs for nothing, when
// enough others wait already, or at teardown.
void* workerMain(void* raw) {
  auto* a = static_cast<WorkerArg*>(raw);
  RpcServer* server = a->server;
  WorkerPool* pool = a->pool;
  Admitted connection = std::move(a->connection);
  delete a;
  for (;;) {
    server->handleConnectionOwned(std::move(connection));
    connection = Admitted{};
    std::unique_lock lock(pool->gate_mu);
    if (!pool->stopping && pool->waiting < pool->max) {
      pool->waiting += 1;
      pool->work.wait_for(lock, std::chrono::milliseconds(WorkerPool::kIdleMs),
                          [&] { return !pool->handed.empty() || pool->stopping; });
      if (!pool->handed.empty()) {
        connection = std::move(pool->handed.front());
        pool->handed.erase(pool->handed.begin());
      }
      pool->waiting -= 1;
    }
    if (connection.fd < 0) {
      pool->running -= 1;
      pool->changed.notify_all();
      return nullptr;
    }
  }
}

// Starts a detached worker for `fd` (the caller holds the pool's gate);
// false when there is no memory for its argument or no thread.
bool startWorker(RpcServer* server, Admitted& connection, WorkerPool* pool) {
  auto* arg = new (std::nothrow) WorkerArg{server, std::move(connection), pool};
  if (!arg) return false;
  auto thread = thread_start::start(kStackSize, 4096, &workerMain, arg);
  if (!thread) {
    connection = std::move(arg->connection);
    delete arg;
    return false;
  }
  ::pthread_detach(*thread);
  return true;
}

void default_log_warn_push(Error e) {
  log::default_log.warn("push disabled: invalid configuration err={}", errorName(e));
}

}  // namespace

void WorkerPool::release() {
  std::lock_guard lock(gate_mu);
  active.fetch_sub(1);
  changed.notify_all();
}

void AcceptBackoff::fail(std::int64_t now_ms, std::string_view what, Error error) {
  delay_ms = delay_ms == 0 ? 10 : std::min<std::uint32_t>(delay_ms * 2, 1000);
  resume_at_ms = now_ms + delay_ms;
  log.warn("{} failed err={}; retrying in {} ms", what, errorName(error), delay_ms);
}

name_refusal::Refused<std::unique_ptr<RpcServer>> RpcServer::initProven(std::string_view home, std::uint32_t pool_max,
                                                         Budgets budgets, std::optional<std::string> build_hash,
                                                         const Services& services) {
  std::unique_ptr<RpcServer> s(new RpcServer(services));
  s->kel_home_ = KEL_TRY(resolveSocketHome(home));
  s->socket_path_ = s->kel_home_ + "/kel.sock";
  sweepWorkspaceTemporaries(s->kel_home_);
  s->build_hash_ = std::move(build_hash);
  if (auto push = push_config::load(s->kel_home_)) {
    s->push_running_ = *push;
  } else {
    if (push.error() == Error::OutOfMemory) return fail(push.error());
    default_log_warn_push(push.error());
    s->push_config_error_ = mapPushConfigError(push.error());
  }
  s->operator_store_.emplace(KEL_TRY(sourceIdentity(s->kel_home_)));
  s->machine_ = KEL_TRY(recordMachineName(s->kel_home_));
  s->start_time_ = io_ctx::systemClock().wallSeconds();
  s->pool_.max = pool_max == 0 ? 16 : pool_max;
  s->budgets_ = budgets;
  s->push_store_ = std::make_unique<push_devices::Store>(s->kel_home_);
  // An unusable setting disables wakes for this run; no override URL leaves
  // each device its own gateway.
  push_sender::Gateway gateway = push_sender::PerDevice{};
  if (s->push_config_error_ || s->push_running_.off) {
    gateway = push_sender::Off{};
  } else if (s->push_running_.url) {
    gateway = push_sender::Override{*s->push_running_.url};
  }
  s->push_sender_ = std::make_unique<push_sender::Sender>(std::move(gateway), s->kel_home_, &push_gateway::postJson);
  s->program_instance_ = randomHex16();
  s->push_store_->load();
  s->watch_hub_ = std::make_unique<watch_hub::Supervisor>(s->kel_home_);
  s->presentation_ = std::make_unique<presentation_host::Host>(
      s->kel_home_, [](int fd, std::string_view payload, std::int64_t deadline_ms) {
        return rpc_deadline_wire::write(fd, static_cast<std::uint8_t>(rpc_wire::MethodId::presentation), payload,
                                        deadline_ms);
      });
  KEL_TRY_VOID(s->initAttention());
  return s;
}

name_refusal::Refused<std::unique_ptr<RpcServer>> RpcServer::initWithImage(std::string_view home,
                                                            std::optional<std::string> build_hash,
                                                            const Services& services) {
  return initProven(home, poolMaxFromEnv(), Budgets::loadFromEnv(), std::move(build_hash), services);
}

RpcServer::~RpcServer() {
  shutting_down_.store(true);
  // A worker waiting on a pending birth sleeps on the home's tracker; woken,
  // it sees the stop and answers ServerStopping instead of holding the
  // shutdown for the rest of its wait.
  daemon_state::notifyBirthWaiters(kel_home_);
  {
    std::unique_lock lock(pool_.gate_mu);
    pool_.stopping = true;
    pool_.work.notify_all();
    pool_.changed.wait(lock, [&] { return pool_.running == 0; });
  }
  {
    std::lock_guard lock(app_broker_mu_);
    app_broker_.reset();
  }
  if (program_broker_ && state_store_) state_store_->setProgramObserver(std::nullopt);
  program_broker_.reset();
  push_sender_.reset();
  // Judged while the listener still answers: a file whose change time moved
  // is proven ours by connecting to it.
  const bool held = socketTenure() == SocketTenure::held;
  if (listen_fd_ >= 0) posix_compat::close(listen_fd_);
  listen_fd_ = -1;
  if (held) ::unlink(socket_path_.c_str());
}

SocketTenure RpcServer::socketTenure() const {
  std::lock_guard lock(bound_socket_mu_);
  return socket_tenure::judge(socket_path_, bound_socket_);
}

void RpcServer::noteRefusal(rpc_wire::MethodId method, std::string_view payload) const {
  constexpr std::string_view kPrefix = "{\"error\":\"";
  if (!payload.starts_with(kPrefix)) return;
  auto rest = payload.substr(kPrefix.size());
  auto end = rest.find('"');
  if (end == std::string_view::npos) return;
  foldRefusal(method, rest.substr(0, end));
}

void RpcServer::writeRefusal(std::string_view cause, std::uint64_t repeated) {
  if (repeated > 0) {
    log.warn("rpc refusal {} repeated={} within {} ms", cause, repeated, refusal_fold::kIntervalMs);
  } else {
    log.warn("rpc refusal {}", cause);
  }
}

void RpcServer::foldRefusal(rpc_wire::MethodId method, std::string_view token) const {
  const auto known = rpc_wire::methodFromByte(static_cast<std::uint8_t>(method));
  std::string cause = "method=";
  cause += known ? rpc_wire::methodName(*known) : std::string_view("unknown");
  cause += " token=";
  cause += token;
  refusals_.note(cause, posix_compat::monotonicMs());
}

Result<app_broker::Broker*> RpcServer::desktopBroker() {
  std::lock_guard lock(app_broker_mu_);
  if (app_broker_) return app_broker_.get();
  char resolved[PATH_MAX];
  if (::realpath(kel_home_.c_str(), resolved) == nullptr)
    return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  app_broker_ = KEL_TRY(app_broker::Broker::init(resolved, std::string(buildHash()), &rpc_client::knownMethodByte));
  return app_broker_.get();
}

Result<void> RpcServer::listenUntilStopped(int stop_fd, BindPolicy policy) {
  (void)startPushSender();
  // Without a state store there is no program status; any other failure to
  // start it fails the daemon before its socket exists.
  if (auto started = startProgramStatus(); !started) {
    if (started.error() != Error::ProgramStatusUnavailable) return fail(started.error());
    log::default_log.warn("program status off err={}", errorName(started.error()));
  }
  // The agent watch runs while the server serves. It starts before the
  // socket listens, so a caller that sees the socket accept finds every
  // thread of the server started.
  struct WatchScope {
    RpcServer* server;
    ~WatchScope() { server->stopAttentionWatch(); }
  } watch_scope{this};
  startAttentionWatch();
  if (policy == BindPolicy::reclaim_socket) {
    // A daemon's socket is replaced, never anything else at its name.
    if (auto free = socket_name::refuseForeign(socket_path_); !free) return fail(free.error().error);
    if (::unlink(socket_path_.c_str()) != 0 && errno != ENOENT)
      return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  }
  if (socket_path_.size() > 107) return fail(Error::NameTooLong);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno_error::fromErrno(errno_error::Family::socket, errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::copy(socket_path_.begin(), socket_path_.end(), addr.sun_path);
  // The socket is private from the moment it exists, and its mode is never
  // changed through the name.
  auto bound = posix_compat::bindPrivate(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  if (!bound) {
    posix_compat::close(fd);
    return fail(bound.error());
  }
  if (::listen(fd, 128) != 0) {
    Error e = errno_error::fromErrno(errno_error::Family::connect, errno);
    posix_compat::close(fd);
    return fail(e);
  }
  listen_fd_ = fd;
  {
    std::lock_guard lock(bound_socket_mu_);
    bound_socket_ = socket_tenure::record(socket_path_);
  }

  std::vector<Pending> pending;
  // The processes whose pending places gave way, until one of their
  // connections sends a whole first frame, which a flood that redials
  // whenever dropped never does: its places then give way without the floor.
  place_table::Returns returns;
  AcceptBackoff backoff;
  std::vector<pollfd> fds;
  while (true) {
    operator_store_->expire();
    std::int64_t now = posix_compat::monotonicMs();
    if (now - log_checked_ms_ >= refusal_fold::kIntervalMs) {
      log_checked_ms_ = now;
      refusals_.flush(now);
      daemon::keepDaemonLogBounded(kel_home_);
    }
    bool backoff_holds = backoff.resume_at_ms && now < *backoff.resume_at_ms;
    // A full table of pending connections all silent for less than the
    // floor leaves newcomers in the backlog until then.
    const place_table::Admission room = pendingRoom(pending, returns, now);
    const bool accept_waits = room.kind == place_table::Admission::Kind::wait;
    fds.clear();
    fds.push_back({backoff_holds || accept_waits ? -1 : listen_fd_, POLLIN, 0});
    fds.push_back({stop_fd, POLLIN, 0});
    for (const auto& p : pending) fds.push_back({p.fd, POLLIN, 0});
    std::int64_t wake = now + 1000;
    for (const auto& p : pending) wake = std::min(wake, pendingDeadline(p, budgets_.pipeline_wait_ms));
    if (backoff_holds) wake = std::min(wake, *backoff.resume_at_ms);
    if (accept_waits) wake = std::min(wake, now + room.wait_ms);
    std::int64_t wait = std::clamp<std::int64_t>(wake - now, 0, 0x7FFFFFFF);
    int rc = ::poll(fds.data(), fds.size(), static_cast<int>(wait));
    if (rc < 0) {
      if (errno == EINTR) {
        for (auto& f : fds) f.revents = 0;
      } else if (errno == EINVAL && !pending.empty()) {
        dropPending(pending, pending.size() - 1);
        continue;
      } else {
        backoff.fail(posix_compat::monotonicMs(), "rpc poll", errno_error::fromErrno(errno_error::Family::poll, errno));
        ::usleep(backoff.delay_ms * 1000u);
        operator_store_->expire();
        continue;
      }
    }
    if (fds[1].revents != 0) {
      closeAllPending(pending);
      return {};
    }
    now = posix_compat::monotonicMs();
    // Pending connections, newest first (indices into fds are 2 + i).
    for (std::size_t k = pending.size(); k-- > 0;) {
      auto& p = pending[k];
      if (fds[2 + k].revents != 0) {
        Progress progress = readPending(p, now);
        if (progress == Progress::gone) {
          dropPending(pending, k);
          continue;
        }
        if (progress == Progress::complete) {
          Pending done = std::move(p);
          pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(k));
          returns.forget(done.holder);
          admit(done.fd, std::move(done.first), now, backoff);
          continue;
        }
      }
      if (now >= pendingDeadline(p, budgets_.pipeline_wait_ms)) dropPending(pending, k);
    }
    short lrev = fds[0].revents;
    if ((lrev & (POLLERR | POLLHUP | POLLNVAL)) && !(lrev & POLLIN)) {
      log.err("rpc listener gone revents=0x{:x}", static_cast<unsigned>(lrev));
      closeAllPending(pending);
      return fail(Error::SocketNotListening);
    }
    if (!(lrev & POLLIN)) continue;
    auto accepted = posix_compat::accept(listen_fd_, SOCK_CLOEXEC);
    if (!accepted) {
      if (accepted.error() == Error::WouldBlock) continue;
      backoff.fail(now, "rpc accept", accepted.error());
      continue;
    }
    int cfd = *accepted;
    // Only the daemon's own user may talk to it.
    auto uid = posix_compat::peerUid(cfd);
    if (!uid || *uid != posix_compat::geteuid()) {
      closeStreamFdGracefully(cfd);
      continue;
    }
    if (!posix_compat::setNonblocking(cfd)) {
      closeStreamFdGracefully(cfd);
      continue;
    }
    Pending p;
    p.fd = cfd;
    p.first.taken_ms = now;
    p.heard_ms = now;
    p.holder = place_table::Returns::holder(cfd);
    // A client usually writes its frame before the connection is accepted.
    Progress progress = readPending(p, now);
    if (progress == Progress::gone) {
      closeStreamFdGracefully(cfd);
    } else if (progress == Progress::complete) {
      returns.forget(p.holder);
      admit(cfd, std::move(p.first), now, backoff);
    } else {
      const place_table::Admission place = pendingRoom(pending, returns, now);
      if (place.kind == place_table::Admission::Kind::room) {
        pending.push_back(std::move(p));
      } else if (place.kind == place_table::Admission::Kind::evict) {
        returns.gaveWay(pending[place.index].holder);
        dropPending(pending, place.index);
        pending.push_back(std::move(p));
      } else {
        // Every place is a connection whose bytes wait to be read, or one
        // silent for less than the floor: the newcomer, silent too, goes.
        closeStreamFdGracefully(cfd);
      }
    }
  }
}

// A connection whose first frame is in: a worker serves it, or with every
// worker taken it is answered "server-busy" under the method of its header
// (a header naming no method is closed without an answer).
void RpcServer::admit(int fd, FirstFrame first, std::int64_t now, AcceptBackoff& backoff) {
  auto blocking = posix_compat::getStatusFlags(fd);
  if (!blocking || !posix_compat::setStatusFlags(fd, *blocking & ~O_NONBLOCK)) {
    closeStreamFdGracefully(fd);
    return;
  }
  Admitted connection{fd, std::move(first)};
  {
    std::unique_lock lock(pool_.gate_mu);
    if (!pool_.stopping && pool_.active.load() < pool_.max) {
      pool_.active.fetch_add(1);
      if (pool_.waiting > pool_.handed.size()) {
        // A worker is waiting: no thread to start.
        pool_.handed.push_back(std::move(connection));
        pool_.work.notify_one();
        lock.unlock();
        backoff.reset();
        return;
      }
      pool_.running += 1;
      if (startWorker(this, connection, &pool_)) {
        lock.unlock();
        backoff.reset();
        return;
      }
      pool_.running -= 1;
      pool_.active.fetch_sub(1);
      lock.unlock();
      closeStreamFdGracefully(fd);
      backoff.fail(now, "rpc worker spawn", Error::SystemResources);
      return;
    }
  }
  if (auto method = rpc_wire::methodFromByte(connection.first.header[4])) {
    std::string busy = errorPayload(Error::ServerBusy);
    noteRefusal(*method, busy);
    (void)writeFramedResponse(fd, connection.first.header[4], busy);
  }
  closeStreamFdGracefully(fd);
}

}  // namespace kel::rpc_server

#if defined(KEL_TEST_SEAMS)
namespace kel::rpc_server {
auto RpcServer::pushSender() -> push_sender::Sender& { return *push_sender_; }
auto RpcServer::attentionStore() -> attention::Store* { return attention_store_.get(); }
auto RpcServer::presenceCache() -> presence::Cache* { return presence_cache_.get(); }
auto RpcServer::presenceHost() -> presence_lease::Host* { return presence_lease_.get(); }
auto RpcServer::operatorStore() -> operator_beacon::Store& { return *operator_store_; }
auto RpcServer::watchStreams() -> watch_stream::Registry& { return watch_streams_; }
}  // namespace kel::rpc_server
#endif

#if defined(KEL_TEST_SEAMS)
namespace kel::rpc_server {
const machine_name::Observed& RpcServer::machine() const { return machine_; }
}  // namespace kel::rpc_server
#endif
