// The private master homes of remote doctor runs, their sweep, the Run and
// the user's reusable transport.
#include "doctor/doctor_private.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "base/env_vars.h"
#include "base/errno_error.h"
#include "base/fs_compat.h"
#include "base/home_admission.h"
#include "base/home_dirs.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "base/private_file.h"
#include "base/test_seams.h"
#include "base/text_sanitize.h"
#include "state/session_state.h"
#include "ssh/transport_config.h"

namespace kel::doctor {

namespace {

using std::string;
using std::string_view;

constexpr auto log = kel::log::scoped("doctor");

constexpr std::size_t kRootMax = 64;
constexpr std::size_t kTemplateMax = 80;
constexpr std::size_t kDestinationMax = 4096;
constexpr std::size_t kBatchMax = 64;
constexpr std::size_t kOwnerRecordMax = 4128;
constexpr std::int64_t kRegistryBusyMs = 1000;
constexpr string_view kCursor = ".cursor";

Error errnoError(int e) { return errno_error::fromErrno(errno_error::Family::open, e); }

bool ownedPrivate(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Reads an open descriptor whole, at most `max` bytes (FileTooBig beyond).
Result<string> readFd(int fd, std::size_t max) {
  string out;
  const posix_compat::Filled got = posix_compat::readToEnd(fd, out, max);
  if (got.error != 0) return std::unexpected(errno_error::fromErrno(errno_error::Family::read, got.error));
  if (out.size() > max) return std::unexpected(Error::FileTooBig);
  return out;
}

// "<pid>\n<destination>" with a positive pid and a destination of 1 to
// 4,096 bytes without a line feed.
bool validOwnerRecord(string_view text) {
  const std::size_t nl = text.find('\n');
  if (nl == string_view::npos || nl == 0) return false;
  std::uint64_t pid = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + nl, pid);
  if (ec != std::errc() || p != text.data() + nl || pid == 0) return false;
  const string_view dest = text.substr(nl + 1);
  return !dest.empty() && dest.size() <= kDestinationMax && dest.find('\n') == string_view::npos;
}

// The master a pool's receipt records, stopped by a pool that does not hold
// it (the supervisor's after its worker, a later sweep's). A run's master
// lives in its worker's process group and ends with it, so a recorded
// process that no longer runs (gone, or its pid now another's or not yet
// collected) leaves nothing to stop. `group_ended`: the caller killed that
// group, so a master spawned but not yet recorded (a worker that died
// between the two receipts) ended with it too; a sweep cannot know that and
// keeps such a home.
Result<void> teardownRecorded(ssh::Pool& pool, bool group_ended) {
  auto r = pool.teardownPrivate();
  if (!r && (r.error() == Error::PrivateMasterIdentityNotLive || r.error() == Error::ProcessIdentityMismatch ||
             (group_ended && r.error() == Error::PrivateMasterIdentityMissing))) {
    return {};
  }
  return r;
}

// The home's master, stopped by the pool's private receipt.
Result<void> teardownHome(const string& path) {
  ssh::Pool pool(ssh::PoolRole::private_, path);
  pool.private_master = true;
  return teardownRecorded(pool, false);
}

// A home without a valid owner record: deleted when its master never ran.
Result<void> reclaimIncompletePrivateHome(const string& path) {
  struct stat st {};
  const string ssh = home_dirs::kSsh.at(path);
  if (::lstat(ssh.c_str(), &st) == 0) return std::unexpected(Error::InvalidDoctorOwnerRecord);
  if (errno != ENOENT) return std::unexpected(errnoError(errno));
  return fs_compat::deleteTreeAbsolute(path);
}

Result<void> reclaimPrivateMasterHome(const string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errnoError(errno));
  if (!ownedPrivate(st)) return {};
  const string owner = path + "/owner";
  auto opened = private_file::openOwnedAt(AT_FDCWD, owner.c_str(), O_RDWR);
  if (!opened) {
    if (opened.error() == Error::FileNotFound) return reclaimIncompletePrivateHome(path);
    return std::unexpected(opened.error());
  }
  const int fd = *opened;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return {};  // in use by a live run
    return std::unexpected(errnoError(errno));
  }
  auto record = readFd(fd, kOwnerRecordMax);
  if (!record || !validOwnerRecord(*record)) return reclaimIncompletePrivateHome(path);
  KEL_TRY_VOID(teardownHome(path));
  return fs_compat::deleteTreeAbsolute(path);
}

