// Requests, answers and the capability of the presentation wire: the
// decoders that read what clients and the app send, and the writers of
// what the daemon answers.
#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <type_traits>
#include <string>

#include "app/presentation_wire.h"

namespace kel::presentation_wire {

namespace {

// The position is the op's index in the Op variant and also its case label in decodeShape, so
// "decline" is 2 in all three. A new or moved op has to change in each of them together.
constexpr std::array<std::string_view, 10> kOpNames = {"prepare",   "claim",  "decline", "present", "authorize",
                                                       "finish",    "cancel", "get",     "wait",    "observe"};
// In the order of State. That order carries meaning as well: terminal() treats "applied", at
// position 4, and everything after it as final.
constexpr std::array<std::string_view, 10> kStateNames = {"pending", "prepared", "placing",   "authorized",
                                                          "applied", "declined", "failed",    "cancelled",
                                                          "expired", "unknown"};
// This table and the next two are indexed by ErrorCode, ErrorReason and Observation. encodeAnswer
// goes from enumerator to name and decodeAnswerShape from name to enumerator, so a misplaced name
// would change the meaning in both directions.
constexpr std::array<std::string_view, 4> kCodeNames = {"PresentationInvalidRequest", "PresentationUnsupportedVersion",
                                                        "PresentationStaleInstance", "PresentationConflict"};
constexpr std::array<std::string_view, 5> kErrorReasonNames = {"invalid_shape", "invalid_state",
                                                               "unsupported_version", "stale_instance", "conflict"};
constexpr std::array<std::string_view, 3> kObservationNames = {"attached", "absent", "unavailable"};

// Exact match; callers cast the position found to the enumeration that the table mirrors.
template <std::size_t N>
std::optional<std::size_t> indexOf(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

// Values written here are validated ids, backing ids, host keys and names:
// printable ASCII, of which only the quote and the backslash need escaping.
void quoted(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

// The last character written decides the comma: after "{" the key "a" gives {"a": and after {"a":1
// the key "b" gives ,"b": instead. This works because no finished value ends in an opening brace.
// The string must not be empty, since back() needs a character.
void key(std::string& out, std::string_view name) {
  if (out.back() != '{') out += ',';
  quoted(out, name);
  out += ':';
}

void text(std::string& out, std::string_view name, std::string_view value) {
  key(out, name);
  quoted(out, value);
}

// An absent value is written as null, not left out, because decodeReply insists on all eleven
// members.
void optionalText(std::string& out, std::string_view name, const std::optional<std::string>& value) {
  key(out, name);
  if (value) quoted(out, *value);
  else out += "null";
}

void number(std::string& out, std::string_view name, std::uint64_t value) {
  key(out, name);
  out += std::to_string(value);
}

void writeRoute(std::string& out, const Route& r) {
  key(out, "route");
  out += "{\"kind\":";
  // Only the kind goes out for a source route; decodeRoute would refuse the document if the other
  // two members were present.
  if (r.kind == Route::Kind::source) {
    out += "\"source\"}";
    return;
  }
  out += "\"configured\"";
  text(out, "host_key", r.host_key);
  text(out, "config_revision", r.config_revision);
  out += '}';
}

// Writes the object without its key. The caller writes the key first, which lets encodeAnswer put
// null in the same place.
void writeTargetObject(std::string& out, const Target& t) {
  out += '{';
  text(out, "daemon_instance_id", t.daemon_instance);
  text(out, "backing_id", t.backing);
  text(out, "handle", t.handle);
  out += '}';
}

// Like writeTargetObject, leaves the key to the caller.
void writePlacementObject(std::string& out, const Placement& p) {
  out += '{';
  text(out, "window_id", p.window);
  text(out, "tab_id", p.tab);
  key(out, "reused");
  out += p.reused ? "true" : "false";
  out += '}';
}

// Adds two members to the object that is already open. A binder has no object of its own in a
// request, and decodeBinder reads it back from the root in the same way.
void writeBinder(std::string& out, const Binder& b) {
  text(out, "subscription_id", b.subscription);
  text(out, "view_id", b.view);
}

void writeResult(std::string& out, const FinishResult& r) {
  key(out, "result");
  out += '{';
  switch (r.kind) {
    // The placement's members sit beside "state" here, whereas a reply nests them in a "placement"
    // object. decodeResult expects this flat form.
    case FinishResult::Kind::applied:
      text(out, "state", "applied");
      text(out, "window_id", r.placement.window);
      text(out, "tab_id", r.placement.tab);
      key(out, "reused");
      out += r.placement.reused ? "true" : "false";
      break;
    case FinishResult::Kind::failed:
      text(out, "state", "failed");
      text(out, "reason", reasonName(r.reason));
      break;
    // The reason field is ignored: decodeResult accepts no reason but outcome_lost for this state.
    case FinishResult::Kind::unknown:
      text(out, "state", "unknown");
      text(out, "reason", "outcome_lost");
      break;
  }
  out += '}';
}

// Copies only when the whole text fits, so a failure leaves the buffer as it was; a text of
// exactly the buffer's size still fits. The returned view borrows the caller's buffer and has no
// terminating NUL.
Result<std::string_view> finish(const std::string& text, std::span<char> out) {
  if (text.size() > out.size()) return fail(Error::NoSpaceLeft);
  std::memcpy(out.data(), text.data(), text.size());
  return std::string_view(out.data(), text.size());
}

Result<std::string> backingMember(const presentation_json::Object& o, std::string_view name) {
  auto t = KEL_TRY(o.string(name));
  if (!validBacking(t)) return fail(Error::InvalidShape);
  // Copied because the text must outlive the parsed document.
  return std::string(t);
}

// Accepts any known reason. Whether it suits a decline or a failed result is for admitsDecline and
// admitsFailure to decide afterwards.
Result<Reason> reasonMember(const presentation_json::Object& o, std::string_view name) {
  auto t = KEL_TRY(o.string(name));
  auto r = reasonFromName(t);
  if (!r) return fail(Error::InvalidShape);
  return *r;
}

// Has three outcomes: null gives an empty optional, a well-formed id gives its copy, and anything
// else is an error, a missing member included.
Result<std::optional<std::string>> nullableId(const presentation_json::Object& o, std::string_view name) {
  auto t = KEL_TRY(o.nullableString(name));
  if (!t) return std::optional<std::string>();
  if (!presentation_id::wellFormed(*t)) return fail(Error::InvalidShape);
  return std::optional<std::string>(std::string(*t));
}

// `exact`: the object is a placement alone (a result carries "state" too).
Result<Placement> decodePlacement(const presentation_json::Object& o, bool exact = true) {
  if (exact) KEL_TRY_VOID(o.requireExactly({"window_id", "tab_id", "reused"}));
  // Named steps, not one braced list: an early return from inside an
  // aggregate's initialisers would leak the members already built.
  Placement p;
  p.window = KEL_TRY(parseId(o, "window_id"));
  p.tab = KEL_TRY(parseId(o, "tab_id"));
  p.reused = KEL_TRY(o.boolean("reused"));
  return p;
}

// Works in two passes over the op's index. The first switch fixes the member set, so the second
// can read values knowing that nothing unexpected sits beside them. Every string is copied into
// the request before the parsed document goes out of scope.
Result<Request> decodeShape(std::string_view bytes) {
  auto parsed = KEL_TRY(presentation_json::parse(bytes, presentation_json::kPresentationLimits));
  auto root = parsed.root();
  // Comes before the op and the member set, so a document of another version that also has unknown
  // members reports its version and not its shape.
  KEL_TRY_VOID(root.requireVersion());
  auto name = KEL_TRY(root.string("op"));
  auto which = indexOf(kOpNames, name);
  if (!which) return fail(Error::InvalidShape);
  switch (*which) {
    case 0:
      KEL_TRY_VOID(root.requireExactly({"version", "daemon_instance_id", "operation_id", "op", "source_backing_id",
                                        "source_tty_rdev", "route"}));
      break;
    // Claim and authorize carry the same members, the common four and a binder.
    case 1:
    case 4:
      KEL_TRY_VOID(
          root.requireExactly({"version", "daemon_instance_id", "operation_id", "op", "subscription_id", "view_id"}));
      break;
    case 2:
      KEL_TRY_VOID(root.requireExactly(
          {"version", "daemon_instance_id", "operation_id", "op", "subscription_id", "view_id", "reason"}));
      break;
    case 3:
      KEL_TRY_VOID(root.requireExactly({"version", "daemon_instance_id", "operation_id", "op", "target"}));
      break;
    case 5:
      KEL_TRY_VOID(root.requireExactly(
          {"version", "daemon_instance_id", "operation_id", "op", "subscription_id", "view_id", "result"}));
      break;
    // Cancel and get have no members of their own.
    case 6:
    case 7:
      KEL_TRY_VOID(root.requireExactly({"version", "daemon_instance_id", "operation_id", "op"}));
      break;
    case 8:
      KEL_TRY_VOID(root.requireExactly({"version", "daemon_instance_id", "operation_id", "op", "wait_ms"}));
      break;
    // The index was found in a table of ten names, so only 9, observe, is left for this branch.
    default:
      KEL_TRY_VOID(
          root.requireExactly({"version", "daemon_instance_id", "operation_id", "op", "backing_id", "view_id"}));
      break;
  }
  Request r;
  r.daemon_instance = KEL_TRY(parseId(root, "daemon_instance_id"));
  r.operation = KEL_TRY(parseId(root, "operation_id"));
  switch (*which) {
    case 0: {
      op::Prepare p;
      p.source_backing = KEL_TRY(backingMember(root, "source_backing_id"));
      // The reader handles signed 64-bit integers, so the upper bound is the largest value it can
      // deliver. With the lower bound of 1 the cast to unsigned cannot change the number, and 0 is
      // refused.
      p.source_tty_rdev = static_cast<std::uint64_t>(
          KEL_TRY(root.bounded("source_tty_rdev", 1, std::numeric_limits<std::int64_t>::max())));
      p.route = KEL_TRY(decodeRoute(KEL_TRY(root.object("route"))));
      r.op = std::move(p);
      break;
    }
    case 1:
      r.op = op::Claim{KEL_TRY(decodeBinder(root))};
      break;
    case 2: {
      op::Decline d;
      d.binder = KEL_TRY(decodeBinder(root));
      d.reason = KEL_TRY(reasonMember(root, "reason"));
      // Being a known reason is not enough: "expired" parses but is refused here.
      if (!admitsDecline(d.reason)) return fail(Error::InvalidShape);
      r.op = std::move(d);
      break;
    }
    case 3:
      r.op = op::Present{KEL_TRY(decodeTarget(KEL_TRY(root.object("target"))))};
      break;
    case 4:
      r.op = op::Authorize{KEL_TRY(decodeBinder(root))};
      break;
    case 5: {
      op::Finish f;
      f.binder = KEL_TRY(decodeBinder(root));
      f.result = KEL_TRY(decodeResult(KEL_TRY(root.object("result"))));
      r.op = std::move(f);
      break;
    }
    case 6:
      r.op = op::Cancel{};
      break;
    case 7:
      r.op = op::Get{};
      break;
    case 8:
      // The upper bound of 1000 is well inside 16 bits, so the cast loses nothing.
      r.op = op::Wait{static_cast<std::uint16_t>(KEL_TRY(root.bounded("wait_ms", 1, 1000)))};
      break;
    default: {
      op::Observe o;
      o.backing = KEL_TRY(backingMember(root, "backing_id"));
      o.view = KEL_TRY(parseId(root, "view_id"));
      r.op = std::move(o);
      break;
    }
  }
  return r;
}

// Expects the caller to have checked the value of "version"; here it only counts as one of the
// required members.
Result<Reply> decodeReply(const presentation_json::Object& root) {
  KEL_TRY_VOID(root.requireExactly({"version", "daemon_instance_id", "operation_id", "state", "reason",
                                    "source_backing_id", "source_incarnation_id", "source_connection_id", "target",
                                    "placement", "remaining_ms"}));
  Reply r;
  r.daemon_instance = KEL_TRY(parseId(root, "daemon_instance_id"));
  r.operation = KEL_TRY(parseId(root, "operation_id"));
  auto state = indexOf(kStateNames, KEL_TRY(root.string("state")));
  if (!state) return fail(Error::InvalidShape);
  // "applied" is at position 4 of the table and becomes State::applied.
  r.state = static_cast<State>(*state);
  // The condition is false for null, which leaves the reason empty. A missing member has already
  // returned an error from within KEL_TRY.
  if (auto reason = KEL_TRY(root.nullableString("reason"))) {
    auto known = reasonFromName(*reason);
    if (!known) return fail(Error::InvalidShape);
    r.reason = *known;
  }
  if (auto backing = KEL_TRY(root.nullableString("source_backing_id"))) {
    if (!validBacking(*backing)) return fail(Error::InvalidShape);
    r.source_backing = std::string(*backing);
  }
  r.source_incarnation = KEL_TRY(nullableId(root, "source_incarnation_id"));
  r.source_connection = KEL_TRY(nullableId(root, "source_connection_id"));
  // A target that is present goes through the same check as in a request, including the comparison
  // of its handle with its backing id.
  if (auto t = KEL_TRY(root.nullableObject("target"))) r.target = KEL_TRY(decodeTarget(*t));
  if (auto p = KEL_TRY(root.nullableObject("placement"))) r.placement = KEL_TRY(decodePlacement(*p));
  r.remaining_ms = static_cast<std::uint32_t>(KEL_TRY(root.bounded("remaining_ms", 0, 0xFFFFFFFFll)));
  return r;
}

Result<Answer> decodeAnswerShape(std::string_view bytes) {
  auto parsed = KEL_TRY(presentation_json::parse(bytes, presentation_json::kPresentationLimits));
  auto root = parsed.root();
  // Must come before the version is read: a refusal has no "version" member and would otherwise
  // fail as a malformed reply.
  if (root.raw().find("error")) {
    KEL_TRY_VOID(root.requireExactly({"error", "reason"}));
    auto code = indexOf(kCodeNames, KEL_TRY(root.string("error")));
    auto reason = indexOf(kErrorReasonNames, KEL_TRY(root.string("reason")));
    if (!code || !reason) return fail(Error::InvalidShape);
    Refusal r{static_cast<ErrorCode>(*code), static_cast<ErrorReason>(*reason)};
    // Two known names do not make a known refusal. Four codes and five reasons allow 20 pairs, of
    // which five exist; PresentationConflict with stale_instance, for example, is refused.
    for (Refusal known : {Refusal::invalidShape(), Refusal::invalidState(), Refusal::unsupportedVersion(),
                          Refusal::staleInstance(), Refusal::conflict()}) {
      if (r == known) return Answer(r);
    }
    return fail(Error::InvalidShape);
  }
  if (KEL_TRY(root.integer("version")) != 1) return fail(Error::InvalidShape);
  // This member tells an observation from a reply. Without it the document has to satisfy the full
  // reply form.
  if (root.raw().find("observation")) {
    KEL_TRY_VOID(root.requireExactly({"version", "observation"}));
    auto o = indexOf(kObservationNames, KEL_TRY(root.string("observation")));
    if (!o) return fail(Error::InvalidShape);
    return Answer(static_cast<Observation>(*o));
  }
  return Answer(KEL_TRY(decodeReply(root)));
}

}  // namespace

Reason fromRefusal(presentation_membership::Refusal refusal) {
  // By name: the two enumerations order source_gone and source_changed
  // differently.
  auto r = reasonFromName(presentation_membership::refusalName(refusal));
  // A refusal name that is not among the reasons becomes membership_unavailable, so the caller
  // gets a reason in every case.
  return r ? *r : Reason::membership_unavailable;
}

std::string_view opName(const Op& op) { return kOpNames[op.index()]; }
std::string_view stateName(State state) { return kStateNames[static_cast<std::size_t>(state)]; }

// Applied to requests by decodeShape. Capacity is admitted here and not in a failed result.
bool admitsDecline(Reason r) {
  using R = Reason;
  return r == R::source_changed || r == R::route_denied || r == R::config_changed || r == R::window_closed ||
         r == R::capacity;
}

// Shares four reasons with admitsDecline and adds the two about the target and attach_failed.
// outcome_lost is in neither set, because it belongs to the unknown result.
bool admitsFailure(Reason r) {
  using R = Reason;
  return r == R::source_changed || r == R::route_denied || r == R::config_changed || r == R::window_closed ||
         r == R::target_gone || r == R::target_changed || r == R::attach_failed;
}

// The result is a plain string and no longer says which kind of id it is; the member name is all
// that tells a view from an operation.
Result<std::string> parseId(const presentation_json::Object& o, std::string_view name) {
  auto t = KEL_TRY(o.string(name));
  if (!presentation_id::wellFormed(t)) return fail(Error::InvalidShape);
  return std::string(t);
}

// Does not check the member set itself, since in a request these two members sit beside others.
// decodeShape has checked the whole set by the time it calls this.
Result<Binder> decodeBinder(const presentation_json::Object& o) {
  Binder b;
  b.subscription = KEL_TRY(parseId(o, "subscription_id"));
  b.view = KEL_TRY(parseId(o, "view_id"));
  return b;
}

Result<FinishResult> decodeResult(const presentation_json::Object& o) {
  // The state is read first because an applied result has four members and the other two forms
  // have two.
  auto state = KEL_TRY(o.string("state"));
  FinishResult r;
  if (state == "applied") {
    KEL_TRY_VOID(o.requireExactly({"state", "window_id", "tab_id", "reused"}));
    r.kind = FinishResult::Kind::applied;
    r.placement = KEL_TRY(decodePlacement(o, false));
    return r;
  }
  KEL_TRY_VOID(o.requireExactly({"state", "reason"}));
  r.reason = KEL_TRY(reasonMember(o, "reason"));
  if (state == "failed") {
    if (!admitsFailure(r.reason)) return fail(Error::InvalidShape);
    r.kind = FinishResult::Kind::failed;
    return r;
  }
  // Catches both an unrecognised state and an unknown result with another reason:
  // {"state":"unknown","reason":"expired"} fails on the second test.
  if (state != "unknown" || r.reason != Reason::outcome_lost) return fail(Error::InvalidShape);
  r.kind = FinishResult::Kind::unknown;
  return r;
}

// Lets OutOfMemory and UnsupportedVersion through, so the caller can answer them differently, and
// folds every other error into InvalidShape.
Result<Request> decodeRequest(std::string_view bytes) {
  auto r = decodeShape(bytes);
  if (!r && r.error() != Error::OutOfMemory && r.error() != Error::UnsupportedVersion) return fail(Error::InvalidShape);
  return r;
}

Result<std::string_view> encodeRequest(const Request& request, std::span<char, kDocumentMax> out) {
  // Ends in a digit, so the first key that follows gets its comma.
  std::string s = "{\"version\":1";
  text(s, "daemon_instance_id", request.daemon_instance);
  text(s, "operation_id", request.operation);
  text(s, "op", opName(request.op));
  // Cancel and Get match no branch and send the common members alone. A new op type without a
  // branch would compile and do the same, so its members must be added here by hand.
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, op::Prepare>) {
          text(s, "source_backing_id", p.source_backing);
          number(s, "source_tty_rdev", p.source_tty_rdev);
          writeRoute(s, p.route);
        } else if constexpr (std::is_same_v<T, op::Claim> || std::is_same_v<T, op::Authorize>) {
          writeBinder(s, p.binder);
        } else if constexpr (std::is_same_v<T, op::Decline>) {
          writeBinder(s, p.binder);
          text(s, "reason", reasonName(p.reason));
        } else if constexpr (std::is_same_v<T, op::Present>) {
          // A target is nested under its own key, unlike a binder, whose members join the root.
          key(s, "target");
          writeTargetObject(s, p.target);
        } else if constexpr (std::is_same_v<T, op::Finish>) {
          writeBinder(s, p.binder);
          writeResult(s, p.result);
        } else if constexpr (std::is_same_v<T, op::Wait>) {
          number(s, "wait_ms", p.ms);
        } else if constexpr (std::is_same_v<T, op::Observe>) {
          text(s, "backing_id", p.backing);
          text(s, "view_id", p.view);
        }
      },
      request.op);
  s += '}';
  return finish(s, out);
}

