// Intent posting: one wake (an intent and the devices the sender chose)
// becomes HTTP POSTs of intent JSON to push gateways, grouped by route and
// at most 32 devices per POST; each gateway's answer is bound strictly to
// its targets and applied to the device store (dead credentials removed,
// send notes recorded).
//
// The answer, one element per target in order, other members ignored:
//   {"results":[{"platform":"apns"|"fcm","token_fp":<8 hex>,"status":S},..]}  (v 1)
//   {"results":[{"cap_fp":<16 hex>,"status":S},..]}                         (v 2)
// S is "delivered", "retry", "drop" or "throttled".
//
// Runs only on the push sender's worker thread; no lock is held across a
// POST. Credentials travel only in bodies; logs name fingerprints.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "push/push_devices.h"
#include "push/push_intent.h"

namespace kel::push_client {

enum class Auth : std::uint8_t { bearer = 0, none = 1 };
enum class Destination : std::uint8_t { override_gateway = 0, registered = 1 };

// Ends exchanges early when their owner stops: an exchange registers its
// socket while it talks to the gateway, and cancel() shuts that socket down
// (waking any read or write) and refuses every later exchange.
class Cancel {
 public:
  void cancel();
  bool cancelled() const;
  // Registers the socket; Cancelled when cancel() already ran.
  Result<void> arm(int fd);
  void disarm();

 private:
  mutable std::mutex mu_;
  int fd_ = -1;
  bool cancelled_ = false;
};

// One gateway POST; every field borrowed.
struct Request {
  std::string_view url;
  std::string_view body;
  Auth auth = Auth::none;
  Destination destination = Destination::override_gateway;
  Cancel* cancel = nullptr;  // the owner's stop, when it has one
};

// The gateway exchange's POST: the answer body or an error. Two errors mean
// something here: PushGatewayAddressForbidden and PushGatewayTokenMissing.
using Post = std::function<Result<std::string>(std::string_view home, const Request& request)>;

struct PerDevice {};
struct Override {
  std::string url;
};
struct Off {};
// Each device's own gateway, one URL for all, or pushes disabled.
using Gateway = std::variant<PerDevice, Override, Off>;

// Where token devices go when no override is set.
inline constexpr std::string_view kDefaultGatewayOrigin = "https://push.kel.invalid";

struct Route {
  std::string address;  // a full URL, or an origin "/v1/intent" is appended to
  bool is_url = false;
  push_intent::Version version = push_intent::Version::token;
  Destination destination = Destination::override_gateway;
  static Route of(const Gateway& gateway, const push_devices::Device& device);
  std::string url() const;
  bool operator==(const Route&) const = default;
};

using DeviceResult = push_devices::DeviceResult;

struct Report {
  std::uint64_t posts = 0;
  std::uint64_t failed_posts = 0;
  std::uint64_t dropped = 0;
  std::uint64_t needs_app_update = 0;
  std::uint64_t address_forbidden = 0;
  std::optional<std::string> failure;
};

// Binds a gateway answer to the intent's targets: one status per target.
// InvalidJson, InvalidSchema, ResultCountMismatch, ResultTargetMismatch,
// UnknownStatus.
Result<std::vector<push_intent::Status>> bindResponse(std::string_view body, const push_intent::Targets& targets);

// Posts `intent` (its targets ignored) for `devices` and fills `results`
// (one per device, same order). Never fails: everything is in the report.
Report send(push_devices::Store& store, const Gateway& gateway, std::string_view home,
            const push_intent::Intent& intent, std::span<const push_devices::Device> devices, const Post& post,
            std::span<DeviceResult> results, Cancel* cancel = nullptr);

}  // namespace kel::push_client
