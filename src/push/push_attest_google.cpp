/*
 * Turns the decode service's answer for a Play Integrity token into Accepted, a Refusal or
 * Unavailable. playIntegrity runs the decoder and passes the body of a 200 answer to checkVerdict,
 * whose one error refusalOf folds into the coarser refusal the caller sees. checkVerdict tests the
 * JSON shape before it compares values, so a misshapen verdict is reported as malformed even when
 * its package is wrong too; only the timestamp's digits are parsed later. The string views it
 * collects are used only while the body and the parsed tree are both alive.
 */
#include "push/push_attest_google.h"

#include <limits>

#include "base/log.h"
#include "base/strict_json.h"
#include "push/push_capability.h"
#include "simd/base64.h"

namespace kel::push_attest_google {
namespace {

constexpr auto log = kel::log::scoped("push_attest_google");
using Kind = strict_json::Value::Kind;

// A signed 64-bit decimal: an optional sign, digits, underscores only between
// digits.
bool parseMillis(std::string_view t, bool underscores, std::int64_t& out) {
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  // A lone sign is empty by now and fails. Refusing a leading underscore also keeps t[i - 1] in
  // the loop within bounds, since no '_' can stand at index 0.
  if (t.empty() || t.front() == '_' || t.back() == '_') return false;
  // Accumulate negatively so the minimum fits.
  std::int64_t v = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    // An underscore that may not be skipped falls through to the digit test and fails there:
    // "1_000" gives 1000, "1__0" is refused.
    if (c == '_' && underscores && t[i - 1] != '_') continue;
    if (c < '0' || c > '9') return false;
    int d = c - '0';
    // Division rounds toward zero, so this refuses exactly the steps that would pass kMin. With v
    // at -922337203685477580, the digit 8 still fits and gives kMin, while 9 is refused.
    if (v < (kMin + d) / 10) return false;
    v = v * 10 - d;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so 9223372036854775808 is accepted only with a
    // minus sign.
    if (v == kMin) return false;
    v = -v;
  }
  out = v;
  return true;
}

// Strings of an optional array member; false when it is there but not an
// array of strings.
bool stringList(const strict_json::Value* v, std::vector<std::string_view>& out) {
  // An absent list counts as empty, so it fails later as a missing digest or label and not as a
  // malformed verdict.
  if (!v) return true;
  if (v->kind != Kind::Array) return false;
  for (std::size_t i = 0; i < v->count; ++i) {
    if (v->items[i].kind != Kind::String) return false;
    out.push_back(v->items[i].text);
  }
  return true;
}

bool optionalString(const strict_json::Value* v) { return !v || v->kind == Kind::String; }
bool optionalObject(const strict_json::Value* v) { return !v || v->kind == Kind::Object; }

// A wrong package, hash or timestamp ends as proof_invalid, just like a malformed verdict.
push_attest::Refusal refusalOf(Error e) {
  if (e == Error::AppUnrecognized || e == Error::CertificateMismatch) return push_attest::Refusal::app_unrecognized;
  if (e == Error::IntegrityInsufficient) return push_attest::Refusal::integrity_insufficient;
  return push_attest::Refusal::proof_invalid;
}

}  // namespace

bool containsLabel(std::span<const std::string_view> labels) {
  for (auto l : labels) {
    if (l == "MEETS_STRONG_INTEGRITY") return true;
  }
  return false;
}

bool containsDigest(std::span<const std::string_view> digests, const std::array<std::uint8_t, 32>& expected) {
  for (std::string_view d : digests) {
    while (!d.empty() && d.back() == '=') d.remove_suffix(1);
    // Only 43 characters get through: 43 * 3 / 4 is 32 in integer division, while 42 gives 31 and
    // 44 gives 33. An unusable entry is skipped, so a good one after it can still match.
    if (d.size() % 4 == 1 || d.size() * 3 / 4 != 32) continue;
    auto bytes = simd::base64::decodeUrlStrict(d);
    if (!bytes || bytes->size() != 32) continue;
    std::string_view got(reinterpret_cast<const char*>(bytes->data()), 32);
    std::string_view want(reinterpret_cast<const char*>(expected.data()), 32);
    if (push_capability::constantTimeEqual(got, want)) return true;
  }
  return false;
}

