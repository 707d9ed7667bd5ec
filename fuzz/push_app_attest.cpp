// The App Attest readers on arbitrary bytes: the attestation and assertion
// CBOR (as the verifier receives them, base64), and the DER certificate
// readers on the raw bytes. Never crash; nothing made of fuzz bytes chains to
// Apple's root or carries a valid signature, so nothing is ever accepted; a
// certificate whose shape passes has well-formed DER.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "push/push_attest_apple.h"
#include "simd/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kel::push_attest_apple;
  Bytes raw(data, size);
  std::string text = kel::simd::base64::encode(raw, kel::simd::base64::Alphabet::standard, true);
  AppleVerifier v({"ABCDEFGHIJ.io.vorlit.kel.ios", std::vector<std::uint8_t>(appleRootDer().begin(), appleRootDer().end())},
                  nullptr);
  kel::push_attest::Input input;
  input.now_s = 1'900'000'000;
  input.challenge_t_s = input.now_s - 10;
  auto a = v.attest(input, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", text);
  fuzz_support::require(!a, "no attestation of fuzz bytes is accepted");
  kel::push_attest::CertifiedKey certified;
  certified.key.public_key[0] = 0x04;
  auto s = v.assertion(input, certified, text);
  fuzz_support::require(!s, "no assertion of fuzz bytes is accepted");
  if (certificateShaped(raw)) fuzz_support::require(derWellFormed(raw, 0) && derOnly(raw), "shaped implies well formed");
  (void)constraints(raw);
  (void)appAttestNonce(raw);
  return 0;
}
