/*
 * Encodes and parses the JSON messages of a home's route socket and runs the client side of the
 * exchange. On the wire a message is a four-byte length followed by its JSON. Blocking callers use
 * connect and exchange, which keep to one absolute deadline across their sends and receives;
 * PendingInspection does an inspection in steps driven by the caller's poll results. openInspected
 * takes a status from an earlier inspection and turns it into an admitted socket, failing when the
 * route has changed in between. Incoming JSON is parsed into private shape structs and checked
 * while it is copied to the public types.
 */
#include "agent_gate/home_agent_route.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

#include "agent_gate/home_agent_paths.h"
#include "agent_gate/home_agent_wire.h"
#include "base/errno_error.h"
#include "base/io_ctx.h"
#include "base/net_compat.h"
#include "base/poll.h"
#include "base/posix_compat.h"
#include "base/strict_json.h"
#include "state/shell_identity.h"

namespace kel::home_agent_route {

using strict_json::field;
using strict_json::Tagged;

namespace {

// The position of a name in these three tables is the numeric value of its enumerator:
// encodeStatus indexes them with the enum and named casts the index back. Reordering a table or
// its enum alone would silently change the meaning of messages.
constexpr std::string_view kOutcomes[] = {"not_applicable", "unavailable", "ready", "admitted"};
constexpr std::string_view kReasons[] = {"disabled", "opted_out",      "unsupported", "unknown_backing",
                                         "transport_lost", "capacity", "stale",       "denied"};
constexpr std::string_view kPurposes[] = {"wake", "data"};

// Exact, case-sensitive lookup: "stale" is at index 6 of kReasons and gives the Reason with value
// 6. An unknown name gives none, which the callers here turn into InvalidDocument.
template <class E, std::size_t N>
std::optional<E> named(std::string_view text, const std::string_view (&names)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

struct EmptyShape {
  static constexpr auto jsonFields() { return std::tuple<>(); }
};
// Like the other shapes, this holds the wire form only. Its strings are unchecked until
// parseRequest has copied them into an Identity and called Identity::validate.
struct IdentityShape {
  std::string backing;
  std::string creation_epoch;
  static constexpr auto jsonFields() {
    return std::make_tuple(field<&IdentityShape::backing>("backing"),
                           field<&IdentityShape::creation_epoch>("creation_epoch"));
  }
};
// The two counters name the route that an earlier inspection reported. They start at 0, a value
// parseRequest refuses for an open.
struct OpenShape {
  IdentityShape identity;
  std::uint64_t broker_epoch = 0;
  std::uint64_t route_revision = 0;
  static constexpr auto jsonFields() {
    return std::make_tuple(field<&OpenShape::identity>("identity"), field<&OpenShape::broker_epoch>("broker_epoch"),
                           field<&OpenShape::route_revision>("route_revision"));
  }
};
struct ClaimShape {
  IdentityShape identity;
  bool agent_opt_out = false;
  // Optional on the wire: encodeRequest leaves the key out when there is no token instead of
  // writing null.
  std::optional<std::string> release_token;
  static constexpr auto jsonFields() {
    return std::make_tuple(field<&ClaimShape::identity>("identity"),
                           field<&ClaimShape::agent_opt_out>("agent_opt_out"),
                           field<&ClaimShape::release_token>("release_token", strict_json::kHasDefault));
  }
};
struct NoEffectShape {
  IdentityShape identity;
  std::array<std::uint8_t, 16> claim{};
  // Kept as text so that parseRequest can tell an absent refusal from one whose name it does not
  // know.
  std::optional<std::string> refusal;
  static constexpr auto jsonFields() {
    return std::make_tuple(field<&NoEffectShape::identity>("identity"), field<&NoEffectShape::claim>("claim"),
                           field<&NoEffectShape::refusal>("refusal", strict_json::kHasDefault));
  }
};
using BirthShape = std::variant<Tagged<"claim", ClaimShape>, Tagged<"no_effect", NoEffectShape>,
                                Tagged<"observe", IdentityShape>, Tagged<"refusal", IdentityShape>>;
using CommandShape = std::variant<Tagged<"service", EmptyShape>, Tagged<"inspect", IdentityShape>,
                                  Tagged<"open", OpenShape>, Tagged<"birth", BirthShape>>;
struct RequestShape {
  std::uint32_t version = 0;
  CommandShape command;
  static constexpr auto jsonFields() {
    return std::make_tuple(field<&RequestShape::version>("version"), field<&RequestShape::command>("command"));
  }
};

struct CountersShape {
  std::uint64_t source_epoch = 0;
  std::uint64_t master_generation = 0;
  static constexpr auto jsonFields() {
    return std::make_tuple(field<&CountersShape::source_epoch>("source_epoch"),
                           field<&CountersShape::master_generation>("master_generation"));
  }
};
// The counters a source claimed beside those accepted before, if there were any; encodeStatus
// writes "accepted" as null when there are none. The purpose stays text until parseStatus looks it
// up.
struct ConflictShape {
  std::array<std::uint8_t, 16> claimed_source{};
  std::string purpose;
  CountersShape claimed;
  std::optional<CountersShape> accepted;
  std::uint64_t enrollment_revision = 0;
  std::uint64_t claimed_revision = 0;
  static constexpr auto jsonFields() {
    return std::make_tuple(field<&ConflictShape::claimed_source>("claimed_source"),
                           field<&ConflictShape::purpose>("purpose"), field<&ConflictShape::claimed>("claimed"),
                           field<&ConflictShape::accepted>("accepted"),
                           field<&ConflictShape::enrollment_revision>("enrollment_revision"),
                           field<&ConflictShape::claimed_revision>("claimed_revision"));
  }
};
struct StatusShape {
  std::uint32_t version = 0;
  std::string outcome;
  std::optional<std::string> reason;
  std::optional<std::array<std::uint8_t, 16>> source;
  std::uint64_t enrollment_revision = 0;
  std::uint64_t broker_epoch = 0;
  std::uint64_t route_revision = 0;
  std::optional<std::uint64_t> source_epoch;
  std::optional<std::uint64_t> master_generation;
  std::optional<ConflictShape> conflict;
  static constexpr auto jsonFields() {
    using strict_json::kHasDefault;
    // kHasDefault marks the keys a status may leave out, which then keep their initial values:
    // route_revision 0, the other three unset. encodeStatus itself writes all ten keys, with null
    // for an unset optional.
    return std::make_tuple(
        field<&StatusShape::version>("version"), field<&StatusShape::outcome>("outcome"),
        field<&StatusShape::reason>("reason"), field<&StatusShape::source>("source"),
        field<&StatusShape::enrollment_revision>("enrollment_revision"),
        field<&StatusShape::broker_epoch>("broker_epoch"),
        field<&StatusShape::route_revision>("route_revision", kHasDefault),
        field<&StatusShape::source_epoch>("source_epoch", kHasDefault),
        field<&StatusShape::master_generation>("master_generation", kHasDefault),
        field<&StatusShape::conflict>("conflict", kHasDefault));
  }
};

void appendCounters(std::string& out, const Counters& c) {
  out += R"({"source_epoch":)";
  out += std::to_string(c.source_epoch);
  out += R"(,"master_generation":)";
  out += std::to_string(c.master_generation);
  out += '}';
}

void appendOptional(std::string& out, const std::optional<std::uint64_t>& v) {
  out += v ? std::to_string(*v) : std::string("null");
}

// Both values are free strings and go through writeString for quoting. Names taken from the fixed
// tables are written between plain quotes elsewhere, since they need no escaping.
void appendIdentity(std::string& out, const Identity& id) {
  out += R"({"backing":)";
  strict_json::writeString(out, id.backing, strict_json::string_policy::kBytes);
  out += R"(,"creation_epoch":)";
  strict_json::writeString(out, id.creation_epoch, strict_json::string_policy::kBytes);
  out += '}';
}

}  // namespace

// The backing must also parse as a split backing id, while the creation epoch is checked for its
// length alone, 1 to 128 bytes. Both cases give the same InvalidBacking, so a caller cannot tell
// from the error which one failed.
Result<void> Identity::validate(const Identity& identity) {
  if (identity.backing.empty() || identity.backing.size() > 128 ||
      !shell_identity::parseSplitBackingId(identity.backing)) {
    return fail(Error::InvalidBacking);
  }
  if (identity.creation_epoch.empty() || identity.creation_epoch.size() > 128) return fail(Error::InvalidBacking);
  return {};
}

// Turns the command variant into Request::Kind and fills only the members that belong to that
// kind. Each kind except service passes Identity::validate before it is returned; a service
// request leaves `identity` as it was made, so look at `kind` before using it.
Result<Request> parseRequest(std::string_view json) {
  auto s = KEL_TRY(strict_json::parse<RequestShape>(json, strict_json::Options{.depth_max = kRequestDepthMax}));
  // The version is compared after the whole document has parsed, so a request of another version
  // that also has a different shape fails with the parser's error, not with UnsupportedHomeRoute.
  if (s.version != 1) return fail(Error::UnsupportedHomeRoute);
  Request r;
  if (std::holds_alternative<Tagged<"service", EmptyShape>>(s.command)) {
    r.kind = Request::Kind::service;
    return r;
  }
  if (const auto* i = std::get_if<Tagged<"inspect", IdentityShape>>(&s.command)) {
    r.kind = Request::Kind::inspect;
    r.identity = Identity{i->value.backing, i->value.creation_epoch};
    KEL_TRY_VOID(Identity::validate(r.identity));
    return r;
  }
  if (const auto* b = std::get_if<Tagged<"birth", BirthShape>>(&s.command)) {
    r.kind = Request::Kind::birth;
    shell_birth::ClaimCommand& c = r.birth;
    auto identity = [](const IdentityShape& i) { return shell_birth::ClaimIdentity{i.backing, i.creation_epoch}; };
    if (const auto* claim = std::get_if<Tagged<"claim", ClaimShape>>(&b->value)) {
      c.kind = shell_birth::ClaimCommand::Kind::claim;
      c.identity = identity(claim->value.identity);
      c.agent_opt_out = claim->value.agent_opt_out;
      c.release_token = claim->value.release_token;
    } else if (const auto* none = std::get_if<Tagged<"no_effect", NoEffectShape>>(&b->value)) {
      c.kind = shell_birth::ClaimCommand::Kind::no_effect;
      c.identity = identity(none->value.identity);
      c.claim = none->value.claim;
      if (none->value.refusal) {
        c.refusal = named<shell_birth::AgentRefusal>(*none->value.refusal, shell_birth::kAgentRefusalNames);
        // Without this an unknown refusal name would look the same as a no_effect without a
        // refusal.
        if (!c.refusal) return fail(Error::InvalidDocument);
      }
    } else if (const auto* o = std::get_if<Tagged<"observe", IdentityShape>>(&b->value)) {
      c.kind = shell_birth::ClaimCommand::Kind::observe;
      c.identity = identity(o->value);
    } else {
      // This branch takes whatever alternative is left, which must be "refusal". A new alternative
      // in BirthShape needs its own branch above, or std::get throws here.
      c.kind = shell_birth::ClaimCommand::Kind::refusal;
      c.identity = identity(std::get<Tagged<"refusal", IdentityShape>>(b->value).value);
    }
    // The birth identity is copied to the request's own identity too, so that the same validation
    // covers it and callers find it in one place for inspect, open and birth.
    r.identity = Identity{c.identity.backing, c.identity.creation_epoch};
    KEL_TRY_VOID(Identity::validate(r.identity));
    return r;
  }
  // "open" is the one alternative left here; another command added to CommandShape has to be
  // handled before this line.
  const OpenShape& o = std::get<Tagged<"open", OpenShape>>(s.command).value;
  r.kind = Request::Kind::open;
  r.identity = Identity{o.identity.backing, o.identity.creation_epoch};
  KEL_TRY_VOID(Identity::validate(r.identity));
  if (o.broker_epoch == 0 || o.route_revision == 0) return fail(Error::InvalidHomeRoute);
  r.broker_epoch = o.broker_epoch;
  r.route_revision = o.route_revision;
  return r;
}

// The counterpart of parseRequest, with the same keys as the shapes above. It validates nothing: a
// bad identity or a zero epoch is encoded as given and refused when the text is parsed.
std::string encodeRequest(const Request& request) {
  std::string out = R"({"version":1,"command":)";
  switch (request.kind) {
    case Request::Kind::service: out += R"({"service":{}})"; break;
    case Request::Kind::inspect:
      out += R"({"inspect":)";
      appendIdentity(out, request.identity);
      out += '}';
      break;
    case Request::Kind::open:
      out += R"({"open":{"identity":)";
      appendIdentity(out, request.identity);
      out += R"(,"broker_epoch":)";
      out += std::to_string(request.broker_epoch);
      out += R"(,"route_revision":)";
      out += std::to_string(request.route_revision);
      out += "}}";
      break;
    case Request::Kind::birth: {
      const auto& c = request.birth;
      const Identity id{c.identity.backing, c.identity.creation_epoch};
      // Braces are closed in three places. For a claim, "}}" ends the claim's fields and the
      // object around "claim", the brace after the inner switch ends the object around "birth",
      // and the last one ends the document.
      out += R"({"birth":)";
      switch (c.kind) {
        case shell_birth::ClaimCommand::Kind::claim:
          out += R"({"claim":{"identity":)";
          appendIdentity(out, id);
          out += R"(,"agent_opt_out":)";
          out += c.agent_opt_out ? "true" : "false";
          if (c.release_token) {
            out += R"(,"release_token":)";
            strict_json::writeString(out, *c.release_token, strict_json::string_policy::kBytes);
          }
          out += "}}";
          break;
        case shell_birth::ClaimCommand::Kind::no_effect:
          out += R"({"no_effect":{"identity":)";
          appendIdentity(out, id);
          out += R"(,"claim":)";
          home_agent_wire::appendJsonBytes(out, c.claim);
          if (c.refusal) {
            out += R"(,"refusal":")";
            // parseRequest looks the name up in this same table, so the index written here comes
            // back as the same enumerator.
            out += shell_birth::kAgentRefusalNames[static_cast<std::size_t>(*c.refusal)];
            out += '"';
          }
          out += "}}";
          break;
        case shell_birth::ClaimCommand::Kind::observe:
          out += R"({"observe":)";
          appendIdentity(out, id);
          out += '}';
          break;
        case shell_birth::ClaimCommand::Kind::refusal:
          out += R"({"refusal":)";
          appendIdentity(out, id);
          out += '}';
          break;
      }
      out += '}';
      break;
    }
  }
  out += '}';
  return out;
}

std::string encodeClaimReply(const shell_birth::ClaimReply& reply) {
  namespace proto = shell_birth_protocol;
  // The order must follow the state enum of the envelope, as the value is used as the index; the
  // same holds for kHomeAgents and the envelope's home_agent.
  static constexpr std::string_view kStates[] = {"reserved", "degraded_reserved", "unavailable", "materializing",
                                                 "adopted"};
  static constexpr std::string_view kHomeAgents[] = {"ready", "unavailable", "not_applicable"};
  std::string out = R"({"version":1,"outcome":{)";
  // Writes exactly one key inside "outcome", chosen by the alternative the reply holds. The final
  // else takes every type not named before it and reads its `refusal`, so a new alternative needs
  // its own branch.
  std::visit(
      [&](const auto& o) {
        using O = std::remove_cvref_t<decltype(o)>;
        if constexpr (std::is_same_v<O, shell_birth::ClaimClaimed>) {
          out += R"("claimed":)";
          out += '[';
          // The claim is written as an array of decimal byte values: the bytes 0x01 and 0xff
          // become 1,255.
          for (std::size_t i = 0; i < o.claim.size(); ++i) {
            if (i) out += ',';
            out += std::to_string(o.claim[i]);
          }
          out += ']';
        } else if constexpr (std::is_same_v<O, shell_birth::ClaimObserved>) {
          const proto::Envelope& e = o.envelope;
          out += R"("observed":{"version":)";
          out += std::to_string(e.version);
          out += R"(,"state":")";
          out += kStates[static_cast<std::size_t>(e.state)];
          out += R"(","policy":{"version":)";
          out += std::to_string(e.policy.version);
          out += R"(,"mode":")";
          out += proto::kModeNames[static_cast<std::size_t>(e.policy.mode)];
          out += R"("},"home_agent":")";
          out += kHomeAgents[static_cast<std::size_t>(e.home_agent)];
          out += R"(","reason":)";
          if (e.reason) {
            out += '"';
            out += proto::kReasonNames[static_cast<std::size_t>(*e.reason)];
            out += '"';
          } else {
            out += "null";
          }
          out += '}';
        } else if constexpr (std::is_same_v<O, shell_birth::ClaimFailed>) {
          out += R"("failed":)";
          strict_json::writeString(out, o.text, strict_json::string_policy::kBytes);
        } else {
          out += R"("refused":")";
          out += shell_birth::kAgentRefusalNames[static_cast<std::size_t>(o.refusal)];
          out += '"';
        }
      },
      reply.outcome);
  out += "}}";
  return out;
}

