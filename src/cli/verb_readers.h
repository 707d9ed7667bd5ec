// Readers of what a few verbs take in from outside: a pid word of `kel which`
// and of `kel provenance match`, the agent pid an attention hook's
// environment names, the daemon's reply to a kill batch, one shell's facts
// and the shells' pids in a shell listing and the words of a native attach. They need none of
// their verbs' roads (connections, terminals, daemons), so they live apart
// and the fuzz build links them alone. Client process, main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/strict_json.h"
#include "cli/command.h"
#include "state/session_state_json.h"

namespace kel::verb_readers {

// `kel which <pid>`: a decimal pid above 0, an optional sign, digits, and
// '_' only between two digits.
std::optional<std::int32_t> parseWhichPid(std::string_view text);

// `kel provenance match --pid PID`: plain decimal digits of a pid above 0.
std::optional<std::int32_t> parseMatchPid(std::string_view text);

// The agent pid of an attention report: a base-10 signed 32-bit integer with
// an optional sign and single underscores between digits; none for anything
// else.
std::optional<std::int32_t> parseAgentPid(std::string_view text);

// The daemon's answer to a kill batch of the shells `requested`.
struct KillBatchReply {
  std::vector<std::string> failed, unresolved, cancelled, exit_pending;
  std::vector<std::pair<std::string, std::string>> causes;
};
// A reply naming a shell outside `requested`, or a name twice, is
// InvalidShellKillBatchResponse; an error member or "ok":false is RpcError.
Result<KillBatchReply> parseBatchReply(std::string_view reply, const std::vector<std::string>& requested);

// The cwd, foreground and shell pid of `backing`, each when the listing has
// it, from the root of a shell_list reply.
struct ShellFacts {
  std::optional<std::string> cwd;
  std::optional<std::string> foreground;
  std::optional<std::int32_t> pid;
};
// A member of the wrong kind is InvalidShellListResponse.
Result<ShellFacts> parseShellFacts(const strict_json::Value& root, std::string_view backing);

// The pids of a shell listing's "shell_pids" (each 1 to 2^31-1), in member
// order, with their names, for `kel which`. A document that is no object, or
// a member that is no such pid, is MalformedShellPids; a listing without the
// map is DaemonPredatesShellPids.
struct ShellPids {
  std::vector<std::string> names;
  std::vector<std::int32_t> pids;
};
Result<ShellPids> readShellPids(const Result<session_state::json::Value>& doc);

// The words after the native attach flag: size flags, the active marker and
// the attach words proper, as the request of an attach over `channel`. Any
// fault is none. The request views the retained words until the next call.
std::optional<command::AttachRequest> parseNativeAttach(command::Words words, const command::Isolation* channel);

}  // namespace kel::verb_readers