Result<std::string_view> encodeAnswer(const Answer& answer, std::span<char, kDocumentMax> out) {
  // Opens with the bare brace because a refusal carries no version; the other two forms add it
  // themselves.
  std::string s = "{";
  if (const auto* refusal = std::get_if<Refusal>(&answer)) {
    text(s, "error", kCodeNames[static_cast<std::size_t>(refusal->code)]);
    text(s, "reason", kErrorReasonNames[static_cast<std::size_t>(refusal->reason)]);
  } else if (const auto* o = std::get_if<Observation>(&answer)) {
    s += "\"version\":1";
    text(s, "observation", kObservationNames[static_cast<std::size_t>(*o)]);
  } else {
    const Reply& r = std::get<Reply>(answer);
    s += "\"version\":1";
    text(s, "daemon_instance_id", r.daemon_instance);
    text(s, "operation_id", r.operation);
    text(s, "state", stateName(r.state));
    // The reason is held as an enumerator, not as a string, so optionalText cannot write it.
    key(s, "reason");
    if (r.reason) quoted(s, reasonName(*r.reason));
    else s += "null";
    optionalText(s, "source_backing_id", r.source_backing);
    optionalText(s, "source_incarnation_id", r.source_incarnation);
    optionalText(s, "source_connection_id", r.source_connection);
    key(s, "target");
    if (r.target) writeTargetObject(s, *r.target);
    else s += "null";
    key(s, "placement");
    if (r.placement) writePlacementObject(s, *r.placement);
    else s += "null";
    number(s, "remaining_ms", r.remaining_ms);
  }
  s += '}';
  return finish(s, out);
}

