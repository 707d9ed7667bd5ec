// The declared environment of a shell minted by `up` or `new`: a fixed login
// baseline and the system's own KEL_* and DOD_* variables copied from the
// caller, the home, the terminfo source, the chosen agent socket, the zsh
// start-up wrapper, and what the user forwards with --env and --inherit.
// The caller's other variables never reach the shell.
#include <algorithm>

#include "agent/agent_socket.h"
#include "agent/agent_zdot.h"
#include "base/env_vars.h"
#include "cli/new_verb.h"
#include "cli/command.h"
#include "ssh/ssh_pool.h"

namespace kel::new_verb {
namespace {

constexpr std::string_view kBaseline[] = {"HOME", "USER",          "LOGNAME",   "SHELL", "TERM", "TERMINFO",
                                          "TERMINFO_DIRS", "COLORTERM", "TMPDIR", "PATH", "LANG", "LC_ALL"};
// The hand-off variables of one launch: never copied into a shell.
constexpr std::string_view kNeverCopied[] = {"KEL_TERM_PREFERENCE", "KEL_PREPARE_TERMINFO", "KEL_BUNDLE_TERMINFO",
                                             "KEL_TERM_STAGING", "KEL_PROGRAM_RESUME"};
// Names that belong to the pane they were issued to.
constexpr std::string_view kPaneOwned[] = {"OSC7577_TOKEN", "KEL_PROGRAM_RESUME"};

// The order matters: the names in kNeverCopied start with KEL_, so they must be turned away before
// the prefix test accepts them. LC_CTYPE passes by prefix, while EDITOR and SSH_AUTH_SOCK match
// nothing and are dropped.
bool copied(std::string_view name) {
  if (std::find(std::begin(kBaseline), std::end(kBaseline), name) != std::end(kBaseline)) return true;
  if (std::find(std::begin(kNeverCopied), std::end(kNeverCopied), name) != std::end(kNeverCopied)) return false;
  if (name.size() >= 3 && name.starts_with("LC_")) return true;
  return name.size() >= 4 && (name.starts_with("KEL_") || name.starts_with("DOD_"));
}

// Letters, digits and underscore in ASCII, with no leading digit: "A1" passes, "1A", "A-B" and the
// empty name do not.
bool shellName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace

std::variant<MintForward, std::string> checkMintEnvForward(const command::MintEnvForwards::Entry& entry) {
  MintForward f;
  if (entry.kind == command::MintEnvForwards::Kind::assign) {
    const auto eq = entry.arg.find('=');
    if (eq == std::string_view::npos || eq == 0) {
      return "--env takes NAME=VALUE, got '" + command::terminalSafe(entry.arg) + "'";
    }
    // The split is at the first "=", so "A=b=c" gives the name A and the value "b=c", and "A="
    // gives an empty value rather than none.
    f.name = std::string(entry.arg.substr(0, eq));
    f.value = std::string(entry.arg.substr(eq + 1));
  } else {
    f.name = std::string(entry.arg);
  }
  if (std::find(std::begin(kPaneOwned), std::end(kPaneOwned), f.name) != std::end(kPaneOwned)) {
    // The name equals one of the fixed entries here, so it can be printed without terminalSafe.
    return "'" + f.name + "' belongs to the pane it was issued to and cannot be forwarded";
  }
  if (!shellName(f.name)) return "'" + command::terminalSafe(f.name) + "' is not a variable name a shell can set";
  return f;
}

MintForward parseMintEnvForward(const command::MintEnvForwards::Entry& entry) {
  auto checked = checkMintEnvForward(entry);
  if (auto* refusal = std::get_if<std::string>(&checked)) command::fatal(*refusal);
  return std::get<MintForward>(std::move(checked));
}

// Builds the map in layers, each overwriting the one before: copied variables, computed values,
// then the user's forwards. A forwarded SSH_AUTH_SOCK thus replaces the chosen agent socket.
// Moving a step changes which value wins.
Result<io_ctx::EnvMap> buildMintMap(const io_ctx::EnvMap& source, const MintEnvOptions& options, std::string_view term) {
  io_ctx::EnvMap map;
  for (const auto& [name, value] : source) {
    if (copied(name)) map.emplace(name, value);
  }
  map["KEL_HOME"] = options.kel_home;
  switch (options.database) {
    case MintEnvOptions::Database::inherited: break;
    case MintEnvOptions::Database::account:
      // "/home/a" and "/home/a/" both give "/home/a/.terminfo". Without HOME the copied TERMINFO
      // is erased, so the caller's own database does not slip through.
      if (auto home = source.find("HOME"); home != source.end()) {
        std::string dir = home->second;
        if (!dir.ends_with('/')) dir += '/';
        map["TERMINFO"] = dir + ".terminfo";
      } else {
        map.erase("TERMINFO");
      }
      map.erase("TERMINFO_DIRS");
      break;
    case MintEnvOptions::Database::directory:
      map["TERMINFO"] = options.database_dir;
      map.erase("TERMINFO_DIRS");
      break;
  }
  if (options.ssh_auth_sock) map["SSH_AUTH_SOCK"] = *options.ssh_auth_sock;
  auto zdot = agent_zdot::zdotPath(options.kel_home);
  if (!zdot) return fail(zdot.error());
  map["ZDOTDIR"] = *zdot;
  for (const auto& f : options.forwards) {
    // A forward without a value takes the caller's; when the caller has none, the map is left as
    // it was.
    if (f.value) {
      map[f.name] = *f.value;
    } else if (auto it = source.find(f.name); it != source.end()) {
      map[f.name] = it->second;
    }
  }
  auto t = map.find("TERM");
  // Read after the forwards, so --env TERM=xterm also sets the preference to xterm. The term
  // argument serves only when the map has no TERM.
  map["KEL_TERM_PREFERENCE"] = t != map.end() ? t->second : std::string(term);
  return map;
}

// Works on a copy of this process's environment, with TERM replaced by the session's. A bad
// forward ends the process before any map is built.
MintEnvironment declaredMintEnv(orchestrator::SessionOrchestrator& orch, const command::MintEnvForwards& forwards) {
  auto copy = io_ctx::getEnvMap();
  if (!copy) command::fatal("failed to read this process's environment");
  std::vector<MintForward> parsed;
  for (std::size_t i = 0; i < forwards.len; ++i) parsed.push_back(parseMintEnvForward(forwards.entries[i]));
  (*copy)["TERM"] = orch.term;

  MintEnvOptions options;
  options.kel_home = orch.kel_home;
  // A missing pool or a failed selection is not fatal: no socket is set, and the shell has
  // SSH_AUTH_SOCK only if the user forwards it.
  auto agent = orch.ssh_pool ? orch.ssh_pool->selectedAgent() : Result<ssh::SelectedAgent>(fail(Error::Unexpected));
  if (agent) {
    switch (agent->env) {
      case ssh_command::AgentEnv::Kind::inherit:
        if (agent->socket) {
          options.ssh_auth_sock = agent->socket;
        } else {
          options.ssh_auth_sock = agent_socket::attachUpstream();
        }
        break;
      case ssh_command::AgentEnv::Kind::set: options.ssh_auth_sock = agent->socket; break;
      // Nothing needs erasing, because copied() does not let the caller's SSH_AUTH_SOCK into the
      // map.
      case ssh_command::AgentEnv::Kind::remove: break;
    }
  }
  if (orch.is_local) {
    // Looked up in the caller's copy, since the variable itself is never copied into the shell's
    // map. A remote session keeps the account database, as a directory on this machine means
    // nothing there.
    if (auto bundle = copy->find(std::string(env_vars::name(env_vars::Var::KEL_BUNDLE_TERMINFO))); bundle != copy->end()) {
      options.database = MintEnvOptions::Database::directory;
      options.database_dir = bundle->second;
    }
  }
  options.forwards = parsed;
  MintEnvironment out;
  auto map = buildMintMap(*copy, options, orch.term);
  if (!map) command::fatal("out of memory building the minted shell's environment");
  out.map = std::move(*map);
  if (!orch.is_local) {
    // The transport map is built again without the forwards, so what the user sets for the shell
    // does not alter it. With --env TERM=xterm the shell's map has xterm and the transport keeps
    // the session's term.
    options.forwards.clear();
    auto transport = buildMintMap(*copy, options, orch.term);
    if (!transport) command::fatal("out of memory building the minted shell's environment");
    out.transport = std::move(*transport);
  }
  // Values come from the finished map, not from the parsed forwards: inherited names are resolved,
  // and A=1 followed by A=2 lists A twice, both times as 2. A name the map lacks is left out.
  for (const auto& f : parsed) {
    if (auto it = out.map.find(f.name); it != out.map.end()) out.forwards.push_back({f.name, it->second});
  }
  return out;
}

}  // namespace kel::new_verb