Result<void> checkVerdict(const Config& cfg, const std::array<std::uint8_t, 32>& request_hash, std::int64_t now_ms,
                          std::string_view body) {
  if (body.size() > kVerdictMax) return fail(Error::VerdictMalformed);
  auto tree = strict_json::parseTree(body);
  if (!tree) return fail(Error::VerdictMalformed);
  const auto& root = tree->root();
  const auto* payload = root.find("tokenPayloadExternal");
  if (!payload || payload->kind != Kind::Object) return fail(Error::VerdictMalformed);
  const auto* details = payload->find("requestDetails");
  if (!details || details->kind != Kind::Object) return fail(Error::VerdictMalformed);
  const auto* package = details->find("requestPackageName");
  // A missing hash passes the shape test and is refused further down as RequestHashMismatch.
  const auto* hash = details->find("requestHash");
  const auto* stamp = details->find("timestampMillis");
  if (!package || package->kind != Kind::String || !optionalString(hash) || !stamp ||
      (stamp->kind != Kind::Number && stamp->kind != Kind::String)) {
    return fail(Error::VerdictMalformed);
  }
  const auto* app = payload->find("appIntegrity");
  const auto* device = payload->find("deviceIntegrity");
  if (!optionalObject(app) || !optionalObject(device)) return fail(Error::VerdictMalformed);
  const auto* recognition = app ? app->find("appRecognitionVerdict") : nullptr;
  std::vector<std::string_view> digests, labels;
  if (!optionalString(recognition) || !stringList(app ? app->find("certificateSha256Digest") : nullptr, digests) ||
      !stringList(device ? device->find("deviceRecognitionVerdict") : nullptr, labels)) {
    return fail(Error::VerdictMalformed);
  }

  if (package->text != cfg.package) return fail(Error::PackageMismatch);
  std::string want = simd::base64::encode(request_hash, simd::base64::Alphabet::url, false);
  if (!hash || hash->text != want) return fail(Error::RequestHashMismatch);
  std::int64_t issued = 0;
  if (!parseMillis(stamp->text, stamp->kind == Kind::String, issued)) return fail(Error::VerdictMalformed);
  std::int64_t diff = 0;
  // A difference too large for 64 bits counts as stale. Exactly 300,000 ms either way still
  // passes; 300,001 does not.
  if (__builtin_sub_overflow(now_ms, issued, &diff) || diff > kTimestampSkewMs || diff < -kTimestampSkewMs) {
    return fail(Error::TimestampStale);
  }
  if (!recognition || recognition->text != "PLAY_RECOGNIZED") return fail(Error::AppUnrecognized);
  if (!containsDigest(digests, cfg.certificate_sha256)) return fail(Error::CertificateMismatch);
  if (!containsLabel(labels)) return fail(Error::IntegrityInsufficient);
  return {};
}

push_attest::Verdict GoogleVerifier::appAttest(const push_attest::Input&, std::string_view, std::string_view) {
  return push_attest::Refusal::proof_invalid;
}

push_attest::Verdict GoogleVerifier::appAssert(const push_attest::Input&, const push_attest::CertifiedKey&,
                                               std::string_view) {
  return push_attest::Refusal::proof_invalid;
}

push_attest::Verdict GoogleVerifier::playIntegrity(const push_attest::Input& input, std::string_view token) {
  // The lock is held during the decoder call, so the decoder must not call playIntegrity on the
  // same object: std::mutex is not recursive.
  std::lock_guard<std::mutex> hold(mu_);
  auto reply = decoder_(token);
  if (!reply) {
    log.warn("play integrity decode failed err={}", errorName(reply.error()));
    // A failed decode says nothing about the proof, so it is kept apart from a refusal.
    return push_attest::Unavailable{};
  }
  if (reply->status != 200) {
    log.warn("play integrity decode answered status={}", reply->status);
    return push_attest::Unavailable{};
  }
  std::int64_t now_ms = 0;
  if (__builtin_mul_overflow(input.now_s, std::int64_t{1000}, &now_ms)) return push_attest::Refusal::proof_invalid;
  auto checked = checkVerdict(cfg_, input.request_hash, now_ms, reply->body);
  if (!checked) {
    // The log keeps the exact error, which refusalOf reduces to one of three refusals.
    log.info("play integrity refused err={}", errorName(checked.error()));
    return refusalOf(checked.error());
  }
  return push_attest::Accepted{};
}

}  // namespace kel::push_attest_google
