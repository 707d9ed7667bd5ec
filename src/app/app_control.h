// The documents of app control, the conversation between the home daemon and
// a desktop app over one RPC connection the app keeps open:
//
//   app_register (24)   the registration record, exactly
//                       {app, build_hash, bundle_id, display_name, home,
//                        actions, schema, pid}
//   app_request (26)    on a registered channel, the envelope in both
//                       directions, exactly {schema, generation, request_id,
//                       app, kind, body}; from a command-line client, the
//                       forwarded request {app, body, schema}
//   app_list (25)       the query {schema}
//
// Every "schema" is 1. Ids are canonical UUID text (36 bytes, lower case on
// output, the all-zero UUID refused); generations and request ids are
// positive and below 2^63. Members that are missing, unknown or of the wrong
// type are refused MissingField, UnknownField and InvalidFieldType, a member
// given twice DuplicateField; a text that is no JSON InvalidDocument.
//
// Pure functions on any thread. The mint operation's own documents are in
// app_mint.h and the broker.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kel::app_control {

inline constexpr std::uint32_t kSchema = 1;
inline constexpr std::size_t kRequestBytes = 65536;
inline constexpr std::size_t kEnvelopeBytes = 1048575;
inline constexpr std::int64_t kRegistrationMs = 2000;
inline constexpr std::int64_t kHeartbeatMs = 5000;
inline constexpr std::int64_t kChannelDeadMs = 15000;
inline constexpr std::uint64_t kCounterMax = 0x7FFFFFFFFFFFFFFFull;
inline constexpr std::size_t kMaxActions = 13;

// Wire method ids of the conversation.
inline constexpr std::uint8_t kMethodRegister = 24;
inline constexpr std::uint8_t kMethodRequest = 26;

struct Id {
  std::array<char, 36> bytes{};
  // Exactly 36 characters, "-" at 8, 13, 18 and 23, hex digits elsewhere
  // (folded to lower case), not all zero; InvalidAppControlId otherwise.
  static Result<Id> parse(std::string_view text);
  std::string_view text() const { return {bytes.data(), bytes.size()}; }
  bool operator==(const Id&) const = default;
};

enum class Action : std::uint8_t {
  inspect = 0,
  plan = 1,
  apply = 2,
  operation = 3,
  cancel = 4,
  watch = 5,
  capture = 6,
  capture_chunk = 7,
  accessibility = 8,
  disconnect = 9,
};
std::string_view actionName(Action action);
std::optional<Action> actionFromName(std::string_view name);
// 2000 ms for the quick operations, 5000 ms for capture, capture_chunk,
// accessibility and disconnect.
std::int64_t deadlineMs(Action action);

enum class Mutation : std::uint8_t { split = 0, detach = 1 };
std::optional<Mutation> mutationFromName(std::string_view name);

// 1 to 255 bytes of valid UTF-8 without bytes below 0x20 or 0x7F.
bool validLabel(std::string_view text);
// 64 characters of 0-9 and a-f.
bool validBuildHash(std::string_view text);

struct Registration {
  Id app;
  std::string build_hash;
  std::string bundle_id;
  std::string display_name;
  std::string home;
  std::vector<std::string> actions;
  std::uint32_t pid = 0;

  // Whether the actions name `action` (capture_chunk is declared as
  // "capture").
  bool supports(Action action) const;
  bool supportsName(std::string_view name) const;
  // Every declared action is "mint".
  bool mintOnly() const;
};

// A registration payload checked against the daemon's build hash, its
// canonical home and the pid the kernel gives for the connecting process
// (0 when it gave none), refused at the first failure: AppControlSizeLimit,
// the document's shape, AppControlVersionMismatch (schema, a daemon without
// a valid build hash, another build), InvalidAppControlId,
// InvalidAppRegistration (pid 0 or not the peer's, labels, 1 to 13 actions,
// a repeat), AppControlWrongHome, InvalidAppAction.
Result<Registration> parseRegistration(std::string_view payload, std::string_view daemon_build_hash,
                                       std::string_view canonical_home, std::uint32_t peer_pid);

enum class EnvelopeKind : std::uint8_t { request = 0, reply = 1, heartbeat = 2 };
std::string_view envelopeKindName(EnvelopeKind kind);

struct Envelope {
  std::uint64_t request_id = 0;
  EnvelopeKind kind = EnvelopeKind::heartbeat;
  std::string body;  // re-serialised JSON
};

// An envelope from the app of channel `id` at `generation`:
// AppControlSizeLimit, the shape, AppControlVersionMismatch,
// InvalidAppControlId, StaleAppChannel (another app or generation),
// InvalidAppRequest (ids and bodies that do not fit the kind).
Result<Envelope> parseEnvelope(std::string_view payload, const Id& id, std::uint64_t generation);
// The envelope the daemon writes, members in the wire order.
std::string encodeEnvelope(std::uint64_t generation, std::uint64_t request_id, const Id& id, EnvelopeKind kind,
                           std::string_view body_json);

struct ParsedRequest {
  Id app;
  Action action = Action::inspect;
  std::string body;  // the body object, re-serialised
};
// A forwarded request: AppControlSizeLimit, the shape,
// AppControlVersionMismatch, InvalidAppControlId, InvalidAppRequest (body not
// an object or without a text "op"), InvalidAppAction.
Result<ParsedRequest> parseRequest(std::string_view payload);

// The app_list query: AppControlSizeLimit, the shape,
// AppControlVersionMismatch.
Result<void> parseListQuery(std::string_view payload);

// The fixed limits object of the list document and the registration reply.
std::string_view limitsJson();

// A JSON string literal of `text` ('"' '\' and controls escaped).
void appendJsonString(std::string& out, std::string_view text);

}  // namespace kel::app_control
