// Agent selection: which SSH agent socket a client process hands to
// OpenSSH, and the identity probe that proves an agent usable by asking it
// for its key count (SSH_AGENTC_REQUEST_IDENTITIES over its Unix socket).
// Also the agent posture of a command: whether the user opted the shell out
// of agent use (the ssh command builder decides its agent words from it),
// and the shape of an agent socket's path: whether it lies where sshd puts
// a forwarded agent (the creation grant and the pool's grant offer judge by
// it).
//
// The client's SSH master pool runs the selection once, the first time a
// master needs an agent, and keeps the report for the pool's life; the
// doctor's agent rows reuse the probe alone. Selection reads no files and
// keeps no state; the probe opens one socket and closes it on every path.
//
// Whether SSH_AUTH_SOCK is one of this system's per-shell sockets, and where
// that routes, is decided by the shell side of agents, which sits above the
// master pool: a command line that keeps the user's SSH_AUTH_SOCK hands that
// resolver (agent_route::inheritedFor) to the pools it builds, in their
// agent selection source. A pool handed none (the daemon's and session
// hosts', which drop their SSH_AUTH_SOCK, or a test of the pool alone) reads
// every inherited socket as not_kel.
//
// Any thread; the probe blocks its caller at most four phase windows and
// never past the budget's deadline.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/agent_report.h"
#include "base/error.h"

