// The presentation vocabulary that the command-line client, the desktop app
// and the daemon's presentation owner speak on RPC method `presentation`
// (41) and on the app's `shell_watch` stream: the requests per operation,
// the answers (a reply about one operation, a refusal, or an observation),
// the four events, the capability the `version` reply advertises, and the
// route, target, binder, placement and result values inside them.
//
// Every document is one minified JSON object carrying "version" 1; readers
// use the bounded reader under the presentation limits (8,191 bytes, 2,048
// string bytes, 32 members, depth 4). A request holds exactly the members of
// its op, in any order:
//   common     version, daemon_instance_id, operation_id, op
//   prepare    source_backing_id, source_tty_rdev (>= 1), route
//   claim      subscription_id, view_id
//   decline    subscription_id, view_id, reason (admitted for decline)
//   present    target {daemon_instance_id, backing_id, handle}
//   authorize  subscription_id, view_id
//   finish     subscription_id, view_id, result
//   cancel     -
//   get        -
//   wait       wait_ms (1..1000)
//   observe    backing_id, view_id
// A reply writes every member, null when absent, in the order version,
// daemon_instance_id, operation_id, state, reason, source_backing_id,
// source_incarnation_id, source_connection_id, target, placement,
// remaining_ms. A refusal is {"error":E,"reason":R}; an observation is
// {"version":1,"observation":O}.
//
// Used by the daemon's owner and watch stream, by the presentation client
// and by the client's shell watcher; pure, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "app/presentation_id.h"
#include "app/presentation_json.h"
#include "base/error.h"
#include "state/presentation_membership.h"