// Does not call validateStatus; that check runs in parseStatus on the receiving side. The outcome,
// reason and purpose must be real enumerators, because they index the name tables without a bounds
// check.
std::string encodeStatus(const Status& s) {
  std::string out = R"({"version":)";
  out += std::to_string(s.version);
  out += R"(,"outcome":")";
  out += kOutcomes[static_cast<std::size_t>(s.outcome)];
  out += R"(","reason":)";
  if (s.reason) {
    out += '"';
    out += kReasons[static_cast<std::size_t>(*s.reason)];
    out += '"';
  } else {
    out += "null";
  }
  out += R"(,"source":)";
  if (s.source) {
    home_agent_wire::appendJsonBytes(out, *s.source);
  } else {
    out += "null";
  }
  out += R"(,"enrollment_revision":)";
  out += std::to_string(s.enrollment_revision);
  out += R"(,"broker_epoch":)";
  out += std::to_string(s.broker_epoch);
  out += R"(,"route_revision":)";
  out += std::to_string(s.route_revision);
  out += R"(,"source_epoch":)";
  appendOptional(out, s.source_epoch);
  out += R"(,"master_generation":)";
  appendOptional(out, s.master_generation);
  out += R"(,"conflict":)";
  if (s.conflict) {
    const Conflict& c = *s.conflict;
    out += R"({"claimed_source":)";
    home_agent_wire::appendJsonBytes(out, c.claimed_source);
    out += R"(,"purpose":")";
    out += kPurposes[static_cast<std::size_t>(c.purpose)];
    out += R"(","claimed":)";
    appendCounters(out, c.claimed);
    out += R"(,"accepted":)";
    if (c.accepted) {
      appendCounters(out, *c.accepted);
    } else {
      out += "null";
    }
    out += R"(,"enrollment_revision":)";
    out += std::to_string(c.enrollment_revision);
    out += R"(,"claimed_revision":)";
    out += std::to_string(c.claimed_revision);
    out += '}';
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

