/*
 * Makes and recognises the window-bound value that a silent push carries to a phone. value()
 * derives a key from the ring's active key, MACs the target id and window number under it, and
 * joins the result to a token hint; apnsRequest() and fcmRequest() wrap that text in a provider
 * body. accepted() takes back window and nonce, recomputes the nonce under the active and retiring
 * keys, and compares. Both directions share possessionKey() and nonce(), so changing either one
 * makes values already pushed unrecognisable.
 */
#include "push/push_possession.h"

#include "base/observability.h"
#include "base/sha256.h"
#include "simd/base64.h"

namespace kel::push_possession {
namespace {

using push_capability::Bytes16;
using push_capability::Bytes32;

Bytes32 possessionKey(const push_capability::Key& key) {
  return push_capability::hmacSha256(key.bytes, {kPossessionKeyLabel});
}

std::string url(std::span<const std::uint8_t> bytes) {
  return simd::base64::encode(bytes, simd::base64::Alphabet::url, false);
}

}  // namespace

// Floors instead of truncating, so windows keep equal length across zero: 21,599 gives 0, 21,600
// gives 1, and -1 gives -1 where plain division would give 0.
std::int64_t windowOf(std::int64_t now_s) {
  return now_s / kWindowS - (now_s % kWindowS < 0 ? 1 : 0);
}

std::string nonce(const Bytes32& possession_key, const Bytes16& tid, std::int64_t w) {
  char wb[8];
  auto u = static_cast<std::uint64_t>(w);
  // Big-endian at a fixed eight bytes, so the MAC input does not depend on the host's byte order:
  // window 1 becomes seven zero bytes and 0x01.
  for (int i = 0; i < 8; ++i) wb[i] = static_cast<char>(u >> (56 - 8 * i));
  Bytes32 mac = push_capability::hmacSha256(possession_key,
                                            {kNonceLabel, push_capability::bytesView(tid), std::string_view(wb, 8)});
  // Sixteen of the 32 MAC bytes encode to exactly 22 characters, the length accepted() insists on.
  return url({mac.data(), 16});
}

Value value(const push_capability::KeyRing& ring, const Bytes16& tid, std::string_view token, std::int64_t now_s) {
  Value v;
  v.w = windowOf(now_s);
  sha256::Hasher h;
  h.update(kHintLabel.data(), kHintLabel.size());
  h.update(token.data(), token.size());
  auto digest = h.finish();
  v.text = std::to_string(v.w) + "." + url({digest.data(), 6}) + "." + nonce(possessionKey(ring.active), tid, v.w);
  return v;
}

bool accepted(const push_capability::KeyRing& ring, const Bytes16& tid, std::int64_t now_s, std::string_view text) {
  // The longest text that can pass is 20 digits, a dot and 22 characters, 43 in all.
  if (text.size() >= 44) return false;
  auto dot = text.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view digits = text.substr(0, dot), given = text.substr(dot + 1);
  if (digits.empty() || digits.size() > 20 || given.size() != 22) return false;
  std::uint64_t w = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    // Twenty digits can exceed 64 bits, and a wrapped number could land on a current window.
    if (__builtin_mul_overflow(w, 10, &w) || __builtin_add_overflow(w, static_cast<unsigned>(c - '0'), &w)) {
      return false;
    }
  }
  if (w > static_cast<std::uint64_t>(INT64_MAX)) return false;
  std::int64_t now_w = windowOf(now_s);
  auto sw = static_cast<std::int64_t>(w);
  // In window 10 this lets 10 and 9 through; 11 is refused.
  if (sw != now_w && sw != now_w - 1) return false;
  // Every key is tried and every comparison runs to the end.
  bool ok = push_capability::constantTimeEqual(nonce(possessionKey(ring.active), tid, sw), given);
  for (const auto& k : ring.retiring) {
    ok |= push_capability::constantTimeEqual(nonce(possessionKey(k), tid, sw), given);
  }
  return ok;
}

push_provider::ApnsRequest apnsRequest(std::string_view token, std::string_view topic, const Value& v) {
  push_provider::ApnsRequest r;
  r.path = "/3/device/" + std::string(token);
  r.push_type = "background";
  r.priority = "5";
  // The push expires when its value does: window 1 is accepted through window 2, which ends at 3 *
  // 21,600 = 64,800.
  r.expiration = (v.w + 2) * kWindowS;
  r.topic = std::string(topic);
  r.body = "{\"aps\":{\"content-available\":1},\"kel_pos\":\"" + v.text + "\"}";
  return r;
}

push_provider::FcmRequest fcmRequest(std::string_view fcm_parent, std::string_view token, const Value& v,
                                     std::int64_t now_s) {
  push_provider::FcmRequest r;
  r.path = "/v1/" + std::string(fcm_parent) + "/messages:send";
  // FCM takes a duration where APNs takes an instant. For window 1 at 30,000 seconds this is
  // 64,800 - 30,000 = 34,800.
  std::int64_t ttl = (v.w + 2) * kWindowS - now_s;
  r.body = "{\"message\":{\"token\":";
  log::writeJsonString(r.body, token);
  r.body += ",\"data\":{\"kel_pos\":\"" + v.text + "\"},\"android\":{\"priority\":\"high\",\"ttl\":\"" +
            std::to_string(ttl) + "s\"}}}";
  return r;
}

Outcome classify(push_devices::Platform platform, const push_server::Reply& reply) {
  if (reply.status == 200) return Outcome::sent;
  auto r = reply.reason.view();
  if (platform == push_devices::Platform::fcm) {
    if (r == "UNREGISTERED" || r == "INVALID_ARGUMENT" || r == "SENDER_ID_MISMATCH") return Outcome::token_unreachable;
    return Outcome::unavailable;
  }
  // A 410 condemns the token whatever its reason text; failures not listed here count as
  // unavailable and say nothing about the token.
  if (r == "BadDeviceToken" || r == "DeviceTokenNotForTopic" || r == "Unregistered" || reply.status == 410) {
    return Outcome::token_unreachable;
  }
  return Outcome::unavailable;
}

}  // namespace kel::push_possession
