// The delivery record and its strict decoder (declared in
// relay/relay_provenance.h).
#include <charconv>

#include "base/hex.h"
#include "relay/relay_provenance.h"

namespace kel::relay_provenance {
namespace {

using strict_json::Value;

// encode writes this and decode demands it exactly, so records already stored become unreadable
// once it changes.
constexpr std::string_view kSchema = "kel.relay.v1";
// The index is the BurnReason value: burnReasonName looks names up by it and decode casts it back.
// The order must follow the enum, and a fifth name would also need a wider mask in burnReasonName.
constexpr std::string_view kBurnNames[] = {"content_changed", "marker_malformed", "markers_overlap",
                                           "generation_mismatch"};
// The largest accepted time whose expiry still fits in 64 bits.
constexpr std::int64_t kAcceptedMax = INT64_MAX - kRecordLifetimeMs;

const auto kBad = std::unexpected(Error::InvalidRecord);

void writeSha(std::string& out, const sha256::Digest& d) {
  const auto h = sha256::hex(d);
  out += '"';
  out.append(h.data(), h.size());
  out += '"';
}

void writeDigest(std::string& out, const Digest& d) {
  out += R"({"len":)";
  out += std::to_string(d.len);
  out += R"(,"sha256":)";
  writeSha(out, d.sha256);
  out += '}';
}

// Callers ask for an exact member count and then for each expected name, which together rule out
// unknown and repeated members. A null v gives false, so the result of a find can be passed
// straight in.
bool isObject(const Value* v, std::size_t members) {
  return v && v->kind == Value::Kind::Object && v->count == members;
}

const Value* str(const Value& obj, std::string_view name) {
  const Value* v = obj.find(name);
  return v && v->kind == Value::Kind::String ? v : nullptr;
}

// Both bounds are inclusive. The conversion must use up the whole text, so 1.5 and 1e3, which stop
// at the dot and the e, are refused, as is a number too large for 64 bits.
std::optional<std::int64_t> intField(const Value& obj, std::string_view name, std::int64_t lo, std::int64_t hi) {
  const Value* v = obj.find(name);
  if (!v || v->kind != Value::Kind::Number) return std::nullopt;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(v->text.data(), v->text.data() + v->text.size(), n);
  if (ec != std::errc{} || end != v->text.data() + v->text.size() || n < lo || n > hi) return std::nullopt;
  return n;
}

std::optional<sha256::Digest> shaField(const Value& obj, std::string_view name) {
  const Value* v = str(obj, name);
  // The length is settled before decoding because the digest written into has room for exactly 32
  // bytes.
  if (!v || v->text.size() != 64) return std::nullopt;
  sha256::Digest d{};
  if (!hex::decode(v->text, d.data(), true)) return std::nullopt;
  return d;
}

std::optional<Digest> parseDigest(const Value* v) {
  if (!isObject(v, 2)) return std::nullopt;
  auto len = intField(*v, "len", 0, UINT32_MAX);
  auto sha = shaField(*v, "sha256");
  if (!len || !sha) return std::nullopt;
  return Digest{static_cast<std::uint32_t>(*len), *sha};
}

// The second member must fit the state: with two members allowed, "marked" needs "foreground" and
// "unmarked" needs "reason", and neither can carry the other's as well.
std::optional<MarkOutcome> parseMark(const Value* v) {
  if (!isObject(v, 2)) return std::nullopt;
  const Value* state = str(*v, "state");
  if (!state) return std::nullopt;
  if (state->text == "marked") {
    const Value* fg = str(*v, "foreground");
    if (!fg) return std::nullopt;
    if (fg->text == "claude") return MarkOutcome::markedFor(Foreground::claude);
    if (fg->text == "codex") return MarkOutcome::markedFor(Foreground::codex);
    return std::nullopt;
  }
  if (state->text == "unmarked") {
    const Value* reason = str(*v, "reason");
    if (!reason) return std::nullopt;
    auto r = unmarkedReasonFromName(reason->text);
    if (!r) return std::nullopt;
    return MarkOutcome::unmarkedFor(*r);
  }
  return std::nullopt;
}

}  // namespace

std::string_view foregroundName(Foreground f) { return f == Foreground::codex ? "codex" : "claude"; }

// The mask keeps the index inside the four names whatever value the enum holds.
std::string_view burnReasonName(BurnReason r) { return kBurnNames[static_cast<std::size_t>(r) & 3]; }

// The lifetime includes its first millisecond and excludes its last bound: a record accepted at
// 1000 is eligible at 1000 and no longer at 1000 + kRecordLifetimeMs. A clock that reads earlier
// than the acceptance makes it ineligible too.
bool Record::eligibleAt(std::int64_t now) const {
  return mark.marked && !consumed && accepted_at_utc_ms <= now && now < expiresAtMs();
}

// Returns a changed copy; this record stays unconsumed.
Record Record::consumedAs(Consumed outcome) const {
  Record r = *this;
  r.consumed = outcome;
  return r;
}

// Writes all sixteen members that decode requires, using null where a value is absent. It does not
// check how the fields fit together, so the caller must hold to the rules decode enforces or the
// text cannot be read back.
std::string Record::encode() const {
  std::string out;
  out.reserve(768);
  out += R"({"schema":")";
  out += kSchema;
  out += R"(","delivery_id":")";
  out += hex(delivery_id);
  out += R"(","target_backing":)";
  writeJsonString(out, target_backing);
  if (!consumed) {
    out += R"(,"state":"accepted","consumed_outcome":null)";
  } else if (consumed->matched) {
    out += R"(,"state":"consumed","consumed_outcome":{"kind":"matched"})";
  } else {
    out += R"(,"state":"consumed","consumed_outcome":{"kind":"burned","reason":")";
    out += burnReasonName(consumed->reason);
    out += "\"}";
  }
  out += R"(,"sender":)";
  writeSenderEnvelope(out, sender);
  out += R"(,"accepted_at_utc_ms":)";
  out += std::to_string(accepted_at_utc_ms);
  out += R"(,"expires_at_utc_ms":)";
  // The expiry is derived from the acceptance time, not kept as a field; decode demands the same
  // sum.
  out += std::to_string(expiresAtMs());
  out += R"(,"body_len_bytes":)";
  out += std::to_string(body.len);
  out += R"(,"body_sha256":)";
  writeSha(out, body.sha256);
  if (mark.marked) {
    out += R"(,"mark":{"state":"marked","foreground":")";
    out += foregroundName(mark.foreground);
  } else {
    out += R"(,"mark":{"state":"unmarked","reason":")";
    out += unmarkedReasonName(mark.reason);
  }
  // Closes the string and object that either branch above left open.
  out += "\"}";
  out += R"(,"presentations":)";
  if (presentations) {
    out += R"({"exact_v1":)";
    writeDigest(out, presentations->exact_v1);
    out += R"(,"claude_v1":)";
    writeDigest(out, presentations->claude_v1);
    out += '}';
  } else {
    out += "null";
  }
  out += submit ? R"(,"submit":true)" : R"(,"submit":false)";
  out += framing == Framing::fenced ? R"(,"framing":"fenced")" : R"(,"framing":"unframed")";
  out += R"(,"approval":{"kind":"none"},"attestation":null})";
  return out;
}