// Names become enumerators first, then the finished status goes through validateStatus, so a
// caller gets a status only when both the document and that check have passed.
Result<Status> parseStatus(std::string_view json) {
  auto s = KEL_TRY(strict_json::parse<StatusShape>(json, strict_json::Options{.depth_max = kStatusDepthMax}));
  Status out;
  out.version = s.version;
  auto outcome = named<Outcome>(s.outcome, kOutcomes);
  if (!outcome) return fail(Error::InvalidDocument);
  out.outcome = *outcome;
  if (s.reason) {
    auto reason = named<Reason>(*s.reason, kReasons);
    // An unknown reason fails the whole status; dropping it would make the status read as one
    // without a reason.
    if (!reason) return fail(Error::InvalidDocument);
    out.reason = *reason;
  }
  out.source = s.source;
  out.enrollment_revision = s.enrollment_revision;
  out.broker_epoch = s.broker_epoch;
  out.route_revision = s.route_revision;
  out.source_epoch = s.source_epoch;
  out.master_generation = s.master_generation;
  if (s.conflict) {
    Conflict c;
    c.claimed_source = s.conflict->claimed_source;
    auto purpose = named<Purpose>(s.conflict->purpose, kPurposes);
    if (!purpose) return fail(Error::InvalidDocument);
    c.purpose = *purpose;
    c.claimed = Counters{s.conflict->claimed.source_epoch, s.conflict->claimed.master_generation};
    // An unset `accepted` is carried over as unset and not as zero counters, so the two remain
    // distinct.
    if (s.conflict->accepted) {
      c.accepted = Counters{s.conflict->accepted->source_epoch, s.conflict->accepted->master_generation};
    }
    c.enrollment_revision = s.conflict->enrollment_revision;
    c.claimed_revision = s.conflict->claimed_revision;
    out.conflict = c;
  }
  KEL_TRY_VOID(validateStatus(out));
  return out;
}

