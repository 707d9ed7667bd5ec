/*
 * Checks and builds the JSON documents of app control. Each parser runs the same course: refuse an
 * oversized payload, parse it into a tree, check the member set and kinds, then apply the
 * document's own rules. It returns at the first failure, so the order of the checks decides which
 * error the caller sees. Results own their text: whatever is kept from the tree is copied or
 * re-serialised before the tree goes out of scope. No state is kept between calls.
 */
#include "app/app_control.h"

#include "base/ascii.h"
#include "base/hex.h"
#include "base/json_message.h"
#include "base/observability.h"
#include "base/strict_json.h"

namespace kel::app_control {

namespace {

using strict_json::Value;
using Kind = Value::Kind;

// Nesting accepted in any app-control document; deeper text is refused before
// it is parsed, which also bounds the re-serialisation's recursion.
constexpr std::size_t kDepthMax = 512;

// The order must follow the enumerators of Action: actionName indexes by the value and
// actionFromName casts the index back. "capture" stands at index 6 because Action::capture is 6; a
// name inserted earlier would shift the ones after it.
constexpr std::string_view kActionNames[] = {"inspect", "plan",    "apply",         "operation",     "cancel",
                                             "watch",   "capture", "capture_chunk", "accessibility", "disconnect"};
// Indexed by the value of Mutation in the same way, so "detach" at index 1 becomes
// Mutation::detach.
constexpr std::string_view kMutationNames[] = {"split", "detach"};

// Any app-control document: bounded, valid UTF-8, its faults named.
Result<strict_json::Tree> parseDocument(std::string_view text) {
  return json_message::parseMessage(text, kDepthMax);
}

using json_message::checkMembers;
using json_message::integerMember;

// Writes compact JSON, one level of recursion for each level of nesting, with members in the order
// the tree holds them. A body { "a" : [1, 2] } comes out as {"a":[1,2]}.
void appendValue(std::string& out, const Value& v) {
  switch (v.kind) {
    case Kind::Null: out += "null"; break;
    case Kind::Bool: out += v.boolean ? "true" : "false"; break;
    // The number's text is passed on without conversion, so a long integer or decimal is not
    // rounded here.
    case Kind::Number: out += v.text; break;
    case Kind::String: appendJsonString(out, v.text); break;
    case Kind::Array:
      out += '[';
      for (std::size_t i = 0; i < v.count; ++i) {
        if (i) out += ',';
        appendValue(out, v.items[i]);
      }
      out += ']';
      break;
    case Kind::Object:
      out += '{';
      for (std::size_t i = 0; i < v.count; ++i) {
        if (i) out += ',';
        appendJsonString(out, v.members[i].name);
        out += ':';
        appendValue(out, v.members[i].value);
      }
      out += '}';
      break;
  }
}

std::string serialise(const Value& v) {
  std::string out;
  appendValue(out, v);
  return out;
}

}  // namespace

Result<Id> Id::parse(std::string_view text) {
  // The length is settled first, which keeps every index below within both the text and the
  // 36-byte array.
  if (text.size() != 36) return fail(Error::InvalidAppControlId);
  Id id;
  bool all_zero = true;
  for (std::size_t i = 0; i < 36; ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return fail(Error::InvalidAppControlId);
      id.bytes[i] = c;
      continue;
    }
    // Folding before storing lets operator== compare plain bytes: "AB" and "ab" are both kept as
    // "ab" and name the same id.
    c = ascii::lower(c);
    if (!hex::isLowerDigit(c)) return fail(Error::InvalidAppControlId);
    // Only hex digits reach this point, since the dashes have already continued; otherwise a dash
    // would clear the flag and the all-zero id would pass.
    all_zero = all_zero && c == '0';
    id.bytes[i] = c;
  }
  if (all_zero) return fail(Error::InvalidAppControlId);
  return id;
}

// There is no range check: the value must be one of the declared enumerators, or the index runs
// past the table.
std::string_view actionName(Action action) { return kActionNames[static_cast<std::size_t>(action)]; }

