// Building the server, binding kel.sock, the accept loop with its worker pool
// and busy answers, and teardown. Main thread only, except
// WorkerPool::release and the worker thread entry.
#include "daemon/daemon_state.h"
#include "daemon/rpc_server.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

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
#include "base/posix_compat.h"
#include "base/thread_start.h"
#include "daemon/rpc_deadline_wire.h"
#include "push/push_gateway.h"
#include "rpc/rpc_client.h"
#include "rpc/rpc_wire.h"

namespace kel::rpc_server {

namespace {

constexpr auto log = log::scoped("rpc");
constexpr std::size_t kStackSize = 16u << 20;
constexpr std::size_t kMaxParked = 16;

struct WorkerArg {
  RpcServer* server;
  int fd;
  WorkerPool* pool;
};

struct Refusal {
  std::int64_t deadline_ms = 0;
  std::size_t header_len = 0;
  int fd = -1;
  std::array<std::uint8_t, rpc_wire::kHeaderLen> header{};
};

void removeRefusal(std::vector<Refusal>& parked, std::size_t index) {
  closeStreamFdGracefully(parked[index].fd);
  parked.erase(parked.begin() + static_cast<std::ptrdiff_t>(index));
}

void closeAllParked(std::vector<Refusal>& parked) {
  while (!parked.empty()) removeRefusal(parked, parked.size() - 1);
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
  int fd = a->fd;
  delete a;
  for (;;) {
    server->handleConnectionOwned(fd);
    fd = -1;
    std::unique_lock lock(pool->gate_mu);
    if (!pool->stopping && pool->waiting < pool->max) {
      pool->waiting += 1;
      pool->work.wait_for(lock, std::chrono::milliseconds(WorkerPool::kIdleMs),
                          [&] { return !pool->handed.empty() || pool->stopping; });
      if (!pool->handed.empty()) {
        fd = pool->handed.front();
        pool->handed.erase(pool->handed.begin());
      }
      pool->waiting -= 1;
    }
    if (fd < 0) {
      pool->running -= 1;
      pool->changed.notify_all();
      return nullptr;
    }
  }
}

// Starts a detached worker for `fd` (the caller holds the pool's gate);
// false when there is no memory for its argument or no thread.
bool startWorker(RpcServer* server, int fd, WorkerPool* pool) {
  auto* arg = new (std::nothrow) WorkerArg{server, fd, pool};
  if (!arg) return false;
  auto thread = thread_start::start(kStackSize, 4096, &workerMain, arg);
  if (!thread) {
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

Result<std::unique_ptr<RpcServer>> RpcServer::initProven(std::string_view home, std::uint32_t pool_max,
                                                         Budgets budgets, std::optional<std::string> build_hash) {
  std::unique_ptr<RpcServer> s(new RpcServer());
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
  s->start_time_ = static_cast<std::int64_t>(::time(nullptr));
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

Result<std::unique_ptr<RpcServer>> RpcServer::initWithImage(std::string_view home,
                                                            std::optional<std::string> build_hash) {
  return initProven(home, poolMaxFromEnv(), Budgets::loadFromEnv(), std::move(build_hash));
}

RpcServer::~RpcServer() {
  shutting_down_.store(true);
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
  if (listen_fd_ >= 0) posix_compat::close(listen_fd_);
  listen_fd_ = -1;
  if (socketTenure() == SocketTenure::held) ::unlink(socket_path_.c_str());
}

SocketTenure RpcServer::socketTenure() const {
  if (!bound_socket_) return SocketTenure::undecided;
  struct stat st {};
  if (::stat(socket_path_.c_str(), &st) != 0) {
    return errno == ENOENT ? SocketTenure::displaced : SocketTenure::undecided;
  }
  bool same = st.st_ino == bound_socket_->inode && st.st_ctim.tv_sec == bound_socket_->ctime_sec &&
              st.st_ctim.tv_nsec == bound_socket_->ctime_nsec;
  return same ? SocketTenure::held : SocketTenure::displaced;
}

void RpcServer::noteRefusal(rpc_wire::MethodId method, std::string_view payload) const {
  constexpr std::string_view kPrefix = "{\"error\":\"";
  if (!payload.starts_with(kPrefix)) return;
  auto rest = payload.substr(kPrefix.size());
  auto end = rest.find('"');
  if (end == std::string_view::npos) return;
  log.warn("rpc refusal method={} token={}", rpc_wire::methodName(method), rest.substr(0, end));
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
  if (policy == BindPolicy::reclaim_socket) {
    if (::unlink(socket_path_.c_str()) != 0 && errno != ENOENT)
      return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  }
  if (socket_path_.size() > 107) return fail(Error::NameTooLong);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno_error::fromErrno(errno_error::Family::socket, errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::copy(socket_path_.begin(), socket_path_.end(), addr.sun_path);
  // The socket is private from the moment it exists, not only after a chmod.
  mode_t old_mask = ::umask(0177);
  auto bound = posix_compat::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  ::umask(old_mask);
  if (!bound) {
    posix_compat::close(fd);
    return fail(bound.error());
  }
  if (::listen(fd, 128) != 0) {
    Error e = errno_error::fromErrno(errno_error::Family::connect, errno);
    posix_compat::close(fd);
    return fail(e);
  }
  if (::chmod(socket_path_.c_str(), 0600) != 0) {
    posix_compat::close(fd);
    return fail(Error::ChmodFailed);
  }
  listen_fd_ = fd;
  struct stat st {};
  if (::stat(socket_path_.c_str(), &st) == 0) {
    bound_socket_ = BoundSocketIdentity{st.st_ctim.tv_sec, st.st_ctim.tv_nsec, st.st_ino};
  }

  // The agent watch runs exactly while the server serves.
  struct WatchScope {
    RpcServer* server;
    ~WatchScope() { server->stopAttentionWatch(); }
  } watch_scope{this};
  startAttentionWatch();

  std::vector<Refusal> parked;
  AcceptBackoff backoff;
  std::vector<pollfd> fds;
  while (true) {
    operator_store_->expire();
    std::int64_t now = posix_compat::monotonicMs();
    bool backoff_holds = backoff.resume_at_ms && now < *backoff.resume_at_ms;
    fds.clear();
    fds.push_back({backoff_holds ? -1 : listen_fd_, POLLIN, 0});
    fds.push_back({stop_fd, POLLIN, 0});
    for (const auto& p : parked) fds.push_back({p.fd, POLLIN, 0});
    std::int64_t wake = now + 1000;
    for (const auto& p : parked) wake = std::min(wake, p.deadline_ms);
    if (backoff_holds) wake = std::min(wake, *backoff.resume_at_ms);
    std::int64_t wait = std::clamp<std::int64_t>(wake - now, 0, 0x7FFFFFFF);
    int rc = ::poll(fds.data(), fds.size(), static_cast<int>(wait));
    if (rc < 0) {
      if (errno == EINTR) {
        for (auto& f : fds) f.revents = 0;
      } else if (errno == EINVAL && !parked.empty()) {
        removeRefusal(parked, parked.size() - 1);
        continue;
      } else {
        backoff.fail(posix_compat::monotonicMs(), "rpc poll", errno_error::fromErrno(errno_error::Family::poll, errno));
        ::usleep(backoff.delay_ms * 1000u);
        operator_store_->expire();
        continue;
      }
    }
    if (fds[1].revents != 0) {
      closeAllParked(parked);
      return {};
    }
    now = posix_compat::monotonicMs();
    // Parked connections, newest first (indices into fds are 2 + i).
    for (std::size_t k = parked.size(); k-- > 0;) {
      auto& p = parked[k];
      short rev = fds[2 + k].revents;
      if (rev != 0) {
        ssize_t n = ::recv(p.fd, p.header.data() + p.header_len, rpc_wire::kHeaderLen - p.header_len, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
          rev = 0;
        } else if (n <= 0) {
          removeRefusal(parked, k);
          continue;
        } else {
          p.header_len += static_cast<std::size_t>(n);
        }
      }
      if (p.header_len == rpc_wire::kHeaderLen) {
        auto method = rpc_wire::methodFromByte(p.header[4]);
        if (method) {
          std::string busy = errorPayload(Error::ServerBusy);
          noteRefusal(*method, busy);
          (void)writeFramedResponse(p.fd, p.header[4], busy);
        }
        removeRefusal(parked, k);
        continue;
      }
      if (now >= p.deadline_ms) removeRefusal(parked, k);
    }
    short lrev = fds[0].revents;
    if ((lrev & (POLLERR | POLLHUP | POLLNVAL)) && !(lrev & POLLIN)) {
      log.err("rpc listener gone revents=0x{:x}", static_cast<unsigned>(lrev));
      closeAllParked(parked);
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
    bool admitted = false;
    {
      std::unique_lock lock(pool_.gate_mu);
      if (!pool_.stopping && pool_.active.load() < pool_.max) {
        pool_.active.fetch_add(1);
        if (pool_.waiting > pool_.handed.size()) {
          // A worker is waiting: no thread to start.
          pool_.handed.push_back(cfd);
          pool_.work.notify_one();
          lock.unlock();
          backoff.reset();
          continue;
        }
        pool_.running += 1;
        if (startWorker(this, cfd, &pool_)) {
          admitted = true;
          lock.unlock();
          backoff.reset();
        } else {
          pool_.running -= 1;
          pool_.active.fetch_sub(1);
          lock.unlock();
          closeStreamFdGracefully(cfd);
          backoff.fail(now, "rpc worker spawn", Error::SystemResources);
          continue;
        }
      }
    }
    if (admitted) continue;
    // Busy: park until its header names the method to answer under.
    if (!posix_compat::setNonblocking(cfd)) {
      closeStreamFdGracefully(cfd);
      continue;
    }
    if (parked.size() >= kMaxParked) removeRefusal(parked, 0);
    parked.push_back(Refusal{now + budgets_.pipeline_wait_ms, 0, cfd, {}});
  }
}

}  // namespace kel::rpc_server
