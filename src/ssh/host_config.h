// The host registry of a home, `<home>/config.json`: the remote hosts this
// home knows how to reach, each under the display name users type in front
// of a shell handle. This is the reading side: the document is decoded into
// entries, the rules say which names an entry answers to and which entries
// may never be dialed.
//
// Not built yet: the writers (the lock, the atomic write, minting entries,
// the one-time import of older hosts, recording and removing hosts) grow
// here with the host commands. Called by the command line's target routing
// and by kill-all; pure reads, any thread, no lock taken.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kel::host_config {

inline constexpr std::string_view kFilename = "config.json";
inline constexpr std::size_t kMaxHosts = 64;
inline constexpr std::size_t kMaxDocumentBytes = 1'048'576;
inline constexpr std::uint16_t kDefaultSshPort = 22;

struct HostEntry {
  std::string source_id;
  std::string display_name;
  std::string hostname;
  std::string username;
  std::optional<std::string> kel_home;
  std::string ssh_host;
  std::optional<std::string> term;
  std::uint16_t port = kDefaultSshPort;
  bool forward_agent = false;
  bool connected = false;
};

struct Config {
  std::optional<std::string> default_host;
  std::vector<HostEntry> hosts;  // file order, at most kMaxHosts
  std::size_t skipped = 0;       // host objects present but not loaded

  // The first entry that answers to `name`.
  const HostEntry* find(std::string_view name) const;
};

enum class ReadDiagnostics : std::uint8_t { emit = 0, quiet = 1 };

// The document's reader. A malformed document (not JSON, no object root, a
// bad or missing "version", a bad "default_host", no "hosts" array) is
// InvalidConfig; a newer version FutureSchema. Single bad entries are only
// skipped and counted.
Result<Config> decode(std::string_view bytes, ReadDiagnostics diagnostics);
// No file: none. A file over 1 MiB: StreamTooLong.
Result<std::optional<Config>> readWithDiagnostics(std::string_view home, ReadDiagnostics diagnostics);

// "local" for the four names of this machine, the destination otherwise.
std::string_view daemonKeyFor(std::string_view destination);
bool isLocalName(std::string_view name);
bool entryAnswersTo(const HostEntry& entry, std::string_view name);

// Why an entry is never dialed.
struct Unusable {
  enum class Kind : std::uint8_t { empty = 0, leading_dash = 1, whitespace_or_control = 2, reserved_name = 3 };
  Kind kind;
  std::string_view sentence() const;
};
std::optional<Unusable> unusableShape(std::string_view name, std::string_view destination);

}  // namespace kel::host_config