std::string frame(std::string_view json) {
  std::string out(4, '\0');
  const auto n = static_cast<std::uint32_t>(json.size());
  // Most significant byte first: 300 bytes of JSON give 00 00 01 2c. The length counts the JSON
  // alone, without these four bytes.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(n >> (24 - 8 * i));
  out += json;
  return out;
}

// ---- the client ------------------------------------------------------------------

Socket& Socket::operator=(Socket&& o) noexcept {
  // Without the self-check, assigning a socket to itself would close the descriptor it is meant to
  // keep. release takes the descriptor away from `o`, so that one Socket alone owns it.
  if (this != &o) {
    close();
    fd_ = o.release();
  }
  return *this;
}

void Socket::close() {
  if (fd_ >= 0) ::close(fd_);
  // Forgetting the number makes a second close do nothing; the system may already have given the
  // same number to another file.
  fd_ = -1;
}

namespace {

std::uint32_t lengthOf(const char* p) {
  std::uint32_t n = 0;
  // Reverses the prefix written by frame: 00 00 01 2c gives 300. The cast matters where char is
  // signed, as a byte of 0x80 or more would otherwise be extended with ones and spoil the higher
  // bytes.
  for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<std::uint8_t>(p[i]);
  return n;
}

Result<std::string> requestFrame(const Request& request) {
  const std::string json = encodeRequest(request);
  // An oversized request fails here with the same error as in exchangeJson, and
  // PendingInspection::start meets it before it has opened a connection.
  if (json.size() > kRequestMax) return fail(Error::WriteFailed);
  return frame(json);
}

// Waits for `events` on a blocking socket until the monotonic deadline.
Result<void> waitFor(int fd, short events, std::int64_t deadline_ms) {
  for (;;) {
    // The time left is worked out again on each pass, so interruptions and waits cut short by the
    // cap do not move the deadline.
    const std::int64_t left = deadline_ms - io_ctx::systemClock().monotonicMs();
    if (left <= 0) return fail(Error::Timeout);
    pollfd p{fd, events, 0};
    auto r = poll::once(std::span<pollfd>(&p, 1), static_cast<int>(std::min(left, kTimeoutCapMs)));
    if (!r) {
      if (r.error() == Error::Interrupted) continue;
      return fail(r.error());
    }
    // A positive count can also mean an error or a hangup instead of the wanted event. That is
    // still success here, because the send or receive that follows reports the actual failure.
    if (*r > 0) return {};
  }
}

Result<void> sendAll(int fd, std::string_view bytes, std::int64_t deadline_ms) {
  while (!bytes.empty()) {
    KEL_TRY_VOID(waitFor(fd, POLLOUT, deadline_ms));
    // MSG_DONTWAIT is needed although waitFor has just reported room: a blocking send of more than
    // fits could wait past the deadline. MSG_NOSIGNAL turns a closed peer into an error return
    // instead of a SIGPIPE that could end the process.
    const ssize_t w = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w == 0) return fail(Error::TransportLost);
    if (w < 0) {
      // Going round leads back to waitFor, so these retries are bounded by the deadline and do not
      // spin.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return fail(errno_error::fromErrno(errno_error::Family::write, errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(w));
  }
  return {};
}

Result<void> receiveExactly(int fd, char* out, std::size_t n, std::int64_t deadline_ms) {
  std::size_t got = 0;
  while (got < n) {
    KEL_TRY_VOID(waitFor(fd, POLLIN, deadline_ms));
    // Asks for no more than the missing bytes, so whatever the peer sends after them stays in the
    // socket. openInspected depends on this, since it hands the same socket on after the reply.
    const ssize_t r = ::recv(fd, out + got, n - got, MSG_DONTWAIT);
    // A close before `n` bytes is a failure even when part of them has arrived; the partial data
    // is of no use to the callers.
    if (r == 0) return fail(Error::TransportLost);
    if (r < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return fail(errno_error::fromErrno(errno_error::Family::read, errno));
    }
    got += static_cast<std::size_t>(r);
  }
  return {};
}

}  // namespace