// Folds a wrong version into InvalidShape as well; only OutOfMemory keeps its identity.
Result<Answer> decodeAnswer(std::string_view bytes) {
  auto a = decodeAnswerShape(bytes);
  if (!a && a.error() != Error::OutOfMemory) return fail(Error::InvalidShape);
  return a;
}

Result<std::string_view> encodeCapability(std::string_view instance, std::span<char, kCapabilityMax> out) {
  // The instance arrives as bare text, so it is checked before it is written. A well-formed one
  // gives a document of 12 + 56 + 1 = 69 bytes, which fits the 96-byte buffer.
  if (!presentation_id::wellFormed(instance)) return fail(Error::InvalidShape);
  std::string s = "{\"version\":1";
  text(s, "daemon_instance_id", instance);
  s += '}';
  return finish(s, out);
}

Result<std::string> decodeWatchOptIn(const presentation_json::Object& o) {
  KEL_TRY_VOID(o.requireExactly({"version", "app_run_id"}));
  // Compares the number directly instead of calling requireVersion, so version 2 is InvalidShape
  // here and not UnsupportedVersion.
  if (KEL_TRY(o.integer("version")) != 1) return fail(Error::InvalidShape);
  return parseId(o, "app_run_id");
}

}  // namespace kel::presentation_wire
