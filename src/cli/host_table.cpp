// The host table every verb loads (loadHostTable): the home's host registry
// with the user configuration file's settings and the client registry's rows
// for each entry, then the file's hosts the registry does not hold; a host
// word resolved once; and a spelling `[host/]name` routed to this machine or
// to a configured host.
#include <limits.h>
#include <stdlib.h>

#include <utility>

#include "base/config.h"
#include "base/log.h"
#include "cli/host_table.h"

#include "cli/command.h"
#include "ssh/host_config.h"
#include "state/owned_files.h"
#include "state/session_state.h"

namespace kel::host_table {

namespace {

using command::terminalSafe;
using std::string;
using std::string_view;

constexpr log::Scope kLibkelLog{"libkel"};
constexpr log::Scope kSessionManagerLog{"session_manager"};

string hostConfigSentence(Error e) {
  switch (e) {
    case Error::FutureSchema: return "is a newer schema than this Kel; it is left as it is";
    case Error::MalformedConfig: return "is not a config document this Kel can read; fix or move it aside";
    case Error::TooManyHosts: return "already lists the most hosts one config may hold";
    case Error::HostConfigLockTimeout: return "is locked by another writer; retry";
    case Error::ConfigPartiallyReadable: return "has entries this Kel cannot read, so it will not rewrite it";
    default:
      return string(errorName(e));
  }
}

std::optional<string> canonical(string_view path) {
  char buf[PATH_MAX];
  if (!::realpath(string(path).c_str(), buf)) return std::nullopt;
  return string(buf);
}

// A route carries the resolved target's settings; the client registry's
// rows are the table's to add.
HostRoute routeOf(host_target::HostTarget target) {
  std::optional<string> file_refusal;
  if (target.unusable && target.origin != host_target::HostTarget::Origin::host_config) {
    file_refusal = host_target::unusableRefusal(target);
  }
  const bool connected = target.connected;
  return HostRoute{
      .target = std::move(target),
      .connected = connected,
      .file_refusal = std::move(file_refusal),
      .sessions = {},
  };
}

}  // namespace

[[noreturn]] void fatalHostConfig(string_view home, Error error) {
  const string path = string(home) + "/" + string(host_config::kFilename);
  // A pipe, a link, a directory or another owner's file that another
  // program put at the name: kel neither waits on it nor follows it, and
  // says so as it does for every file of a home.
  if (string note = owned_files::foreignNote(path, error); !note.empty()) command::fatal(note);
  command::fatal(path + " " + hostConfigSentence(error));
}

string unusableRouteSentence(string_view home, string_view alias, const host_config::Unusable& reason) {
  const string a = terminalSafe(alias);
  return "host '" + a + "' in " + string(home) + "/config.json is never dialed (" + a +
                 ": " + string(reason.sentence()) + "). Run 'kel host rm " + a +
                 "', then connect under a valid name";
}

string twoHostsSentence(string_view qualifier, string_view first_dial, string_view second_dial) {
  return "'" + terminalSafe(qualifier) + "' names two configured hosts (" + terminalSafe(first_dial) +
                   " and " + terminalSafe(second_dial) + "). Remove them with `kel host rm " + terminalSafe(qualifier) +
                   "`, then connect each under its own name";
}

[[noreturn]] void fatalUnusableRoute(string_view home, string_view alias, const host_config::Unusable& reason) {
  command::fatal(unusableRouteSentence(home, alias, reason));
}

host_target::HostTarget hostTarget(string_view home, string_view word, UnusableTarget unusable) {
  return resolveHost(home, word, unusable).target;
}

namespace {

// The refusal of a target no connection can use: a registry entry's with
// the registry's remedy, any other with the file it came from.
[[noreturn]] void fatalUnusableTarget(string_view home, string_view word, const host_target::HostTarget& target) {
  if (target.origin == host_target::HostTarget::Origin::host_config) fatalUnusableRoute(home, word, *target.unusable);
  command::fatal(host_target::unusableRefusal(target));
}

// The word's target from an entry already looked up and the configuration
// file, which this reads; `soften` takes a file that cannot be read as empty.
host_target::HostTarget targetOf(string_view home, string_view word, const host_config::HostEntry* entry,
                                 UnusableTarget unusable, config::KelConfig& file, bool soften = false) {
  const string config_path = config::defaultConfigPath();
  auto read = config::loadConfigFrom(config_path);
  if (!read && !soften) command::fatal("failed to load connection settings");
  file = read ? std::move(*read) : config::KelConfig{};
  host_target::HostTarget target = host_target::resolve(word, entry, home, file, config_path);
  if (unusable == UnusableTarget::refuse && target.unusable) fatalUnusableTarget(home, word, target);
  return target;
}

}  // namespace

host_target::HostTarget entryTarget(string_view home, string_view word, const host_config::HostEntry* entry,
                                    UnusableTarget unusable) {
  config::KelConfig file;
  return targetOf(home, word, entry, unusable, file);
}

ResolvedHost resolveHost(string_view home, std::optional<string_view> word, UnusableTarget unusable,
                         UnreadableHostFiles unreadable) {
  auto registry = host_config::readWithDiagnostics(home, host_config::ReadDiagnostics::emit);
  // Only a named host can go on without the registry: the default host is
  // one of its fields.
  const bool soften = unreadable == UnreadableHostFiles::empty && word;
  if (!registry && !soften) fatalHostConfig(home, registry.error());
  ResolvedHost out;
  if (registry) {
    out.registry = std::move(*registry);
  } else {
    kSessionManagerLog.warn("host config unavailable ({}); using config.toml connection settings",
                            errorName(registry.error()));
  }
  const string host = word                                         ? string(*word)
                      : out.registry && out.registry->default_host ? *out.registry->default_host
                                                                   : string("localhost");
  out.target = targetOf(home, host, out.registry ? out.registry->find(host) : nullptr, unusable, out.file, soften);
  return out;
}

HostTable loadHostTable(string_view home, RegistryFault fault) {
  // The registry: a lookup that needs it loads it (importing older state
  // once); one that only supplies a default reads it as it is and goes on
  // without it when it cannot.
  std::optional<host_config::Config> registry;
  if (fault == RegistryFault::fatal) {
    auto loaded = host_config::load(home);
    if (!loaded) fatalHostConfig(home, loaded.error());
    registry = std::move(*loaded);
  } else if (auto read = host_config::readWithDiagnostics(home, host_config::ReadDiagnostics::emit); read && *read) {
    registry = std::move(**read);
  }
  return hostTableOf(home, std::move(registry));
}

HostTable hostTableOf(string_view home, std::optional<host_config::Config> registry) {
  auto file = config::loadConfigFrom(config::defaultConfigPath());
  if (!file) command::fatal("failed to load config");
  return hostTableOf(home, std::move(registry), std::move(*file));
}

HostTable hostTableOf(string_view home, std::optional<host_config::Config> registry, config::KelConfig file) {
  // Only the client registry's rows matter here: the daemon's own document
  // is the daemon's to refuse, once, when it starts.
  std::optional<session_state::SessionState> clients;
  auto state = [&]() -> Result<session_state::SessionState> {
    auto bytes = session_state::readDocAlloc(home, session_state::kClientDocName);
    if (!bytes) return fail(name_refusal::dropPath(bytes.error()));
    if (!*bytes) return session_state::SessionState{};
    auto read = session_state::parseClientRegistryRead(**bytes, session_state::ParseDiagnostics::quiet, std::nullopt);
    if (!read) return fail(read.error());
    return std::move(read->state);
  }();
  if (state) {
    clients = std::move(*state);
  } else {
    // Read once or twice a verb; the fallback is said once.
    static bool said = false;
    if (!std::exchange(said, true)) {
      kLibkelLog.warn("session registry unreadable ({}); host routes take project_root from config.toml",
                      errorName(state.error()));
    }
  }
  auto key = [](string_view host) { return host_config::daemonKeyFor(host); };
  HostTable t;
  if (registry) {
    for (const auto& e : registry->hosts) {
      const auto h = file.hosts.find(e.display_name);
      HostRoute route = routeOf(host_target::ofEntry(e.display_name, e, h != file.hosts.end() ? &h->second : nullptr,
                                                     home));
      // The client registry's rows of this destination: a row may count
      // under several entries that share one.
      if (clients) {
        for (const auto& row : clients->sessions) {
          if (key(row.ssh_host) != key(e.ssh_host)) continue;
          route.connected = true;
          route.sessions.push_back(row.project_root);
        }
      }
      t.routes.push_back(std::move(route));
    }
  }
  t.registered = t.routes.size();
  const string config_path = config::defaultConfigPath();
  // A name only the configuration file knows is still a target, dialed as
  // the file says; walks visit the registry's routes only.
  for (const auto& [alias, h] : file.hosts) {
    bool registered = false;
    for (std::size_t i = 0; i < t.registered; ++i) registered = registered || t.routes[i].target.name == alias;
    if (registered) continue;
    t.routes.push_back(routeOf(host_target::ofFile(alias, &h, config_path)));
  }
  t.file = std::move(file);
  return t;
}

namespace {

// A word with a slash must be `<host>/<name>`: one slash, a host before it
// and a name after it.
void refuseMalformedQualified(string_view text, string_view qualifier, string_view name) {
  if (name.find('/') != string_view::npos) {
    command::fatal(twoSlashesSentence(text));
  }
  if (qualifier.empty() || name.empty()) {
    command::fatal("'" + terminalSafe(text) + "' is not a shell spelling. A shell on another host is addressed as "
                   "<host>/<name>");
  }
}

}  // namespace

std::optional<QualifiedSpelling> qualifiedSpelling(string_view text) {
  const std::size_t p = text.find('/');
  if (p == string_view::npos) return std::nullopt;
  refuseMalformedQualified(text, text.substr(0, p), text.substr(p + 1));
  return QualifiedSpelling{text.substr(0, p), text.substr(p + 1)};
}

std::optional<HostRoute> qualifierRoute(string_view home, const HostTable& table, string_view qualifier) {
  const HostRoute* match = nullptr;
  for (const auto& r : table.routes) {
    if (r.target.name != qualifier) continue;
    if (!match) {
      if (r.target.unusable && r.file_refusal) command::fatal(*r.file_refusal);
      if (r.target.unusable) fatalUnusableRoute(home, r.target.name, *r.target.unusable);
      match = &r;
      continue;
    }
    command::fatal(twoHostsSentence(qualifier, match->target.dial(), r.target.dial()));
  }
  if (!match) {
    if (host_config::isLocalName(qualifier)) return std::nullopt;
    command::fatal(notConfiguredHostSentence(terminalSafe(qualifier)));
  }
  if (!host_config::isLocalName(match->target.dial())) {
    HostRoute remote = *match;
    remote.target.unusable.reset();
    return remote;
  }
  // A local entry that names a home must name this one.
  if (match->target.remote_home) {
    auto mine = canonical(home);
    auto named = canonical(*match->target.remote_home);
    if (!mine || !named || *mine != *named) {
      command::fatal("host '" + terminalSafe(match->target.name) + "' in " + string(home) + "/config.json selects kel_home '" +
                     terminalSafe(*match->target.remote_home) + "': " + string(errorName(Error::InvalidConfig)) +
                     "; a local entry must name the admitted isolated KEL_HOME " + string(home));
    }
  }
  return std::nullopt;
}

HandleTarget routeTarget(string_view home, string_view spelling, const command::ShellReference& reference,
                         bool local_only) {
  HandleTarget out;
  out.spelling = string(spelling);
  // The reference's name is the whole word unless the word has a slash.
  if (reference.name.size() == spelling.size()) {
    out.local = string(spelling);
    return out;
  }
  refuseMalformedQualified(spelling, reference.qualifier, reference.name);
  out.qualifier = string(reference.qualifier);
  out.local = string(reference.name);
  HostTable table = loadHostTable(home);
  out.remote = qualifierRoute(home, table, reference.qualifier);
  // Under --local-only a qualifier that routes here is dropped; one that
  // names another host is refused.
  if (local_only && out.remote) {
    command::fatal("'" + terminalSafe(spelling) + "' names another host, and --local-only resolves only on this "
                   "machine's daemon");
  }
  return out;
}

std::string twoSlashesSentence(string_view text) {
  return "'" + terminalSafe(text) + "' is not a shell spelling. A shell on another host is addressed as "
         "<host>/<name>; pass the line `kel new --no-attach` printed unchanged";
}

std::string notConfiguredHostSentence(string_view shown) {
  return "'" + string(shown) + "' is not a configured host. `kel host ls` lists them";
}

}  // namespace kel::host_table
