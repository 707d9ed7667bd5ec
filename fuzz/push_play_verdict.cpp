// The Play Integrity verdict checks on arbitrary decoded bodies: never crash;
// an accepted verdict names the configured package, the request hash and
// the strong-integrity label, and checking it again gives the same answer.
#include <array>
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "push/push_attest_google.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz_support::text(data, size);
  kel::push_attest_google::Config cfg{"io.vorlit.kel.android", {}};
  std::array<std::uint8_t, 32> hash{};
  constexpr std::int64_t now_ms = 1'700'000'000'000;
  auto r = kel::push_attest_google::checkVerdict(cfg, hash, now_ms, in);
  auto again = kel::push_attest_google::checkVerdict(cfg, hash, now_ms, in);
  fuzz_support::require(r.has_value() == again.has_value(), "same answer twice");
  if (!r) {
    fuzz_support::require(r.error() == again.error(), "same error twice");
    return 0;
  }
  fuzz_support::require(in.find("\"io.vorlit.kel.android\"") != std::string_view::npos, "package named");
  fuzz_support::require(in.find("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA") != std::string_view::npos, "hash named");
  fuzz_support::require(in.find("MEETS_STRONG_INTEGRITY") != std::string_view::npos, "strong integrity named");
  return 0;
}
