// The phones registered with this home for wake notifications, held in
// memory behind one mutex and kept in <home>/push-devices.json.
//
// The file (a regular file, mode 0600, one compact JSON object, no
// trailing newline), keys in this order:
//
//   {"version":2,"devices":[
//     {"device_id":..,"platform":"apns"|"fcm",
//      "capability":..,"gateway":<normalised origin>,"capability_expires_at_ms":N,
//      "registered_at_ms":N}                           (a capability device)
//     {"device_id":..,"platform":..,"token":..,"registered_at_ms":N}  (a token device)
//   ]}
//
// Recovery: "version" is not read back; an entry that breaks a credential
// rule is skipped; a file that cannot be opened privately, read or parsed is
// logged ("... starting empty") and the store starts empty, to be overwritten
// by the next save. Saves go through a fresh temporary beside the file
// (exclusive, no link followed, 0600) renamed over the file; a symbolic-link destination
// is refused. Send notes live in memory only.
//
// Callers: the daemon's RPC server (register, unregister, counts), the
// sender's worker (snapshot, send notes, dead-device removal) and the
// `push config` verb (counts). Every public call takes the mutex for its
// whole duration, the save included. Any thread.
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
std::optional<Platform> parsePlatform(std::string_view word);

// A raw provider device token, as the provider issued it.
struct Token {
  std::string push_token;
  // The first 4 bytes of SHA-256 over the token as 8 lowercase hex digits:
  // the token's short name in logs and results.
  std::string fingerprint() const;
};
// A registered capability: the capability text, the gateway that minted it
// (normalised origin) and its expiry in wall-clock milliseconds.
struct Registration {
  std::string capability;
  std::string gateway;
  std::int64_t expires_at_ms = 0;
};
using Credential = std::variant<Token, Registration>;

// The first 8 bytes of SHA-256 over the capability as 16 lowercase hex digits.
std::string capabilityFingerprint(std::string_view capability);

enum class SendNote : std::uint8_t { none = 0, needs_app_update = 1, address_forbidden = 2 };

struct Device {
  std::string device_id;
  Credential credential;
  std::int64_t registered_at_ms = 0;
  Platform platform = Platform::apns;
  SendNote send_note = SendNote::none;
};

struct Counts {
  std::uint64_t capability = 0;
  std::uint64_t token_only = 0;
  std::uint64_t needs_app_update = 0;
  std::uint64_t address_forbidden = 0;
};

// What a send went to, to recognise the same credential later.
struct Sent {
  bool capability = false;
  std::string fingerprint;  // 8 (token) or 16 (capability) hex digits
  std::string gateway;      // capability only
  static Sent of(const Credential& credential);
  bool matches(const Credential& credential) const;
};

enum class RegisterOutcome : std::uint8_t { added = 0, refreshed = 1, evicted = 2 };
std::string_view outcomeName(RegisterOutcome outcome);

// The results a send can report for one device (intent posting's).
enum class DeviceResult : std::uint8_t {
  retry = 0,
  delivered = 1,
  drop = 2,
  throttled = 3,
  needs_app_update = 4,
  address_forbidden = 5,
};

// The registration rules: device id 1..128 bytes; a token 1..1024 bytes; a
// capability 1..1024 bytes of letters, digits, ".", "_", "-", a gateway that
// normalizeRegisteredOrigin accepts (stored normalised) and an expiry in
// [0, 2^53). MissingDeviceId, DeviceIdTooLong, MissingToken, TokenTooLong,
// MissingCapability, CapabilityTooLong, CapabilityMalformed,
// CapabilityExpiryInvalid and the origin errors.
Result<void> validateDeviceId(std::string_view device_id);
Result<void> validateCredential(Credential& credential);
// The refusal text of the push_register method for one of those errors.
std::string_view refusalText(Error error);

class Store {
 public:
  // Reads KEL_PUSH_DEVICES_MAX (default 16; not a number or 0 is warned of).
  explicit Store(std::string home);
  ~Store();

  // Fills the empty list from the file; never fails (see the header).
  void load();
  // device_id and credential have passed the rules. Saves; a failed save is
  // logged and keeps the change.
  Result<RegisterOutcome> registerDevice(std::string_view device_id, Credential credential, Platform platform,
                                         std::int64_t now_ms);
  // Removes the first device with that id (keeping the order of the rest)
  // and saves.
  bool unregister(std::string_view device_id);
  // Records the send note when the device still holds the sent credential.
  void noteSend(std::string_view device_id, const Sent& sent, DeviceResult result);
  // Removes the device only when it still holds the sent credential.
  bool removeIfCurrent(std::string_view device_id, const Sent& sent);
  Counts counts() const;
  // A copy of the registered devices, in registration order.
  std::vector<Device> snapshot() const;
  const std::string& path() const { return path_; }
  // Defined in test builds only, where tests read it.
  std::size_t devicesMax() const;

 private:
  Result<void> saveUnlocked() const;
  void saveLogged() const;

  std::string path_;
  std::size_t devices_max_ = 16;
  mutable std::mutex mu_;
  std::vector<Device> devices_;
};

}  // namespace kel::push_devices
