// The host signing policy: an operator's consent, per session home, to let
// shells sign with a dedicated host agent while no client brings one. The
// policy is one file under the account's login home as the account
// database gives it (never HOME or KEL_HOME):
// "<account home>/.config/kel/host-signing.json", mode 0600, owned by the
// effective user, at most 16,384 bytes of strict JSON:
//
//   {"version":1,"account_uid":<euid>,"homes":[{"session_home":"<path>",
//    "enabled":<bool>,"agent_socket":"<path>",
//    "consent":"persistent-host-signing-v1"}, ...]}   (at most 64 entries)
//
// A shell's agent binding takes one snapshot of it when it is adopted and
// keeps it for the shell's life; admissionPath checks the enabled socket
// again for every connection. Also the common path test of this system's
// agent documents (validPath). Session host loop thread; pure but for the
// file and account reads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kel::host_signing_policy {

inline constexpr std::string_view kConsent = "persistent-host-signing-v1";
inline constexpr std::string_view kRelativePath = ".config/kel/host-signing.json";
inline constexpr std::size_t kDocumentMax = 16384;
inline constexpr std::size_t kHomesMax = 64;

enum class Failure : std::uint8_t {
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
std::string_view failureName(Failure f);

struct Snapshot {
  enum class Status : std::uint8_t { absent = 0, disabled = 1, invalid = 2, enabled = 3 };
  std::string home;  // the session home as matched: its real path when it resolves
  Status status = Status::absent;
  Failure failure = Failure::invalid_document;  // invalid
  std::string agent_socket;                     // enabled

  std::optional<std::string_view> socket() const {
    return status == Status::enabled ? std::optional<std::string_view>(agent_socket) : std::nullopt;
  }
  std::optional<Failure> failed() const {
    return status == Status::invalid ? std::optional<Failure>(failure) : std::nullopt;
  }
};
std::string_view statusName(Snapshot::Status s);

// 2..1,024 bytes, a leading "/" and no trailing one, valid UTF-8 without
// control bytes (below 0x20) or 0x7F, and no empty, "." or ".." component.
bool validPath(std::string_view path);

// The snapshot for a shell of `session_home`: disabled without reading
// anything when the shell was born denied ("KEL_AGENT=none"), else the
// policy of the effective user's account home.
Snapshot load(std::string_view session_home, bool denied);
// The same with the account home given (none: the account is unavailable).
Snapshot loadFrom(std::optional<std::string_view> account_home, std::string_view session_home, bool denied);
// The document's snapshot for `session_home` (a real path) and `euid`.
Snapshot parse(std::string_view bytes, uid_t euid, std::string_view session_home);

// Whether a socket path's text names a place that leads back into this
// system or to a forwarded agent: a last component "agent.sock", a ".sock"
// in a directory named "agent", or "agent.*" in a "/tmp/ssh-*" (or
// "/private/tmp/ssh-*") directory.
bool recursive(std::string_view path);

// The enabled socket prepared for one new connection: its real path, or
// InvalidSocketPath (not a valid path, too long for a socket address, not
// a socket of the effective user, or an identity that cannot be read),
// RecursiveSocket (recursive, or the shell's own socket `own_socket`), or
// the resolution's file error.
Result<std::string> admissionPath(std::string_view socket, std::string_view own_socket);

}  // namespace kel::host_signing_policy
