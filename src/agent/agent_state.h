// A session host's answer about the per-shell agent socket it serves: where
// new agent connections go, the creation grant, the host signing policy and
// the home agent route as the host sees them. This module reads that answer
// strictly (parseDaemonAnswer) and asks one session host for it
// (queryDaemon). Read by route resolution, which believes an answer only
// after matching the served socket's file identity, and by the doctor's rows.
//
// Query: after the Info exchange that opens a control connection, one
// session-host IPC frame (session_host/ipc.h) of tag 33 whose payload is
// {"version":3,"authority":"home-and-grant-v1"} (45 bytes). The
// answer is one frame of the same tag holding one JSON object (keys not
// listed in the reader are ignored at every level): version 3, authority
// "home-and-grant-v1", path, handle, upstream, the counters declarers,
// clients, pending_declarations, relays (at most 64) and the four retained
// counts, admission {source, path}, creator_grant, host_policy {state,
// error, home, socket, consent}, home_agent {unsupported | unavailable |
// inspected: <route status>}, opted_out, provider, provider_path and the
// optional refused, start_refused (true only, for a shell whose start
// refused the agent) and key_record. Only a self-consistent answer of version
// 3 is used; every other one is refused silently, so an older session host
// counts as not answering.
//
// The answer is written by the session host's agent binding. The doctor's
// agent report (describe) combines a host's answer, the shell's stored
// launch command and a live identity probe of the socket into one Report
// per shell; classifyTarget names what kind of agent socket a path is.
//
// Any thread; the reader is pure, the query, the probe and describe block
// their caller within their budget.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agent/agent_grant.h"
#include "agent_gate/home_agent_route.h"
#include "agent_gate/agent_selection.h"
#include "base/error.h"

