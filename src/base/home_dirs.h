// The private directories of a kel home: one row each, its name relative to
// the home, the module that makes it, its mode, what a start of a shell or of
// the daemon does with it and whether a verb of a running shell needs it.
// cfg::initCfg and cfg::shellDirs walk the rows, and each owner takes its
// directory's name and mode from its row, so no name or mode is written
// twice. Stored homes rely on these names and modes: a row is never renamed
// and its mode never changed. The launcher's "bin" is not a row: it is
// readable by every account on purpose, and the deploy module keeps it.
// Rows are in walk order, a parent before its children. Constants only; any
// process and thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kel::home_dirs {

// What every start of a shell or of the daemon (cfg::initCfg) does with the
// directory.
enum class AtStart : std::uint8_t {
  made,     // made when missing, then checked
  checked,  // checked when present; made by its owner when first needed
  owner,    // left to its owner, which checks it when it opens it
};

// Whether a verb of a running shell (a listing, a send, a history read, a
// kill: cfg::shellDirs) needs the directory, and so is refused for what
// lies at its name.
enum class ShellVerbs : std::uint8_t {
  none,
  every,            // every such verb: checked when present
  screen_or_relay,  // a screen read and a send: checked when the verb names it
};

struct Dir {
  std::string_view name;   // relative to the home, "/" between components
  std::string_view owner;  // the module that makes it
  std::uint32_t mode;
  AtStart at_start;
  ShellVerbs shell_verbs;

  // The last component: the name inside the parent directory.
  constexpr std::string_view leaf() const {
    const std::size_t slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
  }
  // The leaf as a C string for the *at calls: every row's name is a string
  // literal, and the leaf is its end.
  constexpr const char* leafZ() const { return leaf().data(); }
  // <home>/<name>; a home of "/" gives "/<name>".
  std::string at(std::string_view home) const {
    std::string p(home);
    while (!p.empty() && p.back() == '/') p.pop_back();
    p += '/';
    p += name;
    return p;
  }
};

using enum AtStart;
using enum ShellVerbs;

// The shells' sockets, and in it the logs, the deaths and events journals,
// the kill receipts and the shells' records.
inline constexpr Dir kDod{"dod", "session_host/cfg", 0700, made, every};
inline constexpr Dir kLogs{"dod/logs", "session_host/cfg", 0700, made, none};
inline constexpr Dir kWatch{"dod/watch", "state/watch", 0700, checked, every};
inline constexpr Dir kKillErrors{"dod/kill-errors", "shell_workload/shell_workload_receipt", 0700, checked, every};
inline constexpr Dir kState{"dod/state", "session_host/dod_dir", 0700, checked, every};
// The shells' agent sockets and keys.
inline constexpr Dir kAgent{"agent", "agent/agent_binding", 0700, checked, none};
// The attention program's records and its quarantine.
inline constexpr Dir kAttentionProgram{"attention-program", "program/program_status_store", 0700, checked, none};
inline constexpr Dir kQuarantine{"attention-program/quarantine", "program/program_status_broker_baseline", 0700,
                                 checked, none};
// The ssh masters: the shared pool's and the private ones, with their forwards.
inline constexpr Dir kSsh{"ssh", "ssh/ssh_control", 0700, checked, none};
inline constexpr Dir kSshShared{"ssh/o2", "ssh/ssh_control", 0700, checked, none};
inline constexpr Dir kSshPrivate{"ssh/p2", "ssh/ssh_control", 0700, checked, none};
// The home agent's document and the forwards' records.
inline constexpr Dir kLocal{"local", "agent/home_agent_document", 0700, checked, none};
// The link to the kel executable the daemon runs.
inline constexpr Dir kCli{"cli", "daemon/daemon_build_order", 0700, checked, none};
// The hand-off copies of the executable.
inline constexpr Dir kTmp{"tmp", "daemon/daemon_handoff", 0700, checked, none};
// The agent gate's route and evidence.
inline constexpr Dir kGate{"a", "agent_gate/home_agent_paths", 0700, checked, none};
// The clients' metadata beside the screen evidence.
inline constexpr Dir kClients{"c", "relay/client_metadata_storage", 0700, checked, none};
// The zsh start files a shell sources.
inline constexpr Dir kZdot{"zdot", "cli/attach_verb_zdot", 0700, checked, none};
// The screen evidence: the published views, their budget and the claims.
inline constexpr Dir kPeek{"peek", "session_host/snapshot_storage", 0700, checked, screen_or_relay};
inline constexpr Dir kPeekView{"peek/view", "session_host/snapshot_storage", 0700, checked, screen_or_relay};
inline constexpr Dir kPeekBudget{"peek/budget", "session_host/snapshot_storage", 0700, checked, screen_or_relay};
inline constexpr Dir kPeekClaims{"peek/claims", "session_host/snapshot_storage", 0700, checked, screen_or_relay};
// The relay's store and its records.
inline constexpr Dir kRelay{"relay-v1", "relay/relay_store", 0700, owner, none};
inline constexpr Dir kRelayRecords{"relay-v1/records", "relay/relay_store", 0700, checked, screen_or_relay};
// The release tokens one process leaves for another: refused, not
// narrowed, when open to others.
inline constexpr Dir kAttachTransfers{"attach-transfers", "session_host/release_authority", 0700, owner, none};
// The arrangement journal of the session manager.
inline constexpr Dir kHomeLogs{"logs", "manager/arrangement_journal", 0700, owner, none};

inline constexpr Dir kDirs[] = {
    kDod, kLogs, kWatch, kKillErrors, kState, kAgent, kAttentionProgram, kQuarantine, kSsh,
    kSshShared, kSshPrivate, kLocal, kCli, kTmp, kGate, kClients, kZdot,
    kPeek, kPeekView, kPeekBudget, kPeekClaims, kRelay, kRelayRecords, kAttachTransfers, kHomeLogs,
};

// The names of the rows a screen read or a send checks, in walk order.
inline constexpr auto kScreenAndRelay = [] {
  constexpr std::size_t n = [] {
    std::size_t k = 0;
    for (const Dir& d : kDirs) k += d.shell_verbs == screen_or_relay ? 1 : 0;
    return k;
  }();
  std::array<std::string_view, n> names{};
  std::size_t i = 0;
  for (const Dir& d : kDirs) {
    if (d.shell_verbs == screen_or_relay) names[i++] = d.name;
  }
  return names;
}();

}  // namespace kel::home_dirs