Result<Socket> dial(std::string_view home, std::int64_t timeout_ms) {
  const std::string path = KEL_TRY(home_agent_paths::route(home));
  // The broker binds its socket at the name itself and leaves anything
  // else there (a link among them) named in the daemon's log: no route
  // listens there, whatever a link at the name leads to.
  struct stat st {};
  // A failing lstat is not judged here: with a missing name, for example, the dial below runs and
  // gives its own error.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) return fail(Error::ConnectionRefused);
  // A negative timeout becomes 0 and one above the cap is shortened to it, so the deadline lies
  // between now and now plus kTimeoutCapMs.
  const std::int64_t deadline = io_ctx::systemClock().monotonicMs() + std::clamp<std::int64_t>(timeout_ms, 0, kTimeoutCapMs);
  auto stream = KEL_TRY(net_compat::dialUnixSocketTo(path, deadline));
  return Socket(stream.release());
}

Result<Socket> connect(std::string_view home, std::int64_t deadline_ms) {
  // Takes a point on the monotonic clock, while dial takes a duration, so the remainder is
  // converted here. The cap limits the connect alone; an exchange that follows may use the whole
  // deadline.
  const std::int64_t left = deadline_ms - io_ctx::systemClock().monotonicMs();
  if (left <= 0) return fail(Error::Timeout);
  return dial(home, std::min(left, kTimeoutCapMs));
}

