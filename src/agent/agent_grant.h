// Creation grants: whether an agent socket offered at a shell's birth may be
// served to that shell, the pinned identity that later notices a change, and
// the named refusals a refused birth reports.
//
// Called by the agent binding's birth step before the shell is spawned, on
// the creator's thread; no state is kept between calls.
//
// The system's own sockets are recognised by place and by identity: a
// per-handle socket, the calling shell's own socket, an "agent" directory
// beside a "dod" directory, this shell's listener, the host policy's
// socket, and the "a/r.sock" and "agent/" entries of the session's home and
// of every ".kel*" home in the account database's home (never HOME).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent_gate/agent_selection.h"
#include "base/error.h"
#include "state/shell_birth_claim.h"

namespace kel::agent_grant {

enum class Mode : std::uint8_t { none = 0, auto_ = 1 };
enum class Origin : std::uint8_t { direct = 0, flattened_client = 1, flattened_grant = 2 };
enum class Anchor : std::uint8_t { sshd = 0, vouched = 1 };
enum class KeySource : std::uint8_t { creator_grant = 0, declared_client = 1 };
enum class Revocation : std::uint8_t { gone = 0, replaced = 1, wrong_owner = 2, loop = 3 };
enum class Activation : std::uint8_t { no_loop = 0, indeterminate_eof = 1, indeterminate_timeout = 2, indeterminate_malformed = 3 };

// "none" and "auto", the words of the session host option "--agent-grant=".
std::string_view modeName(Mode m);
std::optional<Mode> modeNamed(std::string_view name);
std::string_view originName(Origin o);
std::string_view anchorName(Anchor a);
std::string_view sourceName(KeySource s);
std::optional<Origin> originNamed(std::string_view name);
std::optional<Anchor> anchorNamed(std::string_view name);
std::optional<KeySource> sourceNamed(std::string_view name);

inline constexpr std::size_t kPathMax = 4096;

// A qualified socket with the identity it had when it was qualified.
struct Endpoint {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint32_t uid = 0;
  std::string path;  // the resolved real path, at most kPathMax bytes
  Origin origin = Origin::direct;
  Anchor anchor = Anchor::sshd;
  KeySource source = KeySource::creator_grant;
  bool operator==(const Endpoint&) const = default;
};

struct Ready {
  Endpoint endpoint;
  Activation activation = Activation::no_loop;
};

// The system's own sockets, never granted.
struct KelEndpoints {
  std::string home;
  std::string own_listener;
  std::optional<std::string> host_policy_socket;
};

// What route resolution says of an offered socket.
struct Route {
  enum class Tag : std::uint8_t { not_kel = 0, declared = 1, granted = 2, standing = 3, no_attached_agent = 4, unresolved = 5 };
  Tag tag = Tag::not_kel;
  std::string path;               // declared, granted
  std::optional<Anchor> anchor;   // granted
  // unresolved: the session host that could not be asked, when that is why
  std::optional<agent_selection::Unasked> unasked;
};

// Whether `offered` may become a creation grant; the endpoint, or the
// first failing step's error (NotForwarded, WrongOwner, WrongPeer,
// InsecureDirectory, EndpointChanged, AgentGrantKelEndpoint,
// AgentGrantHostPolicy, AgentGrantNoAttachedAgent, AgentGrantUnresolved,
// NoHomeDirectory, PeerIdentityUnavailable or a file error).
Result<Endpoint> qualify(const Route& route, std::string_view offered, const KelEndpoints& kel);

// Nothing when the endpoint is unchanged, else why it is no longer usable
// (gone, replaced, wrong_owner); other file errors fail.
Result<std::optional<Revocation>> check(const Endpoint& e);

// Proves a retained key's pinned endpoint again: the same socket (path and
// file identity), still ours, still not one of the system's own.
Result<Endpoint> reprove(const Endpoint& pinned, const KelEndpoints& kel);

// The account-home scan reads at most this many entries (then: owned).
inline constexpr std::size_t kAccountScanMax = 65536;

// Doubt counts as owned.
bool kelOwned(std::string_view real_path, std::uint64_t dev, std::uint64_t ino, const KelEndpoints& kel);
bool servedByKelHome(std::string_view home, std::uint64_t dev, std::uint64_t ino);

// The connected peer of a socket must run as `uid` and be sshd or
// sshd-session: its executable, or, when that is unreadable, its process
// titles under a socket-attested process proof. The proof is checked again
// at the end. WrongOwner, WrongPeer, SocketAttestationRequired, the proof
// errors as grantPeerError maps them, or the connection's error.
Result<void> verifySshdPeer(std::string_view path, std::uint32_t uid);
// A process proof's error as a grant refusal sees it.
Error grantPeerError(Error e);

// The refusal cause a birth reports for an error of its agent socket (the
// names the birth claim carries).
using Refusal = shell_birth::AgentRefusal;
Refusal refusalOf(Error e);
std::string_view refusalName(Refusal r);
// "agent grant refused: <cause>: <message>; <remedy>"
std::string refusalLine(Refusal r);

}  // namespace kel::agent_grant
