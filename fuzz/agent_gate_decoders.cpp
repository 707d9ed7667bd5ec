// The agent gate folder's decoder of bytes another process sends: the
// admission exchange request a launch executor writes to the gate's socket.
// Invariant: a request that decodes encodes back to the very same 64 bytes.
#include <cstdint>
#include <cstring>
#include <span>

#include "agent_gate/admission_exchange.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ax = kel::admission_exchange;
  if (size != ax::kRequestLen) return 0;
  std::array<char, ax::kRequestLen> in{};
  std::memcpy(in.data(), data, size);
  auto r = ax::decodeRequest(std::span<const char, ax::kRequestLen>(in));
  if (!r) return 0;
  fuzz_support::require(r->ticket != 0, "a decoded request has a ticket");
  fuzz_support::require(ax::encodeRequest(*r) == in, "a request re-encodes to its bytes");
  return 0;
}
