// What the attention doctor reads of the agent hooks' failure log,
// "<home>/attention-hook-failures.log": one record per line, five fields
// separated by single tabs:
//   timestamp (decimal, >= 0, signed 64-bit) | surface key (1..128 bytes of
//   [A-Za-z0-9.:_-]) | operation ("state", "clear", "progress") |
//   exit code (decimal 1..255) | kind ("submit_failed", "bin_unresolved")
//
// collect() fills the report `kel attention --doctor` prints: which
// executable the hooks call, which home and socket a submission reaches,
// whether its daemon runs, this shell's surface key and whether the daemon
// holds attention for it, jq on PATH, the hooks' recent failures and whether
// the agent recorded as owning the surface still runs. It only observes: no
// file is written, nothing is sent, no daemon is started. Asking the daemon
// goes through a Prober the caller supplies (the RPC client lives above this
// library). Client process, main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/kel_home.h"

namespace kel::attention_doctor {

inline constexpr std::size_t kHookLogMax = 8192;
inline constexpr std::size_t kHookRecordsMax = 32;
inline constexpr std::uint32_t kProbeMs = 2000;

struct HookSubmitFailure {
  std::int64_t timestamp_unix = 0;
  std::string_view surface_key;
  std::string_view operation;
  std::string_view kind;
  std::int32_t exit_code = 0;
};

// The record of one line (without its newline), or nothing when the line
// breaks any rule above. Texts view the line.
std::optional<HookSubmitFailure> parseHookFailureRecord(std::string_view line);

enum class AgentOwner : std::uint8_t { unowned = 0, live = 1, exited = 2, unknown = 3, unreadable = 4 };
std::string_view agentOwnerName(AgentOwner owner);

// What the daemon at a socket answered: whether a connection was made, and
// whether its attention holds the key (none when it could not be asked).
struct BrokerProbe {
  bool connectable = false;
  std::optional<bool> key_cached;
};
using Prober = BrokerProbe (*)(std::string_view socket_path, std::optional<std::string_view> surface_key);

struct HookFailureLog {
  std::vector<HookSubmitFailure> records;  // views into `content`
  std::shared_ptr<const std::string> content;
  bool unreadable = false;
};
// <home>/attention-hook-failures.log as the rules above read it.
HookFailureLog readHookFailures(std::string_view home);

struct OwnerReport {
  std::optional<std::int32_t> pid;
  AgentOwner owner = AgentOwner::unowned;
};
OwnerReport classifyOwner(std::string_view home, std::optional<std::string_view> surface_key);

// Whether a shell-list reply's "attention" object names the key (a missing
// or non-object member counts as empty); none for a reply that is not an
// object or carries "error".
std::optional<bool> keyPresentInJson(std::string_view reply, std::string_view surface_key);

// The first absolute PATH entry holding an executable `name`.
std::optional<std::string> findOnPath(std::optional<std::string_view> path, std::string_view name);

struct Report {
  std::optional<std::string> bin;
  std::string home;
  std::string socket_path;
  std::optional<std::string> owner_exe;
  std::optional<std::string> surface_key;
  std::optional<std::string> jq_path;
  HookFailureLog hooks;
  std::optional<std::int32_t> owner_pid;
  std::optional<std::int32_t> agent_owner_pid;
  std::optional<bool> key_cached;
  kel_home::AttentionHomeSource home_source = kel_home::AttentionHomeSource::default_home;
  AgentOwner agent_owner = AgentOwner::unowned;
  bool bin_absolute = false;
  bool bin_executable = false;
  bool socket_connectable = false;
  bool owner_alive = false;
  bool hook_failure_log_unreadable = false;
};

// The whole report; fails only with the home's resolution error.
Result<Report> collect(Prober prober);

// The status line's text, the first that applies.
std::string_view statusText(const Report& report);
// The plain form (lines ending in newlines) and the one-line JSON form.
std::string formatPlain(const Report& report);
std::string formatJson(const Report& report);

}  // namespace kel::attention_doctor
