/*
 * Encodes and decodes the event frames of the presentation stream, and supplies the reason names,
 * routes and targets that requests and answers use too. Encoding builds the JSON in a string and
 * copies it to the caller's buffer only once it is known to fit. Decoding parses under the
 * presentation limits, lets "t" choose the allowed member set, then copies each value into the
 * frame, because the parsed document ends with the decoding function. A last step folds the
 * detailed errors into the few a stream reader sees.
 */
#include "app/presentation_wire.h"

#include <algorithm>
#include <cstring>

#include "base/hex.h"
#include "state/presentation_membership.h"
#include "state/shell_identity.h"

namespace kel::presentation_wire {

bool validBacking(std::string_view text) { return presentation_membership::validBacking(text); }

namespace {

// Indexed by the numeric value of Reason, so the order must match the enumeration. Moving a name
// on one side alone would change what goes over the wire without a compile error.
constexpr std::array<std::string_view, 17> kReasonNames = {
    "no_viewer",      "ambiguous_viewers", "membership_unsupported", "membership_unavailable", "source_gone",
    "source_changed", "route_denied",      "config_changed",         "window_closed",          "target_gone",
    "target_changed", "attach_failed",     "expired",                "capacity",               "subscriber_lost",
    "outcome_lost",   "cancelled",
};

bool backingId(std::string_view text) { return validBacking(text); }

// The range leaves out the space, control characters and bytes from 0x80 up, whether char is
// signed or not. The writers depend on this, since they escape nothing but the quote and the
// backslash.
bool hostKey(std::string_view text) {
  return !text.empty() && text.size() <= 256 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

bool configRevision(std::string_view text) {
  return text.size() == 64 && hex::isLowerHex(text);
}

// Returns a copy, since the text read from the object does not outlive the parsed document.
Result<std::string> idMember(const presentation_json::Object& o, std::string_view name) {
  auto text = KEL_TRY(o.string(name));
  if (!presentation_id::wellFormed(text)) return fail(Error::InvalidShape);
  return std::string(text);
}

Result<std::string> backingMember(const presentation_json::Object& o, std::string_view name) {
  auto text = KEL_TRY(o.string(name));
  if (!backingId(text)) return fail(Error::InvalidShape);
  return std::string(text);
}

// Values written here are ids, backing ids and host keys: printable ASCII,
// of which only the quote and the backslash need escaping.
void quoted(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

// Starts with a comma, so it may only follow an earlier member of the same object; straight after
// an opening brace it would give "{,". The name is written without escaping.
void member(std::string& out, std::string_view name, std::string_view text) {
  out += ",\"";
  out += name;
  out += "\":";
  quoted(out, text);
}

void writeRoute(std::string& out, const Route& r) {
  out += ",\"route\":{\"kind\":";
  // A source route is its kind alone. The other two fields are not written even if set, because
  // decodeRoute refuses them in this form.
  if (r.kind == Route::Kind::source) {
    out += "\"source\"}";
    return;
  }
  out += "\"configured\"";
  member(out, "host_key", r.host_key);
  member(out, "config_revision", r.config_revision);
  out += '}';
}

void writeTarget(std::string& out, const Target& t) {
  out += ",\"target\":{\"daemon_instance_id\":";
  // The first member is written by hand, as the helper would put a comma after the brace.
  quoted(out, t.daemon_instance);
  member(out, "backing_id", t.backing);
  member(out, "handle", t.handle);
  out += '}';
}

void remaining(std::string& out, std::uint32_t ms) {
  out += ",\"remaining_ms\":";
  out += std::to_string(ms);
}

// The steps run from cheap to specific: limits, kind, member set, version, then the values. Any
// early return drops the partly filled frame.
Result<EventFrame> decodeShape(std::string_view bytes) {
  auto parsed = KEL_TRY(presentation_json::parse(bytes, presentation_json::kPresentationLimits));
  auto root = parsed.root();
  auto t = KEL_TRY(root.string("t"));
  if (!t.starts_with("presentation_")) return fail(Error::InvalidShape);
  // 13 is the length of "presentation_", so "presentation_cancel" leaves "cancel".
  std::string_view kind = t.substr(13);
  if (kind == "ready") {
    KEL_TRY_VOID(root.requireExactly({"t", "version", "daemon_instance_id", "subscription_id"}));
  } else if (kind == "prepare") {
    KEL_TRY_VOID(root.requireExactly({"t", "version", "daemon_instance_id", "subscription_id", "operation_id",
                                      "source_backing_id", "route", "remaining_ms"}));
  } else if (kind == "present") {
    KEL_TRY_VOID(root.requireExactly({"t", "version", "daemon_instance_id", "subscription_id", "operation_id",
                                      "source_backing_id", "target", "remaining_ms"}));
  } else if (kind == "cancel") {
    KEL_TRY_VOID(
        root.requireExactly({"t", "version", "daemon_instance_id", "subscription_id", "operation_id", "reason"}));
  } else {
    return fail(Error::InvalidShape);
  }
  // A different version is a plain shape error here, unlike in requireVersion.
  if (KEL_TRY(root.integer("version")) != 1) return fail(Error::InvalidShape);
  EventFrame frame;
  frame.daemon_instance = KEL_TRY(idMember(root, "daemon_instance_id"));
  frame.subscription = KEL_TRY(idMember(root, "subscription_id"));
  // A new frame already holds Ready, the first alternative of Event, so there is nothing to
  // assign.
  if (kind == "ready") return frame;
  std::string operation = KEL_TRY(idMember(root, "operation_id"));
  if (kind == "cancel") {
    auto name = KEL_TRY(root.string("reason"));
    auto reason = reasonFromName(name);
    if (!reason) return fail(Error::InvalidShape);
    frame.event = CancelEvent{std::move(operation), *reason};
    return frame;
  }
  std::string source = KEL_TRY(backingMember(root, "source_backing_id"));
  // The bounds make the cast lossless: 4294967295 is kept and 4294967296 is refused.
  auto ms = static_cast<std::uint32_t>(KEL_TRY(root.bounded("remaining_ms", 0, 0xFFFFFFFFll)));
  if (kind == "prepare") {
    auto object = KEL_TRY(root.object("route"));
    Route route = KEL_TRY(decodeRoute(object));
    // The initialisers are positional, and the two strings could be swapped without a compile
    // error; PresentEvent below uses another field order.
    frame.event = PrepareEvent{ms, std::move(route), std::move(operation), std::move(source)};
  } else {
    auto object = KEL_TRY(root.object("target"));
    Target target = KEL_TRY(decodeTarget(object));
    frame.event = PresentEvent{ms, std::move(operation), std::move(source), std::move(target)};
  }
  return frame;
}

}  // namespace

// There is no range check, so the value must be one of the enumerators.
std::string_view reasonName(Reason reason) { return kReasonNames[static_cast<std::size_t>(reason)]; }

// The match is exact and case-sensitive, and the position found is the enumerator.
std::optional<Reason> reasonFromName(std::string_view name) {
  for (std::size_t i = 0; i < kReasonNames.size(); ++i) {
    if (kReasonNames[i] == name) return static_cast<Reason>(i);
  }
  return std::nullopt;
}

// Derives the handle from the backing id instead of taking it from the caller, which keeps the two
// in agreement.
Result<Target> Target::of(std::string_view instance, std::string_view backing) {
  if (!presentation_id::wellFormed(instance) || !backingId(backing)) return fail(Error::InvalidShape);
  auto handle = shell_identity::handleForBackingId(backing);
  if (!handle) return fail(Error::InvalidShape);
  return Target{std::string(instance), std::string(backing), std::string(*handle)};
}

Result<Route> decodeRoute(const presentation_json::Object& o) {
  // The kind is read before the member set is checked because it decides which set applies:
  // {"kind":"source","host_key":"a"} has two members where one is allowed and is refused.
  auto kind = KEL_TRY(o.string("kind"));
  if (kind == "source") {
    KEL_TRY_VOID(o.requireExactly({"kind"}));
    return Route{};
  }
  if (kind != "configured") return fail(Error::InvalidShape);
  KEL_TRY_VOID(o.requireExactly({"kind", "host_key", "config_revision"}));
  auto key = KEL_TRY(o.string("host_key"));
  auto revision = KEL_TRY(o.string("config_revision"));
  if (!hostKey(key) || !configRevision(revision)) return fail(Error::InvalidShape);
  return Route{Route::Kind::configured, std::string(key), std::string(revision)};
}

Result<Target> decodeTarget(const presentation_json::Object& o) {
  KEL_TRY_VOID(o.requireExactly({"daemon_instance_id", "backing_id", "handle"}));
  auto instance = KEL_TRY(o.string("daemon_instance_id"));
  auto backing = KEL_TRY(o.string("backing_id"));
  auto handle = KEL_TRY(o.string("handle"));
  Target t = KEL_TRY(Target::of(instance, backing));
  // The handle was derived afresh from the backing id, so a document cannot pair one backing id
  // with the handle of another.
  if (t.handle != handle) return fail(Error::InvalidShape);
  return t;
}

Result<std::string_view> encodeEvent(const EventFrame& frame, std::span<char, kEventMax> out) {
  // In the order of Event's alternatives: index 1 is PrepareEvent and gives
  // "presentation_prepare".
  static constexpr std::array<std::string_view, 4> kT = {"presentation_ready", "presentation_prepare",
                                                         "presentation_present", "presentation_cancel"};
  std::string text = "{\"t\":\"";
  text += kT[frame.event.index()];
  text += "\",\"version\":1";
  member(text, "daemon_instance_id", frame.daemon_instance);
  member(text, "subscription_id", frame.subscription);
  // Ready matches none of these branches and so carries just the common members.
  if (const auto* p = std::get_if<PrepareEvent>(&frame.event)) {
    member(text, "operation_id", p->operation);
    member(text, "source_backing_id", p->source_backing);
    writeRoute(text, p->route);
    remaining(text, p->remaining_ms);
  } else if (const auto* p = std::get_if<PresentEvent>(&frame.event)) {
    member(text, "operation_id", p->operation);
    member(text, "source_backing_id", p->source_backing);
    writeTarget(text, p->target);
    remaining(text, p->remaining_ms);
  } else if (const auto* c = std::get_if<CancelEvent>(&frame.event)) {
    member(text, "operation_id", c->operation);
    member(text, "reason", reasonName(c->reason));
  }
  text += '}';
  // On this failure the buffer is untouched. On success the returned view points into it and has
  // no terminating NUL.
  if (text.size() > out.size()) return fail(Error::NoSpaceLeft);
  std::memcpy(out.data(), text.data(), text.size());
  return std::string_view(out.data(), text.size());
}

Result<EventFrame> decodeEvent(std::string_view bytes) {
  auto frame = decodeShape(bytes);
  if (!frame) return fail(frame.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::InvalidEvent);
  return frame;
}

}  // namespace kel::presentation_wire
