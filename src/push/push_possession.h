// Possession proofs: a silent push to the token a phone names carries a
// value derived from the key ring, the token's target id and the current
// six-hour window; the phone quotes it back when it mints and the gateway
// recognises it by recomputation, keeping no state.
//
// Pushed text: <window>.<8-character token hint>.<22-character nonce>; the
// phone returns <window>.<nonce>. A value is accepted in its own window and
// the next (six to twelve hours).
// Pure functions over the read-only ring; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "push/push_capability.h"
#include "push/push_provider.h"
#include "push/push_server.h"

namespace kel::push_possession {

inline constexpr std::string_view kPossessionKeyLabel = "kel/push/v1/possession-key";
inline constexpr std::string_view kNonceLabel = "kel/push/v1/possession-nonce";
inline constexpr std::string_view kHintLabel = "kel/push/v1/token-hint";
inline constexpr std::int64_t kWindowS = 21'600;

struct Value {
  std::string text;
  std::int64_t w = 0;
};

std::int64_t windowOf(std::int64_t now_s);
std::string nonce(const push_capability::Bytes32& possession_key, const push_capability::Bytes16& tid, std::int64_t w);
Value value(const push_capability::KeyRing& ring, const push_capability::Bytes16& tid, std::string_view token,
            std::int64_t now_s);
bool accepted(const push_capability::KeyRing& ring, const push_capability::Bytes16& tid, std::int64_t now_s,
              std::string_view text);

push_provider::ApnsRequest apnsRequest(std::string_view token, std::string_view topic, const Value& value);
push_provider::FcmRequest fcmRequest(std::string_view fcm_parent, std::string_view token, const Value& value,
                                     std::int64_t now_s);

enum class Outcome : std::uint8_t { sent = 0, token_unreachable = 1, unavailable = 2 };
Outcome classify(push_devices::Platform platform, const push_server::Reply& reply);

}  // namespace kel::push_possession
