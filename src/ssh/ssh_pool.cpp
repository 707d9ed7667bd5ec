// The pool's frame: construction and destruction, the master directory,
// step deadlines and cleanup budgets, the failure record, the caller PATH,
// creator bindings and agent selection.
#include "ssh/ssh_pool.h"

#include <algorithm>

#include "base/home_dirs.h"
#include "base/phase_timer.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/assert.h"
#include "base/env_vars.h"
#include "base/home_admission.h"
#include "base/errno_error.h"
#include "base/log.h"
#include "base/text_sanitize.h"

namespace kel::ssh {
namespace {

constexpr auto log = kel::log::scoped("ssh_pool");

std::atomic<pid_t> path_drop_warn_pid{0};

}  // namespace

std::uint32_t agentProbeBudgetMs() { return agent_selection::probeMsFromEnv(); }

namespace {

std::string errnoWord(int e) {
  const char* name = ::strerrorname_np(e);
  if (!name) return std::to_string(e);
  std::string_view n(name);
  if (!n.empty() && n[0] == 'E') n.remove_prefix(1);
  return std::string(n);
}

// Hands a running master that is not group-supervised to a detached reaper;
// nothing is signalled.
void releaseOwnedMaster(process_compat::Child& child) {
  pid_t pid = child.id;
  if (!child.spawned()) return;
  child.release();
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return;
    if (r == 0) {
      spawnDetachedReaper(pid);
      return;
    }
    if (errno == EINTR) continue;
    if (errno == ECHILD || errno == 0) return;
    log.warn("ssh_pool release_master_wait_failed pid={} errno={}", pid, errnoWord(errno));
    return;
  }
}

}  // namespace

std::string_view agentSelectSourceName(AgentSelectSource s) {
  switch (s) {
    case AgentSelectSource::env: return "env";
    case AgentSelectSource::well_known: return "well_known";
    case AgentSelectSource::inherited: return "inherited";
    case AgentSelectSource::none: return "none";
    case AgentSelectSource::failed: return "failed";
  }
  return "none";
}

ssh_command::AgentEnv SelectedAgent::agentEnv() const {
  switch (env) {
    case ssh_command::AgentEnv::Kind::inherit: return ssh_command::AgentEnv::inherited();
    case ssh_command::AgentEnv::Kind::set: return ssh_command::AgentEnv::setTo(socket.value_or(std::string{}));
    case ssh_command::AgentEnv::Kind::remove: return ssh_command::AgentEnv::removed();
  }
  return ssh_command::AgentEnv::removed();
}

Pool::Pool(PoolRole role, std::string kel_home) : role_(role), kel_home_(std::move(kel_home)) {
  if (auto v = env_vars::get(env_vars::Var::KEL_SSH_CONFIG)) ssh_config = std::string(*v);
  budgets = ssh_budgets::loadFromEnv();
}

Pool::~Pool() {
  dropSpawnCheck();  // their threads use the pool
  dropEarlyCheck();
  std::lock_guard l(mutex);
  for (auto& [destination, entry] : masters) {
    if (!entry.child || !entry.child->spawned()) continue;
    auto& child = *entry.child;
    if (!child.supervise_group) {
      releaseOwnedMaster(child);
      continue;
    }
    const bool kill_first = role_ == PoolRole::owner || decline_cold_wake;
    if (kill_first && !child.group_supervisor) {
      ::kill(child.pgid && *child.pgid == 0 ? -child.id : child.id, SIGKILL);
    }
    std::uint32_t budget = budgets.master_kill_ms;
    if (kill_first && decline_cold_wake && operation_deadline) budget = cleanupRemainingMs(budget);
    reapChildBounded(child, budget);
  }
  masters.clear();
}

// ---- frame ----------------------------------------------------------------------

std::string Pool::masterDirectory() const {
  return (role_ == PoolRole::private_ ? home_dirs::kSshPrivate : home_dirs::kSshShared)
      .at(socket_home ? *socket_home : kel_home_);
}

Result<void> Pool::ensureSshDir() {
  // A failure shows up later as the error of the first file made inside it.
  if (!kel_home_.empty()) (void)home_admission::makeHome(kel_home_);
  std::string dir = masterDirectory() + "/";
  if (dir.size() > kControlPathMax) return fail(Error::NameTooLong);
  auto made = ensurePrivateSocketDirectory(dir);
  if (!made && made.error() == Error::SshDirectoryInsecure) return fail(Error::SshDirectoryInsecure);
  return {};
}