// One request and one reply on a connected socket, both under the same deadline. After an error
// the stream may stand in the middle of a frame, so the socket should not be used for another
// exchange.
Result<std::string> exchangeJson(int fd, std::string_view request_json, std::int64_t deadline_ms) {
  if (request_json.size() > kRequestMax) return fail(Error::WriteFailed);
  KEL_TRY_VOID(sendAll(fd, frame(request_json), deadline_ms));
  std::array<char, kReplyFrameMax> in{};
  KEL_TRY_VOID(receiveExactly(fd, in.data(), 4, deadline_ms));
  const std::uint32_t n = lengthOf(in.data());
  // The length comes from the peer and the buffer is fixed, so it is checked before a byte of the
  // body is read. An empty reply is refused with the same error as one that is too long.
  if (n == 0 || n > kReplyMax) return fail(Error::MessageTooLarge);
  KEL_TRY_VOID(receiveExactly(fd, in.data() + 4, n, deadline_ms));
  return std::string(in.data() + 4, n);
}

Result<Status> exchange(int fd, const Request& request, std::int64_t deadline_ms) {
  return parseStatus(KEL_TRY(exchangeJson(fd, encodeRequest(request), deadline_ms)));
}

Result<Status> inspectService(std::string_view home, std::int64_t deadline_ms) {
  Socket s = KEL_TRY(connect(home, deadline_ms));
  return exchange(s.fd(), Request{}, deadline_ms);
}

