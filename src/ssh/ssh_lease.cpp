// The client role's masters: leased from the home daemon's SSH owner
// service over its own connection or through the process's lease set,
// recorded as lease entries, used and given back.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>

#include "base/env_vars.h"
#include "base/errno_error.h"
#include "base/hex.h"
#include "base/home_dirs.h"
#include "base/log.h"
#include "base/net_compat.h"
#include "base/posix_compat.h"
#include "base/private_file.h"
#include "base/sha256.h"
#include "base/text_sanitize.h"
#include "ssh/ssh_pool.h"
#include "ssh/tunnel_record.h"

namespace kel::ssh {
namespace {

constexpr auto log = kel::log::scoped("ssh_pool");

// Acquisitions asked again after a changed generation.
constexpr int kGenerationRetries = 4;

std::string forLog(std::string_view word) { return text_sanitize::escapeControlsForLog(word); }

PoolEnsureResult fromReuse(ssh_owner_wire::Reuse r) {
  switch (r) {
    case ssh_owner_wire::Reuse::ready: return PoolEnsureResult::reused_adopted;
    case ssh_owner_wire::Reuse::saturated: return PoolEnsureResult::reused_saturated;
    case ssh_owner_wire::Reuse::rebuilt: return PoolEnsureResult::rebuilt;
  }
  return PoolEnsureResult::rebuilt;
}

}  // namespace

Result<ssh_owner_wire::Context> Pool::ownerContext(std::string_view destination) {
  auto binding = KEL_TRY(creatorFor(destination));
  auto agent = KEL_TRY(selectedAgent());
  auto path = KEL_TRY(ensureClientCallerPath());
  auto identity = KEL_TRY(lookupConnectionIdentity(destination));
  ssh_owner_wire::Context c;
  c.creator = binding;
  c.host = std::string(destination);
  c.destination = identity.digest;
  c.ssh_config = ssh_config;
  // The owner service runs in the daemon, which dropped the agent it was
  // started with: an inherited agent is named by its socket, so the owned
  // master authenticates and forwards with the agent this process sees, and
  // the service hashes the same socket into the destination digest that
  // this pool hashed from its environment.
  switch (agent.env) {
    case ssh_command::AgentEnv::Kind::set: c.agent_socket = agent.socket; break;
    case ssh_command::AgentEnv::Kind::inherit:
      if (auto v = env_vars::get(env_vars::Var::SSH_AUTH_SOCK)) c.agent_socket = std::string(*v);
      break;
    case ssh_command::AgentEnv::Kind::remove: break;
  }
  c.agent_without_socket_inherit = agent.env == ssh_command::AgentEnv::Kind::inherit;
  c.agent_disabled = agent.disabled;
  c.forward_agent = forwards_agent;
  c.deadline_ms = 0;
  c.caller_path = path;
  c.budgets = budgets;
  c.inventory = decline_cold_wake;
  return c;
}

Result<PoolEnsureResult> Pool::ensureMasterWithSelection(std::string_view destination,
                                                         std::optional<ssh_failure::Failure>* failure_out) {
  if (failure_out) failure_out->reset();
  const std::string d = forLog(destination);
  if (decline_cold_wake) {
    auto inv = io_ctx::MonotonicMs::now().plus(
        std::min<std::int64_t>({budgets.master_establish_ms, budgets.master_establish_cold_ms, 10000}) - 500);
    if (!operation_deadline || inv < *operation_deadline) operation_deadline = inv;
  }
  std::unique_lock l(mutex);
  resetFailure();
  auto finish = [&](Error e, bool logged, std::string_view text, ssh::FailureKind kind,
                    std::optional<ssh_failure::Failure> code) -> Result<PoolEnsureResult> {
    if (!logged && e != Error::OwnerDisconnected) {
      log.warn("SSH owner acquisition refused host={} cause={} reason={}", d, errorName(e),
               forLog(text.empty() ? errorName(e) : text));
    }
    {
      std::lock_guard fl(failure_mutex_);
      establish_failure_.record(text.empty() ? errorName(e) : text, kind);
      named_failure_.reset();
      establish_failure_.ssh_error = code ? code : ssh_failure::Failure::local(e);
      if (failure_out) *failure_out = establish_failure_.ssh_error;
    }
    return fail(establishmentError(e));
  };
  auto context = ownerContext(destination);
  if (!context) {
    log.warn("SSH owner context refused host={} cause={}", d, errorName(context.error()));
    {
      std::lock_guard fl(failure_mutex_);
      establish_failure_.recordConnectionError(kel_home_, context.error());
      named_failure_.reset();
      if (failure_out) *failure_out = establish_failure_.ssh_error;
    }
    return fail(establishmentError(context.error()));
  }
  std::optional<ssh_owner_client::Client::HeldLease> prior;
  if (auto it = leases.find(destination); it != leases.end()) prior = it->second.held;
  const auto deadline = operationDeadline(budgets.master_establish_cold_ms);
  context->deadline_ms = io_ctx::systemClock().wallMs() + io_ctx::MonotonicMs::now().msUntil(deadline);

  Result<ssh_owner_wire::Acquired> got = fail(Error::Unexpected);
  std::uint64_t connection = 0;
  auto connectionFailure = [&](Error e) {
    auto f = ssh_owner_wire::FailureText::connectionError(kel_home_, e);
    return finish(e, false, f.text, f.kind, f.ssh_error);
  };
  auto clientFailure = [&](ssh_owner_client::Client& c, Error e) {
    return finish(e, false, c.failure(), c.failureKind(), c.failureCode());
  };
  // An acquisition that waited on the retirement of its destination's idle
  // master, or on another caller's attempt that failed, is answered with a
  // changed generation once that is over, and a retirement took the ssh
  // executable's binding the context carries with it: the context is built
  // again, with a fresh binding, and the master asked for again, a few
  // times, so that callers side by side each get the outcome of an attempt
  // rather than the service's bookkeeping.
  auto acquireOn = [&](ssh_owner_client::Client& c, const std::optional<ssh_owner_client::Client::HeldLease>& held) {
    auto r = c.acquire(*context, deadline.value(), held);
    for (int again_left = kGenerationRetries; again_left > 0 && !r && r.error() == Error::OwnerGenerationChanged &&
                                              !held && !io_ctx::MonotonicMs::now().reached(deadline);
         --again_left) {
      auto again = ownerContext(destination);
      if (!again) return r;
      again->deadline_ms = context->deadline_ms;
      *context = std::move(*again);
      r = c.acquire(*context, deadline.value(), held);
    }
    return r;
  };
  if (!lease_set) {
    if (!owner_client) {
      auto c = ssh_owner_client::Client::connectWithSelection(kel_home_, deadline.value());
      if (!c) return connectionFailure(c.error());
      owner_client = std::move(*c);
    }
    got = acquireOn(*owner_client, prior);
    if (!got) return clientFailure(*owner_client, got.error());
    connection = owner_client->connectionId();
  } else {
    if (lease_set->isRevoked(destination)) return finish(Error::OwnerDisconnected, true, {}, FailureKind::unknown, {});
    auto entry = lease_set->entryFor(destination, context->destination);
    if (!entry) return finish(entry.error(), false, {}, FailureKind::unknown, {});
    std::lock_guard el((*entry)->mutex);
    if ((*entry)->revoked.load()) return finish(Error::OwnerDisconnected, true, {}, FailureKind::unknown, {});
    if (!(*entry)->client) {
      auto c = ssh_owner_client::Client::connectWithSelection(kel_home_, deadline.value());
      if (!c) return connectionFailure(c.error());
      (*entry)->client = std::move(*c);
    }
    got = acquireOn(*(*entry)->client, (*entry)->lease);
    if (!got) {
      if (got.error() == Error::OwnerDisconnected) (*entry)->revoked = true;
      return clientFailure(*(*entry)->client, got.error());
    }
    connection = (*entry)->client->connectionId();
    (*entry)->lease = ssh_owner_client::Client::HeldLease{got->lease, connection};
  }
  LeaseEntry e;
  e.held = {got->lease, owner_client ? owner_client->connectionId() : 0};
  e.registered_at_ms = io_ctx::systemClock().wallMs();
  e.socket_identity = got->instance;
  leases.insert_or_assign(std::string(destination), std::move(e));
  (void)connection;
  return fromReuse(got->reuse);
}

void Pool::release(std::string_view destination) {
  std::lock_guard l(mutex);
  auto it = leases.find(destination);
  if (it == leases.end()) return;
  if (owner_client && it->second.held.connection_id == owner_client->connectionId()) {
    if (auto r = owner_client->release(it->second.held.lease); !r) {
      log.warn("owner lease release failed host={} err={}", forLog(destination), errorName(r.error()));
    }
  }
  leases.erase(it);
}

std::optional<Digest> Pool::rpcTunnelIdentity(std::string_view destination, std::string_view record_host) {
  auto found = lookupConnectionIdentity(destination);
  if (!found) return std::nullopt;
  auto path = controlSocketPathForDigest(found->digest);
  if (!path) return std::nullopt;
  auto seen = control_receipt::observe(*path, found->digest);
  if (seen.kind != control_receipt::Outcome::Kind::verified) return std::nullopt;
  std::lock_guard l(mutex);
  if (auto it = leases.find(destination); it != leases.end()) {
    if (!it->second.socket_identity || *it->second.socket_identity != seen.instance) return std::nullopt;
    if (owner_client) {
      if (it->second.held.connection_id != owner_client->connectionId()) return std::nullopt;
      auto context = ownerContext(destination);
      if (!context) return std::nullopt;
      context->record_host = std::string(record_host);
      auto deadline = operationDeadline(budgets.master_establish_cold_ms);
      context->deadline_ms = io_ctx::systemClock().wallMs() + io_ctx::MonotonicMs::now().msUntil(deadline);
      if (auto r = owner_client->registerHint(*context, deadline.value(), it->second.held.lease); !r) {
        log.warn("owner hint registration failed host={} err={}", forLog(destination), errorName(r.error()));
        return std::nullopt;
      }
    }
  }
  sha256::Hasher h;
  h.update(record_host.data(), record_host.size());
  h.update("\0", 1);
  h.update(seen.instance.data(), seen.instance.size());
  return h.finish();
}

Result<std::optional<Pool::PriorTransport>> Pool::unmatchedTransportInDirectory(
    std::optional<std::string_view> excluded, std::string_view record_host, std::string_view directory) {
  const std::string dir = home_dirs::kSsh.at(kel_home_) + "/" + std::string(directory);
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) return std::optional<PriorTransport>{};
    return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  }
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{d};
  std::optional<PriorTransport> kept;
  std::size_t entries = 0;
  while (dirent* e = ::readdir(d)) {
    if (++entries > 2048) return fail(Error::TooManyHosts);
    const std::string_view name = e->d_name;
    if (name.size() != 21 || !name.ends_with(".sock")) continue;
    const std::string path = dir + "/" + std::string(name);
    if (excluded && path == *excluded) continue;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return fail(errno_error::fromErrno(errno_error::Family::open, errno));
    }
    const std::string identity = path + ".identity";
    auto opened = private_file::openOwnedAt(AT_FDCWD, identity.c_str(), O_RDONLY);
    if (!opened) {
      if (opened.error() == Error::FileNotFound) continue;
      return fail(opened.error());
    }
    const int fd = *opened;
    std::array<char, control_receipt::kReceiptMax + 1> buf{};
    const posix_compat::Filled got = posix_compat::readUpTo(fd, buf);
    ::close(fd);
    if (got.error != 0) return fail(errno_error::fromErrno(errno_error::Family::read, got.error));
    if (got.count > control_receipt::kReceiptMax) return fail(Error::StreamTooLong);
    const std::string_view receipt(buf.data(), got.count);
    if (receipt.size() < 65 || receipt[64] != ':' || receipt.substr(0, 16) != name.substr(0, 16)) continue;
    Digest digest{};
    if (!hex::decode(receipt.substr(0, 64), digest.data())) continue;
    const __int128 ctime = static_cast<__int128>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    if (receipt != control_receipt::render(digest, static_cast<std::uint64_t>(st.st_ino), ctime)) continue;
    const auto identity_of = tunnel_record::MasterIdentity::forInstance(record_host, sha256::digest(receipt));
    if (!tunnel_record::read(kel_home_, identity_of)) continue;
    mux_transport::State state = mux_transport::State::live;
    auto dialed = net_compat::dialUnixSocketTo(path, io_ctx::MonotonicMs::now().plus(200).value());
    if (!dialed) {
      if (dialed.error() == Error::ConnectionRefused || dialed.error() == Error::FileNotFound) continue;
      state = mux_transport::State::unconfirmed;
    }
    if (path.size() > kControlPathMax) return fail(Error::BufferTooSmall);
    if (!kept || path < kept->socket) kept = PriorTransport{path, state};
  }
  return kept;
}

void Pool::recordUse(std::string_view destination) {
  std::lock_guard l(mutex);
  if (auto it = leases.find(destination); it != leases.end()) it->second.last_use_ms = io_ctx::systemClock().wallMs();
}

}  // namespace kel::ssh
