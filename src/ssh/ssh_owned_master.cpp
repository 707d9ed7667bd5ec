#include "ssh/ssh_owned_master.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/assert.h"
#include "base/hex.h"
#include "base/home_dirs.h"
#include "base/log.h"
#include "base/name_refusal.h"
#include "base/sha256.h"
#include "base/text_sanitize.h"
#include "ssh/ssh_owner_wire.h"
#include "ssh/tunnel_record.h"

namespace kel::ssh {
namespace {

constexpr auto log = kel::log::scoped("ssh_pool");
std::string forLog(std::string_view word) { return text_sanitize::escapeControlsForLog(word); }

void putU64(sha256::Hasher& h, std::uint64_t v) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
  h.update(b, sizeof b);
}

void putField(sha256::Hasher& h, std::string_view bytes) {
  putU64(h, bytes.size());
  h.update(bytes.data(), bytes.size());
}

void putOptional(sha256::Hasher& h, const std::optional<std::string>& v) {
  const std::uint8_t present = v ? 1 : 0;
  h.update(&present, 1);
  if (v) putField(h, *v);
}

std::string_view bytesOf(const Digest& d) { return {reinterpret_cast<const char*>(d.data()), d.size()}; }

bool sameOptional(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

}  // namespace

Digest InventoryAuthority::fingerprint() const {
  sha256::Hasher h;
  static constexpr char kLabel[] = "kel-ssh-owner-inventory-authority-1";
  h.update(kLabel, sizeof kLabel);  // the label and its terminating zero byte
  putField(h, host);
  putField(h, bytesOf(destination));
  putU64(h, creator.token.epoch);
  putU64(h, creator.token.generation);
  putField(h, bytesOf(creator.token.intent));
  putField(h, creator.image.path);
  putU64(h, creator.image.device);
  putU64(h, creator.image.inode);
  const auto ctime = static_cast<unsigned __int128>(creator.image.ctime_ns);
  std::uint8_t c[16];
  for (int i = 0; i < 16; ++i) c[i] = static_cast<std::uint8_t>(ctime >> (120 - 8 * i));
  h.update(c, sizeof c);
  putOptional(h, ssh_config);
  std::uint8_t env = 0;
  switch (agent_env.kind) {
    case ssh_command::AgentEnv::Kind::inherit: env = 0; break;
    case ssh_command::AgentEnv::Kind::remove: env = 1; break;
    case ssh_command::AgentEnv::Kind::set: env = 2; break;
  }
  h.update(&env, 1);
  if (agent_env.kind == ssh_command::AgentEnv::Kind::set) putField(h, agent_env.path);
  const std::uint8_t flags[2] = {static_cast<std::uint8_t>(agent_disabled), static_cast<std::uint8_t>(forward_agent)};
  h.update(flags, 2);
  putOptional(h, caller_path);
  return h.finish();
}

InventoryAuthority InventoryAuthority::fromContext(const ssh_owner_wire::Context& c) {
  InventoryAuthority a;
  if (c.creator) a.creator = *c.creator;
  a.host = c.host;
  a.ssh_config = c.ssh_config;
  a.agent_env = ssh_owner_wire::agentEnv(c);
  a.caller_path = c.caller_path;
  a.destination = c.destination;
  a.agent_disabled = c.agent_disabled;
  a.forward_agent = c.forward_agent;
  return a;
}

MasterOwner::MasterOwner(std::string home, const ssh_owner_wire::Context& c, HomeContextRef home_context)
    : home_(std::move(home)),
      host_(c.host),
      config_(c.ssh_config),
      caller_path_(c.caller_path),
      destination_(c.destination),
      pool_(PoolRole::owner, home_),
      legacy_(PoolRole::private_, home_),
      home_context_(std::move(home_context)) {
  for (Pool* p : {&pool_, &legacy_}) {
    p->budgets = ssh_budgets::loadFromEnv();
    p->ssh_config = config_;
    p->caller_path = caller_path_;
    p->served_client = true;
    p->forwards_agent = c.forward_agent;
    if (home_context_) {
      // A home transport's pools name the master themselves, from the
      // target and endpoint its record resolved.
      const auto& r = home_context_->record();
      p->home_target = r.target;
      p->home_endpoint = ssh_command::MuxOnlyTarget{r.endpoint.hostname, r.endpoint.user, r.endpoint.port};
    } else {
      // The master is named by the digest the client asked for; the
      // acquisition proves the configuration still hashes to it.
      (void)p->pinDestination(host_, destination_);
    }
    if (c.creator) (void)p->installCreator(host_, *c.creator);
    SelectedAgent a;
    a.socket = c.agent_socket;
    a.env = c.agent_socket ? ssh_command::AgentEnv::Kind::set
                           : (c.agent_without_socket_inherit ? ssh_command::AgentEnv::Kind::inherit
                                                             : ssh_command::AgentEnv::Kind::remove);
    a.probed = true;
    a.disabled = c.agent_disabled;
    a.source = AgentSelectSource::none;
    p->setSelectedAgent(std::move(a));
  }
}

Result<void> MasterOwner::useContext(const ssh_owner_wire::Context& c, io_ctx::MonotonicMs deadline) {
  if (c.host != host_ || c.destination != destination_ || c.forward_agent != pool_.forwards_agent) {
    return fail(Error::OwnerDestinationChanged);
  }
  legacy_.operation_deadline = deadline;
  if (sameOptional(c.ssh_config, config_) && sameOptional(c.caller_path, caller_path_)) return {};
  config_ = c.ssh_config;
  caller_path_ = c.caller_path;
  for (Pool* p : {&pool_, &legacy_}) {
    p->useSshConfig(config_);
    p->caller_path = caller_path_;
  }
  return {};
}

Result<MasterOwner::Acquired> MasterOwner::acquireContext(const ssh_owner_wire::Context& c,
                                                         io_ctx::MonotonicMs deadline, OwnerOperation operation) {
  pool_.owner_operation = operation;
  struct Uninstall {
    Pool& p;
    ~Uninstall() { p.owner_operation.reset(); }
  } uninstall{pool_};
  pool_.resetFailure();
  KEL_TRY_VOID(useContext(c, deadline));
  pool_.budgets = c.budgets;
  pool_.decline_cold_wake = c.inventory;
  pool_.operation_deadline = deadline;

  // A reused master's control check needs nothing the proof below learns
  // and reaches only the local master: it runs while the proof's `ssh -G`
  // does, and the fast path reads its answer where its own check stood. The
  // session probe, the first step that reaches the host, still follows the
  // proof. The check is joined on every way out, before the operation goes.
  struct DropEarly {
    Pool& p;
    ~DropEarly() { p.dropEarlyCheck(); }
  } drop_early{pool_};
  if (!home_context_ && !c.inventory) pool_.startEarlyCheck(host_);

  // The digest the client named must still be what this configuration and
  // agent hash to; a changed configuration is refused, never ridden.
  auto verified = [&]() -> Result<void> {
    if (home_context_) {
      auto looked = KEL_TRY(pool_.lookupConnectionIdentity(host_));
      if (looked.digest != destination_) return fail(Error::OwnerDestinationChanged);
      if (looked.resolved) return {};
      return pool_.verifySpawnDestination(host_);
    }
    auto selected = KEL_TRY(pool_.selectedAgent());
    auto hashed = KEL_TRY(pool_.hashConnection(host_, selected, ConfigSource::snapshot));
    if (hashed.resolved) {
      if (hashed.digest != destination_) {
        log.warn("ssh destination changed host={} expected={} actual={}; refusing stale connection identity",
                 forLog(host_), hex::lower(destination_.data(), 4), hex::lower(hashed.digest.data(), 4));
        return fail(Error::OwnerDestinationChanged);
      }
      return {};
    }
    return pool_.verifySpawnDestination(host_);
  }();
  if (!verified && home_context_) return fail(verified.error());
  if (!verified) {
    switch (verified.error()) {
      case Error::OutOfMemory:
      case Error::OwnerDestinationChanged:
      case Error::SshExecutableNotFound:
      case Error::SshExecutableUnavailable:
      case Error::SshExecutableChanged:
      case Error::OwnerUnsupported:
      case Error::OwnerDisconnected:
      case Error::CooloffActive:
      case Error::AdmissionDeadline: return fail(verified.error());
      default: return fail(Error::MasterUnhealthy);
    }
  }

  // A master is spawned when the pool has none: the spawn's own fresh
  // destination check then runs while the marker's receipts are synced,
  // and the spawn takes its result. A check no spawn took is dropped.
  struct DropCheck {
    Pool& p;
    ~DropCheck() { p.dropSpawnCheck(); }
  } drop_check{pool_};
  if (!home_context_ && !c.inventory) {
    bool none = false;
    {
      std::lock_guard l(pool_.mutex);
      none = !pool_.masters.contains(host_);
    }
    if (none) pool_.startSpawnCheck(host_);
  }

  // The private path is taken before a master is started, so no private
  // pool starts a second one beside the owner's.
  if (!home_context_) {
    if (auto bound = bindMarker(deadline); !bound) {
      // A file in the way at one of the marker's names is told, with its
      // remedy, as the failure the client reads.
      pool_.recordRefusal(bound.error());
      return fail(bound.error().error);
    }
  }

  auto ensured = pool_.ensureMasterCaptured(host_, c.forward_agent);
  if (!ensured && ensured.error() == Error::MasterUnhealthy && operation.gate) {
    // A gate that no longer trusts its directory refuses every start; the
    // client's user learns which directory and why, not only that no master
    // came up.
    if (auto untrusted = operation.gate->untrustedDir()) {
      std::string message(errorName(Error::GateDirUntrusted));
      message += ": ";
      message += agent_gate::untrustedSentence(*untrusted);
      pool_.recordFailure(std::move(message), FailureKind::unknown);
      ensured = fail(Error::GateDirUntrusted);
    }
  }
  if (!ensured) {
    ControlSocket* socket = KEL_TRY(pool_.controlSocketFor(host_));
    bool none_left = false;
    {
      std::lock_guard l(pool_.mutex);
      none_left = !pool_.masters.contains(host_);
    }
    if (!home_context_ && none_left && socket->check().kind == control_receipt::Outcome::Kind::absent) {
      if (auto removed = removeMarker(); !removed) {
        log.warn("failed establishment marker retained for retry host={} cause={} cleanup={}", forLog(host_),
                 ensured.error(), removed.error().error);
      }
    }
    return fail(ensured.error());
  }
  ControlSocket* socket = KEL_TRY(pool_.controlSocketFor(host_));
  auto receipt = socket->check();
  if (receipt.kind != control_receipt::Outcome::Kind::verified) return fail(Error::MasterUnhealthy);
  Acquired a;
  a.instance = receipt.instance;
  switch (*ensured) {
    case PoolEnsureResult::reused_owned:
    case PoolEnsureResult::reused_adopted: a.reuse = ssh_owner_wire::Reuse::ready; break;
    case PoolEnsureResult::reused_saturated: a.reuse = ssh_owner_wire::Reuse::saturated; break;
    case PoolEnsureResult::rebuilt: a.reuse = ssh_owner_wire::Reuse::rebuilt; break;
  }
  if (auto binding = pool_.creatorFor(host_)) {
    InventoryAuthority auth;
    auth.creator = *binding;
    auth.host = host_;
    auth.ssh_config = config_;
    if (auto env = pool_.selectedAgentEnv()) auth.agent_env = *env;
    if (auto sel = pool_.selectedAgent()) auth.agent_disabled = sel->disabled;
    auth.caller_path = caller_path_;
    auth.destination = destination_;
    auth.forward_agent = c.forward_agent;
    a.authority = auth.fingerprint();
  }
  return a;
}

bool MasterOwner::verifyWarmInventory(const Digest& expected) {
  {
    std::lock_guard l(pool_.mutex);
    auto it = pool_.masters.find(host_);
    if (it == pool_.masters.end() || it->second.socket_identity != expected) return false;
  }
  auto socket = pool_.controlSocketFor(host_);
  if (!socket || (*socket)->digest != destination_) return false;
  auto lock = tryLockExistingControlSocket((*socket)->path);
  if (!lock) return false;
  auto receipt = (*socket)->check();
  if (receipt.kind != control_receipt::Outcome::Kind::verified || receipt.instance != expected) return false;
  auto gone = Pool::endpointGone((*socket)->path);
  return gone && !*gone;
}

Result<void> MasterOwner::registerHint(std::string_view record_host, const Digest& instance) {
  sha256::Hasher h;
  h.update(record_host.data(), record_host.size());
  const std::uint8_t zero = 0;
  h.update(&zero, 1);
  h.update(instance.data(), instance.size());
  const Digest id = h.finish();
  for (auto& slot : hints_) {
    if (slot == id) return {};
  }
  for (auto& slot : hints_) {
    if (!slot) {
      slot = id;
      return {};
    }
  }
  return fail(Error::OwnerCapacity);
}

std::string MasterOwner::retirementText(std::string_view host, std::string_view home, Error e) {
  return retirementText(host, home, errorName(e));
}

std::string MasterOwner::retirementText(std::string_view host, std::string_view home, std::string_view what) {
  std::string t = "SSH retirement failed for ";
  t += host;
  t += ": ";
  t += what;
  t += "; ";
  t += home;
  t += "/ssh is retained and the owner retries when the destination is idle";
  if (t.size() > kFailureTextMax) t.resize(kFailureTextMax);
  return t;
}

Result<void> MasterOwner::retire(const ssh_owner_wire::Context& c, io_ctx::MonotonicMs deadline) {
  if (home_context_) return fail(Error::OwnerPurposeConflict);
  pool_.resetFailure();
  auto run = [&]() -> name_refusal::Refused<void> {
    KEL_TRY_VOID(useContext(c, deadline));
    pool_.budgets = c.budgets;
    legacy_.budgets = c.budgets;
    pool_.operation_deadline = deadline;
    // A master is asked to exit through the very file that started it;
    // when that file changed, its process group is ended instead.
    bool trusted = false;
    if (auto binding = pool_.creatorFor(host_)) {
      trusted = true;
    } else if (binding.error() != Error::SshExecutableUnavailable && binding.error() != Error::SshExecutableChanged &&
               binding.error() != Error::SshExecutableNotFound) {
      return fail(binding.error());
    }
    if (trusted) {
      bool running = false;
      {
        std::lock_guard l(pool_.mutex);
        running = pool_.masters.contains(host_);
      }
      struct stat st {};
      const bool socket_file = ::lstat(diagnosticPath().c_str(), &st) == 0;
      if (running || socket_file) {
        pool_.decline_cold_wake = false;
        KEL_TRY_VOID(pool_.teardown(host_));
      }
    } else {
      KEL_TRY_VOID(pool_.retireOwnedProcess(host_, destination_));
    }
    // The tunnel records clients filed under this master go with it; a slot
    // already emptied stays empty when a later one fails.
    for (auto& slot : hints_) {
      if (!slot) continue;
      KEL_TRY_VOID(tunnel_record::removeConfirmed(home_, tunnel_record::MasterIdentity{*slot}));
      slot.reset();
    }
    if (marker_) return removeMarker();
    // No marker of ours: a leftover receipt is settled, else the private
    // pool's own master of the destination is retired.
    const std::string path = KEL_TRY(markerPath());
    auto leftover = readMarkerReceipt(path);
    if (leftover || leftover.error() != Error::FileNotFound) {
      auto guard = KEL_TRY(lockMarker(path, deadline));
      return settleMarker(path);
    }
    if (trusted) return legacy_.teardown(host_);
    return legacy_.retireOwnedProcess(host_, destination_);
  };
  auto r = run();
  if (!r) {
    // A file in the way that a step of the retirement told is named in
    // place of the error it came to.
    std::string told = r.error().sentence();
    if (told.empty()) {
      const auto met = pool_.copyEstablishFailure(kFailureTextMax);
      if (met && met->named) told = met->named->sentence();
    }
    pool_.recordFailure(told.empty() ? retirementText(host_, home_, r.error().error) : retirementText(host_, home_, told),
                        told.empty() ? FailureKind::unknown : FailureKind::local_file);
    return fail(r.error().error);
  }
  return {};
}

MasterOwner::~MasterOwner() {
  KEL_ASSERT(!home_retiring_);
  // The marker's files stay for the next daemon to settle.
  closeMarkerServer();
  if (home_context_) home_context_->revoke();
}

Result<std::unique_ptr<MasterOwner>> MasterOwner::initHome(const HomeClaim& claim, HomeContextRef context,
                                                           std::int64_t deadline_wall_ms) {
  KEL_ASSERT(claim.owner_pid == ::getpid());
  KEL_TRY_VOID(context->check());
  auto request = context->context(deadline_wall_ms);
  return std::make_unique<MasterOwner>(claim.home, request, std::move(context));
}

Result<MasterOwner::Acquired> MasterOwner::acquireHome(const HomeContextRef& context, std::int64_t deadline_wall_ms,
                                                      OwnerOperation operation) {
  if (!home_context_ || home_context_ != context) return fail(Error::OwnerPurposeConflict);
  KEL_TRY_VOID(context->check());
  home_acquired_.reset();
  auto request = context->context(deadline_wall_ms);
  auto acquired = KEL_TRY(
      acquireContext(request, io_ctx::MonotonicMs(ssh_owner_wire::fromWall(deadline_wall_ms)), operation));
  KEL_TRY_VOID(context->check());
  home_acquired_ = acquired.instance;
  acquired.authority.reset();
  return acquired;
}

Result<HomeReceipt> MasterOwner::homeReceipt() {
  if (!home_context_) return fail(Error::OwnerPurposeConflict);
  if (!home_acquired_) return fail(Error::HomeTransportNotAcquired);
  ControlSocket* socket = KEL_TRY(pool_.controlSocketFor(host_));
  auto receipt = KEL_TRY(HomeReceipt::create(home_context_, *socket));
  if (receipt.instance() != *home_acquired_) return fail(Error::MasterUnhealthy);
  return receipt;
}

Result<std::unique_ptr<HomeRetirement>> MasterOwner::prepareHomeRetirement(const HomeRegistry& registry,
                                                                           HomeSuspensionRef proof) {
  return HomeRetirement::prepare(this, registry, std::move(proof), false);
}

Result<std::unique_ptr<HomeRetirement>> MasterOwner::restoreHomeRetirement(const HomeClaim& claim,
                                                                           const HomeRegistry& registry,
                                                                           HomeSuspensionRef proof,
                                                                           std::int64_t deadline_wall_ms) {
  KEL_ASSERT(claim.owner_pid == ::getpid());
  KEL_ASSERT(proof != nullptr);
  auto record = KEL_TRY(homeProofRecord(registry, *proof));
  auto context = KEL_TRY(HomeContext::capture(record, ssh_budgets::SshBudgets{}, false));
  auto owner = std::make_unique<MasterOwner>(claim.home, context->context(deadline_wall_ms), context);
  auto retirement = KEL_TRY(HomeRetirement::prepare(owner.get(), registry, std::move(proof), true));
  (void)owner.release();  // the retirement owns it now
  return retirement;
}

std::string MasterOwner::diagnosticPath() const {
  std::string p = home_dirs::kSshShared.at(home_) + "/";
  hex::appendLower(p, destination_.data(), 8);
  p += ".sock";
  return p;
}

bool MasterOwner::holdsTransport(std::string_view home, const Digest& destination) {
  std::string h;
  hex::appendLower(h, destination.data(), 8);
  for (const home_dirs::Dir& dir : {home_dirs::kSshShared, home_dirs::kSshPrivate}) {
    for (std::string_view suffix : {".sock", ".sock.establishing", ".sock.owner-marker"}) {
      std::string p = dir.at(home) + "/" + h + std::string(suffix);
      if (p.size() > 4096) return true;
      struct stat st {};
      if (::lstat(p.c_str(), &st) == 0 || errno != ENOENT) return true;
    }
  }
  return false;
}

}  // namespace kel::ssh

#if defined(KEL_TEST_SEAMS)
namespace kel::ssh {
auto MasterOwner::homeAcquired() const -> const std::optional<Digest>& { return home_acquired_; }
}  // namespace kel::ssh
#endif
