// Play Integrity on the gateway: an Android app's proof is a Play Integrity
// token the gateway cannot read; a Decoder hands it to Google's decode
// service and the verdict that comes back is checked against the gateway's
// configuration and the mint request.
//
// Verdict members read (Google's names; others are ignored, a repeated
// member makes the verdict malformed; at most 16,384 bytes):
//   tokenPayloadExternal.requestDetails.requestPackageName  string, required
//   tokenPayloadExternal.requestDetails.requestHash         string
//   tokenPayloadExternal.requestDetails.timestampMillis     integer, or a
//                                                           string of one
//   tokenPayloadExternal.appIntegrity.appRecognitionVerdict string
//   tokenPayloadExternal.appIntegrity.certificateSha256Digest [string]
//   tokenPayloadExternal.deviceIntegrity.deviceRecognitionVerdict [string]
// Checks, first failure wins: VerdictMalformed, PackageMismatch,
// RequestHashMismatch (unpadded base64url of the request hash),
// VerdictMalformed / TimestampStale (more than 5 minutes either way),
// AppUnrecognized (not PLAY_RECOGNIZED), CertificateMismatch,
// IntegrityInsufficient (no MEETS_STRONG_INTEGRITY).
//
// The verifier runs on the gateway's worker threads; its mutex makes one
// verification, decode included, run at a time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "push/push_attest.h"

namespace kel::push_attest_google {

inline constexpr std::size_t kVerdictMax = 16'384;
inline constexpr std::int64_t kTimestampSkewMs = 300'000;

struct Config {
  std::string package;
  std::array<std::uint8_t, 32> certificate_sha256{};
};

struct Reply {
  std::string body;
  std::uint16_t status = 0;
};
// Sends the token to the decode service.
using Decoder = std::function<Result<Reply>(std::string_view token)>;

// One entry equals "MEETS_STRONG_INTEGRITY".
bool containsLabel(std::span<const std::string_view> labels);
// One entry, its trailing "=" removed, is base64url of exactly `expected`.
bool containsDigest(std::span<const std::string_view> digests, const std::array<std::uint8_t, 32>& expected);
// The checks of a decoded verdict at `now_ms`; the first failed check's error.
Result<void> checkVerdict(const Config& cfg, const std::array<std::uint8_t, 32>& request_hash, std::int64_t now_ms,
                          std::string_view body);

class GoogleVerifier final : public push_attest::Verifier {
 public:
  GoogleVerifier(Config cfg, Decoder decoder) : cfg_(std::move(cfg)), decoder_(std::move(decoder)) {}
  // This table takes no App Attest proofs: proof_invalid.
  push_attest::Verdict appAttest(const push_attest::Input& input, std::string_view key_id,
                                 std::string_view attestation) override;
  push_attest::Verdict appAssert(const push_attest::Input& input, const push_attest::CertifiedKey& certified,
                                 std::string_view assertion) override;
  // Accepted without a key, refused, or unavailable (the decode failed or
  // did not answer 200).
  push_attest::Verdict playIntegrity(const push_attest::Input& input, std::string_view token) override;

 private:
  Config cfg_;
  Decoder decoder_;
  std::mutex mu_;
};

}  // namespace kel::push_attest_google