namespace kel::presentation_wire {

enum class Reason : std::uint8_t {
  no_viewer, ambiguous_viewers, membership_unsupported, membership_unavailable, source_gone, source_changed,
  route_denied, config_changed, window_closed, target_gone, target_changed, attach_failed, expired, capacity,
  subscriber_lost, outcome_lost, cancelled,
};
std::string_view reasonName(Reason reason);
std::optional<Reason> reasonFromName(std::string_view name);
// A membership refusal as the reason of the same name.
Reason fromRefusal(presentation_membership::Refusal refusal);

// The source shell's own daemon serves the tab, or a configured host entry
// pinned at one revision of its configuration.
struct Route {
  enum class Kind : std::uint8_t { source, configured } kind = Kind::source;
  std::string host_key;         // 1 to 256 bytes of 0x21..0x7E
  std::string config_revision;  // 64 lowercase hex digits
  bool operator==(const Route&) const = default;
};

struct Target {
  std::string daemon_instance;  // ids: 32 lowercase hex digits
  std::string backing;
  std::string handle;  // always the handle part of `backing`
  // The target of a backing id; InvalidShape when it is not one.
  static Result<Target> of(std::string_view instance, std::string_view backing);
  bool operator==(const Target&) const = default;
};

// Whether a text is a backing id a presentation document may carry: 1 to
// 128 bytes that parse as a backing id (not a bare handle).
bool validBacking(std::string_view text);

// The app subscription and app view that act on an operation.
struct Binder {
  std::string subscription;
  std::string view;
  bool operator==(const Binder&) const = default;
};

struct Placement {
  std::string window;
  std::string tab;
  bool reused = false;
  bool operator==(const Placement&) const = default;
};

// What the app reports at finish. (Not named Result: that is the error
// carrier every module uses.)
struct FinishResult {
  enum class Kind : std::uint8_t { applied, failed, unknown } kind = Kind::unknown;
  Placement placement;                    // applied
  Reason reason = Reason::outcome_lost;   // failed; unknown is always outcome_lost
  bool operator==(const FinishResult&) const = default;
};

// Reasons the decoder admits in a decline and in a failed result.
bool admitsDecline(Reason reason);
bool admitsFailure(Reason reason);

// Exactly the members of each form; InvalidShape for anything else.
Result<Route> decodeRoute(const presentation_json::Object& object);
Result<Target> decodeTarget(const presentation_json::Object& object);
Result<Binder> decodeBinder(const presentation_json::Object& object);
Result<FinishResult> decodeResult(const presentation_json::Object& object);
// A named member as an id: InvalidShape when missing, not a string or not
// 32 lowercase hex digits.
Result<std::string> parseId(const presentation_json::Object& object, std::string_view name);

// The request of a prepare: the client's terminal, how the tab is reached
// and the shell the pane shows.
struct Prepare {
  std::uint64_t source_tty_rdev = 0;
  Route route;
  std::string source_backing;
  bool operator==(const Prepare&) const = default;
};
struct Observed {
  std::string backing;
  std::string view;
  bool operator==(const Observed&) const = default;
};

// One payload type per op, in tag order.
namespace op {
using Prepare = presentation_wire::Prepare;
struct Claim {
  Binder binder;
  bool operator==(const Claim&) const = default;
};
struct Decline {
  Binder binder;
  Reason reason = Reason::window_closed;
  bool operator==(const Decline&) const = default;
};
struct Present {
  Target target;
  bool operator==(const Present&) const = default;
};
struct Authorize {
  Binder binder;
  bool operator==(const Authorize&) const = default;
};
struct Finish {
  Binder binder;
  FinishResult result;
  bool operator==(const Finish&) const = default;
};
struct Cancel {
  bool operator==(const Cancel&) const = default;
};
struct Get {
  bool operator==(const Get&) const = default;
};
struct Wait {
  std::uint16_t ms = 1;
  bool operator==(const Wait&) const = default;
};
using Observe = Observed;
}  // namespace op

using Op = std::variant<op::Prepare, op::Claim, op::Decline, op::Present, op::Authorize, op::Finish, op::Cancel,
                        op::Get, op::Wait, op::Observe>;
std::string_view opName(const Op& op);

struct Request {
  Op op;
  std::string daemon_instance;
  std::string operation;
  bool operator==(const Request&) const = default;
};

enum class State : std::uint8_t {
  pending, prepared, placing, authorized, applied, declined, failed, cancelled, expired, unknown,
};
std::string_view stateName(State state);
constexpr bool terminal(State s) { return s >= State::applied; }

enum class Observation : std::uint8_t { attached, absent, unavailable };

enum class ErrorCode : std::uint8_t {
  PresentationInvalidRequest, PresentationUnsupportedVersion, PresentationStaleInstance, PresentationConflict,
};
enum class ErrorReason : std::uint8_t { invalid_shape, invalid_state, unsupported_version, stale_instance, conflict };
// Only the five pairings the owner gives exist.
struct Refusal {
  ErrorCode code = ErrorCode::PresentationInvalidRequest;
  ErrorReason reason = ErrorReason::invalid_shape;
  static constexpr Refusal invalidShape() { return {ErrorCode::PresentationInvalidRequest, ErrorReason::invalid_shape}; }
  static constexpr Refusal invalidState() { return {ErrorCode::PresentationInvalidRequest, ErrorReason::invalid_state}; }
  static constexpr Refusal unsupportedVersion() {
    return {ErrorCode::PresentationUnsupportedVersion, ErrorReason::unsupported_version};
  }
  static constexpr Refusal staleInstance() { return {ErrorCode::PresentationStaleInstance, ErrorReason::stale_instance}; }
  static constexpr Refusal conflict() { return {ErrorCode::PresentationConflict, ErrorReason::conflict}; }
  bool operator==(const Refusal&) const = default;
};

struct Reply {
  std::uint32_t remaining_ms = 0;
  std::string daemon_instance;
  std::string operation;
  State state = State::unknown;
  std::optional<Reason> reason;
  std::optional<std::string> source_backing;
  std::optional<std::string> source_incarnation;
  std::optional<std::string> source_connection;
  std::optional<Target> target;
  std::optional<Placement> placement;
  bool operator==(const Reply&) const = default;
};

using Answer = std::variant<Reply, Refusal, Observation>;

inline constexpr std::size_t kDocumentMax = 8191;
inline constexpr std::size_t kCapabilityMax = 96;

// A request by the rules above, in order: the bounded reader (InvalidShape,
// OutOfMemory), "version" (UnsupportedVersion for an integer but 1), "op",
// the op's member set, the ids, then the op's members.
Result<Request> decodeRequest(std::string_view bytes);
// The request as a client sends it; NoSpaceLeft when it does not fit.
Result<std::string_view> encodeRequest(const Request& request, std::span<char, kDocumentMax> out);
Result<std::string_view> encodeAnswer(const Answer& answer, std::span<char, kDocumentMax> out);
// An answer as the client reads it, each form with exactly its members;
// InvalidShape for any deviation.
Result<Answer> decodeAnswer(std::string_view bytes);
// {"version":1,"daemon_instance_id":I}, the "presentation_v1" member of a
// `version` reply.
Result<std::string_view> encodeCapability(std::string_view instance, std::span<char, kCapabilityMax> out);
// The app run a `shell_watch` request's "presentation" object subscribes:
// exactly {"version":1,"app_run_id":<id>}; InvalidShape for anything else.
Result<std::string> decodeWatchOptIn(const presentation_json::Object& object);

struct Ready {
  bool operator==(const Ready&) const = default;
};
struct PrepareEvent {
  std::uint32_t remaining_ms = 0;
  Route route;
  std::string operation;
  std::string source_backing;
  bool operator==(const PrepareEvent&) const = default;
};
struct PresentEvent {
  std::uint32_t remaining_ms = 0;
  std::string operation;
  std::string source_backing;
  Target target;
  bool operator==(const PresentEvent&) const = default;
};
struct CancelEvent {
  std::string operation;
  Reason reason = Reason::cancelled;
  bool operator==(const CancelEvent&) const = default;
};
using Event = std::variant<Ready, PrepareEvent, PresentEvent, CancelEvent>;

struct EventFrame {
  Event event;
  std::string daemon_instance;
  std::string subscription;
  bool operator==(const EventFrame&) const = default;
};

inline constexpr std::size_t kEventMax = 1024;

// One event object: "t", "version" 1, "daemon_instance_id",
// "subscription_id", then the kind's members in order. NoSpaceLeft when it
// does not fit the buffer.
Result<std::string_view> encodeEvent(const EventFrame& frame, std::span<char, kEventMax> out);

// The event a stream carried, with exactly the members of its kind;
// InvalidEvent for any deviation.
Result<EventFrame> decodeEvent(std::string_view bytes);

}  // namespace kel::presentation_wire
