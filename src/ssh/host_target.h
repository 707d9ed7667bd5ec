// The host word of a verb, resolved once into the one value every later
// step of the verb takes: the name as typed, the destination ssh dials and
// where that came from, the terminal type, the remote home, the project
// root and agent forwarding. The home's host registry (config.json, what
// `kel host` writes) wins over the user configuration file (config.toml);
// the file still supplies what the registry has no field for (the project
// root) or leaves unset (the terminal type). A name neither knows is dialed
// as typed. The command line reads the two files once per verb and hands
// them here; the session manager and the orchestrator take the result and
// read no host file of their own. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/config.h"
#include "ssh/host_config.h"
#include "ssh/ssh_endpoint.h"

namespace kel::host_target {

struct HostTarget {
  // Which file set the destination; `typed` when the name is dialed as is.
  enum class Origin : std::uint8_t { typed = 0, config_toml = 1, host_config = 2 };

  std::string name;          // the word as typed (the endpoint's alias)
  std::string display_name;  // the registry entry's name, else the word
  ssh_endpoint::OwnedEndpoint endpoint;
  std::optional<std::string> term;
  std::optional<std::string> remote_home;   // the registry entry's kel_home
  std::optional<std::string> project_root;  // config.toml's, for the word
  bool forward_agent = false;
  bool registered = false;  // a registry entry answers to the word
  bool connected = false;   // that entry's flag
  Origin origin = Origin::typed;
  std::string origin_path;  // the home for the registry, the config.toml path for the file
  // A destination of a shape no connection can use, by the display name.
  std::optional<host_config::Unusable> unusable;

  std::string_view dial() const { return endpoint.view().dial; }
};

// A registry entry under `name`, with the file's table of that name (none:
// the file does not list it) for what the entry leaves unset.
HostTarget ofEntry(std::string_view name, const host_config::HostEntry& entry, const config::HostConfig* in_file,
                   std::string_view home);
// A name the registry does not hold: the file's table of it, else the name.
HostTarget ofFile(std::string_view name, const config::HostConfig* in_file, std::string_view config_path);
// The word with the registry entry that answers to it (none: the registry
// holds no such entry), else the file.
HostTarget resolve(std::string_view word, const host_config::HostEntry* entry, std::string_view home,
                   const config::KelConfig& file, std::string_view config_path);

// The refusal of a target whose destination no connection can use (it has
// `unusable`), without the "kel: " prefix: it names the file the
// destination came from and the remedy that works there (edit config.toml,
// remove the registry entry), or only the rule for a word typed as is.
// Bytes of the names and paths that a terminal would act on are escaped.
std::string unusableRefusal(const HostTarget& target);

// The target with the command line's --forward-agent or --no-forward-agent
// (none: neither was given) settled over the file's choice: the one place
// the two meet, so every later step reads the target's `forward_agent`.
HostTarget withForwarding(HostTarget target, std::optional<bool> flag);

}  // namespace kel::host_target