namespace kel::agent_selection {

enum class Posture : std::uint8_t {
  ordinary = 0,
  opted_out = 1,  // KEL_AGENT is exactly "none"
};

constexpr Posture postureFromAgentVar(std::optional<std::string_view> kel_agent) {
  return kel_agent && *kel_agent == "none" ? Posture::opted_out : Posture::ordinary;
}

// From KEL_AGENT, compared exactly: "none" disabled, "discover" discover,
// anything else (unset, empty, another case, a trailing space) ordinary.
enum class Policy : std::uint8_t { ordinary = 0, disabled = 1, discover = 2 };
Policy policyFromEnv();
// KEL_AGENT is exactly "none".
bool disabled();

// `app_launchd` makes the well-known sockets eligible even under ordinary.
enum class Mode : std::uint8_t { cli = 0, app_launchd = 1 };

// A per-shell socket's route left unresolved because the session host of
// the shell it belongs to could not be asked: the host refused the question
// as crowded, or did not answer it within `waited_ms`. The shell is named
// by its home and backing id, so a caller can word what that host did.
struct Unasked {
  enum class Why : std::uint8_t { crowded = 0, timed_out = 1 };
  Why why = Why::crowded;
  std::string home;
  std::string backing;
  std::uint32_t waited_ms = 0;
  bool operator==(const Unasked&) const = default;
};

// What an inherited SSH_AUTH_SOCK routes to, when it is one of this
// system's per-shell agent sockets.
struct Inherited {
  enum class Kind : std::uint8_t { not_kel, declared, none, unresolved };
  Kind kind = Kind::not_kel;
  std::string path;  // declared: the upstream the owning shell relays to
  std::optional<Unasked> unasked;  // unresolved: the host that could not be asked
};

struct Request {
  std::optional<std::string> env_sock;  // absent: SSH_AUTH_SOCK unset
  Inherited inherited;
  Mode mode = Mode::cli;
  Policy policy = Policy::ordinary;
};

struct ProbeBudget {
  std::optional<std::int64_t> deadline_ms;  // monotonic: the overall limit
  std::uint32_t phase_ms = 500;             // each phase, never past deadline_ms
};

inline constexpr std::uint32_t kProbeMsDefault = 500;
// KEL_AGENT_PROBE_MS when it is a decimal 50..10000, else 500. It also
// bounds each session-host query of a route resolution.
std::uint32_t probeMsFromEnv();

// The well-known agent sockets under an account home, in order of
// preference. `name` and `approval_gated` serve the doctor's classification.
struct WellKnownRow {
  std::string_view relative;
  std::string_view name;
  bool approval_gated;
};
inline constexpr std::array<WellKnownRow, 5> kWellKnown{{
    {"Library/Group Containers/2BUA8C4S2C.com.1password/t/agent.sock", "1Password", true},
    {".1password/agent.sock", "1Password", true},
    {"Library/Containers/com.maxgoedjen.Secretive.SecretAgent/Data/socket.ssh", "Secretive", true},
    {".gnupg/S.gpg-agent.ssh", "gpg-agent", false},
    {".bitwarden-ssh-agent.sock", "Bitwarden", false},
}};

// The five candidate paths: the home and each row's relative path joined by
// one "/" (none added after a home ending in "/"; an empty home gives the
// relative path alone). The home is not normalised or checked.
Result<std::vector<std::string>> wellKnownCandidatesAlloc(std::string_view home);
// The row whose path under `home` is exactly `target`.
std::optional<WellKnownRow> wellKnownFor(std::string_view target, std::string_view home);

// The report's plain values have their home below every folder, where the
// phase log records them too.
using Source = agent_report::Source;
using Substitution = agent_report::Substitution;
using EnvVerdict = agent_report::EnvVerdict;
using NoneReason = agent_report::NoneReason;
using FailedReason = agent_report::FailedReason;
using Selection = agent_report::Selection;
using Report = agent_report::Report;
using agent_report::envVerdictName;
using agent_report::failedReasonName;
using agent_report::noneReasonName;
using agent_report::sourceName;
using agent_report::substitutionName;

// Selection in the fixed order: the policy, the inherited route, the
// environment socket, then (under discover or app_launchd) the candidates.
// Empty candidates, the environment path and repeats are skipped. Only
// OutOfMemory fails the call.
Result<Report> selectWithBudget(const Request& request, std::span<const std::string> candidates,
                                ProbeBudget budget);

// The identity count of the agent at `path`: SocketMissing (no such socket,
// or a path that is empty or longer than 107 bytes, without a system call),
// ConnectFailed (also an agent owned by another account), IoFailed (no time
// left, a failed send or read), ProtocolError (an answer that is not an
// identities answer of 5..262,144 bytes).
Result<std::uint32_t> probeIdentityCountWithBudget(std::string_view path, ProbeBudget budget);

// Fills `buffer` exactly. With a budget: IoFailed when no time is left,
// EndOfStream when the peer closes, else the deadline-bounded receive's
// error (Timeout at the limit). Without one: blocking reads, WouldBlock (a
// socket timeout) reported as Timeout.
Result<void> readExactWithin(int fd, std::span<char> buffer, std::optional<ProbeBudget> budget);

// Where an agent socket lies, judged on its real path: `temporary`
// ("/tmp/ssh-" ten letters or digits "/agent." digits) and `account`
// ("<account home>/.ssh/agent/s." then X.sshd.X or X.sshd.<pid>.X, ten
// letters or digits each X, the home from the account database and
// resolved) are where sshd puts the agents it forwards; any other path is
// `console`, an agent of this machine's own, which a creation grant takes
// only when an attached client declared it. NoHomeDirectory, or the error
// resolving the account home.
enum class SocketShape : std::uint8_t { temporary = 0, account = 1, console = 2 };
Result<SocketShape> socketShape(std::string_view real_path);

// The shell side's answer for an inherited SSH_AUTH_SOCK path, bounded per
// session-host query by `timeout_ms`; handed down by the command line.
using RouteResolver = Inherited (*)(std::string_view path, std::uint32_t timeout_ms);

// A daemon, right after it has taken its home, and a session host, when its
// loop starts, drop the SSH_AUTH_SOCK they inherited, so that no agent chosen
// by whoever started them reaches the shells and ssh commands they spawn:
// when it is set (even empty) it is removed from the process environment and
// the info line "inherited SSH_AUTH_SOCK dropped at daemon start" (scope
// agent_socket) is logged. Unset: nothing happens. Fails only when the
// environment cannot be rewritten. Main thread, before other threads read
// the environment.
Result<void> dropInheritedForDaemon();

}  // namespace kel::agent_selection
