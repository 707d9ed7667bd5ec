/*
 * Serves the capability routes of the push gateway and sends intents to the holders of
 * capabilities. A client fetches a challenge, has a possession value pushed to its device, then
 * posts both with a platform proof to mint, which seals one capability per profile. Later an
 * intent carries those capabilities to dispatchCapabilities, which opens each one and sends to the
 * target inside it. Challenges are recognised by their MAC and capabilities by opening them with
 * the key ring, so what the requests share is the Capabilities object with its configuration, rate
 * limits, slots and random source. Wall time dates what is issued, while monotonic time drives the
 * rate limits.
 */
#include "push/push_mint.h"

#include <cstring>

#include "base/log.h"
#include "base/observability.h"
#include "base/sha256.h"
#include "base/strict_json.h"
#include "push/push_possession.h"
#include "simd/base64.h"

namespace kel::push_mint {
namespace {

constexpr auto log = kel::log::scoped("push_mint");
constexpr auto server_log = kel::log::scoped("push_server");

using push_server::Response;
using strict_json::Value;
using K = Value::Kind;
namespace cap = push_capability;

// Base64url without padding: 16 bytes become 22 characters and 32 bytes become 43. checkChallenge
// and refOf rely on these lengths.
std::string url(std::span<const std::uint8_t> b) { return simd::base64::encode(b, simd::base64::Alphabet::url, false); }

Response err(std::uint16_t status, std::string_view word, std::optional<std::uint32_t> retry = std::nullopt) {
  Response r = push_server::ownedError(status, word);
  r.retry_after_s = retry;
  return r;
}

// Turns a refused admission decision into the response to return at once. Nothing is returned when
// the decision allows, so callers read it as "stop here if set".
std::optional<Response> denied(const push_admission::Decision& d, std::uint16_t status, std::string_view word) {
  if (d.allowed) return std::nullopt;
  return err(status, word, d.retry_after_s);
}

push_admission::Key prefixKey(const Capabilities& caps, const push_server::Request& req,
                              push_admission::Class cls) {
  // The limit is keyed by the prefix of the client address, so clients with the same prefix id
  // share one allowance per class. forwarded_for is resolved against the configured trusted
  // proxies.
  auto client = push_admission::clientAddress(req.peer, req.forwarded_for, caps.config().trusted_proxies);
  return {cls, push_admission::prefixId(client)};
}

// The members an object may hold; true when every member is one of them.
bool onlyMembers(const Value& obj, std::initializer_list<std::string_view> names) {
  // Checks for unknown names only: an empty object passes, so callers still have to look up the
  // members they require.
  for (std::size_t i = 0; i < obj.count; ++i) {
    bool known = false;
    for (auto n : names) known |= obj.members[i].name == n;
    if (!known) return false;
  }
  return true;
}

// Null both for an absent member and for one of another kind; callers refuse the two alike.
const Value* stringMember(const Value& obj, std::string_view name) {
  const Value* v = obj.find(name);
  return v && v->kind == K::String ? v : nullptr;
}

// A string, a null (present without text) or absent.
struct Optional {
  // False only when the member holds something other than a string or null.
  bool ok = true;
  std::optional<std::string> text;
  // Set for null too. parseProof needs this to tell a member sent as null from one that was not
  // sent.
  bool present = false;
};
Optional optionalString(const Value& obj, std::string_view name) {
  Optional o;
  const Value* v = obj.find(name);
  if (!v) return o;
  o.present = true;
  if (v->kind == K::Null) return o;
  if (v->kind != K::String) {
    o.ok = false;
    return o;
  }
  o.text = std::string(v->text);
  return o;
}

bool unsignedMember(const Value& obj, std::string_view name, std::uint64_t& out) {
  const Value* v = obj.find(name);
  return v && v->kind == K::Number && strict_json::detail::integerFrom(v->text, out);
}

// Has three outcomes: a tree, an empty optional for a body the client got wrong, and an error for
// OutOfMemory alone. Callers answer 400 to the empty optional and pass the error up, so running
// out of memory is not blamed on the client.
Result<std::optional<strict_json::Tree>> strictTree(std::string_view body) {
  // Both checks run over the raw text before a tree is built from it.
  if (!strict_json::bounded(body, 16) || !strict_json::validUtf8(body)) return std::optional<strict_json::Tree>{};
  auto tree = strict_json::parseTree(body);
  if (!tree) {
    if (tree.error() == Error::OutOfMemory) return fail(Error::OutOfMemory);
    return std::optional<strict_json::Tree>{};
  }
  return std::optional<strict_json::Tree>(std::move(*tree));
}

// Accepts 1 to 503 characters. The alphabet has no newline, so a token cannot shift the line
// boundaries that requestHash puts between its fields.
bool tokenChars(std::string_view t) {
  if (t.empty() || t.size() > 503) return false;
  for (char c : t) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

struct Challenge {
  // Wall-clock second at which the challenge was issued, taken from its signed text.
  std::int64_t t = 0;
};

// "expired" is reported only after the MAC has matched; a forged or damaged challenge is "invalid"
// whatever time it names.
enum class ChallengeCheck { ok, invalid, expired };

// Takes a challenge apart as <seconds>.<22-character nonce>.<43-character MAC> and fills `out`
// only on ok. The MAC is verified before the time is interpreted. Attestations get a longer
// lifetime than the other proofs.
ChallengeCheck checkChallenge(const Capabilities& caps, std::string_view text, bool attest, std::int64_t now_s,
                              Challenge& out) {
  // The MAC covers everything before the last dot, including the dot between seconds and nonce, so
  // the text is split from the right first.
  auto last = text.rfind('.');
  if (last == std::string_view::npos) return ChallengeCheck::invalid;
  std::string_view signed_part = text.substr(0, last), mac = text.substr(last + 1);
  auto first = signed_part.find('.');
  // 19 digits is the longest a signed 64-bit number can be.
  if (first == std::string_view::npos || first < 1 || first > 19) return ChallengeCheck::invalid;
  std::string_view digits = signed_part.substr(0, first), middle = signed_part.substr(first + 1);
  if (middle.size() != 22 || mac.size() != 43) return ChallengeCheck::invalid;
  const auto& ring = caps.config().ring;
  // Challenges issued before a key rotation stay valid while their key is in the retiring list.
  // Every key is tried without stopping at a match, and the comparison is constant-time, so timing
  // does not show which key fitted.
  bool match = cap::constantTimeEqual(challengeMac(ring.active, signed_part), mac);
  for (const auto& k : ring.retiring) match |= cap::constantTimeEqual(challengeMac(k, signed_part), mac);
  if (!match) return ChallengeCheck::invalid;
  std::int64_t t = 0;
  // Digits only, which rules out a sign. A 19-digit value can still exceed the 64-bit range, and
  // the conversion below refuses that.
  for (char c : digits) {
    if (c < '0' || c > '9') return ChallengeCheck::invalid;
  }
  if (!strict_json::detail::integerFrom(digits, t)) return ChallengeCheck::invalid;
  std::int64_t lifetime = attest ? 259'200 : 300;
  // 259,200 seconds is three days, 300 is five minutes. With the short lifetime and t = 1000,
  // second 1300 still passes and 1301 is expired. A challenge may lie 60 seconds ahead, which
  // absorbs clock differences between instances; beyond that it also counts as expired.
  if (now_s - t > lifetime || t - now_s > 60) return ChallengeCheck::expired;
  out.t = t;
  return ChallengeCheck::ok;
}

// Logs each charge that was allowed, but a refusal only when ran_dry is set, so the other refusals
// leave no line of their own.
void logDecode(const push_admission::DecodeCharge& c) {
  auto pool = push_admission::poolName(c.pool);
  if (c.decision.allowed) {
    log.info("decode charged pool={} charged_total={} refused_total={}", pool, c.charged_total, c.refused_total);
  } else if (c.ran_dry) {
    log.info("decode pool empty pool={} charged_total={} refused_total={} retry_after_s={}", pool, c.charged_total,
             c.refused_total, c.decision.retry_after_s);
  }
}

// The reason goes to the log only. The client gets the same 400 word for each of them.
Response refused(std::string_view reason) {
  log.info("mint refused reason={}", reason);
  return err(400, "request_invalid");
}

// ---- challenge ----

Response challenge(Capabilities& caps, const push_server::Request& req) {
  // The rate limit comes before any randomness is drawn or a MAC computed.
  std::int64_t mono = caps.clock().monotonicMs();
  if (auto d = denied(caps.state().take(prefixKey(caps, req, push_admission::Class::prefix_mint), mono), 429,
                      "rate_limited")) {
    return *d;
  }
  std::uint8_t nonce[16];
  caps.randomBytes(nonce);
  std::int64_t now_ms = caps.clock().wallMs();
  // Rounds down for negative times as well, where plain division rounds toward zero: -1500 ms
  // gives -1 - 1 = -2, and -1000 ms gives -1.
  std::int64_t t = now_ms / 1000 - (now_ms % 1000 < 0 ? 1 : 0);
  std::string signed_part = std::to_string(t) + "." + url(nonce);
  Response r;
  // Issued under the active key only, and not stored: the MAC is what lets checkChallenge
  // recognise it later. Digits, dots and base64url need no JSON escaping.
  r.body = "{\"challenge\":\"" + signed_part + "." + challengeMac(caps.config().ring.active, signed_part) + "\"}";
  return r;
}

// ---- keys ----

Response keys(const Capabilities& caps, const push_server::Config& cfg) {
  const auto& c = caps.config();
  // The active name comes first, then the retiring ones, so the list is not empty even without
  // retiring keys. Names are inserted unescaped and therefore must not contain quotes or
  // backslashes.
  auto names = [](const cap::Key& active, const std::vector<cap::Key>& retiring) {
    std::string s = "[\"" + std::string(active.name.view()) + "\"";
    for (const auto& k : retiring) s += ",\"" + std::string(k.name.view()) + "\"";
    return s + "]";
  };
  std::string revoked = "[";
  // Built apart from `names` because this list has no active entry and may be empty, giving [].
  for (std::size_t i = 0; i < c.ring.kc_revoked.size(); ++i) {
    revoked += (i ? ",\"" : "\"") + std::string(c.ring.kc_revoked[i].view()) + "\"";
  }
  revoked += "]";
  Response r;
  // legacy_tokens tells clients whether the gateway has a bearer configured.
  r.body = "{\"active\":\"" + std::string(c.ring.active.name.view()) + "\",\"accepted\":" +
           names(c.ring.active, c.ring.retiring) + ",\"kc_active\":\"" + std::string(c.key_certs.active.name.view()) +
           "\",\"kc_accepted\":" + names(c.key_certs.active, c.key_certs.retiring) + ",\"kc_revoked\":" + revoked +
           ",\"legacy_tokens\":" + (cfg.bearer.empty() ? "false" : "true") + "}";
  return r;
}

// ---- possession ----

Result<Response> possession(Capabilities& caps, const push_server::Config& cfg,
                            const push_server::Transport& transport, const push_server::Request& req) {
  // The size limit is applied before any parsing.
  if (req.body.size() > push_server::kMaxPossessionBody) return err(413, "request_too_large");
  auto tree = KEL_TRY(strictTree(req.body));
  if (!tree) return err(400, "request_invalid");
  const Value& root = tree->root();
  std::uint64_t v = 0;
  const Value *platform = nullptr, *token = nullptr, *topic = nullptr, *env = nullptr;
  // The pointers are assigned inside the condition, and || stops at the first failure. Past this
  // block all four are non-null, which the code below relies on.
  if (root.kind != K::Object || !onlyMembers(root, {"v", "platform", "token", "topic", "apns_env", "renew"}) ||
      !unsignedMember(root, "v", v) || !(platform = stringMember(root, "platform")) ||
      !(token = stringMember(root, "token")) || !(topic = stringMember(root, "topic")) ||
      !(env = stringMember(root, "apns_env"))) {
    return err(400, "request_invalid");
  }
  Optional renew = optionalString(root, "renew");
  // The possession body is version 1, while mint takes version 2. A null renew counts as none.
  if (!renew.ok || v != 1 || (renew.text && renew.text->size() > 1024)) return err(400, "request_invalid");
  auto target = parseTarget(caps, platform->text, token->text, topic->text, env->text);
  if (!target) return err(400, target.error() == Error::TargetNotServed ? "target_not_served" : "request_invalid");
  // The prefix is charged only once the body and target have passed, so a malformed request uses
  // up no allowance.
  std::int64_t mono = caps.clock().monotonicMs();
  if (auto d = denied(caps.state().take(prefixKey(caps, req, push_admission::Class::prefix_mint), mono), 429,
                      "rate_limited")) {
    return *d;
  }
  std::int64_t now_ms = caps.clock().wallMs();
  std::int64_t now_s = now_ms / 1000 - (now_ms % 1000 < 0 ? 1 : 0);
  auto tid = cap::targetIdOf(caps.config().ring.id_key, *target);
  // `renew` only selects which allowance is charged. A capability that does not open, or belongs
  // to another target, is not an error; the request then counts as an enrollment.
  auto cls = renews(caps, renew.text, tid, now_s) ? push_admission::Class::possession_renewal
                                                  : push_admission::Class::possession_enrollment;
  // This second limit is per target, so requests for one device share it even when they come from
  // many address prefixes.
  if (auto d = denied(caps.state().take({cls, tid}, mono), 429, "rate_limited")) return *d;
  // The value goes to the device through the push provider and never into this response. Only
  // someone who receives pushes for that token can hand it to mint.
  auto value = push_possession::value(caps.config().ring, tid, target->token, now_s);
  // Placeholder so that the variable has a value; one of the two branches below replaces it.
  Result<push_server::Reply> reply = fail(Error::Unexpected);
  if (target->platform == push_devices::Platform::fcm) {
    reply = transport.sendFcm(push_possession::fcmRequest(cfg.fcm_parent, target->token, value, now_s));
  } else {
    reply = transport.sendApns(push_possession::apnsRequest(target->token, target->topic, value));
  }
  std::string_view word = target->platform == push_devices::Platform::fcm ? "fcm" : "apns";
  if (!reply) {
    log.warn("possession send failed platform={} err={}", word, errorName(reply.error()));
    return err(503, "unavailable", 5);
  }
  // Only a definite "sent" gives 204 and only an unreachable token blames the client. Any other
  // outcome asks for a retry after 5 seconds.
  switch (push_possession::classify(target->platform, *reply)) {
    case push_possession::Outcome::sent: {
      Response r;
      r.status = 204;
      return r;
    }
    case push_possession::Outcome::token_unreachable: return err(400, "token_unreachable");
    default: return err(503, "unavailable", 5);
  }
}

// ---- mint ----

struct MintRequest {
  cap::Target target;
  std::vector<Profile> profiles;
  // Kept as the exact text received, because requestHash covers it as sent, MAC included.
  std::string challenge;
  push_attest::Proof proof;
  std::optional<std::string> possession;
  std::optional<std::string> renew;
};

// The proof of the given kind, or none when members are missing or extra.
std::optional<push_attest::Proof> parseProof(const Value& p) {
  if (p.kind != K::Object || !onlyMembers(p, {"kind", "key_id", "attestation", "key_cert", "assertion", "token"})) {
    return std::nullopt;
  }
  const Value* kind = stringMember(p, "kind");
  if (!kind) return std::nullopt;
  // The positions matter: `shape` below names the members by index, 0 key_id, 1 attestation, 2
  // key_cert, 3 assertion, 4 token.
  Optional f[5] = {optionalString(p, "key_id"), optionalString(p, "attestation"), optionalString(p, "key_cert"),
                   optionalString(p, "assertion"), optionalString(p, "token")};
  for (auto& o : f) {
    if (!o.ok) return std::nullopt;
  }
  // Members in `with` need text, so null fails. Members in `without` must not appear at all, so
  // null fails there too: {"kind":"pi","token":"x","key_id":null} is refused.
  auto shape = [&](std::initializer_list<int> with, std::initializer_list<int> without) {
    for (int i : with) {
      if (!f[i].text) return false;
    }
    for (int i : without) {
      if (f[i].present) return false;
    }
    return true;
  };
  if (kind->text == "attest" && shape({0, 1}, {2, 3, 4})) return push_attest::AttestProof{*f[0].text, *f[1].text};
  if (kind->text == "assert" && shape({2, 3}, {0, 1, 4})) return push_attest::AssertProof{*f[2].text, *f[3].text};
  if (kind->text == "pi" && shape({4}, {0, 1, 2, 3})) return push_attest::PiProof{*f[4].text};
  return std::nullopt;
}

// Takes exactly the form that `url` gives 16 bytes. `out` is written only on success.
bool refOf(std::string_view text, cap::Bytes16& out) {
  if (text.size() != 22) return false;
  auto bytes = simd::base64::decodeUrlStrict(text);
  if (!bytes || bytes->size() != 16) return false;
  std::memcpy(out.data(), bytes->data(), 16);
  return true;
}

// For an assertion the result is a view into `buf`, such as "assert:k1", so `buf` must outlive it.
// The other words are literals.
std::string_view viaText(const cap::Via& via, std::string& buf) {
  switch (via.kind) {
    case cap::Via::Kind::attest: return "attest";
    case cap::Via::Kind::pi: return "pi";
    default: buf = "assert:" + std::string(via.kcid.view()); return buf;
  }
}

// Seals one capability per profile, in request order. If one fails, the whole answer is a 500 and
// those already sealed are dropped, so a client never gets a partial list.
Response sealAll(Capabilities& caps, const MintRequest& m, const cap::Via& via, std::int64_t now_s,
                 std::int64_t issued_s, const std::optional<std::string>& key_cert) {
  const auto& c = caps.config();
  std::string via_buf;
  std::string_view via_word = viaText(via, via_buf);
  std::string list;
  for (const auto& p : m.profiles) {
    cap::Record r;
    r.token = m.target.token;
    r.topic = m.target.topic;
    r.label = p.label;
    r.ref = p.ref;
    // Issue time derives from the challenge and expiry from now. mint passes the smaller of the
    // challenge time and now: a challenge at 1030 seen at 1000 gives 1000, one at 900 gives 900,
    // so no capability is dated in the future.
    r.iat_s = issued_s;
    r.exp_s = now_s + kCapabilityLifetimeS;
    r.platform = m.target.platform;
    r.apns_env = m.target.apns_env;
    r.via = via;
    // Drawn anew for each profile, since all are sealed with the same ring.
    std::array<std::uint8_t, 24> nonce;
    caps.randomBytes(nonce);
    auto sealed = cap::seal(c.ring, r, nonce);
    if (!sealed) {
      log.err("capability not sealed err={}", errorName(sealed.error()));
      return err(500, "internal");
    }
    if (!list.empty()) list += ',';
    list += "{\"capability\":\"" + *sealed + "\",\"kid\":\"" + std::string(c.ring.active.name.view()) + "\",\"label\":";
    // The label is client text and so goes through the JSON writer, unlike the base64url and
    // configured values around it.
    log::writeJsonString(list, p.label);
    list += ",\"ref\":\"" + url(p.ref) + "\",\"via\":\"" + std::string(via_word) +
            "\",\"expires_at_ms\":" + std::to_string(r.exp_s * 1000) + "}";
  }
  Response out;
  out.body = "{\"capabilities\":[" + list + "],\"gateway\":";
  log::writeJsonString(out.body, c.origin);
  if (key_cert) out.body += ",\"key_cert\":\"" + *key_cert + "\"";
  out.body += "}";
  return out;
}

// Gives a slot back on every way out of the scope. Create it only after tryTake succeeded;
// otherwise it returns a slot that was never taken.
class SlotGuard {
 public:
  explicit SlotGuard(push_admission::Slots& s) : s_(s) {}
  ~SlotGuard() { s_.give(); }

 private:
  push_admission::Slots& s_;
};

Result<Response> mint(Capabilities& caps, const push_server::Request& req) {
  const Config& c = caps.config();
  // The order of the steps is deliberate: size and shape checks first, then the prefix limit, then
  // MACs and key certificates, and the proof verification last before sealing. Each stage spares
  // the dearer ones after it.
  if (req.body.size() > kMaxMintBody) return err(413, "request_too_large");
  auto tree = KEL_TRY(strictTree(req.body));
  if (!tree) return refused("body");
  const Value& root = tree->root();
  std::uint64_t v = 0;
  const Value *platform = nullptr, *token = nullptr, *topic = nullptr, *env = nullptr,
              *challenge_v = nullptr, *profiles = nullptr, *proof_v = nullptr;
  if (root.kind != K::Object ||
      !onlyMembers(root, {"v", "platform", "token", "topic", "apns_env", "challenge", "profiles", "proof",
                          "possession", "renew"}) ||
      !unsignedMember(root, "v", v) || !(platform = stringMember(root, "platform")) ||
      !(token = stringMember(root, "token")) || !(topic = stringMember(root, "topic")) ||
      !(env = stringMember(root, "apns_env")) || !(challenge_v = stringMember(root, "challenge")) ||
      !(profiles = root.find("profiles")) || profiles->kind != K::Array || !(proof_v = root.find("proof")) ||
      proof_v->kind != K::Object) {
    return refused("body");
  }
  // Each profile's shape is settled here, so the later loop can dereference find("label") and
  // find("ref") without a null check.
  for (std::size_t i = 0; i < profiles->count; ++i) {
    const Value& p = profiles->items[i];
    if (p.kind != K::Object || !onlyMembers(p, {"label", "ref"}) || !stringMember(p, "label") ||
        !stringMember(p, "ref")) {
      return refused("body");
    }
  }
  Optional possession = optionalString(root, "possession"), renew = optionalString(root, "renew");
  if (!possession.ok || !renew.ok) return refused("body");
  {
    // A missing or non-string kind is logged as "body"; an unknown kind, or one with the wrong
    // members, is logged later as "proof_kind".
    const Value* pk = proof_v->find("kind");
    if (!pk || pk->kind != K::String) return refused("body");
  }
  if (v != 2) return refused("version");
  auto target = parseTarget(caps, platform->text, token->text, topic->text, env->text);
  if (!target) {
    if (target.error() == Error::TargetNotServed) return err(400, "target_not_served");
    return refused("target");
  }
  if (profiles->count < 1 || profiles->count > 64) return refused("profile_count");
  // A generous bound before any work on the text: the longest form checkChallenge accepts is 19 +
  // 1 + 22 + 1 + 43 = 86 characters.
  if (challenge_v->text.size() > 128) return refused("challenge");
  if (possession.text && possession.text->size() > 43) return refused("possession");
  if (renew.text && renew.text->size() > 1024) return refused("renew");
  auto proof = parseProof(*proof_v);
  if (!proof) return refused("proof_kind");
  bool fcm_proof = std::holds_alternative<push_attest::PiProof>(*proof);
  // "pi" proofs go with FCM targets only, and "attest" and "assert" with APNs targets only. The
  // steps below branch on either one and assume that they agree.
  if (fcm_proof != (target->platform == push_devices::Platform::fcm)) return refused("proof_platform");
  if (!push_attest::checkShape(*proof)) {
    // Only length, segment count and alphabet are logged, not the proof itself.
    auto f = push_attest::ShapeFacts::of(*proof);
    log.info("mint refused reason=proof_shape proof_len={} proof_segments={} proof_base64url={}", f.len, f.segments,
             f.base64url ? "true" : "false");
    return err(400, "request_invalid");
  }
  MintRequest m;
  for (std::size_t i = 0; i < profiles->count; ++i) {
    const Value& p = profiles->items[i];
    Profile prof;
    prof.label = std::string(p.find("label")->text);
    if (prof.label.size() > 96 || !cap::labelSanitized(prof.label)) return refused("label");
    if (!refOf(p.find("ref")->text, prof.ref)) return refused("ref");
    // A ref tells the profiles of one target apart: dispatchCapabilities derives its client id
    // from target and ref, so two equal refs would share one limit. At most 64 profiles keep this
    // nested scan small.
    for (const auto& earlier : m.profiles) {
      if (earlier.ref == prof.ref) return refused("ref_duplicate");
    }
    m.profiles.push_back(std::move(prof));
  }
  m.target = *target;
  m.challenge = std::string(challenge_v->text);
  m.proof = *proof;
  m.possession = possession.text;
  m.renew = renew.text;

  // 13
  std::int64_t now_ms = caps.clock().wallMs();
  // One reading of each clock serves the whole request, so every later check and issued time
  // agrees on the same now.
  std::int64_t mono = caps.clock().monotonicMs();
  std::int64_t now_s = now_ms / 1000 - (now_ms % 1000 < 0 ? 1 : 0);
  if (auto d = denied(caps.state().take(prefixKey(caps, req, push_admission::Class::prefix_mint), mono), 429,
                      "rate_limited")) {
    return *d;
  }
  // 14
  bool attest = std::holds_alternative<push_attest::AttestProof>(m.proof);
  Challenge ch;
  switch (checkChallenge(caps, m.challenge, attest, now_s, ch)) {
    case ChallengeCheck::invalid: return err(401, "challenge_invalid");
    case ChallengeCheck::expired: return err(401, "challenge_expired");
    case ChallengeCheck::ok: break;
  }
  // 15, 16
  auto tid = cap::targetIdOf(c.ring.id_key, m.target);
  // A missing value and a wrong one get the same answer. The value is tied to the target id, so
  // one sent to another device does not pass.
  if (!m.possession || !push_possession::accepted(c.ring, tid, now_s, *m.possession)) {
    return err(401, "possession_invalid");
  }
  // 17
  std::optional<push_attest_apple::KeyCert> presented;
  // Only assertions bring a key certificate. It yields the key that the assertion is verified
  // with, so it has to open before the verifier runs.
  if (const auto* a = std::get_if<push_attest::AssertProof>(&m.proof)) {
    auto kc = push_attest_apple::openKeyCert(c.key_certs, c.ring.kc_revoked, a->key_cert, now_s);
    if (!kc) {
      log.info("key_cert refused err={}", errorName(kc.error()));
      return err(401, "key_cert_invalid");
    }
    presented = *kc;
  }
  // 18
  if (!caps.state().verifications().tryTake()) return err(503, "unavailable", 5);
  // Held until mint returns, so the slot covers the decode charge, the verification and the
  // sealing.
  SlotGuard slot(caps.state().verifications());
  // 19
  if (m.target.platform == push_devices::Platform::fcm) {
    // Only FCM proofs pay for a decode. Renewals and enrollments draw on separate pools, so a rush
    // of enrollments does not use up what renewals need.
    push_admission::DecodeCharge charge;
    if (renews(caps, m.renew, tid, now_s)) {
      auto rd = caps.state().takeRenewalDecode(tid, mono);
      // A denied attempt concerns this target alone and gives 429; an empty pool concerns everyone
      // and gives 503 below.
      if (rd.attempt_denied) return err(429, "rate_limited", rd.retry_after_s);
      charge = rd.charge;
    } else {
      charge = caps.state().takeDecode(push_admission::Pool::enrollment, mono);
    }
    logDecode(charge);
    if (!charge.decision.allowed) return err(503, "unavailable", charge.decision.retry_after_s);
  }
  // 20, 21
  push_attest::Input input{ch.t, now_s, requestHash(m.target, m.challenge, m.profiles)};
  // Must stay alive through verify, which receives a pointer to it, or null when no key
  // certificate was presented.
  std::optional<push_attest::CertifiedKey> certified;
  if (presented) certified = presented->certified();
  auto verdict = c.verifier->verify(input, m.proof, certified ? &*certified : nullptr);
  if (const auto* r = std::get_if<push_attest::Refusal>(&verdict)) return err(401, push_attest::refusalWord(*r));
  if (std::holds_alternative<push_attest::Unavailable>(verdict)) return err(503, "unavailable", 5);
  const auto& accepted = std::get<push_attest::Accepted>(verdict);
  // 22
  if (auto d = denied(caps.state().takeMint(tid, mono), 429, "rate_limited")) return *d;
  // 23
  cap::Via via;
  // Sent back only when a certificate was issued in this request: after every attestation, and
  // after an assertion whose certificate is due for renewal.
  std::optional<std::string> key_cert;
  if (attest) {
    // Without the attested key there is nothing to certify, so the request fails instead of
    // minting a capability the client could not renew by assertion.
    if (!accepted.attested) {
      log.err("attestation accepted without a key");
      return err(500, "internal");
    }
    via.kind = cap::Via::Kind::attest;
    key_cert = push_attest_apple::issueKeyCert(c.key_certs, *accepted.attested, now_s);
  } else if (presented) {
    via = {cap::Via::Kind::assert_, presented->kcid};
    // The same key is certified again, so the client keeps its key and only swaps the certificate.
    if (push_attest_apple::renewalDue(c.key_certs, *presented, now_s)) {
      key_cert = push_attest_apple::issueKeyCert(c.key_certs, presented->key, now_s);
    }
  } else {
    via.kind = cap::Via::Kind::pi;
  }
  // 24
  return sealAll(caps, m, via, now_s, std::min(ch.t, now_s), key_cert);
}

}  // namespace

// state_ is built from the member cfg_, not from the moved-from argument, so cfg_ has to be
// declared before state_ in the class.
Capabilities::Capabilities(Config cfg, const io_ctx::Clock& clock, RandomFill random, std::int64_t start_ms)
    : cfg_(std::move(cfg)), state_(cfg_.admission, start_ms), clock_(clock), random_(std::move(random)) {}

Result<std::unique_ptr<Capabilities>> Capabilities::init(Config cfg, const io_ctx::Clock& clock, RandomFill random) {
  for (const auto& n : cfg.ring.kc_revoked) {
    // A certificate key that is both configured for use and revoked is a contradiction, and
    // start-up fails on it.
    if (cfg.key_certs.find(n.view())) return fail(Error::KeyCertKeyRevoked);
  }
  auto rule = push_admission::decodeRule(cfg.admission.decode);
  // The configured budget is turned into a rule per pool, and start-up fails if a pool's rate or
  // burst would fall below one.
  if (!rule.ok) return fail(rule.rate_below_one ? Error::DecodeRateBelowOnePerPool : Error::DecodeBurstBelowOnePerPool);
  std::int64_t start = clock.monotonicMs();
  const auto& d = cfg.admission.decode;
  std::unique_ptr<Capabilities> caps(new Capabilities(std::move(cfg), clock, std::move(random), start));
  log.info(
      "capability routes started replicas={} decode_per_day={} decode_burst={} pool_burst={} pool_period_ms={} "
      "decode_pools=empty",
      d.replicas, d.per_day, d.burst, rule.rule.burst, rule.rule.period_ms);
  return caps;
}

void Capabilities::randomBytes(std::span<std::uint8_t> out) {
  // Requests share one random source; the lock keeps its calls from overlapping.
  std::lock_guard lock(random_mu_);
  random_(out);
}

// The ring key is not used directly: a subkey is derived from it by label first, which keeps this
// use of the key apart from its others. The result is 43 characters.
std::string challengeMac(const cap::Key& key, std::string_view signed_part) {
  auto subkey = cap::hmacSha256(key.bytes, {kChallengeKeyLabel});
  auto mac = cap::hmacSha256(subkey, {kChallengeLabel, signed_part});
  return url(mac);
}

// Hashes the label, then each field followed by a newline: platform, token, topic, APNs
// environment, challenge, profile count, then label and ref per profile. The verifier gets this
// hash, so a proof holds for this exact request; reordering profiles or changing a label alters
// it.
cap::Bytes32 requestHash(const cap::Target& t, std::string_view challenge, std::span<const Profile> profiles) {
  sha256::Hasher h;
  auto line = [&](std::string_view s) {
    h.update(s.data(), s.size());
    h.update("\n", 1);
  };
  h.update(kRequestHashLabel.data(), kRequestHashLabel.size());
  line(t.platform == push_devices::Platform::fcm ? "fcm" : "apns");
  line(t.token);
  line(t.topic);
  line(cap::apnsEnvName(t.apns_env));
  line(challenge);
  // The count comes before the profiles, so the number of lines that follow is itself part of the
  // hash.
  line(std::to_string(profiles.size()));
  for (const auto& p : profiles) {
    line(p.label);
    line(url(p.ref));
  }
  return h.finish();
}

// RequestInvalid means the members are malformed; TargetNotServed means they are well formed but
// name an app or environment this gateway does not push to. Callers answer with different words.
Result<cap::Target> parseTarget(const Capabilities& caps, std::string_view platform, std::string_view token,
                                std::string_view topic, std::string_view apns_env) {
  const auto& served = caps.config().served;
  cap::Target t;
  if (platform == "apns") {
    t.platform = push_devices::Platform::apns;
  } else if (platform == "fcm") {
    t.platform = push_devices::Platform::fcm;
  } else {
    return fail(Error::RequestInvalid);
  }
  if (!tokenChars(token)) return fail(Error::RequestInvalid);
  t.token = std::string(token);
  t.topic = std::string(topic);
  if (t.platform == push_devices::Platform::fcm) {
    // The member is still required for FCM, but its text has to be empty.
    if (!apns_env.empty()) return fail(Error::RequestInvalid);
    if (topic != served.fcm_package) return fail(Error::TargetNotServed);
    t.apns_env = cap::ApnsEnv::none;
    return t;
  }
  if (apns_env == "production") {
    t.apns_env = cap::ApnsEnv::production;
  } else if (apns_env == "sandbox") {
    t.apns_env = cap::ApnsEnv::sandbox;
  } else {
    return fail(Error::RequestInvalid);
  }
  // Topic and environment must both match: a sandbox token is refused by a gateway configured for
  // production, even with the right topic.
  if (topic != served.apns_topic || t.apns_env != served.apns_env) return fail(Error::TargetNotServed);
  return t;
}

// True when `renew` opens now under the ring and was sealed for this same target. Comparing target
// ids stops a capability for one device from earning another device the renewal allowance.
bool renews(const Capabilities& caps, const std::optional<std::string>& renew, const cap::Bytes16& tid,
            std::int64_t now_s) {
  if (!renew) return false;
  auto r = cap::open(caps.config().ring, caps.config().served, now_s, *renew);
  if (!r) return false;
  cap::Target t{r->token, r->topic, r->platform, r->apns_env};
  return cap::targetIdOf(caps.config().ring.id_key, t) == tid;
}

Result<Response> route(Capabilities& caps, const push_server::Config& cfg, const push_server::Transport& transport,
                       const push_server::Request& req) {
  if (req.path == "/v1/challenge") return challenge(caps, req);
  if (req.path == "/v1/capability/keys") return keys(caps, cfg);
  if (req.path == "/v1/capability/possession") return possession(caps, cfg, transport, req);
  // Any other path ends up in mint, so the caller must pass only capability paths.
  return mint(caps, req);
}

Result<Response> dispatchCapabilities(Capabilities& caps, const push_server::Config& cfg,
                                      const push_server::Transport& transport, const push_server::Request& req,
                                      const push_intent::Intent& intent) {
  // Intents have their own slots, separate from those for verifications in mint.
  auto& slots = caps.state().intents();
  if (!slots.tryTake()) return err(503, "unavailable", 5);
  SlotGuard slot(slots);
  const Config& c = caps.config();
  std::int64_t now_ms = caps.clock().wallMs();
  std::int64_t now_s = now_ms / 1000 - (now_ms % 1000 < 0 ? 1 : 0);
  std::int64_t mono = caps.clock().monotonicMs();
  // Throws if the intent carries another kind of target, so the caller must have picked this route
  // by that kind.
  const auto& caps_list = std::get<std::vector<cap::Capability>>(intent.targets);
  // All capabilities are opened before anything is sent, because the prefix limit below depends on
  // whether any of them is valid.
  std::vector<Result<cap::Record>> opened;
  opened.reserve(caps_list.size());
  bool any = false;
  for (const auto& t : caps_list) {
    opened.push_back(cap::open(c.ring, c.served, now_s, t.text));
    any |= opened.back().has_value();
  }
  // The address prefix is charged only when not one capability opens. A single valid one is enough
  // to skip it, and then only the limits per client and target apply.
  if (!any) {
    if (auto d = denied(caps.state().take(prefixKey(caps, req, push_admission::Class::prefix_intent), mono), 429,
                        "rate_limited")) {
      return *d;
    }
  }
  std::string body = "{\"intent_id\":";
  log::writeJsonString(body, intent.intent_id);
  body += ",\"results\":[";
  for (std::size_t i = 0; i < caps_list.size(); ++i) {
    if (i) body += ',';
    body += "{\"cap_fp\":\"" + caps_list[i].fingerprint() + "\",\"status\":\"";
    if (!opened[i]) {
      body += "drop\",\"reason\":\"";
      body += push_intent::dropReasonName(cap::refusalOf(opened[i].error()) == cap::Refusal::capability_expired
                                              ? push_intent::DropReason::capability_expired
                                              : push_intent::DropReason::capability_invalid);
      body += "\"}";
      continue;
    }
    const cap::Record& r = *opened[i];
    cap::Target target{r.token, r.topic, r.platform, r.apns_env};
    auto tid = cap::targetIdOf(c.ring.id_key, target);
    // The client id is the first 16 bytes of an HMAC over target id and ref, so each profile on a
    // device has its own limit while tid covers the device as a whole.
    auto mac = cap::hmacSha256(c.ring.id_key, {kClientIdLabel, cap::bytesView(tid), cap::bytesView(r.ref)});
    push_admission::Id cid;
    std::memcpy(cid.data(), mac.data(), 16);
    std::vector<push_admission::Key> keys;
    using C = push_admission::Class;
    // Lifecycle events skip the notification limit of the target but still count toward tid_all,
    // so a burst of notifications can exhaust that shared limit for them too.
    if (push_intent::classOf(intent.event) == push_intent::Class::lifecycle) {
      keys = {{C::cid_lifecycle, cid}, {C::tid_all, tid}};
    } else {
      keys = {{C::cid_notification, cid}, {C::tid_notification, tid}, {C::tid_all, tid}};
    }
    // A throttled entry affects only its own result; the loop goes on with the next capability.
    if (!caps.state().takeAll(keys, mono).allowed) {
      body += "throttled\"}";
      continue;
    }
    push_provider::CapabilityTarget ct;
    ct.token = r.token;
    ct.label = r.label;
    ct.ref = r.ref;
    ct.id_key = c.ring.id_key;
    ct.platform = r.platform;
    ct.cid = cid;
    auto verdict = push_server::sendOne(cfg, transport, intent, &ct, caps_list[i].format());
    // The status string is still open at this point and each case closes it together with the
    // object. A new verdict needs its own case, or the JSON breaks.
    switch (verdict) {
      case push_provider::Verdict::delivered: body += "delivered\"}"; break;
      case push_provider::Verdict::retry: body += "retry\"}"; break;
      case push_provider::Verdict::drop: body += "drop\",\"reason\":\"unregistered\"}"; break;
    }
  }
  body += "]}";
  (void)server_log;
  Response out;
  out.body = std::move(body);
  // Counts every capability in the intent, including dropped and throttled ones.
  out.intent_targets = caps_list.size();
  return out;
}

}  // namespace kel::push_mint
