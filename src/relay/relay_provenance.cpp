/*
 * Decides whether a relayed text gets markers, checks sender values and converts them to and from
 * compact JSON, and derives the delivery id that leads from a nonce to its record. Incoming JSON
 * text is bounded and parsed by parseSenderEnvelope, split by kind in parseSender and finally
 * judged by Sender::validate, which relies on validHost, validBacking and decodeLabels.
 * writeSenderEnvelope goes the other way without validating, so its caller must hold a valid
 * sender. Nothing here keeps state between calls.
 */
#include "relay/relay_provenance.h"

#include "base/hex.h"
#include "base/io_ctx.h"
#include "base/sha256.h"
#include "base/strict_json.h"

namespace kel::relay_provenance {

namespace {

// Indexed by the enum's value, both when a name is written and when unmarkedReasonFromName turns
// one back, so the order must follow UnmarkedReason. The eight entries match the mask 7 in
// unmarkedReasonName; a ninth would need a wider bound.
constexpr std::string_view kUnmarkedNames[] = {
    "legacy_request",   "human_answer",         "empty_body",          "command_prefix",
    "foreground_other", "foreground_unsampled", "not_bracketed_paste", "marker_overflow",
};
// Same scheme for UnknownSenderReason: four entries for the mask 3, and parseSender casts the
// index it finds back to the enum.
constexpr std::string_view kUnknownNames[] = {"legacy_sender", "sender_lookup_failed", "labels_unavailable",
                                              "host_unavailable"};

// Mixed into every delivery id, so an id never equals a digest of the bare
// nonce; the prompt hook derives ids with the same string.
constexpr std::string_view kDeliveryDomain = "kel-relay-id-v1";
static_assert(kDeliveryDomain.size() == 15);

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool validLabelKey(std::string_view k) {
  if (k.empty() || k.size() > 64) return false;
  for (char c : k)
    if (!isAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

// An empty value passes, so "k=" is a valid pair. The range is printable ASCII without the space.
// A comma lies inside it but cannot arrive from decodeLabels, which splits at commas first.
bool validLabelValue(std::string_view v) {
  if (v.size() > 256) return false;
  for (char c : v) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7E) return false;
  }
  return true;
}

// Gives null both for an absent member and for one that is not a string, so the parsers need only
// one test.
const strict_json::Value* stringMember(const strict_json::Value& obj, std::string_view name) {
  const auto* v = obj.find(name);
  return v && v->kind == strict_json::Value::Kind::String ? v : nullptr;
}

}  // namespace

std::string_view markPolicyName(MarkPolicy p) { return p == MarkPolicy::auto_ ? "auto" : "never"; }

std::string_view unmarkedReasonName(UnmarkedReason r) { return kUnmarkedNames[static_cast<std::size_t>(r) & 7]; }

std::optional<UnmarkedReason> unmarkedReasonFromName(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kUnmarkedNames); ++i)
    if (kUnmarkedNames[i] == name) return static_cast<UnmarkedReason>(i);
  return std::nullopt;
}

std::string_view unknownSenderReasonName(UnknownSenderReason r) {
  return kUnknownNames[static_cast<std::size_t>(r) & 3];
}

// The first rule that applies names the reason, so the order matters: a legacy request is settled
// before its policy is read, and an empty body before body.front() is called. Body "/help" with
// foreground "claude" ends as command_prefix, not as marked.
MarkOutcome MarkGate::decide() const {
  auto unmarked = [](UnmarkedReason r) {
    MarkOutcome o;
    o.reason = r;
    return o;
  };
  if (legacy) return unmarked(UnmarkedReason::legacy_request);
  if (policy == MarkPolicy::never || screen_bound) return unmarked(UnmarkedReason::human_answer);
  if (body.empty()) return unmarked(UnmarkedReason::empty_body);
  if (body.front() == '/') return unmarked(UnmarkedReason::command_prefix);
  if (!foreground) return unmarked(UnmarkedReason::foreground_unsampled);
  MarkOutcome o;
  if (*foreground == "claude") {
    o.marked = true;
    o.foreground = Foreground::claude;
  } else if (*foreground == "codex") {
    o.marked = true;
    o.foreground = Foreground::codex;
  } else {
    o.reason = UnmarkedReason::foreground_other;
  }
  return o;
}

