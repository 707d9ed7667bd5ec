// Who is looking at a shell: the membership query a daemon sends to a shell's
// session host over that host's client-metadata endpoint, the reply the host
// answers from its interactive clients and their bound presentation views,
// and the verdicts the presentation owner draws from a reply (exactly one
// viewer bound to a view, and whether it is still the one pinned).
//
// Frames are session-host IPC frames (tag, u32 little-endian length, three
// zero bytes, payload). A read goes:
//   Info (6), empty  -> Info (6), exactly 552 bytes (content unused)
//   query (141)      {"version":1,"backing_id":B,"expected_incarnation_id":I|null,
//                     "expected_tty_rdev":N|null}, at most 512 bytes
//   reply (141)      {"version":1,"state":S,"complete":C,"backing_id":B,
//                     "incarnation_id":I|null,"sampled_at_ms":N|null,
//                     "client_count":N|null,"clients":[{"connection_id":X,
//                     "view_id":V|null}...]|null,"error":F|null}, at most 32 KiB
// "complete" is true and "error" null exactly for state "available"; then
// "clients" lists exactly "client_count" members (at most 128). Device
// numbers carry the major number (31 bits) high and the minor number low.
//
// Beneath both the relay (whose endpoint server answers with `answer` and
// `encodeReply`) and the app folder (whose presentation host reads with
// `exchange`), beside the session-host IPC both of them link. A read never
// fails: every problem becomes a membership with a failure name. Pure apart
// from `exchange`'s socket, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "session_host/client_metadata.h"

namespace kel::presentation_membership {

inline constexpr std::size_t kBindMax = 512;
inline constexpr std::size_t kQueryMax = 512;
inline constexpr std::size_t kReplyMax = 32768;
inline constexpr std::size_t kInfoAnswer = 552;
inline constexpr std::uint32_t kMembersMax = 128;
inline constexpr std::int64_t kReadBoundNs = 1'000'000'000;

// 1 to 128 bytes that parse as a backing id (not a bare handle).
bool validBacking(std::string_view text);

using Capture = client_metadata::MembershipCapture;

struct Query {
  std::optional<std::uint64_t> expected_tty_rdev{};
  std::string backing{};
  std::optional<std::string> expected_incarnation{};
  bool operator==(const Query&) const = default;
};

enum class State : std::uint8_t { available, unsupported, unavailable, capacity };
enum class Failure : std::uint8_t {
  source_changed, target_gone, capacity, endpoint_absent, unsupported_version, invalid_query, capture_failed,
  deadline, refused, access, backlog, connect, eof, socket, invalid_reply, namespace_, allocation,
};
std::string_view stateName(State s);
std::string_view failureName(Failure f);

struct Membership {
  std::optional<std::int64_t> sampled_at_ms;
  Capture capture;
  std::optional<std::uint32_t> client_count;
  State state = State::unavailable;
  std::string backing;
  std::optional<std::string> incarnation;
  std::optional<Failure> failure;
  // A failed read of `backing`.
  static Membership unavailable(std::string_view backing, Failure failure);
};

// What a session host answers from.
struct Responder {
  std::optional<std::uint64_t> pty_rdev;
  std::function<Result<void>(Capture&)> capture;
  std::string backing;
  std::string incarnation;
};

std::string encodeQuery(const Query& q);
// Exactly the four members: UnsupportedVersion for "version" but 1,
// InvalidQuery for any other defect.
Result<Query> decodeQuery(std::string_view payload);
// The host's answer to a query payload; never fails.
Membership answer(const Responder& responder, std::string_view query);
std::string encodeReply(const Membership& m);
// The reply by every rule of its table; InvalidReply for any deviation.
Result<Membership> decodeReply(std::string_view payload);

// A dial failure name of the metadata reader as a membership failure.
Failure dialFailure(std::string_view name);

// Over a connected (or connecting) socket to the endpoint: the Info probe,
// the query and its reply, checked against the query. Closes nothing.
Membership exchange(int fd, const Query& query, std::int64_t deadline_ns);

enum class Refusal : std::uint8_t {
  no_viewer, ambiguous_viewers, membership_unsupported, membership_unavailable, source_changed, source_gone,
};
std::string_view refusalName(Refusal r);

struct Sole {
  std::string incarnation;
  std::string connection;
  std::string view;
  bool operator==(const Sole&) const = default;
};
using Verdict = std::variant<Sole, Refusal>;

std::optional<Refusal> incompleteRefusal(const Membership& m);
Verdict soleBoundViewer(const Membership& m);
Verdict soleViewerFor(const Membership& m, std::string_view view);
Verdict matchesPinned(const Membership& m, const Sole& pinned);

}  // namespace kel::presentation_membership
