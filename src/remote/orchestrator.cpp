#include "remote/orchestrator.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <vector>

#include "app/app_home.h"
#include "base/build_order.h"
#include "base/env_vars.h"
#include "base/hex.h"
#include "base/keld_launcher.h"
#include "base/log.h"
#include "base/sha256.h"
#include "base/text_sanitize.h"
#include "rpc/shell_escape.h"
#include "ssh/ssh.h"
#include "ssh/ssh_command.h"
#include "state/exe_image.h"

namespace kel::orchestrator {
namespace {

constexpr auto kLog = log::scoped("orchestrator");
constexpr std::string_view kHomeRemedy = kRemoteHomeRemedy;
constexpr std::string_view kLocalHomeRemedy = "A local entry must name this process's admitted isolated KEL_HOME";
constexpr std::string_view kDefaultTerm = "xterm-devivad";

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string payloadName(RemoteOs os, RemoteArch arch) {
  return "keld-" + std::string(osName(os)) + "-" + std::string(archName(arch));
}

std::optional<std::string> realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

std::string dirName(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

bool termAllowed(std::string_view term) {
  if (term.size() > 32) return false;
  for (char c : term) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// ---- run targets and payloads ------------------------------------------------------

bool isLauncherGeneration(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name.size() >= 10 && name.starts_with(".keld-set.");
}

void reportAppBackendRefusal(std::optional<std::string>* out, const app_home::Refusal& refusal) {
  const std::string_view text = std::string_view(refusal.bytes).substr(0, app_home::Refusal::kMax);
  kLog.warn("{}", text_sanitize::escapeControlsForLog(text));
  if (out != nullptr && !out->has_value()) *out = std::string(text);
}


std::optional<std::string> findDeployPayload(const BinaryResolver& resolver, std::string_view home, RemoteOs os,
                                             RemoteArch arch) {
  const std::string name = payloadName(os, arch);
  if (auto path = explicitBinaryPath()) return path;
  if (auto resources = appResourcesDirectory()) {
    std::string candidate = *resources + "/" + name;
    if (candidate.size() >= 4096) return std::nullopt;
    if (exists(candidate)) return candidate;
  }
  if (resolver.exe_dir) {
    std::string beside = *resolver.exe_dir + "/" + name;
    if (exists(beside)) return beside;
    constexpr std::string_view kBundleBin = "/Contents/Resources/bin";
    if (resolver.exe_dir->ends_with(kBundleBin)) {
      std::string bundled = resolver.exe_dir->substr(0, resolver.exe_dir->size() - 4) + "/" + name;
      if (exists(bundled)) return bundled;
    }
  }
  // A freshly built payload in the build tree (relative to the working
  // directory) wins over this executable unless this one is newer.
  if (exists("build/bin/" + name)) {
    if (auto real = realPath("build/bin/" + name)) return resolver.preferDeploySelf(*real, os, arch);
  }
  if (!resolver.exe_dir) return std::nullopt;
  std::optional<std::string> generation;
  if (isLauncherGeneration(*resolver.exe_dir)) {
    generation = *resolver.exe_dir;
  } else if (auto real = realPath(keld_launcher::of(home))) {
    std::string dir = dirName(*real);
    if (isLauncherGeneration(dir)) generation = dir;
  }
  std::string candidate = generation ? *generation + "/" + name : std::string(home) + "/bin/" + name;
  if (exists(candidate)) return resolver.preferDeploySelf(candidate, os, arch);
  return resolver.deploySelf(os, arch);
}

// ---- remote homes ------------------------------------------------------------------------

std::string_view sourceLabel(RemoteHomeSource source) {
  switch (source) {
    case RemoteHomeSource::option: return "InitOptions.remote_home";
    case RemoteHomeSource::environment: return "KEL_REMOTE_HOME";
    case RemoteHomeSource::host_config: return "config.json:kel_home";
    case RemoteHomeSource::derived: return "default";
  }
  return "default";
}

bool isSafeHome(std::string_view home) { return shell_escape::isSafeHome(home, false); }

bool isAcceptableRemoteHome(std::string_view home) {
  return home.size() > 2 && home.starts_with("~/") && isSafeHome(home);
}

Result<ResolvedRemoteHome> resolveRemoteHome(std::string_view host, bool self_targeting,
                                             std::optional<std::string_view> chosen) {
  constexpr std::string_view kDefault = "~/.kel";
  if (chosen) {
    if (!isAcceptableRemoteHome(*chosen) || (self_targeting && *chosen == kDefault)) {
      return fail(Error::InvalidRemoteHome);
    }
    return ResolvedRemoteHome{std::string(*chosen), self_targeting};
  }
  if (!self_targeting) return ResolvedRemoteHome{std::string(kDefault), false};
  const auto digest = sha256::digest(host);
  std::string path = "~/.kel-self-";
  char two[2];
  for (int i = 0; i < 4; ++i) {
    hex::writeByte(digest[static_cast<std::size_t>(i)], two);
    path.append(two, 2);
  }
  return ResolvedRemoteHome{path, true};
}

Result<ResolvedRemoteHome> resolveRemoteHomeByName(std::string_view host, std::optional<std::string_view> chosen) {
  const auto identity = transport_config::readSelfIdentity();
  return resolveRemoteHome(host, identity.isSelfTarget(host), chosen);
}

void HomeRefusal::report(std::optional<std::string>* out) const {
  const std::string safe_host = text_sanitize::escapeControlsForLog(host);
  const std::string safe_home = text_sanitize::escapeControlsForLog(home);
  kLog.warn("host={} home={} source={}: {}; {}", safe_host, safe_home, sourceLabel(source), cause, remedy);
  if (out == nullptr || out->has_value()) return;
  *out = "Host '" + safe_host + "' selected home '" + safe_home + "' from " + std::string(sourceLabel(source)) +
         ": " + std::string(cause) + ". " + std::string(remedy);
}

Result<void> admitConfiguredLocalHome(const home_admission::AdmittedHome& local, std::string_view configured) {
  auto admitted = KEL_TRY(home_admission::resolve(configured));
  if (admitted.path() == local.path()) return {};
  auto local_canonical = home_admission::canonicalPath(local.path());
  auto configured_canonical = home_admission::canonicalPath(admitted.path());
  if (!local_canonical || !configured_canonical) {
    const Error e = !local_canonical ? local_canonical.error() : configured_canonical.error();
    return fail(e == Error::OutOfMemory ? Error::OutOfMemory : Error::KelHomeUnresolved);
  }
  if (*local_canonical != *configured_canonical) return fail(Error::InvalidRemoteHome);
  return {};
}

// ---- construction helpers --------------------------------------------------------------------

std::uint32_t tunnelShutdownMsFromEnv() {
  auto value = env_vars::get(env_vars::Var::KEL_TUNNEL_SHUTDOWN_MS);
  if (!value || value->empty()) return 1000;
  std::uint32_t ms = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), ms);
  if (ec != std::errc() || end != value->data() + value->size() || ms < 100 || ms > 30000) return 1000;
  return ms;
}

LauncherEnvValue launcherHomeValue(std::optional<std::string_view> home) {
  using K = LauncherEnvValue::Kind;
  using R = LauncherEnvValue::Rejection;
  if (!home) return {};
  if (home->empty()) return {K::ignored, {}, R::empty};
  if (home->front() != '/') return {K::ignored, {}, R::relative};
  return {K::stated, std::string(*home), R::empty};
}

LauncherEnvValue launcherShellValue(std::optional<std::string_view> shell) {
  using K = LauncherEnvValue::Kind;
  using R = LauncherEnvValue::Rejection;
  if (!shell) return {};
  if (shell->empty()) return {K::ignored, {}, R::empty};
  if (shell->front() != '/') return {K::ignored, {}, R::relative};
  if (shell->find('~') != std::string_view::npos || !isSafeHome(*shell)) return {K::ignored, {}, R::unsafe};
  std::string path(*shell);
  struct stat st {};
  if (::access(path.c_str(), X_OK) != 0 || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return {K::ignored, {}, R::not_executable};
  }
  return {K::stated, path, R::empty};
}

std::optional<std::string> ownLauncherEnv(env_vars::Var variable, const LauncherEnvValue& value) {
  switch (value.kind) {
    case LauncherEnvValue::Kind::unset: return std::nullopt;
    case LauncherEnvValue::Kind::stated: return value.stated;
    case LauncherEnvValue::Kind::ignored: break;
  }
  static constexpr std::string_view kReasons[] = {"empty", "relative", "unsafe", "not_executable"};
  kLog.info("launcher_env_ignored name={} reason={}", env_vars::name(variable),
            kReasons[static_cast<std::size_t>(value.rejection)]);
  return std::nullopt;
}

CallerEnvironment::Values CallerEnvironment::values() const {
  if (!process) return explicit_values;
  Values out;
  if (auto h = env_vars::get(env_vars::Var::HOME)) out.home = std::string(*h);
  if (auto s = env_vars::get(env_vars::Var::SHELL)) out.shell = std::string(*s);
  return out;
}

std::string_view startRefusalSentence(std::string_view text, std::string_view lead) {
  std::optional<std::string_view> said;
  // The last line of the start's own words before its `kel:` line.
  std::optional<std::string_view> beside;
  std::optional<std::string_view> last_other;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("kel: ")) {
      said = line.substr(5);
      beside = last_other;
    } else if (line.find_first_not_of(" \t") != std::string_view::npos) {
      last_other = line;
    }
  }
  if (!said) return text;
  if (said->starts_with(lead)) said->remove_prefix(lead.size());
  // A bare error name says less than the log line beside it, which names
  // what stopped the start; the reason stays one line.
  if (said->find(' ') == std::string_view::npos) return beside ? *beside : *said;
  return *said;
}

