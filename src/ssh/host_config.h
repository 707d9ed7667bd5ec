// The host registry of a home, `<home>/config.json`: the remote hosts this
// home knows how to reach, each under the display name users type in front
// of a shell handle.
//
// Format (schema version 1): one JSON object written with two-space
// indentation and no trailing newline, members "version" (1), "default_host"
// (string or null) and "hosts" (array of at most 64 objects with, in order,
// "source_id", "display_name", "hostname", "port", "username", "kel_home",
// "ssh_host", "forward_agent", "term", "connected"). Readers skip and count a
// host object that breaks a rule; a newer "version" is left alone.
//
// Readers never lock. Every writer holds `<home>/config.json.lock` (an
// exclusive flock waited for at most 2,000 ms on the monotonic clock, polled
// every 20 ms) for its whole read-modify-write and replaces the file
// atomically. The first load imports the hosts older state knows (the client
// registry and, for the account's default home, the `[hosts]` tables of
// `~/.config/kel/config.toml`) once. Called by the command line (host verbs,
// target routing, kill-all), the fleet listing of the daemon and the session
// manager; any thread, no state kept between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ssh/transport_config.h"

namespace kel::host_config {

inline constexpr std::string_view kFilename = "config.json";
inline constexpr std::string_view kLockFilename = "config.json.lock";
inline constexpr std::uint32_t kSchemaVersion = 1;
inline constexpr std::int64_t kLockBudgetMs = 2000;
inline constexpr std::int64_t kLockPollMs = 20;
inline constexpr std::size_t kMaxOrphanedTmpFiles = 8;
inline constexpr std::size_t kMaxClientRegistryBytes = 4'194'304;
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
// MalformedConfig; a newer version FutureSchema. Single bad entries are only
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

// ---- file identity (the fleet listing notices changes by it) ----

struct FileIdentity {
  std::int64_t mtime_ns = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  bool operator==(const FileIdentity&) const = default;
};
struct Observed {
  std::optional<FileIdentity> identity;  // none: no file
  std::optional<Config> config;          // none: no file, or unreadable
  Error error = Error::Unexpected;       // why config is none while identity is set
};
// Identity from the open file, then the bytes read quiet.
Result<Observed> readObserved(std::string_view home);
Result<std::optional<FileIdentity>> observeIdentity(std::string_view home);

// ---- writers ----

// The writers' cross-process lock; released on destruction.
class Lock {
 public:
  // HostConfigLockTimeout after the budget, with a warning.
  static Result<Lock> acquire(std::string_view home);
  Lock(Lock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Lock& operator=(Lock&&) = delete;
  ~Lock() { release(); }
  void release();

 private:
  explicit Lock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

struct DocumentBody {
  std::optional<std::string> default_host;
  std::vector<HostEntry> hosts;
};
// The exact bytes of the document.
std::string serialize(const DocumentBody& body);
// Caller holds the lock. Sweeps at most 8 orphaned temporaries first.
Result<void> writeLocked(std::string_view home, const DocumentBody& body);

struct HostSpec {
  std::string name;
  std::string ssh_host;
  std::optional<std::string> term;
  std::optional<std::string> kel_home;
  bool forward_agent = false;
  bool forward_agent_stated = false;
};
// A fresh entry with a minted "h-<16 hex>" source id.
HostEntry entryFromSpec(const HostSpec& spec, bool connected);

// ---- import, connection records, removal ----

struct ImportSources {
  std::optional<std::string> toml_path;
  static ImportSources none() { return {}; }
  // The account's default home imports `~/.config/kel/config.toml` too.
  static ImportSources forHome(std::string_view home);
};
struct ImportOutcome {
  bool created = false;  // false: the file was already there
  std::size_t count = 0;
};
// Caller holds the lock.
Result<ImportOutcome> importLocked(std::string_view home, const ImportSources& sources);
// The registry, imported once on first use; read with diagnostics.
Result<Config> load(std::string_view home);

enum class ConnectOutcome : std::uint8_t { added = 0, updated = 1, present = 2 };
// With `after`, the registry as the call leaves it: the document written,
// or the one read that already holds the host (untouched on a failure).
Result<ConnectOutcome> recordConnect(std::string_view home, const HostSpec& spec, Config* after = nullptr);

// Takes the lock, imports, reads; removes the entries named exactly, else
// those that answer to the name. False when nothing matched (nothing written).
Result<bool> remove(std::string_view home, std::string_view name);

}  // namespace kel::host_config