std::optional<Action> actionFromName(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kActionNames); ++i) {
    if (kActionNames[i] == name) return static_cast<Action>(i);
  }
  return std::nullopt;
}

std::int64_t deadlineMs(Action action) {
  switch (action) {
    case Action::capture:
    case Action::capture_chunk:
    case Action::accessibility:
    case Action::disconnect: return 5000;
    // A new enumerator gets 2000 ms unless it is given a case above.
    default: return 2000;
  }
}

std::optional<Mutation> mutationFromName(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kMutationNames); ++i) {
    if (kMutationNames[i] == name) return static_cast<Mutation>(i);
  }
  return std::nullopt;
}

bool validLabel(std::string_view text) {
  // The limit counts bytes, not characters: 128 letters of two bytes each make 256 and are
  // refused.
  if (text.empty() || text.size() > 255 || !strict_json::validUtf8(text)) return false;
  for (char c : text) {
    // Where char is signed, a byte such as 0xC3 is negative and would compare below 0x20, refusing
    // all non-ASCII text; the cast prevents that.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

bool validBuildHash(std::string_view text) {
  return text.size() == 64 && hex::isLowerHex(text);
}

bool Registration::supportsName(std::string_view name) const {
  for (const auto& a : actions) {
    if (a == name) return true;
  }
  return false;
}

bool Registration::supports(Action action) const {
  return supportsName(actionName(action == Action::capture_chunk ? Action::capture : action));
}

// An empty list also yields true. parseRegistration refuses an empty list, so this concerns only a
// Registration built some other way.
bool Registration::mintOnly() const {
  for (const auto& a : actions) {
    if (a != "mint") return false;
  }
  return true;
}

Result<Registration> parseRegistration(std::string_view payload, std::string_view daemon_build_hash,
                                       std::string_view canonical_home, std::uint32_t peer_pid) {
  if (payload.size() > kRequestBytes) return fail(Error::AppControlSizeLimit);
  auto tree = KEL_TRY(parseDocument(payload));
  const Value& root = tree.root();
  KEL_TRY_VOID(checkMembers(root, {{"app", Kind::String},
                                   {"build_hash", Kind::String},
                                   {"bundle_id", Kind::String},
                                   {"display_name", Kind::String},
                                   {"home", Kind::String},
                                   {"actions", Kind::Array},
                                   {"schema", Kind::Number},
                                   {"pid", Kind::Number}}));
  const Value* actions = root.find("actions");
  // checkMembers looks at the kind of the array, not of its elements, so these are checked before
  // their text is read as names further down.
  for (std::size_t i = 0; i < actions->count; ++i) {
    if (actions->items[i].kind != Kind::String) return fail(Error::InvalidFieldType);
  }
  // Both integers are read before the schema is compared, so a malformed pid is reported even when
  // the version is wrong too.
  auto schema = KEL_TRY(integerMember<std::uint32_t>(root, "schema"));
  auto pid = KEL_TRY(integerMember<std::uint32_t>(root, "pid"));
  if (schema != kSchema) return fail(Error::AppControlVersionMismatch);
  std::string_view build = root.find("build_hash")->text;
  // The daemon's own hash is validated first, because equality alone would let an empty daemon
  // hash match an app that sends "". Once the two are equal, the app's hash is known to be well
  // formed as well.
  if (!validBuildHash(daemon_build_hash) || build != daemon_build_hash) return fail(Error::AppControlVersionMismatch);
  Registration r;
  r.app = KEL_TRY(Id::parse(root.find("app")->text));
  r.bundle_id = std::string(root.find("bundle_id")->text);
  r.display_name = std::string(root.find("display_name")->text);
  // With a peer_pid of 0 no registration passes: a pid of 0 fails the first test and any other the
  // second.
  if (pid == 0 || pid != peer_pid || !validLabel(r.bundle_id) || !validLabel(r.display_name)) return fail(Error::InvalidAppRegistration);
  std::string_view home = root.find("home")->text;
  // The comparison is textual and resolves nothing, so "/home/a/" does not match a canonical
  // "/home/a".
  if (home.empty() || home.front() != '/' || home != canonical_home) return fail(Error::AppControlWrongHome);
  // The bound of 13 equals the names accepted below: ten actions, two mutations and "mint". It
  // also caps the pairwise repeat check at 78 comparisons.
  if (actions->count < 1 || actions->count > kMaxActions) return fail(Error::InvalidAppRegistration);
  for (std::size_t i = 0; i < actions->count; ++i) {
    std::string_view name = actions->items[i].text;
    if (!actionFromName(name) && !mutationFromName(name) && name != "mint") return fail(Error::InvalidAppAction);
    // Compares with the earlier entries only: in ["plan","apply","plan"] the third is refused when
    // it meets the first.
    for (std::size_t j = 0; j < i; ++j) {
      if (actions->items[j].text == name) return fail(Error::InvalidAppRegistration);
    }
    r.actions.emplace_back(name);
  }
  r.build_hash = std::string(build);
  r.home = std::string(home);
  r.pid = pid;
  return r;
}

std::string_view envelopeKindName(EnvelopeKind kind) {
  switch (kind) {
    case EnvelopeKind::request: return "request";
    case EnvelopeKind::reply: return "reply";
    case EnvelopeKind::heartbeat: return "heartbeat";
  }
  // Reached only by a value outside the enumerators, so that the function still returns a name.
  return "heartbeat";
}

Result<Envelope> parseEnvelope(std::string_view payload, const Id& id, std::uint64_t generation) {
  if (payload.size() > kEnvelopeBytes) return fail(Error::AppControlSizeLimit);
  auto tree = KEL_TRY(parseDocument(payload));
  const Value& root = tree.root();
  // "body" may be any value; the other members have fixed kinds.
  KEL_TRY_VOID(checkMembers(root, {{"schema", Kind::Number},
                                   {"generation", Kind::Number},
                                   {"request_id", Kind::Number},
                                   {"app", Kind::String},
                                   {"kind", Kind::String},
                                   {"body", std::nullopt}}));
  const Value* body = root.find("body");
  auto schema = KEL_TRY(integerMember<std::uint32_t>(root, "schema"));
  auto gen = KEL_TRY(integerMember<std::uint64_t>(root, "generation"));
  auto request_id = KEL_TRY(integerMember<std::uint64_t>(root, "request_id"));
  std::string_view kind_name = root.find("kind")->text;
  std::optional<EnvelopeKind> kind;
  // Matching through envelopeKindName keeps the accepted spellings the same as those
  // encodeEnvelope writes.
  for (auto k : {EnvelopeKind::request, EnvelopeKind::reply, EnvelopeKind::heartbeat}) {
    if (envelopeKindName(k) == kind_name) kind = k;
  }
  if (!kind) return fail(Error::InvalidFieldType);
  if (schema != kSchema) return fail(Error::AppControlVersionMismatch);
  auto app = KEL_TRY(Id::parse(root.find("app")->text));
  // The app alone is not enough: on a channel at generation 5, an envelope of the same app marked
  // 4 is stale.
  if (app != id || gen != generation) return fail(Error::StaleAppChannel);
  // The unsigned type can hold values from 2^63 upward; this keeps ids within the positive signed
  // 64-bit range.
  if (request_id > kCounterMax) return fail(Error::InvalidAppRequest);
  // A heartbeat needs id 0 and a null body, the other kinds a positive id and an object. Id 0 with
  // {} therefore fits no kind.
  if (*kind == EnvelopeKind::heartbeat) {
    if (request_id != 0 || body->kind != Kind::Null) return fail(Error::InvalidAppRequest);
  } else if (request_id == 0 || body->kind != Kind::Object) {
    return fail(Error::InvalidAppRequest);
  }
  return Envelope{request_id, *kind, serialise(*body)};
}

// body_json is inserted as it stands, so the caller must pass one complete JSON value, "null" for
// a heartbeat. The size of the result is not checked here.
std::string encodeEnvelope(std::uint64_t generation, std::uint64_t request_id, const Id& id, EnvelopeKind kind,
                           std::string_view body_json) {
  // The schema is written as a literal and has to change together with kSchema, which
  // parseEnvelope compares against.
  std::string out = "{\"schema\":1,\"generation\":" + std::to_string(generation) +
                    ",\"request_id\":" + std::to_string(request_id) + ",\"app\":";
  appendJsonString(out, id.text());
  out += ",\"kind\":";
  appendJsonString(out, envelopeKindName(kind));
  out += ",\"body\":";
  out += body_json;
  out += '}';
  return out;
}

Result<ParsedRequest> parseRequest(std::string_view payload) {
  if (payload.size() > kRequestBytes) return fail(Error::AppControlSizeLimit);
  auto tree = KEL_TRY(parseDocument(payload));
  const Value& root = tree.root();
  KEL_TRY_VOID(checkMembers(root, {{"app", Kind::String}, {"body", std::nullopt}, {"schema", Kind::Number}}));
  const Value* body = root.find("body");
  auto schema = KEL_TRY(integerMember<std::uint32_t>(root, "schema"));
  if (schema != kSchema) return fail(Error::AppControlVersionMismatch);
  ParsedRequest r;
  r.app = KEL_TRY(Id::parse(root.find("app")->text));
  // The body's kind was left open in checkMembers so that a wrong one is reported as
  // InvalidAppRequest rather than InvalidFieldType.
  if (body->kind != Kind::Object) return fail(Error::InvalidAppRequest);
  const Value* op = body->find("op");
  // Only "op" is examined; the body's other members travel on in the re-serialised text for a
  // later stage to judge.
  if (!op || op->kind != Kind::String) return fail(Error::InvalidAppRequest);
  auto action = actionFromName(op->text);
  if (!action) return fail(Error::InvalidAppAction);
  r.action = *action;
  r.body = serialise(*body);
  return r;
}

Result<void> parseListQuery(std::string_view payload) {
  if (payload.size() > kRequestBytes) return fail(Error::AppControlSizeLimit);
  auto tree = KEL_TRY(parseDocument(payload));
  KEL_TRY_VOID(checkMembers(tree.root(), {{"schema", Kind::Number}}));
  auto schema = KEL_TRY(integerMember<std::uint32_t>(tree.root(), "schema"));
  if (schema != kSchema) return fail(Error::AppControlVersionMismatch);
  return {};
}

// The numbers are written out by hand, and several repeat values held elsewhere: request_bytes is
// kRequestBytes, heartbeat_ms is kHeartbeatMs, channel_dead_ms is kChannelDeadMs, and the request
// and capture deadlines are those of deadlineMs. frame_bytes is kEnvelopeBytes plus the method
// byte. Change them together.
std::string_view limitsJson() {
  return "{\"apps\":16,\"pending_calls_per_app\":1,\"request_bytes\":65536,\"frame_bytes\":1048576,"
         "\"panes\":1024,\"windows\":128,\"tabs\":512,\"operations\":256,\"running_actions\":8,"
         "\"prepared_lifetime_ms\":60000,\"terminal_lifetime_ms\":600000,\"action_deadline_ms\":30000,"
         "\"wait_default_ms\":30000,\"wait_max_ms\":300000,\"request_deadline_ms\":2000,"
         "\"capture_deadline_ms\":5000,\"observation_wait_ms\":500,\"event_records\":1024,"
         "\"event_bytes\":4194304,\"pane_contents_bytes\":65536,\"capture_bytes\":8388608,"
         "\"capture_chunk_bytes\":196608,\"capture_metadata_bytes\":65536,\"capture_lifetime_ms\":10000,"
         "\"ax_nodes\":4096,\"ax_depth\":64,\"heartbeat_ms\":5000,\"channel_dead_ms\":15000}";
}

void appendJsonString(std::string& out, std::string_view text) {
  strict_json::writeString(out, text, strict_json::string_policy::kBytes);
}

}  // namespace kel::app_control