bool Pool::cancelRequested() const {
  return owner_operation && owner_operation->cancel &&
         owner_operation->cancel->load(std::memory_order_relaxed) != 0;
}

io_ctx::MonotonicMs Pool::operationDeadline(std::uint32_t budget_ms) const {
  auto now = io_ctx::MonotonicMs::now();
  if (cancelRequested()) return now;
  auto d = now.plus(budget_ms);
  if (operation_deadline && *operation_deadline < d) d = *operation_deadline;
  return d;
}

std::uint32_t Pool::cleanupRemainingMs(std::uint32_t budget_ms) const {
  if (!decline_cold_wake || !operation_deadline) return budget_ms;
  auto extended = operation_deadline->plus(500);
  auto now = io_ctx::MonotonicMs::now();
  if (budget_ms == 0 || now.reached(extended)) return 0;
  auto left = now.msUntil(extended);
  return static_cast<std::uint32_t>(std::min<std::int64_t>(budget_ms, left));
}

std::optional<EstablishFailed> Pool::copyEstablishFailure(std::size_t buffer_len) const {
  std::lock_guard l(failure_mutex_);
  if (!establish_failure_.attempted) return std::nullopt;
  EstablishFailed f;
  auto text = establish_failure_.text();
  if (!text.empty()) f.reason = std::string(text.substr(0, std::min(buffer_len, text.size())));
  f.kind = establish_failure_.kind;
  f.ssh_error = establish_failure_.ssh_error;
  f.named = named_failure_;
  return f;
}

void Pool::recordFailure(std::optional<std::string_view> reason, FailureKind kind) {
  std::lock_guard l(failure_mutex_);
  establish_failure_.record(reason, kind);
  named_failure_.reset();
}

void Pool::recordRefusal(const name_refusal::Refusal& refusal) {
  const std::string told = refusal.sentence();
  if (told.empty()) return;
  std::lock_guard l(failure_mutex_);
  // A file of this home in the way: no ssh ran, and the verbs say so.
  establish_failure_.record(told, FailureKind::local_file);
  named_failure_ = refusal;
}

void Pool::resetFailure() {
  std::lock_guard l(failure_mutex_);
  establish_failure_.clear();
  named_failure_.reset();
}

// ---- caller PATH ----------------------------------------------------------------

Result<std::string> Pool::ensureClientCallerPath() {
  std::lock_guard l(caller_path_mutex_);
  if (client_caller_path_) return *client_caller_path_;
  auto env_path = env_vars::get(env_vars::Var::PATH);
  std::string raw = env_path ? std::string(*env_path) : std::string(kFallbackPath);
  bool all_absolute = true;
  for (std::size_t i = 0;;) {
    auto j = raw.find(':', i);
    std::string_view entry = std::string_view(raw).substr(i, j == std::string::npos ? std::string::npos : j - i);
    if (entry.empty() || entry[0] != '/') all_absolute = false;
    if (j == std::string::npos) break;
    i = j + 1;
  }
  std::optional<std::string> cwd;
  if (!all_absolute) {
    if (char* real = ::realpath(".", nullptr)) {
      cwd = std::string(real);
      std::free(real);
    } else if (errno == ENOMEM) {
      return fail(Error::OutOfMemory);
    }
  }
  auto canon = process_compat::canonicalizePathEntriesAlloc(raw, cwd, kCallerPathMax);
  const std::size_t u = canon.dropped_unrepresentable, o = canon.dropped_overflow;
  if (u + o != 0) {
    pid_t me = ::getpid();
    if (path_drop_warn_pid.exchange(me) != me) {
      if (u != 0 && o != 0) {
        log.warn(
            "omitted {} PATH entries for SSH lookup ({} relative/empty under unrepresentable working directory, {} "
            "past 16384-byte limit); Match exec will not search them",
            u + o, u, o);
      } else if (u != 0) {
        log.warn(
            "omitted {} PATH {} for SSH lookup (relative or empty under working directory that cannot be "
            "represented in PATH); Match exec will not search {}",
            u, u == 1 ? "entry" : "entries", u == 1 ? "it" : "them");
      } else {
        log.warn("omitted {} trailing PATH {} for SSH lookup (past 16384-byte limit); Match exec will not search {}",
                 o, o == 1 ? "entry" : "entries", o == 1 ? "it" : "them");
      }
    }
  }
  client_caller_path_ = canon.value;
  client_caller_path_override_ = canon.differs_from_raw;
  return canon.value;
}