// With an identity this asks about that shell's route, without one it sends the request as made by
// default. The request is framed before the dial, and nothing is sent yet: the first bytes leave
// in step.
Result<PendingInspection> PendingInspection::start(std::string_view home, const std::optional<Identity>& identity) {
  Request request;
  if (identity) {
    request.kind = Request::Kind::inspect;
    request.identity = *identity;
  }
  PendingInspection p;
  p.request_ = KEL_TRY(requestFrame(request));
  // A timeout of 0 puts the dial's deadline at the present moment, as the caller's poll loop is
  // not meant to wait for a connection here.
  p.socket_ = KEL_TRY(dial(home, 0));
  auto flags = KEL_TRY(posix_compat::getStatusFlags(p.socket_.fd()));
  // O_NONBLOCK is added to the flags already set; writing it alone would clear the others.
  KEL_TRY_VOID(posix_compat::setStatusFlags(p.socket_.fd(), flags | O_NONBLOCK));
  return p;
}

short PendingInspection::events() const {
  // Input is asked for even while the request is still being written, so an early reply or a close
  // is noticed. POLLOUT is dropped once the request is out, because an idle socket is nearly
  // always writable and would wake the loop without end.
  return static_cast<short>(written_ < request_.size() ? POLLIN | POLLOUT : POLLIN);
}