// Up to 64 names after the cursor, wrapping; the cursor is advanced.
Result<std::vector<string>> nextBatch(const PrivateMasterRegistry& registry) {
  auto names = KEL_TRY(registry.names());
  std::sort(names.begin(), names.end());
  const int cfd = KEL_TRY(private_file::openOwnedAt(registry.fd(), string(kCursor).c_str(), O_RDWR | O_CREAT));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{cfd};
  char cur[6];
  const ssize_t got = ::pread(cfd, cur, sizeof cur, 0);
  std::size_t start = 0;
  if (got == 6) {
    const string_view c(cur, 6);
    auto it = std::upper_bound(names.begin(), names.end(), c, [](string_view a, const string& b) { return a < b; });
    start = it == names.end() ? 0 : static_cast<std::size_t>(it - names.begin());
  }
  std::vector<string> batch;
  for (std::size_t k = 0; k < names.size() && k < kBatchMax; ++k) batch.push_back(names[(start + k) % names.size()]);
  if (!batch.empty()) {
    const string& last = batch.back();
    if (::pwrite(cfd, last.data(), last.size(), 0) != static_cast<ssize_t>(last.size()) || ::ftruncate(cfd, 6) != 0 ||
        ::fsync(cfd) != 0) {
      return std::unexpected(errno_error::fromErrno(errno_error::Family::write, errno));
    }
  }
  return batch;
}

// A fixed name in a shared directory such as /tmp is one another account
// can make first (a file, a link, a directory of its own), which would
// refuse every remote run of this one. The runtime directory is the
// account's own; without one the root lives in the home, which is admitted
// only when no other account can write in it or above it.
Result<string> accountRoot() {
  if (auto x = env_vars::get(env_vars::Var::XDG_RUNTIME_DIR); x && x->starts_with('/')) {
    string root(*x);
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root + (root == "/" ? "kel-doc" : "/kel-doc");
  }
  const auto home = KEL_TRY(home_admission::resolve(env_vars::get(env_vars::Var::KEL_HOME)));
  return home.path() + (home.path() == "/" ? "doctor" : "/doctor");
}

}  // namespace

Result<string> privateMasterRoot() {
  string root;
#if defined(KEL_TEST_SEAMS)
  // Test builds may name the registry outright, to plant an unsafe one.
  if (auto dir = env_vars::getTestSeam(env_vars::TestSeam::doctor_root); dir && dir->starts_with('/')) root = *dir;
#endif
  if (root.empty()) root = KEL_TRY(accountRoot());
  // Past this the sockets a run makes under the root cannot be named.
  if (root.size() > kRootMax) return std::unexpected(Error::SocketPathTooLong);
  return root;
}

PrivateMasterRegistry::~PrivateMasterRegistry() {
  if (fd_ >= 0) ::close(fd_);
}

Result<PrivateMasterRegistry> PrivateMasterRegistry::open(string_view root_view) {
  const string root(root_view);
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(Error::MakeTempDirFailed);
  // Opened without following a link; owner and mode are read from the very
  // descriptor that gets locked, so nothing can be swapped in between.
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    static constexpr errno_error::Override kNotPlainDir[] = {{ELOOP, Error::UnsafeDoctorTempRoot},
                                                             {ENOTDIR, Error::UnsafeDoctorTempRoot}};
    return std::unexpected(errno_error::fromErrno(errno_error::Family::open, errno, kNotPlainDir));
  }
  PrivateMasterRegistry reg(fd, root);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errnoError(errno));
  if (!ownedPrivate(st)) return std::unexpected(Error::UnsafeDoctorTempRoot);
  // A registry locked by a live run is WouldBlock, as the table names it.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return std::unexpected(errnoError(errno));
  return reg;
}

