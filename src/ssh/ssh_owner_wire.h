// The wire of the home daemon's SSH owner service, as far as the client
// side of this library needs it: the failure text a pool records when it
// could not obtain a master from the service; the context, lease and
// binding members a client writes (minified, members in the wire's order,
// 32-byte values as a string when valid UTF-8, else 32 numbers); and the
// readers of the "binding" and "acquired" members of a reply.
//
// Not built yet: the service's side (reading requests, writing replies),
// inspections, retire intents and the home agent's bodies.
//
// Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/strict_json.h"
#include "ssh/ssh.h"
#include "ssh/ssh_budgets.h"
#include "ssh/ssh_executable.h"

namespace kel::ssh_owner_wire {

struct FailureText {
  std::string text;  // at most 2,048 bytes
  ssh::FailureKind kind = ssh::FailureKind::unknown;
  std::optional<ssh_failure::Failure> ssh_error;

  // The text of an error met while talking to the owner service: the
  // error's name, except OwnerUnsupported, whose text tells how to upgrade
  // the daemon of `home` (the path quoted as one shell word; left out when
  // it cannot be quoted).
  static FailureText connectionError(std::string_view home, Error err);
};

struct Lease {
  std::uint64_t epoch = 0;
  std::uint64_t generation = 0;
  std::uint64_t id = 0;
  std::uint64_t barrier = 0;
  bool operator==(const Lease&) const = default;
};

enum class Reuse : std::uint8_t { ready = 0, saturated = 1, rebuilt = 2 };
std::string_view reuseName(Reuse r);

struct Acquired {
  Lease lease;
  ssh::Digest instance{};
  Reuse reuse = Reuse::ready;
};

struct Context {
  std::optional<ssh_executable::Binding> creator;
  std::string host;
  ssh::Digest destination{};
  std::optional<std::string> ssh_config;
  std::optional<std::string> agent_socket;
  bool agent_without_socket_inherit = false;  // else "remove"
  bool agent_disabled = false;
  bool forward_agent = false;
  ssh_budgets::SshBudgets budgets;
  bool inventory = false;
  std::int64_t deadline_ms = 0;  // wall clock
  std::optional<std::string> record_host;
  std::optional<std::string> caller_path;
};

inline constexpr std::string_view kIdentitySchema = "creator_raw_2";

void appendDigest(std::string& out, const ssh::Digest& d);
void appendLease(std::string& out, const Lease& lease);
void appendContext(std::string& out, const Context& context);

// Readers of reply members (strict: every member, nothing else).
Result<ssh::Digest> digestFrom(const strict_json::Value& v);
Result<Lease> leaseFrom(const strict_json::Value& v);
Result<ssh_executable::Binding> bindingFrom(const strict_json::Value& v);
Result<Acquired> acquiredFrom(const strict_json::Value& v);

}  // namespace kel::ssh_owner_wire
