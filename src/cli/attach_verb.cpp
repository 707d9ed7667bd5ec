// `kel attach` (declared in cli/attach_verb.h): the row's run routes the
// target, and the attach entry of the local road: before the driver runs, the attach
// links the user's upstream SSH agent into the process environment (an SSH
// client pool selects and probes it, and its decision sets or clears
// SSH_AUTH_SOCK, which the attach then declares to the session host), a
// local attach that may create a shell binds the terminal type a shell born
// here prefers, and an attach that may create a shell without naming a
// directory gets the project root configured for this machine as its
// fallback directory. Client process, main thread, before any other thread
// of the attach exists.
#include <stdlib.h>

#include "agent/agent_socket.h"
#include "agent/agent_route.h"
#include "base/config.h"
#include "base/env_vars.h"
#include "base/io_ctx.h"
#include "cli/attach_verb.h"
#include "cli/cli_verbs.h"
#include "cli/remote_runner.h"
#include "cli/command.h"
#include "cli/io_bridge.h"
#include "cli/refusal_record.h"
#include "daemon/release_token.h"
#include "session_host/term_runtime.h"
#include "ssh/host_config.h"
#include "ssh/ssh_pool.h"

namespace kel::attach_verb {

using std::string_view;
using cli_verbs::HandleTarget;
using cli_verbs::HostRoute;
using cli_verbs::HostTable;
using remote_runner::RemoteHandle;
using cli_verbs::VerbTarget;
using cli_verbs::loadHostTable;
using cli_verbs::RegistryFault;
using cli_verbs::routedHere;

void runAttach(string_view home, const command::AttachRequest& request, VerbTarget& verb_target) {
  // A detached start that runs this attach hears the refusal it says
  // itself on a pipe of its own, taken before anything else is started.
  refusal_record::adopt();
  command::AttachRequest r = request;
  if (r.handle && r.handle->empty()) command::fatal("missing shell handle. Usage: kel attach <handle>");
  AttachToken token(r);
  token.read(home);
  if (r.handle) {
    const HandleTarget& target = verb_target.routed(home);
    if (target.remote) runRemoteAttach(home, RemoteHandle{*target.remote, target.local, remote_runner::typedTarget(target, r.expect_backing)}, r, token.resolved);
    routedHere(r.handle, r.reference);
    if (r.agent_choice) answerAgentChoice(home, *r.handle);
    token.routeLocal(*r.handle);
  }
  std::optional<HostTable> defaults;
  bindBirthTermPreferences(home, r, defaults);
  attachHere(home, r, defaults, token.release());
}

namespace {

using std::string;
using std::string_view;

// The project root of the first configured route that dials this machine;
// else the configuration file's entries for this machine's names.
// The attach's host table, read on first use: both defaults come from it.
const HostTable& defaultsTable(string_view home, std::optional<HostTable>& defaults) {
  // Only defaults are looked up: an unreadable registry is left out.
  if (!defaults) defaults = loadHostTable(home, RegistryFault::skip);
  return *defaults;
}

std::optional<string> localProjectRoot(const HostTable& table) {
  for (const auto& r : table.registryRoutes()) {
    if (!host_config::isLocalName(r.target.dial())) continue;
    // A route with one client-registry row takes that row's root first.
    if (r.sessions.size() == 1 && r.sessions[0]) return r.sessions[0];
    return r.target.project_root;
  }
  if (!table.file) return std::nullopt;
  for (string_view key : {"local", "localhost", "127.0.0.1", "::1"}) {
    auto it = table.file->hosts.find(key);
    if (it == table.file->hosts.end()) continue;
    string_view dial = it->second.ssh ? string_view(*it->second.ssh) : key;
    if (host_config::isLocalName(dial) && it->second.project_root) return it->second.project_root;
  }
  return std::nullopt;
}

void linkUpstreamAgent(string_view home, const command::AttachRequest& r) {
  if (r.local_only || io_bridge::env(env_vars::Var::SSH_CONNECTION)) return;
  auto upstream = agent_socket::attachUpstream();
  if (!upstream || upstream->empty()) return;
  auto failed = [](std::string_view why) { command::fatal("local agent selection failed: " + string(why)); };
  // The pool reads KEL_SSH_CONFIG and its budgets from the environment.
  ssh::Pool pool(ssh::PoolRole::client, string(home));
  pool.agent_selection.resolver = &agent_route::inheritedFor;
  if (auto selected = pool.ensureAgentSelected(); !selected) failed(errorName(selected.error()));
  auto agent = pool.selectedAgent();
  if (!agent) failed(errorName(agent.error()));
  if (!agent->probed) return;
  const string name(env_vars::name(env_vars::Var::SSH_AUTH_SOCK));
  std::optional<string> value;
  switch (agent->env) {
    case ssh_command::AgentEnv::Kind::set:
      if (agent->socket) value = *agent->socket;
      break;
    case ssh_command::AgentEnv::Kind::remove: value = string(); break;
    case ssh_command::AgentEnv::Kind::inherit:
      if (agent->local_declares_none) value = string();
      break;
  }
  if (value && ::setenv(name.c_str(), value->c_str(), 1) != 0) failed("AgentEnvironmentFailed");
}

constexpr string_view kBirthTermDefault = "xterm-devivad";
constexpr std::size_t kEnvValueMax = 4095;

void setOrFatal(env_vars::Var var, string_view value, string_view failure) {
  if (::setenv(string(env_vars::name(var)).c_str(), string(value).c_str(), 1) != 0) command::fatal(string(failure));
}

}  // namespace

string localBirthPreference(const HostTable& table) {
  if (!table.file) return string(kBirthTermDefault);
  auto fileTerm = [&](string_view alias) -> std::optional<string> {
    auto it = table.file->hosts.find(alias);
    if (it == table.file->hosts.end() || !it->second.term) return std::nullopt;
    return it->second.term;
  };
  for (std::size_t i = 0; i < table.registered; ++i) {
    const HostRoute& e = table.routes[i];
    if (!host_config::isLocalName(e.target.dial())) continue;
    if (e.target.term) return *e.target.term;
    if (!e.target.name.empty()) {
      if (auto t = fileTerm(e.target.name)) return *t;
    }
    return string(kBirthTermDefault);
  }
  return fileTerm("local").value_or(string(kBirthTermDefault));
}

void bindBirthTermPreferences(string_view home, const command::AttachRequest& r, std::optional<HostTable>& defaults) {
  if (r.local_only || io_bridge::env(env_vars::Var::KEL_TERM_PREFERENCE)) return;
  if (!r.create_cmd.empty()) {
    std::optional<std::vector<string>> command(std::in_place, r.create_cmd.begin(), r.create_cmd.end());
    if (term_runtime::frozenTerm(command)) return;
  }
  string pref = localBirthPreference(defaultsTable(home, defaults));
  if (pref.size() > kEnvValueMax) command::fatal("configured TERM is too long");
  setOrFatal(env_vars::Var::KEL_TERM_PREFERENCE, pref, "cannot bind TERM preference");
  string dir;
  if (auto bundle = io_bridge::env(env_vars::Var::KEL_BUNDLE_TERMINFO)) {
    if (bundle->size() > kEnvValueMax) command::fatal("bundle database path is too long");
    dir = string(*bundle);
  } else {
    dir = string(io_bridge::env(env_vars::Var::HOME).value_or("")) + "/.terminfo";
    if (dir.size() > kEnvValueMax) command::fatal("account database path is too long");
  }
  string_view dirs[] = {env_vars::name(env_vars::Var::TERMINFO_DIRS)};
  if (!io_ctx::dropEnvironNames(dirs)) command::fatal("out of memory");
  setOrFatal(env_vars::Var::TERMINFO, dir, "cannot bind terminal database");
}

AttachToken::AttachToken(const command::AttachRequest& r) : local_only(r.local_only) {
  using K = command::ReleaseTokenSource::Kind;
  if (r.release_token.kind == K::fd) {
    request.source.kind = release_token::Source::Kind::fd;
    request.source.fd = r.release_token.fd;
  } else if (r.release_token.kind == K::file) {
    request.source.kind = release_token::Source::Kind::file;
    request.source.file = r.release_token.file;
  }
  request.handle = r.handle;
  request.expect_backing = r.expect_backing.backingId();
  if (r.replay_args) {
    replay.assign(r.replay_args->begin(), r.replay_args->end());
    request.replay_args = replay;
  }
  request.handle_index = r.handle_index;
  request.no_create = r.no_create;
}

void AttachToken::read(string_view home) {
  auto read = release_token::resolve(request, home);
  if (!read) {
    cli_verbs::fatalIfNamed("attach release token refused: ", read.error(), cli_verbs::relayedHere(local_only));
    command::fatalWithError("attach release token refused", name_refusal::dropPath(read.error()));
  }
  resolved = std::move(*read);
}

void AttachToken::routeLocal(string_view local_handle) {
  if (auto routed = resolved.routeLocal(request, local_handle); !routed) {
    command::fatalWithError("attach replay refused", routed.error());
  }
}

release_authority::ReleaseAuthority* AttachToken::release() {
  release_authority::ReleaseAuthority* held = resolved.authority;
  resolved.authority = nullptr;
  return held;
}

void attachHere(string_view home, command::AttachRequest r, std::optional<HostTable>& defaults,
                release_authority::ReleaseAuthority* token) {
  linkUpstreamAgent(home, r);
  std::optional<string> fallback;
  if (!r.fallback_cwd && r.release_token.kind == command::ReleaseTokenSource::Kind::none && !r.no_create &&
      r.expect_backing.kind == command::TargetExpectation::Kind::none && r.create_cmd.empty()) {
    fallback = localProjectRoot(defaultsTable(home, defaults));
    if (fallback) r.fallback_cwd = *fallback;
  }
  daemonAttach(home, r, token);
}

}  // namespace kel::attach_verb