Result<std::vector<string>> PrivateMasterRegistry::names() const {
  const int dup = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return std::unexpected(errnoError(errno));
  DIR* dir = ::fdopendir(dup);
  if (!dir) {
    ::close(dup);
    return std::unexpected(errnoError(errno));
  }
  std::vector<string> out;
  std::size_t entries = 0;
  Result<std::vector<string>> result = out;
  while (true) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0) result = std::unexpected(errnoError(errno));
      else result = std::move(out);
      break;
    }
    const string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (++entries > kRegistryNamesMax + 1) {
      result = std::unexpected(Error::DoctorRegistryFull);
      break;
    }
    if (name == kCursor) continue;
    if (name.size() != 6) {
      result = std::unexpected(Error::UnexpectedDoctorRegistryEntry);
      break;
    }
    if (out.size() >= kRegistryNamesMax) {
      result = std::unexpected(Error::DoctorRegistryFull);
      break;
    }
    out.emplace_back(name);
  }
  ::closedir(dir);
  return result;
}

Result<PrivateMasterHome> PrivateMasterHome::init(string_view destination) {
  if (destination.empty() || destination.size() > kDestinationMax || destination.find('\n') != string_view::npos) {
    return std::unexpected(Error::InvalidDoctorHost);
  }
  const string root = KEL_TRY(privateMasterRoot());
  auto registry = KEL_TRY(PrivateMasterRegistry::open(root));
  auto names = KEL_TRY(registry.names());
  if (names.size() >= kRegistryNamesMax) return std::unexpected(Error::DoctorRegistryFull);
  string tmpl = root + "/XXXXXX";
  if (tmpl.size() > kTemplateMax) return std::unexpected(Error::NoSpaceLeft);
  if (!::mkdtemp(tmpl.data())) return std::unexpected(Error::MakeTempDirFailed);
  const string path = tmpl;
  auto undo = [&](Error e) -> Result<PrivateMasterHome> {
    (void)fs_compat::deleteTreeAbsolute(path);
    return std::unexpected(e);
  };
  const int dfd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return undo(errnoError(errno));
  // "owner" is made relative to the new directory's own descriptor.
  const int ofd = ::openat(dfd, "owner", O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  const int open_errno = errno;
  ::close(dfd);
  if (ofd < 0) return undo(errnoError(open_errno));
  const string record = std::to_string(::getpid()) + "\n" + string(destination);
  if (::flock(ofd, LOCK_EX | LOCK_NB) != 0 || ::write(ofd, record.data(), record.size()) != static_cast<ssize_t>(record.size()) ||
      ::fsync(ofd) != 0) {
    const int e = errno;
    ::close(ofd);
    return undo(errno_error::fromErrno(errno_error::Family::write, e));
  }
  return PrivateMasterHome(path, ofd);
}

void PrivateMasterHome::deinit(bool remove) {
  if (remove && !path_.empty()) {
    if (auto r = fs_compat::deleteTreeAbsolute(path_); !r) {
      log.warn("temporary doctor home cleanup failed path={} err={}", text_sanitize::escapeControlsForLog(path_), r.error());
    }
  }
  if (owner_fd_ >= 0) ::close(owner_fd_);
  owner_fd_ = -1;
  if (remove) path_.clear();
}

void sweepPrivateMasterHomes() {
  auto root = privateMasterRoot();
  if (!root) return;
  std::vector<string> batch;
  {
    auto registry = PrivateMasterRegistry::open(*root);
    if (!registry) {
      if (registry.error() != Error::WouldBlock) log.warn("temporary doctor sweep failed err={}", errorName(registry.error()));
      return;
    }
    auto b = nextBatch(*registry);
    if (!b) {
      log.warn("temporary doctor sweep failed err={}", errorName(b.error()));
      return;
    }
    batch = std::move(*b);
  }
  for (const auto& name : batch) {
    const string path = *root + "/" + name;
    if (auto r = reclaimPrivateMasterHome(path); !r && r.error() != Error::FileNotFound && r.error() != Error::WouldBlock) {
      log.warn("temporary doctor home reclaim failed path={} err={}", text_sanitize::escapeControlsForLog(path), errorName(r.error()));
    }
  }
}

// ---- the run ----

name_refusal::Refused<bool> findReusableTransport(string_view home, const Target& target,
                                                agent_selection::RouteResolver route_resolver) {
  auto state = KEL_TRY(session_state::readHomeState(home, session_state::ClientRegistryReadMode::strict));
  const bool recorded = std::any_of(state.sessions.begin(), state.sessions.end(),
                                    [&](const session_state::SessionEntry& s) { return s.host == target.host; });
  if (!recorded) return false;
  ssh::Pool client(ssh::PoolRole::client, string(home));
  client.agent_selection.resolver = route_resolver;
  if (!client.ensureAgentSelected()) return false;
  return client.rpcTunnelIdentity(target.sshDestination(), target.host).has_value();
}

name_refusal::Refused<Run> Run::init(const Target& target, string_view home,
                                     agent_selection::RouteResolver route_resolver) {
  Run run;
  run.target_ = target;
  run.home_ = string(home);
  if (target.local()) return run;
  // A newer home state ends the run before anything is created.
  const bool reusable = KEL_TRY(findReusableTransport(home, target, route_resolver));
  RemoteDoctorPool remote;
  remote.session_home = string(home);
  remote.route_resolver = route_resolver;
  const std::int64_t start = nowMs();
  while (true) {
    auto h = PrivateMasterHome::init(target.sshDestination());
    if (h) {
      remote.private_home.emplace(std::move(*h));
      break;
    }
    if (h.error() != Error::WouldBlock) return std::unexpected(h.error());
    if (nowMs() - start >= kRegistryBusyMs) return std::unexpected(Error::DoctorRegistryBusy);
    io_ctx::sleepMs(10);
  }
  remote.pool = std::make_unique<ssh::Pool>(ssh::PoolRole::private_, remote.private_home->path());
  remote.pool->private_master = true;
  // The private home lies below the user's home, deeper than a socket path
  // can reach for every home the other verbs accept: its master's socket
  // sits in the user's own ssh/p2 instead, named for this run alone.
  remote.pool->socket_home = string(home);
  remote.pool->identity_salt = remote.private_home->path();
  if (auto r = remote.pool->publishPrivateReceipt({}); !r) {
    remote.pool.reset();
    remote.private_home->deinit(true);
    return std::unexpected(r.error());
  }
  if (reusable) remote.session_probe = SessionMasterProbe{string(home), ssh_budgets::loadFromEnv()};
  run.remote_.emplace(std::move(remote));
  return run;
}

Result<Rows> Run::run(const PipelineOpts& options) {
  if (!remote_) return runLocalPipeline(home_, target_, options);
  sweepPrivateMasterHomes();
  return runRemotePipeline(target_, *remote_, options);
}

void Run::finishWorker() {
  if (!remote_ || !remote_->pool) return;
  if (auto r = remote_->pool->teardownPrivate(); !r) log.warn("doctor worker master teardown failed err={}", r.error());
  // Once more on the way out, for homes that runs ending meanwhile left.
  sweepPrivateMasterHomes();
}

void Run::deinit() {
  if (done_ || !remote_) return;
  done_ = true;
  bool torn = true;
  if (remote_->pool) {
    if (auto r = teardownRecorded(*remote_->pool, true); !r) {
      torn = false;
      log.warn("temporary doctor master teardown failed host={} err={}", target_.sshDestination(), r.error());
    }
    remote_->pool.reset();
  }
  if (remote_->private_home) remote_->private_home->deinit(torn);
}

void Run::abandon() {
  if (done_ || !remote_) return;
  done_ = true;
  remote_->pool.reset();
  if (remote_->private_home) remote_->private_home->deinit(false);
}

}  // namespace kel::doctor
