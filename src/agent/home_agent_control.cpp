/*
 * Carries home-agent control messages as strict JSON in both directions and applies them to a
 * target home's enrollment registry. On the asking side, call() serializes a request, sends it
 * over the home's owner socket and accepts a reply only after parseReply has checked that its
 * parts agree. On the answering side, Control::answer parses the payload, apply() runs the command
 * against the registry, and the result is serialized with a fresh view of the state. The shapes
 * drive parsing while the serializers write the same keys by hand, so a field changed in one must
 * be changed in the other. Each change names the revision it expects, and a rise in revision is
 * what marks a reply as changed.
 */
#include "agent/home_agent_control.h"

#include "agent_gate/home_agent_paths.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "base/strict_json.h"
#include "rpc/rpc_client.h"
#include "rpc/rpc_wire.h"

namespace kel::home_agent_control {

namespace wire = home_agent_wire;
namespace shape = home_agent_enrollment::shape;
using strict_json::field;
using strict_json::Tagged;

namespace {

constexpr auto log = log::scoped("home_agent");

// Body of "inspect", which must be an object but has no keys: {"inspect":{}}.
struct EmptyShape {
  static constexpr auto jsonFields() { return std::tuple<>(); }
};
struct EnrollShape {
  std::uint64_t expected_revision = 0;
  shape::Target target;
  wire::SourceId source{};
  wire::PublicKey public_key{};
  static constexpr auto jsonFields() {
    return std::make_tuple(field<&EnrollShape::expected_revision>("expected_revision"),
                           field<&EnrollShape::target>("target"), field<&EnrollShape::source>("source"),
                           field<&EnrollShape::public_key>("public_key"));
  }
};
// Has no target, unlike an enroll: the registry's transfer takes only the expected revision,
// source and key.
struct TransferShape {
  std::uint64_t expected_revision = 0;
  wire::SourceId source{};
  wire::PublicKey public_key{};
  static constexpr auto jsonFields() {
    return std::make_tuple(field<&TransferShape::expected_revision>("expected_revision"),
                           field<&TransferShape::source>("source"), field<&TransferShape::public_key>("public_key"));
  }
};
struct DisableShape {
  std::uint64_t expected_revision = 0;
  static constexpr auto jsonFields() {
    return std::make_tuple(field<&DisableShape::expected_revision>("expected_revision"));
  }
};
using CommandShape = std::variant<Tagged<"inspect", EmptyShape>, Tagged<"enroll", EnrollShape>,
                                  Tagged<"transfer", TransferShape>, Tagged<"disable", DisableShape>>;
// Every field is required, so the zero defaults never stand in for a missing key.
struct RequestShape {
  std::uint32_t version = 0;
  std::uint64_t request_id = 0;
  CommandShape command;
  static constexpr auto jsonFields() {
    return std::make_tuple(field<&RequestShape::version>("version"), field<&RequestShape::request_id>("request_id"),
                           field<&RequestShape::command>("command"));
  }
};

}  // namespace

// Names for the reader; outside the anonymous namespace so lookup by the
// enumerations' namespace finds them.
constexpr std::array<strict_json::EnumName<Outcome>, 5> strictJsonEnumNames(Outcome) {
  return {{{"changed", Outcome::changed},
           {"unchanged", Outcome::unchanged},
           {"conflict", Outcome::conflict},
           {"refused", Outcome::refused},
           {"failed", Outcome::failed}}};
}
constexpr std::array<strict_json::EnumName<Consent>, 3> strictJsonEnumNames(Consent) {
  return {{{"absent", Consent::absent}, {"disabled", Consent::disabled}, {"enabled", Consent::enabled}}};
}

namespace {

struct PinShape {
  shape::Target target;
  wire::SourceId source{};
  wire::PublicKey public_key{};
  std::uint64_t revision = 0;
  static constexpr auto jsonFields() {
    return std::make_tuple(field<&PinShape::target>("target"), field<&PinShape::source>("source"),
                           field<&PinShape::public_key>("public_key"), field<&PinShape::revision>("revision"));
  }
};
struct AvailableShape {
  std::uint64_t revision = 0;
  Consent consent = Consent::absent;
  std::optional<PinShape> pin;
  shape::HighWaters high_waters;
  bool process_opt_out = false;
  static constexpr auto jsonFields() {
    return std::make_tuple(field<&AvailableShape::revision>("revision"), field<&AvailableShape::consent>("consent"),
                           field<&AvailableShape::pin>("pin"), field<&AvailableShape::high_waters>("high_waters"),
                           field<&AvailableShape::process_opt_out>("process_opt_out"));
  }
};
using InspectionShape = std::variant<Tagged<"available", AvailableShape>, Tagged<"unavailable", std::string>>;
// The two fields marked kHasDefault may be left out of a reply: a missing version then reads as 1
// and a missing error_name as none. serializeReply still writes both.
struct ReplyShape {
  std::uint32_t version = 1;
  std::uint64_t request_id = 0;
  Outcome outcome = Outcome::unchanged;
  InspectionShape inspection;
  std::optional<std::string> error_name;
  static constexpr auto jsonFields() {
    return std::make_tuple(field<&ReplyShape::version>("version", strict_json::kHasDefault),
                           field<&ReplyShape::request_id>("request_id"), field<&ReplyShape::outcome>("outcome"),
                           field<&ReplyShape::inspection>("inspection"),
                           field<&ReplyShape::error_name>("error_name", strict_json::kHasDefault));
  }
};

// Both tables are indexed by the enumerator's numeric value, so their order must follow the
// enumerations, and their spelling must match strictJsonEnumNames, which the reader uses.
constexpr std::string_view kOutcomeNames[] = {"changed", "unchanged", "conflict", "refused", "failed"};
constexpr std::string_view kConsentNames[] = {"absent", "disabled", "enabled"};

std::string sourceHex(const wire::SourceId& s) { return hex::lower(s.data(), s.size()); }

}  // namespace

std::string_view outcomeName(Outcome outcome) { return kOutcomeNames[static_cast<std::size_t>(outcome)]; }

// The size limit comes first, so an oversized message is never parsed. The version is compared
// only after the whole shape has been read, so a message of another version with different keys
// fails with the parser's error, not UnsupportedHomeAgentControl. Target and key contents are not
// judged here; apply() hands them to the registry.
Result<Request> parseRequest(std::string_view bytes) {
  if (bytes.size() > kMessageMax) return fail(Error::MessageTooLarge);
  auto s = KEL_TRY(strict_json::parse<RequestShape>(bytes, strict_json::Options{.depth_max = kDepthMax}));
  if (s.version != 1) return fail(Error::UnsupportedHomeAgentControl);
  Request r;
  r.version = s.version;
  r.request_id = s.request_id;
  std::visit(
      [&](const auto& alt) {
        using A = std::remove_cvref_t<decltype(alt.value)>;
        if constexpr (std::is_same_v<A, EmptyShape>) {
          r.command = Inspect{};
        } else if constexpr (std::is_same_v<A, EnrollShape>) {
          r.command = Enroll{alt.value.expected_revision, alt.value.target.value(), alt.value.source,
                             alt.value.public_key};
        } else if constexpr (std::is_same_v<A, TransferShape>) {
          r.command = Transfer{alt.value.expected_revision, alt.value.source, alt.value.public_key};
        } else {
          // This branch takes whatever alternative is left, so a new command needs its own branch
          // above it, here as well as in serializeRequest and apply().
          r.command = Disable{alt.value.expected_revision};
        }
      },
      s.command);
  return r;
}

// Checks more than the shape: outcome, error name, consent, pin and high waters must tell one
// consistent story, or the reply is refused as a whole. A caller can therefore rely on these
// relations without testing them again.
Result<Reply> parseReply(std::string_view bytes) {
  if (bytes.size() > kMessageMax) return fail(Error::MessageTooLarge);
  auto s = KEL_TRY(strict_json::parse<ReplyShape>(bytes, strict_json::Options{.depth_max = kDepthMax}));
  if (s.version != 1) return fail(Error::UnsupportedHomeAgentControl);
  const bool refusal = s.outcome == Outcome::conflict || s.outcome == Outcome::refused || s.outcome == Outcome::failed;
  // An error name is present exactly when the outcome is conflict, refused or failed. "changed"
  // with a name is refused, and so is "failed" with null.
  if (s.error_name.has_value() != refusal) return fail(Error::InvalidHomeAgentControl);
  Reply r;
  r.version = s.version;
  r.request_id = s.request_id;
  r.outcome = s.outcome;
  r.error_name = s.error_name;
  if (const auto* u = std::get_if<Tagged<"unavailable", std::string>>(&s.inspection)) {
    // State that cannot be read may accompany only an unsuccessful outcome; apply() likewise
    // answers failed when it finds the registry unavailable.
    if (!refusal) return fail(Error::InvalidHomeAgentControl);
    r.inspection = u->value;
    return r;
  }
  const AvailableShape& a = std::get<Tagged<"available", AvailableShape>>(s.inspection).value;
  // Absent consent means no pin, and both disabled and enabled consent require one: disabling
  // keeps the identity visible.
  if (a.pin.has_value() != (a.consent != Consent::absent)) return fail(Error::InvalidHomeAgentControl);
  Available out;
  out.revision = a.revision;
  out.consent = a.consent;
  out.high_waters = shape::highWaters(a.high_waters);
  out.process_opt_out = a.process_opt_out;
  if (a.pin) {
    home_agent::Pin pin{a.pin->target.value(), a.pin->revision, a.pin->source, a.pin->public_key};
    KEL_TRY_VOID(wire::Target::validate(pin.target));
    // The pin carries the same revision as the state around it, and that is never 0. With a state
    // revision of 5, a pin at 5 passes and a pin at 4 is refused.
    if (pin.revision == 0 || pin.revision != a.revision) return fail(Error::InvalidHomeAgentControl);
    if (!home_agent::canonicalKey(pin.public_key)) return fail(Error::NonCanonical);
    for (const auto& h : out.high_waters) {
      if (h) KEL_TRY_VOID(home_agent::Counters::validate(*h));
    }
    out.pin = std::move(pin);
  } else if (out.high_waters[0] || out.high_waters[1]) {
    // High waters belong to a pinned enrollment, so either one without a pin makes the reply
    // invalid.
    return fail(Error::InvalidHomeAgentControl);
  }
  r.inspection = std::move(out);
  return r;
}

// Writes the fields as given, without validating them. A disable at revision 7 with version 1 and
// request id 3 becomes {"version":1,"request_id":3,"command":{"disable":{"expected_revision":7}}}:
// each branch closes its own body and the command object, and the last brace closes the request.
std::string serializeRequest(const Request& request) {
  std::string out = R"({"version":)";
  out += std::to_string(request.version);
  out += R"(,"request_id":)";
  out += std::to_string(request.request_id);
  out += R"(,"command":)";
  std::visit(
      [&](const auto& c) {
        using C = std::remove_cvref_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Inspect>) {
          out += R"({"inspect":{}})";
        } else if constexpr (std::is_same_v<C, Enroll>) {
          out += R"({"enroll":{"expected_revision":)";
          out += std::to_string(c.expected_revision);
          out += R"(,"target":)";
          home_agent_enrollment::appendTarget(out, c.target);
          out += R"(,"source":)";
          wire::appendJsonBytes(out, c.source);
          out += R"(,"public_key":)";
          wire::appendJsonBytes(out, c.public_key);
          out += "}}";
        } else if constexpr (std::is_same_v<C, Transfer>) {
          out += R"({"transfer":{"expected_revision":)";
          out += std::to_string(c.expected_revision);
          out += R"(,"source":)";
          wire::appendJsonBytes(out, c.source);
          out += R"(,"public_key":)";
          wire::appendJsonBytes(out, c.public_key);
          out += "}}";
        } else {
          out += R"({"disable":{"expected_revision":)";
          out += std::to_string(c.expected_revision);
          out += "}}";
        }
      },
      request.command);
  out += '}';
  return out;
}