// Checks the text as a whole, then its members, then how they agree with one another. A record
// that breaks one rule is refused outright, never repaired or returned in part.
Result<Record> Record::decode(std::string_view text) {
  if (text.size() > kRecordMax || !strict_json::bounded(text, 5)) return kBad;
  auto tree = strict_json::parseTree(text);
  // Running out of memory says nothing about the record, so it is kept apart from a bad one.
  if (!tree) return std::unexpected(tree.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::InvalidRecord);
  const Value& v = tree->root();
  constexpr std::string_view kKeys[] = {"schema",         "delivery_id",        "target_backing",
                                        "state",          "consumed_outcome",   "sender",
                                        "accepted_at_utc_ms", "expires_at_utc_ms", "body_len_bytes",
                                        "body_sha256",    "mark",               "presentations",
                                        "submit",         "framing",            "approval",
                                        "attestation"};
  // Sixteen members and sixteen distinct names found mean nothing is extra. The lookups below rely
  // on this when they use the result of find without a null test.
  if (v.kind != Value::Kind::Object || v.count != std::size(kKeys)) return kBad;
  for (auto k : kKeys)
    if (!v.find(k)) return kBad;

  Record r;
  const Value* schema = str(v, "schema");
  if (!schema || schema->text != kSchema) return kBad;
  const Value* id = str(v, "delivery_id");
  auto parsed_id = id ? parseLowerHex(id->text) : std::nullopt;
  if (!parsed_id) return kBad;
  r.delivery_id = *parsed_id;
  const Value* target = str(v, "target_backing");
  if (!target || !validBacking(target->text)) return kBad;
  r.target_backing = std::string(target->text);

  auto accepted = intField(v, "accepted_at_utc_ms", 0, kAcceptedMax);
  auto expires = intField(v, "expires_at_utc_ms", 0, kAcceptedMax);
  // Since accepted is at most kAcceptedMax, this addition cannot overflow.
  if (!accepted || !expires || *expires != *accepted + kRecordLifetimeMs) return kBad;
  r.accepted_at_utc_ms = *accepted;

  auto body_len = intField(v, "body_len_bytes", 0, static_cast<std::int64_t>(kBodyMax));
  auto body_sha = shaField(v, "body_sha256");
  if (!body_len || !body_sha) return kBad;
  r.body = Digest{static_cast<std::uint32_t>(*body_len), *body_sha};

  const Value* submit = v.find("submit");
  if (submit->kind != Value::Kind::Bool) return kBad;
  r.submit = submit->boolean;
  // A record must deliver something: an empty body is accepted only together with a submit.
  if (r.body.len == 0 && !r.submit) return kBad;
  // The submit takes one byte of the allowance, so a body of exactly kBodyMax passes only without
  // it.
  if (r.body.len + (r.submit ? 1u : 0u) > kBodyMax) return kBad;

  const Value* framing = str(v, "framing");
  if (!framing) return kBad;
  if (framing->text == "fenced") {
    r.framing = Framing::fenced;
  } else if (framing->text == "unframed") {
    r.framing = Framing::unframed;
  } else {
    return kBad;
  }
  // With no body there is nothing to put between markers, so only "unframed" fits.
  if (r.body.len == 0 && r.framing == Framing::fenced) return kBad;

  const Value* approval = v.find("approval");
  const Value* approval_kind = isObject(approval, 1) ? str(*approval, "kind") : nullptr;
  if (!approval_kind || approval_kind->text != "none") return kBad;
  if (v.find("attestation")->kind != Value::Kind::Null) return kBad;

  auto mark = parseMark(v.find("mark"));
  if (!mark) return kBad;
  r.mark = *mark;

  const Value* pres = v.find("presentations");
  if (pres->kind != Value::Kind::Null) {
    if (!isObject(pres, 2)) return kBad;
    auto exact = parseDigest(pres->find("exact_v1"));
    auto claude = parseDigest(pres->find("claude_v1"));
    if (!exact || !claude) return kBad;
    // Held in 64 bits so that doubling e cannot wrap.
    const std::uint64_t b = r.body.len, e = exact->len, c = claude->len;
    // Line ending conversion at most halves a body, and each tab adds three bytes to claude_v1
    // alone. A body of 5 with lengths 4 and 7 passes: 4 <= 5 <= 8 and 7 - 4 = 3. Lengths 4 and 6
    // fail, as 2 is no multiple of 3. Testing c < e first keeps the subtraction from wrapping.
    if (e > b || b > 2 * e || c < e || (c - e) % 3 != 0) return kBad;
    r.presentations = Presentations{*exact, *claude};
  }
  // Presentations are there exactly when the mark is "marked"; either without the other is
  // refused.
  if (r.presentations.has_value() != r.mark.marked) return kBad;
  if (r.mark.marked && (r.body.len == 0 || r.framing == Framing::unframed)) return kBad;

  const Value* state = str(v, "state");
  const Value* outcome = v.find("consumed_outcome");
  if (!state) return kBad;
  if (state->text == "accepted") {
    if (outcome->kind != Value::Kind::Null) return kBad;
  } else if (state->text == "consumed") {
    // Only a marked record can be consumed, which is why the mark is decoded before the state.
    if (!r.mark.marked || outcome->kind != Value::Kind::Object) return kBad;
    const Value* kind = str(*outcome, "kind");
    if (!kind) return kBad;
    // The count is part of the match: a "matched" outcome that also gives a reason is refused, as
    // is "burned" without one.
    if (kind->text == "matched" && outcome->count == 1) {
      r.consumed = Consumed{};
    } else if (kind->text == "burned" && outcome->count == 2) {
      const Value* reason = str(*outcome, "reason");
      if (!reason) return kBad;
      bool found = false;
      for (std::size_t i = 0; i < std::size(kBurnNames); ++i) {
        if (kBurnNames[i] == reason->text) {
          r.consumed = Consumed::burned(static_cast<BurnReason>(i));
          found = true;
        }
      }
      if (!found) return kBad;
    } else {
      return kBad;
    }
  } else {
    return kBad;
  }

  auto sender = parseSender(*v.find("sender"));
  if (!sender) return kBad;
  r.sender = std::move(*sender);
  return r;
}

}  // namespace kel::relay_provenance
