// The wire of the home daemon's SSH owner service, as far as the client
// side of this library needs it: the failure text a pool records when it
// could not obtain a master from the service; the context, lease and
// binding members a client writes (minified, members in the wire's order,
// 32-byte values as a string when valid UTF-8, else 32 numbers); and the
// readers of the "binding" and "acquired" members of a reply.
//
// The service's side: the strict request reader (a member given twice is
// DuplicateField, one its table does not name UnknownField, a required one
// left out MissingField, a 32-byte string of another length
// LengthMismatch, every other fault InvalidDocument) and the reply writer.
// Requests and replies are minified JSON, members in the tables' order,
// every member written (null when absent) except "retire_intent" and
// "binding_request" of a request and "binding" of a reply.
//
// The home agent's bodies are not read here: method 204 carries the control
// documents of agent/home_agent_control, and 205 the source lifecycle
// documents of agent/home_agent_lifecycle.
//
// Pure; any thread.
#pragma once

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/strict_json.h"
#include "ssh/ssh.h"
#include "ssh/ssh_budgets.h"
#include "ssh/ssh_command.h"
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
  std::optional<std::string> identity_schema = std::string("creator_raw_2");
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
inline constexpr std::size_t kCallerPathMax = 16384;
inline constexpr std::size_t kJsonMax = 32768;

// At most 16,384 bytes and no zero byte.
bool callerPathAdmissible(std::string_view path);
// "ssh_config" without a zero byte, an admissible "caller_path":
// InvalidOwnerRequest.
Result<void> validate(const Context& context);
ssh_command::AgentEnv agentEnv(const Context& context);

enum class Phase : std::uint8_t { absent = 0, establishing = 1, ready = 2, retiring = 3 };
std::string_view phaseName(Phase p);

struct Inspection {
  ssh::Digest destination{};
  std::uint64_t epoch = 0;
  std::uint64_t barrier = 0;
  std::uint64_t generation = 0;
  Phase phase = Phase::absent;
  std::uint32_t active_uses = 0;
  std::optional<std::int64_t> idle_deadline_ms;
  bool operator==(const Inspection&) const = default;
};

struct RetireIntent {
  ssh::Digest intent{};
  std::int64_t deadline_ms = 0;
};

struct BindingRequest {
  ssh::Digest intent{};
  std::optional<std::string> proposed_path;
  std::int64_t deadline_ms = 0;
  std::optional<ssh_executable::Binding> verify;
};

struct Request {
  std::uint64_t request_id = 0;
  std::optional<RetireIntent> retire_intent;
  std::optional<BindingRequest> binding_request;
  std::optional<Context> context;
  std::optional<Lease> lease;
  std::optional<Inspection> expected;
  bool hint_only = false;
  std::optional<Lease> recover;
};

enum class Outcome : std::uint8_t { changed = 0, unchanged = 1, refused = 2, failed = 3 };

struct Reply {
  std::uint64_t request_id = 0;
  Outcome outcome = Outcome::unchanged;
  std::optional<std::string> error_name;
  std::optional<std::string> reason;
  ssh::FailureKind failure_kind = ssh::FailureKind::unknown;
  std::optional<std::uint32_t> capability;
  std::optional<std::uint64_t> owner_epoch;
  std::optional<Acquired> acquired;
  std::optional<Inspection> inspection;
  std::optional<ssh_executable::Binding> binding;
};

std::string jsonStringify(const Request& request);
std::string jsonStringify(const Reply& reply);
void appendInspection(std::string& out, const Inspection& inspection);
void appendAcquired(std::string& out, const Acquired& acquired);

// The strict request reader (the errors above).
Result<Request> parseRequest(std::string_view json);
Result<Inspection> inspectionFrom(const strict_json::Value& v);
Result<Context> contextFrom(const strict_json::Value& v);

void appendDigest(std::string& out, const ssh::Digest& d);
void appendLease(std::string& out, const Lease& lease);
void appendContext(std::string& out, const Context& context);

// Readers of reply members (strict: every member, nothing else).
Result<ssh::Digest> digestFrom(const strict_json::Value& v);
Result<Lease> leaseFrom(const strict_json::Value& v);
Result<ssh_executable::Binding> bindingFrom(const strict_json::Value& v);
Result<ssh_executable::Image> imageFrom(const strict_json::Value& v);
// The readers' pieces, for the documents that share this wire's rules: a
// plain unsigned or signed 128-bit number (InvalidDocument), and an object
// of exactly these members (UnknownField, MissingField).
Result<std::uint64_t> u64From(const strict_json::Value* v);
Result<__int128> i128From(const strict_json::Value* v);
Result<void> exactMembers(const strict_json::Value& v, std::initializer_list<std::string_view> names);
// A fixed-length byte field in either written form: MissingField,
// LengthMismatch, InvalidDocument.
template <std::size_t N>
Result<std::array<std::uint8_t, N>> bytesFrom(const strict_json::Value* v) {
  using strict_json::Value;
  std::array<std::uint8_t, N> out{};
  if (!v) return fail(Error::MissingField);
  if (v->kind == Value::Kind::String) {
    if (v->text.size() != N) return fail(Error::LengthMismatch);
    std::copy(v->text.begin(), v->text.end(), out.begin());
    return out;
  }
  if (v->kind != Value::Kind::Array) return fail(Error::InvalidDocument);
  if (v->count != N) return fail(Error::LengthMismatch);
  for (std::size_t i = 0; i < N; ++i) {
    auto b = KEL_TRY(u64From(&v->items[i]));
    if (b > 255) return fail(Error::InvalidDocument);
    out[i] = static_cast<std::uint8_t>(b);
  }
  return out;
}
Result<Acquired> acquiredFrom(const strict_json::Value& v);

// A wall-clock deadline from the wire on the monotonic clock, saturating.
std::int64_t fromWall(std::int64_t wall_ms);

}  // namespace kel::ssh_owner_wire