// The inspection is written as an object with one key, "available" or "unavailable", which is the
// tag parseReply selects the alternative by. An absent pin or error name is written as null, not
// dropped.
std::string serializeReply(const Reply& reply) {
  std::string out = R"({"version":)";
  out += std::to_string(reply.version);
  out += R"(,"request_id":)";
  out += std::to_string(reply.request_id);
  out += R"(,"outcome":")";
  out += outcomeName(reply.outcome);
  out += R"(","inspection":)";
  if (const auto* name = std::get_if<std::string>(&reply.inspection)) {
    out += R"({"unavailable":)";
    strict_json::writeString(out, *name, strict_json::string_policy::kBytes);
    out += '}';
  } else {
    const Available& a = std::get<Available>(reply.inspection);
    out += R"({"available":{"revision":)";
    out += std::to_string(a.revision);
    out += R"(,"consent":")";
    out += kConsentNames[static_cast<std::size_t>(a.consent)];
    out += R"(","pin":)";
    if (a.pin) {
      out += R"({"target":)";
      home_agent_enrollment::appendTarget(out, a.pin->target);
      out += R"(,"source":)";
      wire::appendJsonBytes(out, a.pin->source);
      out += R"(,"public_key":)";
      wire::appendJsonBytes(out, a.pin->public_key);
      out += R"(,"revision":)";
      out += std::to_string(a.pin->revision);
      out += '}';
    } else {
      out += "null";
    }
    out += R"(,"high_waters":)";
    home_agent_enrollment::appendHighWaters(out, a.high_waters);
    out += R"(,"process_opt_out":)";
    out += a.process_opt_out ? "true" : "false";
    out += "}}";
  }
  out += R"(,"error_name":)";
  if (reply.error_name) {
    strict_json::writeString(out, *reply.error_name, strict_json::string_policy::kBytes);
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

// Conflict means the request disagrees with the enrollment as it stands, and refused means the
// request itself cannot be accepted. Any error not listed, such as one from the file system,
// becomes failed, so a new registry error needs a case here if it should read otherwise.
Outcome outcomeOf(Error error) {
  switch (error) {
    case Error::EnrollmentRevisionConflict:
    case Error::TargetIdentityConflict:
    case Error::SourceConflict:
      return Outcome::conflict;
    case Error::NonCanonical:
    case Error::InvalidMessage:
    case Error::InvalidEnrollment:
    case Error::EnrollmentAbsent:
    case Error::TargetHomeMismatch:
    case Error::UnsupportedHomeAgentControl:
      return Outcome::refused;
    default:
      return Outcome::failed;
  }
}

Result<Reply> call(std::string_view home, const Request& request, std::uint32_t timeout_ms) {
  // Capped at 2147483647 ms. A timeout of 0 sets the deadline to the present moment, while the
  // connect and read budgets below are raised to 1 ms.
  timeout_ms = std::min<std::uint32_t>(timeout_ms, 0x7fffffff);
  const std::int64_t deadline = posix_compat::monotonicMs() + timeout_ms;
  std::string path(home_agent_paths::trimmed(home));
  path += "/ssh-owner.sock";
  auto client = KEL_TRY(rpc_client::RpcClient::connectUnix(path, rpc_client::ReadBudget::millis(std::max(1u, timeout_ms))));
  client.read_timeout_ms = std::max(1u, timeout_ms);
  // The read timeout alone is a relative span; this is an absolute monotonic time, taken before
  // connecting, so time spent on the connection counts against it.
  client.exchange_deadline_ms = deadline;
  const std::string payload = serializeRequest(request);
  auto bytes = KEL_TRY(client.ownerRequest(static_cast<std::uint8_t>(rpc_wire::MethodId::home_agent_target), payload));
  client.close();
  auto reply = KEL_TRY(parseReply(bytes));
  // A reply must echo the request's id. answer() uses id 0 for a payload it cannot parse, so such
  // a reply to a request with any other id ends here as OwnerReplyMismatch.
  if (reply.request_id != request.request_id) return fail(Error::OwnerReplyMismatch);
  return reply;
}

// ---- target control ---------------------------------------------------------

Control::Control(std::string home, pid_t owner_pid) {
  // A failed open does not fail construction. Exactly one of registry_ and error_ is set
  // afterwards, and inspect() relies on that when it dereferences error_ without a test.
  auto r = home_agent_enrollment::Registry::open(std::move(home), owner_pid);
  if (r) {
    registry_ = std::move(*r);
  } else {
    error_ = r.error();
  }
}

// Returns either the state or, as a string, the name of the error that hides it. While publication
// is unknown the state in memory may differ from the file, so it is withheld.
Inspection Control::inspect() const {
  if (!registry_) return std::string(errorName(*error_));
  if (registry_->publicationUnknown()) return std::string(errorName(Error::PublicationUnknown));
  Available a;
  a.revision = registry_->revision();
  a.pin = registry_->pin();
  const auto& doc = registry_->document();
  // Enabled is asked only once an enrollment exists. Consent and pin must agree on whether there
  // is one, since parseReply refuses a reply where they differ.
  a.consent = !doc.enrollment ? Consent::absent : registry_->enabled() ? Consent::enabled : Consent::disabled;
  a.high_waters = registry_->highWaters();
  a.process_opt_out = false;
  return a;
}

// Inspects before and after the command, and always yields a reply: registry errors become an
// outcome and a name. When the first inspection is unavailable, no command is run.
Reply Control::apply(const Request& request) {
  Reply reply;
  reply.version = 1;
  reply.request_id = request.request_id;
  const Inspection before = inspect();
  if (const auto* name = std::get_if<std::string>(&before)) {
    reply.outcome = Outcome::failed;
    reply.inspection = before;
    reply.error_name = *name;
    return reply;
  }
  // parseRequest already rejects other versions, so this covers a Request built directly by a
  // caller.
  if (request.version != 1) {
    reply.outcome = Outcome::refused;
    reply.inspection = before;
    reply.error_name = std::string(errorName(Error::UnsupportedHomeAgentControl));
    return reply;
  }
  // Copied before the command runs, because an enroll or transfer may replace the source that the
  // log line below reports as the previous one.
  const std::optional<wire::SourceId> previous =
      registry_->document().enrollment ? std::optional(registry_->document().enrollment->source) : std::nullopt;
  std::string_view command;
  Result<void> ran = std::visit(
      [&](const auto& c) -> Result<void> {
        using C = std::remove_cvref_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Inspect>) {
          return {};
        } else if constexpr (std::is_same_v<C, Enroll>) {
          command = "enroll";
          return registry_->enroll(c.expected_revision, c.target, c.source, c.public_key);
        } else if constexpr (std::is_same_v<C, Transfer>) {
          command = "transfer";
          return registry_->transfer(c.expected_revision, c.source, c.public_key);
        } else {
          command = "disable";
          return registry_->disable(c.expected_revision);
        }
      },
      request.command);
  if (!ran) {
    reply.outcome = outcomeOf(ran.error());
    // Inspected again instead of reusing the earlier view: a write that failed midway can leave
    // publication unknown, and the reply then says unavailable although the state was readable
    // before.
    reply.inspection = inspect();
    reply.error_name = std::string(errorName(ran.error()));
    return reply;
  }
  reply.inspection = inspect();
  const auto* after = std::get_if<Available>(&reply.inspection);
  // The commands report no change flag, so revisions are compared: 4 before and 5 after is
  // changed, 4 and 4 is unchanged. Reading the earlier view as Available cannot throw, since the
  // unavailable case has returned above.
  const bool changed = after && after->revision != std::get<Available>(before).revision;
  reply.outcome = changed ? Outcome::changed : Outcome::unchanged;
  if (changed) {
    // Enrollment is trust on first use and a transfer needs only the
    // revision: every change is worth a line an operator can find.
    const auto& e = registry_->document().enrollment;
    log.warn("home enrollment changed revision={} command={} source={} previous_source={}", after->revision, command,
             e ? sourceHex(e->source) : std::string("none"), previous ? sourceHex(*previous) : std::string("none"));
  }
  return reply;
}

// Any payload gets a serialized reply. Every parse error is answered as refused without going
// through outcomeOf, which would turn MessageTooLarge into failed. The request id could not be
// read, so 0 takes its place.
std::string Control::answer(std::string_view payload) {
  auto request = parseRequest(payload);
  if (!request) {
    Reply r;
    r.request_id = 0;
    r.outcome = Outcome::refused;
    r.inspection = inspect();
    r.error_name = std::string(errorName(request.error()));
    return serializeReply(r);
  }
  return serializeReply(apply(*request));
}

}  // namespace kel::home_agent_control