// Does at most one send and one receive for each call. An empty optional means poll again for
// events() and call once more; a status or an error ends the inspection. No deadline is kept here,
// so the caller has to bound the whole wait.
Result<std::optional<Status>> PendingInspection::step(short revents) {
  const int fd = socket_.fd();
  if (fd < 0) return fail(Error::TransportLost);
  if (written_ < request_.size() && (revents & POLLOUT)) {
    const ssize_t w = ::send(fd, request_.data() + written_, request_.size() - written_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return fail(errno_error::fromErrno(errno_error::Family::write, errno));
    }
    // A short write is normal: the rest goes out on a later call, starting at written_.
    if (w > 0) written_ += static_cast<std::size_t>(w);
  }
  if (revents & POLLIN) {
    const ssize_t r = ::recv(fd, reply_.data() + read_, reply_.size() - read_, MSG_DONTWAIT);
    if (r == 0) return fail(Error::TransportLost);
    if (r < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::optional<Status>{};
      return fail(errno_error::fromErrno(errno_error::Family::read, errno));
    }
    read_ += static_cast<std::size_t>(r);
    // The length prefix itself may arrive in pieces and cannot be decoded from fewer than four
    // bytes.
    if (read_ < 4) return std::optional<Status>{};
    const std::uint32_t n = lengthOf(reply_.data());
    if (n == 0 || n > kReplyMax) return fail(Error::MessageTooLarge);
    // One request has one reply, so bytes beyond its frame are an error. For a length of 20, 23
    // bytes in hand wait for more, 24 are a complete reply and 25 give InvalidFrame.
    if (read_ > n + 4u) return fail(Error::InvalidFrame);
    if (read_ < n + 4u) return std::optional<Status>{};
    return std::optional<Status>{KEL_TRY(parseStatus(std::string_view(reply_.data() + 4, n)))};
  }
  // Looked at after POLLIN, because a peer that answers and closes at once can raise both
  // together; the reply is then read before the hangup counts as a loss.
  if (revents & (POLLERR | POLLHUP | POLLNVAL)) return fail(Error::TransportLost);
  return std::optional<Status>{};
}

// An empty optional means there is no route to use: the inspection said so, or the open was not
// admitted. An error means that the exchange failed or that the route is no longer the inspected
// one, so callers should keep the two apart.
Result<std::optional<Socket>> openInspected(const Status& inspected, std::string_view home,
                                             const Identity& identity, std::int64_t deadline_ms) {
  switch (inspected.outcome) {
    case Outcome::not_applicable:
    case Outcome::unavailable: return std::optional<Socket>{};
    // Admission is the answer to an open, so an inspection that reports it is treated as invalid.
    case Outcome::admitted: return fail(Error::InvalidHomeRoute);
    case Outcome::ready: break;
  }
  // The open goes over a new connection, since `inspected` carries only the earlier answer and no
  // socket.
  Socket s = KEL_TRY(connect(home, deadline_ms));
  Request open;
  open.kind = Request::Kind::open;
  open.identity = identity;
  // The epoch and revision are sent back as inspected, which lets the broker tell whether the open
  // means its present route.
  open.broker_epoch = inspected.broker_epoch;
  open.route_revision = inspected.route_revision;
  const Status reply = KEL_TRY(exchange(s.fd(), open, deadline_ms));
  if (reply.outcome != Outcome::admitted) return std::optional<Socket>{};
  // Even an admitted open is refused when it is for another route. If the inspection reported
  // route revision 4 and the reply says 5, the result is HomeRouteChanged, and the caller has to
  // inspect again.
  if (reply.source != inspected.source || reply.enrollment_revision != inspected.enrollment_revision ||
      reply.broker_epoch != inspected.broker_epoch || reply.route_revision != inspected.route_revision) {
    return fail(Error::HomeRouteChanged);
  }
  // The socket becomes non-blocking only now that the exchange is done. Only the reply frame has
  // been taken from it, so data the peer sent afterwards is still there for the caller.
  auto flags = KEL_TRY(posix_compat::getStatusFlags(s.fd()));
  KEL_TRY_VOID(posix_compat::setStatusFlags(s.fd(), flags | O_NONBLOCK));
  return std::optional<Socket>{std::move(s)};
}

}  // namespace kel::home_agent_route
