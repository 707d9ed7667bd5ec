// The phones registered with this home for wake notifications, kept in
// <home>/push-devices.json (0600, replaced atomically):
//
//   {"version":1,"devices":[{"device_id":..,"platform":"apns"|"fcm",
//     "push_token":..} | {..,"capability":..,"gateway":..,"expires_at_ms":N}]}
//
// Not built yet: the send notes and address checks of the push client, so
// counts of needs_app_update and address_forbidden stay 0. One mutex guards
// the list; any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace kel::push_devices {

enum class Platform : std::uint8_t { apns = 0, fcm = 1 };
std::string_view platformName(Platform platform);

// A raw provider device token, as the provider issued it.
struct Token {
  std::string push_token;
  // The first 4 bytes of SHA-256 over the token as 8 lowercase hex digits:
  // the token's short name in logs and results.
  std::string fingerprint() const;
};
// A registered capability: the capability text, the gateway that minted it
// and its expiry.
struct Registration {
  std::string capability;
  std::string gateway;
  std::int64_t expires_at_ms = 0;
};
using Credential = std::variant<Token, Registration>;

struct Device {
  std::string device_id;
  Platform platform = Platform::apns;
  Credential credential;
};

struct Counts {
  std::uint64_t capability = 0;
  std::uint64_t token_only = 0;
  std::uint64_t needs_app_update = 0;
  std::uint64_t address_forbidden = 0;
};

class Store {
 public:
  explicit Store(std::string home);

  // Reads the file; a missing or unreadable file leaves the store empty (the
  // latter is logged).
  void load();
  // Adds the device or replaces the one with the same id, then saves.
  Result<void> registerDevice(Device device);
  // Removes the device (keeping the order of the rest) and saves; a failed
  // save is logged and does not change the answer.
  bool unregister(std::string_view device_id);
  Counts counts() const;
  // A copy of the registered devices, in registration order.
  std::vector<Device> snapshot() const;
  const std::string& path() const { return path_; }

 private:
  Result<void> saveLocked() const;

  std::string home_;
  std::string path_;
  mutable std::mutex mu_;
  std::vector<Device> devices_;
};

}  // namespace kel::push_devices
