// The attestation front of the mint route: the proof model (an App Attest
// attestation, an App Attest assertion with a key certificate, or a Play
// Integrity token), the shape checks every proof passes before any
// cryptography or network traffic, the verifier table the mint route calls,
// its verdict, and the accepting verifier of `--attestation off`.
//
// Verifiers run on the gateway's worker threads, concurrently; the
// accepting verifier guards its replay ring with its own mutex.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "push/push_capability.h"

namespace kel::push_attest {

struct AttestProof {
  std::string key_id;
  std::string attestation;
};
struct AssertProof {
  std::string key_cert;
  std::string assertion;
};
struct PiProof {
  std::string token;
};
using Proof = std::variant<AttestProof, AssertProof, PiProof>;

struct Input {
  std::int64_t challenge_t_s = 0;
  std::int64_t now_s = 0;
  std::array<std::uint8_t, 32> request_hash{};
};

struct AttestedKey {
  std::array<std::uint8_t, 32> key_id{};
  std::array<std::uint8_t, 65> public_key{};
};

struct CertifiedKey {
  push_capability::KeyName kcid;
  AttestedKey key;
};

enum class Refusal : std::uint8_t {
  proof_invalid = 0,
  key_cert_invalid = 1,
  integrity_insufficient = 2,
  app_unrecognized = 3,
};
std::string_view refusalWord(Refusal refusal);

struct Accepted {
  std::optional<AttestedKey> attested;
};
struct Unavailable {};
using Verdict = std::variant<Accepted, Refusal, Unavailable>;

struct ShapeFacts {
  std::size_t len = 0;
  std::size_t segments = 0;
  bool base64url = false;
  static ShapeFacts of(const Proof& proof);
};

// False when the proof cannot be genuine by its form alone.
bool checkShape(const Proof& proof);
// Standard base64 (padding required) of exactly one well-formed CBOR item.
bool checkCborBase64(std::string_view text);
// Whether `bytes` starts with one well-formed CBOR item (definite lengths,
// nesting at most 16); its length in bytes.
std::optional<std::size_t> cborItem(std::span<const std::uint8_t> bytes, int depth = 0);

class Verifier {
 public:
  virtual ~Verifier() = default;
  virtual Verdict appAttest(const Input& input, std::string_view key_id, std::string_view attestation) = 0;
  virtual Verdict appAssert(const Input& input, const CertifiedKey& certified, std::string_view assertion) = 0;
  virtual Verdict playIntegrity(const Input& input, std::string_view token) = 0;
  // Calls the operation for the proof's kind; `certified` is given exactly
  // for an assertion.
  Verdict verify(const Input& input, const Proof& proof, const CertifiedKey* certified);
};

// Accepts any well-formed proof; with `google_replay` it refuses a Play
// Integrity token it has seen among the last 4,096.
class AcceptingVerifier final : public Verifier {
 public:
  explicit AcceptingVerifier(bool google_replay) : google_replay_(google_replay), seen_(4096) {}
  Verdict appAttest(const Input& input, std::string_view key_id, std::string_view attestation) override;
  Verdict appAssert(const Input& input, const CertifiedKey& certified, std::string_view assertion) override;
  Verdict playIntegrity(const Input& input, std::string_view token) override;

 private:
  bool google_replay_;
  std::mutex mu_;
  std::vector<std::array<std::uint8_t, 32>> seen_;
  std::size_t seen_len_ = 0;
  std::size_t seen_next_ = 0;
};

}  // namespace kel::push_attest
