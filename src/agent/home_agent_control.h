// The home agent's control protocol: how a source home inspects, enrolls,
// transfers or disables its enrollment at a target home with one request
// and one reply, and the target's end of it (Control) in the target home
// daemon's SSH owner service.
//
// Both documents are compact JSON objects without a trailing newline, at
// most 16,384 bytes, nesting at most 6, keys in this order:
//
//   request  {"version":1,"request_id":N,"command":
//              {"inspect":{}} | {"enroll":{"expected_revision":R,
//              "target":{"kind","account","home"},"source":<16 bytes>,
//              "public_key":<32 bytes>}} | {"transfer":{"expected_revision",
//              "source","public_key"}} | {"disable":{"expected_revision"}}}
//   reply    {"version":1,"request_id":N,
//              "outcome":"changed"|"unchanged"|"conflict"|"refused"|"failed",
//              "inspection":{"available":{"revision":R,
//                "consent":"absent"|"disabled"|"enabled",
//                "pin":null|{"target","source","public_key","revision"},
//                "high_waters":[null|{"source_epoch","master_generation"},..2],
//                "process_opt_out":false}} | {"unavailable":"<error name>"},
//              "error_name":null|"<error name>"}
//
// A reader of a reply takes a missing "version" as 1 and a missing
// "error_name" as null. Byte fields as the enrollment document writes them.
//
// They travel over owner method 204 on <home>/ssh-owner.sock (call: the RPC
// frame, no version exchange) or through `keld _home-agent-target-v1 <home>`
// over SSH (home_agent_management). Control runs on the owner service's
// event loop thread only; call blocks its calling thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agent/home_agent.h"
#include "agent/home_agent_enrollment.h"
#include "base/error.h"

namespace kel::home_agent_control {

inline constexpr std::size_t kMessageMax = 16384;
inline constexpr std::size_t kDepthMax = 6;

struct Inspect {
  bool operator==(const Inspect&) const = default;
};
struct Enroll {
  std::uint64_t expected_revision = 0;
  home_agent_wire::Target target;
  home_agent_wire::SourceId source{};
  home_agent_wire::PublicKey public_key{};
  bool operator==(const Enroll&) const = default;
};
struct Transfer {
  std::uint64_t expected_revision = 0;
  home_agent_wire::SourceId source{};
  home_agent_wire::PublicKey public_key{};
  bool operator==(const Transfer&) const = default;
};
struct Disable {
  std::uint64_t expected_revision = 0;
  bool operator==(const Disable&) const = default;
};
using Command = std::variant<Inspect, Enroll, Transfer, Disable>;

struct Request {
  std::uint32_t version = 1;
  std::uint64_t request_id = 0;
  Command command;
  bool operator==(const Request&) const = default;
};

enum class Outcome : std::uint8_t { changed, unchanged, conflict, refused, failed };
enum class Consent : std::uint8_t { absent, disabled, enabled };
std::string_view outcomeName(Outcome outcome);

struct Available {
  std::uint64_t revision = 0;
  Consent consent = Consent::absent;
  std::optional<home_agent::Pin> pin;
  home_agent::HighWaters high_waters;
  bool process_opt_out = false;
  bool operator==(const Available&) const = default;
};
// Available, or the name of the error that keeps the enrollment unread.
using Inspection = std::variant<Available, std::string>;

struct Reply {
  std::uint32_t version = 1;
  std::uint64_t request_id = 0;
  Outcome outcome = Outcome::unchanged;
  Inspection inspection;
  std::optional<std::string> error_name;
  bool operator==(const Reply&) const = default;
};

// MessageTooLarge, InvalidDocument, OutOfMemory, UnsupportedHomeAgentControl.
Result<Request> parseRequest(std::string_view bytes);
// As above, and InvalidHomeAgentControl, InvalidMessage, NonCanonical,
// InvalidCounters for a reply whose parts disagree.
Result<Reply> parseReply(std::string_view bytes);
std::string serializeRequest(const Request& request);
std::string serializeReply(const Reply& reply);

// The outcome a failed command's error gives.
Outcome outcomeOf(Error error);

// Sends the request over owner method 204 of `home` and returns its reply.
// The RPC client's connection and framing errors, parseReply's, and
// OwnerReplyMismatch when the reply names another request id.
Result<Reply> call(std::string_view home, const Request& request, std::uint32_t timeout_ms);

// The target home's end: the enrollment registry it opened at start, or
// the error that kept it closed for the service's whole life.
class Control {
 public:
  Control(std::string home, pid_t owner_pid);
  Inspection inspect() const;
  // Never fails: every failure is an outcome of the reply.
  Reply apply(const Request& request);
  // The owner service's method 204: a payload that does not parse is
  // answered "refused" with request id 0 and the parse error.
  std::string answer(std::string_view payload);
  home_agent_enrollment::Registry* registry() { return registry_.get(); }
  std::optional<Error> unavailable() const { return error_; }

 private:
  std::unique_ptr<home_agent_enrollment::Registry> registry_;
  std::optional<Error> error_;
};

}  // namespace kel::home_agent_control