bool Pool::clientCallerPathOverride() {
  std::lock_guard l(caller_path_mutex_);
  return client_caller_path_override_;
}

Result<ssh_command::CallerEnv> Pool::childCallerEnv() {
  auto explicit_env = [&] { return ssh_command::CallerEnv::forClient(ssh_config, caller_path); };
  switch (role_) {
    case PoolRole::owner: return explicit_env();
    case PoolRole::private_:
      if (served_client || caller_path) return explicit_env();
      return ssh_command::CallerEnv{};
    case PoolRole::client: {
      if (served_client) return explicit_env();
      auto path = KEL_TRY(ensureClientCallerPath());
      ssh_command::CallerEnv e;
      if (clientCallerPathOverride()) e.path = std::move(path);
      return e;
    }
  }
  return ssh_command::CallerEnv{};
}

// ---- creator binding ------------------------------------------------------------

namespace {
void hashLength(sha256::Hasher& h, std::uint64_t n) {
  std::uint8_t be[8];
  for (int i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
  h.update(be, 8);
}
void hashLiteral(sha256::Hasher& h, std::string_view s) {
  h.update(s.data(), s.size());
  h.update("\0", 1);
}
}  // namespace

void hashField(sha256::Hasher& h, std::string_view bytes) {
  hashLength(h, bytes.size());
  h.update(bytes.data(), bytes.size());
}

Digest Pool::creatorIntentFor(std::string_view destination, const std::optional<std::string>& config,
                              const std::optional<home_agent_wire::Target>& target) {
  sha256::Hasher h;
  hashLiteral(h, "kel-ssh-intent-2");
  hashField(h, destination);
  if (config) {
    hashLiteral(h, "config");
    hashField(h, *config);
  } else {
    hashLiteral(h, "default-config");
  }
  if (target) {
    hashField(h, target->account);
    hashField(h, target->home);
  } else {
    hashLiteral(h, "foreground");
  }
  return h.finish();
}

Digest Pool::creatorIntent(std::string_view destination) const {
  return creatorIntentFor(destination, ssh_config, home_target);
}

Result<ssh_executable::Binding> Pool::creatorFor(std::string_view destination) {
  std::lock_guard l(creator_mutex_);
  if (auto it = creators_.find(destination); it != creators_.end()) {
    KEL_TRY_VOID(it->second.image.check());
    if (role_ != PoolRole::client) return it->second;
  }
  switch (role_) {
    case PoolRole::owner: return fail(Error::OwnerUnsupported);
    case PoolRole::client: {
      // Pinned by the owner service: its file unchanged and the service
      // still vouching for it, or a fresh binding at once when it no
      // longer knows it.
      auto connect_deadline = operationDeadline(8000);
      auto stated = io_ctx::MonotonicMs::max(connect_deadline, operationDeadline(budgets.auth_backstop_ms + 60000));
      auto toWall = [](io_ctx::MonotonicMs at) {
        return io_ctx::systemClock().wallMs() + io_ctx::MonotonicMs::now().msUntil(at);
      };
      if (auto it = creators_.find(destination); it != creators_.end()) {
        auto client = KEL_TRY(ssh_owner_client::Client::connectWithSelection(kel_home_, connect_deadline.value()));
        auto v = client.verifyCreator(it->second, connect_deadline.value(), toWall(stated));
        if (v) return it->second;
        if (v.error() != Error::OwnerGenerationChanged) return fail(v.error());
        creators_.erase(it);
      }
      auto intent = creatorIntent(destination);
      std::optional<std::string> proposed;
      if (auto img = ssh_executable::select()) {
        proposed = img->path;
      } else if (img.error() != Error::SshExecutableNotFound) {
        return fail(img.error());
      }
      auto cold = operationDeadline(budgets.master_establish_cold_ms);
      auto client = KEL_TRY(ssh_owner_client::Client::connectWithSelection(kel_home_, cold.value()));
      auto b = KEL_TRY(client.creator(proposed, intent, cold.value(), toWall(io_ctx::MonotonicMs::max(
                                                                        cold, operationDeadline(budgets.auth_backstop_ms + 60000)))));
      creators_.emplace(std::string(destination), b);
      return b;
    }
    case PoolRole::private_: break;
  }
  auto intent = creatorIntent(destination);
  auto image = KEL_TRY(ssh_executable::select());
  ssh_executable::Binding b{std::move(image), {0, 0, intent}};
  creators_.emplace(std::string(destination), b);
  return b;
}

Result<void> Pool::installCreator(std::string_view destination, const ssh_executable::Binding& binding) {
  KEL_ASSERT(!creators_.contains(destination));
  creators_.emplace(std::string(destination), binding);
  return {};
}

// ---- agent selection ------------------------------------------------------------

Result<void> Pool::ensureAgentSelectedInto(phase_timer::PhaseLog* log) {
  {
    std::lock_guard l(agent_select_mutex_);
    agent_phase_log = log;
  }
  return ensureAgentSelected();
}

Result<void> Pool::ensureAgentSelected() {
  std::lock_guard l(agent_select_mutex_);
  if (agent_) return {};
  KEL_ASSERT(role_ != PoolRole::owner);
  auto kel_agent = env_vars::get(env_vars::Var::KEL_AGENT);
  if (kel_agent && *kel_agent == "none") {
    SelectedAgent a;
    a.reason = "disabled";
    a.env = ssh_command::AgentEnv::Kind::remove;
    a.probed = true;
    a.disabled = true;
    a.source = AgentSelectSource::none;
    agent_ = std::move(a);
    return {};
  }
  if (agent_selection.kind == AgentSelectionSource::Kind::none) {
    agent_ = SelectedAgent{};
    return {};
  }
  agent_selection::Request req;
  std::optional<std::string> home;
  if (agent_selection.kind == AgentSelectionSource::Kind::probe) {
    if (auto v = env_vars::get(env_vars::Var::SSH_AUTH_SOCK)) req.env_sock = std::string(*v);
    if (auto v = env_vars::get(env_vars::Var::HOME)) home = std::string(*v);
    // An inherited per-shell socket routes where its session host says; the
    // route query is bounded by the same time as one agent probe.
    if (req.env_sock && !req.env_sock->empty() && agent_selection.resolver) {
      req.inherited = agent_selection.resolver(*req.env_sock, agentProbeBudgetMs());
    }
  } else {
    req.env_sock = agent_selection.env_sock;
    home = agent_selection.home;
    req.inherited = agent_selection.inherited;
  }
  std::vector<std::string> candidates;
  if (home) {
    candidates = KEL_TRY(agent_selection::wellKnownCandidatesAlloc(*home));
  }
  req.policy = agent_selection::policyFromEnv();
  req.mode = agent_mode;
  agent_selection::ProbeBudget budget;
  if (operation_deadline) budget.deadline_ms = operation_deadline->value();
  budget.phase_ms = agentProbeBudgetMs();
  const auto started = io_ctx::MonotonicMs::now();
  auto report = KEL_TRY(agent_selection::selectWithBudget(req, candidates, budget));
  if (agent_phase_log) {
    const auto took = std::clamp<std::int64_t>(started.msUntil(io_ctx::MonotonicMs::now()), 0, UINT32_MAX);
    if (auto e = agent_phase_log->emitAgentSelect(report, static_cast<std::uint32_t>(took)); !e) {
      log.warn("agent_select event failed err={}", e.error());
    }
  }

  SelectedAgent a;
  a.probed = true;
  using Outcome = agent_selection::Report::Outcome;
  using Kind = ssh_command::AgentEnv::Kind;
  switch (report.outcome) {
    case Outcome::selected: {
      const auto& s = report.selection;
      a.socket = s.path;
      switch (s.source) {
        case agent_selection::Source::env:
          a.env = Kind::inherit;
          a.source = AgentSelectSource::env;
          a.local_declares_none = s.identity_count && *s.identity_count == 0 &&
                                  agent_mode == agent_selection::Mode::app_launchd;
          break;
        case agent_selection::Source::well_known:
          agent_gate::publishSelectedAgentSocket(s.path);
          a.env = Kind::set;
          a.source = AgentSelectSource::well_known;
          break;
        case agent_selection::Source::inherited:
          a.birth_offer = req.env_sock;
          a.env = Kind::set;
          a.source = AgentSelectSource::inherited;
          break;
      }
      log.info("agent socket selected source={} identities={} path={} substituted_for={}",
               agent_selection::sourceName(s.source),
               s.identity_count ? std::to_string(*s.identity_count) : std::string("null"),
               text_sanitize::escapeControlsForLog(s.path),
               s.substituted_for ? agent_selection::substitutionName(*s.substituted_for) : "-");
      break;
    }
    case Outcome::none:
      a.reason = agent_selection::noneReasonName(report.none_reason);
      a.env = report.none_reason == agent_selection::NoneReason::env_unset ? Kind::inherit : Kind::remove;
      a.source = AgentSelectSource::none;
      break;
    case Outcome::failed:
      a.reason = agent_selection::failedReasonName(report.failed);
      a.birth_offer = req.env_sock;
      a.env = Kind::remove;
      a.source = AgentSelectSource::failed;
      a.failure = report.failed;
      if (report.failed == agent_selection::FailedReason::inherited_route_unresolved) a.unasked = req.inherited.unasked;
      log.warn(
          "agent selection failed reason={} probed={}; ssh runs without an agent (KEL_AGENT=discover or "
          "SSH_AUTH_SOCK=<agent> selects one)",
          agent_selection::failedReasonName(report.failed), report.candidates_probed);
      break;
  }
  agent_ = std::move(a);
  return {};
}

void Pool::setSelectedAgent(SelectedAgent agent) {
  std::lock_guard l(agent_select_mutex_);
  agent_ = std::move(agent);
}

Result<SelectedAgent> Pool::selectedAgent() {
  if (role_ == PoolRole::owner) {
    std::lock_guard l(agent_select_mutex_);
    KEL_ASSERT(agent_.has_value());
    return *agent_;
  }
  KEL_TRY_VOID(ensureAgentSelected());
  std::lock_guard l(agent_select_mutex_);
  return *agent_;
}

Result<ssh_command::AgentEnv> Pool::selectedAgentEnv() {
  auto a = KEL_TRY(selectedAgent());
  return a.agentEnv();
}

Result<agent_selection::Posture> Pool::selectedAgentPosture() {
  auto a = KEL_TRY(selectedAgent());
  return a.posture();
}

Result<std::optional<std::string>> Pool::creationGrantOffer() {
  auto a = KEL_TRY(selectedAgent());
  if (a.failure && *a.failure == agent_selection::FailedReason::inherited_route_unresolved) {
    return fail(Error::AgentGrantUnresolved);
  }
  if (a.birth_offer) return a.birth_offer;
  if (!a.socket) return std::nullopt;
  // An agent picked from this process's environment or the well-known
  // places was declared by no attached client, and a grant takes such a
  // socket only where sshd forwarded it: a console agent is no offer. A
  // path that does not resolve stays an offer, for the birth to name.
  char* resolved = ::realpath(a.socket->c_str(), nullptr);
  if (resolved == nullptr) return a.socket;
  const std::string real(resolved);
  std::free(resolved);
  auto shape = agent_selection::socketShape(real);
  if (shape && *shape == agent_selection::SocketShape::console) return std::nullopt;
  return a.socket;
}

Result<bool> homeIdentityAgentMatches(std::string_view identity_agent, std::string_view socket_path) {
  if (identity_agent == "SSH_AUTH_SOCK" || identity_agent == "$SSH_AUTH_SOCK") return true;
  if (identity_agent == socket_path) return true;
  if (identity_agent.size() < 2 || !identity_agent.starts_with("~/")) return false;
  std::string buf(16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_dir) return false;
  char* real = ::realpath(pw.pw_dir, nullptr);
  if (!real) {
    if (errno == ENOMEM) return fail(Error::OutOfMemory);
    return false;
  }
  std::string joined = std::string(real) + "/" + std::string(identity_agent.substr(2));
  std::free(real);
  return joined == socket_path;
}

}  // namespace kel::ssh
