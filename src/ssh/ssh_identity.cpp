// The pool's view of a destination's configuration: `ssh -G` runs within a
// step deadline, the per-destination snapshot, the user's ConnectTimeout,
// connection identities and the control socket paths and records named
// after them.
#include <climits>
#include <mutex>

#include <fmt/format.h>

#include "base/env_vars.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/observability.h"
#include "base/text_sanitize.h"
#include "ssh/ssh_pool.h"
#include "ssh/ssh_target.h"

namespace kel::ssh {
namespace {

constexpr auto log = kel::log::scoped("ssh_pool");
// Both limits bound the ProxyJump walk of hashResolvedConnection: depth counts along one chain of
// hops, nodes count over the whole walk. The destination itself is depth 0 and the first node, so
// depths 0 to 7 pass.
constexpr std::size_t kMaxDepth = 8;
constexpr std::uint8_t kMaxNodes = 64;

std::string forLog(std::string_view word) { return text_sanitize::escapeControlsForLog(word); }

}  // namespace

// The nearer of an 8 second cap and the pool's operation deadline, with the kind telling which one
// it was so that a timeout can be reported as the right error. With 5 s left for the operation the
// result is that deadline, kind operation; with 20 s left it is the cap; a tie goes to the
// operation. A requested cancel yields a deadline of now, so the step that uses it has already
// expired.
StepDeadline Pool::stepDeadline() const {
  auto now = io_ctx::MonotonicMs::now();
  if (cancelRequested()) return {StepDeadline::Kind::operation, now};
  auto cap = now.plus(8000);
  if (operation_deadline && cap >= *operation_deadline) return {StepDeadline::Kind::operation, *operation_deadline};
  return {StepDeadline::Kind::cap, cap};
}

// Runs `ssh -G` once and returns its stdout. The image is checked on each path after the query is
// built, before any other error is reported: if the executable changed, that is the answer the
// caller gets, not the timeout or failure it may have caused.
Result<std::string> Pool::resolveConfigAlloc(std::string_view destination, const ssh_executable::Binding& binding,
                                             const SelectedAgent& selected, StepDeadline deadline) {
  ssh_target::ConfigQuery q;
  q.executable = binding.image;
  q.alias = std::string(destination);
  q.config_path = ssh_config;
  q.agent_env = selected.agentEnv();
  q.caller_env = KEL_TRY(childCallerEnv());
  q.agent_posture = selected.posture();
  auto cmd = ssh_target::resolveCommandAlloc(q);
  if (!cmd) {
    KEL_TRY_VOID(binding.image.check());
    return fail(cmd.error());
  }
  // Worked out once so that the two exits below, taken before a child is started, report the same
  // error.
  const Error expired = deadline.timeout(Error::ProbeDeadline);
  auto now = io_ctx::MonotonicMs::now();
  if (now.reached(deadline.at)) {
    KEL_TRY_VOID(binding.image.check());
    return fail(expired);
  }
  std::int64_t left = now.msUntil(deadline.at);
  std::uint32_t budget = static_cast<std::uint32_t>(std::min<std::int64_t>(left, UINT32_MAX));
  std::uint32_t grace = std::min<std::uint32_t>(budget, 250);
  // Here the run and its grace together have to fit in the time left: 8000 ms becomes 7750 plus
  // 250. With 250 ms or less the grace takes everything, and the step counts as expired without
  // starting ssh.
  if (decline_cold_wake) {
    budget -= grace;
    if (budget == 0) {
      KEL_TRY_VOID(binding.image.check());
      return fail(expired);
    }
  }
  auto run = runBoundedChildDetailed(cmd->argv, cmd->caller_env, budget, grace, nullptr,
                                     decline_cold_wake ? ChildScope::group : ChildScope::child, 65536);
  // A run of a file that changed under it says nothing about the pinned one.
  KEL_TRY_VOID(binding.image.check());
  // The runner says ProbeDeadline whichever limit ran out. When the limit was the operation's own,
  // it becomes AdmissionDeadline, so callers can tell a spent operation from one slow probe.
  if (!run) {
    if (run.error() == Error::ProbeDeadline && deadline.kind == StepDeadline::Kind::operation) {
      return fail(Error::AdmissionDeadline);
    }
    return fail(run.error());
  }
  // Output counts only after a normal exit with status 0; a child ended by a signal may have
  // printed part of a configuration.
  if (run->term.kind != Term::Kind::exited || run->term.value != 0) return fail(Error::ResolveFailed);
  return std::move(run->stdout_bytes);
}

// Returns the stored configuration text of a destination, or runs ssh and stores it. The key is
// the destination alone, so a hit ignores the binding, the agent and the deadline. The flag in the
// result is true only when this call's own run supplied the text.
Result<ConfigSnapshot> Pool::configSnapshotAlloc(std::string_view destination,
                                                 const ssh_executable::Binding& binding,
                                                 const SelectedAgent& selected, StepDeadline deadline) {
  {
    std::lock_guard l(snapshots_mutex_);
    if (auto it = config_snapshots_.find(destination); it != config_snapshots_.end()) {
      return ConfigSnapshot{it->second, false};
    }
  }
  auto text = KEL_TRY(resolveConfigAlloc(destination, binding, selected, deadline));
  std::lock_guard l(snapshots_mutex_);
  // The mutex was free while ssh ran, so another thread may have stored its text meanwhile. The
  // first text stored wins and this one is dropped, which gives all callers the same
  // configuration.
  if (auto it = config_snapshots_.find(destination); it != config_snapshots_.end()) {
    return ConfigSnapshot{it->second, false};
  }
  // A full map is no error: the text is still returned, and the next call for this destination
  // runs ssh again.
  if (config_snapshots_.size() < kPoolMapMax) config_snapshots_.emplace(std::string(destination), text);
  return ConfigSnapshot{std::move(text), true};
}

// Each failure on the way ends as nullopt, so that connectTimeoutSec can always produce a value; a
// configuration without a timeout and a failed lookup look alike to the caller.
std::optional<std::uint32_t> Pool::userConnectTimeoutSec(std::string_view destination) {
  auto binding = creatorFor(destination);
  if (!binding) return std::nullopt;
  auto selected = selectedAgent();
  if (!selected) return std::nullopt;
  auto snap = configSnapshotAlloc(destination, *binding, *selected, stepDeadline());
  if (!snap) {
    log.warn("ssh -G failed host={} err={}; using Kel's ConnectTimeout", forLog(destination),
             errorName(snap.error()));
    return std::nullopt;
  }
  return ssh_target::parseConnectTimeoutSec(snap->config);
}

std::uint32_t Pool::connectTimeoutSec(std::string_view destination, std::uint32_t kel_s) {
  return ssh_budgets::honorUserConnectTimeout(kel_s, userConnectTimeoutSec(destination));
}

// Builds a report comparing the agent the master will use with the one an attach forwards. Only a
// failing agent selection fails the call; trouble with ssh shows up as "unresolved" in the text.
Result<std::string> Pool::describeAgentAlloc(std::string_view destination) {
  auto agent = KEL_TRY(selectedAgent());
  std::optional<std::string> inherited;
  switch (agent.env) {
    // What SSH_AUTH_SOCK will hold for the child, if anything. An empty variable counts as unset,
    // as it does in hashConnection.
    case ssh_command::AgentEnv::Kind::set: inherited = agent.socket; break;
    case ssh_command::AgentEnv::Kind::remove: break;
    case ssh_command::AgentEnv::Kind::inherit:
      if (auto v = env_vars::get(env_vars::Var::SSH_AUTH_SOCK); v && !v->empty()) inherited = std::string(*v);
      break;
  }
  // The master's IdentityAgent as ssh resolves it; "unresolved" unless
  // every step works.
  auto resolveSetting = [&]() -> std::optional<std::string> {
    auto binding = creatorFor(destination);
    if (!binding) return std::nullopt;
    ssh_target::ConfigQuery q;
    q.executable = binding->image;
    q.alias = std::string(destination);
    q.config_path = ssh_config;
    q.agent_env = agent.agentEnv();
    if (served_client || caller_path) q.caller_env = ssh_command::CallerEnv::forClient(ssh_config, caller_path);
    q.agent_posture = agent.posture();
    auto cmd = ssh_target::resolveCommandAlloc(q);
    if (!cmd) return std::nullopt;
    // This run goes straight to ssh and neither reads nor fills the snapshots, so the report shows
    // the configuration as it is now.
    auto deadline = operationDeadline(8000);
    auto now = io_ctx::MonotonicMs::now();
    if (now.reached(deadline)) return std::nullopt;
    std::uint32_t budget = static_cast<std::uint32_t>(std::min<std::int64_t>(now.msUntil(deadline), UINT32_MAX));
    std::uint32_t grace = std::min<std::uint32_t>(budget, 250);
    if (decline_cold_wake) budget -= grace;
    if (budget == 0) return std::nullopt;
    auto run = runBoundedChildDetailed(cmd->argv, cmd->caller_env, budget, grace, nullptr,
                                       decline_cold_wake ? ChildScope::group : ChildScope::child, 65536);
    if (!run || run->term.kind != Term::Kind::exited || run->term.value != 0) return std::nullopt;
    auto target = ssh_target::parseSshG(run->stdout_bytes);
    if (!target) return std::nullopt;
    // No IdentityAgent in the output means ssh follows its environment, which the code below
    // treats like an explicit SSH_AUTH_SOCK.
    return target->identity_agent.value_or("default");
  };
  const auto setting = resolveSetting();
  const bool follows_env = setting && (*setting == "SSH_AUTH_SOCK" || *setting == "default");
  // With the setting "default" and an inherited /tmp/a.sock the master uses /tmp/a.sock, and with
  // nothing inherited "none". Other settings, a path or "none", stand as they are.
  const std::string master = follows_env ? inherited.value_or("none") : setting.value_or("unresolved");
  const std::string forwarding = agent.disabled || !inherited ? std::string("none") : *inherited;
  std::string out = "agent_selected=" + std::string(agentSelectSourceName(agent.source));
  if (agent.reason) out += " reason=" + std::string(*agent.reason);
  if (agent.socket) out += " path=" + forLog(*agent.socket);
  out += "\nmaster_identity_agent=" + (setting ? forLog(*setting) : std::string("unresolved"));
  if (follows_env) out += " effective=" + forLog(master);
  out += "\nattach_forwarding=" + forLog(forwarding) + "\n";
  // An unresolved setting can't be compared, so it gives no mismatch line. The comparison is by
  // text: two paths to one socket count as different.
  if (setting && master != forwarding) {
    out += "agent_mismatch: selected " + forLog(forwarding) + "; master uses IdentityAgent=" + forLog(master) + "\n";
  }
  return out;
}

// ---- identities -------------------------------------------------------------------

void Pool::identityHasher(sha256::Hasher& h, std::string_view destination, const SelectedAgent& selected) const {
  // The opening part of a connection identity. The tag keeps home and plain identities apart, and
  // the lengths given for the tags and for "never" include the closing NUL. Changing a byte, a
  // length or the order here changes the digests, and with them the socket paths under which
  // running masters are found.
  if (home_target) {
    h.update("kel-ssh-destination-home-2", 27);
    hashField(h, home_target->account);
    hashField(h, home_target->home);
    hashField(h, selected.socket.value_or(std::string{}));
    h.update("forward_agent=never", 20);
  } else {
    h.update("kel-ssh-destination-2", 22);
  }
  h.update(destination.data(), destination.size());
  // Ends the destination. Without the NUL, host "a" with forwarding would feed the same bytes as a
  // host named "aforward_agent=yes" without it.
  h.update("\0", 1);
  // A forwarding master is never the plain one; a plain identity keeps the
  // digest it always had.
  if (forwards_agent && !home_target) h.update("forward_agent=yes", 17);
  if (identity_salt) {
    h.update("private_home=", 13);
    hashField(h, *identity_salt);
  }
}

// Feeds the hasher the configuration of the destination and then, depth first, of its ProxyJump
// hops, so an edit that alters the resolved settings of any of them gives a new identity. The
// result speaks for this destination only: true if its text came from a run made by this call; the
// hops' results are dropped.
Result<bool> Pool::hashResolvedConnection(std::string_view destination, const SelectedAgent& selected,
                                          const ssh_executable::Binding& binding, sha256::Hasher& hasher,
                                          std::uint8_t depth, std::uint8_t& nodes, StepDeadline deadline,
                                          ConfigSource source) {
  // A ProxyJump that leads back to itself ends here as ResolveFailed instead of recursing without
  // end.
  if (depth >= kMaxDepth || nodes >= kMaxNodes) return fail(Error::ResolveFailed);
  ++nodes;
  KEL_TRY_VOID(binding.image.check());
  // One deadline covers the whole walk; a hop gets what the earlier ones left over.
  if (io_ctx::MonotonicMs::now().reached(deadline.at)) return fail(deadline.timeout(Error::ResolveFailed));
  std::string text;
  bool resolved = false;
  // Keeps the errors that concern the executable, the operation or memory and folds the rest,
  // ProbeDeadline included, into ResolveFailed.
  auto narrow = [](Error e) {
    switch (e) {
      case Error::SshExecutableUnavailable:
      case Error::SshExecutableChanged:
      case Error::AdmissionDeadline:
      case Error::OutOfMemory: return e;
      default: return Error::ResolveFailed;
    }
  };
  if (source == ConfigSource::fresh) {
    auto r = resolveConfigAlloc(destination, binding, selected, deadline);
    if (!r) return fail(narrow(r.error()));
    text = std::move(*r);
    resolved = true;
  } else {
    auto r = configSnapshotAlloc(destination, binding, selected, deadline);
    if (!r) return fail(narrow(r.error()));
    text = std::move(r->config);
    resolved = r->resolved;
  }
  auto target = ssh_target::parseSshG(text);
  if (!target) return fail(Error::ResolveFailed);
  if (home_target) {
    // Only the destination itself has to match the recorded account, for example
    // ["dev","build",22]; hops are other hosts. The text has to be spelled exactly like
    // endpointIdentity's, since the two are compared as strings.
    if (depth == 0) {
      std::string account = "[";
      log::writeJsonString(account, target->user);
      account += ",";
      log::writeJsonString(account, target->hostname);
      account += fmt::format(",{}]", target->port);
      if (account != home_target->account) return fail(Error::HomeAccountChanged);
    }
    // Checked at each depth: a hop whose configuration names a different agent is refused as well.
    // A host without an IdentityAgent passes.
    if (target->identity_agent) {
      if (!selected.socket) return fail(Error::ResolveFailed);
      bool matches = KEL_TRY(homeIdentityAgentMatches(*target->identity_agent, *selected.socket));
      if (!matches) return fail(Error::HomeAgentConflict);
    }
  }
  if (selected.disabled && (target->proxy_jump || target->proxy_command)) {
    log.warn("KEL_AGENT=none refuses ProxyJump/ProxyCommand host={}; agent overrides do not propagate to proxy "
             "processes",
             forLog(destination));
    return fail(Error::AgentProxyUnsupported);
  }
  // The NUL separates one host's text from the next, and the walk's order counts: jumps "a,b" and
  // "b,a" give different digests.
  hasher.update(text.data(), text.size());
  hasher.update("\0", 1);
  if (!selected.disabled && target->proxy_jump) {
    std::string_view jumps = *target->proxy_jump;
    for (std::size_t i = 0;;) {
      auto j = jumps.find(',', i);
      std::string_view piece = jumps.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
      std::string hop = piece.size() >= 6 && piece.starts_with("ssh://") ? std::string(piece)
                                                                          : "ssh://" + std::string(piece);
      KEL_TRY_VOID(hashResolvedConnection(hop, selected, binding, hasher, static_cast<std::uint8_t>(depth + 1),
                                          nodes, deadline, ConfigSource::fresh));
      if (j == std::string_view::npos) break;
      i = j + 1;
    }
  }
  return resolved;
}

// Narrows creatorFor's errors to those a caller can act on; anything else becomes ResolveFailed.
Result<ssh_executable::Binding> Pool::resolveCreator(std::string_view destination) {
  auto b = creatorFor(destination);
  if (b) return b;
  switch (b.error()) {
    case Error::SshExecutableNotFound:
    case Error::SshExecutableUnavailable:
    case Error::SshExecutableChanged:
    case Error::OwnerUnsupported:
    case Error::AdmissionDeadline:
    case Error::OutOfMemory: return fail(b.error());
    default: return fail(Error::ResolveFailed);
  }
}

// The digest takes three parts in a fixed order: identityHasher's opening, the configuration texts
// of the walk, and the agent environment. A single step deadline is taken for all the ssh runs
// together.
Result<IdentityLookup> Pool::hashConnection(std::string_view destination, const SelectedAgent& selected,
                                            ConfigSource source) {
  auto binding = KEL_TRY(resolveCreator(destination));
  sha256::Hasher h;
  identityHasher(h, destination, selected);
  auto deadline = stepDeadline();
  std::uint8_t nodes = 0;
  bool resolved = KEL_TRY(hashResolvedConnection(destination, selected, binding, h, 0, nodes, deadline, source));
  if (selected.disabled) h.update("KEL_AGENT=none", 15);
  switch (selected.env) {
    case ssh_command::AgentEnv::Kind::inherit:
      // An inherited socket and a set one add the same bytes when the path is the same. An unset
      // variable adds nothing, whereas a removed one adds its own marker.
      if (auto v = env_vars::get(env_vars::Var::SSH_AUTH_SOCK); v && !v->empty()) h.update(v->data(), v->size());
      break;
    case ssh_command::AgentEnv::Kind::set:
      if (selected.socket) h.update(selected.socket->data(), selected.socket->size());
      break;
    case ssh_command::AgentEnv::Kind::remove: h.update("SSH_AUTH_SOCK removed", 22); break;
  }
  return IdentityLookup{h.finish(), resolved};
}

// Unlike the snapshots, identities_mutex_ stays held while ssh runs: a destination is hashed once,
// and lookups of others wait meanwhile. Snapshots_mutex_ is taken inside it, so code holding that
// one must not call here. A failure isn't stored, and the next call tries again.
Result<IdentityLookup> Pool::lookupConnectionIdentity(std::string_view destination) {
  auto selected = KEL_TRY(selectedAgent());
  std::lock_guard l(identities_mutex_);
  if (auto it = connection_identities_.find(destination); it != connection_identities_.end()) {
    return IdentityLookup{it->second, false};
  }
  if (connection_identities_.size() >= kPoolMapMax) return fail(Error::TooManyHosts);
  auto found = KEL_TRY(hashConnection(destination, selected, ConfigSource::snapshot));
  connection_identities_.emplace(std::string(destination), found.digest);
  return found;
}

// Sets the identity without running ssh, replacing one already stored; a full map refuses only a
// new destination. Control_sockets_ is left alone, so a record controlSocketFor made earlier keeps
// its digest.
Result<void> Pool::pinDestination(std::string_view destination, const Digest& digest) {
  std::lock_guard l(identities_mutex_);
  if (auto it = connection_identities_.find(destination); it != connection_identities_.end()) {
    it->second = digest;
    return {};
  }
  if (connection_identities_.size() >= kPoolMapMax) return fail(Error::TooManyHosts);
  connection_identities_.emplace(std::string(destination), digest);
  return {};
}

// The snapshots were read through the previous configuration file and would hide the new one.
// Identities already looked up or pinned stay.
void Pool::useSshConfig(std::optional<std::string> config) {
  ssh_config = std::move(config);
  std::lock_guard l(snapshots_mutex_);
  config_snapshots_.clear();
}

Result<Digest> Pool::connectionIdentity(std::string_view destination) {
  auto found = KEL_TRY(lookupConnectionIdentity(destination));
  return found.digest;
}

// The name is the first 8 digest bytes as 16 lowercase hex digits plus ".sock", so it adds 21
// characters to the directory and its slash. The length is checked here because a Unix socket
// address holds only a short path.
Result<std::string> Pool::controlSocketPathForDigest(const Digest& digest) {
  const std::string& base = socket_home ? *socket_home : kel_home_;
  std::string path = masterDirectory() + "/";
  hex::appendLower(path, digest.data(), 8);
  path += ".sock";
  if (path.size() > kControlPathMax) return fail(Error::BufferTooSmall);
  if (auto refusal = controlPathBudgetRefusal(base.size(), path.size())) {
    recordFailure(*refusal, FailureKind::socket_path_too_long);
    log.warn("{}", *refusal);
    return fail(Error::SocketPathTooLong);
  }
  return path;
}

Result<std::string> Pool::controlSocketPath(std::string_view destination) {
  auto found = KEL_TRY(lookupConnectionIdentity(destination));
  return controlSocketPathForDigest(found.digest);
}

// Returns the pool's own record, made on first use; the caller must not delete it. Path and digest
// come before sockets_mutex_ is taken, so an ssh run for them doesn't block the socket map.
Result<ControlSocket*> Pool::controlSocketFor(std::string_view destination) {
  auto path = KEL_TRY(controlSocketPath(destination));
  auto digest = KEL_TRY(connectionIdentity(destination));
  std::lock_guard l(sockets_mutex_);
  if (auto it = control_sockets_.find(destination); it != control_sockets_.end()) return it->second.get();
  if (control_sockets_.size() >= kPoolMapMax) return fail(Error::TooManyHosts);
  auto socket = KEL_TRY(ControlSocket::mint(path, digest));
  // The record enters the map only after this succeeds, so a failure leaves nothing behind and a
  // later call starts over.
  auto binding = KEL_TRY(resolveCreator(destination));
  socket.creator = std::move(binding);
  // Held by pointer so that the address handed out stays valid when the map moves its entries.
  auto record = std::make_unique<ControlSocket>(std::move(socket));
  ControlSocket* out = record.get();
  control_sockets_.emplace(std::string(destination), std::move(record));
  return out;
}

}  // namespace kel::ssh
