// The user's configuration file, ~/.config/kel/config.toml: per host alias the
// SSH destination, the project directory there, the terminal type to announce
// and whether to forward the SSH agent:
//
//   [hosts.<alias>]
//   ssh = "user@host"          string
//   project_root = "~/src"     string
//   term = "xterm-256color"    1 to 32 of A-Z a-z 0-9 + - . _ ("" means none)
//   forward_agent = true       boolean, default false
//
// Everything else in the file is ignored. A missing file is an empty
// configuration; a file that cannot be read, is larger than 1 MiB, is not
// owned by the user or is writable by group or others, is not TOML, or has a
// bad term, is InvalidConfig (a planted file could redirect connections and
// forward the user's agent). Used by target resolution; no shared state.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kel::config {

struct HostConfig {
  std::optional<std::string> ssh;
  std::optional<std::string> project_root;
  std::optional<std::string> term;
  bool forward_agent = false;
};

struct KelConfig {
  std::map<std::string, HostConfig, std::less<>> hosts;
};

// "<HOME>/.config/kel/config.toml" (an empty HOME gives "/.config/kel/config.toml");
// with HOME unset (or too long) the account database's home takes its place;
// "/tmp/kel-config.toml" only when there is no home at all. Never fails.
std::string defaultConfigPath();

// Loads an absolute path (a relative one is a caller's bug).
Result<KelConfig> loadConfigFrom(std::string_view absolute_path);

}  // namespace kel::config
