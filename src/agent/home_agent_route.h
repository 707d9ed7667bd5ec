// The home agent's route: how the processes of a home ask its broker
// whether a shell can reach SSH-agent access through the home agent. The
// status the route answers is the plain value of state/home_route_status.h,
// which the session state already decides shell births from; this header
// gives it the route's names and the route's JSON.
//
// Route frame on <home>/a/r.sock: a u32 big-endian length L and L bytes of
// compact JSON (a request 1 to 1,024 bytes, a reply 1 to 2,048).
//   request  {"version":1,"command":<exactly one of>
//              {"service":{}}
//              {"inspect":{"backing":"<backing id>","creation_epoch":"..."}}
//              {"open":{"identity":{...as inspect},"broker_epoch":E,
//                       "route_revision":R}}
//              {"birth":<a shell-birth claim command, state/shell_birth_claim.h>}}
//   status   {"version":1,"outcome":"not_applicable"|"unavailable"|"ready"|
//             "admitted","reason":null|"disabled"|...|"denied",
//             "source":null|<16 bytes>,"enrollment_revision":N,
//             "broker_epoch":N,"route_revision":N,"source_epoch":null|N,
//             "master_generation":null|N,"conflict":null|{"claimed_source",
//             "purpose","claimed":{...},"accepted":null|{...},
//             "enrollment_revision","claimed_revision"}}
// A byte field as the home agent's JSON writes it. A reader of a status
// may find "route_revision", the counters and "conflict" omitted.
//
// A "birth" is answered with a shell-birth claim reply, framed the same way.
//
// Not built yet: the client side (the dial, the blocking exchange, the
// non-blocking inspection, opening an inspected route). Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "state/home_route_status.h"
#include "state/shell_birth_claim.h"

namespace kel::home_agent_route {

using Outcome = home_route_status::Outcome;
using Reason = home_route_status::Reason;
using Purpose = home_route_status::Purpose;
using Counters = home_route_status::Counters;
using Conflict = home_route_status::Conflict;
using Status = home_route_status::Status;

inline constexpr std::size_t kRequestMax = 1024;
inline constexpr std::size_t kReplyMax = 2048;
inline constexpr std::size_t kRequestDepthMax = 5;
inline constexpr std::size_t kStatusDepthMax = 4;

inline Result<void> validateStatus(const Status& status) { return home_route_status::validate(status); }

// The shell a request is about.
struct Identity {
  std::string backing;
  std::string creation_epoch;
  // InvalidBacking unless the backing parses as a backing id of at most 128
  // bytes and the creation epoch has 1 to 128 bytes.
  static Result<void> validate(const Identity& identity);
};

struct Request {
  enum class Kind : std::uint8_t { service, inspect, open, birth };
  Kind kind = Kind::service;
  Identity identity;  // inspect, open, and the birth's
  shell_birth::ClaimCommand birth;
  std::uint64_t broker_epoch = 0;
  std::uint64_t route_revision = 0;
};

// InvalidDocument, UnsupportedHomeRoute, InvalidBacking, InvalidHomeRoute.
Result<Request> parseRequest(std::string_view json);
std::string encodeRequest(const Request& request);
// A claim reply's compact JSON (no frame).
std::string encodeClaimReply(const shell_birth::ClaimReply& reply);
// The status's compact JSON (no frame).
std::string encodeStatus(const Status& status);
// InvalidDocument, then validateStatus's errors.
Result<Status> parseStatus(std::string_view json);
// The four-byte length and the JSON.
std::string frame(std::string_view json);

}  // namespace kel::home_agent_route