bool validHost(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  for (char c : host)
    if (!isAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

// The form is "s", digits, ".g", digits. For "s12.g3" split is 3, positions 3 and 4 are skipped
// and the rest must be digits. The split tests refuse a missing number: "s.g3" has split 1, and in
// "s12.g" nothing follows the ".g".
bool validBacking(std::string_view b) {
  if (b.size() < 4 || b.size() > 64 || b[0] != 's') return false;
  auto split = b.find(".g", 1);
  if (split == std::string_view::npos || split == 1 || split + 2 == b.size()) return false;
  for (std::size_t i = 1; i < b.size(); ++i) {
    if (i == split || i == split + 1) continue;
    if (!isDigit(b[i])) return false;
  }
  return true;
}

Result<std::vector<std::pair<std::string_view, std::string_view>>> decodeLabels(std::string_view text) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  if (text.empty()) return out;
  std::size_t at = 0;
  while (true) {
    auto comma = text.find(',', at);
    std::string_view piece = text.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
    // Tested before the piece is parsed, so a 33rd piece gives TooManyLabels even when it is
    // malformed too.
    if (out.size() == 32) return std::unexpected(Error::TooManyLabels);
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) return std::unexpected(Error::MalformedWire);
    // The first '=' divides the pair, so "a=b=c" is key "a" with value "b=c".
    std::string_view key = piece.substr(0, eq), value = piece.substr(eq + 1);
    if (!validLabelKey(key) || !validLabelValue(value)) return std::unexpected(Error::MalformedWire);
    // Strict order also refuses duplicate keys and leaves one wire form for a given set of labels.
    // Keys compare by bytes, so "a10" comes before "a2".
    if (!out.empty() && !(out.back().first < key)) return std::unexpected(Error::MalformedWire);
    out.emplace_back(key, value);
    if (comma == std::string_view::npos) break;
    // After a trailing comma this equals text.size(); the next piece is then empty, has no '=' and
    // ends in MalformedWire.
    at = comma + 1;
  }
  return out;
}

namespace {

// The address a forwarded send came from: a host name or an IP address.
bool validHop(std::string_view hop) {
  if (hop.empty() || hop.size() > 255) return false;
  for (char c : hop)
    if (!isAlnum(c) && c != '.' && c != '_' && c != '-' && c != ':') return false;
  return true;
}

}  // namespace

Result<void> Sender::validate() const {
  // The JSON form has room for a hop only inside the forwarded object, so a hop on any other
  // sender would be lost when written.
  if (hop && (!forwarded || !validHop(*hop))) return std::unexpected(Error::InvalidSender);
  switch (kind) {
    case Kind::shell:
      if (!validHost(host) || !validBacking(backing) || !decodeLabels(labels))
        return std::unexpected(Error::InvalidSender);
      return {};
    case Kind::outside:
      if (!validHost(host)) return std::unexpected(Error::InvalidSender);
      return {};
    case Kind::unknown:
      return {};
  }
  // Reached only when kind holds a value outside the enum.
  return std::unexpected(Error::InvalidSender);
}

void writeJsonString(std::string& out, std::string_view bytes, Escaping escaping) {
  strict_json::writeString(out, bytes,
                           escaping == Escaping::context ? strict_json::string_policy::kMarkup
                                                         : strict_json::string_policy::kNoDel);
}

void writeSenderEnvelope(std::string& out, const Sender& s) {
  if (s.forwarded) {
    out += R"({"kind":"forwarded","verified":false)";
    if (s.hop) {
      out += R"(,"hop":)";
      writeJsonString(out, *s.hop);
    }
    out += R"(,"claimed":)";
    // The copy drops the forwarded flag and the hop, so the recursive call takes the switch below
    // and the nesting ends after one level.
    Sender claim = s;
    claim.forwarded = false;
    claim.hop.reset();
    writeSenderEnvelope(out, claim);
    out += "}";
    return;
  }
  switch (s.kind) {
    case Sender::Kind::shell:
      out += R"({"kind":"shell","host":)";
      writeJsonString(out, s.host);
      out += R"(,"backing":)";
      writeJsonString(out, s.backing);
      out += R"(,"labels":)";
      writeJsonString(out, s.labels);
      out += "}";
      return;
    case Sender::Kind::outside:
      out += R"({"kind":"outside","host":)";
      writeJsonString(out, s.host);
      out += "}";
      return;
    case Sender::Kind::unknown:
      out += R"({"kind":"unknown","reason":")";
      out += unknownSenderReasonName(s.reason);
      out += "\"}";
      return;
  }
}