namespace kel::agent_state {

inline constexpr std::size_t kAnswerMax = 16384;
inline constexpr std::size_t kAnswerDepthMax = 8192;
inline constexpr std::uint8_t kTag = 33;
inline constexpr std::string_view kQuery = R"({"version":3,"authority":"home-and-grant-v1"})";
static_assert(kQuery.size() == 45);

enum class Source : std::uint8_t {
  declared_client = 0,
  creator_grant = 1,
  grant_blocked = 2,
  home_daemon = 3,
  host_policy = 4,
  none = 5,
};
enum class PolicyState : std::uint8_t { absent = 0, disabled = 1, invalid = 2, enabled = 3 };
// host_signing_policy's failure names, in their order.
enum class PolicyFailure : std::uint8_t {
  account_unavailable,
  unreadable,
  not_regular,
  wrong_owner,
  wrong_mode,
  oversized,
  invalid_document,
  unsupported_version,
  account_mismatch,
  invalid_home,
  invalid_socket,
  recursive_socket,
};
enum class GrantState : std::uint8_t { active = 0, displaced = 1, pending = 2, revoked = 3 };
enum class KeyRecord : std::uint8_t { published = 0, stale = 1 };
enum class Provider : std::uint8_t { onepassword = 0 };  // "1password"

struct GrantDiagnostic {
  GrantState state = GrantState::active;
  std::string path;
  agent_grant::Origin origin = agent_grant::Origin::direct;
  std::optional<agent_grant::Revocation> reason;
  std::optional<agent_grant::Anchor> anchor;
  std::optional<std::string> restored_from;
  bool operator==(const GrantDiagnostic&) const = default;
};

struct HomeUnsupported {
  bool operator==(const HomeUnsupported&) const = default;
};
struct HomeUnavailable {
  bool operator==(const HomeUnavailable&) const = default;
};
using Home = std::variant<HomeUnsupported, HomeUnavailable, home_agent_route::Status>;

// The kept part of an answer (a plain value: copying it is its clone).
struct Capability {
  std::string home;
  std::optional<std::string> socket;
  std::optional<std::string> consent;
  std::optional<GrantDiagnostic> creator_grant;
  std::optional<Home> home_agent;
  std::optional<std::string> provider_path;
  std::uint32_t declarers = 0;
  std::uint32_t clients = 0;
  std::uint32_t retained_host_relays = 0;
  std::uint32_t retained_grant_relays = 0;
  std::uint32_t retained_home_relays = 0;
  std::uint32_t retained_declared_relays = 0;
  std::uint32_t pending_declarations = 0;
  Source source = Source::none;
  PolicyState policy = PolicyState::absent;
  std::optional<PolicyFailure> policy_error;
  bool opted_out = false;
  // The shell's start refused the agent: no attach gives it one.
  bool start_refused = false;
  std::optional<Provider> provider;
  std::optional<KeyRecord> key_record;
  bool operator==(const Capability&) const = default;
};

struct DaemonAnswer {
  std::string path;
  std::optional<std::string> upstream;
  Capability capability;
  std::optional<std::string> admission_path;
  std::uint32_t version = 3;
  std::uint32_t declarers = 0;
  std::uint32_t clients = 0;
};

// The answer, or nothing when it is refused: the tag is not 33, the payload
// is empty or longer than 16,384 bytes, nests deeper than 8,192 levels, is
// not UTF-8 or not JSON (a key twice in one object included), has another
// shape, version or authority, or is not self-consistent. OutOfMemory is the
// only error.
Result<std::optional<DaemonAnswer>> parseDaemonAnswer(std::uint8_t tag, std::string_view payload);

// Asks the session host at `socket_path` (a host of another uid is never
// asked) and reads the first frame within `timeout_ms`: the answer when it is
// accepted, nothing for a refused answer, a connect or write failure, or a
// frame that does not fit 16,384 buffered bytes. HostCrowded when the host
// refused the connection as crowded, Timeout when it did not answer within
// `timeout_ms` (the Info exchange or the question), else only OutOfMemory.
Result<std::optional<DaemonAnswer>> queryDaemon(std::string_view socket_path, std::uint32_t timeout_ms);

// ---- the doctor's agent report ----

// Who exports the shell's agent socket: the launch command's per-shell
// export, the legacy global one, or nobody (the shell inherits its agent).
enum class Owner : std::uint8_t { per_handle_export = 0, legacy_global_export = 1, inherited = 2 };
// What a fresh agent connection to the socket finds.
enum class State : std::uint8_t { no_client = 0, dangling = 1, unreachable = 2, empty = 3, keyed = 4, unknown = 5 };
enum class TargetKind : std::uint8_t {
  daemon_served = 0,
  forwarded_channel = 1,
  well_known_agent = 2,
  launchd = 3,
  other = 4,
  none = 5,
};
std::string_view ownerName(Owner o);
std::string_view stateName(State s);
std::string_view targetKindName(TargetKind k);

struct Classification {
  std::optional<agent_selection::WellKnownRow> well_known;
  TargetKind kind = TargetKind::other;
};
// A socket of an OpenSSH agent-forwarding channel: "/tmp/ssh-*/agent.*".
bool isForwardedChannel(std::string_view target);
// The launchd-provided agent socket: ".../com.apple.launchd.*/Listeners".
bool isLaunchdListener(std::string_view target);
// A well-known agent below `home`, a forwarded channel, a launchd listener,
// or other; first match wins.
Classification classifyTarget(std::string_view target, std::string_view home);

struct Report {
  std::optional<std::string> exported;  // as the launch command writes it
  std::optional<std::string> path;      // the same with "~/" expanded
  std::optional<std::string> target;    // where links from `path` end, when one was followed
  std::optional<std::string> upstream;  // what the host says serves the socket
  std::optional<std::string_view> well_known_name;  // static text
  std::optional<Capability> capability;  // the host's answer, when it is about this socket
  std::uint32_t identities = 0;
  Owner owner = Owner::inherited;
  State state = State::unknown;
  bool opted_out = false;
  TargetKind target_kind = TargetKind::none;
  bool approval_gated = false;
};

inline constexpr std::size_t kLinksMax = 8;

// The report of one shell from its launch command, its host's answer (when
// one came) and, unless opted out, an identity probe of the socket within
// `probe_ms` per phase. `home` is the account home "~/" stands for. Never
// fails: a missing socket is dangling, a silent agent unreachable.
Report describe(std::string_view home, std::string_view command, const std::optional<DaemonAnswer>& answer,
                bool opted_out, std::uint32_t probe_ms);

}  // namespace kel::agent_state
