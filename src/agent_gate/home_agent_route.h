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
// The client side: dial (the peer must run as this account), one blocking
// request and status per connection (exchange, inspectService; exchangeJson
// for a request and reply carried as JSON), the
// non-blocking inspection a poll loop drives (PendingInspection), and
// openInspected, which turns a ready inspection into an agent connection
// whose bytes from then on are SSH-agent frames relayed by the broker.
// The client never retries; every failure is one named error.
//
// The codec is pure; a connection belongs to one caller on one thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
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

// ---- the client ------------------------------------------------------------------

inline constexpr std::size_t kRequestFrameMax = kRequestMax + 4;  // 1,028
inline constexpr std::size_t kReplyFrameMax = kReplyMax + 4;      // 2,052
inline constexpr std::int64_t kTimeoutCapMs = 2147483647;

// A connected socket, closed when the value goes.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(o.release()) {}
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }
  int fd() const { return fd_; }
  int release() {
    const int f = fd_;
    fd_ = -1;
    return f;
  }
  void close();

 private:
  int fd_ = -1;
};

// <home>/a/r.sock connected within `timeout_ms` (0: the connect must
// complete at once), blocking, its peer checked to run as this account.
// NameTooLong for a path of more than 108 bytes; the connection's errors
// (FileNotFound, ConnectionRefused, ConnectionTimedOut, PeerUidMismatch...).
Result<Socket> dial(std::string_view home, std::int64_t timeout_ms);
// Timeout when the monotonic deadline has passed, else dial with what is
// left (capped at 2^31 - 1 ms).
Result<Socket> connect(std::string_view home, std::int64_t deadline_ms);
// One request frame out and one status back, every send and receive
// bounded by the monotonic deadline (Timeout). WriteFailed for a request of
// more than 1,024 bytes; TransportLost when the peer closes first;
// MessageTooLarge for a reply length of 0 or above 2,048; parseStatus's.
Result<Status> exchange(int fd, const Request& request, std::int64_t deadline_ms);
// The same for a request's JSON as it stands, handing back the reply's JSON
// unread (a birth's claim reply).
Result<std::string> exchangeJson(int fd, std::string_view request_json, std::int64_t deadline_ms);
// connect, exchange "service", close.
Result<Status> inspectService(std::string_view home, std::int64_t deadline_ms);

// An inspection in flight on a non-blocking connection: the caller polls
// fd() for events() and hands each poll result to step().
class PendingInspection {
 public:
  // An "inspect" for the identity, or "service" without one; the connect
  // must complete at once.
  static Result<PendingInspection> start(std::string_view home, const std::optional<Identity>& identity);
  // Pending (nothing), the status, or the failure: a write or read error,
  // the end of the stream or a hang-up before the reply is whole
  // (TransportLost), a length outside 1..2,048 (MessageTooLarge), bytes past
  // the announced length (InvalidFrame), or parseStatus's error.
  Result<std::optional<Status>> step(short revents);
  int fd() const { return socket_.fd(); }
  short events() const;
  void close() { socket_.close(); }

 private:
  Socket socket_;
  std::string request_;
  std::size_t written_ = 0;
  std::array<char, kReplyFrameMax> reply_{};
  std::size_t read_ = 0;
};

// Turns a status just inspected for the shell into its agent connection:
// nothing for not_applicable and unavailable; InvalidHomeRoute for an
// admitted inspection; for ready, connect and exchange "open" with the
// inspection's broker epoch and route revision: a reply other than
// admitted opens nothing, an admitted one that names another source,
// enrollment revision, broker epoch or route revision is HomeRouteChanged.
// The connection returned is non-blocking.
Result<std::optional<Socket>> openInspected(const Status& inspected, std::string_view home,
                                             const Identity& identity, std::int64_t deadline_ms);

}  // namespace kel::home_agent_route