// Each kind demands its named members and an exact member count, so an extra member is refused
// rather than ignored.
Result<Sender> parseSender(const strict_json::Value& v) {
  const auto bad = std::unexpected(Error::InvalidRecord);
  if (v.kind != strict_json::Value::Kind::Object) return bad;
  const auto* kind = stringMember(v, "kind");
  if (!kind) return bad;
  Sender s;
  if (kind->text == "forwarded") {
    // Only ever unverified, and a claim is never itself forwarded.
    const auto* verified = v.find("verified");
    const auto* claimed = v.find("claimed");
    const auto* hop = v.find("hop");
    // The expected count is 4 with a hop and 3 without. A "verified" of true is refused, so a
    // forwarded sender cannot present itself as checked.
    if (!verified || verified->kind != strict_json::Value::Kind::Bool || verified->boolean || !claimed ||
        v.count != (hop ? 4u : 3u)) {
      return bad;
    }
    if (hop && hop->kind != strict_json::Value::Kind::String) return bad;
    // Refusing a forwarded claim here keeps the recursion below to a single step.
    if (const auto* inner = stringMember(*claimed, "kind"); !inner || inner->text == "forwarded") return bad;
    s = KEL_TRY(parseSender(*claimed));
    s.forwarded = true;
    if (hop) s.hop = std::string(hop->text);
    // The claim was validated inside the recursive call; this second pass is what checks the hop,
    // which is set only now.
    if (!s.validate()) return bad;
    return s;
  }
  if (kind->text == "shell") {
    const auto *host = stringMember(v, "host"), *backing = stringMember(v, "backing"),
               *labels = stringMember(v, "labels");
    if (v.count != 4 || !host || !backing || !labels) return bad;
    s.kind = Sender::Kind::shell;
    s.host = host->text;
    s.backing = backing->text;
    s.labels = labels->text;
  } else if (kind->text == "outside") {
    const auto* host = stringMember(v, "host");
    if (v.count != 2 || !host) return bad;
    s.kind = Sender::Kind::outside;
    s.host = host->text;
  } else if (kind->text == "unknown") {
    const auto* reason = stringMember(v, "reason");
    if (v.count != 2 || !reason) return bad;
    s.kind = Sender::Kind::unknown;
    bool found = false;
    for (std::size_t i = 0; i < std::size(kUnknownNames); ++i) {
      if (kUnknownNames[i] == reason->text) {
        s.reason = static_cast<UnknownSenderReason>(i);
        found = true;
      }
    }
    if (!found) return bad;
  } else {
    return bad;
  }
  if (!s.validate()) return bad;
  return s;
}

Result<Sender> parseSenderEnvelope(std::string_view text) {
  if (text.empty() || text.size() > kEnvelopeMax) return std::unexpected(Error::InvalidSender);
  // A sender is two levels deep at most; anything deeper is refused before
  // the parser sees it.
  if (!strict_json::bounded(text, 4)) return std::unexpected(Error::InvalidSender);
  auto tree = strict_json::parseTree(text);
  // Running out of memory stays distinct from bad input, so a caller does not blame the sender for
  // it.
  if (!tree) return std::unexpected(tree.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::InvalidSender);
  auto s = parseSender(tree->root());
  // parseSender reports InvalidRecord, which suits a delivery record; for a lone envelope it
  // becomes InvalidSender.
  if (!s) return std::unexpected(Error::InvalidSender);
  return s;
}

Nonce drawNonce() {
  Nonce n{};
  io_ctx::randomBytes(n.data(), n.size());
  return n;
}

// The id is half of the 32-byte digest. It can be recomputed from the nonce in a marker, while the
// nonce cannot practically be recovered from the id.
DeliveryId deliveryId(const Nonce& nonce) {
  sha256::Hasher h;
  h.update(kDeliveryDomain.data(), kDeliveryDomain.size());
  h.update(nonce.data(), nonce.size());
  auto d = h.finish();
  DeliveryId id{};
  std::copy_n(d.begin(), id.size(), id.begin());
  return id;
}

std::string hex(const std::array<std::uint8_t, 16>& bytes) {
  std::string out(32, '0');
  // Byte i fills characters 2*i and 2*i+1. The hex before "::" still names the namespace, since
  // that lookup ignores functions such as this one.
  for (std::size_t i = 0; i < bytes.size(); ++i) hex::writeByte(bytes[i], out.data() + 2 * i);
  return out;
}

std::optional<std::array<std::uint8_t, 16>> parseLowerHex(std::string_view text) {
  std::array<std::uint8_t, 16> out{};
  // The length test comes first, so decode is not run on text that stands for more than the 16
  // bytes of out.
  if (text.size() != 32 || !hex::decode(text, out.data(), true)) return std::nullopt;
  return out;
}

}  // namespace kel::relay_provenance
