#include "cli/home_agent_host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "agent/agent_path.h"
#include "agent/home_agent_config.h"
#include "agent_gate/home_agent_wire.h"
#include "base/account_home.h"
#include "base/env_vars.h"
#include "base/home_dirs.h"
#include "base/io_ctx.h"
#include "base/posix_compat.h"
#include "base/test_seams.h"
#include "cli/command.h"
#include "remote/orchestrator.h"
#include "ssh/ssh.h"
#include "ssh/ssh_budgets.h"
#include "ssh/ssh_executable.h"
#include "ssh/ssh_home_transport.h"
#include "ssh/ssh_owner_client.h"
#include "ssh/ssh_target.h"
#include "ssh/transport_config.h"

namespace kel::home_agent_host {

namespace {

namespace lc = home_agent_lifecycle;
namespace cfg = home_agent_config;

// What is left of the deadline for one exchange, at most 5,000 ms.
Result<std::uint32_t> remaining(std::int64_t deadline) {
  const std::int64_t left = std::min(deadline - io_ctx::systemClock().monotonicMs(), kExchangeCapMs);
  if (left <= 0) return fail(Error::HomeOperationPending);
  return static_cast<std::uint32_t>(left);
}

Result<lc::Reply> inspect(std::string_view home, std::optional<std::uint8_t> slot, std::int64_t deadline) {
  lc::Request request{1, 0, lc::Inspect{slot}};
  return lc::call(home, request, KEL_TRY(remaining(deadline)));
}

const lc::Available* available(const lc::Reply& reply) { return std::get_if<lc::Available>(&reply.inspection); }

std::optional<std::string_view> outcomeError(const lc::Outcome& outcome) {
  if (const auto* c = std::get_if<lc::Conflict>(&outcome)) return c->error;
  if (const auto* r = std::get_if<lc::Refused>(&outcome)) return r->error;
  if (const auto* f = std::get_if<lc::Failed>(&outcome)) return f->error;
  return std::nullopt;
}

Step failedStep(Step::Kind kind, std::string_view name) { return Step{kind, Failure::init(name)}; }

// The host's SSH identity, [user,hostname,port], as `ssh -G` through the
// executable that made the entry's transport resolves it.
Result<std::string> sshIdentity(const cfg::SshRecord& record, std::string_view host, std::int64_t deadline) {
  if (record.version != 2) return fail(Error::HomeTransportUpgradeRequired);
  if (!record.creator) return fail(Error::InvalidEnrollment);
  ssh_target::ConfigQuery query;
  query.executable = ssh_executable::Image{record.creator->ctime_ns, record.creator->path, record.creator->device,
                                           record.creator->inode};
  query.alias = std::string(host);
  if (auto config = env_vars::get(env_vars::Var::KEL_SSH_CONFIG); config && !config->empty()) {
    query.config_path = std::string(*config);
  }
  if (auto agent = env_vars::get(env_vars::Var::KEL_AGENT); agent && *agent == "none") {
    query.agent_env = ssh_command::AgentEnv::removed();
  }
  const auto command = KEL_TRY(ssh_target::resolveCommandAlloc(query));
  const auto run = KEL_TRY(ssh::runBoundedInScope(command.argv, command.caller_env, KEL_TRY(remaining(deadline)),
                                                  ssh::kHomeResolveOutputMax, ssh::ChildScope::group));
  if (run.term.kind != ssh::Term::Kind::exited || run.term.value != 0) return fail(Error::ResolveFailed);
  const auto resolved = KEL_TRY(ssh_target::parseSshG(run.stdout_bytes));
  return ssh::endpointIdentity(ssh::HomeEndpoint{resolved.user, resolved.hostname, resolved.port});
}

// How one entry relates to the host, in increasing precedence.
enum class Match : std::uint8_t { other_target = 0, unresolved = 1, moved_alias = 2, selected = 3 };

// The enrolled target that serves this host's home, or none.
Result<std::optional<Selected>> select(std::string_view source_home, std::string_view host, bool local,
                                       std::string_view selector, std::int64_t deadline) {
  struct stat st {};
  const std::string doc = home_dirs::kLocal.at(source_home) + "/" + std::string(cfg::kFileName);
  if (::stat(doc.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<Selected>{};
    return fail(Error::FileNotFound);
  }
  // The owner client brings this home's daemon up when it does not answer;
  // the connection is held while the selection runs.
  auto owner = ssh_owner_client::Client::connectWithSelection(source_home, io_ctx::systemClock().monotonicMs() + KEL_TRY(remaining(deadline)));
  if (!owner) return fail(owner.error());
  const lc::Reply overview = KEL_TRY(inspect(source_home, std::nullopt, deadline));
  const lc::Available* all = available(overview);
  if (!all) return fail(Error::HomeSourceUnavailable);
  std::string canonical;
  if (local) {
    char buf[PATH_MAX];
    if (!::realpath(std::string(source_home).c_str(), buf)) return fail(Error::FileNotFound);
    canonical = buf;
  }
  std::optional<std::string> identity;  // fixed by the first SSH entry met
  Match state = Match::other_target;
  std::optional<Selected> chosen;
  for (std::size_t i = 0; i < all->slots.size(); ++i) {
    if (!all->slots[i]) continue;
    const auto slot = static_cast<std::uint8_t>(i);
    lc::Reply reply = KEL_TRY(inspect(source_home, slot, deadline));
    const lc::Available* one = available(reply);
    if (!one) return fail(Error::HomeSourceUnavailable);
    if (one->revision != all->revision) return fail(Error::EnrollmentRevisionConflict);
    if (!one->selected) return fail(Error::InvalidHomeSourceControl);
    const cfg::Transport& transport = one->selected->record.transport;
    if (local != transport.local()) continue;
    const home_agent_wire::Target& target = transport.target();
    Match match = Match::other_target;
    if (local) {
      if (target.home != canonical) continue;
      auto user = account_home::username();
      if (!user) return fail(Error::AccountUnavailable);
      if (target.account == *user) match = Match::selected;
    } else {
      const auto& record = std::get<cfg::SshRecord>(transport.value);
      if (!identity) identity = KEL_TRY(sshIdentity(record, host, deadline));
      if (target.account == *identity) {
        auto entry_selector = HomeSelector::init(one->selected->record.home_selector);
        const bool designates = target.home == selector || (entry_selector && entry_selector->text == selector);
        match = designates ? Match::selected : Match::unresolved;
      } else if (record.host == host) {
        match = Match::moved_alias;
      }
    }
    if (match == Match::selected) {
      if (chosen) return fail(Error::TargetIdentityConflict);
      chosen = Selected{std::move(reply), slot};
    }
    state = std::max(state, match);
  }
  switch (state) {
    case Match::other_target: return std::optional<Selected>{};
    case Match::unresolved: return fail(Error::HomeSelectorUnavailable);
    case Match::moved_alias: return fail(Error::TargetIdentityConflict);
    case Match::selected: return chosen;
  }
  return std::optional<Selected>{};
}

}  // namespace

Result<HomeSelector> HomeSelector::init(std::string_view path) {
  if (!home_agent_wire::validText(path, kSelectorMax)) return fail(Error::InvalidRemoteHome);
  std::string out;
  std::string_view rest;
  if (path.starts_with("~/")) {
    out = "~/";
    rest = path.substr(2);
  } else if (path.starts_with("/")) {
    out = "/";
    rest = path.substr(1);
  } else {
    return fail(Error::InvalidRemoteHome);
  }
  bool first = true;
  while (!rest.empty()) {
    const std::size_t cut = rest.find('/');
    const std::string_view part = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return fail(Error::InvalidRemoteHome);
    if (!first) out += '/';
    out += part;
    first = false;
  }
  return HomeSelector{std::move(out)};
}

Failure Failure::init(std::string_view error_name) {
  if (error_name == errorName(Error::HomeSelectorUnavailable)) {
    return Failure{
        "HomeSelectorUnavailable: cannot resolve a unique enrolled home locally; use its recorded canonical path or "
        "enrollment selector"};
  }
  if (error_name.size() > kFailureMax) return Failure{std::string(errorName(Error::InvalidHomeSourceControl))};
  return Failure{std::string(error_name)};
}

Down Down::unresolved(Error error) {
  return Down{failedStep(Step::Kind::unknown, errorName(error)), Step{Step::Kind::not_attempted, {}}};
}

void reportInvalidHome(std::string_view host, std::string_view home, orchestrator::RemoteHomeSource source,
                       std::optional<std::string>* out) {
  orchestrator::HomeRefusal{host, home, errorName(Error::InvalidRemoteHome),
                            "Select a valid isolated home outside the account .kel and the local client home", source}
      .report(out);
}

Result<Resolved> resolve(std::string_view source_home, std::string_view host, const HomeRequest& request) {
  Resolved r;
  r.deadline = io_ctx::systemClock().monotonicMs() + ssh_budgets::loadFromEnv().exec_default_ms;
  r.source_home = std::string(source_home);
  r.host = std::string(host);
  const bool local = transport_config::isLocalTarget(host);
  std::optional<std::string> chosen;
  auto source = orchestrator::RemoteHomeSource::derived;
  if (!local) {
    if (auto env = env_vars::get(env_vars::Var::KEL_REMOTE_HOME); env && !env->empty()) {
      chosen = std::string(*env);
      source = orchestrator::RemoteHomeSource::environment;
    } else if (request.saved_home) {
      chosen = request.saved_home;
      source = orchestrator::RemoteHomeSource::host_config;
    }
  }
  if (!chosen) chosen = KEL_TRY(orchestrator::resolveRemoteHomeByName(host, std::nullopt)).path;
  auto selector = HomeSelector::init(*chosen);
  if (!selector) {
    reportInvalidHome(host, *chosen, source, request.refusal_out);
    return fail(Error::InvalidRemoteHome);
  }
  r.selected = KEL_TRY(select(source_home, host, local, selector->text, r.deadline));
  r.remote_home = selector->text;
  if (!local && r.selected) {
    if (const auto* a = available(r.selected->snapshot); a && a->selected) {
      r.remote_home = a->selected->record.transport.target().home;
    }
  }
  r.remote_home_source = source;
  return r;
}

Result<Start> resolveStart(std::string_view source_home, const ssh_endpoint::Endpoint& endpoint,
                           const HomeRequest& request) {
  const std::string_view host = endpoint.dial;
  Start start{KEL_TRY(resolve(source_home, host, request)), {}, ssh_endpoint::OwnedEndpoint::init(endpoint)};
  const Resolved& r = start.target;
  const bool local = transport_config::isLocalTarget(host);
  if (!local && r.selected) {
    // An enrolled target's recorded home is used as it stands: an absolute
    // path every remote command can write bare, and on a host that is this
    // machine never the account's own home.
    const auto* a = available(r.selected->snapshot);
    const std::string recorded = a && a->selected ? a->selected->record.transport.target().home : std::string();
    bool ok = recorded.starts_with("/") && agent_path::isSafeHome(recorded, false) && recorded.size() <= kEnrolledHomeMax;
    bool self = false;
    if (ok) {
      auto named = orchestrator::resolveRemoteHomeByName(host, std::nullopt);
      if (!named && named.error() != Error::InvalidRemoteHome) return fail(named.error());
      self = named && named->self_targeting;
      if (auto account = account_home::lookupUid(::getuid()); self && account && recorded == *account + "/.kel")
        ok = false;
    }
    if (!ok) {
      reportInvalidHome(host, recorded, r.remote_home_source, request.refusal_out);
      return fail(Error::InvalidRemoteHome);
    }
    start.remote_home = orchestrator::ResolvedRemoteHome{recorded, self};
    return start;
  }
  auto named = orchestrator::resolveRemoteHomeByName(host, r.remote_home);
  if (!named) {
    if (named.error() == Error::InvalidRemoteHome) reportInvalidHome(host, r.remote_home, r.remote_home_source, request.refusal_out);
    return fail(named.error());
  }
  start.remote_home = std::move(*named);
  return start;
}

Start::Resume Start::up() const {
  const auto failedResume = [](const Step& step) {
    command::fatal("home signer resume failed: " + step.failure.text);
  };
  const auto unknownResume = [](Error e) {
    command::fatal("home signer resume unknown: " + Failure::init(errorName(e)).text);
  };
  if (!target.selected) return Resume::unchanged;
  const lc::Available* a = available(target.selected->snapshot);
  if (!a || !a->enabled || !a->selected) return Resume::unchanged;
  const cfg::Entry& entry = a->selected->record;
  if (entry.excluded || entry.lifecycle == cfg::Lifecycle::active) return Resume::unchanged;
  const std::uint8_t slot = target.selected->slot;
  std::uint64_t revision = a->revision;
  if (entry.lifecycle == cfg::Lifecycle::suspended) {
    auto retired = apply(target.source_home, slot, revision, Action::retire, target.deadline);
    if (!retired) unknownResume(retired.error());
    if (retired->step.kind != Step::Kind::complete) failedResume(retired->step);
    revision = retired->revision;
  }
  auto resumed = apply(target.source_home, slot, revision, Action::up, target.deadline);
  if (!resumed) unknownResume(resumed.error());
  if (resumed->step.kind != Step::Kind::complete) failedResume(resumed->step);
  std::fputs("Home signer suspension cleared; reconnecting.\n", stdout);
  std::fflush(stdout);
  return Resume::resumed;
}

Result<Applied> apply(std::string_view source_home, std::uint8_t slot, std::uint64_t revision, Action action,
                      std::int64_t deadline) {
  std::random_device random;
  const std::uint64_t id = (static_cast<std::uint64_t>(random()) << 32) | random();
  const lc::TargetIntent intent{revision, slot};
  lc::Request request{1, id, lc::Inspect{}};
  switch (action) {
    case Action::suspend_signer: request.command = lc::Suspend{intent}; break;
    case Action::retire: request.command = lc::Retire{intent}; break;
    case Action::up: request.command = lc::Up{intent}; break;
  }
  lc::Reply reply = KEL_TRY(lc::call(source_home, request, KEL_TRY(remaining(deadline))));
  for (;;) {
    const lc::Available* a = available(reply);
    if (!a) return fail(Error::HomeSourceUnavailable);
    if (std::holds_alternative<lc::Changed>(reply.outcome) || std::holds_alternative<lc::Unchanged>(reply.outcome)) {
      return Applied{a->revision, Step{Step::Kind::complete, {}}};
    }
    if (auto e = outcomeError(reply.outcome)) return Applied{a->revision, failedStep(Step::Kind::failed, *e)};
    // Pending: look again, and send a suspension or retirement again, until
    // it is done, the configuration moves or the deadline passes.
    for (;;) {
      io_ctx::sleepMs(kPollMs);
      lc::Reply seen = KEL_TRY(inspect(source_home, slot, deadline));
      const lc::Available* s = available(seen);
      if (!s) return fail(Error::HomeSourceUnavailable);
      if (!s->selected) return fail(Error::EnrollmentAbsent);
      if (action == Action::up && s->selected->record.lifecycle == cfg::Lifecycle::active) {
        return Applied{s->revision, Step{Step::Kind::complete, {}}};
      }
      if (s->revision != revision) return fail(Error::EnrollmentRevisionConflict);
      if (action == Action::up) {
        if (const auto* active = std::get_if<lc::RuntimeActive>(&s->runtime);
            active && active->target && active->target->phase == lc::Phase::held) {
          const std::string name =
              active->target->error_name ? *active->target->error_name : std::string(errorName(Error::SourceResumeFailed));
          return Applied{s->revision, failedStep(Step::Kind::failed, name)};
        }
        continue;
      }
      break;
    }
    reply = KEL_TRY(lc::call(source_home, request, KEL_TRY(remaining(deadline))));
  }
}

#if defined(KEL_TEST_SEAMS)
namespace {

// Tests change the configuration between the selection and the suspension:
// the named file is created and the suspension waits until it is gone (at
// most 10 s).
void pauseAfterSelection() {
  const auto named = env_vars::getTestSeam(env_vars::TestSeam::home_agent_down_pause);
  if (!named || named->empty()) return;
  const std::string path(*named);
  if (const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
  const std::int64_t end = io_ctx::systemClock().monotonicMs() + 10000;
  while (io_ctx::systemClock().monotonicMs() < end && ::access(path.c_str(), F_OK) == 0) io_ctx::sleepMs(10);
}

}  // namespace
#endif

Down Resolved::down() const {
  if (!selected) return Down{};
#if defined(KEL_TEST_SEAMS)
  pauseAfterSelection();
#endif
  const auto* a = available(selected->snapshot);
  const std::uint64_t revision = a ? a->revision : 0;
  auto suspended = apply(source_home, selected->slot, revision, Action::suspend_signer, deadline);
  if (!suspended) return Down::unresolved(suspended.error());
  if (suspended->step.kind != Step::Kind::complete) return Down{suspended->step, Step{Step::Kind::not_attempted, {}}};
  auto retired = apply(source_home, selected->slot, suspended->revision, Action::retire, deadline);
  if (!retired) return Down{suspended->step, failedStep(Step::Kind::unknown, errorName(retired.error()))};
  return Down{suspended->step, retired->step};
}

std::string stepLine(std::string_view label, const Step& step) {
  std::string line(label);
  switch (step.kind) {
    case Step::Kind::not_applicable: return line + ": not enrolled.";
    case Step::Kind::not_attempted: return line + ": not attempted.";
    case Step::Kind::complete: return line + ": complete.";
    case Step::Kind::failed: return line + ": failed (" + step.failure.text + ").";
    case Step::Kind::unknown: return line + ": unknown (" + step.failure.text + ").";
  }
  return line;
}

}  // namespace kel::home_agent_host