void traceLine(std::string_view line) {
  std::string bytes(line);
  if (bytes.empty() || bytes.back() != '\n') bytes.push_back('\n');
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(STDERR_FILENO, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// ---- construction ------------------------------------------------------------------------------

InitOptions InitOptions::forHost(const host_target::HostTarget& target) {
  InitOptions o = forHost(target.remote_home ? std::optional<std::string_view>(*target.remote_home) : std::nullopt,
                          target.forward_agent);
  if (!target.name.empty()) o.host_qualifier = target.name;
  return o;
}

InitOptions InitOptions::forHost(std::optional<std::string_view> remote_home, bool forward_agent) {
  InitOptions o;
  o.configured_remote_home = remote_home;
  o.forward_agent = forward_agent;
  return o;
}

Result<std::unique_ptr<SessionOrchestrator>> SessionOrchestrator::init(std::string_view host_in,
                                                                       const InitOptions& opts) {
  std::unique_ptr<SessionOrchestrator> self(new SessionOrchestrator());
  self->host = std::string(host_in);
  KEL_TRY_VOID(self->initLocalHome(opts));
  self->initPool(opts);
  KEL_TRY_VOID(self->initRemoteHome(opts));
  KEL_TRY_VOID(self->initSessionWords(opts));
  KEL_TRY_VOID(self->initPayloads(opts));
  self->initRecoveryLog(opts);
  return self;
}

Result<void> SessionOrchestrator::initLocalHome(const InitOptions& opts) {
  std::optional<std::string_view> home_value = opts.kel_home;
  if (!home_value) home_value = env_vars::get(env_vars::Var::KEL_HOME);
  local_home = std::make_unique<home_admission::AdmittedHome>(KEL_TRY(home_admission::resolve(home_value)));

  if (opts.app_selection != nullptr && opts.app_selection->home == local_home->path() &&
      opts.app_selection->outcome == app_home::Selection::Outcome::refused) {
    reportAppBackendRefusal(opts.home_refusal_out, opts.app_selection->refusal);
    return fail(Error::AppBackendRefused);
  }
  if (opts.app_selection != nullptr && opts.app_selection->home == local_home->path() &&
      opts.app_selection->outcome == app_home::Selection::Outcome::backend && opts.app_selection->backend) {
    const app_home::Backend& chosen = *opts.app_selection->backend;
    auto owned = chosen.clone();
    if (!owned) {
      app_home::Refusal refusal;
      refusal.unconfirmed(owned.error(), app_home::DisplayPath::init(chosen.binding.home),
                          app_home::DisplayPath::init(chosen.binding.bundle.empty() ? std::string_view("the selected Kel.app")
                                                                                    : std::string_view(chosen.binding.bundle)));
      reportAppBackendRefusal(opts.home_refusal_out, refusal);
      return fail(Error::AppBackendRefused);
    }
    app_backend = std::move(*owned);
  }

  kel_home = local_home->path();
  local_sock_path = kel_home + "/kel.sock";
  if (opts.configured_remote_home) configured_remote_home = std::string(*opts.configured_remote_home);
  is_local = transport_config::isLocalTarget(host);

  if (is_local && opts.configured_remote_home) {
    if (auto admitted = admitConfiguredLocalHome(*local_home, *opts.configured_remote_home); !admitted) {
      if (admitted.error() != Error::OutOfMemory) {
        HomeRefusal{host, *opts.configured_remote_home, errorName(admitted.error()), kLocalHomeRemedy,
                    RemoteHomeSource::host_config}
            .report(opts.home_refusal_out);
      }
      return fail(admitted.error());
    }
  }
  return {};
}

void SessionOrchestrator::initPool(const InitOptions& opts) {
  // The pool reads KEL_SSH_CONFIG (an empty value counts) and its budgets
  // itself; it is built unconnected.
  ssh_pool = std::make_unique<ssh::Pool>(ssh::PoolRole::client, kel_home);
  ssh::Pool& pool = *ssh_pool;
  pool.lease_set = opts.ssh_leases;
  pool.agent_selection = opts.agent_selection;
  pool.agent_mode = opts.agent_mode;
  // A shell that forwards the agent starts and attaches over a master of its
  // own; a walk only lists, so it rides the plain one.
  pool.forwards_agent = opts.forward_agent && opts.budget_profile != BudgetProfile::inventory_walk;
  if (opts.ssh_deadline_ms) {
    const std::int64_t left = io_ctx::MonotonicMs::saturatingSub(*opts.ssh_deadline_ms, io_ctx::systemClock().wallMs());
    pool.operation_deadline = io_ctx::MonotonicMs::now().plus(left);
  }

  ssh_budgets::SshBudgets budgets = ssh_budgets::loadFromEnv();
  if (opts.budget_profile == BudgetProfile::inventory_walk) {
    budgets.master_establish_ms = std::min<std::uint32_t>(budgets.master_establish_ms, 10000);
    budgets.master_establish_cold_ms = std::min<std::uint32_t>(budgets.master_establish_cold_ms, 10000);
    budgets.master_probe_ms = std::min<std::uint32_t>(budgets.master_probe_ms, 1000);
    budgets.channel_lock_ms = std::min<std::uint32_t>(budgets.channel_lock_ms, 5000);
    budgets.master_establish_attempts = 1;
    pool.decline_cold_wake = true;
  }
  pool.budgets = budgets;
  tick_budgets.ssh = budgets;
  verify_ms = budgets.daemon_verify_ms;
  rpc_read_ms = budgets.daemon_verify_attempt_ms;
  daemon_ensure_ms = budgets.exec_daemon_ensure_ms;
  tunnel_probe_ms = budgets.tunnel_probe_ms;
  tick_budgets.verify_ms = verify_ms;
  tick_budgets.rpc_read_ms = rpc_read_ms;
}

Result<void> SessionOrchestrator::initRemoteHome(const InitOptions& opts) {
  std::optional<std::string> chosen;
  RemoteHomeSource source = RemoteHomeSource::derived;
  const RemoteHomeSelection& selection = opts.remote_home;
  const bool resolved = selection.kind == RemoteHomeSelection::Kind::resolved && selection.resolved != nullptr;
  if (resolved) {
    source = selection.resolved_source;
  } else if (selection.kind == RemoteHomeSelection::Kind::selected && selection.selected) {
    chosen = std::string(*selection.selected);
    source = RemoteHomeSource::option;
  } else if (auto env = env_vars::get(env_vars::Var::KEL_REMOTE_HOME); env && !env->empty()) {
    chosen = std::string(*env);
    source = RemoteHomeSource::environment;
  } else if (opts.configured_remote_home && !is_local) {
    chosen = std::string(*opts.configured_remote_home);
    source = RemoteHomeSource::host_config;
  }
  if (chosen && !isAcceptableRemoteHome(*chosen)) {
    HomeRefusal{host, *chosen, errorName(Error::InvalidRemoteHome), kHomeRemedy, source}.report(opts.home_refusal_out);
    return fail(Error::InvalidRemoteHome);
  }

  bool self_target = false;
  if (!is_local) {
    switch (opts.self_identity.kind) {
      case SelfIdentitySource::Kind::probe:
      case SelfIdentitySource::Kind::probe_session:
        self_target = transport_config::readSelfIdentity().isSelfTarget(host);
        break;
      case SelfIdentitySource::Kind::fixed: self_target = opts.self_identity.fixed.isSelfTarget(host); break;
      case SelfIdentitySource::Kind::none: break;
    }
  }
  if (resolved) {
    // A home resolved earlier is checked like a chosen one: every remote
    // command writes it bare. An enrolled home target's recorded home is an
    // absolute path of the same characters.
    const ResolvedRemoteHome& given = *selection.resolved;
    const bool absolute = given.path.size() > 1 && given.path.starts_with('/') && isSafeHome(given.path);
    if (!(isAcceptableRemoteHome(given.path) || absolute) || (given.self_targeting && given.path == "~/.kel")) {
      HomeRefusal{host, given.path, errorName(Error::InvalidRemoteHome), kHomeRemedy, source}.report(opts.home_refusal_out);
      return fail(Error::InvalidRemoteHome);
    }
    remote_home = selection.resolved->path;
    self_targeting = selection.resolved->self_targeting;
  } else {
    auto home = resolveRemoteHome(host, self_target, chosen);
    if (!home) {
      HomeRefusal{host, chosen ? std::string_view(*chosen) : std::string_view("(default)"), errorName(Error::InvalidRemoteHome),
                  kHomeRemedy, source}
          .report(opts.home_refusal_out);
      return fail(home.error());
    }
    remote_home = std::move(home->path);
    self_targeting = home->self_targeting;
  }
  remote_home_source = source;
  return {};
}

Result<void> SessionOrchestrator::initSessionWords(const InitOptions& opts) {
  std::optional<std::string_view> raw_root;
  if (const auto* s = std::get_if<SessionContext::Starting>(&opts.session.value)) raw_root = s->raw_project_root;
  if (const auto* p = std::get_if<SessionContext::Persisted>(&opts.session.value)) raw_root = p->project_root;
  if (const auto* h = std::get_if<SessionContext::HostOnly>(&opts.session.value)) raw_root = h->raw_project_root;
  if (raw_root) raw_project_root = std::string(*raw_root);

  if (opts.term && !opts.term->empty()) {
    if (!termAllowed(*opts.term)) return fail(Error::UnsafeTerm);
    term = std::string(*opts.term);
    term_explicit = true;
  } else {
    term = std::string(kDefaultTerm);
  }

  const auto caller = opts.caller_environment.values();
  launcher_home = ownLauncherEnv(env_vars::Var::HOME, launcherHomeValue(caller.home));
  launcher_shell = ownLauncherEnv(env_vars::Var::SHELL, launcherShellValue(caller.shell));
  return {};
}

Result<void> SessionOrchestrator::initPayloads(const InitOptions& opts) {
  if (app_backend) {
    // The app's backend serves this machine in place of a run target, and
    // its app's payloads serve the others: those of the generation the app
    // installed, else those of its bundle.
    const app_home::Backend& backend = *app_backend;
    host_run_target = backend.path;
    std::optional<std::string> generation;
    if (!is_local) {
      auto found = deploy::appPayloadGeneration(backend);
      if (!found) {
        if (found.error() == Error::OutOfMemory) return fail(found.error());
        app_home::Refusal refusal;
        refusal.payloadGeneration(found.error(), backend.binding.home, host);
        reportAppBackendRefusal(opts.home_refusal_out, refusal);
        return fail(Error::AppBackendRefused);
      }
      generation = std::move(*found);
    }
    payload_selection = {generation ? deploy::PayloadSelection::Kind::generation
                                          : deploy::PayloadSelection::Kind::bundled,
                               backend.build};
    const std::string& dir = generation ? *generation : backend.resources;
    for (RemoteOs os : {RemoteOs::linux, RemoteOs::macos}) {
      for (RemoteArch arch : {RemoteArch::x86_64, RemoteArch::aarch64}) {
        local_binaries[static_cast<int>(os)][static_cast<int>(arch)] =
            fmt::format("{}/keld-{}-{}", dir, osName(os), archName(arch));
      }
    }
  } else {
    const auto resolver = BinaryResolver::forRunningExecutable();
    host_run_target = findHostRunTarget(kel_home);
    payload_selection = {deploy::PayloadSelection::Kind::standalone, build_order_marker::ownBuild()};
    for (RemoteOs os : {RemoteOs::linux, RemoteOs::macos}) {
      for (RemoteArch arch : {RemoteArch::x86_64, RemoteArch::aarch64}) {
        local_binaries[static_cast<int>(os)][static_cast<int>(arch)] =
            findDeployPayload(resolver, kel_home, os, arch);
      }
    }
  }
  return {};
}

void SessionOrchestrator::initRecoveryLog(const InitOptions& opts) {
  tunnel_shutdown_ms = tunnelShutdownMsFromEnv();

  const auto id = io_ctx::randomInt<recovery_log::u128>();
  std::string_view log_host = host;
  auto root = recovery_log::TextLog::Root::canonicalRoot(std::nullopt);
  if (const auto* s = std::get_if<SessionContext::Starting>(&opts.session.value)) {
    log_host = s->ssh_host;
    if (s->raw_project_root) root = recovery_log::TextLog::Root::pendingRoot();
  } else if (const auto* p = std::get_if<SessionContext::Persisted>(&opts.session.value)) {
    log_host = p->ssh_host;
    root = recovery_log::TextLog::Root::canonicalRoot(p->project_root);
  }
  recovery_text = std::make_unique<recovery_log::TextLog>(log_host, kel_home, root, id);
  recovery_backend = RecoveryBackend::real();

  forward_agent = opts.forward_agent;
  if (opts.host_qualifier) host_qualifier = std::string(*opts.host_qualifier);
  attach_history_apc = opts.attach_history_apc;
  attach_operator_presence = opts.attach_operator_presence;
  local_services = opts.local_services;
}

SessionOrchestrator::~SessionOrchestrator() {
  recovery_mutex.lock();
  shutdownTunnelLocked();
  if (rpc_client) rpc_client->close();
  rpc_client.reset();
  rpc_client_used = false;
  recovery_mutex.unlock();
  if (ssh_pool && ssh_connected && !is_local) ssh_pool->release(host);
  ssh_pool.reset();
  if (recovery_text) recovery_text->finishStart();
}

Result<SessionOrchestrator::AdmittedTarget> SessionOrchestrator::admitTarget() {
  AdmittedTarget target;
  target.pool = ssh_pool.get();
  target.host = host;
  target.home = remote_home;
  return target;
}

}  // namespace kel::orchestrator

#if defined(KEL_TEST_SEAMS)
namespace kel::orchestrator {
auto SessionOrchestrator::healthSnapshot() const -> std::uint64_t { return rpc_health_snapshot.load(std::memory_order_acquire); }
TunnelHealthView healthView(std::uint64_t snapshot) {
  return {static_cast<std::int64_t>(snapshot >> 17), static_cast<std::uint16_t>((snapshot >> 1) & 0xffff),
          (snapshot & 1u) != 0};
}
}  // namespace kel::orchestrator
#endif
