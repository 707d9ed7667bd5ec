// The private master's receipt file as the doctor's teardown reads it.
// Invariant: a receipt that parses renders to a text that parses back to
// the same receipt, and that text is at most the file limit.
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "ssh/ssh_pool.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = kel::ssh::parsePrivateReceipt(text);
  if (!r) return 0;
  const std::string again = kel::ssh::renderPrivateReceipt(*r);
  auto back = kel::ssh::parsePrivateReceipt(again);
  fuzz_support::require(back.has_value(), "rendered receipt parses");
  fuzz_support::require(*back == *r, "round trip keeps the receipt");
  return 0;
}
