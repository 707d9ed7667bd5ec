// Provider notification payloads: the texts of one wake notification
// rendered from an intent for one addressee, the system's own data block the
// phone app reads, and the APNs and FCM request records handed to the
// provider transport (or, in recording mode, to the recorder).
//
// APNs body: {"aps":{"alert":{"title":..,"body":..},"sound":"default",
//   "interruption-level":"time-sensitive","thread-id":<collapse>},"kel":{..}}
//   at most 4,096 bytes; path "/3/device/<token>".
// FCM body: {"message":{"token":..,"android":{"priority":"high",
//   "collapseKey":..,"ttl":"<ttl_s>s"[,"notification":{..}]},"data":{..}}}
//   path "/v1/<fcm_parent>/messages:send"; a capability addressee gets no
//   "notification" object, only the data block.
// Pure functions; worker threads of the gateway.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "push/push_intent.h"

namespace kel::push_provider {

// The fixed labels that domain-separate the gateway's MACs.
inline constexpr std::string_view kCollapseIdLabel = "kel/push/v1/collapse-id";

struct CapabilityTarget {
  std::string_view token;
  std::string_view label;
  std::array<std::uint8_t, 16> ref{};
  std::array<std::uint8_t, 32> id_key{};
  push_devices::Platform platform = push_devices::Platform::apns;
  std::array<std::uint8_t, 16> cid{};
};

using Addressee = std::variant<const push_intent::Target*, const CapabilityTarget*>;

struct RenderBufs {
  std::array<char, 160> reason;
  std::array<char, 96> host;
  std::array<char, 96> backing;
  std::array<char, 96> handle;
  std::array<char, 128> collapse;
  std::array<char, 26> derived_collapse;
  std::array<char, 22> ref;
  std::array<char, 261> body;
};

struct Rendered {
  std::string_view reason;
  std::string_view host;
  std::optional<std::string_view> backing;
  std::optional<std::string_view> handle;
  std::string_view collapse;
  std::string_view title;
  std::string_view body;
  std::optional<std::string_view> ref;
};

// MissingShellIdentity, UnsafeHeaderValue.
Result<Rendered> render(const push_intent::Intent& intent, const Addressee& addressee, RenderBufs& bufs);
// The data members without braces.
void writeKelData(std::string& out, const Rendered& rendered);

enum class Verdict : std::uint8_t { delivered = 0, retry = 1, drop = 2 };

struct ApnsRequest {
  std::string path;
  std::string_view push_type;
  std::string_view priority;
  std::string collapse_id;  // may be empty
  std::int64_t expiration = 0;
  std::string id;  // may be empty
  std::string topic;
  std::string body;
};

struct FcmRequest {
  std::string path;
  std::string body;
};

inline constexpr std::size_t kApnsBodyMax = 4096;

// A raw token that can go into a request path: 1 to 1,024 bytes of
// 0x21..0x7E, and for APNs none of "/", "?" and "#".
bool tokenSendable(std::string_view token, push_devices::Platform platform);
// Whether every byte is within 0x20..0x7E.
bool headerSafe(std::string_view text);

// UnsafeHeaderValue (topic or token), PayloadTooLarge.
Result<ApnsRequest> buildApns(const push_intent::Intent& intent, const Rendered& rendered,
                              std::string_view token, std::string_view topic, std::int64_t ttl_s);
// UnsafeHeaderValue (token).
Result<FcmRequest> buildFcm(const Rendered& rendered, bool capability, std::string_view token,
                            std::string_view fcm_parent, std::int64_t ttl_s);

}  // namespace kel::push_provider
