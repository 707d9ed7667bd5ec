// The host table and target routing of the client's verbs: the configured
// hosts (the home's host registry, the user configuration file and the
// client registry of connected sessions, merged into one table), a host word
// resolved once into its host_target::HostTarget, and a shell spelling
// `[host/]name` routed to this machine or to a configured host. Refusals end
// the process with their sentence. A target on another host goes on to the
// remote verbs (cli/remote_runner.h).
//
// Client process, main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/config.h"
#include "base/error.h"
#include "cli/command.h"
#include "ssh/host_config.h"
#include "ssh/host_target.h"

namespace kel::host_table {

// One configured host: from the home's host registry, or from the user
// configuration file for an alias the registry does not hold. The host is
// its resolved target; the route adds only what the table merges in.
struct HostRoute {
  // The host as it was resolved, with where its destination came from: its
  // alias (`target.name`), destination, remote home, project root, terminal
  // type, forwarding and unusable shape, and what a verb on the host
  // (cli/remote_runner.h) takes whole.
  host_target::HostTarget target;
  // The entry's flag, or a client-registry row that dials its destination.
  bool connected = false;
  // With `target.unusable`, for a destination that is not the registry's
  // (it came from config.toml or is the alias itself): its refusal, which
  // names where it came from.
  std::optional<std::string> file_refusal;
  // The project roots of the client-registry rows that dial this route's
  // destination, in row order (registry routes only).
  std::vector<std::optional<std::string>> sessions;
};
// The one host table of every verb that needs to know the configured hosts
// (target routing, attach, up and new, down, the inventory walks, the
// doctor): the home's host registry, the user configuration file and the
// client registry of connected sessions, merged.
struct HostTable {
  std::vector<HostRoute> routes;          // registry first, then the file's other aliases
  std::optional<config::KelConfig> file;  // the user configuration file
  std::size_t registered = 0;             // routes[0, registered) are the registry's
  // The registry's routes: what an inventory walk visits.
  std::span<const HostRoute> registryRoutes() const { return std::span(routes).first(registered); }
};
// A registry that cannot be read ends the process with its sentence; a
// lookup that only supplies a default reads it without importing older
// state and leaves out one it cannot read. A configuration file that cannot
// be read ends the process ("failed to load config"); an unreadable client
// registry only warns.
enum class RegistryFault : std::uint8_t { fatal = 0, skip = 1 };
HostTable loadHostTable(std::string_view home, RegistryFault fault = RegistryFault::fatal);
// The same table over a registry the verb has already read (none: no file,
// or one it goes on without), and the configuration file read here or
// already read too; reads the client registry.
HostTable hostTableOf(std::string_view home, std::optional<host_config::Config> registry);
HostTable hostTableOf(std::string_view home, std::optional<host_config::Config> registry, config::KelConfig file);
[[noreturn]] void fatalHostConfig(std::string_view home, Error error);
// A host named on the command line, resolved once (ssh/host_target.h) from
// the home's registry and the configuration file, each read once. A
// registry that cannot be read ends the process with its sentence, a
// configuration file that cannot be read with "failed to load connection
// settings", and, when `refuse_unusable`, a destination of a shape no
// connection can use with its refusal.
enum class UnusableTarget : std::uint8_t { refuse = 0, keep = 1 };
host_target::HostTarget hostTarget(std::string_view home, std::string_view word,
                                   UnusableTarget unusable = UnusableTarget::refuse);
// The same for a registry entry already looked up (none: the word is not
// registered); reads only the configuration file.
host_target::HostTarget entryTarget(std::string_view home, std::string_view word, const host_config::HostEntry* entry,
                                    UnusableTarget unusable = UnusableTarget::refuse);
// The host of a start, resolved as hostTarget does: the word, or without
// one the registry's default host, else this machine. The two files it was
// resolved from come with it, for a later step that needs the whole host
// table (hostTableOf) without reading them again.
struct ResolvedHost {
  host_target::HostTarget target;
  std::optional<host_config::Config> registry;  // none: the home has no registry
  config::KelConfig file;
};
// How a start takes a host file it cannot read: it refuses, or (a named
// host only) goes on as if the file were empty, the registry with the
// warning "host config unavailable (<error>); using config.toml connection
// settings".
enum class UnreadableHostFiles : std::uint8_t { refuse = 0, empty = 1 };
ResolvedHost resolveHost(std::string_view home, std::optional<std::string_view> word,
                         UnusableTarget unusable = UnusableTarget::refuse,
                         UnreadableHostFiles unreadable = UnreadableHostFiles::refuse);
[[noreturn]] void fatalUnusableRoute(std::string_view home, std::string_view alias,
                                     const host_config::Unusable& reason);
// The refusal of a configured host whose name is never dialed.
std::string unusableRouteSentence(std::string_view home, std::string_view alias,
                                  const host_config::Unusable& reason);
// The refusal of a qualifier that two configured hosts answer to.
std::string twoHostsSentence(std::string_view qualifier, std::string_view first_dial, std::string_view second_dial);
// The refusal of a shell spelling with a slash in its name.
std::string twoSlashesSentence(std::string_view text);
// The refusal of a host word no configured host has; `shown` is safe for
// the terminal.
std::string notConfiguredHostSentence(std::string_view shown);

struct QualifiedSpelling {
  std::string_view qualifier;
  std::string_view name;
};
// None without a slash; a malformed spelling ends the process.
std::optional<QualifiedSpelling> qualifiedSpelling(std::string_view text);
// None for a qualifier that routes to this machine; a refusal ends the process.
std::optional<HostRoute> qualifierRoute(std::string_view home, const HostTable& table, std::string_view qualifier);

struct HandleTarget {
  std::string local;                // the name on this machine, or on the remote host
  std::string qualifier;            // empty without a slash
  std::optional<HostRoute> remote;  // none: this machine
  std::string spelling;             // the word as the user typed it
};
// The target a spelling names, with the parser's reading of it: on this
// machine without a qualifier (or one that routes here), else on the
// configured host it names. A malformed spelling, a qualifier no host
// answers to and, under `local_only`, one that names another host end the
// process.
HandleTarget routeTarget(std::string_view home, std::string_view spelling, const command::ShellReference& reference,
                         bool local_only);

}  // namespace kel::host_table
