// The capability routes of the push gateway: challenges, minting, possession
// checks, the accepted key names, and the delivery of intents addressed to
// capabilities.
//
// Challenge text: <t>.<nonce>.<mac>: t the issue time in Unix seconds (1 to
// 19 digits), nonce 16 random bytes and mac the 32-byte HMAC-SHA256 over
// kChallengeLabel and "<t>.<nonce>", both base64url without padding, the
// MAC keyed with HMAC-SHA256(ring key, kChallengeKeyLabel). Issued under
// the active key, accepted under any key of the ring; the gateway keeps no
// record of challenges.
//
// Request hash (what a phone's proof signs): SHA-256 over kRequestHashLabel,
// then platform, token, topic, environment name, challenge and the profile
// count, each followed by "\n", then each profile's label and base64url ref,
// each followed by "\n".
//
// One Capabilities per gateway process, shared by the worker threads: the
// configuration is read-only, admission has its own mutex, the random
// source is drawn under random_mu.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io_ctx.h"
#include "push/push_admission.h"
#include "push/push_attest.h"
#include "push/push_attest_apple.h"
#include "push/push_capability.h"
#include "push/push_intent.h"
#include "push/push_server.h"

namespace kel::push_mint {

inline constexpr std::string_view kChallengeKeyLabel = "kel/push/v1/challenge-key";
inline constexpr std::string_view kChallengeLabel = "kel/push/v1/challenge";
inline constexpr std::string_view kRequestHashLabel = "kel/push/v1/request-hash\n";
inline constexpr std::string_view kClientIdLabel = "kel/push/v1/client-id";
inline constexpr std::size_t kMaxMintBody = 32'768;
inline constexpr std::int64_t kCapabilityLifetimeS = 2'592'000;

using RandomFill = std::function<void(std::span<std::uint8_t>)>;

struct Config {
  push_capability::KeyRing ring;
  push_attest_apple::KeyCerts key_certs;
  push_capability::Served served;
  std::string origin;
  push_attest::Verifier* verifier = nullptr;
  std::vector<push_admission::Cidr> trusted_proxies;
  push_admission::StateConfig admission;
};

struct Profile {
  std::string label;
  push_capability::Bytes16 ref{};
};

class Capabilities {
 public:
  // KeyCertKeyRevoked, DecodeRateBelowOnePerPool, DecodeBurstBelowOnePerPool.
  // `clock` (wall time for stamps and expiries, monotonic time for the
  // admission windows) outlives the capabilities.
  static Result<std::unique_ptr<Capabilities>> init(Config cfg, const io_ctx::Clock& clock, RandomFill random);
  void randomBytes(std::span<std::uint8_t> out);
  const Config& config() const { return cfg_; }
  push_admission::State& state() { return state_; }
  const io_ctx::Clock& clock() const { return clock_; }

 private:
  Capabilities(Config cfg, const io_ctx::Clock& clock, RandomFill random, std::int64_t start_ms);
  Config cfg_;
  push_admission::State state_;
  const io_ctx::Clock& clock_;
  RandomFill random_;
  std::mutex random_mu_;
};

std::string challengeMac(const push_capability::Key& key, std::string_view signed_part);
push_capability::Bytes32 requestHash(const push_capability::Target& target, std::string_view challenge,
                                     std::span<const Profile> profiles);
// RequestInvalid (malformed), TargetNotServed (another app or environment).
Result<push_capability::Target> parseTarget(const Capabilities& caps, std::string_view platform,
                                            std::string_view token, std::string_view topic,
                                            std::string_view apns_env);
bool renews(const Capabilities& caps, const std::optional<std::string>& renew, const push_capability::Bytes16& tid,
            std::int64_t now_s);

// The four capability paths (method already checked by the caller).
Result<push_server::Response> route(Capabilities& caps, const push_server::Config& cfg,
                                    const push_server::Transport& transport, const push_server::Request& req);
Result<push_server::Response> dispatchCapabilities(Capabilities& caps, const push_server::Config& cfg,
                                                   const push_server::Transport& transport,
                                                   const push_server::Request& req,
                                                   const push_intent::Intent& intent);

}  // namespace kel::push_mint
